'use strict';

// platforms/darwin-stay-loaded.cc, the macOS add-on's way of staying loaded once it is (macOS has
// no -z nodelete), compiled here into a small shared library: after the only dlclose the library
// must still be loaded, where the same library without that file is unloaded. glibc's dlopen has
// the same flags (RTLD_NOLOAD, RTLD_NODELETE) and dladdr as macOS's dyld; no Mac can run here, so
// this is the nearest check of the code itself.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const SOURCE = path.join(ROOT, 'platforms', 'darwin-stay-loaded.cc');
const CXX = process.env.CXX || 'g++';
const compiler = process.platform === 'linux' && spawnSync(CXX, ['--version']).status === 0;
const skip = compiler ? false : `needs Linux and a C++ compiler (${CXX}; Debian package g++)`;

// The library is opened, closed once, then looked for with RTLD_NOLOAD (which never loads it).
const PROBE = `
#include <dlfcn.h>
#include <cstdio>
int main(int, char** argv) {
  void* handle = dlopen(argv[1], RTLD_NOW);
  if (handle == nullptr) { std::fprintf(stderr, "%s\\n", dlerror()); return 2; }
  if (dlclose(handle) != 0) return 3;
  std::puts(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr ? "loaded" : "unloaded");
  return 0;
}
`;

function compile(args, what) {
  const r = spawnSync(CXX, ['-std=c++17', '-Wall', '-Wextra', '-Werror', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, `compiling ${what}: ${r.stderr}`);
}

test('a library with the stay-loaded file outlives its last dlclose; the same without it does not', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-stay-loaded-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'probe.cc'), PROBE);
  fs.writeFileSync(path.join(dir, 'payload.cc'), 'extern "C" int payload() { return 42; }\n');
  const probe = path.join(dir, 'probe');
  compile([path.join(dir, 'probe.cc'), '-o', probe, '-ldl'], 'the probe');
  const cases = [
    { name: 'pinned.so', sources: [path.join(dir, 'payload.cc'), SOURCE], want: 'loaded' },
    { name: 'plain.so', sources: [path.join(dir, 'payload.cc')], want: 'unloaded' },
  ];
  for (const { name, sources, want } of cases) {
    const lib = path.join(dir, name);
    compile(['-shared', '-fPIC', '-fvisibility=hidden', ...sources, '-o', lib], name);
    const r = spawnSync(probe, [lib], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), want, name);
  }
});
