'use strict';

// Many tiny runs (add.onnx, 2x3 floats) on one session, with resident memory sampled after a
// forced collection. After a warm-up of the first tenth of the runs, memory must stay flat: the
// script fails when the last sample, or any sample, exceeds the one taken right after warm-up
// by more than the bound.
//
//   node scripts/dev/stress/rss.js              200,000 runs
//   node scripts/dev/stress/rss.js --long       1,000,000 runs
//   node scripts/dev/stress/rss.js --runs=N [--in-flight=K] [--bound-mb=M]
//
// V8's young generation grows in steps with the allocation rate (from 1 MiB up to its
// default ceiling of 16 MiB per semi-space), which moves rss by 8 and 16 MiB at unpredictable
// points while V8's used heap stays flat; the script therefore runs with the young generation
// fixed at that ceiling from the start, so rss is flat unless memory really is kept.
//
// The bound (8 MiB by default) comes from what was measured so: 2,000,000 runs after warm-up
// moved rss by 0.7 MiB. A leak of 8 bytes per run would pass the bound over a million runs;
// keeping the ~100 bytes of inputs and outputs of each run would add about 95 MiB.

const { relaunch } = require('./gc');
relaunch(__filename, ['--min-semi-space-size=16', '--max-semi-space-size=16']);

const harness = require('./harness');
const { OrtSession } = require(harness.ADDON);

const opts = harness.options();
const RUNS = harness.count(opts, 'runs', 200000, 1000000);
const IN_FLIGHT = harness.count(opts, 'in-flight', 32, 32);
const BOUND_MB = opts['bound-mb'] !== undefined ? Number(opts['bound-mb']) : 8;
const SAMPLES = 20;
const every = Math.max(1, Math.floor(RUNS / SAMPLES));
const warmup = Math.max(1, Math.floor(RUNS / 10));

const session = new OrtSession(harness.fixture('add.onnx'));
const MB = 1024 * 1024;
const samples = []; // [runs done, rss, V8 heap, buffers], MiB
let started = 0;
let done = 0;
let wrong = 0;
let baseline = null;
const t0 = Date.now();

function sample() {
  global.gc();
  const m = process.memoryUsage();
  const rss = m.rss / MB;
  samples.push([done, rss, m.heapTotal / MB, (m.external + m.arrayBuffers) / MB]);
  return rss;
}

function start() {
  const i = started++;
  // Fresh inputs every run, so a run that kept them alive, or leaked their tensors, would show.
  const a = new Float32Array(6).fill(i % 1000);
  const b = new Float32Array(6).fill(1);
  session.Run({ a: { data: a }, b: { data: b } }, (err, out) => {
    done++;
    if (err || out.sum.byteLength !== 24 || new Float32Array(out.sum)[5] !== (i % 1000) + 1) wrong++;
    if (done === warmup) baseline = sample();
    else if (done % every === 0 && done > warmup) sample();
    if (started < RUNS) start();
    else if (done === RUNS) finish();
  });
}

function finish() {
  const last = sample();
  const seconds = (Date.now() - t0) / 1000;
  // V8's heap and the memory held by buffers are printed beside rss, to tell their growth from
  // native memory's.
  console.log('runs done   rss MiB   V8 heap MiB   buffers MiB');
  for (const [n, rss, heap, buffers] of samples) {
    console.log(`${String(n).padStart(9)}   ${rss.toFixed(1).padStart(7)}   ${heap.toFixed(1).padStart(11)}   ${buffers.toFixed(2).padStart(11)}`);
  }
  const growth = last - baseline;
  const peak = Math.max(...samples.filter(([n]) => n >= warmup).map(([, rss]) => rss)) - baseline;
  console.log(`${RUNS} runs in ${seconds.toFixed(1)} s (${Math.round(RUNS / seconds)} runs/s), ${IN_FLIGHT} in flight`);
  console.log(`rss after warm-up ${baseline.toFixed(1)} MiB, at the end ${last.toFixed(1)} MiB: growth ${growth.toFixed(1)} MiB, peak growth ${peak.toFixed(1)} MiB (bound ${BOUND_MB} MiB)`);
  const failures = [];
  if (wrong > 0) failures.push(`${wrong} runs delivered a wrong result or an error`);
  if (growth > BOUND_MB) failures.push(`resident memory grew by ${growth.toFixed(1)} MiB`);
  if (peak > BOUND_MB) failures.push(`resident memory peaked ${peak.toFixed(1)} MiB above the warm-up sample`);
  if (failures.length) {
    console.error(`stress rss: FAILED: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('stress rss: ok');
}

for (let k = 0; k < IN_FLIGHT && started < RUNS; k++) start();
