'use strict';

// Every engine object the add-on makes is released: the leak workload (every kind of session,
// run, request error, engine error and undeliverable output; sessions dropped with runs in
// flight; a worker thread, and one terminated with runs in flight) runs in a child process with
// the engine-counting shim preloaded (scripts/dev/stress/engine-count.cc), and at its natural exit
// no environment, session, value, memory description, run options or type info may be alive.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('./support');
const { runNodeFile, CRASH_MARKS } = require('../scripts/dev/stress/harness');
const engineCounts = require('../scripts/dev/stress/engine-counts');
const { skipUnder } = require('./host');

const SHIM = path.join(__dirname, '..', 'build', 'stress', 'libengine_count.so');
const WORKLOAD = path.join(__dirname, '..', 'scripts', 'dev', 'stress', 'leak-workload.js');
function skipReason() {
  if (process.platform !== 'linux') return 'the counting shim is an LD_PRELOAD library: Linux only';
  if (!fs.existsSync(SHIM)) return `no ${path.relative(process.cwd(), SHIM)} (OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh builds it)`;
  return false;
}
// Under Bun, sessions of either thread were left unfinalized at exit in some runs (2 of 8 for the
// main thread). Under Deno, a terminated worker's session and values were left alive at exit.
const skip =
  skipReason() ||
  skipUnder('bun', "Bun's collector scans stacks conservatively and does not finalize every object before exit");
const SKIP_WORKER_UNDER = skipUnder('deno', "a terminated worker's session and values are still alive at exit");

// Rounds of 2 kept sessions, 2 made for one run, 1 dropped with runs in flight.
const CASES = [
  { where: 'main', rounds: 2, sessionsAtLeast: 10 },
  { where: 'worker', rounds: 2, sessionsAtLeast: 11 }, // and the terminated worker's session
];

for (const { where, rounds, sessionsAtLeast } of CASES) {
  test(`every engine object is released by the end (${where} thread)`, { skip: skip || (where === 'worker' && SKIP_WORKER_UNDER), timeout: 120000 }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-counts-'));
    try {
      const file = path.join(dir, 'counts');
      // A sanitizer runtime the suite may preload must stay first.
      const preload = [process.env.LD_PRELOAD, SHIM].filter(Boolean).join(':');
      const r = await runNodeFile(WORKLOAD, {
        flags: ['--expose-gc'],
        args: [where, `--rounds=${rounds}`],
        env: { LD_PRELOAD: preload, OCS_ENGINE_COUNTS: file, ONNX_CPU_SESSION_ADDON: addonPath },
      });
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.status, 0, r.stderr);
      assert.doesNotMatch(r.stderr, CRASH_MARKS);
      const { objects } = engineCounts.read(file);
      assert.ok(objects.session.created >= sessionsAtLeast, `only ${objects.session.created} sessions were counted: ${engineCounts.describe(objects)}`);
      assert.ok(objects.value.created > 0 && objects['memory-info'].created > 0, engineCounts.describe(objects));
      const alive = Object.entries(objects).filter(([, c]) => c.live !== 0);
      assert.deepEqual(alive, [], `alive at exit: ${engineCounts.describe(objects)}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
