'use strict';

// Worker threads and process exit: sessions made and run inside workers, workers terminated or
// ending with runs in flight, and processes leaving while runs are in flight. Everything that
// can end a process runs in a child process, which must end by itself with status 0, no signal
// and none of the texts a crash or an abort prints.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, addonPath, fixture, run, runNode } = require('./support');
const { CRASH_MARKS, GATE_PRELUDE } = require('../scripts/dev/stress/harness');
const { skipUnder, GATE_HOLDS_NO_RUN } = require('./host');

const HARNESS = require.resolve('../scripts/dev/stress/harness');

// A child script's prelude. runWorker(fn, data) starts a worker whose body is `fn` (its source
// is evaluated in the worker, with `workerData` = data) and resolves with its messages and exit
// code. Worker bodies see `addInputs`, `floats` and `collectGarbage` through their own copy of
// this text. collectGarbage is the host's collector: gc (--expose-gc) or, in a Bun worker, where
// Bun defines no gc, Bun.gc.
const HELPERS = `
  const collectGarbage = () => (globalThis.gc ? globalThis.gc() : Bun.gc(true));
  const addInputs = (a, b) => ({ a: { data: new Float32Array(6).fill(a) }, b: { data: new Float32Array(6).fill(b) } });
  const floats = (buffer) => Array.from(new Float32Array(buffer));
`;
const PRELUDE = `
  'use strict';
  const { Worker } = require('node:worker_threads');
  const ADDON = ${JSON.stringify(addonPath)};
  const harness = require(${JSON.stringify(HARNESS)});
  const fixture = harness.fixture;
  ${HELPERS}
  const report = (value) => console.log('RESULT ' + JSON.stringify(value));
  function startWorker(fn, data) {
    const source = ${JSON.stringify(HELPERS)} + '(' + fn.toString() + ')();';
    return new Worker(source, { eval: true, workerData: { addonPath: ADDON, ...data } });
  }
`;

async function child(body, { env = {}, flags = [], timeout = 60000 } = {}) {
  const r = await runNode(PRELUDE + body, { flags, env, timeout });
  assert.equal(r.signal, null, `child ended by signal ${r.signal}\n${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, CRASH_MARKS);
  return r;
}
function resultOf(r) {
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, `child printed no result\n${r.stdout}\n${r.stderr}`);
  return JSON.parse(line.slice('RESULT '.length));
}

// Body of a worker that runs `workerData.runs` additions on one session built from
// `workerData.model` (path or bytes) and posts each sum back as a transferred ArrayBuffer.
function adderWorker() {
  const { parentPort, workerData } = require('node:worker_threads');
  const { OrtSession } = require(workerData.addonPath);
  const s = new OrtSession(workerData.model);
  for (let i = 0; i < workerData.runs; i++) {
    s.Run(addInputs(i, workerData.id), (err, out) => {
      if (err) parentPort.postMessage({ i, err: err.message });
      else parentPort.postMessage({ i, sum: out.sum }, [out.sum]);
    });
  }
}

test('several workers at once run their own sessions and post back correct outputs', async () => {
  const bytes = require('node:fs').readFileSync(fixture('add.onnx'));
  const WORKERS = 4;
  const RUNS = 40;
  const results = await Promise.all(
    Array.from({ length: WORKERS }, (_, id) => new Promise((resolve, reject) => {
      // Half the workers load the model from a path, half from bytes copied into the worker.
      const model = id % 2 ? fixture('add.onnx') : new Uint8Array(bytes);
      const w = new Worker(`${HELPERS}(${adderWorker})()`, { eval: true, workerData: { addonPath, model, runs: RUNS, id } });
      const messages = [];
      w.on('message', (m) => messages.push(m));
      w.on('error', reject);
      w.on('exit', (code) => resolve({ id, code, messages }));
    })),
  );
  for (const { id, code, messages } of results) {
    assert.equal(code, 0);
    assert.equal(messages.length, RUNS);
    const byRun = new Map(messages.map((m) => [m.i, m]));
    assert.equal(byRun.size, RUNS, 'each run called back once');
    for (let i = 0; i < RUNS; i++) {
      const m = byRun.get(i);
      assert.equal(m.err, undefined);
      assert.ok(m.sum instanceof ArrayBuffer);
      assert.deepEqual(Array.from(new Float32Array(m.sum)), new Array(6).fill(i + id), `worker ${id} run ${i}`);
    }
  }
});

test('a worker loading and unloading the module leaves the main thread\'s runs in flight alone', async () => {
  // Runs of the main thread's session are queued before a worker registers the module, makes
  // a session, runs it and exits (tearing its class down); they complete correctly afterwards.
  const session = new addon.OrtSession(fixture('add.onnx'));
  const pending = Array.from({ length: 100 }, (_, i) => run(session, {
    a: { data: new Float32Array(6).fill(i) },
    b: { data: new Float32Array(6).fill(100) },
  }));
  const exit = await new Promise((resolve, reject) => {
    const w = new Worker(`${HELPERS}(${adderWorker})()`, {
      eval: true, workerData: { addonPath, model: fixture('add.onnx'), runs: 5, id: 0 },
    });
    w.on('error', reject);
    w.on('exit', resolve);
  });
  assert.equal(exit, 0);
  const results = await Promise.all(pending);
  results.forEach(({ err, outputs }, i) => {
    assert.equal(err, undefined);
    assert.deepEqual(Array.from(new Float32Array(outputs.sum)), new Array(6).fill(i + 100));
  });
});

test('a worker that ends by itself with runs in flight delivers every result before it exits', async () => {
  // The worker's last line starts the runs; pending runs keep its event loop alive, and its
  // session is dropped and collected meanwhile.
  const r = await child(`
    const w = startWorker(function () {
      const { parentPort, workerData } = require('node:worker_threads');
      const { OrtSession } = require(workerData.addonPath);
      (function start() {
        const s = new OrtSession(workerData.model);
        for (let i = 0; i < 300; i++) s.Run(addInputs(i, 1), (err, out) => parentPort.postMessage(err ? -1 : floats(out.sum)[5]));
      })();
      collectGarbage();
    }, { model: fixture('add.onnx') });
    const got = [];
    w.on('message', (v) => got.push(v));
    w.on('exit', (code) => setImmediate(() => report({ code, got })));
  `, { flags: ['--expose-gc'] });
  const { code, got } = resultOf(r);
  assert.equal(code, 0);
  assert.deepEqual(got.slice().sort((x, y) => x - y), Array.from({ length: 300 }, (_, i) => i + 1));
});

// How a worker with runs in flight is ended. For "fast" and "dropped" the gate holds the
// process's only pool thread, so every run is still queued when the worker goes (the worker's
// exit then waits for the pool, and the gate opens shortly after the terminate calls). "slow"
// runs multiply a 1024x1024 matrix 16 times, so they are inside the engine when it goes.
const WORKER_ENDINGS = [
  ['terminated while its 500 runs are queued', 'fast', 'terminate', 1],
  ['terminated while the engine executes its runs', 'slow', 'terminate', 1],
  ['terminated after its session was collected with runs queued', 'dropped', 'terminate', 1],
  ['calling process.exit(0) itself with runs queued', 'fast', 'self-exit', 0],
];
for (const [name, load, ending, expectedCode] of WORKER_ENDINGS) {
  // Under Bun and Deno the gate holds no run, so a worker may end by itself (code 0) before it is
  // terminated (seen under Deno, and under Bun on two cores).
  const racesOffNode = load !== 'slow' && ending === 'terminate' && skipUnder(['bun', 'deno'], GATE_HOLDS_NO_RUN);
  test(`workers ${name} end cleanly, and the process exits 0`, { skip: racesOffNode }, async () => {
    const gated = load !== 'slow';
    const r = await child(`${gated ? GATE_PRELUDE : 'function openGate() {}'}
      const WORKERS = 3;
      const codes = [];
      let queued = 0;
      // A worker that exits by itself posts nothing; its exit waits for the pool, so the gate opens later.
      if (${JSON.stringify(ending)} === 'self-exit') setTimeout(openGate, 300);
      for (let k = 0; k < WORKERS; k++) {
        const w = startWorker(function () {
          const { parentPort, workerData } = require('node:worker_threads');
          const { OrtSession } = require(workerData.addonPath);
          const harness = require(workerData.harness);
          if (workerData.load === 'slow') {
            const s = new OrtSession(harness.slowModelBytes(48));
            const n = 1024;
            for (let i = 0; i < 8; i++) s.Run({ x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array(2) } }, () => {});
          } else {
            (function start() {
              const s = new OrtSession(workerData.model);
              for (let i = 0; i < 500; i++) s.Run(addInputs(i, 1), () => {});
            })();
            if (workerData.load === 'dropped') collectGarbage();
          }
          if (workerData.ending === 'self-exit') process.exit(0);
          parentPort.postMessage('queued');
        }, { model: fixture('add.onnx'), harness: ${JSON.stringify(HARNESS)}, load: ${JSON.stringify(load)}, ending: ${JSON.stringify(ending)} });
        w.on('message', () => {
          setTimeout(() => w.terminate(), ${load === 'slow' ? 30 : 0});
          if (++queued === WORKERS) setTimeout(openGate, 100);
        });
        w.on('exit', (code) => codes.push(code));
      }
      // Once every worker is gone, the main thread still has a working class of its own.
      const { OrtSession } = require(ADDON);
      const timer = setInterval(() => {
        if (codes.length < WORKERS) return;
        clearInterval(timer);
        new OrtSession(fixture('add.onnx')).Run(addInputs(2, 3), (err, out) => report({ codes, after: err ? err.message : floats(out.sum) }));
      }, 5);
    `, { flags: ['--expose-gc'], env: gated ? { UV_THREADPOOL_SIZE: '1' } : {} });
    assert.deepEqual(resultOf(r), { codes: [expectedCode, expectedCode, expectedCode], after: [5, 5, 5, 5, 5, 5] });
  });
}

// How a process with runs in flight ends. Each must exit 0 by itself; the natural end must
// have called back every run first (pending runs keep the event loop alive).
const PROCESS_ENDINGS = [
  ['process.exit(0) right after queueing 2000 runs on 4 sessions', `
    const { OrtSession } = require(ADDON);
    const sessions = [0, 1, 2, 3].map(() => new OrtSession(fixture('add.onnx')));
    for (let i = 0; i < 2000; i++) sessions[i % 4].Run(addInputs(i, 1), () => {});
    process.exit(0);
  `],
  ['process.exit(0) while the engine executes runs', `
    const { OrtSession } = require(ADDON);
    const s = new OrtSession(harness.slowModelBytes(48));
    const n = 1024;
    for (let i = 0; i < 8; i++) s.Run({ x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array(2) } }, () => {});
    setTimeout(() => process.exit(0), 30);
  `],
  ['process.exit(0) from a run callback while other runs are in flight', `
    const { OrtSession } = require(ADDON);
    const s = new OrtSession(fixture('add.onnx'));
    for (let i = 0; i < 1000; i++) s.Run(addInputs(i, 1), () => { if (i === 10) process.exit(0); });
  `],
  ['process.exit(0) while worker threads have runs in flight', `
    for (let k = 0; k < 3; k++) {
      startWorker(function () {
        const { parentPort, workerData } = require('node:worker_threads');
        const { OrtSession } = require(workerData.addonPath);
        const s = new OrtSession(workerData.model);
        for (let i = 0; i < 500; i++) s.Run(addInputs(i, 1), () => {});
        parentPort.postMessage('queued');
      }, { model: fixture('add.onnx') }).on('message', () => process.exit(0));
    }
  `],
  ['a natural end with 2000 runs pending and the sessions dropped', `
    const { OrtSession } = require(ADDON);
    let calls = 0;
    (function start() {
      const sessions = [0, 1, 2, 3].map(() => new OrtSession(fixture('add.onnx')));
      for (let i = 0; i < 2000; i++) sessions[i % 4].Run(addInputs(i, 1), (err, out) => { if (!err && floats(out.sum)[0] === i + 1) calls++; });
    })();
    global.gc();
    process.on('exit', () => report({ calls }));
  `, { calls: 2000 }],
];
for (const [name, body, expected] of PROCESS_ENDINGS) {
  test(`a process ends cleanly on ${name}`, async () => {
    const r = await child(body, { flags: ['--expose-gc'] });
    if (expected) assert.deepEqual(resultOf(r), expected);
  });
}

// An exit does not wait for the runs still queued: Node.js lets its work pool finish its queue
// before the process exits, so 40 queued runs of a model taking tens of milliseconds each held
// process.exit() for all forty (2.4 s for detection runs). Now they skip the engine and the exit
// waits only for the run inside it. One work-pool thread, so that exactly one run is inside the
// engine and the rest are queued. What is compared is the exit with 41 runs queued against the same
// exit with 1 queued, both timed in this run, so that what an exit costs anyway (a sanitizer's
// leak check, a loaded machine) counts on both sides: waiting for the queue adds forty runs' time.
const QUEUED_EXITS = [['process.exit(0)', 'process.exit(0)']];
if (process.platform !== 'win32') {
  QUEUED_EXITS.push(['a SIGINT handler that exits', "process.on('SIGINT', () => process.exit(0)); process.kill(process.pid, 'SIGINT')"]);
}
async function exitWithQueued(exit, queued) {
  const r = await child(`
    const { OrtSession } = require(ADDON);
    const s = new OrtSession(harness.slowModelBytes(48));
    const n = 512;
    const inputs = { x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array(2) } };
    // A first run warms the engine up; the second is timed as one run.
    s.Run(inputs, (first) => {
      const started = Date.now();
      s.Run(inputs, (err) => {
        const oneRunMs = Date.now() - started;
        for (let i = 0; i < ${queued}; i++) s.Run(inputs, () => {});
        setTimeout(() => { report({ oneRunMs, exitingAt: Date.now(), err: (first || err)?.message ?? null }); ${exit}; }, 5);
      });
    });
  `, { env: { UV_THREADPOOL_SIZE: '1' } });
  const gone = Date.now();
  const { oneRunMs, exitingAt, err } = resultOf(r);
  assert.equal(err, null);
  return { oneRunMs, exitMs: gone - exitingAt };
}
for (const [name, exit] of QUEUED_EXITS) {
  test(`${name} with 40 runs queued takes about one run's time, not forty`, async () => {
    const control = await exitWithQueued(exit, 1);
    const queued = await exitWithQueued(exit, 41);
    const oneRunMs = Math.max(control.oneRunMs, queued.oneRunMs);
    const addedMs = queued.exitMs - control.exitMs;
    // Waiting for the queue adds 40 runs' time (seen: 255-285 ms with one run of 8-20 ms); skipping
    // it adds nothing (seen: -3 to 2 ms). The bound, five runs, leaves room for a loaded machine.
    assert.ok(addedMs < 5 * oneRunMs,
      `40 more queued runs added ${addedMs} ms to the exit (${queued.exitMs} against ${control.exitMs} ms), one run ${oneRunMs} ms`);
  });
}

// The exit that lands while the engine executes runs, repeated: a host that exits without waiting
// for its threads (Deno) crashed in some of the tries before the add-on stopped such runs at exit.
test('a process ends cleanly on process.exit(0) while the engine executes runs, 12 tries', async () => {
  const body = PROCESS_ENDINGS.find(([name]) => name === 'process.exit(0) while the engine executes runs')[1];
  for (let round = 0; round < 4; round++) await Promise.all([0, 1, 2].map(() => child(body)));
});

test('a process whose workers alone load the module ends cleanly after they exit', async () => {
  // The main thread never loads the add-on, so the last worker to go unloads it, and with it the
  // engine's library, while other worker threads that ran engine code may still be finishing.
  // Six processes, four workers each, every worker describing a session it leaves to teardown.
  for (let attempt = 0; attempt < 6; attempt++) {
    const r = await child(`
      const described = [];
      let exits = 0;
      for (let k = 0; k < 4; k++) {
        startWorker(function () {
          const { parentPort, workerData } = require('node:worker_threads');
          const { OrtSession } = require(workerData.addonPath);
          parentPort.postMessage(Object.keys(new OrtSession(workerData.model).GetInputsInfo()));
        }, { model: fixture('add.onnx') })
          .on('message', (m) => described.push(m))
          .on('exit', () => { exits++; });
      }
      process.on('exit', () => report({ exits, described }));
    `);
    assert.deepEqual(resultOf(r), { exits: 4, described: new Array(4).fill(['a', 'b']) }, `attempt ${attempt}`);
  }
});
