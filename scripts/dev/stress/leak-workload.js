'use strict';

// The program scripts/dev/leak-check.sh runs under valgrind: every kind of session made, run and
// dropped, then collected, then a natural exit. `worker` does the same inside a worker thread
// (the main thread holds the module as well), then starts a second worker that queues runs and
// is terminated while they are in flight; `main` does it on the main thread. Counts are small: Node.js under
// valgrind is some fifty times slower.
//
//   node --expose-gc scripts/dev/stress/leak-workload.js main|worker [--rounds=N]

const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const harness = require('./harness');

// The host's collector: gc (--expose-gc) or, in a Bun worker, where Bun defines no gc, Bun.gc.
const collectGarbage = () => (globalThis.gc ? globalThis.gc() : Bun.gc(true));

async function workload(rounds) {
  const { OrtSession } = require(harness.ADDON);
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const run = (s, inputs) => new Promise((resolve) => s.Run(inputs, (err, out) => resolve({ err, out })));
  const addInputs = (a, b) => ({ a: { data: new Float32Array(6).fill(a) }, b: { data: new Float32Array(6).fill(b) } });
  const bytes = harness.readModel('add.onnx');
  let wrong = 0;
  for (let round = 0; round < rounds; round++) {
    await (async function oneRound() {
      const byPath = new OrtSession(harness.fixture('add.onnx'));
      const byBytes = new OrtSession(bytes);
      byPath.GetInputsInfo();
      byBytes.GetOutputsInfo();
      // Successful runs, several in flight at once.
      const results = await Promise.all([run(byPath, addInputs(1, 2)), run(byBytes, addInputs(3, 4)), run(byPath, addInputs(5, 6))]);
      const expected = [3, 7, 11];
      results.forEach(({ err, out }, i) => { if (err || new Float32Array(out.sum)[0] !== expected[i]) wrong++; });
      // Many in flight on one session: finished runs hand their outputs to waiting ones to release.
      const burst = await Promise.all(Array.from({ length: 64 }, (_, i) => run(byPath, addInputs(i, 1))));
      burst.forEach(({ err, out }, i) => { if (err || new Float32Array(out.sum)[0] !== i + 1) wrong++; });
      // Request errors, an engine error, and outputs that cannot be delivered raw.
      await run(byPath, { nope: { data: new Float32Array(6) } });
      await run(byPath, { a: { data: new Float32Array(6) } });
      await run(byPath, { a: { data: new Float32Array(2), shape: [1, 2] }, b: { data: new Float32Array(6) } });
      await run(new OrtSession(harness.fixture('sequence.onnx')), { x: { data: new Float32Array(2) } });
      await run(new OrtSession(harness.fixture('string_output.onnx')), {});
      // Strings in and out, ZipMap's sequence of maps, and a string input refused for its count.
      const text = await run(new OrtSession(harness.fixture('label_encoder.onnx')), { name: { data: ['dog', ''], shape: [2] }, code_in: { data: new BigInt64Array([0n]), shape: [1] } });
      if (text.err || Buffer.from(text.out.name_out).toString() !== 'cat') wrong++;
      const maps = await run(new OrtSession(harness.fixture('zipmap_classifier.onnx')), { features: { data: new Float32Array(4), shape: [2, 2] } });
      if (maps.err || maps.out.output_probability.byteLength !== 24) wrong++;
      await run(new OrtSession(harness.fixture('string_input.onnx')), { s: { data: ['a'], shape: [2] } });
      // Synchronous throws from Run.
      try { byPath.Run({ a: { data: new Float32Array(6), type: 'x' }, b: { data: new Float32Array(6) } }, () => {}); } catch { /* expected */ }
      try { byPath.Run(addInputs(1, 1)); } catch { /* expected */ }
      // Objects without a model, and constructions that throw.
      await run(new OrtSession(), {});
      for (const model of ['/no/such/model.onnx', harness.readModel('garbage.onnx'), harness.fixture('no_outputs.onnx')]) {
        try { new OrtSession(model); } catch { /* expected */ }
      }
      // A session dropped with runs in flight (enough for finished outputs to be waiting for release
      // when it goes).
      (function dropped() {
        const s = new OrtSession(harness.fixture('add.onnx'));
        for (let i = 0; i < 16; i++) s.Run(addInputs(i, 1), (err, out) => { if (err || new Float32Array(out.sum)[0] !== i + 1) wrong++; });
      })();
    })();
    for (let i = 0; i < 5; i++) { collectGarbage(); await turn(); }
  }
  await new Promise((r) => setTimeout(r, 50));
  for (let i = 0; i < 10; i++) { collectGarbage(); await turn(); }
  return wrong;
}

if (isMainThread) {
  const opts = harness.options(process.argv.slice(3));
  const rounds = harness.count(opts, 'rounds', 3, 3);
  const where = process.argv[2];
  if (where === 'main') {
    workload(rounds).then((wrong) => {
      console.log(`leak workload (main thread): ${rounds} rounds, ${wrong} wrong results`);
      if (wrong) process.exitCode = 1;
    });
  } else if (where === 'worker') {
    require(harness.ADDON);
    const w = new Worker(__filename, { workerData: { rounds } });
    w.on('message', (wrong) => {
      console.log(`leak workload (worker thread): ${rounds} rounds, ${wrong} wrong results`);
      if (wrong) process.exitCode = 1;
    });
    w.on('error', (e) => { console.error(e); process.exitCode = 1; });
    // Then a worker terminated while its runs are queued or executing.
    w.on('exit', () => {
      const t = new Worker(__filename, { workerData: { terminated: true } });
      t.on('message', () => t.terminate());
      t.on('exit', (code) => {
        console.log(`leak workload (worker thread terminated with runs in flight): exit code ${code}`);
        for (let i = 0; i < 5; i++) collectGarbage();
      });
    });
  } else {
    console.error('usage: leak-workload.js main|worker [--rounds=N]');
    process.exit(2);
  }
} else if (workerData.terminated) {
  const { OrtSession } = require(harness.ADDON);
  const s = new OrtSession(harness.fixture('add.onnx'));
  for (let i = 0; i < 20; i++) s.Run({ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } }, () => {});
  parentPort.postMessage('queued');
} else {
  workload(workerData.rounds).then((wrong) => parentPort.postMessage(wrong));
}
