'use strict';
// The shim of the engine-table stage (scripts/ci/engine-table-cut.cc, scripts/ci/engine-table.sh)
// checked on its own: a small C program loads the engine, takes the version-20 table through the
// preloaded shim and finds every entry of that version the engine's own, and the first entry past
// it a trap that names itself and aborts. Built with the tools (OCS_BUILD_TOOLS=1); skipped without.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const SHIM = path.join(ROOT, 'build', 'ci', 'libengine_table_cut.so');
const ENGINE = path.join(ROOT, 'engine', 'lib', 'libonnxruntime.so.1');
const TABLE = path.join(ROOT, 'build', 'cmake', 'engine_api_table.h');

function skip() {
  if (process.platform !== 'linux') return 'the shim is an LD_PRELOAD library: Linux only';
  if (process.versions.bun || process.versions.deno) return 'a C program and the shim, not the host, are tested here';
  for (const file of [SHIM, ENGINE, TABLE]) {
    if (!fs.existsSync(file)) return `no ${path.relative(ROOT, file)} (OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh builds it)`;
  }
  return false;
}

// Prints "same N" (how many leading entries are the engine's own), then calls entry CALL.
const PROGRAM = `
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
typedef void (*Entry)(void);
typedef struct { const Entry* (*GetApi)(unsigned version); const char* (*GetVersionString)(void); } Base;
int main(int argc, char** argv) {
  void* engine = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!engine) { fprintf(stderr, "%s\\n", dlerror()); return 2; }
  const Base* (*own)(void) = (const Base* (*)(void))dlsym(engine, "OrtGetApiBase");
  const Base* (*seen)(void) = (const Base* (*)(void))dlsym(RTLD_DEFAULT, "OrtGetApiBase");
  if (!own || !seen || own == seen) { fprintf(stderr, "the shim is not preloaded\\n"); return 2; }
  const Entry* real = own()->GetApi(20);
  const Entry* cut = seen()->GetApi(20);
  int same = 0;
  while (same < atoi(argv[2]) && cut[same] == real[same]) same++;
  printf("same %d\\n", same);
  fflush(stdout);
  cut[atoi(argv[3])]();
  return 0;
}
`;

test('the cut table: the version-20 entries are the engine\'s, every later one a trap that names itself', { skip: skip() }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-table-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const { LD_PRELOAD, ...plainEnv } = process.env;
  fs.writeFileSync(path.join(dir, 'probe.c'), PROGRAM);
  const probe = path.join(dir, 'probe');
  const cc = spawnSync('cc', ['-o', probe, path.join(dir, 'probe.c'), '-ldl'], { encoding: 'utf8', env: plainEnv });
  assert.equal(cc.status, 0, cc.stderr);

  const header = fs.readFileSync(TABLE, 'utf8');
  const entries = Number(/table of (\d+) entries/.exec(header)[1]);
  const names = [...header.matchAll(/^ {4}"(\w+)",$/gm)].map((m) => m[1]);
  assert.equal(names[entries - 1], /#define OCS_ENGINE_API_LAST (\w+)/.exec(header)[1]);
  for (const [call, name] of [
    [entries, names[entries]],
    [2 * names.length - 1, undefined],
  ]) {
    const log = path.join(dir, `log-${call}`);
    const r = spawnSync(probe, [ENGINE, String(entries), String(call)], {
      encoding: 'utf8',
      env: { ...plainEnv, LD_PRELOAD: SHIM, OCS_ENGINE_TABLE_LOG: log },
    });
    assert.equal(r.stdout, `same ${entries}\n`, r.stderr);
    assert.equal(r.signal, 'SIGABRT', r.stderr);
    assert.match(r.stderr, new RegExp(`called entry ${call}${name ? ` \\(${name}\\)` : ''} of the engine's API table, past the ${entries} entries of API version 20`));
    assert.match(fs.readFileSync(log, 'utf8'), new RegExp(`^table ${r.pid} ${entries}\ntrap ${r.pid} ${call} `));
  }
});

// The verdict both suite-wrapping stages end with (scripts/dev/verdict.sh): what the check found
// fails the run even when the tests passed, and comes first when both failed.
const VERDICTS = [
  { status: 0, finding: '', code: 0, stdout: 'x: passed; 3 processes\n', stderr: '' },
  { status: 0, finding: 'reports found', code: 1, stdout: '', stderr: 'x: FAILED: reports found\n' },
  { status: 4, finding: 'reports found', code: 1, stdout: '', stderr: 'x: FAILED: reports found\n' },
  { status: 4, finding: '', code: 4, stdout: '', stderr: 'x: FAILED: the tests failed (status 4)\n' },
];
test('the suite verdict', { skip: process.platform === 'win32' && 'bash' }, () => {
  for (const { status, finding, code, stdout, stderr } of VERDICTS) {
    const r = spawnSync('bash', ['-c', 'source "$0"; suite_verdict x "$1" "$2" "; 3 processes"; echo after', path.join(ROOT, 'scripts', 'dev', 'verdict.sh'), String(status), finding], { encoding: 'utf8' });
    assert.deepEqual({ code: r.status, stdout: r.stdout, stderr: r.stderr }, { code, stdout: code === 0 ? `${stdout}after\n` : stdout, stderr }, `status ${status}, finding ${JSON.stringify(finding)}`);
  }
});
