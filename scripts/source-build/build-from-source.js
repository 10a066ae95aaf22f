'use strict';

// The build of the add-on from source, into this package's build/ (scripts/source-build/build.sh does the work
// and says what to install when a tool is missing). Two ways in, neither run by a registry install:
//   - `onnx-cpu-session build` (bin/onnx-cpu-session.js hands the word to command() here): what the
//     loader's error names where no prebuilt loads, in an installed copy; it always builds;
//   - npm's `prepare` in a clone of the repository (node scripts/source-build/build-from-source.js): builds
//     unless a prebuilt platform package loads, as the package's own `npm install` did before;
//     nothing while npm packs or publishes, and nothing for npm's --os/--cpu/--libc of another
//     machine.
// Where no build from source is supported (Windows, macOS, musl, a platform with no prebuilt
// package) both stop at once with the loader's explanation.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
// The loader (and detect-libc under it) only once a decision needs it: npm pack in a clone with
// no node_modules/ runs prepare too.
let loaded = null;
const loader = () => (loaded ??= require('../../lib/loader.js'));

const PACKAGE_ROOT = path.join(__dirname, '..', '..');
const log = (msg) => process.stderr.write(`onnx-cpu-session: ${msg}\n`);

const usage = () => `usage: onnx-cpu-session build

  Build the add-on from source into this package's build/ folder (${path.dirname(loader().LOCAL_BUILD)}),
  where the loader finds it when no prebuilt platform package loads. Needs cmake (3.18 or newer),
  make (or ninja), a C++17 compiler, bash and tar; the engine library is downloaded once,
  verified, into a per-user cache (or taken from ONNXRUNTIME_ROOT). Linux with glibc only.

  -h, --help   print this text`;

// npm's --os/--cpu/--libc install for another machine (an image for arm64 made on x64, say): the
// platform package npm picked is for that machine and nothing here can be checked or built.
function foreignTarget() {
  const wanted = { os: process.env.npm_config_os, cpu: process.env.npm_config_cpu, libc: process.env.npm_config_libc };
  if (wanted.os && wanted.os !== process.platform) return `os ${wanted.os}`;
  if (wanted.cpu && wanted.cpu !== process.arch) return `cpu ${wanted.cpu}`;
  if (wanted.libc && process.platform === 'linux') {
    let libc = null;
    try {
      libc = require('detect-libc').familySync();
    } catch {
      // A C library that cannot be told is no evidence of another machine.
    }
    if (libc && wanted.libc !== libc) return `libc ${wanted.libc}`;
  }
  return null;
}

// Yarn Plug'n'Play keeps a package in a zip archive unless it is unplugged: nothing can be
// written into it.
function zipped() {
  return /\.zip[\\/]/.test(PACKAGE_ROOT);
}

// Runs scripts/source-build/build.sh; returns the exit status.
function build() {
  if (zipped()) {
    log(`this copy of onnx-cpu-session is inside a zip archive (${PACKAGE_ROOT}), where nothing can be built: ` +
      'under Yarn Plug\'n\'Play run yarn unplug onnx-cpu-session first, then build again');
    return 1;
  }
  const run = spawnSync('bash', [path.join(__dirname, 'build.sh')], { stdio: 'inherit' });
  if (run.error) {
    log(`cannot run bash to build the add-on from source (${run.error.message}); install bash, or install on ` +
      'linux-x64 or linux-arm64 with glibc, where a prebuilt add-on needs no build');
    return 1;
  }
  return run.status === null ? 1 : run.status;
}

// Where no build from source is supported: what loads is used, and otherwise the loader's
// explanation is all there is to say. Returns the exit status, or null where a build can go on.
function unsupported(found) {
  if (loader().buildsFromSource()) return null;
  if (found.addon) {
    log(`a build from source is not supported on ${loader().platformKey()}; the add-on that loads here is ${found.file}`);
    return 0;
  }
  process.stderr.write(`${loader().loadError(found.tried, found.cause).message}\n`);
  return 1;
}

// `onnx-cpu-session build [-h|--help]`: always builds where a build is supported.
function command(argv) {
  if (argv.length === 1 && (argv[0] === '-h' || argv[0] === '--help')) {
    process.stdout.write(`${usage()}\n`);
    return 0;
  }
  if (argv.length > 0) {
    process.stderr.write(`onnx-cpu-session: build takes no arguments (got ${argv.join(' ')})\n\n${usage()}\n`);
    return 2;
  }
  const found = loader().tryLoad();
  const stop = unsupported(found);
  if (stop !== null) return stop === 0 ? 1 : stop;
  const status = build();
  if (status !== 0) return status;
  if (!fs.existsSync(loader().LOCAL_BUILD)) {
    log(`the build finished but left no ${loader().LOCAL_BUILD}`);
    return 1;
  }
  log(`built ${loader().LOCAL_BUILD}`);
  if (found.addon && found.file !== loader().LOCAL_BUILD) {
    log(`note that the installed ${loader().prebuiltPackageName()} loads first (${found.file}): ` +
      'remove it, or install with --omit=optional, to use this build');
  }
  return 0;
}

// npm's `prepare` in a clone (and in a git dependency).
function prepare() {
  // npm pack and npm publish run `prepare` too: packing builds nothing, and loads nothing.
  if (process.env.npm_command === 'pack' || process.env.npm_command === 'publish') return 0;
  const foreign = foreignTarget();
  if (foreign) {
    log(`installing for another machine (${foreign}); nothing to build here`);
    return 0;
  }
  const found = loader().tryLoad();
  if (found.addon && found.file !== loader().LOCAL_BUILD) return 0; // the prebuilt fits: no build
  const stop = unsupported(found);
  if (stop !== null) return stop;
  if (found.tried) log(`no prebuilt add-on loads here, building from source:\n  ${found.tried.join('\n  ')}`);
  return build();
}

module.exports = { command, prepare };

if (require.main === module) process.exitCode = prepare();
