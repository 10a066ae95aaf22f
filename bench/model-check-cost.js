'use strict';
// What the model check costs construction: sessions made by the add-on as built and by its copy
// built without the check (build/bench/onnx_cpu_session_without_model_check.node,
// OCS_BENCH_WITHOUT_MODEL_CHECK), in one process, rounds alternating between the two (the first
// side swapped every round) so that drifts of the machine hit both alike. Two models: the OCR
// detection model (from its path, and from bytes) and a generated one whose weights are external
// (64 tensors of 1 MiB in one file beside it). `node bench/model-check-cost.js [--smoke]`.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { modelPath } = require('../examples/lib/models');
const { median, percentile } = require('./measure');

const ROOT = path.join(__dirname, '..');

function externalWeightsModel(dir) {
  const onnx = require(path.join(ROOT, 'test', 'fixtures', 'onnx-writer.js'));
  const T = onnx.ElemType;
  const count = 64;
  const size = 1 << 20;
  fs.writeFileSync(path.join(dir, 'weights.bin'), Buffer.alloc(count * size, 1));
  const names = Array.from({ length: count }, (_, i) => `w${i}`);
  const bytes = onnx.model({
    graph: onnx.graph({
      nodes: names.map((n) => onnx.node('Identity', [n], [`out_${n}`])),
      initializers: names.map((n, i) => onnx.tensorProto({
        name: n, elemType: T.UINT8, dims: [size], external: { location: 'weights.bin', offset: i * size, length: size },
      })),
      outputs: names.map((n) => onnx.tensorValueInfo(`out_${n}`, T.UINT8, [size])),
    }),
  });
  const file = path.join(dir, 'external.onnx');
  fs.writeFileSync(file, bytes);
  return file;
}

function constructionNs(OrtSession, model, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const s = new OrtSession(model);
    times.push(Number(process.hrtime.bigint() - start));
    if (Object.keys(s.GetInputsInfo()).length < 0) throw new Error('unreachable');
  }
  return median(times);
}

function compare(withCheck, withoutCheck, model, { rounds, perRound }) {
  constructionNs(withCheck, model, 1);
  constructionNs(withoutCheck, model, 1);
  const a = [];
  const b = [];
  for (let r = 0; r < rounds; r++) {
    if (r % 2 === 0) {
      a.push(constructionNs(withCheck, model, perRound));
      b.push(constructionNs(withoutCheck, model, perRound));
    } else {
      b.push(constructionNs(withoutCheck, model, perRound));
      a.push(constructionNs(withCheck, model, perRound));
    }
  }
  const paired = a.map((x, i) => x / b[i]);
  return { withNs: median(a), withoutNs: median(b), ratio: median(a) / median(b), p25: percentile(paired, 25), p75: percentile(paired, 75) };
}

function main() {
  const { values } = parseArgs({ options: { smoke: { type: 'boolean', default: false } } });
  const without = path.join(ROOT, 'build', 'bench', 'onnx_cpu_session_without_model_check.node');
  if (!fs.existsSync(without)) throw new Error(`${without} is missing: build it with OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh`);
  const withCheck = require(path.join(ROOT, 'build', 'onnx_cpu_session.node')).OrtSession;
  const withoutCheck = require(without).OrtSession;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-check-cost-'));
  try {
    const detection = modelPath('ppocr-v4-det');
    const counts = values.smoke ? { rounds: 2, perRound: 2 } : { rounds: 7, perRound: 5 };
    const rows = [
      ['OCR detection model, from its path', detection],
      ['OCR detection model, from bytes', fs.readFileSync(detection)],
      ['64 MiB of external weights, from its path', externalWeightsModel(dir)],
    ];
    const ms = (ns) => `${(ns / 1e6).toFixed(2)} ms`;
    for (const [name, model] of rows) {
      const c = compare(withCheck, withoutCheck, model, counts);
      console.log(`${name}: with the check ${ms(c.withNs)}, without ${ms(c.withoutNs)}, ratio ${c.ratio.toFixed(3)}; paired ratios p25-p75 ${c.p25.toFixed(3)}-${c.p75.toFixed(3)}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
