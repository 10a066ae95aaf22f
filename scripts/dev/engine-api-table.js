'use strict';
// Reads the engine's C API table (struct OrtApi) out of the vendored headers: its entries in order,
// and the last entry each release's documentation marks (\since Version 1.N) up to API version
// VERSION. Writes a C header for the engine-call shims (bench/engine_interpose.h):
//
//   node scripts/dev/engine-api-table.js HEADER VERSION OUT
//
// OUT defines OCS_ENGINE_API_LAST (the last entry of version VERSION's table) and kEngineApiNames
// (every entry of the headers' table, by index). Stops with an error when the documentation does
// not read as one block per version in order, or when no entry is of version VERSION.

const fs = require('node:fs');

function parseTable(text) {
  const start = text.search(/^struct OrtApi \{$/m);
  if (start < 0) throw new Error('no "struct OrtApi {" in the header');
  const end = text.indexOf('\n};', start);
  // Block comments become the release they document (if any), line comments nothing: what is left
  // are the entries, each after the comment that documents it.
  const body = text
    .slice(start, end)
    .replace(/\/\*[\s\S]*?\*\//g, (c) => {
      const since = /\\since Version 1\.(\d+)/.exec(c);
      return since ? ` @since(${since[1]}) ` : ' ';
    })
    .replace(/\/\/[^\n]*/g, '');
  const entries = [];
  let since = null;
  const token = /@since\((\d+)\)|ORT_API2_STATUS\(\s*(\w+)|ORT_CLASS_RELEASE\(\s*(\w+)\s*\)|\(\s*ORT_API_CALL\s*\*\s*(\w+)\s*\)/g;
  for (const m of body.matchAll(token)) {
    if (m[1] !== undefined) {
      since = Number(m[1]);
      continue;
    }
    const name = m[2] ?? (m[3] !== undefined ? `Release${m[3]}` : m[4]);
    entries.push({ name, since });
    since = null;
  }
  return entries;
}

// The index of the last entry of `version`'s table. Entries without a release note belong to the
// block they stand in; one after the last marked entry of `version` is taken as newer.
function lastEntryOf(entries, version) {
  let last = -1;
  let newest = 0;
  entries.forEach(({ name, since }, i) => {
    if (since === null) return;
    if (since < newest) throw new Error(`entry ${i} (${name}) is marked 1.${since} after an entry of 1.${newest}`);
    newest = since;
    if (since <= version) last = i;
  });
  if (last < 0 || entries[last].since !== version) throw new Error(`no entry of the headers' table is marked as of version 1.${version}`);
  return last;
}

function main([header, version, out]) {
  if (!header || !/^\d+$/.test(version || '') || !out) throw new Error('usage: engine-api-table.js HEADER VERSION OUT');
  const entries = parseTable(fs.readFileSync(header, 'utf8'));
  const last = lastEntryOf(entries, Number(version));
  const lines = [
    `// Written by scripts/dev/engine-api-table.js from ${header.split(/[\\/]/).pop()}: the engine's C API table.`,
    '#pragma once',
    `#define OCS_ENGINE_API_VERSION ${version}`,
    `// Entry ${last}: the last of version ${version}'s table of ${last + 1} entries; the headers have ${entries.length}.`,
    `#define OCS_ENGINE_API_LAST ${entries[last].name}`,
    'static const char* const kEngineApiNames[] = {',
    ...entries.map(({ name }) => `    "${name}",`),
    '};',
    '',
  ];
  fs.writeFileSync(out, lines.join('\n'));
}

module.exports = { parseTable, lastEntryOf };

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(`engine-api-table: ${error.message}`);
    process.exit(1);
  }
}
