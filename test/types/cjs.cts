// Compiled as a CommonJS module with `import = require`: the object require() returns.
import addon = require('onnx-cpu-session');

const session: addon.OrtSession = new addon.OrtSession('models/classifier.onnx');
const release: string = addon.__release__;
session.Run({ features: { data: new Float32Array(4) } }, (err, outputs) => console.log(err, outputs, release));

// @ts-expect-error there is no default member on the CommonJS object
console.log(addon.default);
