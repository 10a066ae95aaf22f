'use strict';

// Model inputs a typed array cannot hold: a STRING tensor (the engine would take the caller's
// bytes for its own string objects, pointers and lengths, and read through them) and values that
// are not dense tensors (sequences, optionals, maps, sparse tensors). Each is refused by name
// before any tensor is made; such models still load and are described as any other.

const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, addonPath, fixture, run, runNode } = require('./support');

const { OrtSession } = addon;

const STRING_REFUSAL = 'input "s": its element type (string) has no fixed width, so a typed array cannot hold it';

test('a STRING input is described with code 0 and its declared shape', () => {
  const s = new OrtSession(fixture('string_input.onnx'));
  assert.deepEqual(s.GetInputsInfo(), { s: { name: 's', type: 0, shape: [-1] } });
  assert.deepEqual(s.GetOutputsInfo(), { t: { name: 't', type: 0, shape: [-1] } });
});

// Fed in a child process, so that a run that reaches the engine and crashes it shows as the
// child's signal instead of ending this file. Every entry must come back with the named error.
test('a STRING input is refused by name for crafted addresses, text and random bytes, and the process lives', async () => {
  const script = `
    const crypto = require('node:crypto');
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const s = new OrtSession(${JSON.stringify(fixture('string_input.onnx'))});
    const text = Buffer.from('the quick brown fox jumps over the lazy dog, then over the lazy dog again');
    // A string object as the engine lays it out: pointer, length, capacity or inline bytes.
    const address = (pointer, length) => new BigUint64Array([pointer, length, length, 0n]);
    const cases = [
      { data: text, shape: [2] },
      { data: text.subarray(0, 52), shape: [1] },
      { data: text },
      { data: address(0x4141414141414141n, 4096n), shape: [1] },
      { data: address(0n, 1n << 40n), shape: [1] },
      { data: address(0x7fff00001000n, 64n), shape: [1], type: 10 },
      { data: new Float32Array(8), shape: [1], type: 1 },
      { data: new Uint8Array(0), shape: [0] },
    ];
    for (let i = 0; i < 200; i++) {
      const bytes = crypto.randomBytes(32 * (1 + (i % 8)));
      cases.push({ data: i % 2 ? new BigUint64Array(bytes.buffer, bytes.byteOffset, bytes.length / 8) : bytes, shape: [1 + (i % 8)] });
    }
    let pending = cases.length;
    const messages = new Set();
    for (const entry of cases) {
      s.Run({ s: entry }, (err, outputs) => {
        messages.add(err ? err.message : 'outputs: ' + Object.keys(outputs));
        if (--pending === 0) console.log(JSON.stringify({ runs: cases.length, messages: [...messages] }));
      });
    }
  `;
  const child = await runNode(script, { timeout: 60000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { runs: 208, messages: [STRING_REFUSAL] });
});

test('a refused input is reported like the other request errors: the last failure in key order wins', async () => {
  const s = new OrtSession(fixture('non_tensor_inputs.onnx'));
  const x = { data: new Float32Array(2) };
  const seq = { data: new Float32Array(2) };
  const cases = [
    [{ seq, x }, 'input "seq": it is a sequence, not a dense tensor, so a typed array cannot hold it'],
    [{ seq, zz: x }, 'input name #zz not exists'],
    [{ zz: x, seq }, 'input "seq": it is a sequence, not a dense tensor, so a typed array cannot hold it'],
    [{ x: {}, seq }, 'input "seq": it is a sequence, not a dense tensor, so a typed array cannot hold it'],
    [{ seq, x: {} }, 'data is required in inputs #x'],
  ];
  for (const [inputs, message] of cases) {
    const { err, outputs } = await run(s, inputs);
    assert.equal(err?.message, message);
    assert.equal(outputs, undefined);
  }
});

// [input, its kind as the message words it]
const NOT_TENSORS = [
  ['seq', 'a sequence'],
  ['opt', 'an optional value'],
  ['map', 'a map'],
  ['sparse', 'a sparse tensor'],
];
for (const [name, kind] of NOT_TENSORS) {
  test(`an input that is ${kind} is refused by name, whatever the entry holds`, async () => {
    const s = new OrtSession(fixture('non_tensor_inputs.onnx'));
    const message = `input "${name}": it is ${kind}, not a dense tensor, so a typed array cannot hold it`;
    // The entry is never read: the last one's getter would make Run throw.
    const entries = [
      { data: new Float32Array(2) },
      { data: new Float32Array(2), type: 1, shape: [2] },
      { data: new BigUint64Array([1n, 2n]) },
      {},
      Object.defineProperty({}, 'data', { enumerable: true, get: () => assert.fail('read') }),
    ];
    for (const entry of entries) {
      const { err } = await run(s, { x: { data: new Float32Array(2) }, [name]: entry });
      assert.equal(err?.message, message);
    }
  });
}

test('a model with inputs that are not tensors loads and is described; left unfed, the engine refuses the run', async () => {
  const s = new OrtSession(fixture('non_tensor_inputs.onnx'));
  const inputs = s.GetInputsInfo();
  assert.deepEqual(Object.keys(inputs), ['map', 'opt', 'seq', 'sparse', 'x']);
  for (const name of ['map', 'opt', 'seq']) assert.deepEqual(inputs[name], { name, type: 0, shape: [] });
  assert.deepEqual(inputs.x, { name: 'x', type: 1, shape: [2] });
  // Not fed, they are the engine's to report, with its own text.
  const { err } = await run(s, { x: { data: new Float32Array(2) } });
  assert.ok(err instanceof Error);
  assert.match(err.message, /Missing Input: /);
});
