'use strict';

// The JavaScript entry points around the compiled add-on: require and import give the same
// object, the loader prefers the platform package over a local build and falls back from one
// that does not load, and a machine with no loadable binary gets an Error that says what to do.
// The loader is exercised on copies of the package laid out in temporary node_modules trees.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNode } = require('./support');
const { HOST, skipUnder } = require('./host');

const ROOT = path.join(__dirname, '..');
const BUILT = path.join(ROOT, 'build', 'onnx_cpu_session.node');
const underTest = process.env.ONNX_CPU_SESSION_ADDON ? 'another build is under test' : false;
const PLATFORM_PACKAGE = `onnx-cpu-session-${process.platform}-${process.arch}`;
const ON_WINDOWS = process.platform === 'win32';

const NO_INPUT_TYPE = skipUnder('deno', 'Deno runs a Node.js-style -e script without --input-type=module; the packed package\'s import is checked in CI');
test('import and require give the same add-on object, named and default', { skip: underTest || NO_INPUT_TYPE }, async () => {
  const script = `
    import addon, { OrtSession, __release__ } from 'onnx-cpu-session';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('onnx-cpu-session');
    console.log(JSON.stringify({
      same: addon === required, sameClass: OrtSession === required.OrtSession,
      keys: Object.keys(addon), release: __release__,
    }));
  `;
  const r = await runNode(script, { flags: ['--input-type=module'] });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { same: true, sameClass: true, keys: ['__release__', 'OrtSession'], release: '1.0.6' });
});

// The real detect-libc in `modules`: a symbolic link, or a copy on Windows, where a link needs a
// privilege users seldom have.
function addDetectLibc(modules) {
  const real = path.dirname(require.resolve('detect-libc/package.json'));
  if (ON_WINDOWS) fs.cpSync(real, path.join(modules, 'detect-libc'), { recursive: true });
  else fs.symlinkSync(real, path.join(modules, 'detect-libc'));
}

// A copy of the package's JavaScript in <tmp>/node_modules/onnx-cpu-session, with detect-libc
// (the real one, a stand-in reporting `libc`, or none for `libc: { absent: true }`), an optional local build and an optional
// platform package holding `prebuilt` ('real': a copy of the built add-on; 'broken': junk bytes).
function layOut({ localBuild = false, prebuilt = null, libc = null, platformPackage = PLATFORM_PACKAGE, under = '' } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-loader-'));
  const modules = path.join(tmp, under, 'node_modules');
  const pkg = path.join(modules, 'onnx-cpu-session');
  fs.mkdirSync(path.join(pkg, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(pkg, 'scripts', 'source-build'), { recursive: true });
  fs.mkdirSync(path.join(pkg, 'platforms'));
  for (const file of ['package.json', 'index.js', 'lib/loader.js', 'platforms/targets.json', 'scripts/source-build/build-from-source.js']) {
    fs.copyFileSync(path.join(ROOT, file), path.join(pkg, file));
  }
  if (libc?.absent) {
    // left out, as in a clone before npm install
  } else if (libc) {
    fs.mkdirSync(path.join(modules, 'detect-libc'));
    fs.writeFileSync(
      path.join(modules, 'detect-libc', 'index.js'),
      libc.throws
        ? `const refuse = () => { throw new Error(${JSON.stringify(libc.throws)}); };\n` +
            `module.exports = { GLIBC: 'glibc', MUSL: 'musl', familySync: refuse, versionSync: refuse };`
        : `module.exports = { GLIBC: 'glibc', MUSL: 'musl', familySync: () => ${JSON.stringify(libc.family)}, versionSync: () => ${JSON.stringify(libc.version)} };`,
    );
  } else {
    addDetectLibc(modules);
  }
  // The built add-on finds the engine through the run path $ORIGIN/../engine/lib; on Windows it
  // needs onnxruntime.dll beside it, so each copy gets one.
  const copyBuilt = (dir) => {
    fs.copyFileSync(BUILT, path.join(dir, 'onnx_cpu_session.node'));
    if (ON_WINDOWS) fs.copyFileSync(path.join(path.dirname(BUILT), 'onnxruntime.dll'), path.join(dir, 'onnxruntime.dll'));
  };
  if (!ON_WINDOWS) fs.symlinkSync(path.join(ROOT, 'engine'), path.join(modules, 'engine'));
  if (localBuild) {
    fs.mkdirSync(path.join(pkg, 'build'));
    if (!ON_WINDOWS) fs.symlinkSync(path.join(ROOT, 'engine'), path.join(pkg, 'engine'));
    copyBuilt(path.join(pkg, 'build'));
  }
  if (prebuilt) {
    const dir = path.join(modules, platformPackage);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: platformPackage, version: '1.0.6' }));
    if (prebuilt === 'real') copyBuilt(dir);
    else fs.writeFileSync(path.join(dir, 'onnx_cpu_session.node'), 'not a shared object');
  }
  return { tmp, pkg, cleanup: () => fs.rmSync(tmp, { recursive: true, force: true }) };
}

// Requires the laid-out package in a fresh process (and calls its export `loadWith`, if given),
// with node's `flags`; reports the keys it got and which .node file was loaded, or the error.
async function requireIn(layout, flags = []) {
  const script = `
    try {
      const entry = require(process.env.LOADER_TEST_ENTRY);
      const addon = process.env.LOADER_TEST_CALL ? entry[process.env.LOADER_TEST_CALL]() : entry;
      const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
      console.log(JSON.stringify({ keys: Object.keys(addon), loaded }));
    } catch (err) {
      console.log(JSON.stringify({ name: err.constructor.name, code: err.code, message: err.message }));
    }
  `;
  // Through the environment: a -e script's process.argv differs between hosts.
  const r = await runNode(script, { flags, env: { LOADER_TEST_ENTRY: layout.pkg, LOADER_TEST_CALL: layout.loadWith || '' } });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const hasPrebuilt = ['linux-x64', 'linux-arm64', 'win32-x64'].includes(`${process.platform}-${process.arch}`);

test('the platform package is preferred over a local build', { skip: underTest || (!hasPrebuilt && 'no prebuilt for this platform') }, async (t) => {
  const layout = layOut({ localBuild: true, prebuilt: 'real' });
  t.after(layout.cleanup);
  const got = await requireIn(layout);
  assert.deepEqual(got.keys, ['__release__', 'OrtSession']);
  assert.deepEqual(got.loaded.map((f) => path.relative(layout.tmp, f)), [path.join('node_modules', PLATFORM_PACKAGE, 'onnx_cpu_session.node')]);
});

test('a platform package that does not load falls back to the local build', { skip: underTest || (!hasPrebuilt && 'no prebuilt for this platform') }, async (t) => {
  const layout = layOut({ localBuild: true, prebuilt: 'broken' });
  t.after(layout.cleanup);
  const got = await requireIn(layout);
  assert.deepEqual(got.keys, ['__release__', 'OrtSession']);
  assert.deepEqual(got.loaded.map((f) => path.relative(layout.tmp, f)), [path.join('node_modules', 'onnx-cpu-session', 'build', 'onnx_cpu_session.node')]);
});

// With no loadable binary the Error must say what this machine is, where the loader looked (with
// what went wrong there) and what to do; never a bare "Cannot find module".
const NO_BINARY_CASES = [
  ON_WINDOWS ? {
    name: 'nothing installed',
    layout: {},
    expect: [new RegExp(`the prebuilt package ${PLATFORM_PACKAGE}: not installed`), /build[/\\]onnx_cpu_session\.node does not exist/, /--omit=optional/, /needs onnxruntime\.dll in the same folder/, /not supported on Windows/],
    reject: [/apt-get/],
  } : {
    name: 'nothing installed, glibc',
    layout: {},
    expect: [new RegExp(`the prebuilt package ${PLATFORM_PACKAGE}: not installed`), /build[/\\]onnx_cpu_session\.node does not exist/, /--omit=optional/, /npx onnx-cpu-session build/, /apt-get install cmake g\+\+ make/],
  },
  {
    name: 'a platform package that does not load',
    layout: { prebuilt: 'broken' },
    expect: [new RegExp(`${PLATFORM_PACKAGE}[/\\\\]onnx_cpu_session\\.node does not load: `), /does not exist/],
  },
  {
    name: 'musl',
    layout: { libc: { family: 'musl', version: '1.2.4' } },
    expect: [/with musl 1\.2\.4/, /musl-based systems \(such as Alpine\) are not supported/],
    reject: [/prebuilt package/],
    skip: ON_WINDOWS && 'the C library detect-libc reports is a Linux matter',
  },
];
for (const { name, layout: options, expect, reject = [], skip = false } of NO_BINARY_CASES) {
  test(`no loadable binary (${name}): the Error names the platform, C library, Node-API and places tried`, { skip: underTest || (!hasPrebuilt && 'no prebuilt for this platform') || skip }, async (t) => {
    const layout = layOut(options);
    t.after(layout.cleanup);
    const got = await requireIn(layout);
    assert.equal(got.name, 'Error');
    assert.equal(got.code, 'ONNX_CPU_SESSION_NO_BINARY');
    assert.doesNotMatch(got.message, /Cannot find module/);
    assert.match(got.message, new RegExp(`for ${process.platform}-${process.arch} with `));
    assert.match(got.message, new RegExp(`Node-API ${process.versions.napi}; the add-on needs Node-API 8`));
    for (const re of expect) assert.match(got.message, re);
    for (const re of reject) assert.doesNotMatch(got.message, re);
  });
}

// Other platforms, seen from this machine: a preloaded script makes process.platform,
// process.arch (and os.release(), where given) report them before the loader runs, and no binary
// there can load.
const POSING = underTest || skipUnder('deno', 'a Deno child takes no -r script to pose as another platform');
function posingAs(tmp, platform, arch, release) {
  const file = path.join(tmp, `as-${platform}-${arch}.js`);
  fs.writeFileSync(file, `Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });
${release ? `require('node:os').release = () => ${JSON.stringify(release)};` : ''}`);
  return ['-r', file];
}

const FOREIGN_CASES = [
  // Windows: each architecture its own package and its own Visual C++ redistributable (the arm64
  // engine imports MSVCP140_1.dll, not VCRUNTIME140_1.dll); an x64 Node.js on an arm64 Windows
  // runs as x64 and is the x64 case.
  ...[['x64', /VCRUNTIME140_1\.dll/, /MSVCP140_1\.dll/], ['arm64', /MSVCP140_1\.dll/, /VCRUNTIME140_1\.dll/]].flatMap(([arch, needs, notNeeded]) => [
    {
      name: `Windows ${arch}, the add-on there without its engine DLL`,
      platform: ['win32', arch],
      layout: { prebuilt: 'broken', platformPackage: `onnx-cpu-session-win32-${arch}` },
      expect: [
        new RegExp(`for win32-${arch} with the Microsoft C runtime`),
        new RegExp(`onnx-cpu-session-win32-${arch}[/\\\\]onnx_cpu_session\\.node does not load: .*onnx-cpu-session-win32-${arch}[/\\\\]onnxruntime\\.dll is missing\\)`),
        /needs onnxruntime\.dll in the same folder/,
        new RegExp(`Microsoft Visual C\\+\\+ 2015-2022 Redistributable \\(${arch}\\)`),
        new RegExp(`vc_redist\\.${arch}\\.exe`),
        needs,
        /"The specified module could not be found"/,
      ],
      reject: [/apt-get/, /npm rebuild/, /onnx-cpu-session build/, notNeeded, /no build for Windows/],
    },
    {
      name: `Windows ${arch}, optional dependencies left out`,
      platform: ['win32', arch],
      layout: {},
      expect: [new RegExp(`the prebuilt package onnx-cpu-session-win32-${arch}: not installed`), /--omit=optional/, /not supported on Windows/],
      reject: [/apt-get/],
    },
  ]),
  {
    name: 'FreeBSD',
    platform: ['freebsd', 'x64'],
    layout: {},
    expect: [/for freebsd-x64 /, /freebsd-x64 is not supported/, /macOS 13\.3 or newer on arm64 and x64/],
    reject: [/prebuilt package/, /--omit=optional/],
  },
  // macOS: each architecture its own package (x64 also under Rosetta, where process.arch is x64),
  // the engine's floor from os.release(), and never Linux advice.
  ...[['arm64', '23.6.0'], ['x64', '22.4.0']].map(([arch, release]) => ({
    name: `macOS ${arch}, Darwin ${release}, the add-on there without its engine dylib`,
    platform: ['darwin', arch, release],
    layout: { prebuilt: 'broken', platformPackage: `onnx-cpu-session-darwin-${arch}` },
    expect: [
      new RegExp(`for darwin-${arch} with libSystem \\(Darwin ${release.replace(/\./g, '\\.')}\\)`),
      new RegExp(`the prebuilt package onnx-cpu-session-darwin-${arch}: .*onnx-cpu-session-darwin-${arch}[/\\\\]onnx_cpu_session\\.node does not load: ` +
        `.*onnx-cpu-session-darwin-${arch}[/\\\\]libonnxruntime\\.1\\.20\\.1\\.dylib is missing\\)`),
      /a build from source: .*build[/\\]onnx_cpu_session\.node does not exist/,
      /needs libonnxruntime\.1\.20\.1\.dylib beside it in the same folder, under that exact name/,
      /codesign --force --sign -/,
      new RegExp(`this Node.js runs as ${arch} \\(under Rosetta an x64 Node.js is x64\\)`),
      /not supported on macOS/,
    ],
    reject: [/apt-get|glibc|musl|Debian|onnx-cpu-session build/, /macOS 13\.3 or newer \(Darwin/],
  })),
  {
    name: 'macOS arm64, optional dependencies left out',
    platform: ['darwin', 'arm64', '24.1.0'],
    layout: {},
    expect: [/the prebuilt package onnx-cpu-session-darwin-arm64: not installed/, /--omit=optional/, /libonnxruntime\.1\.20\.1\.dylib/],
    reject: [/apt-get|glibc|onnx-cpu-session build/, /onnx-cpu-session-darwin-x64/],
  },
  {
    name: 'macOS 13.2 (Darwin 22.3), below the engine\'s floor',
    platform: ['darwin', 'x64', '22.3.0'],
    layout: { prebuilt: 'broken', platformPackage: 'onnx-cpu-session-darwin-x64' },
    expect: [/for darwin-x64 with libSystem \(Darwin 22\.3\.0\)/, /The engine needs macOS 13\.3 or newer \(Darwin 22\.4\); this Mac runs Darwin 22\.3\.0/],
    reject: [/apt-get|glibc|onnx-cpu-session build/, /--omit=optional/],
  },
  {
    name: 'macOS 12 (Darwin 21.6), below the engine\'s floor',
    platform: ['darwin', 'arm64', '21.6.0'],
    layout: {},
    expect: [/The engine needs macOS 13\.3 or newer/, /Darwin 21\.6\.0/],
    reject: [/apt-get|glibc/],
  },
];
for (const { name, platform, layout: options, expect, reject } of FOREIGN_CASES) {
  test(`no loadable binary (${name}): the Error names the platform and what to do`, { skip: POSING }, async (t) => {
    const layout = layOut(options);
    t.after(layout.cleanup);
    const got = await requireIn(layout, posingAs(layout.tmp, ...platform));
    assert.equal(got.code, 'ONNX_CPU_SESSION_NO_BINARY');
    for (const re of expect) assert.match(got.message, re);
    for (const re of reject) assert.doesNotMatch(got.message, re);
  });
}

// The build from source, through either way in: npm's `prepare` in a clone, or the
// `onnx-cpu-session build` command (bin/onnx-cpu-session.js hands it on before the add-on loads).
const BUILD_ENTRY = {
  prepare: (pkg) => `process.exitCode = require(${JSON.stringify(path.join(pkg, 'scripts', 'source-build', 'build-from-source.js'))}).prepare()`,
  command: (pkg) => `process.exitCode = require(${JSON.stringify(path.join(pkg, 'scripts', 'source-build', 'build-from-source.js'))}).command([])`,
};
const NO_NPM_SETTINGS = { npm_config_os: '', npm_config_cpu: '', npm_config_libc: '', npm_command: '' };

// Windows and macOS build nothing: a prebuilt that does not load (on macOS the x64 one, as under
// Rosetta) gets the loader's explanation, by either way in.
for (const entry of Object.keys(BUILD_ENTRY)) {
  test(`${entry} on Windows explains a prebuilt that does not load instead of building`, { skip: POSING }, async (t) => {
    const layout = layOut({ prebuilt: 'broken', platformPackage: 'onnx-cpu-session-win32-x64' });
    t.after(layout.cleanup);
    const r = await runNode(BUILD_ENTRY[entry](layout.pkg), { flags: posingAs(layout.tmp, 'win32', 'x64'), env: NO_NPM_SETTINGS });
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, /onnxruntime\.dll is missing/);
    assert.match(r.stderr, /Visual C\+\+ 2015-2022/);
    assert.doesNotMatch(r.stderr, /building from source|cmake/);
    assert.equal(fs.existsSync(path.join(layout.pkg, 'build')), false);
  });

  test(`${entry} on macOS explains a prebuilt that does not load instead of building`, { skip: POSING }, async (t) => {
    const layout = layOut({ prebuilt: 'broken', platformPackage: 'onnx-cpu-session-darwin-x64' });
    t.after(layout.cleanup);
    const r = await runNode(BUILD_ENTRY[entry](layout.pkg), { flags: posingAs(layout.tmp, 'darwin', 'x64', '23.0.0'), env: NO_NPM_SETTINGS });
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, /onnx-cpu-session-darwin-x64[/\\]libonnxruntime\.1\.20\.1\.dylib is missing/);
    assert.match(r.stderr, /not supported on macOS/);
    assert.doesNotMatch(r.stderr, /building from source|cmake|apt-get/);
    assert.equal(fs.existsSync(path.join(layout.pkg, 'build')), false);
    assert.equal(fs.existsSync(path.join(layout.pkg, 'engine')), false);
  });
}

// Where no build from source can succeed, both stop at once with the loader's explanation,
// before any provisioning or compiling; `prepare` builds nothing while npm packs, nor for npm's
// --libc of another machine, nor where the prebuilt loads; the command always goes to the build
// (here without bash on PATH, or inside a zip archive as Yarn Plug'n'Play keeps a package).
const BUILD_CASES = [
  {
    name: 'musl',
    entries: ['prepare', 'command'],
    layout: { libc: { family: 'musl', version: '1.2.4' } },
    status: 1,
    expect: [/no compiled add-on could be loaded for \S+ with musl 1\.2\.4/, /musl-based systems \(such as Alpine\) are not supported/],
    skip: ON_WINDOWS && 'the C library detect-libc reports is a Linux matter',
  },
  {
    name: 'a platform with no prebuilt package',
    entries: ['prepare', 'command'],
    platform: ['freebsd', 'x64'],
    status: 1,
    expect: [/no compiled add-on could be loaded for freebsd-x64 /, /freebsd-x64 is not supported/],
  },
  {
    name: 'npm --libc=musl on a glibc machine',
    entries: ['prepare'],
    layout: { libc: { family: 'glibc', version: '2.36' } },
    env: { npm_config_libc: 'musl' },
    status: 0,
    expect: [/installing for another machine \(libc musl\); nothing to build here/],
    skip: ON_WINDOWS && 'the C library is a Linux matter',
  },
  {
    // As in a fresh clone: no node_modules/, so nothing but the decision may be loaded.
    name: 'npm pack with no detect-libc installed',
    entries: ['prepare'],
    layout: { libc: { absent: true } },
    env: { npm_command: 'pack' },
    noPath: true,
    status: 0,
    expect: [/^$/],
    skip: ON_WINDOWS && 'a build from source is a Linux matter',
  },
  {
    name: 'the prebuilt loads',
    entries: ['prepare'],
    layout: { prebuilt: 'real' },
    noPath: true,
    status: 0,
    expect: [/^$/],
    skip: !hasPrebuilt && 'no prebuilt for this platform',
  },
  {
    name: 'a glibc machine without bash',
    entries: ['command'],
    layout: { libc: { family: 'glibc', version: '2.36' } },
    noPath: true,
    status: 1,
    expect: [/cannot run bash to build the add-on from source/],
    skip: ON_WINDOWS && 'a build from source is a Linux matter',
  },
  {
    name: 'inside a zip archive',
    entries: ['command'],
    layout: { libc: { family: 'glibc', version: '2.36' }, under: path.join('.yarn', 'cache', 'onnx-cpu-session-npm-1.0.6.zip') },
    noPath: true,
    status: 1,
    expect: [/inside a zip archive/, /yarn unplug onnx-cpu-session/],
    skip: ON_WINDOWS && 'a build from source is a Linux matter',
  },
];
for (const { name, entries, layout: options = {}, platform, env = {}, noPath, status, expect, skip = false } of BUILD_CASES) {
  for (const entry of entries) {
    test(`${entry} (${name}): exit ${status}, nothing provisioned or built`, { skip: (platform && POSING) || underTest || skip }, async (t) => {
      const layout = layOut(options);
      t.after(layout.cleanup);
      const empty = path.join(layout.tmp, 'empty-bin');
      fs.mkdirSync(empty);
      const r = await runNode(BUILD_ENTRY[entry](layout.pkg), {
        flags: platform ? posingAs(layout.tmp, ...platform) : [],
        env: { ...NO_NPM_SETTINGS, ...env, ...(noPath ? { PATH: empty } : {}) },
      });
      assert.equal(r.status, status, r.stderr);
      for (const re of expect) assert.match(r.stderr, re);
      assert.doesNotMatch(r.stderr, /provision-engine|building from source:/);
      assert.equal(fs.existsSync(path.join(layout.pkg, 'build')), false);
      assert.equal(fs.existsSync(path.join(layout.pkg, 'engine')), false);
    });
  }
}

// The command reaches the build before the add-on is required: where nothing loads, `build` goes
// on to the build (here stopping at a PATH without bash), while `describe` gets the loader's Error.
// The child's arguments replace whatever the host put after its own path (Deno: its eval file).
test('onnx-cpu-session build runs where no add-on loads; the other commands explain', { skip: underTest || (ON_WINDOWS && 'a build from source is a Linux matter') }, async (t) => {
  const layout = layOut({ libc: { family: 'glibc', version: '2.36' } });
  t.after(layout.cleanup);
  fs.mkdirSync(path.join(layout.pkg, 'bin'));
  for (const file of ['bin/onnx-cpu-session.js', 'lib/tensor.js']) fs.copyFileSync(path.join(ROOT, file), path.join(layout.pkg, file));
  const empty = path.join(layout.tmp, 'empty-bin');
  fs.mkdirSync(empty);
  const cli = (...args) => runNode(`process.argv.splice(1, Infinity, ${JSON.stringify(path.join(layout.pkg, 'bin', 'onnx-cpu-session.js'))}, ...${JSON.stringify(args)}); require(process.argv[1])`, { env: { ...NO_NPM_SETTINGS, PATH: empty } });
  const build = await cli('build');
  assert.equal(build.status, 1, build.stderr);
  assert.match(build.stderr, /cannot run bash to build the add-on from source/);
  const help = await cli('build', '--help');
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^usage: onnx-cpu-session build\n/);
  const extra = await cli('build', 'now');
  assert.equal(extra.status, 2);
  assert.match(extra.stderr, /build takes no arguments \(got now\)/);
  const describe = await cli('describe');
  assert.equal(describe.status, 1);
  assert.match(describe.stderr, /no compiled add-on could be loaded[\s\S]*npx onnx-cpu-session build/);
  assert.equal(fs.existsSync(path.join(layout.pkg, 'build')), false);
});

// A host that refuses what detect-libc reads (Deno without --allow-sys makes it throw): the
// C library is then unknown, and the loader still loads what is there.
const REFUSED = 'NotCapable: Requires sys access to "osRelease", run again with the --allow-sys flag';
for (const [name, options, loaded] of [
  ['the platform package', { prebuilt: 'real' }, path.join('node_modules', PLATFORM_PACKAGE, 'onnx_cpu_session.node')],
  ['a local build', { localBuild: true }, path.join('node_modules', 'onnx-cpu-session', 'build', 'onnx_cpu_session.node')],
]) {
  test(`C-library detection that throws: ${name} still loads`, { skip: underTest || (!hasPrebuilt && 'no prebuilt for this platform') }, async (t) => {
    const layout = layOut({ ...options, libc: { throws: REFUSED } });
    t.after(layout.cleanup);
    const got = await requireIn(layout);
    assert.deepEqual(got.keys, ['__release__', 'OrtSession'], got.message);
    assert.deepEqual(got.loaded.map((f) => path.relative(layout.tmp, f)), [loaded]);
  });
}

test('C-library detection that throws and nothing to load: the loader\'s own Error, not the host\'s', { skip: underTest }, async (t) => {
  const layout = layOut({ libc: { throws: REFUSED } });
  t.after(layout.cleanup);
  const got = await requireIn(layout);
  assert.equal(got.code, 'ONNX_CPU_SESSION_NO_BINARY');
  // Windows asks detect-libc nothing: the Error names the Microsoft C runtime there.
  assert.match(got.message, ON_WINDOWS ? /with the Microsoft C runtime/ : /with an unknown C library/);
  assert.doesNotMatch(got.message, /NotCapable/);
});

// The loader copied into an application's bundle, away from its package (as esbuild, webpack or
// rollup do when they take it in): the Error says so and what to do, not to reinstall.
test('a loader bundled away from its package says to mark the package external', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-bundled-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  fs.mkdirSync(path.join(tmp, 'dist'));
  fs.mkdirSync(path.join(tmp, 'node_modules'));
  fs.writeFileSync(path.join(tmp, 'package.json'), JSON.stringify({ name: 'an-app', version: '1.0.0' }));
  fs.copyFileSync(path.join(ROOT, 'lib', 'loader.js'), path.join(tmp, 'dist', 'bundle.js'));
  addDetectLibc(path.join(tmp, 'node_modules'));
  const got = await requireIn({ pkg: path.join(tmp, 'dist', 'bundle.js'), loadWith: 'load' });
  assert.equal(got.code, 'ONNX_CPU_SESSION_NO_BINARY');
  assert.match(got.message, /onnx-cpu-session was bundled: its loader runs from .*dist, away from its package/);
  assert.match(got.message, /--external:onnx-cpu-session/);
  assert.match(got.message, /node_modules\/onnx-cpu-session/);
  assert.doesNotMatch(got.message, /--omit=optional|onnx-cpu-session build/);
});

test('under Deno, the Error for nothing loaded names the permissions the package needs', { skip: HOST !== 'deno' && 'only Deno grants capabilities one by one' }, async (t) => {
  const layout = layOut({});
  t.after(layout.cleanup);
  const got = await requireIn(layout);
  assert.equal(got.code, 'ONNX_CPU_SESSION_NO_BINARY');
  assert.match(got.message, /Under Deno the add-on loads with --allow-ffi; .*--allow-read.*--allow-sys/);
});
