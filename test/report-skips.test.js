'use strict';
// The reporter of `npm test` (test/report-skips.js): node's default output unchanged, then one
// line naming every skipped test and suite with its reason and file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { spawnNode } = require('../scripts/dev/stress/harness');
const { skipUnder } = require('./host');

// As a file: URL, which node --test takes on every platform (a Windows path with a drive letter is
// read as a URL of scheme "z:").
const REPORTER = pathToFileURL(path.join(__dirname, 'report-skips.js')).href;

// Node.js's default reporter without a terminal: TAP before 23, the human-readable one from 23 on; their closing
// lines start with "# " and "ℹ " respectively.
const MARK = Number(process.versions.node.split('.')[0]) >= 23 ? 'ℹ' : '#';
const skip = skipUnder(['bun', 'deno'], 'the reporter is node:test\'s, run by node --test');

// A run of node --test over FILES (name -> source) with the reporter, stdout not a terminal.
async function report(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-skips-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, code] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), code);
  // Out of this run's own test context (an undefined variable is left out of the child's
  // environment), so that the child reports as a run of its own would.
  const env = { NODE_TEST_CONTEXT: undefined };
  return spawnNode(['--test', `--test-reporter=${REPORTER}`, ...Object.keys(files)], { cwd: dir, env, timeout: 60000 });
}

test('after the default closing lines, one line names each skip reason with its counts and files', { skip }, async (t) => {
  const r = await report(t, {
    'a.test.js': `const { test, describe, it } = require('node:test');
test('needs x', { skip: 'needs x (Debian package x)' }, () => {});
test('runs', () => {});
test('needs x too', (t) => t.skip('needs x (Debian package x)'));
describe('needs y', { skip: 'needs y' }, () => { it('inside', () => {}); });
`,
    'b.test.js': `require('node:test')('also needs x', { skip: 'needs x (Debian package x)' }, () => {});\n`,
  });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.trimEnd().split('\n');
  assert.ok(lines.at(-2).startsWith(`${MARK} duration_ms `), r.stdout); // the default reporter's closing lines, as without this one
  assert.ok(lines.includes(`${MARK} skipped 3`), r.stdout);
  assert.equal(lines.at(-1), 'skipped 3 tests, 1 suite: needs x (Debian package x) [3 tests, a.test.js, b.test.js]; needs y [1 suite, a.test.js]');
});

test('a run without skips says so, and a failing run still fails', { skip }, async (t) => {
  const clean = await report(t, { 'c.test.js': `require('node:test')('runs', () => {});\n` });
  assert.equal(clean.status, 0, clean.stderr);
  assert.equal(clean.stdout.trimEnd().split('\n').at(-1), 'skipped: nothing');
  const failing = await report(t, { 'd.test.js': `require('node:test')('fails', () => { throw new Error('no'); });\n` });
  assert.equal(failing.status, 1);
  assert.ok(failing.stdout.split('\n').includes(`${MARK} fail 1`), failing.stdout);
});
