'use strict';
// A tiny run through the add-on against the floor of its design (build/bench/floor.node, from
// bench/floor_addon.cc: one work item per run doing the engine's Run on inputs made once, then one
// ArrayBuffer and the callback), one run at a time and 64 in flight, with the JavaScript thread's
// CPU per run; optionally against other builds of the add-on (bench/build-addon-at.sh), all in
// one process, rounds alternating between the sides so that drifts of the machine hit all alike;
// fs.fstat's round trip through the same work pool is measured in the same rounds.
// bench/run.js runs it as one of its scenarios; alone:
//
//   node bench/small-runs.js [--smoke] [--against DIR/onnx_cpu_session.node]...
const fs = require('node:fs');
const path = require('node:path');
const { sequential, inFlight, median, spread } = require('./measure');
const { inputsFor, checksum } = require('./inputs');

const IN_FLIGHT = 64;

// The floor module beside an add-on folder (a checkout), or null when it was not built.
function floorModule(addonDir) {
  const file = path.join(addonDir, 'build', 'bench', 'floor.node');
  return fs.existsSync(file) ? require(file) : null;
}

const firstOutput = (outputs) => (outputs instanceof ArrayBuffer ? { y: outputs } : outputs);

// One side's figures for one round: wall and JavaScript-thread CPU per run, one at a time and in
// flight (ns).
async function measureRound(runner, inputs, cpuNs, counts) {
  let c0 = cpuNs();
  const seq = await sequential(runner, inputs, counts.seqRuns);
  const seqCpu = (cpuNs() - c0) / counts.seqRuns;
  c0 = cpuNs();
  const flight = await inFlight(runner, inputs, IN_FLIGHT, counts.flightRuns);
  const flightCpu = (cpuNs() - c0) / counts.flightRuns;
  return { seq: median(seq.times), seqCpu, flight: flight.perRunNs, flightCpu };
}

// The work pool's own round trip as a side: fs.fstat on an open file (bench/floor.js), no add-on,
// no engine, no output. Close it when done.
function poolSide() {
  const fd = fs.openSync(__filename, 'r');
  return {
    label: 'fs.fstat (the work pool alone)', noOutput: true,
    runner: { Run: (inputs, done) => fs.fstat(fd, (err) => done(err, undefined)) },
    close: () => fs.closeSync(fd),
  };
}

// sides: [{ label, runner, noOutput }], the add-on first, the floor last. Returns per side the
// median round of each figure, and each side's paired ratios to the floor and to the first side.
async function smallRuns(sides, model, cpuNs, counts) {
  const { inputs } = inputsFor(sides[0].runner);
  const sums = [];
  for (const side of sides.filter((x) => !x.noOutput)) {
    const { last } = await sequential(side.runner, inputs, 1);
    sums.push(checksum(firstOutput(last)));
  }
  if (sums.some((s) => s !== sums[0])) throw new Error(`small runs: the sides give different outputs (${sums.join(', ')})`);
  for (const side of sides) {
    await sequential(side.runner, inputs, counts.warmup);
    await inFlight(side.runner, inputs, IN_FLIGHT, counts.warmup);
  }
  const rounds = sides.map(() => []);
  for (let r = 0; r < counts.rounds; r++) {
    // Each side goes first in turn.
    for (let k = 0; k < sides.length; k++) {
      const i = (k + r) % sides.length;
      rounds[i].push(await measureRound(sides[i].runner, inputs, cpuNs, counts));
    }
  }
  const floor = rounds[sides.length - 1];
  const first = rounds[0];
  const figures = ['seq', 'flight', 'seqCpu', 'flightCpu'];
  const result = sides.map((side, i) => {
    const own = Object.fromEntries(figures.map((f) => [f, median(rounds[i].map((x) => x[f]))]));
    const paired = (to, f) => spread(rounds[i].map((x, r) => x[f] / to[r][f]));
    return {
      label: side.label, noOutput: Boolean(side.noOutput), ...own, rounds: rounds[i],
      toFloor: { seq: paired(floor, 'seq'), flight: paired(floor, 'flight') },
      toFirst: { seq: paired(first, 'seq'), flight: paired(first, 'flight') },
    };
  });
  return { model: path.basename(model), inFlight: IN_FLIGHT, counts, sides: result };
}

// Table rows: side, one at a time, 64 in flight, JavaScript-thread CPU per run, ratios.
function smallRunsRows(result) {
  const us = (ns) => `${(ns / 1e3).toFixed(2)} us`;
  const r3 = (s) => `${s.median.toFixed(3)} (${s.p25.toFixed(3)}-${s.p75.toFixed(3)})`;
  const last = result.sides.length - 1;
  return result.sides.map((s, i) => [
    `tiny, ${s.label}`,
    `1: ${us(s.seq)}; ${result.inFlight}: ${us(s.flight)}`,
    `JS-thread CPU per run 1: ${us(s.seqCpu)}; ${result.inFlight}: ${us(s.flightCpu)}`,
    i === last ? 'the floor' : `/ floor at ${result.inFlight}: ${r3(s.toFloor.flight)}; at 1: ${r3(s.toFloor.seq)}` +
      (i === 0 || s.noOutput ? '' : `; / ${result.sides[0].label} at 1: ${r3(s.toFirst.seq)}, at ${result.inFlight}: ${r3(s.toFirst.flight)}`),
  ]);
}

async function main() {
  const { parseArgs } = require('node:util');
  const { values } = parseArgs({ options: { smoke: { type: 'boolean' }, against: { type: 'string', multiple: true } } });
  const root = path.join(__dirname, '..');
  const floor = floorModule(root);
  if (!floor) throw new Error('build/bench/floor.node is missing: OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh');
  const model = path.join(root, 'test', 'fixtures', 'add.onnx');
  const counts = values.smoke
    ? { warmup: 200, seqRuns: 500, flightRuns: 2000, rounds: 2 }
    : { warmup: 5000, seqRuns: 5000, flightRuns: 20000, rounds: 7 };
  const sides = [{ label: 'add-on', runner: new (require(root).OrtSession)(model) }];
  for (const file of values.against || []) {
    const revision = path.join(path.dirname(file), 'revision');
    const label = fs.existsSync(revision) ? `add-on at ${fs.readFileSync(revision, 'utf8').trim().slice(0, 7)}` : `add-on ${file}`;
    sides.push({ label, runner: new (require(path.resolve(file)).OrtSession)(model) });
  }
  const { inputs } = inputsFor(sides[0].runner);
  const pool = poolSide();
  sides.push(pool, { label: 'floor (work item + engine Run + ArrayBuffer)', runner: new floor.Floor(model, inputs) });
  const result = await smallRuns(sides, model, floor.threadCpuNs, counts);
  pool.close();
  const os = require('node:os');
  console.log(`${new Date().toISOString()}, ${os.availableParallelism()} cores, Node ${process.version}, load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  for (const row of smallRunsRows(result)) console.log(`| ${row.join(' | ')} |`);
  console.log(JSON.stringify({ ...result, sides: result.sides.map(({ rounds, ...s }) => s) }));
}

if (require.main === module) {
  main().catch((e) => {
    console.error(`small-runs: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  });
}

module.exports = { floorModule, poolSide, smallRuns, smallRunsRows };
