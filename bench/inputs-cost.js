'use strict';
// What reading Run's inputs argument costs, in one process:
//   keys     Run's synchronous call with 2,000 to 16,000 keys that name no model input (each
//            run fails by name, the engine is not called): the time per call, and how it grows
//            with the number of keys (linear: 16,000 keys cost about 8 times 2,000), beside a
//            for-in over the same object, the runtime's own cost of listing those keys.
//   tiny     with --baseline FILE (an add-on built by bench/build-addon-at.sh), the Add fixture
//            one run at a time and 64 in flight through both builds, rounds alternating between
//            them so that drifts of the machine hit both alike, as bench/shapes-cost.js does.
//
//   node bench/inputs-cost.js [--smoke] [--baseline DIR/onnx_cpu_session.node]
const path = require('node:path');
const os = require('node:os');
const { parseArgs } = require('node:util');
const { sequential, median, twoSessions } = require('./measure');
const { inputsFor, checksum } = require('./inputs');

const ROOT = path.join(__dirname, '..');
const IDENTITY = path.join(ROOT, 'test', 'fixtures', 'identity.onnx');
const ADD = path.join(ROOT, 'test', 'fixtures', 'add.onnx');

function unknownKeys(count) {
  const inputs = {};
  for (let i = 0; i < count; i++) inputs[`k${i}`] = { data: new Float32Array(1) };
  return inputs;
}

// Median time of the synchronous Run call over `calls` calls, each awaited to its callback.
async function runCallNs(session, inputs, calls) {
  const times = [];
  for (let i = 0; i < calls; i++) {
    let t1 = 0n;
    await new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      session.Run(inputs, (err) => {
        if (!err) throw new Error('keys: a run with unknown keys did not fail');
        resolve();
      });
      t1 = process.hrtime.bigint() - t0;
    });
    times.push(Number(t1));
  }
  return median(times);
}

// The runtime's own cost of listing the same keys: a for-in over the object, median of `calls`.
function forInNs(inputs, calls) {
  const times = [];
  let length = 0;
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    for (const key in inputs) length += key.length;
    times.push(Number(process.hrtime.bigint() - t0));
  }
  if (length === 0) throw new Error('keys: nothing listed');
  return median(times);
}

async function keysCost(addon, counts, calls) {
  const session = new addon.OrtSession(IDENTITY);
  const rows = [];
  await runCallNs(session, unknownKeys(counts[0]), 2); // warm-up
  for (const count of counts) {
    const inputs = unknownKeys(count);
    rows.push({ keys: count, ns: await runCallNs(session, inputs, calls), forInNs: forInNs(inputs, calls) });
  }
  return rows.map((r) => ({ ...r, perKeyNs: r.ns / r.keys, ratioToFirst: r.ns / rows[0].ns, forInRatioToFirst: r.forInNs / rows[0].forInNs }));
}

function keysRow(r, label = 'keys') {
  return `| ${label}: ${r.keys} unknown | ${(r.ns / 1e6).toFixed(2)} ms per Run call, ${r.perKeyNs.toFixed(0)} ns per key | ` +
    `${r.ratioToFirst.toFixed(2)} x 2,000 keys | for-in over them: ${(r.forInNs / 1e6).toFixed(2)} ms, ${r.forInRatioToFirst.toFixed(2)} x 2,000 keys |`;
}

async function tinyCost(addon, baseline, counts) {
  const a = new addon.OrtSession(ADD);
  const b = new baseline.OrtSession(ADD);
  const { inputs } = inputsFor(a);
  const [ra, rb] = [await sequential(a, inputs, 1), await sequential(b, inputs, 1)];
  if (checksum(ra.last) !== checksum(rb.last)) throw new Error('tiny: the two builds give different outputs');
  return twoSessions(a, b, inputs, counts);
}

async function main() {
  const { values } = parseArgs({ options: { smoke: { type: 'boolean' }, baseline: { type: 'string' } } });
  const addon = require(ROOT);
  const smoke = values.smoke === true;
  console.log(`${new Date().toISOString()}, ${os.availableParallelism()} cores, Node ${process.version}, load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  const result = { keys: await keysCost(addon, [2000, 4000, 8000, 16000], smoke ? 3 : 15) };
  for (const r of result.keys) console.log(keysRow(r));
  if (values.baseline) {
    const baseline = require(path.resolve(values.baseline));
    // The baseline at two sizes only: a build that lists the keys afresh for each key takes
    // seconds from 8,000 keys on.
    result.baselineKeys = await keysCost(baseline, [2000, 4000], 3);
    for (const r of result.baselineKeys) console.log(keysRow(r, 'keys, baseline'));
    const counts = smoke ? { warmup: 200, seqRuns: 500, flightRuns: 2000, rounds: 2 } : { warmup: 5000, seqRuns: 5000, flightRuns: 20000, rounds: 9 };
    result.tiny = await tinyCost(addon, baseline, counts);
    const us = (ns) => `${(ns / 1e3).toFixed(2)} us`;
    for (const [key, label] of [['sequential', 'one run at a time'], ['inFlight64', '64 in flight']]) {
      const c = result.tiny[key];
      console.log(`| tiny, ${label} | this build ${us(c.aNs)} | baseline ${us(c.bNs)} | ratio ${c.ratio.toFixed(3)}; paired ratios p25-p75 ${c.pairedRatio.p25.toFixed(3)}-${c.pairedRatio.p75.toFixed(3)} |`);
    }
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.error(`inputs-cost: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
