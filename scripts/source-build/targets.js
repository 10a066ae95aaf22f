'use strict';
// Reads and checks platforms/targets.json, the one list of release targets, for the scripts: as a
// module (check-packages.js, the CI helpers) and from the shell (scripts/source-build/common.sh, CMake).
//
// The table: "engine" names the npm package the engine libraries come out of (package, version)
// and its license file; "systems" maps each os to its name in messages (name) and, where the
// engine has one, its oldest release (floor, and kernel: the os.release() of that release);
// "runtimes" maps each runtime library a platform add-on links in statically to where it comes
// from, its license, and the file of notices that license asks to ship with a binary (a path in
// the repository, or null where it asks for none); "targets" maps each target key (the loader's
// platform-arch) to:
//   package    the platform package's npm name
//   title      what the package is for, in its description ("Linux x64 with glibc")
//   os, cpu    npm's os and cpu of that package (process.platform and process.arch there)
//   libc       npm's libc list (["glibc"]); left out where npm does not ask (Windows)
//   binary     what the add-on and the engine library are: format (elf, pe, macho), machine (ELF
//              e_machine, PE machine or Mach-O CPU type) and the objdump that reads them
//   engine     member: the engine library's path in the engine tarball; sha256: its pinned SHA-256;
//              file: its name in a provisioned engine/lib; links: the links provisioning adds
//              there (the build links against the first that exists, then file); shipped: its
//              name beside the add-on in the platform package
//   build      the pack-all recipe that builds the add-on: a function build_<recipe> in
//              scripts/release/recipes/*.sh
//   toolchain  the CMake toolchain file of a cross build (relative to the repository), or null
//   runtimes   the runtime libraries linked into the add-on (keys of "runtimes")
//   checks     the pack-all checks run on the staged package: functions check_<name> in
//              scripts/release/recipes/*.sh
//   tools      what the build and checks need on this machine: a command (or an absolute path)
//              mapped to the Debian package that provides it
//   emulator   the command line that runs the target's programs here (qemu, wine), or null
//   node       the official Node.js that runs its checks: package, member (the binary in its npm
//              tarball), default (the version a single check uses) and pins (version -> tarball
//              and binary SHA-256)
//
//   node scripts/source-build/targets.js keys                  the target keys, in table order
//   node scripts/source-build/targets.js keys TARGET FIELD...  the keys of a map field (node pins)
//   node scripts/source-build/targets.js get TARGET FIELD...   one field (FIELD... is its path); a list
//                                                     prints one element a line, a map of plain
//                                                     values "key<TAB>value" lines, null nothing
//   node scripts/source-build/targets.js engine FIELD          a field of "engine"
//   node scripts/source-build/targets.js system OS FIELD       a field of "systems" (system darwin floor)
//   node scripts/source-build/targets.js manifest TARGET       the platform package's package.json, at the
//                                                     main package's version
//   node scripts/source-build/targets.js notices TARGET        the platform package's notices file, or
//                                                     nothing when no runtime of it asks for one
//   node scripts/source-build/targets.js library-names OS      CMake's list (a;b;c) of engine library names
//                                                     to look for, links first
//   node scripts/source-build/targets.js member TARGET engine  "PACKAGE VERSION - MEMBER SHA256": the engine
//                                                     library's place in its npm package
//   node scripts/source-build/targets.js member TARGET node [VERSION]
//                                                     "PACKAGE VERSION TARBALL_SHA256 MEMBER SHA256"
//                                                     of a pinned Node.js (default: node.default)

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const TABLE = path.join(ROOT, 'platforms', 'targets.json');
// The file of a platform package that carries its runtimes' notices.
const NOTICES = 'THIRD-PARTY-NOTICES.txt';
const SHA256 = /^[0-9a-f]{64}$/;

function fail(message) {
  const err = new Error(`${path.relative(process.cwd(), TABLE) || TABLE}: ${message}`);
  err.code = 'OCS_TARGETS';
  throw err;
}

const isString = (v) => typeof v === 'string';
const isName = (v) => isString(v) && v !== '' && !v.includes('/');
const isSha = (v) => isString(v) && SHA256.test(v);
const isList = (v) => Array.isArray(v);
const orNull = (test) => (v) => v === null || test(v);
const at = (value, names) => names.reduce((v, name) => (v === null || typeof v !== 'object' ? undefined : v[name]), value);

// What every target's fields must be, so that a new entry fails here and not halfway through a
// release: [field path, test, what it must be].
const RULES = [
  ['package', isString, 'a package name'],
  ['title', isString, 'a short description'],
  ['os', isString, 'npm\'s os'],
  ['cpu', isString, 'npm\'s cpu'],
  ['libc', (v) => v === undefined || isList(v), 'a list, or left out'],
  ['binary.format', isString, 'a format name (elf, pe, ...)'],
  ['binary.machine', Number.isInteger, 'a machine number'],
  ['binary.objdump', isString, 'a command'],
  ['engine.member', (v) => isString(v) && v.startsWith('package/'), 'a path under package/'],
  ['engine.sha256', isSha, '64 hex digits'],
  ['engine.file', isName, 'a file name'],
  ['engine.links', (v) => isList(v) && v.every(isName), 'a list of file names (empty for none)'],
  ['engine.shipped', isName, 'a file name'],
  ['build', isString, 'a recipe name'],
  ['toolchain', orNull(isString), 'a path, or null'],
  ['runtimes', (v) => isList(v) && v.every(isString), 'a list of runtime names (empty for none)'],
  ['checks', (v) => isList(v) && v.every(isString), 'a list of check names (empty for none)'],
  ['tools', (v) => v !== null && typeof v === 'object' && Object.values(v).every(isString), 'a map of commands to Debian packages'],
  ['emulator', orNull((v) => isList(v) && v.length > 0), 'a command line, or null'],
];
const NODE_RULES = [
  ['package', isString, 'a package name'],
  ['member', (v) => isString(v) && v.startsWith('package/'), 'a path under package/'],
  ['default', isString, 'a pinned version'],
  ['pins', (v) => v !== null && typeof v === 'object', 'a map of versions to their SHA-256'],
];

function check(table) {
  if (!table || typeof table.targets !== 'object') fail('no "targets" object');
  for (const key of ['package', 'version', 'license']) if (!isString(table.engine?.[key])) fail(`engine.${key} is missing`);
  if (!table.systems || typeof table.systems !== 'object') fail('no "systems" object');
  for (const [name, r] of Object.entries(table.runtimes || {})) {
    if (!isString(r?.from) || !isString(r?.license) || !orNull(isString)(r?.notice)) {
      fail(`runtimes["${name}"] needs from, license and notice (a file, or null)`);
    }
  }
  for (const [key, t] of Object.entries(table.targets)) {
    const where = `targets["${key}"]`;
    if (key !== `${t.os}-${t.cpu}`) fail(`${where}: the key must be os-cpu ("${t.os}-${t.cpu}")`);
    for (const [name, test, what] of RULES) if (!test(at(t, name.split('.')))) fail(`${where}.${name} must be ${what}`);
    if (!isString(table.systems[t.os]?.name)) fail(`systems["${t.os}"].name is missing (${where})`);
    for (const name of t.runtimes) if (!table.runtimes?.[name]) fail(`${where}.runtimes names ${name}, which "runtimes" does not list`);
    if (t.node === undefined) continue;
    for (const [name, test, what] of NODE_RULES) if (!test(t.node?.[name])) fail(`${where}.node.${name} must be ${what}`);
    if (!t.node.pins[t.node.default]) fail(`${where}.node.pins has no entry for the default ${t.node.default}`);
    for (const [version, pin] of Object.entries(t.node.pins)) {
      if (!isSha(pin?.tarball) || !isSha(pin?.binary)) fail(`${where}.node.pins["${version}"] needs tarball and binary SHA-256`);
    }
  }
  return table;
}

let cached;
function load() {
  if (!cached) cached = check(JSON.parse(fs.readFileSync(TABLE, 'utf8')));
  return cached;
}

function target(key) {
  const t = load().targets[key];
  if (!t) fail(`no target "${key}" (${Object.keys(load().targets).join(', ')})`);
  return t;
}

// The package.json of a target's platform package, at the main package's version: what npm needs
// to pick it (name, os, cpu, libc), the two binaries it exports and the files it ships.
function manifest(key) {
  const t = target(key);
  const { version } = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const library = t.os === 'win32' ? 'DLL' : 'library';
  const shipped = ['onnx_cpu_session.node', t.engine.shipped];
  return {
    name: t.package,
    version,
    description: `The prebuilt onnx-cpu-session add-on for ${t.title}, and the ONNX Runtime ${load().engine.version} engine ${library} it uses`,
    license: 'MIT',
    os: [t.os],
    cpu: [t.cpu],
    ...(t.libc ? { libc: t.libc } : {}),
    engines: { node: '>=18' },
    exports: Object.fromEntries([...shipped, 'package.json'].map((file) => [`./${file}`, `./${file}`])),
    files: [...shipped, 'LICENSE.onnxruntime', ...(noticeFiles(key).length ? [NOTICES] : [])],
    // Yarn's Plug'n'Play keeps the package on disk: a binary cannot load from inside a zip.
    preferUnplugged: true,
  };
}

// The notice files the runtimes of a target ask to ship, each once, in table order.
function noticeFiles(key) {
  const { runtimes } = load();
  return [...new Set(target(key).runtimes.map((name) => runtimes[name].notice).filter(Boolean))];
}

// The text of a target's notices file: what is linked in, under which license, then each notice
// file as written; empty when no runtime asks for a notice.
function notices(key) {
  const files = noticeFiles(key);
  if (files.length === 0) return '';
  const { runtimes } = load();
  const t = target(key);
  const lines = [
    `Runtime libraries linked into onnx_cpu_session.node of ${t.package}, and their licenses:`,
    '',
    ...t.runtimes.map((name) => `  ${name}, from ${runtimes[name].from}: ${runtimes[name].license}`),
    '',
    'Their notices follow, as their licenses ask for a binary distribution.',
  ];
  const texts = files.map((file) => `${'='.repeat(78)}\n${file.split('/').pop()}\n${'='.repeat(78)}\n\n${fs.readFileSync(path.join(ROOT, file), 'utf8')}`);
  return `${lines.join('\n')}\n\n${texts.join('\n')}`;
}

function field(value, names, what) {
  for (const name of names) {
    if (value === null || typeof value !== 'object' || !(name in value)) fail(`${what} has no field ${names.join('.')}`);
    value = value[name];
  }
  return value;
}

// A list: one element a line. An object of plain values (tools): "key<TAB>value" lines. Any
// other object: its JSON. null: nothing.
function print(value) {
  const plain = (v) => v === null || typeof v !== 'object';
  if (Array.isArray(value)) for (const item of value) console.log(typeof item === 'string' ? item : JSON.stringify(item));
  else if (value !== null && typeof value === 'object' && Object.values(value).every(plain)) {
    for (const [key, v] of Object.entries(value)) console.log(`${key}\t${v}`);
  } else if (value !== null && typeof value === 'object') console.log(JSON.stringify(value));
  else if (value !== null) console.log(String(value));
}

function cli(args) {
  const [command, ...rest] = args;
  const { targets, engine } = load();
  if (command === 'keys' && rest.length === 0) return print(Object.keys(targets));
  if (command === 'keys' && rest.length >= 2) return print(Object.keys(field(target(rest[0]), rest.slice(1), `targets["${rest[0]}"]`)));
  if (command === 'get' && rest.length >= 2) return print(field(target(rest[0]), rest.slice(1), `targets["${rest[0]}"]`));
  if (command === 'engine' && rest.length === 1) return print(field(engine, rest, 'engine'));
  if (command === 'system' && rest.length >= 2) return print(field(load().systems, rest, 'systems'));
  if (command === 'manifest' && rest.length === 1) return console.log(JSON.stringify(manifest(rest[0]), null, 2));
  if (command === 'notices' && rest.length === 1) return process.stdout.write(notices(rest[0]));
  if (command === 'library-names' && rest.length === 1) {
    // The engine library of any target of that OS; an OS with no target looks for every name.
    let list = Object.values(targets).filter((t) => t.os === rest[0]);
    if (list.length === 0) list = Object.values(targets);
    const names = [...list.flatMap((t) => t.engine.links), ...list.map((t) => t.engine.file)];
    return console.log([...new Set(names)].join(';'));
  }
  if (command === 'member' && rest[1] === 'engine' && rest.length === 2) {
    const { member, sha256 } = target(rest[0]).engine;
    return console.log(`${engine.package} ${engine.version} - ${member} ${sha256}`);
  }
  if (command === 'member' && rest[1] === 'node' && rest.length <= 3) {
    const node = field(target(rest[0]), ['node'], `targets["${rest[0]}"]`);
    const version = rest[2] || node.default;
    const pin = node.pins[version];
    if (!pin) fail(`targets["${rest[0]}"].node pins no version ${version} (${Object.keys(node.pins).join(', ')})`);
    return console.log(`${node.package} ${version} ${pin.tarball} ${node.member} ${pin.binary}`);
  }
  console.error('usage: targets.js keys [TARGET FIELD...] | get TARGET FIELD... | engine FIELD | system OS FIELD... | manifest TARGET | notices TARGET | library-names OS | member TARGET engine | member TARGET node [VERSION]');
  process.exitCode = 2;
}

module.exports = { load, target, manifest, noticeFiles, notices, NOTICES, TABLE };

if (require.main === module) {
  try {
    cli(process.argv.slice(2));
  } catch (err) {
    console.error(err.code === 'OCS_TARGETS' ? err.message : err.stack);
    process.exitCode = 1;
  }
}
