'use strict';

// The mixed-load soak: one process carrying, for a given time, the load of a service that uses
// the add-on in every way at once, with every result checked against a reference taken before
// the load starts, and resident memory and thread count printed over time:
//   - PP-OCRv4 text detection and then recognition of the boxes found, back to back;
//   - `--streams` Silero VAD v5 streams through one session, each carrying its own state;
//   - a session made from the VAD model's bytes, given one run and dropped, every `--churn-ms`;
//   - a worker thread every `--worker-ms` that loads the add-on, makes a detection session,
//     starts `--worker-runs` runs and is terminated while they are in flight.
// The models come from the examples' model fetcher (examples/lib/models.js).
//
//   node scripts/dev/stress/soak.js                        5 minutes
//   node scripts/dev/stress/soak.js --minutes=10 [--every=S] [--bound-mb=M] [--seconds=S] [--frames=F]
//     [--streams=N] [--churn-ms=MS] [--worker-ms=MS] [--worker-runs=N]
//
// Verdict: the second half's growth (growth.js: the median of the last quarter's samples against
// the second quarter's) must stay within --bound-mb (default 64 MiB); the first half is warm-up.
// The script fails on any wrong result, any worker error or unexpected exit, a part that stops
// making progress, sessions never collected, or growth past the bound. With the engine-counting
// shim preloaded (scripts/dev/stress/engine-count.cc, OCS_ENGINE_COUNTS set) it also prints the engine
// objects alive and glibc's heap at each sample, and fails unless every engine object is released
// at the end. How it is used and what it showed: docs/reliability-soak.md.

// The work pool is sized for the mix (a service would size it too), unless the caller did.
process.env.UV_THREADPOOL_SIZE = process.env.UV_THREADPOOL_SIZE || '16';
const { relaunch } = require('./gc');
relaunch(__filename, ['--min-semi-space-size=16', '--max-semi-space-size=16']);

const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const harness = require('./harness');
const { OrtSession } = require(harness.ADDON);
const { modelPath } = require(path.join(harness.ROOT, 'examples', 'lib', 'models.js'));
const { detectionInput, boxesFromMap } = require(path.join(harness.ROOT, 'examples', 'lib', 'ocr-detect.js'));
const { recognitionInput } = require(path.join(harness.ROOT, 'examples', 'lib', 'ocr-recognize.js'));
const vad = require(path.join(harness.ROOT, 'bench', 'vad-stream.js'));
const engineCounts = require('./engine-counts');
const { secondHalfGrowth } = require('./growth');

function usage(message) {
  console.error(`soak: ${message}\nusage: node scripts/dev/stress/soak.js [--minutes=M | --seconds=S] [--every=S] [--bound-mb=M] ` +
    '[--streams=N] [--churn-ms=MS] [--worker-ms=MS] [--worker-runs=N] [--frames=F]');
  process.exit(2);
}
let opts;
try {
  opts = harness.options();
} catch (err) {
  usage(err.message);
}
const KNOWN = ['minutes', 'seconds', 'every', 'bound-mb', 'streams', 'churn-ms', 'worker-ms', 'worker-runs', 'frames'];
for (const name of Object.keys(opts)) {
  if (!KNOWN.includes(name)) usage(`unknown option --${name}`);
}
function number(name, fallback, { integer = false } = {}) {
  if (opts[name] === undefined) return fallback;
  const n = Number(opts[name]);
  if (!(n > 0) || (integer && !Number.isInteger(n))) usage(`--${name} must be a positive ${integer ? 'integer' : 'number'}, got ${opts[name]}`);
  return n;
}
const SECONDS = opts.seconds !== undefined ? number('seconds') : number('minutes', 5) * 60;
const EVERY_S = number('every', Math.max(1, SECONDS / 20));
const BOUND_MB = number('bound-mb', 64);
const STREAMS = number('streams', 8, { integer: true });
const CHURN_MS = number('churn-ms', 50);
const WORKER_MS = number('worker-ms', 150);
const WORKER_RUNS = number('worker-runs', 8, { integer: true });
const WORKERS_AT_MOST = 4; // a tick is skipped while this many workers are still alive
const FRAMES = number('frames', 200, { integer: true }); // per stream before it starts again from a zero state (200: 6.4 s)
const OFFSET = 37; // stream k starts k * OFFSET frames into the audio, so streams differ
// Results must match the reference to this (largest absolute difference): the engine's CPU
// kernels give the same numbers run after run; a run given another run's buffers or state, or a
// buffer freed too early, is off by far more.
const TOLERANCE = 1e-5;
const MB = 1024 * 1024;

// A picture of three lines of "words": blocks of dark strokes of varying height on white.
function picture(width = 640, height = 480) {
  const data = new Uint8Array(width * height * 4).fill(255);
  let seed = 7;
  const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296);
  for (let line = 0; line < 3; line++) {
    const top = 80 + line * 130;
    let x = 40;
    while (x < width - 80) {
      const letters = 3 + Math.floor(random() * 5);
      for (let l = 0; l < letters && x < width - 40; l++) {
        const h = 30 + Math.floor(random() * 20);
        for (let y = top + 50 - h; y < top + 50; y++) {
          for (let dx = 0; dx < 6; dx++) data.fill(20, ((y * width) + x + dx) * 4, ((y * width) + x + dx) * 4 + 3);
        }
        x += 12;
      }
      x += 30;
    }
  }
  return { width, height, data };
}

const run = (session, inputs) =>
  new Promise((resolve, reject) => session.Run(inputs, (err, out) => (err ? reject(err) : resolve(out))));

function largestDifference(buffer, reference) {
  const values = new Float32Array(buffer);
  if (values.length !== reference.length) return Infinity;
  let worst = 0;
  for (let i = 0; i < values.length; i++) worst = Math.max(worst, Math.abs(values[i] - reference[i]));
  return worst;
}

function threads() {
  return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
}

// Runs inside each worker thread: a detection session of its own, `runs` runs of fresh copies
// of the picture, each result compared with the reference map (shared memory, not copied).
function workerBody() {
  const { parentPort, workerData: w } = require('node:worker_threads');
  const { OrtSession } = require(w.addon);
  const session = new OrtSession(w.model);
  const reference = new Float32Array(w.reference);
  for (let i = 0; i < w.runs; i++) {
    session.Run({ [w.input]: { data: new Float32Array(w.data), shape: w.shape } }, (err, out) => {
      let worst = Infinity;
      if (!err && out[w.output].byteLength === reference.byteLength) {
        const values = new Float32Array(out[w.output]);
        worst = 0;
        for (let k = 0; k < values.length; k++) worst = Math.max(worst, Math.abs(values[k] - reference[k]));
      }
      parentPort.postMessage({ ok: worst <= w.tolerance, error: err && err.message });
    });
  }
  parentPort.postMessage('queued');
}

async function references() {
  const det = new OrtSession(modelPath('ppocr-v4-det'));
  const rec = new OrtSession(modelPath('ppocr-v4-rec'));
  const vadModel = modelPath('silero-vad-v5');
  const vadSession = new OrtSession(vadModel);
  const [detIn] = Object.keys(det.GetInputsInfo());
  const [detOut] = Object.keys(det.GetOutputsInfo());
  const [recIn] = Object.keys(rec.GetInputsInfo());
  const [recOut] = Object.keys(rec.GetOutputsInfo());
  const image = picture();
  const input = detectionInput(image);
  const detRef = new Float32Array(new SharedArrayBuffer(input.mapWidth * input.mapHeight * 4));
  detRef.set(new Float32Array((await run(det, { [detIn]: { data: input.data, shape: input.shape } }))[detOut]));
  const boxes = boxesFromMap(detRef, { ...input, imageWidth: image.width, imageHeight: image.height });
  if (boxes.length === 0) throw new Error('soak: the detection model found no box in the test picture');
  const strips = [];
  for (const { box } of boxes.slice(0, 6)) {
    const strip = recognitionInput(image, box, { height: rec.GetInputsInfo()[recIn].shape[2] });
    strips.push({ strip, reference: new Float32Array((await run(rec, { [recIn]: { data: strip.data, shape: strip.shape } }))[recOut]) });
  }
  const frames = vad.makeFrames(FRAMES + OFFSET * (STREAMS - 1));
  const streams = [];
  for (let k = 0; k < STREAMS; k++) {
    const mine = frames.subarray(k * OFFSET * vad.FRAME_LENGTH, (k * OFFSET + FRAMES) * vad.FRAME_LENGTH);
    const { probs } = await vad.streamFrames(vadSession, mine, FRAMES);
    streams.push({ frames: mine, probs });
  }
  // The workers' picture is smaller, so that their runs (up to WORKERS_AT_MOST * --worker-runs
  // queued at once; a terminated worker's queued runs still execute) do not starve the rest.
  const small = detectionInput(picture(320, 160));
  const smallRef = new Float32Array(new SharedArrayBuffer(small.mapWidth * small.mapHeight * 4));
  smallRef.set(new Float32Array((await run(det, { [detIn]: { data: small.data, shape: small.shape } }))[detOut]));
  return { det, rec, vadSession, vadModel, detIn, detOut, recIn, recOut, input, detRef, strips, streams, small, smallRef };
}

(async () => {
  const t0 = Date.now();
  const ref = await references();
  const referencesS = (Date.now() - t0) / 1000;
  const vadBytes = fs.readFileSync(ref.vadModel);
  const counts = { det: 0, rec: 0, frames: 0, churned: 0, workers: 0, workerResults: 0, terminatedInFlight: 0 };
  const failures = [];
  const wrong = (what) => failures.length < 20 && failures.push(what);
  let stop = false;
  let churnAlive = 0;
  // The most churned sessions alive at once between two samples (each sample forces a collection)
  // and over the whole load: what dropped sessions pile up to while only V8 decides to collect.
  let churnMost = 0;
  let churnMostEver = 0;
  const collected = new FinalizationRegistry(() => churnAlive--);
  const sr = () => ({ data: BigInt64Array.of(BigInt(vad.SAMPLE_RATE)), shape: [] });
  const frameInputs = (stream, f, state) => ({
    input: { data: stream.frames.slice(f * vad.FRAME_LENGTH, (f + 1) * vad.FRAME_LENGTH), shape: [1, vad.FRAME_LENGTH] },
    state: { data: state, shape: [2, 1, 128] },
    sr: sr(),
  });
  const loops = [];

  // OCR: detection, then the recognition of every strip at once, back to back.
  loops.push((async () => {
    while (!stop) {
      const out = await run(ref.det, { [ref.detIn]: { data: new Float32Array(ref.input.data), shape: ref.input.shape } });
      counts.det++;
      if (!(largestDifference(out[ref.detOut], ref.detRef) <= TOLERANCE)) wrong(`detection run ${counts.det} differs from the reference`);
      await Promise.all(ref.strips.map(async ({ strip, reference }, i) => {
        const got = await run(ref.rec, { [ref.recIn]: { data: new Float32Array(strip.data), shape: strip.shape } });
        counts.rec++;
        if (!(largestDifference(got[ref.recOut], reference) <= TOLERANCE)) wrong(`recognition of strip ${i} differs from the reference`);
      }));
    }
  })());

  // VAD: every stream on the one session, its state carried from frame to frame.
  for (const [k, stream] of ref.streams.entries()) {
    loops.push((async () => {
      while (!stop) {
        let state = new Float32Array(2 * 128);
        for (let f = 0; f < FRAMES && !stop; f++) {
          const out = await run(ref.vadSession, frameInputs(stream, f, state));
          counts.frames++;
          const p = new Float32Array(out.output)[0];
          if (!(Math.abs(p - stream.probs[f]) <= TOLERANCE)) wrong(`stream ${k} frame ${f}: probability ${p}, reference ${stream.probs[f]}`);
          state = new Float32Array(out.stateN);
        }
      }
    })());
  }

  // Churn: a session from bytes, one run (stream 0's first frame), dropped.
  const churn = setInterval(() => {
    const s = new OrtSession(vadBytes);
    collected.register(s, null);
    churnAlive++;
    churnMost = Math.max(churnMost, churnAlive);
    churnMostEver = Math.max(churnMostEver, churnAlive);
    s.Run(frameInputs(ref.streams[0], 0, new Float32Array(256)), (err, out) => {
      counts.churned++;
      const p = err ? NaN : new Float32Array(out.output)[0];
      if (!(Math.abs(p - ref.streams[0].probs[0]) <= TOLERANCE)) wrong(`a churned session's run: ${err ? err.message : p}`);
    });
  }, CHURN_MS);

  // Workers, terminated with their runs in flight: after 0 to 300 ms (in turn) from the moment
  // their runs are queued, or at their first result, whichever comes first.
  const alive = new Set();
  const workerData = {
    addon: harness.ADDON, model: modelPath('ppocr-v4-det'), input: ref.detIn, output: ref.detOut, runs: WORKER_RUNS,
    data: ref.small.data, shape: ref.small.shape, reference: ref.smallRef.buffer, tolerance: TOLERANCE,
  };
  const workerTick = setInterval(() => {
    if (alive.size >= WORKERS_AT_MOST) return;
    const n = counts.workers++;
    const w = new Worker(`(${workerBody})()`, { eval: true, workerData });
    alive.add(w);
    let results = 0;
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      if (results < WORKER_RUNS) counts.terminatedInFlight++;
      w.terminate();
    };
    let timer = null;
    w.on('message', (m) => {
      if (m === 'queued') return void (timer = setTimeout(end, (n * 37) % 300));
      results++;
      counts.workerResults++;
      if (!m.ok) wrong(`worker ${n}: ${m.error || 'a detection result differs from the reference'}`);
      if (results === 1) { clearTimeout(timer); end(); }
    });
    w.on('error', (e) => wrong(`worker ${n} raised ${e && e.stack}`));
    w.on('exit', (code) => {
      clearTimeout(timer);
      alive.delete(w);
      if (code !== 0 && code !== 1) wrong(`worker ${n} exited with code ${code}`);
    });
  }, WORKER_MS);

  // Samples, printed as they are taken.
  const samples = [];
  const allocator = [process.env.MALLOC_ARENA_MAX && `MALLOC_ARENA_MAX=${process.env.MALLOC_ARENA_MAX}`,
    /jemalloc/.test(process.env.LD_PRELOAD || '') && 'jemalloc preloaded'].filter(Boolean).join(', ') || 'default';
  console.log(`soak: ${SECONDS} s, a sample every ${EVERY_S} s; allocator: ${allocator}; ${require('node:os').availableParallelism()} cores; work pool ${process.env.UV_THREADPOOL_SIZE} threads; ` +
    `${STREAMS} VAD streams, a churned session every ${CHURN_MS} ms, a worker every ${WORKER_MS} ms (${WORKER_RUNS} detection runs each)`);
  const live = engineCounts.enabled() ? '   engine alive: sessions/values/envs   malloc in use/free kept MiB, arenas' : '';
  console.log(`  time s   rss MiB   threads   V8 heap MiB   buffers MiB   det   rec   VAD frames   churned (alive, most)   workers${live}`);
  let last = { ...counts };
  // A collection, then two turns of the event loop for the finalizers it scheduled (they release
  // the dropped sessions), then the figures: what is kept, not what merely awaits collection.
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  async function sample(periodic = true) {
    const most = churnMost;
    churnMost = churnAlive;
    global.gc();
    await turn();
    await turn();
    const m = process.memoryUsage();
    const s = { t: (Date.now() - tStart) / 1000, rss: m.rss / MB, threads: threads(), heap: m.heapUsed / MB, buffers: (m.external + m.arrayBuffers) / MB };
    samples.push(s);
    const engine = engineCounts.enabled() ? engineCounts.read() : null;
    let engineText = '';
    if (engine) {
      const { session, value, env } = engine.objects;
      const h = engine.heap;
      engineText = `   ${`${session.live}/${value.live}/${env.live}`.padStart(33)}   ` +
        (h ? `${(h.inUse / MB).toFixed(0)}/${(h.freeKept / MB).toFixed(0)}, ${h.arenas}` : '-');
    }
    console.log(`${s.t.toFixed(0).padStart(8)}   ${s.rss.toFixed(1).padStart(7)}   ${String(s.threads).padStart(7)}   ${s.heap.toFixed(1).padStart(11)}   ` +
      `${s.buffers.toFixed(1).padStart(11)}   ${String(counts.det).padStart(3)}   ${String(counts.rec).padStart(3)}   ` +
      `${String(counts.frames).padStart(10)}   ${`${counts.churned} (${churnAlive}, ${most})`.padStart(21)}   ${String(counts.workers).padStart(7)}${engineText}`);
    for (const key of ['det', 'frames', 'churned', 'workers']) {
      if (periodic && samples.length > 1 && counts[key] === last[key]) wrong(`no progress in ${key} between ${samples[samples.length - 2].t.toFixed(0)} s and ${s.t.toFixed(0)} s`);
    }
    last = { ...counts };
  }
  const tStart = Date.now();
  await sample();
  const sampler = setInterval(sample, EVERY_S * 1000);
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
  clearInterval(sampler);
  await sample(false);

  // The end: every part stops, what is in flight finishes, every session is dropped and collected.
  stop = true;
  clearInterval(churn);
  clearInterval(workerTick);
  for (const w of alive) w.terminate();
  await Promise.all(loops);
  const tStop = Date.now();
  const deadline = Date.now() + 30000;
  while ((alive.size || churnAlive) && Date.now() < deadline) {
    global.gc();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  delete ref.det;
  delete ref.rec;
  delete ref.vadSession;

  const half = samples.find((s) => s.t >= SECONDS / 2) || samples[samples.length - 1];
  const end = samples[samples.length - 1];
  const first = samples[0];
  const second = samples.filter((s) => s.t >= half.t);
  const verdict = secondHalfGrowth(samples, SECONDS);
  const growth = verdict.growth;
  console.log(`${counts.det} detection and ${counts.rec} recognition runs, ${counts.frames} VAD frames, ${counts.churned} churned sessions, ` +
    `${counts.workers} workers (${counts.terminatedInFlight} terminated with runs in flight, ${counts.workerResults} results); ` +
    `references ${referencesS.toFixed(1)} s, load ${((tStop - tStart) / 1000).toFixed(1)} s, ending ${((Date.now() - tStop) / 1000).toFixed(1)} s`);
  console.log(`rss: ${first.rss.toFixed(0)} MiB at the start, ${half.rss.toFixed(0)} MiB at ${half.t.toFixed(0)} s, ${end.rss.toFixed(0)} MiB at the end; ` +
    `first half ${signed(half.rss - first.rss)} MiB, second half ${signed(end.rss - half.rss)} MiB`);
  console.log(`second half's growth: ${signed(growth)} MiB (${verdict.how}: ${verdict.from.toFixed(0)} -> ${verdict.to.toFixed(0)} MiB; bound ${BOUND_MB} MiB)`);
  console.log(`threads over the second half: ${Math.min(...second.map((s) => s.threads))} to ${Math.max(...second.map((s) => s.threads))}`);
  console.log(`churned sessions alive at once, collected by V8 on its own between the samples: at most ${churnMostEver}`);
  if (alive.size) wrong(`${alive.size} workers did not exit`);
  if (churnAlive) wrong(`${churnAlive} churned sessions were never collected`);
  if (engineCounts.enabled()) {
    const left = await engineCounts.settled(async () => { global.gc(); await new Promise((r) => setTimeout(r, 50)); });
    console.log(`engine objects at the end: ${engineCounts.describe(left)}`);
    for (const [kind, c] of Object.entries(left)) if (c.live !== 0) wrong(`${c.live} engine ${kind} objects outlived their session or run`);
  }
  if (growth > BOUND_MB) {
    wrong(`resident memory grew by ${growth.toFixed(1)} MiB over the second half ` +
      '(with glibc, see docs/memory.md: MALLOC_ARENA_MAX=2 or jemalloc)');
  }
  if (failures.length) {
    console.error(`soak: FAILED: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('soak: ok, every result matched its reference and the second half stayed flat');
  process.exit(0);
})().catch((err) => {
  console.error(`soak: FAILED: ${err.stack}`);
  process.exit(1);
});

function signed(v) {
  return `${v >= 0 ? '+' : ''}${v.toFixed(1)}`;
}
