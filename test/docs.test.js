'use strict';

// The documents: the README's first example runs as written (CommonJS and ES module), and the
// link check CI runs over the documents (remark-validate-links, .remarkrc.yml) fails on a broken
// file link or anchor and passes on sound ones.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { spawnNode } = require('../scripts/dev/stress/harness');

const ROOT = path.join(__dirname, '..');
// The Windows run stages the package without its documents; they are checked on Linux.
const skip = process.platform === 'win32' && 'the documents are checked where the Linux suite runs';

// Runs this host's node on ARGS in CWD; resolves with the exit status and the output.
const node = (args, cwd) => spawnNode(args, { cwd, timeout: 60000 });

// The code blocks of the README's "First example" section, in order, with their language.
function firstExample() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const section = /^## First example\n([\s\S]*?)^## /m.exec(readme);
  assert.ok(section, 'the README has no "First example" section');
  return [...section[1].matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)].map((m) => ({ lang: m[1], code: m[2] }));
}

describe("the README's first example", { skip }, () => {
  let dir;
  before(() => {
    // Inside the package, so that require('onnx-cpu-session') finds this checkout by its own name.
    fs.mkdirSync(path.join(ROOT, 'build'), { recursive: true });
    dir = fs.mkdtempSync(path.join(ROOT, 'build', 'readme-'));
  });
  after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

  it('has a CommonJS and an ES-module block, and each prints the three probabilities', async () => {
    const blocks = firstExample();
    assert.deepEqual(blocks.map((b) => b.lang), ['js', 'js']);
    const files = [path.join(dir, 'first.cjs'), path.join(dir, 'first.mjs')];
    const outputs = [];
    for (const [i, file] of files.entries()) {
      fs.writeFileSync(file, blocks[i].code);
      // Run from another folder: the example finds the shipped model by its package path.
      const r = await node([file], os.tmpdir());
      assert.equal(r.status, 0, `${path.basename(file)}: ${r.stderr}`);
      const numbers = (r.stdout.match(/\d\.\d+(e-\d+)?/g) || []).map(Number);
      assert.equal(numbers.length, 3, `${path.basename(file)} printed ${r.stdout}`);
      assert.ok(Math.abs(numbers.reduce((a, b) => a + b) - 1) < 1e-5, `${path.basename(file)}: not probabilities: ${r.stdout}`);
      outputs.push(numbers);
    }
    assert.deepEqual(outputs[0], outputs[1]);
  });
});

describe("the README's test line", { skip }, () => {
  it('names every Debian package whose absence skips a test, in its apt-get line too', () => {
    const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
    const line = /`npm test` runs the test suite, [\s\S]*?\n\n/.exec(readme);
    assert.ok(line, 'the README does not say what `npm test` skips');
    const aptGet = /`apt-get install\s([^`]+)`/.exec(line[0]);
    assert.ok(aptGet, `no apt-get line in: ${line[0]}`);
    const testDir = path.join(ROOT, 'test');
    const needed = new Set();
    for (const file of fs.readdirSync(testDir).filter((f) => f.endsWith('.js') && !f.startsWith('report-skips'))) {
      const source = fs.readFileSync(path.join(testDir, file), 'utf8');
      for (const m of source.matchAll(/Debian packages? ([\w.+-]+(?:, [\w.+-]+)*)[)'`]/g)) for (const name of m[1].split(', ')) needed.add(name);
    }
    assert.ok(needed.has('imagemagick'), `the skip reasons were not found: ${[...needed]}`);
    for (const name of needed) {
      assert.ok(line[0].includes(`\`${name}\``), `the README's test line does not name ${name}`);
      assert.ok(aptGet[1].split(/\s+/).includes(name), `the README's apt-get line lacks ${name}`);
    }
  });
});

describe('the link check', { skip }, () => {
  const CLI = path.join(ROOT, 'node_modules', 'remark-cli', 'cli.js');
  let dir;
  const check = (...files) =>
    node([CLI, '--rc-path', path.join(ROOT, '.remarkrc.yml'), '--frail', '--quiet', '--no-stdout', '--no-color', ...files], dir);

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-links-'));
    fs.mkdirSync(path.join(dir, 'docs'));
    fs.writeFileSync(path.join(dir, 'LICENSE'), 'MIT\n');
    fs.writeFileSync(path.join(dir, 'docs', 'guide.md'), '# Guide\n\n## Building from source\n\nBack to [the start](../README.md#set-up).\n');
    fs.writeFileSync(path.join(dir, 'README.md'), '# Package\n\n## Set up\n\nSee [the guide](docs/guide.md#building-from-source), [the license](LICENSE) and [below](#set-up).\n');
  });
  after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

  it('passes when every file and heading a link names exists', async () => {
    const r = await check('README.md', 'docs');
    assert.equal(r.status, 0, r.stderr);
  });

  const broken = [
    { name: 'a missing file', link: '[gone](docs/gone.md)', report: /Cannot find file `docs\/gone\.md`/ },
    { name: 'a missing heading in another file', link: '[moved](docs/guide.md#building-on-windows)', report: /Cannot find heading for `#building-on-windows` in `docs\/guide\.md`/ },
    { name: 'a missing heading in the same file', link: '[up](#install)', report: /Cannot find heading for `#install`/ },
  ];
  for (const { name, link, report } of broken) {
    it(`fails on ${name}, naming it`, async () => {
      fs.writeFileSync(path.join(dir, 'docs', 'broken.md'), `# Broken\n\nA link to ${link}.\n`);
      try {
        const r = await check('README.md', 'docs');
        assert.equal(r.status, 1, r.stderr);
        assert.match(r.stderr, /docs\/broken\.md/);
        assert.match(r.stderr, report);
      } finally {
        fs.rmSync(path.join(dir, 'docs', 'broken.md'));
      }
    });
  }
});

// The documents as the package ships them: every link and anchor of the Markdown npm packs
// resolves among the files it packs (a guide that links bench/ or test/, which stay in a clone,
// fails here, as the pack stage's check of the built tarball would).
describe('the packed documents', { skip }, () => {
  it('link only files and headings the package holds', async (t) => {
    const listed = spawnSync('npm', ['pack', '--ignore-scripts', '--dry-run', '--json', '--silent'], { cwd: ROOT, encoding: 'utf8' });
    assert.equal(listed.status, 0, listed.stderr);
    const files = JSON.parse(listed.stdout)[0].files.map((f) => f.path);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-packed-links-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const file of files) {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.copyFileSync(path.join(ROOT, file), path.join(dir, file));
    }
    const markdown = files.filter((f) => f.endsWith('.md'));
    assert.ok(markdown.includes('docs/development.md') && markdown.includes('examples/README.md'), markdown.join(' '));
    const CLI = path.join(ROOT, 'node_modules', 'remark-cli', 'cli.js');
    const r = await node([CLI, '--rc-path', path.join(ROOT, '.remarkrc.yml'), '--frail', '--quiet', '--no-stdout', '--no-color', ...markdown], dir);
    assert.equal(r.status, 0, r.stderr);
  });
});
