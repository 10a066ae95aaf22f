'use strict';

// The package's install step. Where the prebuilt platform package that npm picked loads on this
// machine, there is nothing to do and nothing is built. Where no build from source is supported
// (Windows, musl, a platform with no prebuilt package), it stops at once with the loader's
// explanation. Otherwise (another distribution's libraries, optional dependencies left out, a
// clone of the repository) the add-on alone is built from source by scripts/build.sh, which says
// what to install when a tool is missing. ONNX_CPU_SESSION_BUILD_FROM_SOURCE=1 (or npm's
// --build-from-source) always builds.

const path = require('node:path');
const { spawnSync } = require('node:child_process');
const loader = require('../lib/loader.js');

const log = (msg) => process.stderr.write(`onnx-cpu-session: ${msg}\n`);

function forcedBuild() {
  const flag = (name) => /^(1|true|yes)$/i.test(process.env[name] || '');
  return flag('ONNX_CPU_SESSION_BUILD_FROM_SOURCE') || flag('npm_config_build_from_source');
}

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

function main() {
  const forced = forcedBuild();
  const foreign = foreignTarget();
  if (foreign && !forced) {
    log(`installing for another machine (${foreign}); nothing to build here`);
    return 0;
  }
  if (!forced) {
    const found = loader.tryLoad();
    if (found.addon && found.file !== loader.LOCAL_BUILD) return 0; // the prebuilt fits: no build
    // No build from source here (Windows, musl, a platform with no engine build): what loads is
    // used, and otherwise the loader's explanation is all there is to say.
    if (!loader.buildsFromSource()) {
      if (found.addon) return 0;
      process.stderr.write(`${loader.loadError(found.tried, found.cause).message}\n`);
      return 1;
    }
    if (found.tried) log(`no prebuilt add-on loads here, building from source:\n  ${found.tried.join('\n  ')}`);
  }
  const prebuilt = loader.prebuiltPackageName();
  if (prebuilt && forced && loader.tryLoad().file !== loader.LOCAL_BUILD) {
    log(`building from source as asked; note that the installed ${prebuilt} is loaded first: ` +
      'install with --omit=optional to use this build');
  }
  const build = spawnSync('bash', [path.join(__dirname, 'build.sh')], { stdio: 'inherit' });
  if (build.error) {
    log(`cannot run bash to build the add-on from source (${build.error.message}); install bash, or install on ` +
      'linux-x64 or linux-arm64 with glibc, where a prebuilt add-on needs no build');
    return 1;
  }
  return build.status === null ? 1 : build.status;
}

process.exitCode = main();
