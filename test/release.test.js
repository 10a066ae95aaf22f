'use strict';

// The release tooling's own logic, on small fixtures: the comparison of two builds names the
// tarball, the member and where in it they differ (a header field, a section of an ELF file);
// each platform package's manifest and notices come from the targets table, and the package
// check refuses a tarball whose notices are missing or cut short, and a main tarball whose
// package.json is not the user manifest (any script, the devDependencies).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const ADDON = path.join(ROOT, 'build', 'onnx_cpu_session.node');
const ON_WINDOWS = process.platform === 'win32' && 'the release is built on Linux';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-release-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A gzipped tarball NAME in DIR of the files { path: [content, mode] } under package/, as npm
// writes them (portable headers, fixed time).
function tarball(dir, name, files) {
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-release-src-'));
  try {
    for (const [file, [content, mode]] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(src, 'package', file)), { recursive: true });
      fs.writeFileSync(path.join(src, 'package', file), content);
      fs.chmodSync(path.join(src, 'package', file), mode);
    }
    fs.mkdirSync(dir, { recursive: true });
    require('tar').c(
      { gzip: true, file: path.join(dir, name), cwd: src, sync: true, portable: true, mtime: new Date('1985-10-26T08:15:00Z') },
      Object.keys(files).sort().map((file) => `package/${file}`),
    );
  } finally {
    fs.rmSync(src, { recursive: true, force: true });
  }
}

// The release scripts and the tools they call are not the add-on: they run without any sanitizer
// runtime the suite may preload.
const { LD_PRELOAD, ...plainEnv } = process.env;
const compare = (a, b) => spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'release', 'compare-builds.js'), a, b], { encoding: 'utf8', env: plainEnv });

// The file offset of an ELF section, as binutils reads it (not the tool under test).
function sectionOffset(file, name) {
  const out = spawnSync('objdump', ['-h', file], { encoding: 'utf8', env: plainEnv }).stdout;
  const row = out.split('\n').find((line) => line.trim().split(/\s+/)[1] === name);
  assert.ok(row, `objdump finds no ${name} in ${file}`);
  return parseInt(row.trim().split(/\s+/)[5], 16);
}

test('two builds are compared member by member, and a difference is named where it is', { skip: ON_WINDOWS }, async (t) => {
  const base = { 'package.json': ['{"name":"p"}\n', 0o644], 'lib.js': ['module.exports = 1;\n', 0o644] };
  const cases = [
    { name: 'the same files give the same tarballs', second: base, expect: null },
    {
      name: 'a mode that follows the umask',
      second: { ...base, 'lib.js': [base['lib.js'][0], 0o640] },
      expect: /p\.tgz: package\/lib\.js: header mode 0644 and 0640/,
    },
    {
      name: 'a member only one build has',
      second: { ...base, 'extra.txt': ['x', 0o644] },
      expect: /p\.tgz: package\/extra\.txt is only in the second build/,
    },
    {
      name: 'other bytes in a plain file',
      second: { ...base, 'lib.js': ['module.exports = 2;\n', 0o644] },
      expect: /p\.tgz: package\/lib\.js: 1 bytes differ: offset 0x11 \(1 bytes\)/,
    },
  ];
  for (const { name, second, expect } of cases) {
    await t.test(name, (t) => {
      const dir = tempDir(t);
      tarball(path.join(dir, 'a'), 'p.tgz', base);
      tarball(path.join(dir, 'b'), 'p.tgz', second);
      const result = compare(path.join(dir, 'a'), path.join(dir, 'b'));
      if (expect === null) {
        assert.equal(result.status, 0, result.stderr);
        assert.match(result.stdout, /p\.tgz: same/);
      } else {
        assert.equal(result.status, 1, result.stdout);
        assert.match(result.stderr, expect);
      }
    });
  }

  await t.test('a tarball only one build has', (t) => {
    const dir = tempDir(t);
    tarball(path.join(dir, 'a'), 'p.tgz', base);
    tarball(path.join(dir, 'b'), 'p.tgz', base);
    tarball(path.join(dir, 'b'), 'q.tgz', base);
    const result = compare(path.join(dir, 'a'), path.join(dir, 'b'));
    assert.equal(result.status, 1);
    assert.match(result.stderr, /q\.tgz: only in .*b/);
  });

  await t.test('a byte changed in an ELF section names the section', { skip: !fs.existsSync(ADDON) && 'no build of the add-on' }, (t) => {
    const dir = tempDir(t);
    const bytes = fs.readFileSync(ADDON);
    const changed = Buffer.from(bytes);
    const at = sectionOffset(ADDON, '.rodata') + 3;
    changed[at] ^= 0xff;
    tarball(path.join(dir, 'a'), 'p.tgz', { 'onnx_cpu_session.node': [bytes, 0o755] });
    tarball(path.join(dir, 'b'), 'p.tgz', { 'onnx_cpu_session.node': [changed, 0o755] });
    const result = compare(path.join(dir, 'a'), path.join(dir, 'b'));
    assert.equal(result.status, 1);
    assert.match(result.stderr, new RegExp(`onnx_cpu_session\\.node: 1 bytes differ: offset 0x${at.toString(16)} \\(1 bytes, in section \\.rodata\\)`));
  });
});

test('each platform manifest comes from the table and the main package version', () => {
  const { load, manifest } = require('../scripts/source-build/targets.js');
  const { version } = require('../package.json');
  const main = require('../package.json');
  for (const [key, target] of Object.entries(load().targets)) {
    const m = manifest(key);
    assert.equal(m.name, target.package, key);
    assert.equal(m.version, version, key);
    assert.equal(main.optionalDependencies[m.name], version, `${key}: the main package pins it at its version`);
    assert.deepEqual([m.os, m.cpu, m.libc], [[target.os], [target.cpu], target.libc], key);
    assert.ok(m.files.includes(target.engine.shipped) && m.exports[`./${target.engine.shipped}`], `${key}: ships and exports its engine`);
    assert.equal(m.preferUnplugged, true, key);
  }
});

test('a runtime whose license asks for a notice has it shipped, and the package check refuses a tarball without it', { skip: ON_WINDOWS }, async (t) => {
  const targets = require('../scripts/source-build/targets.js');
  const { runtimes } = targets.load();
  const asking = Object.keys(targets.load().targets).filter((key) => targets.noticeFiles(key).length > 0);
  assert.ok(asking.length > 0, 'some target links a runtime that asks for a notice');
  for (const key of asking) {
    const text = targets.notices(key);
    for (const name of targets.target(key).runtimes) {
      assert.match(text, new RegExp(`  ${name.replace(/[+]/g, '\\+')}, from `), `${key}: names ${name}`);
      if (runtimes[name].notice) assert.ok(text.includes(fs.readFileSync(path.join(ROOT, runtimes[name].notice), 'utf8')), `${key}: ${name}'s notice whole`);
    }
    assert.ok(targets.manifest(key).files.includes(targets.NOTICES), `${key}: the manifest ships the notices`);
  }

  // The check itself, on a package of a target that needs notices, staged from stand-in files:
  // without the notices file, then with it cut short.
  const key = asking.find((k) => targets.target(k).os === 'win32') || asking[0];
  const cases = [
    { name: 'without the notices file', notices: null, expect: new RegExp(`lacks ${targets.NOTICES.replace('.', '\\.')}, which the licenses of`) },
    { name: 'with a notice cut short', notices: targets.notices(key).slice(0, -200), expect: /lacks the notice of / },
  ];
  for (const { name, notices, expect } of cases) {
    await t.test(name, (t) => {
      const dir = tempDir(t);
      const files = {
        LICENSE: ['MIT\n', 0o644],
        'LICENSE.onnxruntime': ['MIT\n', 0o644],
        'README.md': ['#\n', 0o644],
        [targets.target(key).engine.shipped]: ['not a binary', 0o755],
        'onnx_cpu_session.node': ['not a binary', 0o755],
        'package.json': [JSON.stringify(targets.manifest(key)), 0o644],
        ...(notices === null ? {} : { [targets.NOTICES]: [notices, 0o644] }),
      };
      tarball(dir, 'p.tgz', files);
      const stage = path.join(dir, 'stage');
      for (const [file, [content]] of Object.entries(files)) {
        fs.mkdirSync(stage, { recursive: true });
        fs.writeFileSync(path.join(stage, file), content);
      }
      const result = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'release', 'check-packages.js'), 'platform', ROOT, key, path.join(dir, 'p.tgz'), stage], { encoding: 'utf8', env: plainEnv });
      assert.equal(result.status, 1);
      assert.match(result.stderr, expect);
    });
  }
});

// The main package's manifest as users get it: the check passes the user manifest and refuses one
// with any script (a lifecycle one or a development command) or the devDependencies.
test('the main tarball carries the user manifest, and the package check refuses any script', { skip: ON_WINDOWS }, async (t) => {
  const { userManifest } = require('../scripts/release/user-manifest.js');
  const repo = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const listed = spawnSync('npm', ['pack', '--ignore-scripts', '--dry-run', '--json', '--silent'], { cwd: ROOT, encoding: 'utf8', env: plainEnv });
  assert.equal(listed.status, 0, listed.stderr);
  const members = JSON.parse(listed.stdout)[0].files.map((f) => f.path).filter((f) => f !== 'package.json');
  const user = userManifest(repo);
  assert.equal(user.scripts, undefined);
  assert.equal(user.devDependencies, undefined);
  assert.deepEqual(user.optionalDependencies, repo.optionalDependencies);
  const cases = [
    { name: 'the user manifest', manifest: user, status: 0, expect: /check-packages: main\.tgz: \d+ files/ },
    { name: 'the repository manifest', manifest: repo, status: 1, expect: /has scripts \(prepare, [^)]*\), which only a clone uses[\s\S]*has devDependencies/ },
    { name: 'one development script', manifest: { ...user, scripts: { test: 'node --test' } }, status: 1, expect: /has scripts \(test\)/ },
    { name: 'a lifecycle script', manifest: { ...user, scripts: { postinstall: 'node x.js' } }, status: 1, expect: /has scripts \(postinstall\)/ },
    { name: 'a field changed', manifest: { ...user, bin: {} }, status: 1, expect: /package\.json bin differs from the repository's/ },
  ];
  const dir = tempDir(t);
  const files = Object.fromEntries(members.map((f) => [f, [fs.readFileSync(path.join(ROOT, f)), 0o644]]));
  for (const { name, manifest, status, expect } of cases) {
    await t.test(name, () => {
      tarball(dir, 'main.tgz', { ...files, 'package.json': [JSON.stringify(manifest, null, 2), 0o644] });
      const r = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'release', 'check-packages.js'), 'main', ROOT, path.join(dir, 'main.tgz')], { encoding: 'utf8', env: plainEnv });
      assert.equal(r.status, status, r.stderr);
      assert.match(status === 0 ? r.stdout : r.stderr, expect);
    });
  }
});

// The release's tag (scripts/release/tag.sh), in a scratch repository holding the script and a
// package.json: made on a clean HEAD, kept when already there, refused over changes or on another
// commit.
test('the release steps tag the packed commit v<version>', { skip: ON_WINDOWS }, (t) => {
  const dir = tempDir(t);
  const git = (...args) => spawnSync('git', args, { cwd: dir, encoding: 'utf8', env: { ...plainEnv, GIT_AUTHOR_NAME: 'r', GIT_AUTHOR_EMAIL: 'r@example.invalid', GIT_COMMITTER_NAME: 'r', GIT_COMMITTER_EMAIL: 'r@example.invalid' } });
  fs.mkdirSync(path.join(dir, 'scripts', 'release'), { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'scripts', 'release', 'tag.sh'), path.join(dir, 'scripts', 'release', 'tag.sh'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "version": "9.8.7" }\n');
  for (const args of [['init', '-q'], ['add', '.'], ['commit', '-qm', 'one']]) assert.equal(git(...args).status, 0);
  const tag = () => spawnSync('bash', [path.join(dir, 'scripts', 'release', 'tag.sh')], { encoding: 'utf8', env: { ...plainEnv, GIT_COMMITTER_NAME: 'r', GIT_COMMITTER_EMAIL: 'r@example.invalid' } });

  fs.writeFileSync(path.join(dir, 'CHANGES'), 'not committed\n');
  let r = tag();
  assert.equal(r.status, 1);
  assert.match(r.stderr, /the working tree has changes/);
  fs.rmSync(path.join(dir, 'CHANGES'));

  r = tag();
  assert.equal(r.status, 0, r.stderr);
  assert.equal(git('rev-parse', 'v9.8.7^{commit}').stdout, git('rev-parse', 'HEAD').stdout);
  assert.equal(git('cat-file', '-t', 'v9.8.7').stdout.trim(), 'tag', 'an annotated tag');
  assert.equal(tag().status, 0, 'already on HEAD');

  assert.equal(git('commit', '-q', '--allow-empty', '-m', 'two').status, 0);
  r = tag();
  assert.equal(r.status, 1);
  assert.match(r.stderr, /v9\.8\.7 already names commit [0-9a-f]+, not HEAD/);
});

// pack-all's first check, on a PATH that lacks the build tools: each missing tool named once and
// one apt-get line for them all, only the named targets' tools with --only, an unknown target
// refused. Nothing is built: the script stops before.
test('pack-all names what is missing in one install line, for --only its targets alone', { skip: ON_WINDOWS }, (t) => {
  const dir = tempDir(t);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const tool of ['node', 'bash', 'uname', 'mkdir', 'dirname', 'cat', 'sed', 'grep', 'tr', 'cut', 'mktemp', 'rm']) {
    const found = spawnSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    if (found) fs.symlinkSync(found, path.join(bin, tool));
  }
  const cases = [
    { args: [], expect: /error: missing cmake make npm g\+\+ objdump aarch64-linux-gnu-g\+\+ [^;]*; apt-get install cmake make npm g\+\+ binutils g\+\+-aarch64-linux-gnu [^\n]*\(or pack some targets alone: --only linux-x64\)\n$/ },
    { args: ['--only', 'linux-x64'], expect: /error: missing cmake make npm g\+\+ objdump; apt-get install cmake make npm g\+\+ binutils\n$/ },
    { args: ['--only', 'linux-x64,nowhere-x64'], expect: /error: --only: no target nowhere-x64 \(the targets: linux-x64 linux-arm64 / },
  ];
  for (const { args, expect } of cases) {
    const r = spawnSync('bash', [path.join(ROOT, 'scripts', 'release', 'pack-all.sh'), ...args, path.join(dir, 'out')], { encoding: 'utf8', env: { ...plainEnv, PATH: bin } });
    assert.equal(r.status, 1, args.join(' '));
    assert.match(r.stderr, expect, args.join(' '));
    const line = r.stderr.split('\n').find((l) => l.includes('apt-get install'));
    if (line) {
      const words = line.split('apt-get install ')[1].split(' (')[0].split(' ');
      assert.deepEqual(words, [...new Set(words)], 'each package once');
    }
  }
});
