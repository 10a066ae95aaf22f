'use strict';

// How Run reads its inputs argument: the keys listed once, each property of an entry read once,
// whatever getters and proxy traps do meanwhile; two keys reaching one input, shapes too long to
// be a tensor's, and data whose buffer is detached, each refused by name through the callback.
// (What a getter does to memory already read is in fuzz.test.js, in child processes.)

const test = require('node:test');
const assert = require('node:assert/strict');
const onnx = require('./fixtures/onnx-writer');
const { addon, fixture, run } = require('./support');

const { OrtSession } = addon;
const { ElemType: T } = onnx;

// Identity models over float inputs of any length, one per name: input NAME -> output NAME_out.
function identities(names) {
  const nodes = names.map((n, i) => onnx.node('Identity', [n], [`out${i}`]));
  const inputs = names.map((n) => onnx.tensorValueInfo(n, T.FLOAT, ['n']));
  const outputs = names.map((n, i) => onnx.tensorValueInfo(`out${i}`, T.FLOAT, ['n']));
  return new OrtSession(onnx.model({ graph: onnx.graph({ name: 'identities', nodes, inputs, outputs }) }));
}
const floats = (buffer) => Array.from(new Float32Array(buffer));

test('every key is listed once and every property read once, whatever the getters return next', async () => {
  const s = identities(['x', 'z']);
  const reads = {};
  const count = (what, value) => {
    reads[what] = (reads[what] ?? 0) + 1;
    return value;
  };
  // "data" gives the typed array first and a plain array on any later read; "shape" likewise.
  const entry = (name, values) => {
    let shape = [values.length];
    Object.defineProperty(shape, 0, { get: () => count(`${name}.shape[0]`, values.length) });
    return {
      get data() {
        return reads[`${name}.data`] ? count(`${name}.data`, [1]) : count(`${name}.data`, new Float32Array(values));
      },
      get type() {
        return count(`${name}.type`, 1);
      },
      get shape() {
        const given = shape;
        shape = 'not an array';
        return count(`${name}.shape`, given);
      },
    };
  };
  const inputs = new Proxy(
    { x: entry('x', [1, 2]), z: entry('z', [3]) },
    {
      ownKeys: (t) => count('ownKeys', Reflect.ownKeys(t)),
      has: () => assert.fail('the in operator is never used'),
      get: (t, k) => count(`inputs.${String(k)}`, t[k]),
    },
  );
  const { err, outputs } = await run(s, inputs);
  assert.equal(err, undefined);
  assert.deepEqual([floats(outputs.out0), floats(outputs.out1)], [[1, 2], [3]]);
  const once = ['ownKeys', 'inputs.x', 'inputs.z'];
  for (const n of ['x', 'z']) once.push(`${n}.data`, `${n}.type`, `${n}.shape`, `${n}.shape[0]`);
  assert.deepEqual(reads, Object.fromEntries(once.map((k) => [k, 1])));
});

test('a key a getter adds is not read; one it deletes reads as undefined', async () => {
  const s = identities(['x', 'z']);
  // Added while the keys are walked: as for-in, the walk covers the keys listed at its start, so
  // the added input is not read, and the engine refuses the run without it.
  let addedRead = false;
  const adding = {
    get x() {
      Object.defineProperty(adding, 'z', { enumerable: true, get: () => (addedRead = true) && { data: new Float32Array([2]), shape: [1] } });
      return { data: new Float32Array([1]), shape: [1] };
    },
  };
  const { err, outputs } = await run(s, adding);
  assert.ok(err instanceof Error);
  assert.equal(outputs, undefined);
  assert.equal(addedRead, false);
  // Deleted before it is read: an entry that is undefined, which Run refuses by throwing.
  const deleting = {
    get x() {
      delete deleting.z;
      return { data: new Float32Array([1]), shape: [1] };
    },
    z: { data: new Float32Array([2]), shape: [1] },
  };
  // (V8 and JavaScriptCore word the TypeError differently.)
  assert.throws(() => s.Run(deleting, () => assert.fail('called back')), TypeError);
});

test('two keys that reach the same model input fail the run by name, in either order', async () => {
  const s = identities(['\uFFFD', 'x']);
  const message = 'input "\uFFFD" is named by two keys of inputs (a lone surrogate in a key reads as U+FFFD): give it once';
  const one = () => ({ data: new Float32Array([1]), shape: [1] });
  for (const inputs of [
    { '\uFFFD': one(), '\uD800': one(), x: one() },
    { '\uDC00': one(), x: one(), '\uFFFD': one() },
    { '\uD800': one(), '\uDFFF': one(), x: one() },
  ]) {
    const { err, outputs } = await run(s, inputs);
    assert.equal(err?.message, message);
    assert.equal(outputs, undefined);
  }
  // Each alone feeds it; the last failure in key order still wins.
  assert.equal((await run(s, { '\uD800': one(), x: one() })).err, undefined);
  assert.equal((await run(s, { '\uFFFD': one(), '\uD800': one(), zz: one() })).err?.message, 'input name #zz not exists');
});

test('a shape longer than 64 dimensions fails by name without being read, whatever its length', async () => {
  const s = identities(['x']);
  const tooLong = (length) => `input "x": its shape has ${length} dimensions, more than the 64 a tensor may have here`;
  const huge = [];
  huge.length = 2 ** 32 - 1;
  const unread = new Array(65).fill(1);
  Object.defineProperty(unread, 0, { get: () => assert.fail('an element was read') });
  for (const [shape, message] of [
    [huge, tooLong(2 ** 32 - 1)],
    [unread, tooLong(65)],
    // 64 is taken, and the engine judges the rank against the model's.
    [new Array(64).fill(1), 'Invalid rank for input: x Got: 64 Expected: 1 Please fix either the inputs/outputs or the model.'],
  ]) {
    const { err, outputs } = await run(s, { x: { data: new Float32Array(1), shape } });
    assert.equal(err?.message, message);
    assert.equal(outputs, undefined);
  }
});

test('data over a detached ArrayBuffer is refused by name', async () => {
  const s = new OrtSession(fixture('identity.onnx'));
  const message = 'input "x": its data\'s ArrayBuffer is detached (transferred), so it has no bytes to read';
  for (const length of [4, 0]) {
    const buffer = new ArrayBuffer(length * 4);
    const data = new Float32Array(buffer);
    structuredClone(buffer, { transfer: [buffer] });
    const { err } = await run(s, { x: { data, shape: [length] } });
    assert.equal(err?.message, message);
  }
  // A view of no bytes over a live buffer is not detached.
  const { err, outputs } = await run(s, { x: { data: new Float32Array(0), shape: [0] } });
  assert.equal(err, undefined);
  assert.equal(outputs.y.byteLength, 0);
});
