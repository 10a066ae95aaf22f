// The ES-module entry of the installed package under any host: the default export is the object
// require() gives, the named exports are its members, and one run of the shipped model works.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import addon, { OrtSession, __release__ } from 'onnx-cpu-session';

const require = createRequire(import.meta.url);
assert.equal(addon, require('onnx-cpu-session'));
assert.equal(OrtSession, addon.OrtSession);
assert.equal(__release__, require('onnx-cpu-session/package.json').version);
const model = new URL('./node_modules/onnx-cpu-session/models/classifier.onnx', import.meta.url);
const session = new OrtSession(decodeURIComponent(model.pathname));
const probabilities = await new Promise((resolve, reject) =>
  session.Run({ features: { data: new Float32Array([1, 0, 0, 0]) } }, (err, out) => (err ? reject(err) : resolve(out.probabilities))),
);
assert.deepEqual(Array.from(new Float32Array(probabilities), (v) => Number(v.toFixed(4))), [0.8657, 0.0912, 0.0431]);
console.log('host check (import): ok');
