'use strict';
// The reporter of `npm test`: node's default one, unchanged (the human-readable one on a terminal
// and TAP otherwise before Node.js 23, the human-readable one from 23 on), then one line naming what was skipped and why, so that a
// green run with skips reads as one:
//   skipped 2 tests, 1 suite: needs sox (Debian package sox) [2 tests, example-vad.test.js]; ...

const path = require('node:path');
const { Readable } = require('node:stream');
const reporters = require('node:test/reporters');

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// The line for SKIPS, a map from each reason to { tests, suites, files }.
function summary(skips) {
  let tests = 0;
  let suites = 0;
  const parts = [];
  for (const [reason, s] of skips) {
    tests += s.tests;
    suites += s.suites;
    const counts = [s.tests && plural(s.tests, 'test'), s.suites && plural(s.suites, 'suite')].filter(Boolean).join(', ');
    parts.push(`${reason} [${counts}, ${[...s.files].join(', ')}]`);
  }
  if (parts.length === 0) return 'skipped: nothing\n';
  const total = [tests && plural(tests, 'test'), suites && plural(suites, 'suite')].filter(Boolean).join(', ');
  return `skipped ${total}: ${parts.join('; ')}\n`;
}

module.exports = async function* reportSkips(source) {
  const skips = new Map();
  async function* watched() {
    for await (const event of source) {
      const { skip } = event.data ?? {};
      if (event.type === 'test:pass' && skip !== undefined && skip !== false) {
        const reason = typeof skip === 'string' && skip !== '' ? skip : 'no reason given';
        const entry = skips.get(reason) ?? { tests: 0, suites: 0, files: new Set() };
        if (event.data.details?.type === 'suite') entry.suites++;
        else entry.tests++;
        if (event.data.file) entry.files.add(path.basename(event.data.file));
        skips.set(reason, entry);
      }
      yield event;
    }
  }
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= 23 || process.stdout.isTTY) {
    for await (const chunk of Readable.from(watched()).pipe(new reporters.spec())) yield chunk;
  } else {
    yield* reporters.tap(watched());
  }
  yield summary(skips);
};
