// The add-on's main job in a few lines: load the shipped classifier, describe it, run it on a few
// feature vectors and print the outputs decoded by their element types.
'use strict';
const path = require('path');
const { OrtSession } = require('onnx-cpu-session');
const { arrayTypeFor, typeName } = require('onnx-cpu-session/tensor');

const modelPath = process.argv[2] || path.join(__dirname, '..', 'models', 'classifier.onnx');
const session = new OrtSession(modelPath);

function describe(title, nodes) {
  console.log(title);
  for (const node of Object.values(nodes)) {
    const dims = node.shape.map((d) => (d < 0 ? '?' : d)).join(' x ') || 'scalar';
    console.log(`  ${node.name}: ${typeName(node.type) ?? `raw bytes (type ${node.type})`} [${dims}]`);
  }
}

const inputsInfo = session.GetInputsInfo();
const outputsInfo = session.GetOutputsInfo();
console.log(`model: ${path.relative(process.cwd(), modelPath)}`);
describe('inputs', inputsInfo);
describe('outputs', outputsInfo);

// One input "features" of shape [1, 4]; several samples run concurrently on the work pool.
const samples = [
  [1, 0, 0, 0],
  [0, 1, 0, 0],
  [0, 0, 1, 1],
  [5.1, 3.5, 1.4, 0.2],
];
const [inputName] = Object.keys(inputsInfo);
let pending = samples.length;
samples.forEach((features, index) => {
  session.Run({ [inputName]: { data: new Float32Array(features) } }, (err, outputs) => {
    if (err) {
      console.error(`sample ${index}: ${err.message}`);
      process.exitCode = 1;
    } else {
      for (const [name, buffer] of Object.entries(outputs)) {
        const code = outputsInfo[name].type;
        const ArrayType = code === 0 ? Uint8Array : arrayTypeFor(code);
        const values = Array.from(new ArrayType(buffer), (v) => (typeof v === 'number' ? Number(v.toFixed(4)) : v));
        console.log(`sample ${index} [${features.join(', ')}] -> ${name} = [${values.join(', ')}]`);
      }
    }
    if (--pending === 0) console.log('done');
  });
});
