'use strict';
// Loading the add-on against an engine that cannot serve the API version it needs must fail with
// a clear Error, never a crash. A stand-in engine entry point, preloaded ahead of the real engine
// library, answers every API version request with null.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('./support');
const { skipUnder } = require('./host');

const STAND_IN_ENGINE = `
#include <stddef.h>
#include <stdint.h>
typedef struct {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
} ApiBase;
static const void* NoApi(uint32_t version) { (void)version; return NULL; }
static const char* Version(void) { return "0.9.0-stand-in"; }
static const ApiBase base = {NoApi, Version};
const ApiBase* OrtGetApiBase(void) { return &base; }
`;

// Windows has neither: no C compiler to build the stand-in with, and no LD_PRELOAD to put it first.
const skip = (process.platform === 'win32' && 'needs cc and LD_PRELOAD to put a stand-in engine ahead of the real one') ||
  skipUnder('deno', 'under Deno a preloaded library does not take the place of the add-on\'s engine library');

test('an engine that does not serve API version 20 makes loading throw a clear Error', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-engine-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'engine.c'), STAND_IN_ENGINE);
  const lib = path.join(dir, 'libstandin.so');
  // The compiler runs without any preloaded sanitizer runtime the suite may carry.
  const { LD_PRELOAD, ...compilerEnv } = process.env;
  const cc = spawnSync('cc', ['-shared', '-fPIC', '-o', lib, path.join(dir, 'engine.c')], {
    encoding: 'utf8',
    env: compilerEnv,
  });
  assert.equal(cc.status, 0, `building the stand-in engine failed: ${cc.stderr}`);

  // Through the package entry the add-on's Error is the cause of the loader's own.
  const script = `
    try {
      require(${JSON.stringify(addonPath)});
      console.log('loaded');
    } catch (e) {
      console.log(JSON.stringify({ name: e.name, message: (e.cause || e).message }));
    }`;
  // A sanitizer runtime, when one is preloaded for the whole suite, must stay first.
  const preload = [LD_PRELOAD, lib].filter(Boolean).join(':');
  const child = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: preload },
  });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    name: 'Error',
    message:
      'the loaded ONNX Runtime engine (version 0.9.0-stand-in) does not serve API version 20, which this add-on needs',
  });
});
