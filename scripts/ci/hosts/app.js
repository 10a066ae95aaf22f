'use strict';
// The application the bundler stage bundles: one run of the model named on the command line,
// printing its probabilities to 4 decimals (or the loader's Error message and status 1).
let OrtSession;
try {
  ({ OrtSession } = require('onnx-cpu-session'));
} catch (err) {
  console.error(err.message);
  process.exit(1);
}
new OrtSession(process.argv[2]).Run({ features: { data: new Float32Array([1, 0, 0, 0]) } }, (err, out) => {
  if (err) throw err;
  console.log(Array.from(new Float32Array(out.probabilities), (v) => v.toFixed(4)).join(' '));
});
