'use strict';

// The documents as a user of the packed tarballs meets them: the install line that the README, the
// Windows guide and the macOS guide give until the first release, run as written in a fresh project
// beside the tarballs, and the README's code blocks copied into the README's project and run from
// another folder (CommonJS and ES module). Needs the tarballs `npm run pack:all` writes (the folder
// OCS_TARBALLS, default dist/) and the package's dependencies in npm's cache: npm runs offline.
// The pack stage runs it (scripts/ci/pack.sh); `npm test` does not, having no tarballs.
//
//   OCS_TARBALLS=dist node --test test/packed/docs.test.js

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnNode } = require('../../scripts/dev/stress/harness');
const { load } = require('../../scripts/source-build/targets.js');

const ROOT = path.join(__dirname, '..', '..');
const TARBALLS = path.resolve(ROOT, process.env.OCS_TARBALLS || 'dist');
const { version } = require('../../package.json');
const { targets } = load();
const HOST = `${process.platform}-${process.arch}`;
const read = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');

// The install command of a document's until-first-release paragraph, as words, or null when the
// document has none (after the first release).
function installLine(file) {
  const marked = /<!-- until-first-release[^>]*-->\n([\s\S]*?)<!-- end until-first-release -->/.exec(read(file));
  if (!marked) return null;
  const command = /`(npm install [^`]*\.tgz)`/.exec(marked[1].replace(/\n/g, ' '));
  assert.ok(command, `${file}: the until-first-release paragraph gives no npm install command`);
  return command[1].split(/\s+/);
}

// Runs npm in DIR offline on ARGS; fails the test with npm's output when it fails.
function npm(dir, args) {
  const r = spawnSync('npm', [...args, '--offline', '--no-audit', '--no-fund'], { cwd: dir, encoding: 'utf8', timeout: 300000 });
  assert.equal(r.status, 0, `npm ${args.join(' ')} in ${dir}:\n${r.stdout}\n${r.stderr}`);
}

// The code blocks of the README, each with the heading of its section.
function readmeBlocks() {
  const blocks = [];
  let heading = '';
  for (const m of read('README.md').matchAll(/^(#{2,3}) (.*)$|^```(\w+)\n([\s\S]*?)^```$/gm)) {
    if (m[2] !== undefined) heading = m[2];
    else if (m[3] === 'js') blocks.push({ heading, code: m[4] });
  }
  return blocks;
}

// The sections whose blocks print the classifier's three probabilities; the other blocks must run
// without printing anything.
const PRINTING = ['First example', 'Decoding outputs', 'Many runs at once, and worker threads'];
const probabilities = (stdout) => (stdout.match(/\d\.\d+(e-\d+)?/g) || []).map(Number);

describe('the documents in a fresh project that installs the packed tarballs', () => {
  let root;
  before(() => {
    const main = path.join(TARBALLS, `onnx-cpu-session-${version}.tgz`);
    assert.ok(fs.existsSync(main), `no ${main}: run npm run pack:all first (or set OCS_TARBALLS to the tarballs' folder)`);
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-packed-docs-'));
  });
  after(() => root && fs.rmSync(root, { recursive: true, force: true }));

  // Makes an empty project ROOT/NAME and installs the tarballs with WORDS there; each tarball path
  // the words name, relative to the project as a user would type it, is laid out to point at the
  // packed tarball of that name. A platform other than this machine's is installed as npm would
  // for it (--os, --cpu) without install scripts, which could not load its add-on here; --force,
  // since npm checks a platform package named on its command line against this machine's os and
  // cpu (EBADPLATFORM), not the ones --os and --cpu give.
  function install(name, words) {
    const project = path.join(root, name);
    fs.mkdirSync(project);
    const named = words.filter((w) => w.endsWith('.tgz'));
    for (const word of named) {
      const packed = path.join(TARBALLS, path.basename(word));
      assert.ok(fs.existsSync(packed), `${name}: ${word} names a tarball npm run pack:all does not write (${version} is packed)`);
      const wanted = path.resolve(project, word);
      fs.mkdirSync(path.dirname(wanted), { recursive: true });
      if (!fs.existsSync(wanted)) fs.symlinkSync(packed, wanted);
    }
    const platform = Object.entries(targets).find(([, t]) => named.some((w) => path.basename(w) === `${t.package}-${version}.tgz`));
    assert.ok(platform, `${name}: the install line names no platform package`);
    const [key, target] = platform;
    const foreign = key === HOST ? [] : [`--os=${target.os}`, `--cpu=${target.cpu}`, '--ignore-scripts', '--force'];
    npm(project, [...words.slice(1), ...foreign]);
    const modules = path.join(project, 'node_modules');
    assert.ok(fs.existsSync(path.join(modules, 'onnx-cpu-session', 'package.json')), `${name}: onnx-cpu-session was not installed`);
    assert.ok(fs.existsSync(path.join(modules, target.package, 'onnx_cpu_session.node')), `${name}: ${target.package} brought no add-on`);
    for (const other of Object.values(targets)) {
      if (other !== target) assert.ok(!fs.existsSync(path.join(modules, other.package)), `${name}: ${other.package} was installed too`);
    }
    assert.ok(!fs.existsSync(path.join(modules, 'onnx-cpu-session', 'build')), `${name}: the install built the add-on`);
    return project;
  }

  const guides = [
    { file: 'docs/windows.md', target: 'win32-x64' },
    { file: 'docs/macos.md', target: 'darwin-arm64' },
  ];
  for (const { file, target } of guides) {
    it(`${file}: its install line installs the ${target} package`, (t) => {
      const words = installLine(file);
      if (!words) return t.skip(`${file} has no until-first-release install line`);
      assert.ok(words.some((w) => path.basename(w) === `${targets[target].package}-${version}.tgz`), `${file}: ${words.join(' ')}`);
      install(path.basename(file, '.md'), words);
    });
  }

  it("the README's install line installs the package, and every code block of the README runs from another folder", async () => {
    const host = targets[HOST];
    const words = installLine('README.md') ??
      ['npm', 'install', path.join(TARBALLS, `onnx-cpu-session-${version}.tgz`), path.join(TARBALLS, `${host.package}-${version}.tgz`)];
    const project = install('readme', words);
    const elsewhere = path.join(root, 'elsewhere');
    fs.mkdirSync(elsewhere);

    const blocks = readmeBlocks();
    const seen = new Set();
    const printed = {};
    for (const [i, { heading, code }] of blocks.entries()) {
      const file = path.join(project, `block-${i}${/^import /m.test(code) ? '.mjs' : '.cjs'}`);
      fs.writeFileSync(file, code);
      const r = await spawnNode([file], { cwd: elsewhere, timeout: 60000 });
      const where = `README block ${i} (${heading}), run from ${elsewhere}`;
      assert.equal(r.status, 0, `${where}: ${r.stderr}`);
      assert.equal(r.stderr, '', where);
      if (!PRINTING.includes(heading)) {
        assert.equal(r.stdout, '', where);
        continue;
      }
      const numbers = probabilities(r.stdout);
      assert.equal(numbers.length, 3, `${where} printed ${r.stdout}`);
      assert.ok(Math.abs(numbers.reduce((a, b) => a + b) - 1) < 1e-5, `${where}: not probabilities: ${r.stdout}`);
      seen.add(heading);
      (printed[heading] ??= []).push(numbers);
    }
    assert.deepEqual([...seen].sort(), [...PRINTING].sort(), 'a section that should print probabilities has no block');
    // The CommonJS and ES-module first examples, and the decoding one, classify the same sample.
    const [cjs, esm] = printed['First example'];
    assert.deepEqual(esm, cjs);
    assert.deepEqual(printed['Decoding outputs'][0], cjs);
  });
});
