'use strict';

// Checks a macOS add-on as far as a Linux machine can, with Debian's LLVM 16 tools (llvm-objdump-16,
// llvm-nm-16; package llvm-16) and, for the signature, by reading the file itself. It fails on:
//   - a CPU type other than the one asked for, a file type other than MH_BUNDLE, a fat file;
//   - an LC_LOAD_DYLINKER (a loadable module has none);
//   - a minimum macOS above the engine's floor (platforms/targets.json), or none recorded;
//   - a library other than libSystem and @rpath/libonnxruntime.1.20.1.dylib, or no engine;
//   - a run path other than the one @loader_path;
//   - an export other than the two Node-API entry points;
//   - an undefined symbol that nothing will provide: those bound to the host at load time must be
//     Node-API 8 functions, those bound to libSystem must be in its stub (Zig's libSystem.13.tbd),
//     those bound to the engine must be exports of the engine dylib;
//   - no usable exception tables (no personality routine, no LSDAs, LSDAs outside
//     __gcc_except_tab, or unwind entries that point at no FDE): a C++ throw would abort;
//   - on arm64, no code signature, or a CodeDirectory whose SHA-256 page hashes do not match the
//     file (an x64 file may be unsigned; a signature it has is checked the same way).
//
//   node scripts/release/check-macho.js arm64|x64 ADDON [--engine DYLIB] [--libsystem TBD]
// DYLIB defaults to libonnxruntime.1.20.1.dylib beside ADDON, TBD to the stub of the pinned Zig
// toolchain (scripts/release/zig-toolchain.sh). Prints one line per check; exits 1 on any failure.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..');
const MIN_MACOS = require('../source-build/targets.js').load().systems.darwin.floor;
const ENGINE_NAME = 'libonnxruntime.1.20.1.dylib';
const LIBRARIES = ['/usr/lib/libSystem.B.dylib', `@rpath/${ENGINE_NAME}`];
const ENTRY_POINTS = ['_napi_register_module_v1', '_node_api_module_get_api_version_v1'];
const NODE_API_VERSION = 8;
const ARCHES = {
  arm64: { objdump: 'ARM64', tbd: 'arm64-macos', signed: true, dwarfMode: 0x03000000 },
  x64: { objdump: 'X86_64', tbd: 'x86_64-macos', signed: false, dwarfMode: 0x04000000 },
};
const LOAD_DYLIB_COMMANDS = ['LC_LOAD_DYLIB', 'LC_LOAD_WEAK_DYLIB', 'LC_REEXPORT_DYLIB', 'LC_LAZY_LOAD_DYLIB', 'LC_LOAD_UPWARD_DYLIB'];

function tool(name, args) {
  const program = `${name}-16`;
  const result = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (result.error && result.error.code === 'ENOENT') {
    throw new Error(`${program} is missing: install Debian's llvm-16 (apt-get install llvm-16)`);
  }
  if (result.status !== 0) throw new Error(`${program} ${args.join(' ')} failed: ${result.stderr.trim()}`);
  return result.stdout;
}

// `llvm-objdump --macho --private-headers`: the header line and the load commands, each a map of
// its "key value" lines (the first value wins where a key repeats, as in a segment's sections).
function readHeaders(file) {
  const verbose = tool('llvm-objdump', ['--macho', '--private-headers', file]);
  const header = verbose.match(/^\s*(MH_MAGIC\S*)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)/m);
  const commands = [];
  let current = null;
  for (const line of verbose.split('\n')) {
    if (/^Load command \d+/.test(line)) {
      current = {};
      commands.push(current);
      continue;
    }
    const m = current && line.match(/^\s*(\S+)\s+(.*?)\s*$/);
    if (m && !(m[1] in current)) current[m[1]] = m[2];
  }
  const fat = /^Fat headers|^Architecture /m.test(verbose);
  return { header: header && { magic: header[1], cpu: header[2], filetype: header[4] }, commands, fat, text: verbose };
}

// Sections as { segname, sectname, addr, size } from the segment commands' text.
function readSections(text) {
  const sections = [];
  const re = /sectname (\S+)\s+segname (\S+)\s+addr (0x[0-9a-f]+)\s+size (0x[0-9a-f]+)/g;
  for (let m; (m = re.exec(text)); ) {
    sections.push({ sectname: m[1], segname: m[2], addr: BigInt(m[3]), size: BigInt(m[4]) });
  }
  return sections;
}

function versionAbove(version, limit) {
  const a = version.split('.').map(Number);
  const b = limit.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return false;
}

// The symbols a text stub (tbd v4) exports for one target, over all its documents (libSystem and
// the libraries it re-exports).
function tbdSymbols(tbdFile, target) {
  const symbols = new Set();
  const text = fs.readFileSync(tbdFile, 'utf8');
  for (const doc of text.split(/^--- !tapi-tbd/m)) {
    let section = null;
    let targets = [];
    // Flow sequences span lines: join each "key: [ ... ]" into one before reading it.
    const re = /^(\S[^:\n]*):|^\s*(?:- )?\s*([a-z-]+):\s*\[([^\]]*)\]/gm;
    for (let m; (m = re.exec(doc)); ) {
      if (m[1] !== undefined) {
        section = m[1];
        continue;
      }
      const [key, list] = [m[2], m[3].split(',').map((s) => s.trim().replace(/^'|'$/g, '')).filter(Boolean)];
      if (key === 'targets') targets = list;
      else if ((section === 'exports' || section === 'reexports') && targets.includes(target) &&
        ['symbols', 'weak-symbols', 'thread-local-symbols'].includes(key)) {
        for (const s of list) symbols.add(s);
      }
    }
  }
  return symbols;
}

function exportsTrie(file) {
  const text = tool('llvm-objdump', ['--macho', '--exports-trie', file]);
  return [...text.matchAll(/^0x[0-9A-Fa-f]+\s+(\S+)/gm)].map((m) => m[1]);
}

// `llvm-nm -m -u`: each undefined symbol with where the two-level namespace binds it:
// 'host' (dynamically looked up), a library's short name, or null when nothing is recorded.
function undefinedSymbols(file) {
  const text = tool('llvm-nm', ['-m', '-u', file]);
  const out = [];
  for (const line of text.split('\n')) {
    const m = line.match(/^\s*\(undefined\)\s+(?:weak\s+)?(?:\[\S+\]\s+)?external\s+(\S+)(?:\s+\((.*)\))?\s*$/);
    if (!m) continue;
    const where = m[2] === 'dynamically looked up' ? 'host' : m[2] ? m[2].replace(/^from /, '') : null;
    out.push({ name: m[1], where });
  }
  return out;
}

// The code signature: the CodeDirectory of the LC_CODE_SIGNATURE blob, and whether each page hash
// (SHA-256 of each page of the file up to codeLimit) and each special-slot hash matches.
function checkSignature(bytes, dataoff, datasize) {
  if (dataoff + datasize > bytes.length) return { error: 'the signature lies past the end of the file' };
  const blob = bytes.subarray(dataoff, dataoff + datasize);
  if (blob.readUInt32BE(0) !== 0xfade0cc0) return { error: 'LC_CODE_SIGNATURE does not point at an embedded signature (SuperBlob)' };
  const count = blob.readUInt32BE(8);
  const blobs = new Map();
  for (let i = 0; i < count; i++) blobs.set(blob.readUInt32BE(12 + i * 8), blob.readUInt32BE(16 + i * 8));
  if (!blobs.has(0)) return { error: 'the signature has no CodeDirectory' };
  const cd = blob.subarray(blobs.get(0));
  if (cd.readUInt32BE(0) !== 0xfade0c02) return { error: 'the CodeDirectory slot holds no CodeDirectory' };
  const flags = cd.readUInt32BE(12);
  const hashOffset = cd.readUInt32BE(16);
  const nSpecialSlots = cd.readUInt32BE(24);
  const nCodeSlots = cd.readUInt32BE(28);
  const codeLimit = cd.readUInt32BE(32);
  const hashSize = cd[36];
  const hashType = cd[37];
  const pageSize = 2 ** cd[39];
  if (hashType !== 2 || hashSize !== 32) return { error: `the CodeDirectory's hashes are not SHA-256 (type ${hashType}, size ${hashSize})` };
  if (codeLimit !== dataoff) return { error: `the signature covers ${codeLimit} bytes, the code before it is ${dataoff}` };
  if (nCodeSlots !== Math.ceil(codeLimit / pageSize)) return { error: `${nCodeSlots} page hashes for ${codeLimit} bytes in pages of ${pageSize}` };
  const bad = [];
  for (let i = 0; i < nCodeSlots; i++) {
    const page = bytes.subarray(i * pageSize, Math.min((i + 1) * pageSize, codeLimit));
    const want = cd.subarray(hashOffset + i * 32, hashOffset + (i + 1) * 32);
    if (!crypto.createHash('sha256').update(page).digest().equals(want)) bad.push(i);
  }
  for (const [type, offset] of blobs) {
    if (type === 0 || type > nSpecialSlots || type >= 0x1000) continue;
    const length = blob.readUInt32BE(offset + 4);
    const want = cd.subarray(hashOffset - type * 32, hashOffset - (type - 1) * 32);
    const got = crypto.createHash('sha256').update(blob.subarray(offset, offset + length)).digest();
    if (!got.equals(want)) bad.push(`special slot ${type}`);
  }
  return { bad, pages: nCodeSlots, pageSize, adhoc: (flags & 0x2) !== 0 };
}

function checkMachO({ arch, file, engine, libSystem }) {
  const want = ARCHES[arch];
  if (!want) throw new Error(`unknown architecture '${arch}' (arm64 or x64)`);
  const failures = [];
  const passes = [];
  const check = (ok, pass, fail) => (ok ? passes : failures).push(ok ? pass : fail);
  const name = path.basename(file);

  const { header, commands, fat, text: headersText } = readHeaders(file);
  if (fat || !header || header.magic !== 'MH_MAGIC_64') {
    failures.push(`${name} is not a thin 64-bit Mach-O file`);
    return { failures, passes };
  }
  check(header.cpu === want.objdump, `CPU ${header.cpu}`, `CPU type ${header.cpu}, not ${want.objdump}: the ${arch} package needs an ${arch} build`);
  check(header.filetype === 'BUNDLE', 'file type MH_BUNDLE', `file type ${header.filetype}, not MH_BUNDLE: Node.js loads add-ons as bundles (link with -bundle)`);
  const dylinker = commands.filter((c) => c.cmd === 'LC_LOAD_DYLINKER');
  check(dylinker.length === 0, 'no LC_LOAD_DYLINKER',
    `an LC_LOAD_DYLINKER (${dylinker.map((c) => c.name).join(', ')}): a loadable module must not name a dynamic linker (Zig's own linker writes one; link with ld64.lld-16)`);

  const builds = commands.filter((c) => c.cmd === 'LC_BUILD_VERSION' || c.cmd === 'LC_VERSION_MIN_MACOSX');
  const floors = builds.map((c) => c.minos || c.version).filter(Boolean);
  const notMacos = builds.filter((c) => c.cmd === 'LC_BUILD_VERSION' && c.platform !== 'macos');
  check(floors.length > 0 && notMacos.length === 0 && floors.every((v) => !versionAbove(v, MIN_MACOS)),
    `minimum macOS ${floors.join(', ')}`,
    floors.length === 0 ? 'no minimum macOS recorded (no LC_BUILD_VERSION)'
      : notMacos.length ? `built for the platform ${notMacos.map((c) => c.platform).join(', ')}, not macOS`
        : `minimum macOS ${floors.join(', ')}, above ${MIN_MACOS} (the engine's own floor): link with -platform_version macos ${MIN_MACOS} ${MIN_MACOS}`);

  const libraries = commands.filter((c) => LOAD_DYLIB_COMMANDS.includes(c.cmd)).map((c) => c.name.replace(/\s+\(offset \d+\)$/, ''));
  const foreign = libraries.filter((l) => !LIBRARIES.includes(l));
  check(foreign.length === 0 && libraries.includes(LIBRARIES[1]), `loads only ${libraries.join(' and ')}`,
    foreign.length ? `loads ${foreign.join(', ')}: only libSystem and ${LIBRARIES[1]} may be loaded (libc++ is linked in statically)`
      : `does not load the engine ${LIBRARIES[1]}`);

  const rpaths = commands.filter((c) => c.cmd === 'LC_RPATH').map((c) => c.path.replace(/\s+\(offset \d+\)$/, ''));
  check(rpaths.length === 1 && rpaths[0] === '@loader_path', 'run path @loader_path',
    `run paths [${rpaths.join(', ')}]: the only one must be @loader_path (the engine sits beside the add-on)`);

  const exported = exportsTrie(file);
  const extra = exported.filter((s) => !ENTRY_POINTS.includes(s));
  const absent = ENTRY_POINTS.filter((s) => !exported.includes(s));
  check(extra.length === 0 && absent.length === 0, `exports only ${ENTRY_POINTS.join(', ')}`,
    `${extra.length ? `exports ${extra.length} other symbol(s) (${extra.slice(0, 5).join(', ')}${extra.length > 5 ? ', ...' : ''})` : ''}` +
    `${extra.length && absent.length ? '; ' : ''}${absent.length ? `does not export ${absent.join(', ')}` : ''}: only the Node-API entry points may be exported`);

  // Undefined symbols, by where they are bound.
  const api = require(require.resolve('node-api-headers', { paths: [ROOT] })).symbols[`v${NODE_API_VERSION}`];
  const nodeApi = new Set([...api.js_native_api_symbols, ...api.node_api_symbols].map((s) => `_${s}`));
  const system = tbdSymbols(libSystem, want.tbd);
  const engineExports = new Set(exportsTrie(engine));
  const counts = { host: 0, libSystem: 0, engine: 0 };
  const unresolved = [];
  for (const { name: symbol, where } of undefinedSymbols(file)) {
    let ok;
    if (where === 'host') ok = nodeApi.has(symbol) && ++counts.host;
    else if (where === 'libSystem') ok = system.has(symbol) && ++counts.libSystem;
    else if (where && where.startsWith('libonnxruntime')) ok = engineExports.has(symbol) && ++counts.engine;
    else ok = false;
    if (!ok) unresolved.push(`${symbol} (${where === 'host' ? 'looked up in the host, not a Node-API 8 function' : where ? `from ${where}` : 'bound to no library'})`);
  }
  check(unresolved.length === 0,
    `undefined symbols resolvable: ${counts.host} Node-API ${NODE_API_VERSION}, ${counts.libSystem} libSystem, ${counts.engine} engine`,
    `${unresolved.length} undefined symbol(s) nothing provides: ${unresolved.slice(0, 8).join(', ')}${unresolved.length > 8 ? ', ...' : ''}`);

  // Exception tables: compact unwind with a personality routine, LSDAs inside __gcc_except_tab,
  // and every function whose unwinding is described in DWARF pointing at an FDE in __eh_frame (an
  // offset of 0 is the CIE that opens the section: a placeholder, with which the unwinder finds
  // nothing and a throw through that function aborts).
  const unwind = tool('llvm-objdump', ['--macho', '--unwind-info', file]);
  const personalities = Number((unwind.match(/Personality functions: \(count = (\d+)\)/) || [0, 0])[1]);
  const lsdas = [...unwind.matchAll(/^\s*\[\d+\]: function offset=0x[0-9a-f]+, LSDA offset=(0x[0-9a-f]+)/gm)].map((m) => BigInt(m[1]));
  const encodings = [...unwind.matchAll(/^\s*\[\d+\]: function offset=0x[0-9a-f]+, encoding\[\d+\]=(0x[0-9a-f]+)/gm)].map((m) => Number(m[1]));
  const sections = readSections(headersText);
  const except = sections.find((s) => s.sectname === '__gcc_except_tab');
  const ehFrame = sections.find((s) => s.sectname === '__eh_frame');
  // LSDA offsets are relative to the image base, the __TEXT segment's address.
  const textSegment = commands.find((c) => c.cmd === 'LC_SEGMENT_64' && c.segname === '__TEXT');
  const base = textSegment ? BigInt(textSegment.vmaddr) : 0n;
  const outside = except ? lsdas.filter((o) => base + o < except.addr || base + o >= except.addr + except.size) : lsdas;
  const dwarfMode = want.dwarfMode;
  const dwarf = encodings.filter((e) => (e & 0x0f000000) === dwarfMode).map((e) => e & 0x00ffffff);
  const placeholders = dwarf.filter((o) => o === 0 || !ehFrame || BigInt(o) >= ehFrame.size);
  check(personalities > 0 && lsdas.length > 0 && outside.length === 0 && encodings.length > 0 && placeholders.length === 0,
    `exception tables: ${personalities} personality routine(s), ${lsdas.length} LSDAs, ${encodings.length} unwind entries (${dwarf.length} in DWARF)`,
    `no usable exception tables (${personalities} personality routine(s), ${lsdas.length} LSDAs, ${outside.length} of them outside __gcc_except_tab, ` +
    `${encodings.length} unwind entries, ${placeholders.length} of them pointing at no FDE in __eh_frame): a C++ throw would abort`);

  // The signature.
  const signature = commands.find((c) => c.cmd === 'LC_CODE_SIGNATURE');
  if (!signature) {
    check(!want.signed, 'unsigned (x64 needs no signature)', 'no code signature: macOS on Apple silicon refuses unsigned code (the linker signs arm64 ad hoc)');
  } else {
    const result = checkSignature(fs.readFileSync(file), Number(signature.dataoff), Number(signature.datasize));
    check(!result.error && result.bad.length === 0,
      `${result.adhoc ? 'ad-hoc ' : ''}signature: ${result.pages} page hashes of ${result.pageSize} bytes match`,
      result.error ? `code signature: ${result.error}` :
        `code signature does not match the file: page(s) ${result.bad.slice(0, 8).join(', ')}${result.bad.length > 8 ? ', ...' : ''} changed after signing (whatever edits the file must re-sign it)`);
  }
  return { failures, passes };
}

// The libSystem stub of the pinned Zig toolchain (scripts/release/zig-toolchain.sh installs it).
function defaultLibSystem() {
  return path.join(ROOT, 'build', 'zig', 'node_modules', '@ryoppippi', 'zig-linux-x64', 'lib', 'libc', 'darwin', 'libSystem.13.tbd');
}

function main(argv) {
  const args = [...argv];
  const option = (flag) => {
    const i = args.indexOf(flag);
    if (i < 0) return undefined;
    const [, value] = args.splice(i, 2);
    if (value === undefined) throw new Error(`${flag} needs a value`);
    return value;
  };
  const engineOption = option('--engine');
  const libSystemOption = option('--libsystem');
  const [arch, file] = args;
  if (!arch || !file || args.length !== 2) {
    throw new Error('usage: check-macho.js arm64|x64 ADDON [--engine DYLIB] [--libsystem TBD]');
  }
  const engine = engineOption || path.join(path.dirname(file), ENGINE_NAME);
  const libSystem = libSystemOption || defaultLibSystem();
  for (const [what, f] of [['add-on', file], ['engine dylib', engine]]) {
    if (!fs.existsSync(f)) throw new Error(`the ${what} ${f} does not exist`);
  }
  if (!fs.existsSync(libSystem)) {
    throw new Error(`the libSystem stub ${libSystem} does not exist: run bash scripts/release/zig-toolchain.sh, or pass --libsystem`);
  }
  const { failures, passes } = checkMachO({ arch, file, engine, libSystem });
  for (const p of passes) console.error(`check-macho: ${file}: ok: ${p}`);
  for (const f of failures) console.error(`check-macho: ${file}: FAIL: ${f}`);
  return failures.length === 0;
}

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2)) ? 0 : 1;
  } catch (err) {
    console.error(`check-macho: ${err.message}`);
    process.exitCode = 2;
  }
}

module.exports = { checkMachO, defaultLibSystem };
