'use strict';

// The source build's shell scripts where they meet the user's machine: a build without its tools
// names each missing one and what to install, and provisioning takes the engine library from an
// installed platform package only when its SHA-256 is the pinned one. Runs offline: the registry
// is pointed at a closed port on 127.0.0.1.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const net = require('node:net');
const { once } = require('node:events');

const ROOT = path.join(__dirname, '..');
const ARCH = { x64: 'x64', arm64: 'arm64' }[process.arch];
const ENGINE_LIB = path.join(ROOT, 'engine', 'lib', 'libonnxruntime.so.1.20.1');

// The scripts are not the add-on: they run without any sanitizer runtime the suite may preload
// (its leak checker would fail bash itself).
const { LD_PRELOAD, ...plainEnv } = process.env;
// On Windows the add-on comes prebuilt: there is no source build, and these scripts need bash.
const ON_WINDOWS = process.platform === 'win32' && 'the source build and its bash scripts are for Linux only (Windows uses the prebuilt package)';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-scripts-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A PATH holding only the named programs (as links to the real ones).
function onlyTools(dir, names) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const name of names) {
    const found = spawnSync('bash', ['-c', 'command -v "$1"', '_', name], { encoding: 'utf8' }).stdout.trim();
    assert.ok(found, `${name} is needed for this test`);
    fs.symlinkSync(found, path.join(bin, name));
  }
  return bin;
}

test('a build without cmake, a compiler or make names each of them and what to install', { skip: ON_WINDOWS }, (t) => {
  const dir = tempDir(t);
  const bin = onlyTools(dir, ['bash', 'dirname']);
  const { CXX, ...env } = plainEnv;
  const r = spawnSync(path.join(bin, 'bash'), [path.join(ROOT, 'scripts', 'source-build', 'build.sh')], { encoding: 'utf8', env: { ...env, PATH: bin } });
  assert.equal(r.status, 1, r.stderr);
  for (const re of [/missing:/, /- cmake \(3\.18 or newer\)/, /- a C\+\+17 compiler/, /- make \(or ninja\)/, /apt-get install cmake g\+\+ make/, /dnf install cmake gcc-c\+\+ make/, /--omit=optional/]) {
    assert.match(r.stderr, re);
  }
  assert.ok(!fs.existsSync(path.join(dir, 'build')));
});

// Provisioning inside a package laid out as npm installs it: node_modules/onnx-cpu-session with a
// platform package beside it holding `library` (the real engine library, or tampered bytes).
const PROVISION_CASES = [
  { name: 'the installed platform package\'s library', library: 'real', status: 0, log: /using the engine library of the installed onnx-cpu-session-linux-/ },
  { name: 'a tampered platform package library', library: 'tampered', status: 1, log: /has no engine library with the pinned SHA-256; not using it[\s\S]*npm pack onnxruntime-node@1\.20\.1 failed/ },
  // npm's own reason is shown, without its stack trace.
  { name: 'no platform package and no network', library: null, status: 1, log: /downloading onnxruntime-node@1\.20\.1[^\n]*\n {4}\| npm error code ECONNREFUSED\n[\s\S]*\| npm error FetchError: request to http:\/\/127\.0\.0\.1:\d+\/onnxruntime-node failed, reason: connect ECONNREFUSED[^\n]*\n[\s\S]*npm pack onnxruntime-node@1\.20\.1 failed/ },
];

// A registry on 127.0.0.1 that refuses connections: a port just given by the system and closed.
async function deadRegistry() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}/`;
}
for (const { name, library, status, log } of PROVISION_CASES) {
  test(`provisioning the engine from ${name}`, { skip: ON_WINDOWS || (!ARCH && 'no pinned engine for this processor') }, async (t) => {
    const dir = tempDir(t);
    const pkg = path.join(dir, 'node_modules', 'onnx-cpu-session');
    for (const file of ['scripts/source-build/provision-engine.sh', 'scripts/source-build/common.sh', 'scripts/source-build/targets.js', 'platforms/targets.json']) {
      fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
      fs.copyFileSync(path.join(ROOT, file), path.join(pkg, file));
    }
    if (library) {
      const platform = path.join(dir, 'node_modules', `onnx-cpu-session-linux-${ARCH}`);
      fs.mkdirSync(platform);
      fs.writeFileSync(path.join(platform, 'package.json'), JSON.stringify({ name: `onnx-cpu-session-linux-${ARCH}`, version: '1.0.6' }));
      const bytes = fs.readFileSync(ENGINE_LIB);
      if (library === 'tampered') bytes[bytes.length - 1] ^= 1;
      fs.writeFileSync(path.join(platform, 'libonnxruntime.so.1'), bytes);
    }
    const out = path.join(dir, 'engine');
    const r = spawnSync('bash', [path.join(pkg, 'scripts', 'source-build', 'provision-engine.sh')], {
      encoding: 'utf8',
      env: {
        ...plainEnv,
        OCS_ENGINE_DIR: out,
        ONNX_CPU_SESSION_CACHE: path.join(dir, 'cache'),
        npm_config_cache: path.join(dir, 'npm-cache'),
        npm_config_registry: await deadRegistry(),
        npm_config_fetch_retries: '0',
      },
    });
    assert.equal(r.status, status, r.stderr);
    assert.match(r.stderr, log);
    assert.doesNotMatch(r.stderr, /\| npm error {2,}/, 'npm\'s stack trace and error object are left out');
    const provided = path.join(out, 'lib', 'libonnxruntime.so.1');
    if (status === 0) assert.ok(fs.readFileSync(provided).equals(fs.readFileSync(ENGINE_LIB)));
    else assert.ok(!fs.existsSync(provided), 'nothing is provided after a failure');
  });
}

// A source build makes the add-on alone; the benchmark and stress programs come only when asked
// for (OCS_BUILD_TOOLS=1, as the benchmark and stress scripts do). cmake's build step is replaced
// by a listing of the configured targets, so nothing is compiled.
const TOOLS = ['native_baseline', 'native_stream', 'run_trace', 'engine_count', 'engine_table_cut'];
for (const [name, env, tools] of [['by default', {}, false], ['with OCS_BUILD_TOOLS=1', { OCS_BUILD_TOOLS: '1' }, true]]) {
  test(`a source build ${name} configures the add-on${tools ? ' and the tools' : ' alone'}`, { skip: ON_WINDOWS || (!ARCH && 'no pinned engine for this processor') }, (t) => {
    const dir = tempDir(t);
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    const cmake = spawnSync('bash', ['-c', 'command -v cmake'], { encoding: 'utf8' }).stdout.trim();
    assert.ok(cmake, 'cmake is needed for this test');
    fs.writeFileSync(path.join(bin, 'cmake'), `#!/bin/sh\nif [ "$1" = --build ]; then exec "${cmake}" --build "$2" --target help; fi\nexec "${cmake}" "$@"\n`, { mode: 0o755 });
    const r = spawnSync('bash', [path.join(ROOT, 'scripts', 'source-build', 'build.sh')], {
      encoding: 'utf8',
      env: { ...plainEnv, OCS_BUILD_TOOLS: '', ...env, PATH: `${bin}${path.delimiter}${process.env.PATH}`, OCS_BUILD_DIR: path.join(dir, 'cmake') },
    });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /\.\.\. onnx_cpu_session$/m);
    for (const tool of TOOLS) (tools ? assert.match : assert.doesNotMatch)(r.stdout, new RegExp(`\\.\\.\\. ${tool}$`, 'm'));
  });
}

// cmake run from another folder, as IDEs run it: every folder node reports is taken as absolute.
test('cmake -S <checkout> -B <build> configures from another working folder', { skip: ON_WINDOWS || (!ARCH && 'no pinned engine for this processor') }, (t) => {
  const dir = tempDir(t);
  const r = spawnSync('cmake', ['-S', ROOT, '-B', 'build'], { cwd: dir, encoding: 'utf8', env: plainEnv });
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  const flags = fs.readFileSync(path.join(dir, 'build', 'CMakeFiles', 'onnx_cpu_session.dir', 'flags.make'), 'utf8');
  const includes = [...flags.matchAll(/-isystem (\S+)/g)].map((m) => m[1]);
  assert.ok(includes.some((p) => p.endsWith('node-addon-api')), flags);
  for (const p of includes) assert.ok(path.isAbsolute(p), `${p} is absolute`);
});

// An engine of one's own (ONNXRUNTIME_ROOT) is used as it is, for any target, even one with no
// pinned engine, as long as its lib/ holds a name the build links against.
const OWN_ENGINE_CASES = [
  { name: 'this machine', args: [], library: 'libonnxruntime.so.1', status: 0, log: /using the engine at ONNXRUNTIME_ROOT=.*; nothing downloaded/ },
  { name: 'a processor with no pinned engine', args: ['linux-riscv64'], library: 'libonnxruntime.so', status: 0, log: /nothing downloaded/ },
  { name: 'a lib/ without the library', args: [], library: null, status: 1, log: /has none of lib\/\{libonnxruntime\.so,libonnxruntime\.so\.1,libonnxruntime\.so\.1\.20\.1\}/ },
];
for (const { name, args, library, status, log } of OWN_ENGINE_CASES) {
  test(`provisioning with ONNXRUNTIME_ROOT (${name})`, { skip: ON_WINDOWS }, (t) => {
    const dir = tempDir(t);
    fs.mkdirSync(path.join(dir, 'own', 'lib'), { recursive: true });
    if (library) fs.writeFileSync(path.join(dir, 'own', 'lib', library), '');
    const r = spawnSync('bash', [path.join(ROOT, 'scripts', 'source-build', 'provision-engine.sh'), ...args], {
      encoding: 'utf8',
      env: { ...plainEnv, ONNXRUNTIME_ROOT: path.join(dir, 'own'), OCS_ENGINE_DIR: path.join(dir, 'engine'), npm_config_registry: 'http://127.0.0.1:9/' },
    });
    assert.equal(r.status, status, r.stderr);
    assert.match(r.stderr, log);
    assert.ok(!fs.existsSync(path.join(dir, 'engine')), 'nothing is provisioned beside an engine of one\'s own');
  });
}
