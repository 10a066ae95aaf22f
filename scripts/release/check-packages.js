'use strict';
// The release checks of pack-all.sh on package metadata and tarball contents:
//   node check-packages.js versions ROOT
//       every target of platforms/targets.json is named in the main package's optionalDependencies
//       at exactly its version, and its os and cpu are admitted by the main package
//   node check-packages.js main ROOT TARBALL
//       the main tarball holds what a source build and the JavaScript side need, nothing
//       compiled, no engine library, nothing outside the allowed places; its engine headers
//       match their SHA256SUMS; its package.json is the user manifest (user-manifest.js: no
//       script, no devDependencies)
//   node check-packages.js platform ROOT TARGET TARBALL STAGE_DIR
//       a platform tarball (TARGET a key of platforms/targets.json) holds exactly its files (six,
//       and the notices file where a runtime linked in asks for one), byte for byte the checked
//       ones in STAGE_DIR, with binaries for TARGET, the package.json generated from the table and
//       every notice its runtimes ask for; a Windows add-on imports no MinGW runtime DLL and
//       Node-API only delay-loaded (the arm64 one also: only Node-API 8 functions, only the two
//       entry points exported); a macOS add-on passes the Mach-O check (check-macho.js)
//   node check-packages.js pe-addon ROOT TARGET FILE
//       the Windows add-on checks alone, on one file (scripts/ci/pe-faults.sh)
// Exits with status 1 and one line per problem.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// Each platform package: what its package.json states (name, os, cpu, libc), the engine library
// it ships beside the add-on, and the machine code both binaries must be.
const targetsTable = require('../source-build/targets.js');
const { targets: TARGETS, runtimes: RUNTIMES } = targetsTable.load();
const { NOTICES } = targetsTable;
const platformFiles = (target) =>
  [
    'LICENSE',
    'LICENSE.onnxruntime',
    'README.md',
    TARGETS[target].engine.shipped,
    'onnx_cpu_session.node',
    'package.json',
    ...(targetsTable.noticeFiles(target).length ? [NOTICES] : []),
  ].sort();
const platformExports = (target) => [`./${TARGETS[target].engine.shipped}`, './onnx_cpu_session.node', './package.json'].sort();
// What a Windows add-on may import by name: Windows' own DLLs, the C runtime and the engine.
// Node-API must not be among them (it is delay-loaded from the host program), nor any MinGW
// runtime DLL (libstdc++, libgcc, winpthread are linked in).
const WINDOWS_IMPORTS_ALLOWED = /^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|advapi32|user32|ntdll|bcrypt|ws2_32|onnxruntime)\.dll$/i;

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
  'scripts/source-build/build.sh',
  'scripts/source-build/provision-engine.sh',
  'scripts/source-build/build-from-source.js',
  'scripts/source-build/common.sh',
  'scripts/source-build/targets.js',
  'platforms/targets.json',
  'src/addon.h',
  'src/module.cc',
  'src/session.cc',
  'src/run.cc',
  'src/inputs.h',
  'src/inputs.cc',
  'src/outputs.h',
  'src/outputs.cc',
  'src/teardown.h',
  'src/teardown.cc',
  'src/allotment.h',
  'src/allotment.cc',
  'src/model-argument.h',
  'src/model-argument.cc',
  'src/model-check.h',
  'src/model-check.cc',
  'src/model-file.h',
  'src/model-file.cc',
  'src/text.h',
  'src/text.cc',
  'third_party/onnxruntime/LICENSE',
  'third_party/onnxruntime/SHA256SUMS',
  'third_party/onnxruntime/include/onnxruntime_cxx_api.h',
  'third_party/onnxruntime/include/onnxruntime_c_api.h',
  'third_party/node-addon-api/napi.h',
  'third_party/node-api-headers/include/node_api.h',
  'models/classifier.onnx',
  'examples/classify.js',
  'examples/vad.js',
  'examples/ocr.js',
  'examples/lib/models.js',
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
const MAIN_FOLDERS = ['src/', 'lib/', 'bin/', 'models/', 'examples/', 'docs/', 'third_party/onnxruntime/', 'third_party/node-addon-api/', 'third_party/node-api-headers/'];
// The folders of kept headers, each with its SHA256SUMS: the files under it other than these two
// must be exactly those the list names.
const KEPT_HEADERS = ['third_party/onnxruntime', 'third_party/node-addon-api', 'third_party/node-api-headers'];
// The manifest users get: no script of any kind (nothing for a manager to run or warn about, no
// development command), no devDependencies; otherwise the repository's, field for field.
const { CLONE_ONLY, userManifest } = require('./user-manifest.js');
// What a source build alone needs (headers, kept in third_party/ instead) is no runtime dependency.
const BUILD_ONLY = ['node-addon-api', 'node-api-headers', 'node-gyp'];
const MAIN_SCRIPTS = new Set(['scripts/source-build/build.sh', 'scripts/source-build/provision-engine.sh', 'scripts/source-build/build-from-source.js', 'scripts/source-build/common.sh', 'scripts/source-build/targets.js']);
// The one file of platforms/ a source build and the loader read.
const MAIN_PLATFORMS = new Set(['platforms/targets.json']);
// Named separately only for a clearer message.
const MAIN_FORBIDDEN = /^(build|engine|dist|node_modules|platforms|test|bench|cmake|scripts\/(ci|release))\//;
const COMPILED = /(\.node|\.so|\.so\.[0-9.]+|\.dylib|\.o|\.a|\.dll|\.exe|\.tgz)$/;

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

// The PE machine of a file, or null when it is not a PE file.
function peMachine(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 64 || bytes.toString('latin1', 0, 2) !== 'MZ') return null;
  const header = bytes.readUInt32LE(0x3c);
  if (header + 6 > bytes.length || bytes.toString('latin1', header, header + 4) !== 'PE\0\0') return null;
  return bytes.readUInt16LE(header + 4);
}

// The DLLs a Windows binary imports by name (not its delay-loaded ones), from objdump -p.
function peImports(file) {
  const out = execFileSync('x86_64-w64-mingw32-objdump', ['-p', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return [...out.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1]);
}

// The first `length` bytes of a file (fewer when it is shorter).
function head(file, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(length);
    return bytes.subarray(0, fs.readSync(fd, bytes, 0, length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// The ELF machine of a file, or null when it is not an ELF file.
function elfMachine(file) {
  const bytes = head(file, 20);
  return bytes.length === 20 && bytes.readUInt32BE(0) === 0x7f454c46 ? bytes.readUInt16LE(18) : null;
}

// The CPU type of a thin 64-bit Mach-O file, or null when it is not one.
function machoMachine(file) {
  const bytes = head(file, 8);
  return bytes.length === 8 && bytes.readUInt32LE(0) === 0xfeedfacf ? bytes.readUInt32LE(4) : null;
}

// A macOS add-on passes the Mach-O check (scripts/release/check-macho.js) as packed.
function checkMacAddon(tarballName, addon, target) {
  const { checkMachO, defaultLibSystem } = require('./check-macho.js');
  const engine = path.join(path.dirname(addon), TARGETS[target].engine.shipped);
  if (!fs.existsSync(defaultLibSystem())) {
    problem(`${tarballName}: cannot check the add-on without the libSystem stub ${defaultLibSystem()}: run bash scripts/release/zig-toolchain.sh`);
    return;
  }
  const { failures } = checkMachO({ arch: TARGETS[target].cpu, file: addon, engine, libSystem: defaultLibSystem() });
  for (const failure of failures) problem(`${tarballName}: the add-on fails the Mach-O check: ${failure}`);
}

// The import, delay-import and export tables of a PE file, read with llvm-readobj-16 (which reads
// arm64 PE files, where MinGW's objdump does not): { imports: [dll], delayed: { dll: [function] },
// exports: [name] }.
function peTables(file) {
  const out = execFileSync('llvm-readobj-16', ['--coff-imports', '--coff-exports', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const tables = { imports: [], delayed: {}, exports: [] };
  // Top-level blocks start at column 0; a delay-import block lists its functions one level deeper.
  let block = null;
  let dll = null;
  for (const line of out.split('\n')) {
    const start = line.match(/^(Import|DelayImport|Export) \{$/);
    if (start) [block, dll] = [start[1], null];
    const name = line.match(/^  Name: (\S+)$/);
    const symbol = line.match(/^    Symbol: (\S+)/);
    if (name && block === 'Import') tables.imports.push(name[1]);
    else if (name && block === 'DelayImport') tables.delayed[(dll = name[1])] = [];
    else if (name && block === 'Export') tables.exports.push(name[1]);
    else if (symbol && block === 'DelayImport' && dll) tables.delayed[dll].push(symbol[1]);
  }
  return tables;
}

// The Node-API functions of the add-on's Node-API version (NAPI_VERSION in CMakeLists.txt).
const NODE_API_VERSION = 8;
function nodeApiFunctions(root) {
  const api = require(require.resolve('node-api-headers', { paths: [root] })).symbols[`v${NODE_API_VERSION}`];
  return new Set([...api.js_native_api_symbols, ...api.node_api_symbols]);
}

// A Windows add-on read with LLVM's tools (the arm64 one): machine aside, it imports only Windows'
// DLLs and the engine by name, delay-loads node.exe and nothing else, takes from it only functions
// of Node-API 8, and exports exactly the two Node-API entry points.
function checkWindowsAddonTables(tarballName, addon, root) {
  const { imports, delayed, exports } = peTables(addon);
  for (const dll of imports.filter((name) => !WINDOWS_IMPORTS_ALLOWED.test(name))) {
    problem(`${tarballName}: the add-on imports ${dll}, which is neither a Windows DLL nor the engine`);
  }
  if (!imports.some((name) => /^onnxruntime\.dll$/i.test(name))) problem(`${tarballName}: the add-on does not import onnxruntime.dll`);
  const delayedDlls = Object.keys(delayed);
  if (delayedDlls.join() !== 'node.exe') problem(`${tarballName}: the add-on delay-loads [${delayedDlls.join(', ')}], expected only node.exe`);
  const api = nodeApiFunctions(root);
  const functions = delayed['node.exe'] || [];
  if (functions.length === 0) problem(`${tarballName}: the add-on takes no Node-API function from node.exe`);
  for (const fn of functions.filter((name) => !api.has(name))) {
    problem(`${tarballName}: the add-on takes ${fn} from node.exe, which is not a Node-API ${NODE_API_VERSION} function`);
  }
  const entryPoints = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
  if ([...exports].sort().join() !== entryPoints.join()) {
    problem(`${tarballName}: the add-on exports [${exports.join(', ')}], expected exactly [${entryPoints.join(', ')}]`);
  }
}

// A Windows add-on imports only Windows' DLLs and the engine by name, and Node-API delay-loaded.
// Targets whose objdump is LLVM's get the stricter table check above.
function checkWindowsAddon(tarballName, addon, target, root) {
  if (TARGETS[target].binary.objdump.startsWith('llvm-objdump')) return checkWindowsAddonTables(tarballName, addon, root);
  const imports = peImports(addon);
  for (const dll of imports.filter((name) => !WINDOWS_IMPORTS_ALLOWED.test(name))) {
    problem(`${tarballName}: the add-on imports ${dll}, which is neither a Windows DLL nor the engine`);
  }
  if (!imports.some((name) => /^onnxruntime\.dll$/i.test(name))) problem(`${tarballName}: the add-on does not import onnxruntime.dll`);
  // Node-API comes through the delay-load table, bound to the host program at load time.
  if (!fs.readFileSync(addon).includes(Buffer.from('node.exe\0'))) {
    problem(`${tarballName}: the add-on has no delay-loaded Node-API import from node.exe`);
  }
}

// Each binary format of the table (targets[].binary.format): the machine a file is built for
// (null when it is not of that format), and what a platform package's add-on of that format must
// pass besides.
const FORMATS = {
  elf: { machine: elfMachine },
  pe: { machine: peMachine, addon: checkWindowsAddon },
  macho: { machine: machoMachine, addon: checkMacAddon },
};

// Every runtime linked in whose license asks for a notice in a binary distribution has its notice,
// whole, in the package's notices file, which names every runtime linked in.
function checkNotices(tarballName, target, dir, files) {
  const asking = TARGETS[target].runtimes.filter((name) => RUNTIMES[name].notice);
  if (asking.length === 0) return;
  if (!files.includes(NOTICES)) {
    problem(`${tarballName}: lacks ${NOTICES}, which the licenses of ${asking.join(', ')} (linked in) ask for`);
    return;
  }
  const text = fs.readFileSync(path.join(dir, NOTICES), 'utf8');
  for (const name of TARGETS[target].runtimes) {
    if (!text.includes(`  ${name}, from `)) problem(`${tarballName}: ${NOTICES} does not name ${name}, which is linked in`);
  }
  for (const name of asking) {
    const notice = fs.readFileSync(path.join(__dirname, '..', '..', RUNTIMES[name].notice), 'utf8');
    if (!text.includes(notice)) problem(`${tarballName}: ${NOTICES} lacks the notice of ${name} (${RUNTIMES[name].notice})`);
  }
}

function checkVersions(root) {
  const main = readJson(path.join(root, 'package.json'));
  const optional = main.optionalDependencies || {};
  for (const [target, { package: name, os: targetOs, cpu }] of Object.entries(TARGETS)) {
    if (!(main.os || []).includes(targetOs)) problem(`package.json "os" does not admit ${targetOs} (target ${target})`);
    if (!(main.cpu || []).includes(cpu)) problem(`package.json "cpu" does not admit ${cpu} (target ${target})`);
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
    if (MAIN_PLATFORMS.has(file)) continue;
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
      if (peMachine(path.join(dir, file)) !== null) problem(`main tarball holds a Windows binary: ${file}`);
      if (machoMachine(path.join(dir, file)) !== null) problem(`main tarball holds a Mach-O binary: ${file}`);
    }
    const packed = readJson(path.join(dir, 'package.json'));
    if (packed.name !== main.name || packed.version !== main.version) {
      problem(`main tarball's package.json is ${packed.name}@${packed.version}, not ${main.name}@${main.version}`);
    }
    for (const key of CLONE_ONLY) {
      if (packed[key] !== undefined) problem(`main tarball's package.json has ${key} (${Object.keys(packed[key]).join(', ')}), which only a clone uses: pack with npm run pack:all`);
    }
    const wanted = userManifest(main);
    for (const key of new Set([...Object.keys(packed), ...Object.keys(wanted)])) {
      if (CLONE_ONLY.includes(key)) continue;
      if (JSON.stringify(packed[key]) !== JSON.stringify(wanted[key])) problem(`main tarball's package.json ${key} differs from the repository's`);
    }
    for (const name of BUILD_ONLY) {
      if ((packed.dependencies || {})[name] !== undefined) problem(`main tarball's package.json depends on ${name}, which only a source build needs`);
    }
    // The headers travel with their checksums: verify them as packed.
    for (const folder of KEPT_HEADERS) {
      const headers = path.join(dir, ...folder.split('/'));
      const sums = fs.readFileSync(path.join(headers, 'SHA256SUMS'), 'utf8').trim().split('\n');
      const listed = new Set([`${folder}/SHA256SUMS`, `${folder}/README.md`, `${folder}/.gitattributes`]);
      for (const line of sums) {
        const [hash, name] = line.split(/ +/);
        listed.add(`${folder}/${name}`);
        const file = path.join(headers, name);
        if (!fs.existsSync(file)) problem(`main tarball lacks ${folder}/${name}`);
        else if (sha256(file) !== hash) problem(`main tarball's ${folder}/${name} differs from SHA256SUMS`);
      }
      for (const file of files) {
        if (file.startsWith(`${folder}/`) && !listed.has(file)) problem(`main tarball holds a file ${folder}/SHA256SUMS does not list: ${file}`);
      }
    }
  } finally {
    remove();
  }
  return files.length;
}

function checkPlatform(root, target, tarball, stageDir) {
  assert.ok(target in TARGETS, `unknown target ${target} (${Object.keys(TARGETS).join(', ')})`);
  const wanted = TARGETS[target];
  const version = readJson(path.join(root, 'package.json')).version;
  const files = members(tarball);
  const expected = platformFiles(target);
  if (files.join('\n') !== expected.join('\n')) {
    problem(`${path.basename(tarball)} holds [${files.join(', ')}], expected exactly [${expected.join(', ')}]`);
  }
  const { dir, remove } = extract(tarball);
  try {
    for (const file of expected.filter((f) => files.includes(f))) {
      if (sha256(path.join(dir, file)) !== sha256(path.join(stageDir, file))) {
        problem(`${path.basename(tarball)}: ${file} differs from the checked ${path.join(stageDir, file)}`);
      }
    }
    const { format, machine: wantedMachine } = wanted.binary;
    const reader = FORMATS[format];
    if (!reader) throw new Error(`targets["${target}"].binary.format ${format} has no reader here (${Object.keys(FORMATS).join(', ')})`);
    for (const binary of ['onnx_cpu_session.node', wanted.engine.shipped].filter((f) => files.includes(f))) {
      const machine = reader.machine(path.join(dir, binary));
      if (machine !== wantedMachine) {
        problem(`${path.basename(tarball)}: ${binary} is not a ${target} ${format.toUpperCase()} file (machine ${machine})`);
      }
    }
    if (reader.addon && files.includes('onnx_cpu_session.node')) {
      // A file the format's tools cannot read is a problem of the package, not of this check.
      try {
        reader.addon(path.basename(tarball), path.join(dir, 'onnx_cpu_session.node'), target, root);
      } catch (err) {
        problem(`${path.basename(tarball)}: the add-on cannot be read as ${format.toUpperCase()}: ${err.message.split('\n')[0]}`);
      }
    }
    const pkg = readJson(path.join(dir, 'package.json'));
    const expect = (what, actual, wanted) => {
      if (JSON.stringify(actual) !== JSON.stringify(wanted)) {
        problem(`${path.basename(tarball)}: package.json ${what} is ${JSON.stringify(actual)}, expected ${JSON.stringify(wanted)}`);
      }
    };
    expect('name', pkg.name, wanted.package);
    expect('version', pkg.version, version);
    expect('os', pkg.os, [wanted.os]);
    expect('cpu', pkg.cpu, [wanted.cpu]);
    expect('libc', pkg.libc, wanted.libc);
    expect('license', pkg.license, 'MIT');
    expect('scripts', pkg.scripts, undefined);
    // Yarn Plug'n'Play must leave the add-on and the engine library real files on disk.
    expect('preferUnplugged', pkg.preferUnplugged, true);
    expect('main', pkg.main, undefined);
    expect('exports', Object.keys(pkg.exports || {}).sort(), platformExports(target));
    // The whole manifest is the one the table gives, field for field.
    const generated = targetsTable.manifest(target);
    for (const key of new Set([...Object.keys(pkg), ...Object.keys(generated)])) expect(key, pkg[key], generated[key]);
    checkNotices(path.basename(tarball), target, dir, files);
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
  else if (command === 'pe-addon' && args.length === 3 && TARGETS[args[1]]?.binary.format === 'pe') {
    const [root, target, file] = args;
    const machine = peMachine(file);
    if (machine !== TARGETS[target].binary.machine) problem(`${path.basename(file)} is not a ${target} PE file (machine ${machine})`);
    checkWindowsAddon(path.basename(file), file, target, root);
    summary = `${path.basename(file)}: a proper ${target} add-on`;
  } else {
    console.error('usage: check-packages.js versions ROOT | main ROOT TARBALL | platform ROOT TARGET TARBALL STAGE_DIR | pe-addon ROOT TARGET FILE');
    process.exit(2);
  }
  if (problems.length) {
    for (const text of problems) console.error(`check-packages: ${text}`);
    process.exit(1);
  }
  console.log(`check-packages: ${summary}`);
}

main();
