'use strict';

// Session churn: sessions created (from a path and from bytes, in turn), given runs, and
// dropped while those runs are in flight; a collection is forced every `--batch` sessions.
// Every run must call back exactly once with its own sum, every session must be collected,
// and resident memory must not grow with the number of sessions.
//
//   node scripts/dev/stress/sessions.js             300 sessions
//   node scripts/dev/stress/sessions.js --long      5,000 sessions
//   node scripts/dev/stress/sessions.js --sessions=N [--runs=R] [--batch=B] [--bound-mb=M]
//
// Each engine session starts a thread pool of its own (one thread per core), so a session
// costs the JavaScript thread milliseconds to create, run and release: about 11 ms on 2 cores
// and 45 ms on 15 (measured with this script). Counts are set for that.
//
// The memory bound (32 MiB by default): rss is sampled after a forced collection at each tenth
// of the run, and the last sample may exceed the one at the first tenth by at most the bound.
// Measured on 15 cores: 5,000 sessions moved it by +1.7 MiB (samples between 68.7 and 72.5 MiB),
// while a session kept alive holds about 920 KiB (its engine session and thread pool), so 36
// sessions never released would already pass the bound.

const { relaunch } = require('./gc');
relaunch(__filename, ['--min-semi-space-size=16', '--max-semi-space-size=16']);

const harness = require('./harness');
const { OrtSession } = require(harness.ADDON);

const opts = harness.options();
const SESSIONS = harness.count(opts, 'sessions', 300, 5000);
const RUNS = harness.count(opts, 'runs', 2, 2);
const BATCH = harness.count(opts, 'batch', 10, 10);
const BOUND_MB = opts['bound-mb'] !== undefined ? Number(opts['bound-mb']) : 32;
const MB = 1024 * 1024;

const bytes = harness.readModel('add.onnx');
const path = harness.fixture('add.onnx');
const calls = new Uint8Array(SESSIONS * RUNS);
let wrong = 0;
let alive = 0; // sessions not yet seen collected
const registry = new FinalizationRegistry(() => alive--);
const turn = () => new Promise((resolve) => setImmediate(resolve));

// A plain function, so no local of the async loop below keeps the last session.
function startSession(i) {
  const s = new OrtSession(i % 2 ? bytes : path);
  registry.register(s, i);
  alive++;
  for (let r = 0; r < RUNS; r++) {
    const id = i * RUNS + r;
    const a = new Float32Array(6).fill(i);
    const b = new Float32Array(6).fill(r);
    s.Run({ a: { data: a }, b: { data: b } }, (err, out) => {
      calls[id]++;
      if (err || new Float32Array(out.sum).some((v) => v !== i + r)) wrong++;
    });
  }
}

function rss() {
  global.gc();
  return process.memoryUsage().rss / MB;
}

(async () => {
  const t0 = Date.now();
  const samples = [];
  const every = Math.max(BATCH, Math.floor(SESSIONS / 10));
  for (let i = 0; i < SESSIONS; i++) {
    startSession(i);
    if ((i + 1) % BATCH === 0) {
      global.gc();
      await turn();
    }
    if ((i + 1) % every === 0) samples.push([i + 1, rss()]);
  }
  const deadline = Date.now() + 60000;
  while (calls.some((c) => c === 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
  for (let k = 0; k < 100 && alive > 0; k++) {
    await turn();
    global.gc();
  }
  await new Promise((r) => setTimeout(r, 50)); // past the last callback, so a second call would show
  samples.push([SESSIONS, rss()]);
  const seconds = (Date.now() - t0) / 1000;

  console.log('sessions   rss MiB');
  for (const [n, v] of samples) console.log(`${String(n).padStart(8)}   ${v.toFixed(1).padStart(7)}`);
  const missing = calls.filter((c) => c === 0).length;
  const repeated = calls.filter((c) => c > 1).length;
  const growth = samples[samples.length - 1][1] - samples[0][1];
  console.log(`${SESSIONS} sessions, ${SESSIONS * RUNS} runs in ${seconds.toFixed(1)} s (${((seconds * 1000) / SESSIONS).toFixed(1)} ms per session)`);
  console.log(`rss from the first sample to the last: ${growth >= 0 ? '+' : ''}${growth.toFixed(1)} MiB (bound ${BOUND_MB} MiB); sessions not collected: ${alive}`);
  const failures = [];
  if (missing) failures.push(`${missing} runs never called back`);
  if (repeated) failures.push(`${repeated} runs called back more than once`);
  if (wrong) failures.push(`${wrong} runs delivered a wrong result or an error`);
  if (alive) failures.push(`${alive} sessions were not collected`);
  if (growth > BOUND_MB) failures.push(`resident memory grew by ${growth.toFixed(1)} MiB`);
  if (failures.length) {
    console.error(`stress sessions: FAILED: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('stress sessions: ok');
})();
