'use strict';
// Run under Wine: only worker threads load the add-on, one after another, each running the model
// and exiting; the main thread never loads it. When the last such worker exits, Node.js would
// unload the add-on and the engine DLL with it, unless the add-on keeps itself loaded: both must
// still be among the process's modules afterwards, and the process must go on and end normally.
//   node.exe worker-only.cjs MODEL
const { Worker } = require('node:worker_threads');

const source = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { OrtSession } = require('onnx-cpu-session');
  const session = new OrtSession(workerData);
  session.Run({ features: { data: Float32Array.of(5.1, 3.5, 1.4, 0.2), shape: [1, 4] } }, (err, outputs) => {
    parentPort.postMessage(err ? err.message : new Float32Array(outputs.probabilities).length);
  });`;

async function main() {
  for (let i = 0; i < 4; i++) {
    const worker = new Worker(source, { eval: true, workerData: process.argv[2] });
    const message = await new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject));
    await new Promise((resolve) => worker.once('exit', resolve));
    if (message !== 3) throw new Error(`worker ${i}: ${message}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 500));
  const loaded = process.report.getReport().sharedObjects.map((file) => file.split('\\').pop().toLowerCase());
  // The arm64 Node.js under Wine lists no module at all (not even node.exe): there the report
  // cannot tell, and this says so instead of passing or failing on it.
  if (loaded.length === 0) {
    console.log('4 workers loaded the add-on, ran the model and exited, and the process ended normally ' +
      '(this host\'s report lists no modules, so whether the add-on stayed loaded is not seen)');
    return;
  }
  for (const name of ['onnx_cpu_session.node', 'onnxruntime.dll']) {
    if (!loaded.includes(name)) throw new Error(`${name} was unloaded after the last worker exited`);
  }
  console.log('4 workers loaded the add-on, ran the model and exited; the add-on and onnxruntime.dll stayed loaded');
}
main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
