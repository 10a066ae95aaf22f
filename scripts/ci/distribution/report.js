'use strict';
// Prints the distribution stage's report from its times file (tab-separated lines written by the
// stage: "size NAME PACKED UNPACKED", "install LABEL SECONDS EXIT", "stage NAME SECONDS", "note TEXT"):
// the tarball sizes, the install times side by side, and each sub-stage's time.
const fs = require('node:fs');

const rows = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((line) => line.split('\t'));
const of = (kind) => rows.filter((row) => row[0] === kind).map((row) => row.slice(1));

function size(bytes) {
  const n = Number(bytes);
  if (n >= 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024).toFixed(1)} KiB`;
}

function table(head, body) {
  const all = [head, ...body];
  const widths = head.map((_, c) => Math.max(...all.map((row) => row[c].length)));
  const line = (row) => `| ${row.map((cell, c) => cell.padEnd(widths[c])).join(' | ')} |`;
  return [line(head), `| ${widths.map((w) => '-'.repeat(w)).join(' | ')} |`, ...body.map(line)].join('\n');
}

const out = [];
out.push('Tarballs (this run):', '');
out.push(table(['package', 'packed', 'unpacked'], of('size').map(([name, packed, unpacked]) => [name, size(packed), size(unpacked)])));
out.push('', 'Install into an empty project from the local registry (wall time, this run):', '');
out.push(table(['install', 'seconds', 'result'], of('install').map(([label, seconds, status]) => [label, seconds, status === '0' ? 'ok' : `exit ${status}`])));
const prebuilt = of('install').find(([label]) => label === 'prebuilt');
// The source path is two steps: the install (which builds nothing) and the build command.
const source = of('install').filter(([label]) => label.startsWith('source'));
if (prebuilt && source.length === 2 && prebuilt[2] === '0' && source.every(([, , status]) => status === '0')) {
  const seconds = source.reduce((sum, [, s]) => sum + Number(s), 0);
  out.push('', `source install and build / prebuilt install: ${(seconds / Number(prebuilt[1])).toFixed(1)}x`);
}
for (const [note] of of('note')) out.push(`note: ${note}`);
out.push('', 'Sub-stages:', '');
out.push(table(['sub-stage', 'seconds'], of('stage').map(([name, seconds]) => [name, seconds])));
console.log(out.join('\n'));
