'use strict';
// What the shape each output carries costs a run: the tiny model through the add-on as built and
// through its copy built without the shapes (build/bench/onnx_cpu_session_without_shapes.node,
// OCS_BENCH_WITHOUT_SHAPES), in one process, one run at a time and 64 in flight, rounds
// alternating between the two so that drifts of the machine hit both alike. bench/run.js runs it
// as one of its scenarios; `node bench/shapes-cost.js [--smoke]` runs it alone and prints it.
const fs = require('node:fs');
const path = require('node:path');
const { sequential, twoSessions } = require('./measure');
const { inputsFor, checksum } = require('./inputs');

// The copy without shapes beside an add-on folder (a checkout), or null when it was not built.
function withoutShapesAddon(addonDir) {
  const file = path.join(addonDir, 'build', 'bench', 'onnx_cpu_session_without_shapes.node');
  return fs.existsSync(file) ? require(file) : null;
}

// { sequential, inFlight64 } for `model`, given the two add-on modules and the run counts.
async function shapesCost(withShapesAddon, withoutAddon, model, counts) {
  const a = new withShapesAddon.OrtSession(model);
  const b = new withoutAddon.OrtSession(model);
  const { inputs } = inputsFor(a);
  // Both compute the same thing; only the first carries shapes.
  const [ra, rb] = [await sequential(a, inputs, 1), await sequential(b, inputs, 1)];
  if (checksum(ra.last) !== checksum(rb.last)) throw new Error('shapes: the two builds give different outputs');
  const carried = Object.getOwnPropertySymbols(ra.last[Object.keys(ra.last)[0]]).length;
  const bare = Object.getOwnPropertySymbols(rb.last[Object.keys(rb.last)[0]]).length;
  if (carried !== 1 || bare !== 0) throw new Error(`shapes: expected the shape on one build only (${carried}, ${bare})`);

  const { sequential: seq, inFlight64: flight } = await twoSessions(a, b, inputs, counts);
  return { sequential: { ...seq, runsPerRound: counts.seqRuns }, inFlight64: { ...flight, runsPerRound: counts.flightRuns } };
}

// The two figures as table rows: scenario, with shapes, without, ratio and spread.
function shapesRows(result) {
  const us = (ns) => `${(ns / 1e3).toFixed(2)} us`;
  return [['sequential', 'one run at a time'], ['inFlight64', '64 in flight']].map(([key, label]) => {
    const c = result[key];
    return [`tiny, ${label}: with output shapes`, us(c.aNs), `without: ${us(c.bNs)}`,
      `ratio ${c.ratio.toFixed(3)}; paired ratios p25-p75 ${c.pairedRatio.p25.toFixed(3)}-${c.pairedRatio.p75.toFixed(3)}`];
  });
}

async function main() {
  const root = path.join(__dirname, '..');
  const without = withoutShapesAddon(root);
  if (!without) throw new Error('build/bench/onnx_cpu_session_without_shapes.node is missing: OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh');
  const smoke = process.argv.includes('--smoke');
  const counts = smoke
    ? { warmup: 200, seqRuns: 500, flightRuns: 2000, rounds: 2 }
    : { warmup: 5000, seqRuns: 5000, flightRuns: 20000, rounds: 7 };
  const result = await shapesCost(require(root), without, path.join(root, 'test', 'fixtures', 'add.onnx'), counts);
  const os = require('node:os');
  console.log(`${new Date().toISOString()}, ${os.availableParallelism()} cores, Node ${process.version}, load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  for (const row of shapesRows(result)) console.log(`| ${row.join(' | ')} |`);
  console.log(JSON.stringify(result));
}

if (require.main === module) {
  main().catch((e) => {
    console.error(`shapes-cost: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  });
}

module.exports = { withoutShapesAddon, shapesCost, shapesRows };
