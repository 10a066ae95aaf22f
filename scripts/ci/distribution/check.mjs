// The ESM check of an installed onnx-cpu-session, run from the user project's folder: the named
// exports and the default export of `import` (the default is the object require() returns), and
// one run of the shipped model compared with the expected probabilities. Same environment
// settings as check.cjs (DIST_MODEL_BYTES too).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import addon, { OrtSession, __release__ } from 'onnx-cpu-session';

const require = createRequire(import.meta.url);
const TOLERANCE = 1e-5;

const fromRequire = require('onnx-cpu-session');
assert.equal(addon, fromRequire, 'the default export is the object require() returns');
assert.equal(OrtSession, fromRequire.OrtSession);
assert.equal(__release__, process.env.DIST_EXPECT_VERSION);
const namespace = await import('onnx-cpu-session');
assert.deepEqual(Object.keys(namespace).sort(), ['OrtSession', '__release__', 'default']);

const modelPath = join(dirname(require.resolve('onnx-cpu-session/package.json')), 'models', 'classifier.onnx');
const model = process.env.DIST_MODEL_BYTES ? readFileSync(modelPath) : modelPath;
const features = Float32Array.from(process.env.DIST_INPUT.split(',').map(Number));
assert.equal(features.length, 4);
const session = new OrtSession(model);
const actual = await new Promise((resolve, reject) => {
  session.Run({ features: { data: features, shape: [1, 4] } }, (err, outputs) =>
    err ? reject(err) : resolve(Array.from(new Float32Array(outputs.probabilities))));
});
const expected = JSON.parse(process.env.DIST_EXPECT_PROBABILITIES);
assert.equal(actual.length, 3, `three probabilities, got ${actual.length}`);
actual.forEach((value, i) => {
  assert.ok(Math.abs(value - expected[i]) <= TOLERANCE, `probability ${i}: ${value}, expected ${expected[i]}`);
});
console.log(`esm ${process.version} ${process.arch}: ${JSON.stringify(actual)}`);
