'use strict';
// The streamed small-model benchmark: Silero VAD v5, one 576-sample frame per run with the model's
// state carried from run to run, through the add-on and driven from C++ (build/bench/native_stream)
// on the same frames in the same run; then where the add-on's time per frame goes
// (bench/stream-trace.js).
//
//   node bench/stream.js                  full run: table on stdout, bench/results/stream.json
//   node bench/stream.js --smoke          a few frames of everything (CI): bench/results/smoke/
//   node bench/stream.js --addon A --addon B
//                                         several builds of the add-on in the same rounds (anything
//                                         require() takes: a .node file, or a checkout as in
//                                         bench/run.js), e.g. the previous source and the current one
//                                         built by bench/build-addon-at.sh
//
// Needs build/onnx_cpu_session.node and build/bench/ (both built by scripts/source-build/build.sh);
// bench/bench.sh does all of it. What each figure means: bench/README.md.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { parseArgs } = require('node:util');
const { modelPath } = require('../examples/lib/models');
const { FRAME_LENGTH, makeFrames, writeFrames, streamFrames, largestDifference } = require('./vad-stream');
const { breakdown, PARTS, DETAILS } = require('./stream-trace');
const { poolRoundTrip } = require('./floor');
const { median, percentile } = require('./measure');

const ROOT = path.join(__dirname, '..');
const NATIVE = path.join(ROOT, 'build', 'bench', 'native_stream');
const TOLERANCE = 1e-5;

const { values: args } = parseArgs({
  options: { smoke: { type: 'boolean', default: false }, addon: { type: 'string', multiple: true } },
});
const SMOKE = args.smoke;
const ADDONS = (args.addon && args.addon.length ? args.addon : [path.join(ROOT, 'build', 'onnx_cpu_session.node')]).map(
  (file) => path.resolve(file),
);
const RESULTS = path.join(__dirname, 'results', SMOKE ? 'smoke' : '');
const COUNTS = SMOKE
  ? { frames: 200, warmupRounds: 1, rounds: 2, traceRounds: 1 }
  : { frames: 1000, warmupRounds: 2, rounds: 9, traceRounds: 5 };

function log(text) {
  process.stderr.write(`bench stream: ${text}\n`);
}

// build/bench/native_stream in its serve mode: one command per line, one JSON line per answer.
class NativeStream {
  constructor(model, framesFile, extra = []) {
    this.child = spawn(NATIVE, ['--model', model, '--frames', framesFile, '--frame-length', String(FRAME_LENGTH), ...extra], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    this.failure = null;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (!next) return;
      const value = JSON.parse(line);
      if (value.error) next.reject(new Error(`native_stream: ${value.error}`));
      else next.resolve(value);
    });
    const fail = (text) => {
      this.failure = new Error(text);
      for (const w of this.waiting.splice(0)) w.reject(this.failure);
    };
    this.child.on('exit', (code, signal) => fail(`native_stream exited (code ${code}, signal ${signal})`));
    this.child.on('error', (e) => fail(`native_stream could not start: ${e.message}`));
    this.ready = this.answer();
  }

  answer() {
    return new Promise((resolve, reject) => {
      if (this.failure) reject(this.failure);
      else this.waiting.push({ resolve, reject });
    });
  }

  async command(text) {
    await this.ready;
    const answer = this.answer();
    this.child.stdin.write(`${text}\n`);
    return answer;
  }

  async close() {
    if (this.failure) return;
    const gone = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end('quit\n');
    await gone;
  }
}

// Median per-frame figures of one streamed pass through the add-on (ns).
function addonFigures(result) {
  const n = result.probs.length;
  const cycle = [];
  const roundTrip = [];
  for (let k = 0; k < n; k++) {
    cycle.push(Number(result.call[k + 1] - result.call[k]));
    roundTrip.push(Number(result.callback[k] - result.call[k]));
  }
  return { cycleNs: median(cycle), roundTripNs: median(roundTrip), probs: result.probs };
}

function checkSame(label, probs, reference) {
  const worst = largestDifference(probs, reference);
  if (!(worst <= TOLERANCE)) {
    throw new Error(`${label}: probabilities differ from the native ones by up to ${worst} (tolerance ${TOLERANCE})`);
  }
  return worst;
}

const summary = (values) => ({ median: median(values), p25: percentile(values, 25), p75: percentile(values, 75) });

async function main() {
  fs.mkdirSync(RESULTS, { recursive: true });
  const started = new Date();
  const model = modelPath('silero-vad-v5', { log });
  const { OrtSession } = require(ADDONS[0]);
  const probe = new OrtSession(model).GetInputsInfo();
  for (const name of ['input', 'state', 'sr']) {
    if (!probe[name]) throw new Error(`the model has no input "${name}" (inputs: ${Object.keys(probe).join(', ')})`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-stream-'));
  const framesFile = path.join(work, 'frames.f32');
  const frames = makeFrames(COUNTS.frames);
  writeFrames(framesFile, frames);
  const sessions = ADDONS.map((file) => ({ file, session: new (require(file).OrtSession)(model) }));
  // The native side: the engine's defaults (as in the add-on), and, as evidence only, its intra-op
  // pool reduced to the calling thread.
  const natives = { engineDefault: new NativeStream(model, framesFile), oneThread: new NativeStream(model, framesFile, ['--intra-threads', '1']) };
  const machine = {
    cores: os.availableParallelism(), cpu: os.cpus()[0] ? os.cpus()[0].model : 'unknown', node: process.version,
    date: started.toISOString(), loadAverage: os.loadavg().map((v) => Number(v.toFixed(2))),
    uvThreadpoolSize: Number(process.env.UV_THREADPOOL_SIZE) || 4,
  };
  log(`${SMOKE ? 'smoke pass' : 'full run'}: ${COUNTS.frames} frames per round, ${COUNTS.rounds} rounds, ${ADDONS.length} add-on build(s)`);
  const results = { machine, smoke: SMOKE, frames: COUNTS.frames, frameLength: FRAME_LENGTH, addons: ADDONS };
  const N = COUNTS.frames;
  // Native variants measured in every round; `pause` idles as long as the first add-on build's
  // cycle exceeds the native engine run, measured just before; `handoff4Busy` keeps the caller busy
  // after each frame as long as the add-on's JavaScript thread is (from the breakdown).
  const VARIANTS = [
    { key: 'seq', native: 'engineDefault', command: () => `seq ${N}` },
    { key: 'handoff1', native: 'engineDefault', command: () => `handoff 1 ${N}` },
    { key: 'handoff4', native: 'engineDefault', command: () => `handoff 4 ${N}` },
    { key: 'pause', native: 'engineDefault', command: (pauseUs) => `pause ${N} ${pauseUs}` },
    { key: 'handoff4Busy', native: 'engineDefault', command: (_, busy) => `handoff 4 ${N} ${busy}` },
    { key: 'oneThreadSeq', native: 'oneThread', command: () => `seq ${N}` },
    { key: 'oneThreadHandoff4', native: 'oneThread', command: () => `handoff 4 ${N}` },
    { key: 'oneThreadPause', native: 'oneThread', command: (pauseUs) => `pause ${N} ${pauseUs}` },
  ];
  try {
    log('warm-up');
    for (let w = 0; w < COUNTS.warmupRounds; w++) {
      for (const { session } of sessions) await streamFrames(session, frames, N);
      for (const v of VARIANTS) await natives[v.native].command(v.command(0, 0));
    }
    // The native probabilities, the same in every round and every variant.
    const reference = (await natives.engineDefault.command(`seq ${N}`)).probs;

    // Breakdown first, in child processes with the tracing shim, the builds alternating.
    log('breakdown (traced child processes)');
    const traced = ADDONS.map(() => []);
    const passes = SMOKE ? 1 : 2;
    for (let p = 0; p < passes; p++) {
      ADDONS.forEach((addon, i) => {
        const b = breakdown({ addon, model, framesFile, frames: N, warmup: 1, rounds: COUNTS.traceRounds });
        checkSame(`traced add-on ${addon}`, b.probs, reference);
        // The same child without the shim: what the tracing itself costs per frame.
        b.untracedCycleNs = breakdown({ addon, model, framesFile, frames: N, warmup: 1, rounds: COUNTS.traceRounds, traced: false });
        traced[i].push(b);
      });
    }
    results.breakdown = traced.map((list) => ({
      medians: Object.fromEntries([...PARTS, ...DETAILS, 'cycle'].map((p) => [p, median(list.map((b) => b.medians[p]))])),
      frames: list.reduce((s, b) => s + b.frames, 0),
      poolThreads: Math.max(...list.map((b) => b.poolThreads)),
      untracedCycleNs: median(list.map((b) => b.untracedCycleNs)),
    }));
    // The JavaScript thread's own time per frame on the critical path, for the busy hand-off.
    const m0 = results.breakdown[0].medians;
    // (A build whose outputs part is not separable counts it in the way back.)
    const busyUs = Math.round((m0.runCall + (m0.outputs || 0) + m0.streamGlue) / 1e3);
    results.busyHandoffUs = busyUs;

    // Interleaved rounds: each add-on build, the work pool's own round trip, then every native
    // variant.
    log('rounds');
    const perAddon = sessions.map(() => ({ cycle: [], roundTrip: [], paired: [] }));
    const floor = [];
    const nat = Object.fromEntries(VARIANTS.map((v) => [v.key, { cycle: [], run: [], queue: [], back: [], gap: [] }]));
    let worstDifference = 0;
    for (let r = 0; r < COUNTS.rounds; r++) {
      // The builds take turns at going first.
      const figures = [];
      const order = sessions.map((_, i) => i);
      if (r % 2) order.reverse();
      for (const i of order) figures[i] = addonFigures(await streamFrames(sessions[i].session, frames, N));
      floor.push(await poolRoundTrip(N));
      let seq = null;
      for (const v of VARIANTS) {
        const pauseUs = seq ? Math.max(0, Math.round((figures[0].cycleNs - seq.runNs) / 1e3)) : 0;
        const answer = await natives[v.native].command(v.command(pauseUs, busyUs));
        if (!seq) seq = answer;
        checkSame(`native ${v.key}`, answer.probs, seq.probs);
        const into = nat[v.key];
        into.cycle.push(answer.cycleNs);
        into.run.push(answer.runNs);
        into.gap.push(answer.cycleNs - answer.runNs);
        if (answer.queueNs !== undefined) {
          into.queue.push(answer.queueNs);
          into.back.push(answer.backNs);
        }
      }
      figures.forEach((f, i) => {
        worstDifference = Math.max(worstDifference, checkSame(`add-on ${ADDONS[i]}, round ${r}`, f.probs, seq.probs));
        perAddon[i].cycle.push(f.cycleNs);
        perAddon[i].roundTrip.push(f.roundTripNs);
        perAddon[i].paired.push(f.cycleNs / seq.cycleNs);
      });
    }
    results.largestProbabilityDifference = worstDifference;
    results.native = Object.fromEntries(
      Object.entries(nat).map(([k, v]) => [k, Object.fromEntries(Object.entries(v).filter(([, l]) => l.length).map(([f, l]) => [f, summary(l)]))]),
    );
    results.poolFloor = summary(floor);
    results.addon = perAddon.map((a, i) => ({
      file: ADDONS[i], cycle: summary(a.cycle), roundTrip: summary(a.roundTrip), pairedRatio: summary(a.paired),
    }));
  } finally {
    for (const n of Object.values(natives)) await n.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
  results.table = table(results);
  fs.writeFileSync(path.join(RESULTS, 'stream.json'), JSON.stringify(results, null, 2) + '\n');
  process.stdout.write(results.table + '\n');
  log(`wrote ${path.relative(ROOT, path.join(RESULTS, 'stream.json'))} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

function table(results) {
  const m = results.machine;
  const us = (ns) => (Number.isFinite(ns) ? (ns / 1e3).toFixed(1) : '-');
  const spread = (s) => `${us(s.median)} (${us(s.p25)}-${us(s.p75)})`;
  const label = (file) => (path.relative(ROOT, file).startsWith('..') ? file : path.relative(ROOT, file));
  const n = results.native;
  const lines = [
    `Silero VAD v5, streamed: ${results.frames} frames of ${results.frameLength} samples per round, state carried; ` +
      `${m.date}, ${m.cores} cores (${m.cpu}), Node ${m.node}, load average ${m.loadAverage.join(' ')}, ` +
      `UV_THREADPOOL_SIZE=${m.uvThreadpoolSize}, engine intra-op pool at its default on both sides`,
    `probabilities: add-on and native agree to ${results.largestProbabilityDifference.toExponential(1)} (tolerance ${TOLERANCE})`,
    '',
    'per frame, us: median of the round medians (p25-p75 over rounds)',
    ...results.addon.map(
      (a) =>
        `  add-on ${label(a.file)}: cycle ${spread(a.cycle)}, Run call -> callback ${spread(a.roundTrip)}; ` +
        `paired ratio to native ${a.pairedRatio.median.toFixed(2)} (${a.pairedRatio.p25.toFixed(2)}-${a.pairedRatio.p75.toFixed(2)})`,
    ),
    ...[
      ['seq', 'native, back to back on one thread'],
      ['handoff1', 'native, each frame handed to 1 waiting thread'],
      ['handoff4', 'native, each frame handed to one of 4 waiting threads'],
      ['pause', 'native, one thread idle between frames'],
      ['handoff4Busy', `native, handed to one of 4 threads, caller then busy ${results.busyHandoffUs} us`],
      ['oneThreadSeq', 'native, engine intra-op pool of 1 (evidence only), back to back'],
      ['oneThreadHandoff4', 'native, intra-op pool of 1, handed to one of 4 threads'],
      ['oneThreadPause', 'native, intra-op pool of 1, idle between frames'],
    ].map(([key, text]) => {
      const v = n[key];
      const extra = v.queue ? `, queue ${spread(v.queue)}, way back ${spread(v.back)}` : '';
      const idle = key.toLowerCase().includes('pause') ? `, idle ${spread(v.gap)}` : '';
      return `  ${text}: cycle ${spread(v.cycle)}, engine run ${spread(v.run)}${extra}${idle}`;
    }),
    `  work-pool floor (fs.fstat round trip, no add-on, no engine): ${spread(results.poolFloor)}`,
  ];
  if (results.breakdown) {
    const names = {
      runCall: 'JS: Run call (inputs read, work queued)', queueWait: 'queue wait (to the engine on a pool thread)',
      engineRun: 'engine run (pool thread)', wayBack: 'way back (to the completion on the JS thread; to the callback where outputs is -)',
      outputs: 'JS: outputs built, callback entered', streamGlue: 'JS: stream glue (to the next Run call)',
      cycle: 'cycle (Run call to the next Run call)',
      queueing: 'detail, JS: from the last input tensor to Run returned',
      afterCallback: 'off the path, JS: after the callback (worker destroyed)',
    };
    const nativeOf = {
      queueWait: us(n.handoff4.queue.median), engineRun: `${us(n.seq.run.median)} / ${us(n.handoff4.run.median)}`,
      wayBack: us(n.handoff4.back.median), cycle: `${us(n.seq.cycle.median)} / ${us(n.handoff4.cycle.median)}`,
    };
    const head = ['part (traced, medians)', ...results.breakdown.map((_, i) => label(results.addon[i].file)), 'native (back to back / handed to 4 threads)'];
    const rows = [...PARTS, 'cycle', ...DETAILS].map((p) => [names[p], ...results.breakdown.map((b) => us(b.medians[p])), nativeOf[p] || '-']);
    rows.splice(PARTS.length + 1, 0, ['cycle, the same child without the shim', ...results.breakdown.map((b) => us(b.untracedCycleNs)), '-']);
    const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
    const line = (r) => '| ' + r.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
    lines.push('', `breakdown per frame, us (${results.breakdown[0].frames} traced frames per build):`, line(head),
      '|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|', ...rows.map(line));
  }
  return lines.join('\n');
}

main().catch((e) => {
  console.error(`bench stream: failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
