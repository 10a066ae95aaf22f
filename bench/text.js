'use strict';
// What text in and out costs: 10,000 strings of 16, 100 and 1,000 bytes through an Identity model
// (string_input.onnx), a ZipMap classifier at 10,000 rows (zipmap_classifier.onnx), and, given the
// add-on of another revision (--base FILE, built by bench/build-addon-at.sh), tiny float runs of
// both side by side, to show that fixed-width runs did not get slower.
//
// Per string size: the synchronous Run call (all the add-on does with the inputs on the
// JavaScript thread: reading the strings and filling the engine's tensor), the JavaScript thread's
// active time while the run is in flight (the output's delivery; event-loop utilization), the
// whole round trip, the same round trip for a float32 Identity over as many bytes (identity.onnx:
// what a run of that size costs without strings), and stringsOf. For ZipMap: the round trip, the
// JavaScript thread's active time in it, and the longest the event loop was held meanwhile (a
// timer ticking every millisecond). Medians of the runs.
//
//   node bench/text.js [--smoke] [--base path/to/onnx_cpu_session.node]
const path = require('node:path');
const os = require('node:os');
const { parseArgs } = require('node:util');
const { performance } = require('node:perf_hooks');
const { median, sequential, twoSessions } = require('./measure');

const ROOT = path.join(__dirname, '..');
const fixture = (name) => path.join(ROOT, 'test', 'fixtures', name);
const addon = require(ROOT);
const { stringsOf, mapsOf } = require(path.join(ROOT, 'lib', 'tensor.js'));

const ms = (ns) => `${(ns / 1e6).toFixed(3)} ms`;

// One run: the synchronous call's time, the loop's active time until the callback, the whole
// round trip (ns), and the outputs.
function timedRun(session, inputs) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    let returned;
    let elu;
    session.Run(inputs, (err, outputs) => {
      const done = process.hrtime.bigint();
      if (err) return reject(err);
      const active = performance.eventLoopUtilization(elu).active * 1e6;
      resolve({ callNs: Number(returned - started), activeNs: active, roundTripNs: Number(done - started), outputs });
    });
    returned = process.hrtime.bigint();
    elu = performance.eventLoopUtilization();
  });
}

async function medians(session, inputs, runs) {
  const rows = [];
  for (let i = 0; i < runs; i++) rows.push(await timedRun(session, inputs));
  const of = (key) => median(rows.map((r) => r[key]));
  return { callNs: of('callNs'), activeNs: of('activeNs'), roundTripNs: of('roundTripNs'), last: rows[rows.length - 1].outputs };
}

async function strings(runs) {
  const text = new addon.OrtSession(fixture('string_input.onnx'));
  const floats = new addon.OrtSession(fixture('identity.onnx'));
  const results = [];
  for (const bytes of [16, 100, 1000]) {
    const data = Array.from({ length: 10000 }, (_, i) => String(i).padStart(bytes, 'abcdefghij'[i % 10]));
    const inputs = { s: { data, shape: [data.length] } };
    const measured = await medians(text, inputs, runs);
    if (stringsOf(measured.last.t).join('') !== data.join('')) throw new Error('text: the strings did not come back as sent');
    const floatInputs = { x: { data: new Float32Array((bytes * data.length) / 4) } };
    floatInputs.x.shape = [floatInputs.x.data.length];
    const reference = await medians(floats, floatInputs, runs);
    const decode = [];
    for (let i = 0; i < runs; i++) {
      const started = process.hrtime.bigint();
      stringsOf(measured.last.t);
      decode.push(Number(process.hrtime.bigint() - started));
    }
    results.push({ bytes, count: data.length, ...measured, last: undefined, floatRoundTripNs: reference.roundTripNs, floatActiveNs: reference.activeNs, stringsOfNs: median(decode) });
  }
  return results;
}

async function zipmap(runs) {
  const session = new addon.OrtSession(fixture('zipmap_classifier.onnx'));
  const rows = 10000;
  const features = new Float32Array(rows * 2).map((_, i) => (i % 13) - 6);
  const inputs = { features: { data: features, shape: [rows, 2] } };
  const held = [];
  const measured = [];
  for (let i = 0; i < runs; i++) {
    // A timer due every millisecond: its longest lateness is the longest the loop was held.
    let last = performance.now();
    let longest = 0;
    const timer = setInterval(() => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }, 1);
    await new Promise((resolve) => setTimeout(resolve, 3));
    measured.push(await timedRun(session, inputs));
    clearInterval(timer);
    held.push(longest * 1e6);
  }
  if (mapsOf(measured[measured.length - 1].outputs.output_probability).length !== rows) throw new Error('text: ZipMap gave the wrong number of rows');
  return {
    rows,
    roundTripNs: median(measured.map((r) => r.roundTripNs)),
    activeNs: median(measured.map((r) => r.activeNs)),
    loopHeldNs: median(held),
    loopHeldMaxNs: Math.max(...held),
  };
}

// Tiny float runs (add.onnx) through this add-on and the base one, rounds alternating.
async function floatsAgainst(baseFile, counts) {
  const base = require(path.resolve(baseFile));
  const sides = [new addon.OrtSession(fixture('add.onnx')), new base.OrtSession(fixture('add.onnx'))];
  const inputs = { a: { data: new Float32Array(6).fill(1) }, b: { data: new Float32Array(6).fill(2) } };
  return twoSessions(sides[0], sides[1], inputs, counts);
}

async function main() {
  const { values } = parseArgs({ options: { smoke: { type: 'boolean' }, base: { type: 'string' } } });
  const runs = values.smoke ? 5 : 41;
  console.log(`${new Date().toISOString()}, ${os.availableParallelism()} cores, Node ${process.version}, load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  const text = await strings(runs);
  console.log('| 10,000 strings of | Run call (input) | loop active in flight (output) | round trip | float32 Identity, same bytes: round trip | stringsOf |');
  console.log('|---|---|---|---|---|---|');
  for (const r of text) {
    console.log(`| ${r.bytes} bytes | ${ms(r.callNs)} | ${ms(r.activeNs)} (float: ${ms(r.floatActiveNs)}) | ${ms(r.roundTripNs)} | ${ms(r.floatRoundTripNs)} | ${ms(r.stringsOfNs)} |`);
  }
  const maps = await zipmap(runs);
  console.log(`| ZipMap classifier, ${maps.rows} rows | round trip ${ms(maps.roundTripNs)} | loop active ${ms(maps.activeNs)} | loop held at most ${ms(maps.loopHeldNs)} (median of runs; worst ${ms(maps.loopHeldMaxNs)}) |`);
  let floats;
  if (values.base) {
    const counts = values.smoke ? { warmup: 200, seqRuns: 500, flightRuns: 2000, rounds: 2 } : { warmup: 5000, seqRuns: 5000, flightRuns: 20000, rounds: 7 };
    floats = await floatsAgainst(values.base, counts);
    for (const [key, label] of [['sequential', 'one run at a time'], ['inFlight64', '64 in flight']]) {
      const c = floats[key];
      console.log(`| tiny float runs, ${label} | this: ${(c.aNs / 1e3).toFixed(2)} us | base: ${(c.bNs / 1e3).toFixed(2)} us | ratio ${c.ratio.toFixed(3)}; paired ratios p25-p75 ${c.pairedRatio.p25.toFixed(3)}-${c.pairedRatio.p75.toFixed(3)} |`);
    }
  }
  console.log(JSON.stringify({ strings: text, zipmap: maps, floats }));
}

main().catch((e) => {
  console.error(`text: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
