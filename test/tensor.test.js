'use strict';
// The helper module beside the add-on: typed-array constructors by element-type code, decoding of
// output buffers, and the promise form of Run, checked against real runs of the fixture models.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const onnx = require('./fixtures/onnx-writer');
const { addon, fixture } = require('./support');
const { skipUnder, DENO_ACCEPTS } = require('./host');
const { OrtSession } = addon;
const tensor = require('../lib/tensor.js');
const { TensorDataType, arrayTypeFor, typeName, toTypedArray, runAsync } = tensor;

// Three values per type that only survive a round trip when decoded with the right width and
// signedness (extremes, negative numbers, fractions).
const VALUES = {
  float: [1.5, -2.25, 3.4028234663852886e38],
  double: [Math.PI, -1e-300, 2 ** 60 + 1024],
  int32: [-2147483648, 2147483647, -1],
  uint32: [4294967295, 0, 2147483648],
  int16: [-32768, 32767, -2],
  uint16: [65535, 0, 40000],
  int8: [-128, 127, -1],
  uint8: [255, 0, 200],
  int64: [-(2n ** 63n), 2n ** 63n - 1n, -3n],
  uint64: [2n ** 64n - 1n, 0n, 2n ** 63n],
};

test('the helper lives beside the add-on: the exports object is unchanged', () => {
  assert.deepEqual(Object.keys(addon), ['__release__', 'OrtSession']);
  assert.equal(require('onnx-cpu-session'), require('..'));
  assert.equal(require('onnx-cpu-session/tensor'), tensor);
});

// x of one ONNX element type [3] -> Cast to DOUBLE -> y.
function castToDouble(elemType) {
  return onnx.model({
    graph: onnx.graph({
      nodes: [onnx.node('Cast', ['x'], ['y'], { to: onnx.ElemType.DOUBLE })],
      inputs: [onnx.tensorValueInfo('x', elemType, [3])],
      outputs: [onnx.tensorValueInfo('y', onnx.ElemType.DOUBLE, [3])],
    }),
  });
}

test("the helper's table is the add-on's: every ONNX type it codes, by name, with an array the engine reads right", async () => {
  const coded = [];
  for (const [onnxName, elemType] of Object.entries(onnx.ElemType)) {
    let session;
    try {
      session = new OrtSession(castToDouble(elemType));
    } catch {
      continue; // a type the engine cannot cast (UNDEFINED); a coded one missing shows below
    }
    const code = session.GetInputsInfo().x.type;
    if (code === 0) continue;
    coded.push([onnxName, code]);
    // Values that survive only with the right width, signedness and kind of element.
    const values = VALUES[onnxName.toLowerCase()];
    const ArrayType = arrayTypeFor(code);
    const outputs = await runAsync(session, { x: { data: ArrayType.from(values) } });
    assert.deepEqual([...new Float64Array(outputs.y)], values.map(Number), onnxName);
    assert.equal(typeName(code), ArrayType.name.replace(/^Big/, '').replace(/Array$/, '').toLowerCase(), onnxName);
  }
  assert.deepEqual(Object.entries(TensorDataType), coded.sort(([, a], [, b]) => a - b));
  assert.ok(Object.isFrozen(TensorDataType));
});

const BAD_CODES = [
  ['0 (a type without a code)', 0, /code 0 has no typed array/],
  ['11', 11, /unknown element type code 11/],
  ['-1', -1, /unknown element type code -1/],
  ['1.5', 1.5, /unknown element type code 1\.5/],
  ['the string "1"', '1', /unknown element type code "1"/],
  ['undefined', undefined, /unknown element type code undefined/],
  ['NaN', NaN, /unknown element type code NaN/],
  ['the bigint 1n', 1n, /unknown element type code 1n/],
];
for (const [label, code, message] of BAD_CODES) {
  test(`code ${label} is refused by arrayTypeFor and toTypedArray`, () => {
    assert.throws(() => arrayTypeFor(code), { name: 'TypeError', message });
    assert.throws(() => toTypedArray(new ArrayBuffer(8), code), { name: 'TypeError', message });
    assert.equal(typeName(code), undefined);
  });
}

test('toTypedArray is a view over the whole buffer, not a copy', () => {
  const buffer = new ArrayBuffer(8);
  const view = toTypedArray(buffer, TensorDataType.INT16);
  assert.ok(view instanceof Int16Array);
  assert.equal(view.buffer, buffer);
  assert.equal(view.length, 4);
  view[3] = -1;
  assert.deepEqual([...new Uint8Array(buffer)], [0, 0, 0, 0, 0, 0, 255, 255]);
  assert.equal(toTypedArray(new ArrayBuffer(0), TensorDataType.DOUBLE).length, 0);
});

const BAD_BUFFERS = [
  ['6 bytes as int64', new ArrayBuffer(6), 9, { name: 'RangeError', message: /6 bytes cannot hold int64 .* multiple of 8/ }],
  ['3 bytes as float32', new ArrayBuffer(3), 1, { name: 'RangeError', message: /3 bytes cannot hold float32 .* multiple of 4/ }],
  ['1 byte as uint16', new ArrayBuffer(1), 6, { name: 'RangeError', message: /multiple of 2/ }],
  ['a Float32Array instead of its buffer', new Float32Array(2), 1, { name: 'TypeError', message: /expected an ArrayBuffer .* got Float32Array/ }],
  ['null', null, 1, { name: 'TypeError', message: /got null/ }],
  ['a number', 8, 1, { name: 'TypeError', message: /got number/ }],
];
for (const [label, buffer, code, error] of BAD_BUFFERS) {
  test(`toTypedArray refuses ${label}`, () => {
    assert.throws(() => toTypedArray(buffer, code), error);
  });
}

test('every code decodes the identity outputs of types.onnx back to the inputs', async () => {
  const session = new OrtSession(fixture('types.onnx'));
  const inputsInfo = session.GetInputsInfo();
  const outputsInfo = session.GetOutputsInfo();
  const inputs = {};
  for (const { name, type } of Object.values(inputsInfo)) inputs[name] = { data: arrayTypeFor(type).from(VALUES[name]) };
  assert.deepEqual(Object.keys(inputs).sort(), Object.keys(VALUES).sort());
  const outputs = await runAsync(session, inputs);
  for (const [name, { data }] of Object.entries(inputs)) {
    const decoded = toTypedArray(outputs[`${name}_out`], outputsInfo[`${name}_out`].type);
    assert.equal(Object.getPrototypeOf(decoded), Object.getPrototypeOf(data), name);
    assert.deepEqual([...decoded], [...data], name);
  }
});

test('runAsync resolves with the outputs of add.onnx', async () => {
  const session = new OrtSession(fixture('add.onnx'));
  const outputs = await runAsync(session, {
    a: { data: Float32Array.of(1, 2, 3, 4, 5, 6) },
    b: { data: Float32Array.of(10, 20, 30, 40, 50, 60) },
  });
  assert.deepEqual(Object.keys(outputs), ['sum']);
  assert.deepEqual([...toTypedArray(outputs.sum, TensorDataType.FLOAT)], [11, 22, 33, 44, 55, 66]);
});

test('runAsync on a scalar model gives one element; with an open dimension, every row', async () => {
  const scalar = await runAsync(new OrtSession(fixture('scalar.onnx')), { s: { data: Float32Array.of(2.5), shape: [] } });
  assert.deepEqual([...toTypedArray(scalar.t, TensorDataType.FLOAT)], [2.5]);
  const rows = Float32Array.from({ length: 15 }, (_, i) => i);
  const dynamic = await runAsync(new OrtSession(fixture('dynamic.onnx')), { x: { data: rows, shape: [5, 3] } });
  assert.deepEqual([...toTypedArray(dynamic.y, TensorDataType.FLOAT)], [...rows]);
});

const REJECTIONS = [
  [
    'an input name the model lacks',
    'add.onnx',
    { nope: { data: new Float32Array(6) } },
    { name: 'Error', message: 'input name #nope not exists' },
  ],
  [
    'an engine refusal (too few bytes for the shape)',
    'add.onnx',
    { a: { data: new Float32Array(5) }, b: { data: new Float32Array(6) } },
    { name: 'Error', message: 'not enough space: expected 24, got 20' },
  ],
  [
    'an output that is not a tensor',
    'sequence.onnx',
    { x: { data: new Float32Array(2) } },
    { name: 'Error', message: 'output "seq": it is not a tensor, so it has no bytes to deliver' },
  ],
];
for (const [label, model, inputs, error] of REJECTIONS) {
  test(`runAsync rejects with the run's Error for ${label}`, async () => {
    const session = new OrtSession(fixture(model));
    const rejection = await runAsync(session, inputs).then(
      () => assert.fail('the run should have failed'),
      (err) => err
    );
    assert.equal(Object.getPrototypeOf(rejection), Error.prototype);
    assert.equal(rejection.name, error.name);
    assert.equal(rejection.message, error.message);
    assert.equal('code' in rejection, false);
  });
}

test("runAsync turns Run's synchronous throw into a rejection", { skip: skipUnder('deno', DENO_ACCEPTS) }, async () => {
  const session = new OrtSession(fixture('add.onnx'));
  await assert.rejects(runAsync(session, null), { name: 'TypeError' });
  await assert.rejects(runAsync(session, { a: { data: new Float32Array(6), type: '1' } }), {
    name: 'TypeError',
    message: 'A number was expected',
  });
});

// The helpers evaluated in a vm context of their own, as Jest runs each test file: their globals
// (ArrayBuffer, the typed arrays, Promise) are that realm's, while the add-on, loaded here, hands
// out this realm's buffers. Node's own modules are shared between the two, as under Jest.
function tensorInOtherRealm() {
  const file = require.resolve('../lib/tensor.js');
  const context = vm.createContext({});
  const wrapper = vm.runInContext(
    `(function (exports, require, module, __filename, __dirname) {${fs.readFileSync(file, 'utf8')}\n})`,
    context,
    { filename: file }
  );
  const module = vm.runInContext('({ exports: {} })', context);
  wrapper(module.exports, require, module, file, path.dirname(file));
  return { helpers: module.exports, realm: vm.runInContext('globalThis', context) };
}

test("helpers in another realm decode a real run's buffers and feed that realm's typed arrays to Run", async () => {
  const { helpers, realm } = tensorInOtherRealm();
  assert.notEqual(realm.ArrayBuffer, ArrayBuffer);
  const session = new OrtSession(fixture('types.onnx'));
  const outputsInfo = session.GetOutputsInfo();
  const inputs = {};
  for (const { name, type } of Object.values(session.GetInputsInfo())) {
    inputs[name] = { data: helpers.arrayTypeFor(type).from(VALUES[name]) };
    assert.equal(Object.getPrototypeOf(inputs[name].data), realm[helpers.arrayTypeFor(type).name].prototype);
  }
  // This realm's run, that realm's inputs: the buffers are this realm's ArrayBuffers.
  const outputs = await runAsync(session, inputs);
  assert.ok(outputs.float_out instanceof ArrayBuffer);
  const viaOtherRun = await helpers.runAsync(session, inputs);
  for (const [name, out] of [
    ['float', outputs],
    ['int8', outputs],
    ['uint64', viaOtherRun],
  ]) {
    const decoded = helpers.toTypedArray(out[`${name}_out`], outputsInfo[`${name}_out`].type);
    assert.deepEqual([...decoded], VALUES[name], name);
    assert.equal(decoded.buffer, out[`${name}_out`], `${name}: a view, not a copy`);
  }
  // The texts of the refusals stay as documented, whatever realm the value comes from.
  for (const [value, kind] of [
    [new realm.Float32Array(2), 'Float32Array'],
    [new Float32Array(2), 'Float32Array'],
    [null, 'null'],
  ]) {
    assert.throws(() => helpers.toTypedArray(value, 1), {
      message: `expected an ArrayBuffer (an output of OrtSession#Run), got ${kind}`,
    });
  }
  assert.throws(() => helpers.toTypedArray(new realm.ArrayBuffer(6), 9), { message: /6 bytes cannot hold int64/ });
});
