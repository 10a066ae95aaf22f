'use strict';

// Run: request errors and which one is reported, what makes Run throw, how "data", "type" and
// "shape" reach the engine, what every output delivers, the callback's contract, runs in flight
// (many at once, with their inputs or session dropped), a throwing callback, and a real model.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { addon, addonPath, fixture, run, runNode } = require('./support');
const { GATE_PRELUDE } = require('../scripts/dev/stress/harness');
const { skipUnder, GATE_HOLDS_NO_RUN, DENO_ACCEPTS } = require('./host');

const { OrtSession } = addon;
const sessions = new Map();
// One session per fixture, shared read-only by the tests of this file.
function open(name) {
  if (!sessions.has(name)) sessions.set(name, new OrtSession(name.startsWith('models/') ? path.join(__dirname, '..', name) : fixture(name)));
  return sessions.get(name);
}

const f32 = (...values) => new Float32Array(values);
const bytesOf = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);
const floats = (buffer) => Array.from(new Float32Array(buffer));
const A = [1, 2, 3, 4, 5, 6];
const B = [10, 20, 30, 40, 50, 60];
const SUM = [11, 22, 33, 44, 55, 66];
const addInputs = () => ({ a: { data: new Float32Array(A) }, b: { data: new Float32Array(B) } });
const valid = () => ({ data: new Float32Array(6) });

async function assertSum(inputs, expected = SUM) {
  const { err, outputs } = await run(open('add.onnx'), inputs);
  assert.equal(err, undefined);
  assert.deepEqual(floats(outputs.sum), expected);
}

async function assertFails(session, inputs, expected) {
  const { err, outputs, argCount } = await run(session, inputs);
  assert.ok(err instanceof Error, 'the run should fail');
  if (expected instanceof RegExp) assert.match(err.message, expected);
  else assert.equal(err.message, expected);
  assert.equal(outputs, undefined);
  assert.equal(argCount, 2);
}

// A Float32Array over an ArrayBuffer that has been transferred away.
function detached() {
  const data = new Float32Array(6);
  structuredClone(data.buffer, { transfer: [data.buffer] });
  return data;
}

// Request errors: recorded while the request is prepared, the last one in key order wins.
const REQUEST_ERRORS = [
  ['an unknown key', () => ({ c: valid() }), 'input name #c not exists'],
  ['two unknown keys: the later one', () => ({ c: valid(), d: valid() }), 'input name #d not exists'],
  ['valid keys then an unknown key', () => ({ a: valid(), b: valid(), zz: valid() }), 'input name #zz not exists'],
  ['an unknown key before valid keys', () => ({ zz: valid(), a: valid(), b: valid() }), 'input name #zz not exists'],
  ['an inherited enumerable unknown key', () => Object.assign(Object.create({ c: valid() }), { a: valid(), b: valid() }), 'input name #c not exists'],
  ['a key differing only in case', () => ({ A: valid(), b: valid() }), 'input name #A not exists'],
  ['no "data"', () => ({ a: {}, b: valid() }), 'data is required in inputs #a'],
  ['"data" undefined', () => ({ a: { data: undefined }, b: valid() }), 'data is required in inputs #a'],
  ['"data" a plain array', () => ({ a: { data: A }, b: valid() }), 'data is required in inputs #a'],
  ['"data" a DataView', () => ({ a: { data: new DataView(new ArrayBuffer(24)) }, b: valid() }), 'data is required in inputs #a'],
  ['"data" an ArrayBuffer', () => ({ a: { data: new ArrayBuffer(24) }, b: valid() }), 'data is required in inputs #a'],
  ['the entry a number', () => ({ a: 5, b: valid() }), 'data is required in inputs #a'],
  ['the entry a string', () => ({ a: 'data', b: valid() }), 'data is required in inputs #a'],
  ['the entry a typed array itself', () => ({ a: new Float32Array(6), b: valid() }), 'data is required in inputs #a'],
  ['an unknown key, then missing data', () => ({ zz: valid(), a: { data: A }, b: valid() }), 'data is required in inputs #a'],
  ['missing data, then an unknown key', () => ({ a: { data: A }, b: valid(), zz: valid() }), 'input name #zz not exists'],
  // Index-like keys are enumerated first, so "b" is the later key here.
  ['missing data under b and an index-like unknown key', () => ({ b: { data: A }, 7: valid() }), 'data is required in inputs #b'],
  ['a refused tensor, then an unknown key', () => ({ a: { data: new Float32Array(6), shape: [-1, 3] }, zz: valid() }), 'input name #zz not exists'],
  ['an unknown key, then a refused tensor', () => ({ zz: valid(), a: { data: new Float32Array(6), shape: [-1, 3] } }), 'tried creating tensor with negative value in shape'],
  ['two refused tensors: the later key\'s text', () => ({ a: { data: new Float32Array(6), shape: [-1, 3] }, b: { data: new Float32Array(2), shape: [2, 3] } }), 'not enough space: expected 24, got 8'],
  ['a refused tensor, then a detached buffer', () => ({ a: { data: new Float32Array(6), shape: [-1, 3] }, b: { data: detached() } }), 'input "b": its data\'s ArrayBuffer is detached (transferred), so it has no bytes to read'],
];
for (const [name, inputs, message] of REQUEST_ERRORS) {
  test(`request error: ${name}`, () => assertFails(open('add.onnx'), inputs(), message));
}

test('entries under unknown keys are never read', async () => {
  let reads = 0;
  const inputs = addInputs();
  Object.defineProperty(inputs, 'zz', {
    enumerable: true,
    get() {
      reads++;
      throw new Error('must not be read');
    },
  });
  inputs.yy = new Proxy({}, { has() { reads++; throw new Error('must not be asked'); }, get() { reads++; throw new Error('must not be read'); } });
  await assertFails(open('add.onnx'), inputs, 'input name #yy not exists');
  assert.equal(reads, 0);
});

test('symbol keys, non-enumerable keys and inherited valid keys are taken as the language enumerates them', async () => {
  const inputs = Object.create({ a: { data: new Float32Array(A) } });
  inputs.b = { data: new Float32Array(B) };
  inputs[Symbol('ignored')] = 'not an entry';
  Object.defineProperty(inputs, 'hidden', { enumerable: false, value: 'not an entry' });
  await assertSum(inputs);
});

// A callback that is not a function is refused first, with one TypeError, before the inputs are
// read: nothing is queued, and nothing surfaces later (test/fuzz.test.js watches a child process).
const NOT_CALLBACKS = [
  ['no callback', (inputs) => [inputs]],
  ['no arguments', () => []],
  ['undefined', (inputs) => [inputs, undefined]],
  ['null', (inputs) => [inputs, null]],
  ['a number', (inputs) => [inputs, 42]],
  ['a string', (inputs) => [inputs, 'callback']],
  ['a Symbol', (inputs) => [inputs, Symbol('callback')]],
  ['a bigint', (inputs) => [inputs, 1n]],
  ['an object', (inputs) => [inputs, {}]],
  ['an object with a call method', (inputs) => [inputs, { call() {}, apply() {} }]],
  ['an array', (inputs) => [inputs, []]],
  ['a Map', (inputs) => [inputs, new Map()]],
  ['a Promise', (inputs) => [inputs, Promise.resolve()]],
  ['a proxy of an object', (inputs) => [inputs, new Proxy({}, {})]],
];
for (const [name, args] of NOT_CALLBACKS) {
  test(`Run refuses ${name} as the callback at once, before reading the inputs`, async () => {
    let reads = 0;
    const watched = new Proxy(addInputs(), {
      ownKeys(target) {
        reads++;
        return Reflect.ownKeys(target);
      },
      get(target, key) {
        reads++;
        return Reflect.get(target, key);
      },
    });
    const session = open('add.onnx');
    assert.throws(() => session.Run(...args(watched)), (e) => {
      assert.equal(Object.getPrototypeOf(e), TypeError.prototype);
      assert.equal(e.message, 'The "callback" argument must be a function');
      return true;
    });
    assert.equal(reads, 0);
    // Inputs that would throw are not reached either: the callback's TypeError comes first.
    assert.throws(() => session.Run(null, ...args(watched).slice(1)), { name: 'TypeError', message: 'The "callback" argument must be a function' });
    await assertSum(addInputs());
  });
}

test('a class is a function, so Run takes it; calling it without new surfaces as an uncaught TypeError', async () => {
  const child = await runNode(`
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const s = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
    // V8 and JavaScriptCore word it differently: both name the class constructor and new.
    process.on('uncaughtException', (e) => console.log('uncaught ' + e.name + ' ' + (/\\bclass constructor\\b/i.test(e.message) && /\\bnew\\b/.test(e.message))));
    console.log('returned ' + s.Run({ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } }, class Callback {}));
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'returned undefined\nuncaught TypeError true\n');
});

// Cases that make Run throw at once: nothing is queued and the callback is never called.
const boom = new Error('thrown by the caller');
const THROWS = [
  ['inputs undefined', (cb) => [undefined, cb], TypeError],
  ['inputs null', (cb) => [null, cb], TypeError],
  ['an entry null under a valid key', (cb) => [{ a: null, b: valid() }, cb], TypeError],
  ['an entry undefined under a valid key', (cb) => [{ a: undefined, b: valid() }, cb], TypeError],
  ['"type" a string', (cb) => [{ a: { data: new Float32Array(6), type: '1' } }, cb], TypeError],
  ['"type" null', (cb) => [{ a: { data: new Float32Array(6), type: null } }, cb], TypeError],
  ['"shape" a Float32Array', (cb) => [{ a: { data: new Float32Array(6), shape: f32(2, 3) } }, cb], Error],
  ['"shape" an Int32Array', (cb) => [{ a: { data: new Float32Array(6), shape: new Int32Array([2, 3]) } }, cb], Error],
  ['"shape" a string', (cb) => [{ a: { data: new Float32Array(6), shape: '2,3' } }, cb], Error],
  ['"shape" a number', (cb) => [{ a: { data: new Float32Array(6), shape: 6 } }, cb], Error],
  ['a "shape" element a string', (cb) => [{ a: { data: new Float32Array(6), shape: ['2', 3] } }, cb], TypeError],
  ['a "shape" element null', (cb) => [{ a: { data: new Float32Array(6), shape: [2, null] } }, cb], TypeError],
  // A thrown exception comes back as the very same object.
  ['a getter of an entry that throws', (cb) => [{ get a() { throw boom; } }, cb], boom],
  ['a "data" getter that throws', (cb) => [{ a: { get data() { throw boom; } } }, cb], boom],
  ['a "type" getter that throws', (cb) => [{ a: { data: new Float32Array(6), get type() { throw boom; } } }, cb], boom],
  ['a "shape" getter that throws', (cb) => [{ a: { data: new Float32Array(6), get shape() { throw boom; } } }, cb], boom],
  ['a "shape" element getter that throws', (cb) => [{ a: { data: new Float32Array(6), shape: Object.defineProperty([2, 3], 1, { get() { throw boom; } }) } }, cb], boom],
  ['a proxy whose ownKeys trap throws', (cb) => [new Proxy({}, { ownKeys() { throw boom; } }), cb], boom],
  ['an entry proxy whose get trap throws', (cb) => [{ a: new Proxy({}, { get() { throw boom; } }) }, cb], boom],
];
// Taken by Deno's Node-API, refused by Node.js's: a "type" or "shape" element that is not a
// number (taken as a number).
const DENO_TAKES = new Set([
  '"type" a string', '"type" null', 'a "shape" element a string', 'a "shape" element null',
]);
for (const [name, args, expected] of THROWS) {
  test(`Run throws for ${name}, and never calls back`, { skip: DENO_TAKES.has(name) && skipUnder('deno', DENO_ACCEPTS) }, async () => {
    let calls = 0;
    const session = open('add.onnx');
    assert.throws(
      () => session.Run(...args(() => calls++)),
      expected instanceof Error ? (e) => e === expected : (e) => e instanceof expected,
    );
    // A later run on the same session completes; the refused one has not called back by then.
    await assertSum(addInputs());
    await new Promise((r) => setImmediate(r));
    assert.equal(calls, 0);
  });
}

// A "type" or "shape" that is undefined counts as not given: each run ends as the same run with the
// property left out does (outputs, or the engine's refusal).
const ABSENT = [
  ['"type" undefined', 'add.onnx', { a: { data: new Float32Array(A), type: undefined }, b: { data: new Float32Array(B) } }],
  ['"shape" undefined', 'add.onnx', { a: { data: new Float32Array(A), shape: undefined }, b: { data: new Float32Array(B) } }],
  ['both undefined, on every entry', 'add.onnx', { a: { data: new Float32Array(A), type: undefined, shape: undefined }, b: { data: new Float32Array(B), type: undefined, shape: undefined } }],
  ['getters that give undefined', 'add.onnx', { a: { data: new Float32Array(A), get type() {}, get shape() {} }, b: { data: new Float32Array(B) } }],
  ['"type" undefined on a typed array of another kind', 'types.onnx', { ...typesInputs(), int16: { data: new Uint8Array([1, 2, 3, 4, 5, 6]), type: undefined } }],
  ['"shape" undefined where the declared shape is open', 'dynamic.onnx', { x: { data: f32(1, 2, 3), shape: undefined } }],
  ['"shape" undefined where the data is too short', 'add.onnx', { a: { data: new Float32Array(5), shape: undefined }, b: { data: new Float32Array(B) } }],
];
const withoutUndefined = (inputs) => Object.fromEntries(Object.entries(inputs).map(([k, entry]) => [k, Object.fromEntries(Object.entries(entry).filter(([, v]) => v !== undefined))]));
for (const [name, model, inputs] of ABSENT) {
  test(`${name} runs as if absent`, async () => {
    const given = await run(open(model), inputs);
    const absent = await run(open(model), withoutUndefined(inputs));
    assert.equal(given.err?.message, absent.err?.message);
    assert.deepEqual(given.outputs, absent.outputs);
    if (model === 'add.onnx' && !absent.err) assert.deepEqual(floats(given.outputs.sum), SUM);
  });
}

// "type" codes outside 1..10 keep the declared type (FLOAT here), so the float data is right.
for (const code of [0, -1, 11, 99, -(2 ** 31), NaN]) {
  test(`"type" ${code} keeps the declared element type`, () => assertSum({ a: { data: new Float32Array(A), type: code }, b: { data: new Float32Array(B), type: code } }));
}

test('a Uint8Array (or a Buffer) of raw bytes feeds any element type', async () => {
  await assertSum({ a: { data: new Uint8Array(bytesOf(new Float32Array(A))) }, b: { data: bytesOf(new Float32Array(B)), type: 1 } });
});

test('"shape" elements are read as 32-bit integers', async () => {
  await assertSum({ a: { data: new Float32Array(A), shape: [2.9, 3] }, b: { data: new Float32Array(B), shape: [2, 3.99] } });
  await assertSum({ a: { data: new Float32Array(A), shape: [2 ** 32 + 2, 3] }, b: { data: new Float32Array(B) } });
});

test('a view at a non-zero byte offset hands over only the view\'s bytes', async () => {
  const sentinel = 1e30;
  const backing = new Float32Array([sentinel, sentinel, ...A, sentinel]);
  const bigB = new Float32Array([sentinel, ...B, sentinel, sentinel]);
  await assertSum({ a: { data: new Float32Array(backing.buffer, 8, 6) }, b: { data: bigB.subarray(1, 7) } });
});

// Refusals by the engine: its own text reaches the callback unchanged.
const MISSING = (name) => new RegExp(`^Non-zero status code returned while running Add node\\. Name:'' Status Message: .*Missing Input: ${name}\\n$`, 's');
const ENGINE_REFUSALS = [
  ['"type" 2 (DOUBLE) over 24 bytes', 'add.onnx', () => ({ a: { data: new Uint8Array(24), type: 2 }, b: valid() }), 'not enough space: expected 48, got 24'],
  ['"type" 2.5, read as 2', 'add.onnx', () => ({ a: { data: new Uint8Array(24), type: 2.5 }, b: valid() }), 'not enough space: expected 48, got 24'],
  ['"type" 2 ** 32 + 2, read as 2', 'add.onnx', () => ({ a: { data: new Uint8Array(24), type: 2 ** 32 + 2 }, b: valid() }), 'not enough space: expected 48, got 24'],
  ['"type" 2 (DOUBLE) over 48 bytes for a FLOAT input', 'add.onnx', () => ({ a: { data: new Float64Array(6), type: 2 }, b: valid() }), 'Unexpected input data type. Actual: (tensor(double)) , expected: (tensor(float))'],
  ['"type" 3 (INT32) for a FLOAT input', 'add.onnx', () => ({ a: { data: new Int32Array(6), type: 3 }, b: valid() }), 'Unexpected input data type. Actual: (tensor(int32)) , expected: (tensor(float))'],
  ['a negative dimension', 'add.onnx', () => ({ a: { data: new Float32Array(6), shape: [-1, 3] }, b: valid() }), 'tried creating tensor with negative value in shape'],
  ['a shape needing more bytes than given', 'add.onnx', () => ({ a: { data: new Float32Array(6), shape: [3, 3] }, b: valid() }), 'not enough space: expected 36, got 24'],
  ['fewer bytes than the declared shape needs', 'add.onnx', () => ({ a: { data: new Float32Array(5) }, b: valid() }), 'not enough space: expected 24, got 20'],
  ['a shape of the wrong dimensions', 'add.onnx', () => ({ a: { data: new Float32Array(6), shape: [3, 2] }, b: valid() }), 'Got invalid dimensions for input: a for the following indices\n index: 0 Got: 3 Expected: 2\n index: 1 Got: 2 Expected: 3\n Please fix either the inputs/outputs or the model.'],
  ['a shape of the wrong rank', 'add.onnx', () => ({ a: { data: new Float32Array(6), shape: [6] }, b: valid() }), 'Invalid rank for input: a Got: 1 Expected: 2 Please fix either the inputs/outputs or the model.'],
  ['no inputs at all', 'add.onnx', () => ({}), MISSING('a')],
  ['a missing input', 'add.onnx', () => ({ a: valid() }), MISSING('b')],
  ['no "shape" for an open dimension', 'dynamic.onnx', () => ({ x: { data: new Float32Array(6) } }), 'tried creating tensor with negative value in shape'],
];
for (const [name, model, inputs, message] of ENGINE_REFUSALS) {
  test(`engine refusal: ${name}`, () => assertFails(open(model), inputs(), message));
}

// types.onnx: every numeric type round-trips its raw bytes through an Identity.
function typesInputs() {
  return {
    float: { data: f32(1.5, -2, 3e38) },
    double: { data: new Float64Array([Math.PI, -0, 1e300]) },
    int32: { data: new Int32Array([-(2 ** 31), 0, 2 ** 31 - 1]) },
    uint32: { data: new Uint32Array([0, 1, 2 ** 32 - 1]) },
    int16: { data: new Int16Array([-32768, 1, 32767]) },
    uint16: { data: new Uint16Array([0, 2, 65535]) },
    int8: { data: new Int8Array([-128, 3, 127]) },
    uint8: { data: new Uint8Array([0, 4, 255]) },
    int64: { data: new BigInt64Array([-(2n ** 63n), 5n, 2n ** 63n - 1n]) },
    uint64: { data: new BigUint64Array([0n, 6n, 2n ** 64n - 1n]) },
  };
}
// Raw bytes: a Uint8Array (a Buffer, a Uint8ClampedArray) over any bytes, with or without the code.
const TYPE_OVERRIDES = [
  ['nothing: every type as declared', null, null],
  ['"double" fed the 24 bytes of a Float32Array of 6 with type 2 and shape [3]', 'double', () => ({ data: bytesOf(f32(1, 2, 3, 4, 5, 6)), type: 2, shape: [3] })],
  ['"int64" fed the bytes of a Float32Array of 6 with type 9 and shape [3]', 'int64', () => ({ data: new Uint8Array(bytesOf(f32(-1, 0.5, 7, 1e-7, 3, 2))), type: 9, shape: [3] })],
  ['"uint8" fed a Uint8ClampedArray without a type', 'uint8', () => ({ data: new Uint8ClampedArray([0, 128, 255]) })],
  ['"int16" fed 6 bytes with type 5', 'int16', () => ({ data: new Uint8Array([1, 2, 3, 4, 5, 6]), type: 5 })],
  ['"uint64" fed the bytes of a Float64Array with type 10', 'uint64', () => ({ data: new Uint8Array(new Float64Array([1, -1, Infinity]).buffer), type: 10 })],
];
for (const [name, key, entry] of TYPE_OVERRIDES) {
  test(`types.onnx round-trips raw bytes, overriding ${name}`, async () => {
    const inputs = typesInputs();
    if (key) inputs[key] = entry();
    const { err, outputs } = await run(open('types.onnx'), inputs);
    assert.equal(err, undefined);
    assert.deepEqual(Object.keys(outputs), Object.keys(inputs).map((n) => `${n}_out`).sort());
    for (const [input, { data }] of Object.entries(inputs)) {
      assert.ok(outputs[`${input}_out`] instanceof ArrayBuffer, input);
      assert.deepEqual(Buffer.from(outputs[`${input}_out`]), bytesOf(data), input);
    }
  });
}

// A typed array of another kind than the element type is refused by name, naming both: the model's
// type, or the one a "type" code names (the engine then judges that type against the model's).
const kindRefusal = (input, given, type, wanted) => `input "${input}": ${given} cannot hold ${type} elements; give ${wanted}, or a Uint8Array of their raw bytes`;
const KIND_REFUSALS = [
  ['"float" fed a Float64Array', 'float', () => ({ data: new Float64Array([1.5, -2, 3]) }), kindRefusal('float', 'a Float64Array', 'float', 'a Float32Array')],
  ['"float" fed an Int32Array with its own type code', 'float', () => ({ data: new Int32Array(3), type: 1 }), kindRefusal('float', 'an Int32Array', 'float', 'a Float32Array')],
  ['"double" fed a Float32Array of 6 with type 2 and shape [3]', 'double', () => ({ data: f32(1, 2, 3, 4, 5, 6), type: 2, shape: [3] }), kindRefusal('double', 'a Float32Array', 'double', 'a Float64Array')],
  ['"int64" fed an Int32Array', 'int64', () => ({ data: new Int32Array(6), shape: [3] }), kindRefusal('int64', 'an Int32Array', 'int64', 'a BigInt64Array')],
  ['"int64" fed a BigUint64Array', 'int64', () => ({ data: new BigUint64Array(3) }), kindRefusal('int64', 'a BigUint64Array', 'int64', 'a BigInt64Array')],
  ['"uint64" fed a Float64Array with type 10', 'uint64', () => ({ data: new Float64Array([1, -1, Infinity]), type: 10 }), kindRefusal('uint64', 'a Float64Array', 'uint64', 'a BigUint64Array')],
  ['"uint8" fed an Int8Array', 'uint8', () => ({ data: new Int8Array([-1, 0, 127]) }), kindRefusal('uint8', 'an Int8Array', 'uint8', 'a Uint8Array')],
  ['"int8" fed an Int16Array', 'int8', () => ({ data: new Int16Array(3), shape: [6] }), kindRefusal('int8', 'an Int16Array', 'int8', 'an Int8Array')],
  ['"int32" fed a Float32Array with the code of float', 'int32', () => ({ data: f32(1, 2, 3), type: 1 }), 'Unexpected input data type. Actual: (tensor(float)) , expected: (tensor(int32))'],
  ['"int32" fed a Float32Array with type 3', 'int32', () => ({ data: f32(1.5, -0, NaN), type: 3 }), kindRefusal('int32', 'a Float32Array', 'int32', 'an Int32Array')],
];
for (const [name, key, entry, message] of KIND_REFUSALS) {
  test(`types.onnx refuses a typed array of the wrong kind: ${name}`, () => assertFails(open('types.onnx'), { ...typesInputs(), [key]: entry() }, message));
}

test('element types without a typed array of their own (bool, float16) take a view of any kind, as raw bytes', async () => {
  const flag = new Int8Array([1, 0, 0, 1]);
  const half = new Int16Array([0x3c00, 0x4000, 0x0000, -0x4400]); // 1, 2, 0, -1
  const { err, outputs } = await run(open('bool_half.onnx'), { flag: { data: flag }, half: { data: half } });
  assert.equal(err, undefined);
  assert.deepEqual(Buffer.from(outputs.half_out), bytesOf(half));
});

test('outputs are keyed by name in byte order, each from its own input', async () => {
  const inputs = { b: { data: f32(1) }, a: { data: f32(2) }, B: { data: f32(3) }, 10: { data: f32(4) }, 2: { data: f32(5) } };
  const { err, outputs } = await run(open('names.onnx'), inputs);
  assert.equal(err, undefined);
  assert.equal(Object.getPrototypeOf(outputs), Object.prototype);
  assert.deepEqual(Object.keys(outputs), ['4', '30', 'X', 'x', 'y']);
  const values = Object.fromEntries(Object.entries(outputs).map(([k, v]) => [k, floats(v)]));
  assert.deepEqual(values, { 4: [5], 30: [4], X: [2], x: [3], y: [1] });
  for (const buffer of Object.values(outputs)) assert.equal(Object.getPrototypeOf(buffer), ArrayBuffer.prototype);
});

// Each output delivers the actual bytes of the tensor the engine returned.
const DELIVERIES = [
  ['dynamic.onnx, batch 1', 'dynamic.onnx', 'x', 'y', () => ({ data: f32(1, 2, 3), shape: [1, 3] })],
  ['dynamic.onnx, batch 5', 'dynamic.onnx', 'x', 'y', () => ({ data: new Float32Array(15).map((_, i) => i + 0.25), shape: [5, 3] })],
  ['dynamic.onnx, batch 0', 'dynamic.onnx', 'x', 'y', () => ({ data: new Float32Array(0), shape: [0, 3] })],
  ['identity.onnx, 100000 elements', 'identity.onnx', 'x', 'y', () => ({ data: new Float32Array(100000).map((_, i) => i), shape: [100000] })],
  ['scalar.onnx with its declared shape', 'scalar.onnx', 's', 't', () => ({ data: f32(-7.5) })],
  ['scalar.onnx with "shape" []', 'scalar.onnx', 's', 't', () => ({ data: f32(42), shape: [] })],
];
for (const [name, model, input, output, entry] of DELIVERIES) {
  test(`delivers the whole output: ${name}`, async () => {
    const data = entry();
    const { err, outputs } = await run(open(model), { [input]: data });
    assert.equal(err, undefined);
    assert.equal(outputs[output].byteLength, data.data.byteLength);
    assert.deepEqual(Buffer.from(outputs[output]), bytesOf(data.data));
  });
}

test('BOOL and FLOAT16 outputs are delivered raw: Not negates, the half identity round-trips', async () => {
  const half = new Uint16Array([0x3c00, 0x4000, 0x0000, 0xbc00]); // 1, 2, 0, -1
  const { err, outputs } = await run(open('bool_half.onnx'), { flag: { data: new Uint8Array([1, 0, 0, 1]) }, half: { data: half } });
  assert.equal(err, undefined);
  assert.deepEqual(Object.keys(outputs), ['half_out', 'not_flag']);
  assert.deepEqual(Array.from(new Uint8Array(outputs.not_flag)), [0, 1, 1, 0]);
  assert.deepEqual(Buffer.from(outputs.half_out), bytesOf(half));
});

const UNDELIVERABLE = [
  ['a sequence output', 'sequence.onnx', () => ({ x: { data: f32(1, 2) } }), 'output "seq": it is not a tensor, so it has no bytes to deliver'],
];
for (const [name, model, inputs, message] of UNDELIVERABLE) {
  test(`the run fails for ${name}`, () => assertFails(open(model), inputs(), message));
}

const CONTRACT = [
  ['a successful run', 'add.onnx', addInputs, true],
  ['a request error', 'add.onnx', () => ({ zz: valid() }), false],
  ['an engine refusal', 'add.onnx', () => ({}), false],
  ['an undeliverable output', 'sequence.onnx', () => ({ x: { data: f32(1, 2) } }), false],
  ['a session without a model', null, () => ({}), false],
];
for (const [name, model, inputs, ok] of CONTRACT) {
  test(`the callback contract holds for ${name}`, async (t) => {
    const session = model ? open(model) : new OrtSession();
    // Exactly one t.assert call per callback: the plan fails the test on a second callback.
    t.plan(1);
    let returned = false;
    let calls = 0;
    const seen = await new Promise((resolve) => {
      const result = session.Run(inputs(), function (...args) {
        calls++;
        t.assert.equal(returned, true, 'called back only after Run returned');
        resolve({ receiver: this, args });
      });
      assert.equal(result, undefined);
      returned = true;
    });
    assert.equal(seen.receiver, undefined);
    assert.equal(seen.args.length, 2);
    const [err, outputs] = seen.args;
    if (ok) {
      assert.equal(err, undefined);
      assert.equal(Object.getPrototypeOf(outputs), Object.prototype);
    } else {
      assert.equal(Object.getPrototypeOf(err), Error.prototype);
      assert.equal(Object.hasOwn(err, 'code'), false);
      assert.equal(err.code, undefined);
      assert.equal(outputs, undefined);
    }
    await assertSum(addInputs());
    await new Promise((r) => setImmediate(r));
    assert.equal(calls, 1);
  });
}

test('two runs in flight on one session each get their own outputs', async () => {
  const session = open('dynamic.onnx');
  const first = f32(1, 2, 3, 4, 5, 6);
  const second = new Float32Array(9).map((_, i) => -i - 100);
  const [r1, r2] = await Promise.all([run(session, { x: { data: first, shape: [2, 3] } }), run(session, { x: { data: second, shape: [3, 3] } })]);
  assert.deepEqual(Buffer.from(r1.outputs.y), bytesOf(first));
  assert.deepEqual(Buffer.from(r2.outputs.y), bytesOf(second));
  assert.notEqual(r1.outputs, r2.outputs);
  assert.notEqual(r1.outputs.y, r2.outputs.y);
});

test('a thousand runs in flight on one session each call back once with their own result', async () => {
  const session = open('add.onnx');
  const N = 1000;
  const calls = new Array(N).fill(0);
  const wrong = [];
  await new Promise((resolve) => {
    let done = 0;
    for (let i = 0; i < N; i++) {
      session.Run({ a: { data: new Float32Array(6).fill(i) }, b: { data: new Float32Array(6).fill(0.5) } }, (err, outputs) => {
        calls[i]++;
        if (err || floats(outputs.sum).some((v) => v !== i + 0.5)) wrong.push(i);
        if (++done === N) resolve();
      });
    }
  });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(wrong, []);
  assert.ok(calls.every((c) => c === 1));
});

// In a child process with one pool thread, the gate occupies that thread (an open() of a FIFO,
// which waits for a writer, or a named pipe's read on Windows) so runs queue behind it;
// `openGate()` lets them go. Runs thus stay in flight for as long as the script wants, whatever
// the machine's speed.
const GATE = `${GATE_PRELUDE}
  const { OrtSession } = require(${JSON.stringify(addonPath)});
`;
const GATED = { flags: ['--expose-gc'], env: { UV_THREADPOOL_SIZE: '1' } };

test('runs deliver correct outputs after their inputs were dropped and collected', async () => {
  const script = `${GATE}
    const session = new OrtSession(${JSON.stringify(fixture('identity.onnx'))});
    const N = 200, n = 16384;
    let done = 0, wrong = 0;
    for (let i = 0; i < N; i++) {
      session.Run({ x: { data: new Float32Array(n).fill(i), shape: [n] } }, (err, out) => {
        if (err || out.y.byteLength !== 4 * n || new Float32Array(out.y).some((v) => v !== i)) wrong++;
        if (++done === N) console.log(JSON.stringify({ done, wrong }));
      });
      global.gc();
    }
    // Reuse the freed memory, if any was freed, with other values before the runs go.
    const litter = [];
    for (let i = 0; i < N; i++) litter.push(new Float32Array(n).fill(-1));
    litter.length = 0;
    global.gc();
    setImmediate(() => { global.gc(); openGate(); });
  `;
  const r = await runNode(script, GATED);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { done: 200, wrong: 0 });
});

test('a run delivers under the right names after its session was dropped and collected', { skip: skipUnder(['bun', 'deno'], GATE_HOLDS_NO_RUN) }, async () => {
  const script = `${GATE}
    const events = [];
    const registry = new FinalizationRegistry(() => events.push('session collected'));
    (function start() {
      const s = new OrtSession(${JSON.stringify(fixture('names.onnx'))});
      registry.register(s, 'session');
      const f = (v) => ({ data: new Float32Array([v]) });
      s.Run({ b: f(1), a: f(2), B: f(3), 10: f(4), 2: f(5) }, (err, out) => {
        events.push('callback');
        global.gc();
        const outputs = out && Object.entries(out).map(([k, v]) => [k, Array.from(new Float32Array(v))]);
        console.log(JSON.stringify({ events, err: err ? err.message : null, outputs }));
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
  const r = await runNode(script, GATED);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), {
    events: ['session collected', 'callback'],
    err: null,
    outputs: [['4', [5]], ['30', [4]], ['X', [2]], ['x', [3]], ['y', [1]]],
  });
});

const THROWING_CALLBACKS = [
  ['after a successful run', `{ a: { data: new Float32Array(6) }, b: { data: new Float32Array(6) } }`],
  ['after a request error', `{ zz: 1 }`],
];
for (const [name, inputs] of THROWING_CALLBACKS) {
  test(`a callback that throws ${name} raises an uncaught exception, once`, async () => {
    const prelude = `
      const { OrtSession } = require(${JSON.stringify(addonPath)});
      const s = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
      let calls = 0;
      const thrown = new Error('thrown from the run callback');
      s.Run(${inputs}, () => { calls++; console.log('called ' + calls); throw thrown; });
    `;
    // Observed by a handler: the same exception, and the add-on keeps working afterwards (the
    // next run starts after the handler has returned; test/callback-errors.test.js starts one
    // from inside the handler).
    const handled = await runNode(`${prelude}
      process.on('uncaughtException', (e, origin) => setImmediate(() => {
        s.Run({ a: { data: new Float32Array(6).fill(1) }, b: { data: new Float32Array(6).fill(2) } }, (err, out) => {
          setImmediate(() => console.log(JSON.stringify({ calls, same: e === thrown, origin, next: Array.from(new Float32Array(out.sum)) })));
        });
      }));
    `);
    assert.equal(handled.signal, null, handled.stderr);
    assert.equal(handled.status, 0, handled.stderr);
    const lines = handled.stdout.trim().split('\n');
    assert.equal(lines[0], 'called 1');
    assert.deepEqual(JSON.parse(lines[1]), { calls: 1, same: true, origin: 'uncaughtException', next: [3, 3, 3, 3, 3, 3] });
    assert.equal(lines.length, 2);

    // Not handled: the process ends with the exception reported, not with a signal.
    const unhandled = await runNode(prelude);
    assert.equal(unhandled.signal, null, unhandled.stderr);
    assert.notEqual(unhandled.status, 0);
    assert.match(unhandled.stderr, /thrown from the run callback/);
    assert.equal(unhandled.stdout, 'called 1\n');
  });
}

// The classifier (MatMul with an initializer, Add, Softmax) against a reference computation.
const { CLASSIFIER_WEIGHTS: WEIGHTS, CLASSIFIER_BIAS: BIAS } = require('./fixtures/generate');
function reference(features) {
  const logits = BIAS.map((b, j) => b + features.reduce((acc, x, i) => acc + x * WEIGHTS[i][j], 0));
  const exps = logits.map((l) => Math.exp(l - Math.max(...logits)));
  const total = exps.reduce((a, b) => a + b, 0);
  return exps.map((e) => e / total);
}
const CLASSIFIER_CASES = [
  [[1, 0, 0, 0], 0],
  [[0, 1, 0, 0], 1],
  [[0, 0, 1, 1], 2],
  [[0.3, -2, 7.5, 0.01], 2],
  [[0, 0, 0, 0], 0],
];
for (const [features, winner] of CLASSIFIER_CASES) {
  test(`the classifier gives softmax probabilities for features [${features}]`, async () => {
    const { err, outputs } = await run(open('models/classifier.onnx'), { features: { data: new Float32Array(features) } });
    assert.equal(err, undefined);
    const p = floats(outputs.probabilities);
    assert.equal(p.length, 3);
    const expected = reference(features);
    p.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-6, `class ${i}: ${v} vs ${expected[i]}`));
    assert.ok(Math.abs(p.reduce((a, b) => a + b, 0) - 1) < 1e-6);
    assert.equal(p.indexOf(Math.max(...p)), winner);
  });
}

test('the classifier gives [0.8657, 0.0912, 0.0431] for features [1, 0, 0, 0]', async () => {
  const { outputs } = await run(open('models/classifier.onnx'), { features: { data: f32(1, 0, 0, 0) } });
  assert.deepEqual(floats(outputs.probabilities).map((v) => Number(v.toFixed(4))), [0.8657, 0.0912, 0.0431]);
});
