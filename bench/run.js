'use strict';
// Benchmarks of the add-on against the engine driven directly from C++ (build/native_baseline),
// on the same machine, in the same run, alternating the two after a warm-up.
//
//   node bench/run.js            full run: table on stdout, bench/results/latest.json, scaling.svg
//   node bench/run.js --smoke    a few runs of every scenario (CI): bench/results/smoke/...
//   node bench/run.js --addon DIR   measure the add-on built in another checkout (DIR/build/...),
//                                   e.g. a patched copy, against the same native baseline
//
// Needs build/onnx_cpu_session.node and build/native_baseline (bench/bench.sh builds them); the
// detection model is fetched and checked on first use (examples/lib/models.js). What each figure means: bench/README.md.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const ROOT = path.join(__dirname, '..');
const argValue = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const ADDON_DIR = path.resolve(argValue('--addon') || ROOT);
const { OrtSession } = require(ADDON_DIR);
const { inputsFor, checksum } = require('./inputs');
const { sequential, inFlight, median, percentile } = require('./measure');
const { NativeBaseline, runOnce } = require('./native');
const { scalingChart } = require('./chart');
const { poolRoundTrip, poolThroughput } = require('./floor');
const { withoutShapesAddon, shapesCost, shapesRows } = require('./shapes-cost');
const { floorModule, poolSide, smallRuns, smallRunsRows } = require('./small-runs');
const { modelPath } = require('../examples/lib/models');

const SMOKE = process.argv.includes('--smoke');
const RESULTS = path.join(__dirname, 'results', SMOKE ? 'smoke' : ADDON_DIR === ROOT ? '' : 'other-addon');
const TINY_MODEL = path.join(ROOT, 'test', 'fixtures', 'add.onnx');
const IDENTITY_MODEL = path.join(ROOT, 'test', 'fixtures', 'identity.onnx');
const DETECTION_DIMS = { x: [1, 3, 640, 640] };
const POOL_SIZE = Number(process.env.UV_THREADPOOL_SIZE) || 4;
const IN_FLIGHT_STEPS = [1, 2, 4, 8, 16, 64];

// Run counts: the full run, and the smoke pass (seconds).
const COUNTS = SMOKE
  ? {
      tinyWarmup: 200, tinySeqRuns: 500, tinySeqRounds: 2, tinyFlightRuns: 2000, tinyFlightRounds: 2,
      detWarmup: 1, detRounds: 2, eldRuns: 2, growthWarmup: 2000, growthRuns: 5000,
      identityElements: 4 * 1024 * 1024, scaleTinyRuns: 500, scaleTinyRounds: 1, scaleDetRuns: () => 2,
      scaleSteps: [1, 4],
    }
  : {
      tinyWarmup: 5000, tinySeqRuns: 5000, tinySeqRounds: 7, tinyFlightRuns: 20000, tinyFlightRounds: 7,
      detWarmup: 3, detRounds: 41, eldRuns: 16, growthWarmup: 20000, growthRuns: 100000,
      identityElements: 64 * 1024 * 1024, scaleTinyRuns: 10000, scaleTinyRounds: 3,
      scaleDetRuns: (c) => Math.max(8, c), scaleSteps: IN_FLIGHT_STEPS,
    };

const nativeThreadsFor = (inFlightCount) => Math.min(inFlightCount, POOL_SIZE);
const us = (ns) => ns / 1e3;
const ms = (ns) => ns / 1e6;
const MB = 1024 * 1024;

function log(text) {
  process.stderr.write(`bench: ${text}\n`);
}

function checkSame(label, addonSum, nativeSum) {
  const tolerance = 1e-5 * Math.max(1, Math.abs(nativeSum));
  if (!(Math.abs(addonSum - nativeSum) <= tolerance)) {
    throw new Error(`${label}: the add-on's output (checksum ${addonSum}) differs from the native one (${nativeSum})`);
  }
}

function loadSession(model) {
  return new OrtSession(model);
}

function memoryChild(args) {
  const out = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'memory-child.js'), ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    maxBuffer: 1 << 20,
  });
  return JSON.parse(out.trim().split('\n').pop());
}

// One run at a time: per-run medians of each round, alternating add-on and native rounds (and,
// when `floor` is given, the work pool's own round trip between the two, measured the same way).
async function oneAtATime(session, inputs, native, rounds, runs, floor) {
  const addon = [];
  const base = [];
  const floors = [];
  let addonSum = 0;
  let nativeSum = 0;
  for (let r = 0; r < rounds; r++) {
    const a = await sequential(session, inputs, runs);
    addon.push(median(a.times));
    addonSum = checksum(a.last);
    if (floor) floors.push(await floor(runs));
    const n = await native.sequential(runs);
    base.push(n.medianNs);
    nativeSum = n.checksum;
  }
  // Ratio of each round's add-on figure to the native figure measured right after it: its spread
  // shows how noisy the machine was.
  const paired = addon.map((a, i) => a / base[i]);
  return {
    addonNs: median(addon), nativeNs: median(base), addonRounds: addon, nativeRounds: base, addonSum, nativeSum,
    pairedRatio: { p25: percentile(paired, 25), median: median(paired), p75: percentile(paired, 75) },
    ...(floor ? { poolFloorNs: median(floors) } : {}),
  };
}

// `inFlightCount` runs in flight from JavaScript against native with min(inFlightCount, pool) threads.
async function manyInFlight(session, inputs, native, inFlightCount, rounds, runs, floor) {
  const addon = [];
  const base = [];
  const floors = [];
  let addonSum = 0;
  let nativeSum = 0;
  const threads = nativeThreadsFor(inFlightCount);
  for (let r = 0; r < rounds; r++) {
    const a = await inFlight(session, inputs, inFlightCount, runs);
    addon.push(a.perRunNs);
    addonSum = checksum(a.last);
    if (floor) floors.push(await floor(inFlightCount, runs));
    const n = await native.concurrent(threads, runs);
    base.push(n.perRunNs);
    nativeSum = n.checksum;
  }
  return {
    inFlight: inFlightCount, nativeThreads: threads, runs,
    addonNs: median(addon), nativeNs: median(base), addonRounds: addon, nativeRounds: base, addonSum, nativeSum,
    ...(floor ? { poolFloorNs: median(floors) } : {}),
  };
}

// Largest event-loop delay while detection runs are in flight and a 1 ms interval timer ticks.
// The histogram records the time between its own 1 ms ticks; the delay is that minus the 1 ms.
async function loopDelay(work) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  const ticker = setInterval(() => {}, 1);
  await new Promise((resolve) => setTimeout(resolve, 50));
  histogram.enable();
  const t0 = process.hrtime.bigint();
  await work();
  const wallNs = Number(process.hrtime.bigint() - t0);
  histogram.disable();
  clearInterval(ticker);
  const resolutionNs = 1e6;
  return {
    wallNs,
    ticks: histogram.count,
    maxDelayNs: Math.max(0, histogram.max - resolutionNs),
    p99DelayNs: Math.max(0, histogram.percentile(99) - resolutionNs),
    meanDelayNs: Math.max(0, histogram.mean - resolutionNs),
  };
}

async function main() {
  fs.mkdirSync(RESULTS, { recursive: true });
  const detectionModel = modelPath('ppocr-v4-det');
  const started = new Date();
  const machine = {
    cores: os.availableParallelism(),
    cpu: os.cpus()[0] ? os.cpus()[0].model : 'unknown',
    node: process.version,
    date: started.toISOString(),
    loadAverage: os.loadavg().map((v) => Number(v.toFixed(2))),
    uvThreadpoolSize: POOL_SIZE,
    engineIntraOpThreads: 'engine default (one per physical core), both sides',
  };
  log(`${SMOKE ? 'smoke pass' : 'full run'}: ${machine.cores} cores, UV_THREADPOOL_SIZE=${POOL_SIZE}`);
  const results = { machine, smoke: SMOKE, addon: ADDON_DIR, scenarios: {}, scaling: { tiny: [], detection: [] } };
  const S = results.scenarios;

  // Tiny Add model.
  {
    const session = loadSession(TINY_MODEL);
    const { inputs, dimArgs } = inputsFor(session);
    const native = new NativeBaseline(TINY_MODEL, dimArgs);
    try {
      log('tiny: warm-up');
      await sequential(session, inputs, COUNTS.tinyWarmup);
      await native.sequential(COUNTS.tinyWarmup);
      await inFlight(session, inputs, 64, COUNTS.tinyWarmup);
      await native.concurrent(POOL_SIZE, COUNTS.tinyWarmup);

      log('tiny: one run at a time');
      // poolFloorNs: the work pool's own round trip (fs.fstat), with no add-on, measured in the
      // same rounds: the floor under the add-on's figure on this machine.
      const seq = await oneAtATime(session, inputs, native, COUNTS.tinySeqRounds, COUNTS.tinySeqRuns, poolRoundTrip);
      checkSame('tiny', seq.addonSum, seq.nativeSum);
      S.tinySequential = {
        ...seq, runsPerRound: COUNTS.tinySeqRuns, ratio: seq.addonNs / seq.nativeNs,
        floorRatio: seq.poolFloorNs / seq.nativeNs,
      };

      log('tiny: 64 in flight');
      const flight = await manyInFlight(session, inputs, native, 64, COUNTS.tinyFlightRounds, COUNTS.tinyFlightRuns,
        poolThroughput);
      checkSame('tiny, 64 in flight', flight.addonSum, flight.nativeSum);
      S.tinyInFlight64 = {
        ...flight,
        ratio: flight.addonNs / flight.nativeNs,
        // For reference: against the native one-at-a-time figure instead.
        nativeSequentialNs: seq.nativeNs,
        ratioToNativeSequential: flight.addonNs / seq.nativeNs,
      };

      log('tiny: scaling');
      for (const c of COUNTS.scaleSteps) {
        results.scaling.tiny.push(await manyInFlight(session, inputs, native, c, COUNTS.scaleTinyRounds, COUNTS.scaleTinyRuns));
      }
    } finally {
      await native.close();
    }
  }

  // The shape each output carries: the same source built with and without it, side by side.
  const withoutShapes = withoutShapesAddon(ADDON_DIR);
  if (withoutShapes) {
    log('tiny: with and without output shapes');
    S.tinyShapes = await shapesCost({ OrtSession }, withoutShapes, TINY_MODEL, {
      warmup: COUNTS.tinyWarmup, seqRuns: COUNTS.tinySeqRuns, flightRuns: COUNTS.tinyFlightRuns,
      rounds: COUNTS.tinySeqRounds,
    });
  } else {
    log('tiny: no build without output shapes beside the add-on (OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh): skipped');
  }

  // The tiny model against the floor of the design (and the JavaScript thread's CPU per run).
  const floor = floorModule(ROOT);
  if (floor) {
    log('tiny: against the floor of the design');
    const addonSide = { label: 'add-on', runner: loadSession(TINY_MODEL) };
    const { inputs } = inputsFor(addonSide.runner);
    const floorSide = { label: 'floor (work item + engine Run + ArrayBuffer)', runner: new floor.Floor(TINY_MODEL, inputs) };
    const pool = poolSide();
    const result = await smallRuns([addonSide, pool, floorSide], TINY_MODEL, floor.threadCpuNs, {
      warmup: COUNTS.tinyWarmup, seqRuns: COUNTS.tinySeqRuns, flightRuns: COUNTS.tinyFlightRuns, rounds: COUNTS.tinySeqRounds,
    });
    pool.close();
    S.tinyFloor = result;
  } else {
    log('tiny: no build/bench/floor.node beside the add-on (OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh): skipped');
  }

  // Detection model.
  {
    const session = loadSession(detectionModel);
    const { inputs, dimArgs } = inputsFor(session, DETECTION_DIMS);
    const native = new NativeBaseline(detectionModel, dimArgs);
    try {
      log('detection: warm-up');
      await sequential(session, inputs, COUNTS.detWarmup);
      await native.sequential(COUNTS.detWarmup);

      log('detection: one run at a time');
      // One run per round, alternating, so slow drifts of the machine hit both sides alike.
      const seq = await oneAtATime(session, inputs, native, COUNTS.detRounds, 1);
      checkSame('detection', seq.addonSum, seq.nativeSum);
      S.detectionSequential = { ...seq, runsPerRound: 1, ratio: seq.addonNs / seq.nativeNs };

      log('detection: event-loop delay');
      const idle = await loopDelay(() => new Promise((resolve) => setTimeout(resolve, 1000)));
      const busy = await loopDelay(() => inFlight(session, inputs, POOL_SIZE, COUNTS.eldRuns));
      // Control: the same load run by the native baseline in its own process while this loop only
      // ticks. What it shows is the machine's share of the delay (all cores busy), not the add-on's.
      const nativeLoad = await loopDelay(() => native.concurrent(POOL_SIZE, COUNTS.eldRuns));
      S.detectionLoopDelay = { inFlight: POOL_SIZE, runs: COUNTS.eldRuns, busy, idle, nativeLoad };

      log('detection: scaling');
      for (const c of COUNTS.scaleSteps) {
        results.scaling.detection.push(await manyInFlight(session, inputs, native, c, 1, COUNTS.scaleDetRuns(c)));
      }
    } finally {
      await native.close();
    }
  }

  // Memory, each in a fresh process.
  log('memory: growth over many runs');
  const growth = memoryChild(['growth', String(COUNTS.growthRuns), String(COUNTS.growthWarmup)]);
  S.tinyMemoryGrowth = { ...growth, outsideJsHeapGrowth: growth.growth - growth.heapTotalGrowth };

  log('memory: identity peak');
  const peak = memoryChild(['peak', String(COUNTS.identityElements)]);
  const nativePeak = await runOnce(IDENTITY_MODEL, ['--dim', `x=${COUNTS.identityElements}`], ['--runs', '1', '--warmup', '0']);
  checkSame('identity', peak.checksum, nativePeak.checksum);
  S.identityPeak = {
    inputBytes: peak.inputBytes,
    addonPeakOverInput: (peak.peakRss - peak.rssBeforeInput) / peak.inputBytes,
    nativePeakOverInput: (nativePeak.peakRssKb - nativePeak.rssBeforeInputsKb) * 1024 / nativePeak.inputBytes,
    expectedOverInput: 3, // the input, the engine's output, the output's ArrayBuffer copy
    withInputCopyOverInput: 4,
    addon: peak,
    native: nativePeak,
  };

  results.table = table(results);
  fs.writeFileSync(path.join(RESULTS, 'latest.json'), JSON.stringify(results, null, 2) + '\n');
  fs.writeFileSync(path.join(RESULTS, 'scaling.svg'), chart(results));
  process.stdout.write(results.table.text + '\n');
  log(`wrote ${path.relative(ROOT, path.join(RESULTS, 'latest.json'))} and scaling.svg in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

function table(results) {
  const S = results.scenarios;
  const m = results.machine;
  const fmt = (v, digits = 2) => (Number.isFinite(v) ? v.toFixed(digits) : String(v));
  const rows = [
    ['tiny, one run at a time', `${fmt(us(S.tinySequential.addonNs))} us`, `${fmt(us(S.tinySequential.nativeNs))} us`,
      `ratio ${fmt(S.tinySequential.ratio)}; work-pool floor ${fmt(us(S.tinySequential.poolFloorNs))} us`],
    [`tiny, 64 in flight (native: ${S.tinyInFlight64.nativeThreads} threads)`, `${fmt(us(S.tinyInFlight64.addonNs))} us`,
      `${fmt(us(S.tinyInFlight64.nativeNs))} us`,
      `ratio ${fmt(S.tinyInFlight64.ratio)} (${fmt(S.tinyInFlight64.ratioToNativeSequential)} vs native 1 at a time); ` +
        `work-pool floor ${fmt(us(S.tinyInFlight64.poolFloorNs))} us`],
    ...(S.tinyShapes ? shapesRows(S.tinyShapes) : []),
    ...(S.tinyFloor ? smallRunsRows(S.tinyFloor) : []),
    ['detection, one run at a time', `${fmt(ms(S.detectionSequential.addonNs))} ms`, `${fmt(ms(S.detectionSequential.nativeNs))} ms`,
      `ratio ${fmt(S.detectionSequential.ratio, 3)}; paired ratios p25-p75 ` +
        `${fmt(S.detectionSequential.pairedRatio.p25)}-${fmt(S.detectionSequential.pairedRatio.p75)}`],
    [`detection, ${S.detectionLoopDelay.inFlight} in flight + 1 ms timer`, `${fmt(ms(S.detectionLoopDelay.busy.maxDelayNs))} ms`,
      `idle ${fmt(ms(S.detectionLoopDelay.idle.maxDelayNs))} ms; load in native process ${fmt(ms(S.detectionLoopDelay.nativeLoad.maxDelayNs))} ms`,
      `max loop delay; p99 ${fmt(ms(S.detectionLoopDelay.busy.p99DelayNs))} ms ` +
        `(idle ${fmt(ms(S.detectionLoopDelay.idle.p99DelayNs))}, native load ${fmt(ms(S.detectionLoopDelay.nativeLoad.p99DelayNs))})`],
    [`tiny, ${S.tinyMemoryGrowth.runs} runs after warm-up + GC`, `${fmt(S.tinyMemoryGrowth.growth / MB)} MB`, '-',
      `RSS growth; outside the JS heap ${fmt(S.tinyMemoryGrowth.outsideJsHeapGrowth / MB)} MB`],
    [`identity, ${fmt(S.identityPeak.inputBytes / MB, 0)} MB input`, `${fmt(S.identityPeak.addonPeakOverInput)} x input`,
      `${fmt(S.identityPeak.nativePeakOverInput)} x input`, 'peak RSS growth / input; expected 3 (4 with an input copy)'],
  ];
  const head = ['scenario', 'add-on', 'native', 'figure'];
  const cells = rows.map((r) => r.map(String));
  const widths = head.map((h, i) => Math.max(h.length, ...cells.map((r) => r[i].length)));
  const line = (r) => '| ' + r.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
  const text = [
    `${m.date}, ${m.cores} cores (${m.cpu}), Node ${m.node}, load average ${m.loadAverage.join(' ')}` +
      (results.addon === ROOT ? '' : `, add-on from ${results.addon}`),
    `threads: add-on work pool UV_THREADPOOL_SIZE=${m.uvThreadpoolSize}; engine intra-op pool: ${m.engineIntraOpThreads}`,
    line(head),
    '|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|',
    ...cells.map(line),
  ].join('\n');
  return { head, rows: cells, text };
}

function chart(results) {
  const m = results.machine;
  const point = (p) => ({ inFlight: p.inFlight, addonNs: p.addonNs, nativeNs: p.nativeNs });
  return scalingChart({
    title: 'Per-run time against runs in flight: add-on and native C++',
    note: `${m.cores} cores, ${m.date.slice(0, 10)}; add-on pool ${m.uvThreadpoolSize} threads; native runs min(in flight, ${m.uvThreadpoolSize}) threads on one session`,
    panels: [
      { title: 'tiny Add model (2x3 floats)', unit: 'us', scale: 1e3, points: results.scaling.tiny.map(point) },
      { title: 'PP-OCRv4 detection, 1x3x640x640', unit: 'ms', scale: 1e6, points: results.scaling.detection.map(point) },
    ],
  });
}

main().catch((e) => {
  console.error(`bench: failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
