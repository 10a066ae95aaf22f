'use strict';
// The add-on's side of the containers scenario (bench/containers.js), run inside a cgroup: loads
// one workload's model, then answers each `seq N` line on stdin (N runs one after another) with one
// JSON line, as build/native_baseline --serve does; `quit` ends it. Its first line tells how many
// threads the session added to the process.
//
//   node bench/containers-child.js ADDON_DIR WORKLOAD
const fs = require('node:fs');
const readline = require('node:readline');
const { fill, nameSeed, checksum } = require('./inputs');
const { sequential, median, percentile } = require('./measure');
const { modelPath } = require('../examples/lib/models');

// Each workload: its model, the add-on's inputs, the native baseline's matching arguments.
const floatInput = (name, shape) => ({
  data: fill(new Float32Array(shape.reduce((a, b) => a * b, 1)), nameSeed(name)), type: 1, shape,
});
const WORKLOADS = {
  detection: {
    title: 'detection [1,3,640,640]',
    model: () => modelPath('ppocr-v4-det'),
    inputs: () => ({ x: floatInput('x', [1, 3, 640, 640]) }),
    nativeArgs: ['--dim', 'x=1,3,640,640'],
  },
  vad64: {
    title: 'VAD batch 64',
    model: () => modelPath('silero-vad-v5'),
    inputs: () => ({
      input: floatInput('input', [64, 576]),
      state: floatInput('state', [2, 64, 128]),
      sr: { data: BigInt64Array.of(16000n), type: 9, shape: [] },
    }),
    nativeArgs: ['--dim', 'input=64,576', '--dim', 'state=2,64,128', '--int64', 'sr=16000'],
  },
};

async function main() {
  const [addonDir, name] = process.argv.slice(2);
  const workload = WORKLOADS[name];
  if (!workload) throw new Error(`unknown workload ${name}: one of ${Object.keys(WORKLOADS).join(', ')}`);
  const { OrtSession } = require(addonDir);
  const threads = () => fs.readdirSync('/proc/self/task').length;
  const before = threads();
  const session = new OrtSession(workload.model());
  const inputs = workload.inputs();
  process.stdout.write(JSON.stringify({ ready: true, threadsAdded: threads() - before }) + '\n');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [verb, count] = line.trim().split(' ');
    if (verb === 'quit') break;
    if (verb !== 'seq') {
      process.stdout.write(JSON.stringify({ error: `unknown command: ${line}` }) + '\n');
      continue;
    }
    const { times, last } = await sequential(session, inputs, Number(count));
    process.stdout.write(JSON.stringify({ medianNs: median(times), p99Ns: percentile(times, 99), checksum: checksum(last) }) + '\n');
  }
}

if (require.main === module) {
  main().catch((e) => {
    process.stdout.write(JSON.stringify({ error: e && e.message ? e.message : String(e) }) + '\n');
    process.exit(1);
  });
}

module.exports = { WORKLOADS };
