'use strict';
// Loads a prebuilt add-on file directly and runs one inference on the shipped classifier model:
// prints the probabilities as JSON on stdout, exits non-zero when loading or running fails or the
// result is not a probability distribution. Used by pack-all.sh for both architectures (the arm64
// add-on under qemu-aarch64-static with an arm64 Node.js).
//   node run-model.js ADDON.node MODEL.onnx

const assert = require('node:assert/strict');
const { parseArgs } = require('node:util');

const { positionals } = parseArgs({ allowPositionals: true });
assert.equal(positionals.length, 2, 'usage: run-model.js ADDON.node MODEL.onnx');
const [addonFile, modelFile] = positionals;

const addon = require(addonFile);
const session = new addon.OrtSession(modelFile);
assert.deepEqual(Object.keys(session.GetInputsInfo()), ['features']);
const features = { data: Float32Array.of(5.1, 3.5, 1.4, 0.2), shape: [1, 4] };
session.Run({ features }, (err, outputs) => {
  if (err) throw err;
  const p = Array.from(new Float32Array(outputs.probabilities));
  assert.equal(p.length, 3, `three class probabilities: ${p}`);
  assert.ok(
    p.every((v) => Number.isFinite(v) && v >= 0 && v <= 1),
    `probabilities in [0, 1]: ${p}`,
  );
  assert.ok(Math.abs(p.reduce((a, b) => a + b, 0) - 1) < 1e-5, `probabilities sum to 1: ${p}`);
  console.log(JSON.stringify({ release: addon.__release__, probabilities: p }));
});
