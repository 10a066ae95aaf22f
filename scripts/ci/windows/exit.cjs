'use strict';
// Run under Wine: a process that exits while hundreds of runs are in flight. The exit status it
// asks for must be the one it gets, and nothing may crash on the way out.
//   node.exe exit.cjs MODEL STATUS
const { OrtSession } = require('onnx-cpu-session');

const [model, status] = process.argv.slice(2);
const session = new OrtSession(model);
const features = { data: Float32Array.of(5.1, 3.5, 1.4, 0.2), shape: [1, 4] };
for (let i = 0; i < 300; i++) session.Run({ features }, () => {});
setImmediate(() => process.exit(Number(status)));
