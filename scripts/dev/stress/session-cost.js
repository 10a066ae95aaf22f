'use strict';

// What a live session costs, for the shipped model, a tiny fixture and the examples' models:
// threads and resident memory per session (`--sessions` kept alive at once) after construction
// and after each was given one run, against the model's file size; and what happens to them when
// the last reference is dropped: nothing until a garbage collection runs the finalizer. Each
// model is measured in a child process of its own, after one warm-up session, so the figures are
// the sessions' and not the engine's one-time start-up.
//
//   node scripts/dev/stress/session-cost.js [--sessions=N] [--bytes]
//
// --bytes makes the sessions from the model's bytes instead of its path.

const fs = require('node:fs');
const path = require('node:path');
const harness = require('./harness');

const MODEL_ENV = 'OCS_SESSION_COST_MODEL';
const MB = 1024 * 1024;
const opts = harness.options();
const N = harness.count(opts, 'sessions', 10, 10);

function models() {
  const { modelPath } = require(path.join(harness.ROOT, 'examples', 'lib', 'models.js'));
  const { inputsFor } = require(path.join(harness.ROOT, 'bench', 'inputs.js'));
  return [
    ['classifier.onnx (shipped)', path.join(harness.ROOT, 'models', 'classifier.onnx'), (s) => inputsFor(s).inputs],
    ['add.onnx (2x3 floats)', harness.fixture('add.onnx'), () => ({ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } })],
    ['Silero VAD v5', modelPath('silero-vad-v5'), () => ({
      input: { data: new Float32Array(576), shape: [1, 576] }, state: { data: new Float32Array(256), shape: [2, 1, 128] },
      sr: { data: BigInt64Array.of(16000n), shape: [] },
    })],
    ['PP-OCRv4 detection, 640x480', modelPath('ppocr-v4-det'), (s) => inputsFor(s, { x: [1, 3, 480, 640] }).inputs],
    ['PP-OCRv4 recognition, 48x320', modelPath('ppocr-v4-rec'), (s) => inputsFor(s, { x: [1, 3, 48, 320] }).inputs],
  ];
}

// One model, in a child started with --expose-gc: prints one line of JSON.
async function measure(index) {
  const { OrtSession } = require(harness.ADDON);
  const [, file, inputs] = models()[index];
  const model = opts.bytes ? fs.readFileSync(file) : file;
  const status = () => fs.readFileSync('/proc/self/status', 'utf8');
  const threads = () => Number(/^Threads:\s+(\d+)/m.exec(status())[1]);
  const rss = () => process.memoryUsage().rss;
  const settle = () => new Promise((resolve) => setTimeout(resolve, 200));
  const run = (s) => new Promise((resolve, reject) => s.Run(inputs(s), (err, out) => (err ? reject(err) : resolve(out))));
  const warmUp = new OrtSession(model);
  await run(warmUp);
  global.gc();
  await settle();
  const t0 = threads();
  const r0 = rss();
  let sessions = [];
  for (let i = 0; i < N; i++) sessions.push(new OrtSession(model));
  await settle();
  const r1 = rss();
  for (const s of sessions) await run(s);
  await settle();
  const t2 = threads();
  const r2 = rss();
  sessions = null; // the last references are gone...
  await settle();
  const tDropped = threads(); // ...yet the sessions and their threads are still there
  for (let i = 0; i < 5; i++) {
    global.gc();
    await settle();
  }
  const tCollected = threads();
  console.log(JSON.stringify({ size: fs.statSync(file).size, built: (r1 - r0) / N, ran: (r2 - r0) / N, t0, t2, tDropped, tCollected }));
  void warmUp; // alive to the end: its threads and memory are in every figure's baseline
}

async function main() {
  const list = models();
  console.log(`${N} sessions of each model kept alive at once, made from ${opts.bytes ? 'bytes' : 'a path'}; ` +
    `${require('node:os').availableParallelism()} cores; resident memory per session, after construction and after one run each`);
  console.log('model                           model MiB   threads/session   built MiB (x model)   ran MiB (x model)   threads after drop / after GC');
  for (const [index, [name]] of list.entries()) {
    const r = await harness.runNodeFile(__filename, {
      flags: ['--expose-gc'],
      args: process.argv.slice(2),
      env: { [MODEL_ENV]: String(index) },
      timeout: 600000,
    });
    if (r.status !== 0) throw new Error(`${name}: the child ended with ${r.signal || r.status}\n${r.stderr}`);
    const m = JSON.parse(r.stdout.trim().split('\n').pop());
    const times = (bytes) => `${(bytes / MB).toFixed(1).padStart(6)} (${(bytes / m.size).toFixed(1).padStart(6)})`;
    console.log(`${name.padEnd(30)}  ${(m.size / MB).toFixed(2).padStart(9)}   ${((m.t2 - m.t0) / N).toFixed(1).padStart(15)}   ` +
      `${times(m.built).padStart(19)}   ${times(m.ran).padStart(17)}   ${m.t0} -> ${m.t2} -> ${m.tDropped} / ${m.tCollected}`);
  }
}

(process.env[MODEL_ENV] !== undefined ? measure(Number(process.env[MODEL_ENV])) : main()).catch((err) => {
  console.error(err);
  process.exit(1);
});
