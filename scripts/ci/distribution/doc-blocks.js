'use strict';
// The code blocks a guide gives, for the stages that run them as written:
//   node doc-blocks.js FILE HEADING LANG [N]
// prints the Nth (from 1, default 1) LANG block of the section whose heading (any level) is
// HEADING, up to the next heading of the same or a higher level. Exits 1, naming what is missing,
// when there is no such section or block.
const fs = require('node:fs');

const [file, heading, lang, nth = '1'] = process.argv.slice(2);
if (!file || !heading || !lang) {
  console.error('usage: doc-blocks.js FILE HEADING LANG [N]');
  process.exit(2);
}
const lines = fs.readFileSync(file, 'utf8').split('\n');
const start = lines.findIndex((line) => /^#+ /.test(line) && line.replace(/^#+ /, '') === heading);
if (start < 0) {
  console.error(`doc-blocks: ${file} has no heading "${heading}"`);
  process.exit(1);
}
const level = /^#+/.exec(lines[start])[0].length;
const blocks = [];
let open = null;
for (const line of lines.slice(start + 1)) {
  if (open === null && /^#+ /.test(line) && /^#+/.exec(line)[0].length <= level) break;
  if (open === null && line === '```' + lang) open = [];
  else if (open !== null && line === '```') {
    blocks.push(open.join('\n'));
    open = null;
  } else if (open !== null) open.push(line);
}
const block = blocks[Number(nth) - 1];
if (block === undefined) {
  console.error(`doc-blocks: ${file} has no ${lang} block number ${nth} under "${heading}" (it has ${blocks.length})`);
  process.exit(1);
}
process.stdout.write(`${block}\n`);
