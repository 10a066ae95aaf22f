'use strict';
// Run under Wine by the official Windows Node.js, from the user project's folder where the packed
// package was installed for win32: what a Windows user does beyond one plain run. Prints one JSON
// line per check ({ check, ok, detail }) and exits 1 when any check fails.
//   node.exe checks.cjs MODEL_DIR     MODEL_DIR: a folder whose name has spaces and non-ASCII
//                                     characters, holding "model 1.onnx" (the shipped model)
// DIST_INPUT and DIST_EXPECT_PROBABILITIES as for check.cjs; the values must match the Linux
// build's to the bit.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { OrtSession } = require('onnx-cpu-session');

const modelDir = process.argv[2];
const features = Float32Array.from(process.env.DIST_INPUT.split(',').map(Number));
const expected = JSON.parse(process.env.DIST_EXPECT_PROBABILITIES);

function runOnce(session, inputs) {
  return new Promise((resolve) => session.Run(inputs, (err, outputs) => resolve({ err, outputs })));
}
async function probabilities(session) {
  const { err, outputs } = await runOnce(session, { features: { data: features, shape: [1, 4] } });
  if (err) throw err;
  return Array.from(new Float32Array(outputs.probabilities));
}

const CHECKS = {
  // The engine takes the path as UTF-16 on Windows.
  async 'model path with spaces and non-ASCII characters'() {
    const file = path.join(modelDir, 'model 1.onnx');
    assert.deepEqual(await probabilities(new OrtSession(file)), expected);
    return file;
  },
  async 'a missing model file throws the engine text'() {
    const file = path.join(modelDir, 'missing.onnx');
    assert.throws(() => new OrtSession(file), {
      message: `Load model from ${file} failed:Load model ${file} failed. File doesn't exist`,
    });
    return file;
  },
  async 'model from bytes'() {
    const bytes = fs.readFileSync(path.join(modelDir, 'model 1.onnx'));
    assert.deepEqual(await probabilities(new OrtSession(bytes)), expected);
    return `${bytes.length} bytes`;
  },
  async 'request errors reach the callback with their exact text'() {
    const session = new OrtSession(path.join(modelDir, 'model 1.onnx'));
    const unknown = await runOnce(session, { nope: { data: features } });
    assert.equal(unknown.err.message, 'input name #nope not exists');
    assert.equal(unknown.outputs, undefined);
    const shape = await runOnce(session, { features: { data: features, shape: [2, 4] } });
    assert.equal(shape.err.message, 'not enough space: expected 32, got 16');
    return `${unknown.err.message} | ${shape.err.message}`;
  },
  async 'hundreds of runs in flight'() {
    const session = new OrtSession(path.join(modelDir, 'model 1.onnx'));
    const all = await Promise.all(Array.from({ length: 400 }, () => probabilities(session)));
    for (const values of all) assert.deepEqual(values, expected);
    return `${all.length} runs`;
  },
  async 'a worker thread loads the package and runs the model'() {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { OrtSession } = require('onnx-cpu-session');
      const session = new OrtSession(workerData.model);
      session.Run({ features: { data: Float32Array.from(workerData.features), shape: [1, 4] } }, (err, outputs) => {
        parentPort.postMessage(err ? { error: err.message } : { values: Array.from(new Float32Array(outputs.probabilities)) });
      });`;
    const worker = new Worker(source, {
      eval: true,
      workerData: { model: path.join(modelDir, 'model 1.onnx'), features: Array.from(features) },
    });
    const [message] = await Promise.all([
      new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.deepEqual(message, { values: expected });
    return 'worker exited after its run';
  },
};

async function main() {
  let failed = 0;
  for (const [check, fn] of Object.entries(CHECKS)) {
    try {
      console.log(JSON.stringify({ check, ok: true, detail: await fn() }));
    } catch (err) {
      failed++;
      console.log(JSON.stringify({ check, ok: false, detail: String(err && err.stack ? err.stack : err) }));
    }
  }
  process.exitCode = failed ? 1 : 0;
}
main();
