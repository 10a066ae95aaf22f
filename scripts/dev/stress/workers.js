'use strict';

// Worker threads started, used and terminated with runs in flight, round after round. Each
// round starts `--workers` workers; each loads the add-on, makes a session (the tiny add model,
// or a slow MatMul chain whose runs are inside the engine when the end comes), queues runs and
// reports the first results, and is then ended in one of several ways while runs are in flight:
// terminated at once, terminated after its first result, terminated after a short delay, or
// exiting by itself (process.exit in the worker). Every worker must exit, every result it
// posted must be right, and a round must not hang; the main thread's own session runs
// alongside the whole time and must keep delivering.
//
//   node scripts/dev/stress/workers.js            40 rounds of 4 workers
//   node scripts/dev/stress/workers.js --long     500 rounds
//   node scripts/dev/stress/workers.js --rounds=N [--workers=W]

const { Worker } = require('node:worker_threads');
const harness = require('./harness');
const { OrtSession } = require(harness.ADDON);

const opts = harness.options();
const ROUNDS = harness.count(opts, 'rounds', 40, 500);
const WORKERS = harness.count(opts, 'workers', 4, 4);
const ROUND_TIMEOUT_MS = 30000;
const ENDINGS = ['terminate-at-once', 'terminate-after-first-result', 'terminate-after-delay', 'exit-itself'];
const MB = 1024 * 1024;

function workerBody() {
  const { parentPort, workerData } = require('node:worker_threads');
  const { OrtSession } = require(workerData.addon);
  const harness = require(workerData.harness);
  if (workerData.slow) {
    const s = new OrtSession(harness.slowModelBytes(8));
    const n = 256;
    for (let i = 0; i < 6; i++) {
      s.Run({ x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array([i, -i]) } }, (err, out) => {
        parentPort.postMessage({ i, ok: !err && new Float32Array(out.copy)[0] === i && new Float32Array(out.copy)[1] === -i });
      });
    }
  } else {
    const s = new OrtSession(workerData.model);
    for (let i = 0; i < 400; i++) {
      s.Run({ a: { data: new Float32Array(6).fill(i) }, b: { data: new Float32Array(6).fill(2) } }, (err, out) => {
        parentPort.postMessage({ i, ok: !err && new Float32Array(out.sum).every((v) => v === i + 2) });
      });
    }
  }
  if (workerData.ending === 'exit-itself') setImmediate(() => process.exit(0));
  parentPort.postMessage('queued');
}

function oneWorker(round, k) {
  const ending = ENDINGS[(round + k) % ENDINGS.length];
  const slow = (round + k) % 3 === 0;
  return new Promise((resolve) => {
    const w = new Worker(`(${workerBody})()`, {
      eval: true,
      workerData: { addon: harness.ADDON, harness: require.resolve('./harness'), model: harness.fixture('add.onnx'), slow, ending },
    });
    const outcome = { ending, slow, results: 0, wrong: 0, errors: [], code: null };
    let ended = false;
    const end = () => {
      if (!ended) {
        ended = true;
        w.terminate();
      }
    };
    w.on('message', (m) => {
      if (m === 'queued') {
        if (ending === 'terminate-at-once') end();
        if (ending === 'terminate-after-delay') setTimeout(end, 1 + ((round * 7 + k) % 20));
        return;
      }
      outcome.results++;
      if (!m.ok) outcome.wrong++;
      if (ending === 'terminate-after-first-result') end();
    });
    w.on('error', (e) => outcome.errors.push(String(e && e.stack)));
    w.on('exit', (code) => {
      outcome.code = code;
      resolve(outcome);
    });
  });
}

(async () => {
  const t0 = Date.now();
  // The main thread's own session, run continuously while workers come and go.
  const main = new OrtSession(harness.fixture('add.onnx'));
  let mainRuns = 0;
  let mainWrong = 0;
  let stopMain = false;
  (function mainLoop(i) {
    if (stopMain) return;
    main.Run({ a: { data: new Float32Array(6).fill(i) }, b: { data: new Float32Array(6).fill(1) } }, (err, out) => {
      mainRuns++;
      if (err || new Float32Array(out.sum)[0] !== i + 1) mainWrong++;
      setImmediate(() => mainLoop(i + 1));
    });
  })(0);

  const failures = [];
  const tally = {};
  const rss = [];
  for (let round = 0; round < ROUNDS && failures.length === 0; round++) {
    let timer;
    const hang = new Promise((resolve) => (timer = setTimeout(() => resolve('hang'), ROUND_TIMEOUT_MS)));
    const outcomes = await Promise.race([Promise.all(Array.from({ length: WORKERS }, (_, k) => oneWorker(round, k))), hang]);
    clearTimeout(timer);
    if (outcomes === 'hang') {
      failures.push(`round ${round}: workers did not exit within ${ROUND_TIMEOUT_MS / 1000} s`);
      break;
    }
    for (const o of outcomes) {
      const key = `${o.ending}${o.slow ? ' (slow runs)' : ''}`;
      tally[key] = (tally[key] || 0) + 1;
      if (o.wrong) failures.push(`round ${round}: a worker (${key}) posted ${o.wrong} wrong results`);
      if (o.errors.length) failures.push(`round ${round}: a worker (${key}) raised ${o.errors[0]}`);
      if (o.code !== 0 && o.code !== 1) failures.push(`round ${round}: a worker (${key}) exited with code ${o.code}`);
      if (o.ending === 'exit-itself' && o.code !== 0) failures.push(`round ${round}: a worker exiting by itself exited with ${o.code}`);
    }
    if (round % Math.max(1, Math.floor(ROUNDS / 10)) === 0 || round === ROUNDS - 1) {
      global.gc?.();
      rss.push([round + 1, process.memoryUsage().rss / MB]);
    }
  }
  stopMain = true;
  await new Promise((r) => setTimeout(r, 20));
  const seconds = (Date.now() - t0) / 1000;

  console.log('rounds   rss MiB');
  for (const [n, v] of rss) console.log(`${String(n).padStart(6)}   ${v.toFixed(1).padStart(7)}`);
  console.log(`${ROUNDS} rounds of ${WORKERS} workers in ${seconds.toFixed(1)} s; endings: ${JSON.stringify(tally)}`);
  console.log(`main thread: ${mainRuns} runs meanwhile, ${mainWrong} wrong`);
  if (mainWrong) failures.push(`${mainWrong} runs of the main thread delivered a wrong result`);
  if (mainRuns === 0) failures.push('the main thread\'s runs never called back');
  if (failures.length) {
    console.error(`stress workers: FAILED: ${failures.slice(0, 10).join('; ')}`);
    process.exit(1);
  }
  console.log('stress workers: ok');
})();
