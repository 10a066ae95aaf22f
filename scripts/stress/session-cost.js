'use strict';

// What a live session costs, for a tiny model and the examples' models: threads and resident
// memory per session (`--sessions` kept alive at once, each given one run), and what happens to
// them when the last reference is dropped: nothing until a garbage collection runs the finalizer.
//
//   node scripts/stress/session-cost.js [--sessions=N]

const { relaunch } = require('./gc');
relaunch(__filename);

const fs = require('node:fs');
const path = require('node:path');
const harness = require('./harness');
const { OrtSession } = require(harness.ADDON);
const { modelPath } = require(path.join(harness.ROOT, 'examples', 'lib', 'models.js'));
const { inputsFor } = require(path.join(harness.ROOT, 'bench', 'inputs.js'));

const opts = harness.options();
const N = harness.count(opts, 'sessions', 10, 10);
const MB = 1024 * 1024;
const status = () => fs.readFileSync('/proc/self/status', 'utf8');
const threads = () => Number(/^Threads:\s+(\d+)/m.exec(status())[1]);
const rss = () => process.memoryUsage().rss / MB;
const settle = () => new Promise((resolve) => setTimeout(resolve, 200));
const run = (s, inputs) => new Promise((resolve, reject) => s.Run(inputs, (err, out) => (err ? reject(err) : resolve(out))));

const MODELS = [
  ['add.onnx (2x3 floats)', harness.fixture('add.onnx'), () => ({ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } })],
  ['Silero VAD v5', modelPath('silero-vad-v5'), () => ({
    input: { data: new Float32Array(576), shape: [1, 576] }, state: { data: new Float32Array(256), shape: [2, 1, 128] },
    sr: { data: BigInt64Array.of(16000n), shape: [] },
  })],
  ['PP-OCRv4 detection, 640x480', modelPath('ppocr-v4-det'), (s) => inputsFor(s, { x: [1, 3, 480, 640] }).inputs],
  ['PP-OCRv4 recognition, 48x320', modelPath('ppocr-v4-rec'), (s) => inputsFor(s, { x: [1, 3, 48, 320] }).inputs],
];

(async () => {
  console.log(`${N} sessions of each model kept alive at once, each after one run; ${require('node:os').availableParallelism()} cores`);
  console.log('model                              threads/session   rss MiB/session   threads after drop / after GC');
  for (const [name, file, inputs] of MODELS) {
    global.gc();
    await settle();
    const t0 = threads();
    const r0 = rss();
    let sessions = [];
    for (let i = 0; i < N; i++) {
      const s = new OrtSession(file);
      await run(s, inputs(s));
      sessions.push(s);
    }
    await settle();
    const t1 = threads();
    const r1 = rss();
    sessions = null; // the last references are gone...
    await settle();
    const tDropped = threads(); // ...yet the sessions and their threads are still there
    for (let i = 0; i < 5; i++) {
      global.gc();
      await settle();
    }
    const tCollected = threads();
    console.log(`${name.padEnd(33)}  ${((t1 - t0) / N).toFixed(1).padStart(15)}   ${((r1 - r0) / N).toFixed(1).padStart(15)}   ` +
      `${t0} -> ${t1} -> ${tDropped} / ${tCollected}`);
  }
})();
