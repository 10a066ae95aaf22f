'use strict';

// Names that mean something to a JavaScript object (__proto__, constructor, hasOwnProperty, a name
// of digits) are ordinary own keys of the descriptions and of a run's outputs, with the attributes
// an assignment gives, and an input of such a name is fed through an own property of that name.

const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, fixture, run } = require('./support');

const { OrtSession } = addon;

// The model's names in byte order, digit-only first as JavaScript lists them.
const OWN_KEYS = ['7', '__proto__', 'constructor', 'hasOwnProperty'];
const PLAIN_KEYS = ['c', 'h', 'n', 'p'];
// own_keys_in.onnx maps __proto__ -> p, constructor -> c, hasOwnProperty -> h, 7 -> n;
// own_keys_out.onnx the reverse.

function assertOwnPlainKeys(object, keys) {
  assert.equal(Object.getPrototypeOf(object), Object.prototype);
  assert.deepEqual(Object.keys(object), keys);
  for (const key of keys) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(object, key), { value: object[key], writable: true, enumerable: true, configurable: true }, key);
  }
}

// [model, method, expected keys]
const DESCRIPTIONS = [
  ['own_keys_in.onnx', 'GetInputsInfo', OWN_KEYS],
  ['own_keys_in.onnx', 'GetOutputsInfo', PLAIN_KEYS],
  ['own_keys_out.onnx', 'GetInputsInfo', PLAIN_KEYS],
  ['own_keys_out.onnx', 'GetOutputsInfo', OWN_KEYS],
];
for (const [model, method, keys] of DESCRIPTIONS) {
  test(`${model}: ${method} has every name as an own key`, () => {
    const description = new OrtSession(fixture(model))[method]();
    assertOwnPlainKeys(description, keys);
    for (const key of keys) assert.deepEqual(description[key], { name: key, type: 1, shape: [1] });
  });
}

// An own property named __proto__: a computed key in a literal, or one defined.
function ownProto(entry, rest) {
  return Object.defineProperty({ ...rest }, '__proto__', { value: entry, enumerable: true, writable: true, configurable: true });
}

test('inputs named like Object.prototype members are fed through own properties and reach the engine', async () => {
  const s = new OrtSession(fixture('own_keys_in.onnx'));
  const value = (v) => ({ data: new Float32Array([v]) });
  for (const inputs of [
    { ['__proto__']: value(1), constructor: value(2), hasOwnProperty: value(3), 7: value(4) },
    ownProto(value(1), { constructor: value(2), hasOwnProperty: value(3), 7: value(4) }),
  ]) {
    const { err, outputs } = await run(s, inputs);
    assert.equal(err, undefined);
    assertOwnPlainKeys(outputs, PLAIN_KEYS);
    const got = Object.fromEntries(Object.entries(outputs).map(([k, v]) => [k, new Float32Array(v)[0]]));
    assert.deepEqual(got, { p: 1, c: 2, h: 3, n: 4 });
  }
});

test('outputs named like Object.prototype members are own keys of the outputs object', async () => {
  const s = new OrtSession(fixture('own_keys_out.onnx'));
  const value = (v) => ({ data: new Float32Array([v]) });
  const { err, outputs } = await run(s, { p: value(1), c: value(2), h: value(3), n: value(4) });
  assert.equal(err, undefined);
  assertOwnPlainKeys(outputs, OWN_KEYS);
  for (const key of OWN_KEYS) assert.ok(outputs[key] instanceof ArrayBuffer, key);
  const got = Object.fromEntries(Object.entries(outputs).map(([k, v]) => [k, new Float32Array(v)[0]]));
  assert.deepEqual(got, Object.fromEntries([['__proto__', 1], ['constructor', 2], ['hasOwnProperty', 3], ['7', 4]]));
});
