'use strict';

// Finds and loads the compiled add-on for this machine: first the prebuilt platform package that
// npm installs beside this one (the targets of platforms/targets.json: onnx-cpu-session-linux-x64
// or -linux-arm64 with glibc, onnx-cpu-session-win32-x64 or -win32-arm64,
// onnx-cpu-session-darwin-arm64 or -darwin-x64 for the architecture Node.js runs as), then a build from source in this
// package's build/ folder. When neither loads, the Error names the platform, the C library and the
// Node-API version, lists every place tried and says what to do (or, in a bundle that took this
// file away from its package, how to ship the package beside the bundle).

const fs = require('node:fs');
const path = require('node:path');
const detectLibc = require('detect-libc');

const PACKAGE_ROOT = path.join(__dirname, '..');
const BINARY = 'onnx_cpu_session.node';
const LOCAL_BUILD = path.join(PACKAGE_ROOT, 'build', BINARY);
const NODE_API_VERSION = 8;

// The targets table: the platform packages by platform-arch key, and each system's name and
// floor. A bundler takes the table in with this file; a copy of this file alone finds none, and
// says so through bundled().
const TABLE = (() => {
  try {
    return require('../platforms/targets.json');
  } catch {
    return { targets: {}, systems: {} };
  }
})();
const TARGETS = TABLE.targets;

// What a host that grants capabilities one by one must allow; empty under Node.js and Bun.
function permissions() {
  if (!process.versions.deno) return [];
  return [
    'Under Deno the add-on loads with --allow-ffi; the package also reads its own folder and the model ' +
      'files (--allow-read) and detects the C library (--allow-sys, or read access to /usr/bin/ldd). ' +
      'Run with those permissions, or -A.',
  ];
}

// What detect-libc tells, or null where it throws: a host that refuses what it reads (Deno without
// --allow-sys or with a narrowed --allow-read) then leaves the C library unknown, and the loader
// goes on with what it can load.
function libc(query) {
  try {
    return detectLibc[query]();
  } catch {
    return null;
  }
}

// "glibc 2.36", "musl 1.2.4", or "unknown C library" where detect-libc cannot tell.
function unixLibc() {
  const family = libc('familySync');
  if (!family) return process.platform === 'linux' ? 'an unknown C library' : `no Linux C library (${process.platform})`;
  const version = libc('versionSync');
  return version ? `${family} ${version}` : family;
}

const SOURCE_BUILD =
  'To build from source, install cmake (3.18 or newer), make and a C++17 compiler ' +
  '(Debian/Ubuntu: apt-get install cmake g++ make; Fedora/RHEL: dnf install cmake gcc-c++ make; ' +
  'Arch: pacman -S cmake gcc make), then run in your project: npx onnx-cpu-session build (or pnpm exec, yarn ' +
  `or bunx onnx-cpu-session build), which builds into ${path.dirname(LOCAL_BUILD)}; no install builds it.`;
const REINSTALL = (pkg) =>
  `npm installs ${pkg} automatically unless optional dependencies are left out: reinstall without ` +
  `--omit=optional (or --no-optional), or add ${pkg} to your dependencies.`;
// The Visual C++ runtime each Windows engine DLL imports, by process.arch (the x64 one adds
// VCRUNTIME140_1.dll). An x64 Node.js on an arm64 Windows runs as x64 and takes the x64 package,
// so it needs the x64 redistributable.
const WINDOWS_RUNTIME_DLLS = { x64: 'MSVCP140.dll, VCRUNTIME140.dll and VCRUNTIME140_1.dll', arm64: 'MSVCP140.dll, MSVCP140_1.dll and VCRUNTIME140.dll' };
const windowsRuntime = (arch = process.arch) =>
  `the Microsoft Visual C++ 2015-2022 Redistributable (${arch}), which provides ${WINDOWS_RUNTIME_DLLS[arch] || WINDOWS_RUNTIME_DLLS.x64} ` +
  `and which Node.js does not bring (install vc_redist.${arch}.exe from Microsoft, or run: ` +
  `winget install Microsoft.VCRedist.2015+.${arch})`;
// Each system of the table with its processors, named where this machine is none of the targets:
// "Linux on x64 and arm64, Windows on x64 and macOS 13.3 or newer on arm64 and x64".
const SUPPORTED = (() => {
  const cpus = new Map();
  for (const { os, cpu } of Object.values(TARGETS)) cpus.set(os, [...(cpus.get(os) || []), cpu]);
  const and = (list) => (list.length > 1 ? `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}` : list.join(''));
  const name = (os) => {
    const system = TABLE.systems?.[os] || {};
    return `${system.name || os}${system.floor ? ` ${system.floor} or newer` : ''}`;
  };
  return and([...cpus].map(([os, list]) => `${name(os)} on ${and(list)}`)) || 'the platforms of its targets table';
})();
// The engine's macOS floor, and the Darwin release of it (what os.release() gives there).
const MACOS_FLOOR = {
  darwin: String(TABLE.systems?.darwin?.kernel || '0.0').split('.').map(Number),
  macos: TABLE.systems?.darwin?.floor,
};

// True on a macOS older than the engine's floor (os.release() below its Darwin release).
function belowMacosFloor() {
  const [major = 0, minor = 0] = require('node:os').release().split('.').map(Number);
  const [floorMajor, floorMinor] = MACOS_FLOOR.darwin;
  return major < floorMajor || (major === floorMajor && minor < floorMinor);
}

// Whether the engine library is where an add-on that did not load needs it: beside it, in the same
// folder. Said where the system's own error does not tell.
function engineBeside(file, engine) {
  const lib = path.join(path.dirname(file), engine);
  return fs.existsSync(lib) ? ` (${engine} is beside it)` : ` (${lib} is missing)`;
}

// Each platform family, by process.platform: how it names the C library, what it adds to the line
// of a binary that does not load, whether the add-on can be built from source there, and what to
// do when nothing loads (`pkg` is the platform package, null where the C library rules it out;
// `engine` the engine library's name beside the add-on). A platform with no row, or a processor
// with no target, is unsupported.
const FAMILIES = {
  linux: {
    describeLibc: unixLibc,
    sourceBuild: true,
    beside: () => '',
    advice(pkg) {
      if (!pkg) {
        return 'The engine library is built against glibc; musl-based systems (such as Alpine) are not supported. ' +
          'Use a glibc-based image, for example node:22-bookworm-slim.';
      }
      return `${REINSTALL(pkg)} ${SOURCE_BUILD}`;
    },
  },
  win32: {
    describeLibc: () => `the Microsoft C runtime (Windows ${require('node:os').release()})`,
    sourceBuild: false,
    // Windows names no missing DLL ("The specified module could not be found").
    beside: engineBeside,
    advice: (pkg, engine) =>
      `${REINSTALL(pkg)} The add-on needs ${engine} in the same folder (keep the two files of ${pkg} together ` +
      `when you copy or bundle them), and ${engine} needs ${windowsRuntime()}. ` +
      'Windows reports any of these missing only as "The specified module could not be found". ' +
      'A build from source is not supported on Windows.',
  },
  darwin: {
    describeLibc: () => `libSystem (Darwin ${require('node:os').release()})`,
    sourceBuild: false,
    // dyld names a missing library, but not where it looked.
    beside: engineBeside,
    advice(pkg, engine) {
      if (belowMacosFloor()) {
        return `The engine needs macOS ${MACOS_FLOOR.macos} or newer (Darwin ${MACOS_FLOOR.darwin.join('.')}); this Mac runs ` +
          `Darwin ${require('node:os').release()}. Update macOS to ${MACOS_FLOOR.macos} or newer.`;
      }
      return `${REINSTALL(pkg)} The add-on needs ${engine} beside it in the same folder, under that exact name ` +
        `(the name the add-on looks for): keep the two files of ${pkg} together when you copy or bundle them, and ` +
        'rename neither. On Apple silicon the add-on loads only with its signature intact: if it was changed ' +
        'after install, sign it again (codesign --force --sign - onnx_cpu_session.node). Each architecture has ' +
        `its own package and this Node.js runs as ${process.arch} (under Rosetta an x64 Node.js is x64): a ` +
        'node_modules installed with the other architecture\'s Node.js lacks it, so install again with the Node.js ' +
        'you run. A build from source is not supported on macOS.';
    },
  },
};

function platformKey() {
  return `${process.platform}-${process.arch}`;
}

// This machine's target and family, or nulls where either is missing.
function here() {
  const family = FAMILIES[process.platform] || null;
  const target = (family && TARGETS[platformKey()]) || null;
  return { family, target };
}

// "glibc 2.36", "musl 1.2.4", "unknown C library", or the family's own C runtime.
function describeLibc() {
  const { family } = here();
  return (family ? family.describeLibc : unixLibc)();
}

// True when this file is not in its package folder: a bundler copied it into a bundle, so the
// package's platform packages and build folder are not where the loader looks.
function bundled() {
  try {
    return JSON.parse(fs.readFileSync(path.join(PACKAGE_ROOT, 'package.json'), 'utf8')).name !== 'onnx-cpu-session';
  } catch {
    return true;
  }
}

// The platform package npm should have installed here, or null where none exists (no target, or
// a C library the target's package is not for).
function prebuiltPackageName() {
  const { target } = here();
  if (!target) return null;
  if (target.libc) {
    const family = libc('familySync');
    if (family && !target.libc.includes(family)) return null;
  }
  return target.package;
}

// True where the add-on can be built from source: a target of a family that builds, whose
// package this machine's C library can use.
function buildsFromSource() {
  return Boolean(prebuiltPackageName() && here().family.sourceBuild);
}

// Each place a binary may be, in the order they are tried: { label, resolve() -> file | null }.
function candidates() {
  const list = [];
  const pkg = prebuiltPackageName();
  if (pkg) {
    list.push({
      label: `the prebuilt package ${pkg}`,
      resolve() {
        try {
          return require.resolve(`${pkg}/${BINARY}`, { paths: [PACKAGE_ROOT] });
        } catch (err) {
          if (err && err.code === 'MODULE_NOT_FOUND') return null;
          throw err;
        }
      },
    });
  }
  list.push({
    label: 'a build from source',
    resolve: () => (fs.existsSync(LOCAL_BUILD) ? LOCAL_BUILD : null),
    where: LOCAL_BUILD,
  });
  return list;
}

// Tries every candidate; returns { addon, file } for the first that loads, or { tried, cause }:
// what happened at each place, and the first error a binary that was there raised.
function tryLoad() {
  const tried = [];
  let cause;
  const { family, target } = here();
  for (const candidate of candidates()) {
    let file;
    try {
      file = candidate.resolve();
    } catch (err) {
      tried.push(`${candidate.label}: cannot be resolved (${err.message})`);
      continue;
    }
    if (!file) {
      tried.push(`${candidate.label}: ${candidate.where ? `${candidate.where} does not exist` : 'not installed'}`);
      continue;
    }
    try {
      return { addon: require(file), file };
    } catch (err) {
      // Windows ends the system's text with CRLF: the line is cut before the CR too.
      const beside = family && target ? family.beside(file, target.engine.shipped) : '';
      tried.push(`${candidate.label}: ${file} does not load: ${String(err.message).split(/\r?\n/)[0]}${beside}`);
      if (!cause) cause = err;
    }
  }
  return { tried, cause };
}

function advice() {
  const pkg = prebuiltPackageName();
  if (bundled()) {
    return 'onnx-cpu-session was bundled: its loader runs from ' + __dirname + ', away from its package, so the ' +
      'compiled add-on cannot be found. Mark onnx-cpu-session as external in the bundler (esbuild ' +
      '--external:onnx-cpu-session, webpack externals, rollup external) and ship node_modules/onnx-cpu-session ' +
      `(with ${pkg || 'its platform package'}) beside the bundle.`;
  }
  const { family, target } = here();
  if (!target) return `onnx-cpu-session runs on ${SUPPORTED} only; ${platformKey()} is not supported.`;
  return family.advice(pkg, target.engine.shipped);
}

function loadError(tried, cause) {
  const napi = process.versions.napi ? `Node-API ${process.versions.napi}` : 'no Node-API version reported';
  const lines = [
    `onnx-cpu-session: no compiled add-on could be loaded for ${platformKey()} with ${describeLibc()} ` +
      `(Node.js ${process.versions.node}, ${napi}; the add-on needs Node-API ${NODE_API_VERSION}).`,
    'Looked for:',
    ...tried.map((t) => `  - ${t}`),
    ...permissions(),
    // A binary that the host refused to load (Deno's NotCapable) needs a permission, not a reinstall.
    ...(cause && cause.name === 'NotCapable' ? [] : [advice()]),
  ];
  const err = new Error(lines.join('\n'), cause ? { cause } : undefined);
  err.code = 'ONNX_CPU_SESSION_NO_BINARY';
  return err;
}

function load() {
  const result = tryLoad();
  if (result.addon) return result.addon;
  throw loadError(result.tried, result.cause);
}

module.exports = { load, tryLoad, loadError, prebuiltPackageName, buildsFromSource, platformKey, describeLibc, bundled, LOCAL_BUILD };
