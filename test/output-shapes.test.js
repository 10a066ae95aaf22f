'use strict';
// Every output carries the dimensions the engine gave it, and shapeOf reads them: open and
// transposed dimensions, scalars, empty and data-dependent outputs, bool and float16; the outputs
// object and its buffers look as they did before (keys, JSON, cloning, transfer); copies, transfers
// and buffers of the program's own carry no shape; runs in flight each with their own shape; a run
// whose session was collected meanwhile.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { addon, addonPath, fixture, run, runNode } = require('./support');
const { GATE_PRELUDE } = require('../scripts/dev/stress/harness');
const { skipUnder, GATE_HOLDS_NO_RUN } = require('./host');
const { shapeOf } = require('../lib/tensor.js');

const { OrtSession } = addon;
const TENSOR = path.join(__dirname, '..', 'lib', 'tensor.js');
const SHAPE = Symbol.for('onnx-cpu-session.shape');
const ramp = (n) => Float32Array.from({ length: n }, (_, i) => i + 1);
const shapesInputs = (n, m) => ({ x: { data: ramp(n * m), shape: [n, m] } });
const elements = (dims) => dims.reduce((a, d) => a * d, 1);

// [case, model, inputs, { output: [dims, bytes per element] }]: what shapeOf gives for each output,
// checked against the buffer's byte length as well.
const SHAPES = [
  ['two open dimensions and the transposed output, 2 x 7', 'shapes.onnx', () => shapesInputs(2, 7),
    { total: [[], 4], y: [[2, 7], 4], yt: [[7, 2], 4] }],
  ['the same session shape, 14 x 1: only the run tells them apart', 'shapes.onnx', () => shapesInputs(14, 1),
    { total: [[], 4], y: [[14, 1], 4], yt: [[1, 14], 4] }],
  ['an empty output, 0 x 3', 'shapes.onnx', () => shapesInputs(0, 3),
    { total: [[], 4], y: [[0, 3], 4], yt: [[3, 0], 4] }],
  ['a scalar model with its declared shape', 'scalar.onnx', () => ({ s: { data: Float32Array.of(-7.5) } }), { t: [[], 4] }],
  ['NonZero over six values, three of them non-zero, and over a bool mask', 'nonzero.onnx',
    () => ({ x: { data: Float32Array.of(0, 1, 0, 2, 0, 3), shape: [2, 3] }, mask: { data: Uint8Array.of(1, 0, 0, 0, 1, 1), shape: [2, 3] } }),
    { where: [[2, 3], 8], where_mask: [[2, 3], 8] }],
  ['NonZero with nothing non-zero', 'nonzero.onnx',
    () => ({ x: { data: new Float32Array(6), shape: [3, 2] }, mask: { data: Uint8Array.of(1), shape: [1, 1] } }),
    { where: [[2, 0], 8], where_mask: [[2, 1], 8] }],
  ['bool and float16 outputs', 'bool_half.onnx',
    () => ({ flag: { data: Uint8Array.of(1, 0, 0, 1) }, half: { data: Uint16Array.of(0x3c00, 0x4000, 0, 0xbc00) } }),
    { half_out: [[4], 2], not_flag: [[4], 1] }],
  ['an open batch of 5 rows', 'dynamic.onnx', () => ({ x: { data: ramp(15), shape: [5, 3] } }), { y: [[5, 3], 4] }],
  ['a dimension of six digits', 'identity.onnx', () => ({ x: { data: ramp(123456), shape: [123456] } }), { y: [[123456], 4] }],
];
for (const [name, model, inputs, expected] of SHAPES) {
  test(`shapeOf gives each output's actual shape: ${name}`, async () => {
    const { err, outputs, argCount } = await run(new OrtSession(fixture(model)), inputs());
    assert.equal(err, undefined);
    assert.equal(argCount, 2);
    assert.deepEqual(Object.keys(outputs), Object.keys(expected));
    for (const [output, [dims, size]] of Object.entries(expected)) {
      assert.deepEqual(shapeOf(outputs[output]), dims, output);
      assert.equal(outputs[output].byteLength, elements(dims) * size, output);
    }
  });
}

// Each run's facts are taken on its own pool thread, and finished runs hand their engine values to
// the next one to release while others are in flight: every run still gets its own shape and bytes.
test('runs in flight on one session, each of another shape, each deliver their own shape and bytes', async () => {
  const session = new OrtSession(fixture('shapes.onnx'));
  const results = await Promise.all(Array.from({ length: 64 }, (_, n) => run(session, shapesInputs(n + 1, 3))));
  results.forEach(({ err, outputs }, n) => {
    assert.equal(err, undefined);
    assert.deepEqual(shapeOf(outputs.y), [n + 1, 3]);
    assert.deepEqual(shapeOf(outputs.yt), [3, n + 1]);
    assert.deepEqual(new Float32Array(outputs.y), ramp((n + 1) * 3));
  });
});

test('the data-dependent outputs hold the indices their shapes describe', async () => {
  const { outputs } = await run(new OrtSession(fixture('nonzero.onnx')), SHAPES[4][2]());
  // Row indices, then column indices, of 1, 2 and 3 in [[0, 1, 0], [2, 0, 3]].
  assert.deepEqual([...new BigInt64Array(outputs.where)], [0n, 1n, 1n, 1n, 0n, 2n]);
  assert.deepEqual([...new BigInt64Array(outputs.where_mask)], [0n, 1n, 1n, 0n, 1n, 2n]);
  const { outputs: transposed } = await run(new OrtSession(fixture('shapes.onnx')), shapesInputs(2, 7));
  const [rows, cols] = shapeOf(transposed.yt);
  const yt = new Float32Array(transposed.yt);
  // yt[i][j] = x[j][i], with x the ramp 1..14 in 2 rows of 7.
  assert.equal(yt[3 * cols + 1], 1 + 1 * 7 + 3);
  assert.equal(rows * cols, yt.length);
  assert.deepEqual([...new Float32Array(transposed.total)], [105]);
});

test('the outputs keep their surface: own keys, JSON, plain ArrayBuffers, a hidden read-only shape', async () => {
  const { outputs } = await run(new OrtSession(fixture('shapes.onnx')), shapesInputs(2, 7));
  assert.deepEqual(Object.keys(outputs), ['total', 'y', 'yt']);
  const forIn = [];
  for (const key in outputs) forIn.push(key);
  assert.deepEqual(forIn, ['total', 'y', 'yt']);
  assert.equal(JSON.stringify(outputs), '{"total":{},"y":{},"yt":{}}');
  for (const buffer of Object.values(outputs)) {
    assert.equal(Object.getPrototypeOf(buffer), ArrayBuffer.prototype);
    assert.deepEqual(Object.keys(buffer), []);
    assert.deepEqual(Object.getOwnPropertyNames(buffer), []);
  }
  // Equal to a plain buffer of the same bytes: a comparison sees no difference.
  assert.deepStrictEqual(outputs.y, new Float32Array(ramp(14)).buffer);

  const { value, ...attributes } = Object.getOwnPropertyDescriptor(outputs.y, SHAPE);
  assert.deepEqual(attributes, { writable: false, enumerable: false, configurable: false });
  assert.equal(typeof value, 'string'); // immutable: the numbers are made by shapeOf
  // Each call gives a fresh array; changing one changes nothing else.
  const dims = shapeOf(outputs.y);
  dims.push(99);
  dims[0] = -1;
  assert.notEqual(shapeOf(outputs.y), shapeOf(outputs.y));
  assert.deepEqual(shapeOf(outputs.y), [2, 7]);
  // This file is strict: writing or deleting the property throws.
  assert.throws(() => {
    outputs.y[SHAPE] = [14];
  }, TypeError);
  assert.throws(() => delete outputs.y[SHAPE], TypeError);
  assert.deepEqual(shapeOf(outputs.y), [2, 7]);
});

const NOT_OUTPUTS = [
  ['an ArrayBuffer the program made', () => new ArrayBuffer(8)],
  ['a typed array over an output', (out) => new Float32Array(out.y)],
  ['an ArrayBuffer whose prototype is an output', (out) => Object.setPrototypeOf(new ArrayBuffer(56), out.y)],
  ['a SharedArrayBuffer', () => new SharedArrayBuffer(8)],
  ['the outputs object', (out) => out],
  ['a slice of an output', (out) => out.y.slice(0)],
  ['undefined', () => undefined],
  ['null', () => null],
  ['a plain array of dimensions', () => [2, 7]],
];
test('shapeOf throws a TypeError for every value that is not an output as a run delivered it', async () => {
  const { outputs } = await run(new OrtSession(fixture('shapes.onnx')), shapesInputs(2, 7));
  for (const [name, make] of NOT_OUTPUTS) {
    assert.throws(() => shapeOf(make(outputs)), { name: 'TypeError', message: /^expected an output of OrtSession#Run, got / }, name);
  }
  assert.throws(() => shapeOf(new ArrayBuffer(8)), { message: /got an ArrayBuffer that carries no shape.*GetOutputsInfo\(\)/ });
  assert.throws(() => shapeOf(null), { message: /got null:/ });
});

// A program can put the shape key on a buffer of its own; what it holds there is not a shape unless
// it is the add-on's form. '1e400,x,-7' used to give [Infinity, NaN, -7].
test('shapeOf refuses a shape property that is not a list of non-negative integers', () => {
  for (const forged of ['1e400,x,-7', '-1', '2,', ',2', '02', '1.5', ' 3', '0x10', '9007199254740993', '2,,7']) {
    const buffer = new ArrayBuffer(8);
    Object.defineProperty(buffer, SHAPE, { value: forged });
    assert.throws(() => shapeOf(buffer), { name: 'TypeError', message: /shape property .* is not a list of non-negative integers/ }, forged);
  }
  const made = new ArrayBuffer(8);
  Object.defineProperty(made, SHAPE, { value: '0,3,9007199254740991' });
  assert.deepEqual(shapeOf(made), [0, 3, 9007199254740991]);
});

test('structuredClone copies the outputs with their keys and bytes, and the copies carry no shape', async () => {
  const { outputs } = await run(new OrtSession(fixture('shapes.onnx')), shapesInputs(2, 7));
  const copy = structuredClone(outputs);
  assert.deepEqual(Object.keys(copy), ['total', 'y', 'yt']);
  for (const key of Object.keys(outputs)) {
    assert.deepEqual(Buffer.from(copy[key]), Buffer.from(outputs[key]), key);
    assert.deepEqual(Object.getOwnPropertySymbols(copy[key]), [], key);
    assert.throws(() => shapeOf(copy[key]), { name: 'TypeError', message: /carries no shape/ }, key);
  }
  assert.deepEqual(shapeOf(outputs.yt), [7, 2]);
});

// A worker that runs shapes.onnx itself, posts its output to this thread with a transfer list, and
// reports what it sees of a buffer this thread transfers to it.
const WORKER = `
  const { parentPort } = require('node:worker_threads');
  const { OrtSession } = require(${JSON.stringify(addonPath)});
  const { shapeOf } = require(${JSON.stringify(TENSOR)});
  const refusal = (value) => { try { shapeOf(value); return 'no throw'; } catch (e) { return e.name + ': ' + e.message; } };
  parentPort.once('message', (received) => {
    const session = new OrtSession(${JSON.stringify(fixture('shapes.onnx'))});
    session.Run({ x: { data: new Float32Array(6).fill(0.5), shape: [3, 2] } }, (err, out) => {
      const own = err ? err.message : shapeOf(out.yt);
      const y = out.y;
      parentPort.postMessage({ own, received: { bytes: [...new Float32Array(received)], refusal: refusal(received) }, y }, [y]);
      parentPort.postMessage({ afterTransfer: refusal(y), byteLength: y.byteLength });
    });
  });
`;

test('outputs transferred between threads arrive with their bytes and without their shape', { timeout: 60_000 }, async () => {
  const { outputs } = await run(new OrtSession(fixture('shapes.onnx')), shapesInputs(2, 7));
  const worker = new Worker(WORKER, { eval: true });
  const messages = [];
  const done = new Promise((resolve, reject) => {
    worker.on('message', (m) => messages.push(m) === 2 && resolve());
    worker.on('error', reject);
  });
  const mine = outputs.y;
  worker.postMessage(mine, [mine]);
  await done;
  await worker.terminate();

  // The sender's buffer is detached: it keeps its shape property, but shapeOf refuses it.
  assert.equal(mine.byteLength, 0);
  assert.throws(() => shapeOf(mine), { name: 'TypeError', message: /transferred away \(its ArrayBuffer is detached\)/ });
  const [first, second] = messages;
  assert.deepEqual(first.received.bytes, [...ramp(14)]);
  assert.match(first.received.refusal, /^TypeError: expected an output of OrtSession#Run, got an ArrayBuffer that carries no shape/);
  // The worker's own session delivers shapes there too (its environment has its own key).
  assert.deepEqual(first.own, [2, 3]);
  assert.deepEqual([...new Float32Array(first.y)], [0.5, 0.5, 0.5, 0.5, 0.5, 0.5]);
  assert.throws(() => shapeOf(first.y), { name: 'TypeError', message: /carries no shape/ });
  assert.deepEqual(second, { afterTransfer: 'TypeError: this output was transferred away (its ArrayBuffer is detached): take its shape before transferring it', byteLength: 0 });
  // The rest of the outputs are untouched.
  assert.deepEqual(shapeOf(outputs.yt), [7, 2]);
});

test('a run whose session was dropped and collected meanwhile still delivers each shape', { skip: skipUnder(['bun', 'deno'], GATE_HOLDS_NO_RUN) }, async () => {
  // The gate holds the only pool thread, so the run is still queued when the session goes.
  const script = `${GATE_PRELUDE}
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const { shapeOf } = require(${JSON.stringify(TENSOR)});
    const events = [];
    const registry = new FinalizationRegistry(() => events.push('session collected'));
    (function start() {
      const s = new OrtSession(${JSON.stringify(fixture('nonzero.onnx'))});
      registry.register(s, 'session');
      s.Run({ x: { data: Float32Array.of(0, 1, 0, 2, 0, 3, 4, 0), shape: [4, 2] }, mask: { data: new Uint8Array(3), shape: [1, 3] } }, (err, out) => {
        events.push('callback');
        global.gc();
        const shapes = out && Object.entries(out).map(([k, v]) => [k, shapeOf(v)]);
        console.log(JSON.stringify({ events, err: err ? err.message : null, shapes }));
      });
    })();
    let turns = 0;
    (function wait() {
      global.gc();
      // A few more turns after the collection, for the native finalizer to run as well.
      if (events.length > 0 && ++turns > 20) return openGate();
      if (events.length === 0 && ++turns > 2000) return openGate();
      setTimeout(wait, events.length ? 0 : 5);
    })();
  `;
  const r = await runNode(script, { flags: ['--expose-gc'], env: { UV_THREADPOOL_SIZE: '1' } });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), {
    events: ['session collected', 'callback'],
    err: null,
    shapes: [['where', [2, 4]], ['where_mask', [2, 0]]],
  });
});

test('shapeOf is the same function through require and import of onnx-cpu-session/tensor', async () => {
  const imported = await import('onnx-cpu-session/tensor');
  assert.equal(imported.shapeOf, shapeOf);
  assert.equal(require('onnx-cpu-session/tensor').shapeOf, shapeOf);
});
