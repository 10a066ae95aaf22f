'use strict';
// Float16Array, on hosts that have it: input data of float16 inputs (refused for types that have a
// typed array of their own) and model bytes at 2 bytes per element, float16
// outputs decoded by the tensor helper and shown as numbers by the command-line runner; and the
// bits, as a Uint16Array, where the host has no Float16Array.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { addon, fixture, run } = require('./support');
const { arrayTypeFor, toTypedArray } = require('../lib/tensor.js');

const { OrtSession } = addon;
const skip = typeof Float16Array === 'function' ? false : `this host (${process.version}) has no Float16Array`;
const bytesOf = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);
const halfInputs = (half) => ({ flag: { data: new Uint8Array([1, 0, 0, 1]) }, half: { data: half } });

test('a Float16Array feeds a float16 input and comes back bit-identical, decoded as a Float16Array', { skip }, async () => {
  // 65504 is the largest half; the view below adds the smallest subnormal and -0.
  const half = new Float16Array([1.5, -2, 0.25, 65504]);
  const session = new OrtSession(fixture('bool_half.onnx'));
  const { err, outputs } = await run(session, halfInputs(half));
  assert.equal(err, undefined);
  assert.deepEqual(Buffer.from(outputs.half_out), bytesOf(half));
  const decoded = toTypedArray(outputs.half_out, 'float16');
  assert.equal(Object.getPrototypeOf(decoded), Float16Array.prototype);
  assert.deepEqual([...decoded], [1.5, -2, 0.25, 65504]);
  assert.equal(arrayTypeFor('float16'), Float16Array);

  // A view: only its own elements are handed over, from its first one on.
  const backing = new Float16Array([9, 2 ** -24, -0, 3, 4, 9]);
  const view = await run(session, halfInputs(backing.subarray(1, 5)));
  assert.equal(view.err, undefined);
  assert.deepEqual(Buffer.from(view.outputs.half_out), bytesOf(backing.subarray(1, 5)));
});

// A Float16Array counts 2 bytes per element; under an element type with a typed array of its own
// it is a view of the wrong kind, refused by name like any other.
const typesInputs = () => ({
  float: { data: new Float32Array(3) },
  double: { data: new Float64Array(3) },
  int32: { data: new Int32Array(3) },
  uint32: { data: new Uint32Array(3) },
  int16: { data: new Int16Array(3) },
  uint16: { data: new Uint16Array(3) },
  int8: { data: new Int8Array(3) },
  uint8: { data: new Uint8Array(3) },
  int64: { data: new BigInt64Array(3) },
  uint64: { data: new BigUint64Array(3) },
});
const wrongKind = (input, type, wanted) => `input "${input}": a Float16Array cannot hold ${type} elements; give ${wanted}, or a Uint8Array of their raw bytes`;
const REFUSED = [
  ['a float16 input, 3 halves for 4', 'bool_half.onnx', () => ({ flag: { data: new Uint8Array(4) } }), 'half', 3, 'not enough space: expected 8, got 6'],
  ['an int16 input of types.onnx', 'types.onnx', typesInputs, 'int16', 3, wrongKind('int16', 'int16', 'an Int16Array')],
  ['a float input, 12 halves for the 24 bytes of 6 floats', 'add.onnx', () => ({ b: { data: new Float32Array(6) } }), 'a', 12, wrongKind('a', 'float', 'a Float32Array')],
];
for (const [name, model, others, input, length, refusal] of REFUSED) {
  test(`a Float16Array is refused: ${name}`, { skip }, async () => {
    const data = Float16Array.from({ length }, (_, i) => i - 1.5);
    const { err, outputs } = await run(new OrtSession(fixture(model)), { ...others(), [input]: { data } });
    assert.equal(err?.message, refusal);
    assert.equal(outputs, undefined);
  });
}

test('a Float16Array of model bytes is read by its byte length', { skip }, () => {
  const bytes = fs.readFileSync(fixture('bool_half.onnx'));
  assert.equal(bytes.length % 2, 0);
  const copy = new Uint8Array(bytes); // its own buffer, offset 0
  const session = new OrtSession(new Float16Array(copy.buffer));
  assert.deepEqual(session.GetInputsInfo(), new OrtSession(fixture('bool_half.onnx')).GetInputsInfo());
  assert.deepEqual(session.GetOutputsInfo(), new OrtSession(fixture('bool_half.onnx')).GetOutputsInfo());
});

test('the command-line runner shows a float16 output as numbers', { skip }, () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'ocs-half-'));
  try {
    const half = path.join(dir, 'half.bin');
    const flag = path.join(dir, 'flag.bin');
    fs.writeFileSync(half, bytesOf(new Float16Array([1.5, -2, 0.25, 65504])));
    fs.writeFileSync(flag, Buffer.from([1, 0, 1, 0]));
    const cli = path.join(__dirname, '..', 'bin', 'onnx-cpu-session.js');
    const args = [cli, 'run', fixture('bool_half.onnx'), '--input', `half=${half}`, '--input', `flag=${flag}`];
    const text = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 60_000 });
    assert.equal(text.status, 0, text.stderr);
    assert.match(text.stdout, /^output half_out: float16 \[4\], 8 bytes, 4 values: \[1\.5, -2, 0\.25, 65504\]$/m);
    assert.match(text.stdout, /^output not_flag: bool \[4\], 4 bytes, 4 bytes: \[0, 1, 0, 1\]$/m);
    const json = spawnSync(process.execPath, [...args, '--json'], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(json.status, 0, json.stderr);
    const { outputs } = JSON.parse(json.stdout);
    assert.deepEqual(outputs.half_out, { type: 0, shape: [4], bytes: 8, count: 4, unit: 'values', values: [1.5, -2, 0.25, 65504] });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without Float16Array, a float16 output decodes to its bits', () => {
  // A child with the global removed stands for a host that lacks it (Node.js before 24, for one).
  const script = `
    delete globalThis.Float16Array;
    const { arrayTypeFor, toTypedArray } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'tensor.js'))});
    const bits = toTypedArray(new Uint16Array([0x3e00, 0xc000]).buffer, 'float16');
    console.log(JSON.stringify([arrayTypeFor('float16').name, bits.constructor.name, [...bits]]));
    try { toTypedArray(new ArrayBuffer(3), 'float16'); } catch (e) { console.log(e.name + ': ' + e.message); }
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(
    child.stdout,
    `${JSON.stringify(['Uint16Array', 'Uint16Array', [0x3e00, 0xc000]])}\n` +
      'RangeError: a buffer of 3 bytes cannot hold float16 elements: its length is not a multiple of 2\n'
  );
});
