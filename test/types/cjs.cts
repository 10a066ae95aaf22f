// Compiled as a CommonJS module with `import = require`: the object require() returns.
import addon = require('onnx-cpu-session');

const session: addon.OrtSession = new addon.OrtSession('models/classifier.onnx');
const release: string = addon.__release__;
session.Run({ features: { data: new Float32Array(4) } }, (err, outputs) => console.log(err, outputs, release));

// @ts-expect-error there is no default member on the CommonJS object
console.log(addon.default);

// The codes are a real object, read file by file (isolatedModules, verbatimModuleSyntax).
import tensor = require('onnx-cpu-session/tensor');

const float: 1 = tensor.TensorDataType.FLOAT;
const code: tensor.TensorDataType = tensor.TensorDataType.UINT64;
console.log(float, code, tensor.toTypedArray(new ArrayBuffer(4), tensor.TensorDataType.FLOAT));
const dims: number[] = tensor.shapeOf(new ArrayBuffer(4));
console.log(dims);
