'use strict';
// Where the add-on's time per streamed frame goes: a child Node.js process streams the frames with
// build/bench/librun_trace.so preloaded (engine calls timestamped, bench/run_trace.cc) and its own
// process.hrtime.bigint() marks around each Run and at each callback (the same clock); the parent
// pairs the two per frame. Nothing the add-on or JavaScript does is changed.
//
// Per frame k, along the JavaScript thread's critical path (the parts add up to the cycle):
//   run call      call_k -> Run returned to JavaScript (inputs read and their memory taken, work
//                 queued; the tensors made too, in builds that make them on this thread)
//   queue wait    -> the engine's Run entered on a pool thread (negative when the pool thread
//                 started before Run had returned; with the tensors made there, after them)
//   engine run    -> the engine's Run returned
//   way back      -> the completion's first engine call on the JavaScript thread (IsTensor)
//   outputs       -> the callback entered (outputs copied into ArrayBuffers, callback called)
// A build that takes the outputs' facts on the pool thread makes no engine call in its completion
// before the callback: its way back then runs to the callback's entry, the outputs included, and
// its outputs part is not separable (NaN).
//   stream glue   -> call_{k+1} (the callback reads the probability and the state, starts the next)
// Details: "queueing" is the part of the run call from the last input tensor made to Run's return
// (the output lists, then the work handed to the pool); a build that makes the input tensors on the
// pool thread makes none in its run call, and its queueing is not separable (NaN). "after the callback", off the path, runs
// from the next frame's Run returning to the JavaScript thread's last release of frame k's engine
// values (the worker destroyed), overlapping the next frame's queue wait and engine run.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SHIM = path.join(__dirname, '..', 'build', 'bench', 'librun_trace.so');

const PARTS = ['runCall', 'queueWait', 'engineRun', 'wayBack', 'outputs', 'streamGlue'];
const DETAILS = ['queueing', 'afterCallback'];

function median(values) {
  const sorted = Float64Array.from(values).sort();
  return sorted.length ? sorted[sorted.length >> 1] : NaN;
}

// Runs the child and returns its marks and the shim's events.
function traceChild({ addon, model, framesFile, frames, warmup, rounds, traced = true }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-trace-'));
  const traceFile = path.join(dir, 'events.txt');
  try {
    const out = execFileSync(
      process.execPath,
      [__filename, '--child', addon, model, framesFile, String(frames), String(warmup), String(rounds)],
      {
        encoding: 'utf8',
        env: traced ? { ...process.env, LD_PRELOAD: SHIM, OCS_RUN_TRACE: traceFile } : process.env,
        stdio: ['ignore', 'pipe', 'inherit'],
        maxBuffer: 256 << 20,
      },
    );
    const marks = JSON.parse(out);
    if (!traced) return { marks, events: null };
    const events = fs.readFileSync(traceFile, 'utf8').trim().split('\n').map((line) => {
      const [event, tid, ns] = line.split(' ');
      return { event, tid: Number(tid), ns: Number(ns) };
    });
    return { marks, events };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// First index in the sorted list `times` whose value is greater than t.
function firstAfter(times, t) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] > t) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Pairs the marks of each measured round with the shim's events: per frame, the parts above.
function pair({ marks, events }) {
  if (events.some((e) => e.event === 'overflow')) throw new Error('the trace buffer overflowed');
  const js = marks.pid;
  const on = (name, jsThread) =>
    events.filter((e) => e.event === name && (e.tid === js) === jsThread).map((e) => e.ns);
  const tensorCreate = on('tensor-create', true);
  const tensorsOnJs = tensorCreate.length > 0;
  const runStart = events.filter((e) => e.event === 'run-start');
  const runEnd = on('run-end', false);
  const isTensor = on('is-tensor', true);
  const completionOnJs = isTensor.length > 0;
  const valueRelease = on('value-release', true);
  const runs = marks.runs;
  if (runStart.length !== runs || runEnd.length !== runs) {
    throw new Error(`trace: ${runStart.length} engine runs started and ${runEnd.length} ended for ${runs} Run calls`);
  }
  if (runStart.some((e) => e.tid === js)) throw new Error('trace: an engine run started on the JavaScript thread');
  const parts = Object.fromEntries([...PARTS, ...DETAILS, 'cycle'].map((p) => [p, []]));
  const poolThreads = new Set();
  for (const round of marks.rounds) {
    const n = round.callback.length;
    for (let k = 0; k < n; k++) {
      const j = round.firstRun + k;
      const ranAt = runStart[j].ns;
      poolThreads.add(runStart[j].tid);
      const completion = completionOnJs ? isTensor[firstAfter(isTensor, runEnd[j])] : round.callback[k];
      if (!(completion <= round.callback[k] && completion > runEnd[j])) throw new Error(`trace: no completion found for run ${j}`);
      let lastTensor = NaN;
      if (tensorsOnJs) {
        lastTensor = tensorCreate[firstAfter(tensorCreate, round.returned[k]) - 1];
        if (!(lastTensor > round.call[k])) throw new Error(`trace: no input tensor made in Run call ${j}`);
      }
      parts.runCall.push(round.returned[k] - round.call[k]);
      parts.queueWait.push(ranAt - round.returned[k]);
      parts.engineRun.push(runEnd[j] - ranAt);
      parts.wayBack.push(completion - runEnd[j]);
      parts.outputs.push(completionOnJs ? round.callback[k] - completion : NaN);
      parts.streamGlue.push(round.call[k + 1] - round.callback[k]);
      parts.cycle.push(round.call[k + 1] - round.call[k]);
      parts.queueing.push(round.returned[k] - lastTensor);
      if (k + 1 < n) {
        // Frame k's worker is destroyed after its callback returns, before the next completion.
        const from = firstAfter(valueRelease, round.returned[k + 1]);
        const nextCompletion = completionOnJs ? isTensor[firstAfter(isTensor, runEnd[j + 1])] : round.callback[k + 1];
        const to = firstAfter(valueRelease, nextCompletion);
        if (to > from) parts.afterCallback.push(valueRelease[to - 1] - round.returned[k + 1]);
      }
    }
  }
  const medians = Object.fromEntries(Object.entries(parts).map(([p, v]) => [p, median(v)]));
  return { medians, frames: parts.cycle.length, poolThreads: poolThreads.size, probs: marks.probs };
}

// The parts per frame; with `traced: false`, the same child without the shim, and only the median
// cycle (ns).
function breakdown(options) {
  const child = traceChild(options);
  if (options.traced === false) {
    const cycles = child.marks.rounds.flatMap((r) => r.callback.map((_, k) => r.call[k + 1] - r.call[k]));
    return median(cycles);
  }
  return pair(child);
}

async function child([addon, model, framesFile, count, warmup, rounds]) {
  const { OrtSession } = require(addon);
  const { streamFrames } = require('./vad-stream');
  const bytes = fs.readFileSync(framesFile);
  const frames = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const session = new OrtSession(model);
  const n = Number(count);
  let runs = 0;
  for (let w = 0; w < Number(warmup); w++) {
    await streamFrames(session, frames, n);
    runs += n;
  }
  const measured = [];
  let probs = [];
  for (let r = 0; r < Number(rounds); r++) {
    const result = await streamFrames(session, frames, n);
    const toNumbers = (list) => Array.from(list, Number);
    measured.push({
      firstRun: runs, call: toNumbers(result.call), returned: toNumbers(result.returned), callback: toNumbers(result.callback),
    });
    probs = Array.from(result.probs);
    runs += n;
  }
  process.stdout.write(JSON.stringify({ pid: process.pid, runs, rounds: measured, probs }));
}

if (require.main === module && process.argv[2] === '--child') {
  child(process.argv.slice(3)).catch((e) => {
    console.error(`stream-trace child: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  });
}

module.exports = { breakdown, PARTS, DETAILS, SHIM };
