'use strict';
// The release tarballs' sizes: packed (the .tgz file) and unpacked (the sum of its files), as the
// Markdown table the containers guide shows. pack-all prints it; the pack stage checks the guide's
// table against the tarballs just packed, each figure within MARGIN of the measured one.
//
//   node scripts/release/sizes.js TGZ...                  prints the table
//   node scripts/release/sizes.js --check GUIDE TGZ...    exit 1, naming each figure that drifted

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

// A written size may differ from the measured one by this fraction before the check fails: the
// main package changes by a few KiB with every documentation edit.
const MARGIN = 0.05;

// The package name from NAME-VERSION.tgz.
const packageOf = (file) => path.basename(file).replace(/-\d+\.\d+\.\d+[^/]*\.tgz$/, '');

// The tarball's file size and the sum of the sizes of its regular files (ustar headers: the size
// in octal at byte 124, the entry type at 156).
function measure(file) {
  const tar = zlib.gunzipSync(fs.readFileSync(file));
  let unpacked = 0;
  for (let at = 0; at + 512 <= tar.length; ) {
    const header = tar.subarray(at, at + 512);
    if (header.every((b) => b === 0)) break;
    const size = parseInt(header.toString('latin1', 124, 136).replace(/\0.*$/, '').trim() || '0', 8);
    const type = String.fromCharCode(header[156]);
    if (type === '0' || type === '\0') unpacked += size;
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return { name: packageOf(file), packed: fs.statSync(file).size, unpacked };
}

function human(bytes) {
  if (bytes >= 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
  return `${(bytes / 1024).toFixed(1)} KiB`;
}
const bytesOf = (text) => {
  const m = /^(\d+(?:\.\d+)?) (KiB|MiB)$/.exec(text.trim());
  return m ? Number(m[1]) * (m[2] === 'MiB' ? 1024 * 1024 : 1024) : NaN;
};

function table(rows) {
  return ['| package | packed | unpacked |', '|---|---|---|', ...rows.map((r) => `| \`${r.name}\` | ${human(r.packed)} | ${human(r.unpacked)} |`)].join('\n');
}

// The faults of GUIDE's sizes table against the measured ROWS: a package missing on either side,
// a figure off by more than MARGIN.
function drift(guide, rows) {
  const written = new Map();
  for (const m of fs.readFileSync(guide, 'utf8').matchAll(/^\| `([^`]+)` \| ([^|]+) \| ([^|]+) \|$/gm)) {
    written.set(m[1], { packed: m[2].trim(), unpacked: m[3].trim() });
  }
  const faults = [];
  for (const row of rows) {
    const w = written.get(row.name);
    if (!w) {
      faults.push(`${row.name} is not in the table`);
      continue;
    }
    for (const key of ['packed', 'unpacked']) {
      const off = Math.abs(bytesOf(w[key]) - row[key]) / row[key];
      if (!(off <= MARGIN)) faults.push(`${row.name} ${key}: ${w[key]} written, ${human(row[key])} measured`);
    }
    written.delete(row.name);
  }
  for (const name of written.keys()) faults.push(`${name} is in the table but was not packed`);
  return faults;
}

const args = process.argv.slice(2);
const guide = args[0] === '--check' ? args[1] : null;
const files = guide ? args.slice(2) : args;
if (files.length === 0 || (args[0] === '--check' && !guide)) {
  console.error('usage: node scripts/release/sizes.js [--check GUIDE] TGZ...');
  process.exit(2);
}
const rows = files.map(measure);
if (!guide) {
  console.log(table(rows));
} else {
  const faults = drift(guide, rows);
  if (faults.length > 0) {
    console.error(`sizes: the table in ${guide} drifted more than ${MARGIN * 100}% from the tarballs:\n  - ${faults.join('\n  - ')}\nreplace it with the one npm run pack:all prints:\n${table(rows)}`);
    process.exit(1);
  }
  console.log(`sizes: the table in ${guide} is within ${MARGIN * 100}% of the tarballs`);
}
