'use strict';
// The release checks of pack-all.sh on package metadata and tarball contents:
//   node check-packages.js versions ROOT
//       every platform package under ROOT/platforms has the main package's version, and the main
//       package's optionalDependencies name both at exactly that version
//   node check-packages.js main ROOT TARBALL
//       the main tarball holds what a source build and the JavaScript side need, nothing
//       compiled, no engine library, nothing outside the allowed places; its engine headers
//       match their SHA256SUMS
//   node check-packages.js platform ROOT ARCH TARBALL STAGE_DIR
//       a platform tarball holds exactly its six files, byte for byte the checked ones in
//       STAGE_DIR, with binaries for ARCH and the right package.json
// Exits with status 1 and one line per problem.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ARCHES = ['x64', 'arm64'];
const ELF_MACHINE = { x64: 62, arm64: 183 }; // e_machine: x86-64, AArch64
const PLATFORM_FILES = [
  'LICENSE',
  'LICENSE.onnxruntime',
  'README.md',
  'libonnxruntime.so.1',
  'onnx_cpu_session.node',
  'package.json',
];
const PLATFORM_EXPORTS = ['./libonnxruntime.so.1', './onnx_cpu_session.node', './package.json'];

// The main tarball: files it must hold, and where anything it holds may be.
const MAIN_REQUIRED = [
  'package.json',
  'README.md',
  'LICENSE',
  'CMakeLists.txt',
  'index.js',
  'index.mjs',
  'index.d.ts',
  'lib/loader.js',
  'lib/tensor.js',
  'bin/onnx-cpu-session.js',
  'scripts/build.sh',
  'scripts/provision-engine.sh',
  'scripts/install.js',
  'src/addon.h',
  'src/module.cc',
  'src/session.cc',
  'src/run.cc',
  'third_party/onnxruntime/LICENSE',
  'third_party/onnxruntime/SHA256SUMS',
  'third_party/onnxruntime/include/onnxruntime_cxx_api.h',
  'third_party/onnxruntime/include/onnxruntime_c_api.h',
  'models/classifier.onnx',
  'examples/classify.js',
];
const MAIN_TOP_FILES = new Set([
  'package.json',
  'README.md',
  'LICENSE',
  'CHANGELOG.md',
  'CMakeLists.txt',
  'index.js',
  'index.mjs',
  'index.d.ts',
  'index.d.mts',
]);
const MAIN_FOLDERS = ['src/', 'lib/', 'bin/', 'models/', 'examples/', 'docs/', 'third_party/onnxruntime/'];
const MAIN_SCRIPTS = new Set(['scripts/build.sh', 'scripts/provision-engine.sh', 'scripts/install.js']);
// Named separately only for a clearer message.
const MAIN_FORBIDDEN = /^(build|engine|dist|node_modules|platforms|test|bench|cmake|scripts\/(ci|release))\//;
const COMPILED = /(\.node|\.so|\.so\.[0-9.]+|\.o|\.a|\.tgz)$/;

const problems = [];
const problem = (text) => problems.push(text);

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// The member paths of a tarball, without npm's "package/" prefix; folders left out.
function members(tarball) {
  const out = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const list = out.split('\n').filter((line) => line && !line.endsWith('/'));
  for (const entry of list) if (!entry.startsWith('package/')) problem(`${tarball}: member outside package/: ${entry}`);
  return list.map((entry) => entry.replace(/^package\//, '')).sort();
}

function extract(tarball) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-check-'));
  execFileSync('tar', ['-xzf', tarball, '-C', dir]);
  return { dir: path.join(dir, 'package'), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The ELF machine of a file, or null when it is not an ELF file.
function elfMachine(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const head = Buffer.alloc(20);
    const n = fs.readSync(fd, head, 0, 20, 0);
    if (n < 20 || head.readUInt32BE(0) !== 0x7f454c46) return null;
    return head.readUInt16LE(18);
  } finally {
    fs.closeSync(fd);
  }
}

function checkVersions(root) {
  const main = readJson(path.join(root, 'package.json'));
  const optional = main.optionalDependencies || {};
  for (const arch of ARCHES) {
    const name = `onnx-cpu-session-linux-${arch}`;
    const platform = readJson(path.join(root, 'platforms', `linux-${arch}`, 'package.json'));
    if (platform.name !== name) problem(`platforms/linux-${arch}/package.json is named ${platform.name}, not ${name}`);
    if (platform.version !== main.version) {
      problem(`platforms/linux-${arch}/package.json has version ${platform.version}, the main package ${main.version}`);
    }
    if (optional[name] !== main.version) {
      problem(`package.json optionalDependencies["${name}"] is ${JSON.stringify(optional[name])}, not "${main.version}"`);
    }
  }
  return main.version;
}

function checkMain(root, tarball) {
  const main = readJson(path.join(root, 'package.json'));
  const files = members(tarball);
  for (const required of MAIN_REQUIRED) if (!files.includes(required)) problem(`main tarball lacks ${required}`);
  for (const file of files) {
    if (MAIN_FORBIDDEN.test(file)) problem(`main tarball holds ${file} (build output, engine, tests or release tooling)`);
    else if (COMPILED.test(file)) problem(`main tarball holds a compiled file or archive: ${file}`);
    else if (file.startsWith('scripts/')) {
      if (!MAIN_SCRIPTS.has(file)) problem(`main tarball holds a script a source build does not need: ${file}`);
    } else if (!file.includes('/')) {
      if (!MAIN_TOP_FILES.has(file)) problem(`main tarball holds an unexpected file: ${file}`);
    } else if (!MAIN_FOLDERS.some((folder) => file.startsWith(folder))) {
      problem(`main tarball holds a file outside the allowed folders: ${file}`);
    }
  }
  const { dir, remove } = extract(tarball);
  try {
    for (const file of files) {
      if (elfMachine(path.join(dir, file)) !== null) problem(`main tarball holds an ELF binary: ${file}`);
    }
    const packed = readJson(path.join(dir, 'package.json'));
    if (packed.name !== main.name || packed.version !== main.version) {
      problem(`main tarball's package.json is ${packed.name}@${packed.version}, not ${main.name}@${main.version}`);
    }
    // The headers travel with their checksums: verify them as packed.
    const headers = path.join(dir, 'third_party', 'onnxruntime');
    const sums = fs.readFileSync(path.join(headers, 'SHA256SUMS'), 'utf8').trim().split('\n');
    const listed = new Set();
    for (const line of sums) {
      const [hash, name] = line.split(/ +/);
      listed.add(`third_party/onnxruntime/${name}`);
      const file = path.join(headers, name);
      if (!fs.existsSync(file)) problem(`main tarball lacks third_party/onnxruntime/${name}`);
      else if (sha256(file) !== hash) problem(`main tarball's third_party/onnxruntime/${name} differs from SHA256SUMS`);
    }
    for (const file of files) {
      if (file.startsWith('third_party/onnxruntime/include/') && !listed.has(file)) {
        problem(`main tarball holds a header SHA256SUMS does not list: ${file}`);
      }
    }
  } finally {
    remove();
  }
  return files.length;
}

function checkPlatform(root, arch, tarball, stageDir) {
  assert.ok(ARCHES.includes(arch), `unknown architecture ${arch}`);
  const version = readJson(path.join(root, 'package.json')).version;
  const files = members(tarball);
  if (files.join('\n') !== PLATFORM_FILES.join('\n')) {
    problem(`${path.basename(tarball)} holds [${files.join(', ')}], expected exactly [${PLATFORM_FILES.join(', ')}]`);
  }
  const { dir, remove } = extract(tarball);
  try {
    for (const file of PLATFORM_FILES.filter((f) => files.includes(f))) {
      if (sha256(path.join(dir, file)) !== sha256(path.join(stageDir, file))) {
        problem(`${path.basename(tarball)}: ${file} differs from the checked ${path.join(stageDir, file)}`);
      }
    }
    for (const binary of ['onnx_cpu_session.node', 'libonnxruntime.so.1'].filter((f) => files.includes(f))) {
      const machine = elfMachine(path.join(dir, binary));
      if (machine !== ELF_MACHINE[arch]) problem(`${path.basename(tarball)}: ${binary} is not an ${arch} ELF file (machine ${machine})`);
    }
    const pkg = readJson(path.join(dir, 'package.json'));
    const expect = (what, actual, wanted) => {
      if (JSON.stringify(actual) !== JSON.stringify(wanted)) {
        problem(`${path.basename(tarball)}: package.json ${what} is ${JSON.stringify(actual)}, expected ${JSON.stringify(wanted)}`);
      }
    };
    expect('name', pkg.name, `onnx-cpu-session-linux-${arch}`);
    expect('version', pkg.version, version);
    expect('os', pkg.os, ['linux']);
    expect('cpu', pkg.cpu, [arch]);
    expect('libc', pkg.libc, ['glibc']);
    expect('license', pkg.license, 'MIT');
    expect('scripts', pkg.scripts, undefined);
    expect('main', pkg.main, undefined);
    expect('exports', Object.keys(pkg.exports || {}).sort(), PLATFORM_EXPORTS);
  } finally {
    remove();
  }
  return files.length;
}

function main() {
  const [command, ...args] = process.argv.slice(2);
  let summary;
  if (command === 'versions' && args.length === 1) summary = `versions agree: ${checkVersions(args[0])}`;
  else if (command === 'main' && args.length === 2) summary = `${path.basename(args[1])}: ${checkMain(...args)} files`;
  else if (command === 'platform' && args.length === 4) summary = `${path.basename(args[2])}: ${checkPlatform(...args)} files`;
  else {
    console.error('usage: check-packages.js versions ROOT | main ROOT TARBALL | platform ROOT ARCH TARBALL STAGE_DIR');
    process.exit(2);
  }
  if (problems.length) {
    for (const text of problems) console.error(`check-packages: ${text}`);
    process.exit(1);
  }
  console.log(`check-packages: ${summary}`);
}

main();
