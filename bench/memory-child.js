'use strict';
// Memory scenarios, each in a fresh process started with --expose-gc by bench/run.js:
//   node --expose-gc bench/memory-child.js growth RUNS WARMUP
//     tiny Add model: WARMUP runs, forced GC, resident size; RUNS more runs (64 in flight),
//     forced GC, resident size again. Prints { rssBefore, rssAfter, growth } in bytes.
//   node --expose-gc bench/memory-child.js peak ELEMENTS
//     identity model on one Float32Array of ELEMENTS elements: resident size before the input is
//     allocated (peak reset there), then the peak resident size after one run whose output is kept.
const fs = require('node:fs');
const path = require('node:path');
const { OrtSession } = require(path.join(__dirname, '..'));
const { inputsFor, checksum } = require('./inputs');
const { sequential, inFlight } = require('./measure');

const FIXTURES = path.join(__dirname, '..', 'test', 'fixtures');

// Resident size now and its peak since the last reset, in bytes (Linux /proc/self/status).
function status(field) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(field + ':'));
  if (!line) throw new Error(`no ${field} in /proc/self/status`);
  return parseInt(line.slice(field.length + 1), 10) * 1024;
}

// Sets the peak resident size back to the current one, so the next peak is the run's own.
function resetPeak() {
  fs.writeFileSync('/proc/self/clear_refs', '5');
}

async function settle() {
  for (let i = 0; i < 3; i++) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

async function growth(runs, warmup) {
  const session = new OrtSession(path.join(FIXTURES, 'add.onnx'));
  const { inputs } = inputsFor(session);
  await inFlight(session, inputs, 64, warmup);
  await settle();
  const before = process.memoryUsage();
  await inFlight(session, inputs, 64, runs);
  await settle();
  const after = process.memoryUsage();
  return {
    runs,
    warmup,
    rssBefore: before.rss,
    rssAfter: after.rss,
    growth: after.rss - before.rss,
    // Where the growth sits: the JavaScript heap, or outside it (native allocations, allocator caches).
    heapTotalGrowth: after.heapTotal - before.heapTotal,
    heapUsedGrowth: after.heapUsed - before.heapUsed,
    externalGrowth: after.external - before.external,
  };
}

async function peak(elements) {
  const session = new OrtSession(path.join(FIXTURES, 'identity.onnx'));
  await settle();
  resetPeak();
  const rssBeforeInput = status('VmRSS');
  const { inputs } = inputsFor(session, { x: [elements] });
  const inputBytes = elements * 4;
  const rssWithInput = status('VmRSS');
  const { last } = await sequential(session, inputs, 1);
  const peakRss = status('VmHWM');
  const outputBytes = last.y.byteLength;
  // Read back so the output's pages are the engine's bytes, not a lazily zeroed mapping.
  const sum = checksum(last);
  return { elements, inputBytes, outputBytes, rssBeforeInput, rssWithInput, peakRss, checksum: sum };
}

async function main() {
  const [mode, a, b] = process.argv.slice(2);
  let result;
  if (mode === 'growth') result = await growth(Number(a), Number(b));
  else if (mode === 'peak') result = await peak(Number(a));
  else throw new Error(`unknown mode ${mode}`);
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
