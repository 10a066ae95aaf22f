'use strict';

// A session per request, run once and dropped, as a service might do, in a process with no
// forced collections (no --expose-gc): the collector must release the dropped sessions as it
// goes. It can only do so because every session tells V8 how much native memory it holds;
// without that V8 sees tiny objects and lets every session of the loop, and its threads, pile up.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const onnx = require('./fixtures/onnx-writer');
const { addonPath, runNode } = require('./support');
const { CRASH_MARKS } = require('../scripts/dev/stress/harness');
const { skipUnder } = require('./host');

// y = x W with W a constant of SIZE x SIZE floats, 2 on the diagonal: a 4 MiB model whose output
// is twice its input.
const SIZE = 1024;
function weightedModel() {
  const w = new Float32Array(SIZE * SIZE);
  for (let i = 0; i < SIZE; i++) w[i * SIZE + i] = 2;
  return onnx.model({
    graph: onnx.graph({
      name: 'weighted',
      nodes: [onnx.node('MatMul', ['x', 'w'], ['y'])],
      inputs: [onnx.tensorValueInfo('x', onnx.ElemType.FLOAT, [1, SIZE])],
      outputs: [onnx.tensorValueInfo('y', onnx.ElemType.FLOAT, [1, SIZE])],
      initializers: [onnx.tensor('w', onnx.ElemType.FLOAT, [SIZE, SIZE], Buffer.from(w.buffer))],
    }),
  });
}

// Each request makes its session, awaits its one run and lets it go. A FinalizationRegistry
// counts the sessions not yet collected; the largest count seen is what piled up. Under Wine a
// session costs about 375 ms on 2 cores, so fewer requests there.
const REQUESTS = process.platform === 'win32' ? 60 : 100;
// Four times the most seen here (8 alive at once on 15 cores), far below the request count: all
// 100 of each source stayed alive without the report.
const AT_MOST_ALIVE = 32;
// The other hosts collect the sessions too, on their own schedule, so more are alive at once.
// With the report Bun had 16-22 (path) and 17-50 (bytes), 56 and 89 without; Deno, which runs the
// finalizers later, 29 and 43, and 74 and 81 without.
const OTHER_COLLECTOR = skipUnder(['bun', 'deno'], 'its collector keeps more dropped sessions alive at once than Node.js does');

const child = (file) => `
  'use strict';
  const { OrtSession } = require(${JSON.stringify(addonPath)});
  const fs = require('node:fs');
  let alive = 0;
  const registry = new FinalizationRegistry(() => alive--);
  const x = Float32Array.from({ length: ${SIZE} }, (_, i) => i % 7);
  async function request(model) {
    const session = new OrtSession(model);
    registry.register(session, null);
    alive++;
    return new Promise((resolve) => session.Run({ x: { data: x } }, (err, out) => {
      resolve(!err && new Float32Array(out.y).every((v, i) => v === 2 * x[i]));
    }));
  }
  (async () => {
    const result = {};
    for (const [name, model] of [['path', ${JSON.stringify(file)}], ['bytes', fs.readFileSync(${JSON.stringify(file)})]]) {
      let right = 0, peak = 0;
      for (let i = 0; i < ${REQUESTS}; i++) {
        if (await request(model)) right++;
        peak = Math.max(peak, alive);
      }
      result[name] = { right, peak };
    }
    console.log('RESULT ' + JSON.stringify(result));
  })();
`;

test(`${REQUESTS} sessions per request, from a path and from bytes, are collected as they go without forced collections`, { skip: OTHER_COLLECTOR }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-collection-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'weighted.onnx');
  fs.writeFileSync(file, weightedModel());

  const r = await runNode(child(file), { timeout: 240000 });
  assert.equal(r.signal, null, `child ended by signal ${r.signal}\n${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, CRASH_MARKS);
  // The result is printed only once every request was answered.
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, `child printed no result\n${r.stdout}\n${r.stderr}`);
  const result = JSON.parse(line.slice('RESULT '.length));
  t.diagnostic(`largest number alive at once: ${result.path.peak} (path), ${result.bytes.peak} (bytes)`);
  for (const source of ['path', 'bytes']) {
    const { right, peak } = result[source];
    assert.equal(right, REQUESTS, `${source}: runs answered with the right output`);
    assert.ok(peak <= AT_MOST_ALIVE, `${source}: ${peak} sessions were alive at once (at most ${AT_MOST_ALIVE} expected)`);
  }
});
