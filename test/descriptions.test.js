'use strict';

// GetInputsInfo and GetOutputsInfo: keys in byte order of the names, node info objects of
// exactly name, type and shape, element-type codes, open and scalar dimensions, fresh objects.

const test = require('node:test');
const assert = require('node:assert/strict');
const onnx = require('./fixtures/onnx-writer');
const { addon, fixture } = require('./support');

const { OrtSession } = addon;
const { ElemType: T } = onnx;

function open(name) {
  return new OrtSession(name.startsWith('models/') ? `${__dirname}/../${name}` : fixture(name));
}

// Identity model over FLOAT [1] values: input n -> output "out" + n, in the given model order.
function identities(names) {
  return onnx.model({
    graph: onnx.graph({
      nodes: names.map((n) => onnx.node('Identity', [n], [`out${n}`])),
      inputs: names.map((n) => onnx.tensorValueInfo(n, T.FLOAT, [1])),
      outputs: names.map((n) => onnx.tensorValueInfo(`out${n}`, T.FLOAT, [1])),
    }),
  });
}

test('names.onnx: keys follow the byte order of the names, with index-like keys first', () => {
  const s = open('names.onnx');
  const inputs = s.GetInputsInfo();
  const outputs = s.GetOutputsInfo();
  // Model order is b, a, B, "10", "2" and y, X, x, "30", "4". Names that are array indices are
  // enumerated first by JavaScript itself; the others show the insertion order B, a, b.
  assert.deepEqual(Object.keys(inputs), ['2', '10', 'B', 'a', 'b']);
  assert.deepEqual(Object.keys(outputs), ['4', '30', 'X', 'x', 'y']);
  for (const [key, info] of [...Object.entries(inputs), ...Object.entries(outputs)]) {
    assert.deepEqual(info, { name: key, type: 1, shape: [1] });
  }
});

test('names are inserted in byte-wise order of their UTF-8 text, and come back intact', () => {
  // Byte order differs from the model order and from UTF-16 order: U+FF01 (EF BC 81) sorts
  // before U+1F600 (F0 9F 98 80) in UTF-8, after it in UTF-16 (FF01 > D83D).
  const modelOrder = ['b', 'a', 'Z', '_', 'aa', 'a b', '01', 'é', '\u{1F600}', '\uFF01'];
  const byteOrder = ['01', 'Z', '_', 'a', 'a b', 'aa', 'b', 'é', '\uFF01', '\u{1F600}'];
  const s = new OrtSession(identities(modelOrder));
  const inputs = s.GetInputsInfo();
  assert.deepEqual(Object.keys(inputs), byteOrder);
  assert.deepEqual(Object.keys(s.GetOutputsInfo()), byteOrder.map((n) => `out${n}`));
  for (const name of byteOrder) assert.equal(inputs[name].name, name);
});

test('a node info object has exactly the properties name, type and shape, in that order', () => {
  for (const info of Object.values(open('add.onnx').GetInputsInfo())) {
    assert.equal(Object.getPrototypeOf(info), Object.prototype);
    assert.deepEqual(Object.keys(info), ['name', 'type', 'shape']);
    assert.ok(Array.isArray(info.shape));
  }
});

const TYPE_CODES = [
  ['float', 1],
  ['double', 2],
  ['int32', 3],
  ['uint32', 4],
  ['int16', 5],
  ['uint16', 6],
  ['int8', 7],
  ['uint8', 8],
  ['int64', 9],
  ['uint64', 10],
];
test('types.onnx: each numeric element type has its code, for inputs and outputs', () => {
  const s = open('types.onnx');
  const inputs = s.GetInputsInfo();
  const outputs = s.GetOutputsInfo();
  assert.equal(Object.keys(inputs).length, TYPE_CODES.length);
  for (const [name, code] of TYPE_CODES) {
    assert.deepEqual(inputs[name], { name, type: code, shape: [3] }, name);
    assert.deepEqual(outputs[`${name}_out`], { name: `${name}_out`, type: code, shape: [3] }, name);
  }
});

// [model, expected inputs, expected outputs]
const DESCRIPTIONS = [
  ['add.onnx', { a: { name: 'a', type: 1, shape: [2, 3] }, b: { name: 'b', type: 1, shape: [2, 3] } }, { sum: { name: 'sum', type: 1, shape: [2, 3] } }],
  ['dynamic.onnx', { x: { name: 'x', type: 1, shape: [-1, 3] } }, { y: { name: 'y', type: 1, shape: [-1, 3] } }],
  ['identity.onnx', { x: { name: 'x', type: 1, shape: [-1] } }, { y: { name: 'y', type: 1, shape: [-1] } }],
  ['scalar.onnx', { s: { name: 's', type: 1, shape: [] } }, { t: { name: 't', type: 1, shape: [] } }],
  [
    'bool_half.onnx',
    { flag: { name: 'flag', type: 0, shape: [4] }, half: { name: 'half', type: 0, shape: [4] } },
    { half_out: { name: 'half_out', type: 0, shape: [4] }, not_flag: { name: 'not_flag', type: 0, shape: [4] } },
  ],
  ['sequence.onnx', { x: { name: 'x', type: 1, shape: [2] } }, { seq: { name: 'seq', type: 0, shape: [] } }],
  ['string_output.onnx', {}, { number: { name: 'number', type: 1, shape: [1] }, text: { name: 'text', type: 0, shape: [1] } }],
  ['models/classifier.onnx', { features: { name: 'features', type: 1, shape: [1, 4] } }, { probabilities: { name: 'probabilities', type: 1, shape: [1, 3] } }],
];
for (const [model, inputs, outputs] of DESCRIPTIONS) {
  test(`${model} is described with its codes and declared shapes`, () => {
    const s = open(model);
    assert.deepEqual(s.GetInputsInfo(), inputs);
    assert.deepEqual(s.GetOutputsInfo(), outputs);
  });
}

test('declared dimensions beyond 32 bits and of size 0 come back exactly', () => {
  const bytes = onnx.model({
    graph: onnx.graph({
      nodes: [onnx.node('Identity', ['x'], ['y'])],
      inputs: [onnx.tensorValueInfo('x', T.FLOAT, [2 ** 40 + 1, 0, 'n'])],
      outputs: [onnx.tensorValueInfo('y', T.FLOAT, [2 ** 40 + 1, 0, 'n'])],
    }),
  });
  assert.deepEqual(new OrtSession(bytes).GetInputsInfo().x.shape, [2 ** 40 + 1, 0, -1]);
});

test('each call returns a fresh description that the caller may change freely', () => {
  const s = open('add.onnx');
  for (const method of ['GetInputsInfo', 'GetOutputsInfo']) {
    const first = s[method]();
    const second = s[method]();
    assert.notEqual(first, second);
    assert.deepEqual(first, second);
    const [key] = Object.keys(first);
    assert.notEqual(first[key], second[key]);
    assert.notEqual(first[key].shape, second[key].shape);

    first[key].shape.push(99);
    first[key].type = 7;
    first[key].name = 'changed';
    delete first[Object.keys(first).pop()];
    first.extra = { name: 'extra', type: 1, shape: [] };
    assert.deepEqual(s[method](), second);
  }
});

test('arguments to the description methods are ignored', () => {
  const s = open('add.onnx');
  assert.deepEqual(s.GetInputsInfo('b', 1, {}), s.GetInputsInfo());
  assert.deepEqual(s.GetOutputsInfo(null), s.GetOutputsInfo());
});

test('a session without a model describes nothing', () => {
  const s = new OrtSession();
  assert.deepEqual(s.GetInputsInfo(), {});
  assert.deepEqual(s.GetOutputsInfo(), {});
  assert.notEqual(s.GetInputsInfo(), s.GetInputsInfo());
});

// A name JavaScript cannot hold unchanged would be described and delivered under "\uFFFD": two
// such outputs became one key (one output lost), and such an input could not be fed. So the model
// is refused when it loads, naming every such name with its bytes escaped.
const raw = (...bytes) => Buffer.from(bytes);
const UNREADABLE_NAMES = [
  ['two outputs named with invalid bytes', [raw(0x78)], [raw(0xff), raw(0xfe)], 'output "\\xff" is not valid UTF-8; output "\\xfe" is not valid UTF-8'],
  ['an input named with an invalid byte', [raw(0x61, 0xff)], [raw(0x79)], 'input "a\\xff" is not valid UTF-8'],
  ['an encoded surrogate (CESU-8)', [raw(0xed, 0xa0, 0x80)], [raw(0x79)], 'input "\\xed\\xa0\\x80" is not valid UTF-8'],
  ['an overlong encoding of "/"', [raw(0x78)], [raw(0xc0, 0xaf)], 'output "\\xc0\\xaf" is not valid UTF-8'],
];
for (const [name, inputs, outputs, faults] of UNREADABLE_NAMES) {
  test(`a model with ${name} is refused when it loads, naming them`, () => {
    const bytes = onnx.model({
      graph: onnx.graph({
        nodes: inputs.map((n, i) => onnx.node('Identity', [n], [outputs[i] ?? raw(0x7a)])).concat(
          outputs.slice(inputs.length).map((o) => onnx.node('Identity', [inputs[0]], [o]))),
        inputs: inputs.map((n) => onnx.tensorValueInfo(n, T.FLOAT, [1])),
        outputs: outputs.map((o) => onnx.tensorValueInfo(o, T.FLOAT, [1])),
      }),
    });
    assert.throws(() => new OrtSession(bytes), {
      message: `the model's names cannot all reach JavaScript intact: ${faults} (invalid bytes shown as \\xNN); rename them in the model`,
    });
  });
}

test('names that are valid UTF-8 beyond ASCII load and round-trip', () => {
  const names = ['é', '中', '😀', '\uFFFD'];
  const s = new OrtSession(identities(names));
  assert.deepEqual(Object.keys(s.GetInputsInfo()).sort(), [...names].sort());
});
