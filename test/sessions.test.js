'use strict';

// Session construction: from a path (a string or a file: URL) or from model bytes in any typed
// array, a DataView or an ArrayBuffer (view offset and length honoured), an object without a model
// when no model is given, a TypeError for any other argument, and load failures.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const onnx = require('./fixtures/onnx-writer');
const { pathToFileURL } = require('node:url');
const { addon, addonPath, fixture, run, runNode } = require('./support');

const { OrtSession } = addon;
const { ElemType: T } = onnx;
const ADD_PATH = fixture('add.onnx');
const ADD_BYTES = fs.readFileSync(ADD_PATH);
const A = [1, 2, 3, 4, 5, 6];
const B = [0.5, -1, 8, 0, 100, -6];
const SUM = [1.5, 1, 11, 4, 105, 0];
const NO_MODEL = "the session has no model: construct OrtSession with a model path or the model's bytes";

// The add model again, built in memory with a producer name chosen so that its length is a
// multiple of 8: every typed-array kind can then view exactly its bytes.
const ADD_BYTES_8 = (() => {
  for (let pad = 0; ; pad++) {
    const bytes = onnx.model({
      producerName: 'x'.repeat(pad),
      graph: onnx.graph({
        name: 'add',
        nodes: [onnx.node('Add', ['a', 'b'], ['sum'])],
        inputs: [onnx.tensorValueInfo('a', T.FLOAT, [2, 3]), onnx.tensorValueInfo('b', T.FLOAT, [2, 3])],
        outputs: [onnx.tensorValueInfo('sum', T.FLOAT, [2, 3])],
      }),
    });
    if (bytes.length % 8 === 0) return bytes;
  }
})();

// `bytes` copied into a larger buffer at byte `offset`, surrounded by bytes that are no model.
function embedded(bytes, offset, after = 24) {
  const buffer = new ArrayBuffer(offset + bytes.length + after);
  new Uint8Array(buffer).fill(0xa7);
  new Uint8Array(buffer, offset, bytes.length).set(bytes);
  return buffer;
}

function describe(session) {
  return { inputs: session.GetInputsInfo(), outputs: session.GetOutputsInfo() };
}

async function assertBehavesLikeAdd(session) {
  assert.deepEqual(describe(session), describe(new OrtSession(ADD_PATH)));
  const { err, outputs } = await run(session, { a: { data: new Float32Array(A) }, b: { data: new Float32Array(B) } });
  assert.equal(err, undefined);
  assert.deepEqual(Array.from(new Float32Array(outputs.sum)), SUM);
}

// A copy of the add model under a folder and file name with spaces and non-ASCII characters,
// as users' home folders have them (on Windows the path reaches the engine as UTF-16).
function unusualPath() {
  const dir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-')), 'Zoë', 'моделі');
  fs.mkdirSync(dir, { recursive: true });
  process.on('exit', () => fs.rmSync(path.dirname(path.dirname(dir)), { recursive: true, force: true }));
  const file = path.join(dir, 'model 1 ✓.onnx');
  fs.copyFileSync(ADD_PATH, file);
  return file;
}

const MODEL_ARGUMENTS = [
  ['a path', () => ADD_PATH],
  ['a path with spaces and non-ASCII characters', unusualPath],
  ['a path, with extra arguments ignored', () => ADD_PATH, ['not a model', 42]],
  ['a Buffer', () => fs.readFileSync(ADD_PATH)],
  ['a Uint8Array view at byte offset 13 of a larger buffer', () => new Uint8Array(embedded(ADD_BYTES, 13), 13, ADD_BYTES.length)],
  ['a Buffer slice at a non-zero offset', () => Buffer.from(embedded(ADD_BYTES, 5)).subarray(5, 5 + ADD_BYTES.length)],
  ['a file: URL', () => pathToFileURL(ADD_PATH)],
  ['a file: URL of a path with spaces and non-ASCII characters (percent-encoded)', () => pathToFileURL(unusualPath())],
  ['a DataView at byte offset 9 of a larger buffer', () => new DataView(embedded(ADD_BYTES, 9), 9, ADD_BYTES.length)],
  ['a bare ArrayBuffer of model bytes', () => new Uint8Array(ADD_BYTES).buffer],
];
// Each kind counts its own element size: the view covers exactly the model's bytes only when
// the add-on multiplies the element count by that size and starts at the view's offset.
for (const Kind of [Int8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array, Float32Array, Float64Array, BigInt64Array, BigUint64Array]) {
  const count = ADD_BYTES_8.length / Kind.BYTES_PER_ELEMENT;
  MODEL_ARGUMENTS.push([`a ${Kind.name} over the model bytes at byte offset 16`, () => new Kind(embedded(ADD_BYTES_8, 16), 16, count)]);
}

for (const [name, model, extra = []] of MODEL_ARGUMENTS) {
  test(`a session made from ${name} describes and runs like the model file`, async () => {
    await assertBehavesLikeAdd(new OrtSession(model(), ...extra));
  });
}

test('the model bytes are read during construction only: overwriting them later changes nothing', async () => {
  const bytes = new Uint8Array(ADD_BYTES);
  const session = new OrtSession(bytes);
  bytes.fill(0);
  await assertBehavesLikeAdd(session);
});

const NOT_A_MODEL = [
  ['no argument', () => []],
  ['undefined', () => [undefined]],
];
for (const [name, args] of NOT_A_MODEL) {
  test(`a session made from ${name} has no model`, async () => {
    const session = new OrtSession(...args());
    assert.ok(session instanceof OrtSession);
    assert.deepEqual(describe(session), { inputs: {}, outputs: {} });

    const empty = await run(session, {});
    assert.equal(empty.err.message, NO_MODEL);
    assert.equal(empty.outputs, undefined);

    const named = await run(session, { a: { data: new Float32Array(6) } });
    assert.equal(named.err.message, 'input name #a not exists');
    const twoKeys = await run(session, { k: 1, j: 2 });
    assert.equal(twoKeys.err.message, 'input name #j not exists');
  });
}

// Every other argument is a TypeError with node:fs's code for the same fault of a path, before
// anything is read. A NUL would otherwise cut the path short: 'add.onnx\0.txt' loaded add.onnx.
const ACCEPTED = "must be a path (a string or a file: URL) or the model's bytes (a typed array, a DataView or an ArrayBuffer)";
const NOT_ACCEPTED = [
  ['null', null, 'ERR_INVALID_ARG_TYPE', `The "model" argument ${ACCEPTED}. Received null`],
  ['the number 42', 42, 'ERR_INVALID_ARG_TYPE', `The "model" argument ${ACCEPTED}. Received type number (42)`],
  ['an empty plain object', {}, 'ERR_INVALID_ARG_TYPE', `The "model" argument ${ACCEPTED}. Received an instance of Object`],
  ['a String object holding a model path', new String(ADD_PATH), 'ERR_INVALID_ARG_TYPE', `The "model" argument ${ACCEPTED}. Received an instance of String`],
  ['an array of the model bytes', Array.from(ADD_BYTES), 'ERR_INVALID_ARG_TYPE', `The "model" argument ${ACCEPTED}. Received an instance of Array`],
  ['a path with a NUL before a suffix', `${ADD_PATH}\0.txt`, 'ERR_INVALID_ARG_VALUE', `The argument 'model' must be a path without null bytes. Received '${ADD_PATH}\\x00.txt'`],
  ['a file: URL with an encoded NUL', new URL(`${pathToFileURL(ADD_PATH)}%00.txt`), 'ERR_INVALID_ARG_VALUE', /without null bytes/],
  ['an http: URL', new URL('http://127.0.0.1/add.onnx'), 'ERR_INVALID_URL_SCHEME', 'The URL must be of scheme file'],
  ['a file: URL with an encoded separator', new URL('file:///tmp/a%2Fb.onnx'), 'ERR_INVALID_FILE_URL_PATH', /must not include encoded/],
];
if (process.platform !== 'win32') {
  NOT_ACCEPTED.push(['a file: URL naming a host', new URL('file://example.host/add.onnx'), 'ERR_INVALID_FILE_URL_HOST', /File URL host must be "localhost" or empty on /]);
}
for (const [name, model, code, message] of NOT_ACCEPTED) {
  test(`construction from ${name} throws a TypeError (${code})`, () => {
    assert.throws(() => new OrtSession(model), (e) => {
      assert.equal(Object.getPrototypeOf(e), TypeError.prototype);
      assert.equal(e.code, code);
      if (typeof message === 'string') assert.equal(e.message, message);
      else assert.match(e.message, message);
      return true;
    });
  });
}

test('a missing model file throws the engine error for it', () => {
  const missing = path.join(os.tmpdir(), 'onnx-cpu-session-no-such-dir', 'model.onnx');
  assert.throws(() => new OrtSession(missing), (e) => {
    assert.equal(Object.getPrototypeOf(e), Error.prototype);
    assert.equal(e.message, `Load model from ${missing} failed:Load model ${missing} failed. File doesn't exist`);
    return true;
  });
});

// Deterministic pseudo-random bytes, so a failure can be reproduced.
function noise(length, seed) {
  const out = new Uint8Array(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

const LOAD_FAILURES = [
  ['the garbage file by path', () => fixture('garbage.onnx'), `Load model from ${fixture('garbage.onnx')} failed:Protobuf parsing failed.`],
  ['the garbage bytes', () => fs.readFileSync(fixture('garbage.onnx')), 'Failed to load model because protobuf parsing failed.'],
  ['model bytes padded with zeros', () => Buffer.concat([ADD_BYTES, Buffer.alloc(1)]), 'Failed to load model because protobuf parsing failed.'],
  ['a zero-length Uint8Array', () => new Uint8Array(0), 'No graph was found in the protobuf.'],
  ['a zero-length view over a buffer that holds a model', () => new Uint8Array(new Uint8Array(ADD_BYTES).buffer, 0, 0), 'No graph was found in the protobuf.'],
  ['a zero-length Float64Array', () => new Float64Array(0), 'No graph was found in the protobuf.'],
  ['a view that leaves out the last model byte', () => new Uint8Array(ADD_BYTES.buffer, ADD_BYTES.byteOffset, ADD_BYTES.length - 1)],
  ['the first half of the model', () => ADD_BYTES.subarray(0, ADD_BYTES.length >> 1)],
  ['an empty path', () => '', "Load model from  failed:Load model  failed. File doesn't exist"],
  // The engine opens a folder on Linux and fails to parse it; on Windows the open itself fails.
  ['a directory path', () => os.tmpdir(), `Load model from ${os.tmpdir()} failed:${process.platform === 'win32' ? 'system error number 13' : 'Protobuf parsing failed.'}`],
];
for (const [length, seed] of [[1, 1], [7, 2], [64, 3], [1000, 4], [4096, 5], [65536, 6]]) {
  LOAD_FAILURES.push([`${length} pseudo-random bytes (seed ${seed})`, () => noise(length, seed)]);
}
for (const [name, model, message] of LOAD_FAILURES) {
  test(`construction from ${name} throws an Error`, () => {
    assert.throws(() => new OrtSession(model()), (e) => {
      assert.equal(Object.getPrototypeOf(e), Error.prototype);
      if (message !== undefined) assert.equal(e.message, message);
      else assert.ok(typeof e.message === 'string' && e.message.length > 0);
      return true;
    });
  });
}

test('the engine refuses to load a model without outputs, by path and by bytes', () => {
  for (const model of [fixture('no_outputs.onnx'), fs.readFileSync(fixture('no_outputs.onnx'))]) {
    assert.throws(() => new OrtSession(model), (e) => {
      assert.equal(Object.getPrototypeOf(e), Error.prototype);
      assert.match(e.message, /^Exception during initialization: /);
      assert.match(e.message, /OrtValue indexes should have been populated\.\n$/);
      return true;
    });
  }
});

// Under Wine each engine session costs a third of a second or more: fewer rounds on Windows.
const THROWING_ROUNDS = process.platform === 'win32' ? 60 : 300;
test('objects whose construction threw are collected without a crash', async () => {
  const script = `
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    let thrown = 0;
    for (let i = 0; i < ${THROWING_ROUNDS}; i++) {
      for (const model of [${JSON.stringify(fixture('garbage.onnx'))}, new Uint8Array(8), ${JSON.stringify(fixture('no_outputs.onnx'))}]) {
        try { new OrtSession(model); } catch (e) { thrown++; }
      }
      if (i % 50 === 0) global.gc();
    }
    global.gc();
    setImmediate(() => {
      global.gc();
      const s = new OrtSession(${JSON.stringify(ADD_PATH)});
      s.Run({ a: { data: new Float32Array(6).fill(1) }, b: { data: new Float32Array(6).fill(2) } }, (err, out) => {
        global.gc();
        console.log(JSON.stringify({ thrown, err: err ? err.message : null, sum: Array.from(new Float32Array(out.sum)) }));
      });
    });
  `;
  const r = await runNode(script, { flags: ['--expose-gc'] });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { thrown: 3 * THROWING_ROUNDS, err: null, sum: [3, 3, 3, 3, 3, 3] });
});

// A path that is no regular file goes to the engine unread by the add-on. A FIFO used to hang
// the thread for good: the engine read the model out of it, then the session opened the path again
// to measure the file, waiting for a writer that never came.
test('a model read from a FIFO loads and runs, and devices fail as the engine reads them', { skip: process.platform === 'win32' && 'no FIFOs on Windows' }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-fifo-'));
  try {
    const fifo = path.join(dir, 'model.onnx');
    require('node:child_process').execFileSync('mkfifo', [fifo]);
    const r = await runNode(`
      const { OrtSession } = require(${JSON.stringify(addonPath)});
      const { spawn } = require('node:child_process');
      // The writer blocks until the engine opens the FIFO for reading, then closes it. The paths go
      // through its environment: hosts place an evaluated script's arguments differently.
      const env = { ...process.env, OCS_FIFO: ${JSON.stringify(fifo)}, OCS_MODEL: ${JSON.stringify(ADD_PATH)} };
      const writer = spawn(process.execPath, ['-e', 'const fs = require("fs"); fs.writeFileSync(process.env.OCS_FIFO, fs.readFileSync(process.env.OCS_MODEL))'], { stdio: 'ignore', env });
      setTimeout(() => writer.kill(), 15000).unref();
      const s = new OrtSession(${JSON.stringify(fifo)});
      const devices = {};
      for (const device of ['/dev/null', '/dev/zero']) {
        try { new OrtSession(device); } catch (e) { devices[device] = e.message; }
      }
      console.log(JSON.stringify({ inputs: Object.keys(s.GetInputsInfo()), devices }));
    `, { timeout: 20000 });
    assert.equal(r.status, 0, r.stderr);
    const { inputs, devices } = JSON.parse(r.stdout);
    assert.deepEqual(inputs, ['a', 'b']);
    assert.match(devices['/dev/null'], /^Load model from \/dev\/null failed:.*ModelProto does not have a graph/s);
    assert.equal(devices['/dev/zero'], 'Load model from /dev/zero failed:Protobuf parsing failed.');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
