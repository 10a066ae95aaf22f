'use strict';
// The packed package used as a user would under Node.js, Bun or Deno, from the user project's
// folder: values and bytes of the shipped model, a request error, hundreds of runs in flight, a
// callback that throws among runs in flight, and a run inside a worker. Prints "host check: ok
// (<host>)". With --exit it instead queues hundreds of runs and exits while they are in flight
// (the caller checks the status and that no signal ended it).
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const MODEL = path.join(path.dirname(require.resolve('onnx-cpu-session/package.json')), 'models', 'classifier.onnx');
const HOST = process.versions.bun ? `Bun ${process.versions.bun}` : process.versions.deno ? `Deno ${process.versions.deno}` : `Node.js ${process.versions.node}`;
// The shipped classifier's probabilities for the features [i, 0, 0, 0], i = 0..4, to 4 decimals.
const EXPECTED = [
  [0.4192, 0.3265, 0.2543],
  [0.8657, 0.0912, 0.0431],
  [0.982, 0.014, 0.004],
  [0.9977, 0.0019, 0.0003],
  [0.9997, 0.0003, 0],
];
const features = (i) => ({ features: { data: new Float32Array([i, 0, 0, 0]) } });
const rounded = (buffer) => Array.from(new Float32Array(buffer), (v) => Number(v.toFixed(4)));

function run(session, inputs) {
  return new Promise((resolve) => session.Run(inputs, (err, outputs) => resolve({ err, outputs })));
}

async function main() {
  const addon = require('onnx-cpu-session');
  assert.deepEqual(Object.keys(addon), ['__release__', 'OrtSession']);
  const session = new addon.OrtSession(MODEL);

  // Values and bytes.
  const { err, outputs } = await run(session, features(1));
  assert.equal(err, undefined);
  assert.deepEqual(Object.keys(outputs), ['probabilities']);
  assert.ok(outputs.probabilities instanceof ArrayBuffer);
  assert.equal(outputs.probabilities.byteLength, 12);
  assert.deepEqual(rounded(outputs.probabilities), EXPECTED[1]);

  // A request error comes back through the callback.
  const refused = await run(session, { zz: { data: new Float32Array(4) } });
  assert.ok(refused.err instanceof Error);
  assert.equal(refused.err.message, 'input name #zz not exists');
  assert.equal(refused.outputs, undefined);

  // Hundreds in flight, each with its own result.
  const many = await Promise.all(Array.from({ length: 500 }, (_, i) => run(session, features(i % 5))));
  many.forEach(({ err: e, outputs: o }, i) => {
    assert.equal(e, undefined);
    assert.deepEqual(rounded(o.probabilities), EXPECTED[i % 5]);
  });

  // The first callback to be called throws: the exception is raised as uncaught, once, and every
  // other run in flight still gets its own outputs.
  const thrown = new Error('thrown by one callback');
  const seen = [];
  const onUncaught = (e) => seen.push(e);
  process.on('uncaughtException', onUncaught);
  let thrower = -1;
  const results = await Promise.all(
    Array.from({ length: 8 }, (_, i) =>
      new Promise((resolve) =>
        session.Run(features(i % 5), (e, o) => {
          resolve(e ? `Error: ${e.message}` : rounded(o.probabilities));
          if (thrower < 0) {
            thrower = i;
            throw thrown;
          }
        }),
      ),
    ),
  );
  await new Promise((resolve) => setTimeout(resolve, 50));
  process.off('uncaughtException', onUncaught);
  assert.deepEqual(results, Array.from({ length: 8 }, (_, i) => EXPECTED[i % 5]));
  assert.equal(seen.length, 1);
  assert.equal(seen[0], thrown);

  // A session made and run inside a worker.
  const fromWorker = await new Promise((resolve, reject) => {
    const w = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const { OrtSession } = require(workerData.entry);
       new OrtSession(workerData.model).Run({ features: { data: new Float32Array([2, 0, 0, 0]) } },
         (err, out) => parentPort.postMessage(err ? err.message : Array.from(new Float32Array(out.probabilities))));`,
      { eval: true, workerData: { entry: require.resolve('onnx-cpu-session'), model: MODEL } },
    );
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.deepEqual(fromWorker.map((v) => Number(v.toFixed(4))), EXPECTED[2]);

  console.log(`host check: ok (${HOST})`);
}

function exitWithRunsInFlight() {
  const { OrtSession } = require('onnx-cpu-session');
  const session = new OrtSession(MODEL);
  for (let i = 0; i < 500; i++) session.Run(features(i % 5), () => {});
  console.log(`host check: exiting with runs in flight (${HOST})`);
  process.exit(0);
}

if (process.argv.includes('--exit')) {
  exitWithRunsInFlight();
} else {
  main().catch((e) => {
    console.error(`host check: FAILED under ${HOST}: ${e.stack || e}`);
    process.exit(1);
  });
}
