'use strict';

// Processes leaving while runs are in flight, many times over. Each repetition starts a fresh
// Node.js process for one way of ending (below); it must end by itself with status 0, no signal,
// none of the texts a crash or an abort prints, and, for the natural end, only after every run
// called back.
//
//   node scripts/dev/stress/exit.js             5 processes per way (30 processes)
//   node scripts/dev/stress/exit.js --long      50 per way
//   node scripts/dev/stress/exit.js --repeat=N [--parallel=P]

const os = require('node:os');
const fs = require('node:fs');
const path = require('node:path');
const harness = require('./harness');

const opts = harness.options();
const REPEAT = harness.count(opts, 'repeat', 5, 50);
const PARALLEL = harness.count(opts, 'parallel', Math.max(1, Math.min(4, os.availableParallelism() - 1)), 4);
const TIMEOUT_MS = 60000;

const COMMON = `
  'use strict';
  const harness = require(${JSON.stringify(require.resolve('./harness'))});
  const ADDON = harness.ADDON;
  const fixture = harness.fixture;
  const addInputs = (a, b) => ({ a: { data: new Float32Array(6).fill(a) }, b: { data: new Float32Array(6).fill(b) } });
  const slowInputs = (n) => ({ x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array(2) } });
`;

// [name, script body, text the process must print last (or null)]
const WAYS = [
  ['process.exit(0) right after queueing 2000 runs', `
    const { OrtSession } = require(ADDON);
    const sessions = [0, 1, 2, 3].map(() => new OrtSession(fixture('add.onnx')));
    for (let i = 0; i < 2000; i++) sessions[i % 4].Run(addInputs(i, 1), () => {});
    process.exit(0);
  `, null],
  ['process.exit(0) while the engine executes runs', `
    const { OrtSession } = require(ADDON);
    const s = new OrtSession(harness.slowModelBytes(16));
    for (let i = 0; i < 8; i++) s.Run(slowInputs(768), () => {});
    setTimeout(() => process.exit(0), 5 + Math.floor(Math.random() * 40));
  `, null],
  ['process.exit(0) from a run callback with runs in flight', `
    const { OrtSession } = require(ADDON);
    const s = new OrtSession(fixture('add.onnx'));
    for (let i = 0; i < 1000; i++) s.Run(addInputs(i, 1), () => { if (i === 20) process.exit(0); });
  `, null],
  ['process.exit(0) after the sessions were collected with runs in flight', `
    const { OrtSession } = require(ADDON);
    (function start() {
      for (let k = 0; k < 4; k++) {
        const s = new OrtSession(fixture('add.onnx'));
        for (let i = 0; i < 500; i++) s.Run(addInputs(i, 1), () => {});
      }
    })();
    global.gc();
    setImmediate(() => { global.gc(); process.exit(0); });
  `, null],
  ['process.exit(0) while worker threads have runs in flight', `
    const { Worker } = require('node:worker_threads');
    require(ADDON); // the main thread holds the module too
    for (let k = 0; k < 3; k++) {
      new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const { OrtSession } = require(workerData.addon);
        const s = new OrtSession(workerData.model);
        for (let i = 0; i < 500; i++) s.Run({ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } }, () => {});
        parentPort.postMessage('queued');
      \`, { eval: true, workerData: { addon: ADDON, model: fixture('add.onnx') } }).on('message', () => process.exit(0));
    }
  `, null],
  ['the natural end with 2000 runs pending on dropped sessions', `
    const { OrtSession } = require(ADDON);
    let calls = 0;
    (function start() {
      const sessions = [0, 1, 2, 3].map(() => new OrtSession(fixture('add.onnx')));
      for (let i = 0; i < 2000; i++) {
        sessions[i % 4].Run(addInputs(i, 1), (err, out) => { if (!err && new Float32Array(out.sum)[0] === i + 1) calls++; });
      }
    })();
    global.gc();
    process.on('exit', () => console.log('callbacks ' + calls));
  `, 'callbacks 2000'],
];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-exit-'));
  const jobs = [];
  WAYS.forEach(([name, body, last], w) => {
    const file = path.join(dir, `way${w}.js`);
    fs.writeFileSync(file, COMMON + body);
    for (let k = 0; k < REPEAT; k++) jobs.push({ name, file, last });
  });
  const t0 = Date.now();
  const failures = [];
  const tally = new Map(WAYS.map(([name]) => [name, { runs: 0, ms: 0 }]));
  let next = 0;
  async function lane() {
    while (next < jobs.length) {
      const job = jobs[next++];
      const r = await harness.runNodeFile(job.file, { flags: ['--expose-gc'], timeout: TIMEOUT_MS });
      const t = tally.get(job.name);
      t.runs++;
      t.ms += r.ms;
      const problems = [];
      if (r.signal) problems.push(`signal ${r.signal}${r.signal === 'SIGKILL' ? ' (hung past the timeout)' : ''}`);
      if (r.status !== 0 && !r.signal) problems.push(`status ${r.status}`);
      if (harness.CRASH_MARKS.test(r.stderr)) problems.push(`stderr: ${r.stderr.trim().split('\n').slice(0, 3).join(' | ')}`);
      if (job.last && r.stdout.trim().split('\n').pop() !== job.last) problems.push(`printed ${JSON.stringify(r.stdout.trim())}, not ${JSON.stringify(job.last)}`);
      if (problems.length) failures.push(`${job.name}: ${problems.join('; ')}`);
    }
  }
  await Promise.all(Array.from({ length: PARALLEL }, lane));
  fs.rmSync(dir, { recursive: true, force: true });
  for (const [name, t] of tally) console.log(`${String(t.runs).padStart(4)} x ${name} (mean ${Math.round(t.ms / t.runs)} ms)`);
  console.log(`${jobs.length} processes in ${((Date.now() - t0) / 1000).toFixed(1)} s, ${PARALLEL} at a time; ${failures.length} failed`);
  if (failures.length) {
    for (const f of failures.slice(0, 10)) console.error(`  ${f}`);
    console.error('stress exit: FAILED');
    process.exit(1);
  }
  console.log('stress exit: ok');
}

main();
