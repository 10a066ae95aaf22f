'use strict';
// Property-based fuzzing of the JavaScript surface (scripts/fuzz.js), bounded and with a fixed seed,
// run in child processes so that a crash fails a test (with the seed to replay it) instead of
// killing the runner. Also: the invariant checker is shown to reject broken Run behaviour, and the
// hostile callers the fuzzing turned up are pinned down as cases of their own.
//
// The add-on is loaded from ONNX_CPU_SESSION_ADDON when it is set (the sanitizer build, see
// scripts/sanitize.sh), else from the package root; children inherit the variable.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { skipUnder, DENO_ACCEPTS } = require('./host');
const path = require('node:path');

const { observeRun, Violation } = require('../scripts/fuzz.js');
const { GATE_PRELUDE } = require('../scripts/stress/harness');

const ROOT = path.join(__dirname, '..');
const FUZZ = path.join(ROOT, 'scripts', 'fuzz.js');
const SEED = 20261220;
const ADDON = process.env.ONNX_CPU_SESSION_ADDON || ROOT;
const IDENTITY = path.join(__dirname, 'fixtures', 'identity.onnx');

function tail(text, lines = 40) {
  return text.split('\n').filter((l) => !/^\s*(\x1b\[m)?\s*$/.test(l)).slice(-lines).join('\n');
}

describe('fuzzing the constructor and Run (fixed seed)', () => {
  for (const [property, runs] of [
    ['construct', 200],
    ['run', 200],
    ['roundtrip', 100],
    // Generated models with inputs of every element type and value kind (scripts/fuzz-kinds.js).
    ['kinds', 100],
  ]) {
    test(`${property}: ${runs} cases keep the invariant and do not crash`, { skip: property === 'run' && skipUnder('deno', DENO_ACCEPTS) }, () => {
      const args = ['--expose-gc', FUZZ, '--only', property, '--seed', String(SEED), '--runs', String(runs)];
      const child = spawnSync(process.execPath, args, { cwd: ROOT, encoding: 'utf8', timeout: 240000 });
      const report =
        `node ${args.join(' ')} ended with status ${child.status}, signal ${child.signal}\n` +
        `--- stdout\n${tail(child.stdout)}\n--- stderr\n${tail(child.stderr)}\n` +
        `(a crash: add --trace to the command to see the case it happened in)`;
      assert.equal(child.signal, null, report);
      assert.equal(child.status, 0, report);
      assert.match(child.stdout, new RegExp(`fuzz: ${property}: ${runs} cases passed`), report);
    });
  }
});

describe('the Run invariant checker rejects broken behaviour', () => {
  const later = (fn) => {
    setImmediate(fn);
  };
  const CASES = [
    ['called twice', (cb) => later(() => (cb(undefined, {}), cb(undefined, {}))), /called 2 times/],
    ['never called', () => undefined, /not called within/],
    ['called before returning', (cb) => cb(undefined, {}), /before Run returned/],
    [
      'thrown after calling',
      (cb) => {
        cb(undefined, {});
        throw new Error('x');
      },
      /threw .* callback was called/,
    ],
    ['returns a value', (cb) => (later(() => cb(undefined, {})), 0), /returned 0/],
    ['null as the first argument', (cb) => later(() => cb(null, {})), /not a plain Error/],
    ['an Error subclass', (cb) => later(() => cb(new TypeError('t'), undefined)), /not a plain Error/],
    ['an Error with a code', (cb) => later(() => cb(Object.assign(new Error('e'), { code: 'E' }), undefined)), /has a code/],
    ['an Error and outputs', (cb) => later(() => cb(new Error('e'), {})), /came with outputs/],
    ['one argument only', (cb) => later(() => cb(new Error('e'))), /got 1 arguments/],
    ['a receiver', (cb) => later(() => cb.call({}, undefined, {})), /this was/],
    ['an output that is a typed array', (cb) => later(() => cb(undefined, { y: new Uint8Array(1) })), /not an ArrayBuffer/],
  ];
  for (const [name, run, message] of CASES) {
    test(name, async () => {
      await assert.rejects(observeRun(run, { timeoutMs: 1000 }), (e) => e instanceof Violation && message.test(e.message));
    });
  }

  test('accepts the three sound outcomes', async () => {
    const thrown = new TypeError('no');
    assert.deepEqual(
      await observeRun(() => {
        throw thrown;
      }),
      { kind: 'threw', error: thrown },
    );
    const error = new Error('failed');
    assert.deepEqual(await observeRun((cb) => later(() => cb(error, undefined))), { kind: 'error', error });
    const outputs = { y: new ArrayBuffer(4) };
    assert.deepEqual(await observeRun((cb) => later(() => cb(undefined, outputs))), { kind: 'outputs', outputs });
  });
});

// Runs `body` in a child Node.js process with one libuv pool thread, which the harness's gate (a
// blocking open of a FIFO, a named pipe's read on Windows) holds until `release()` is called: a Run
// queued meanwhile waits, so the test can act on its inputs before the engine reads them.
function runWithHeldPool(body) {
  const script = `
    'use strict';
    ${GATE_PRELUDE}
    const { OrtSession } = require(${JSON.stringify(ADDON)});
    const session = new OrtSession(${JSON.stringify(IDENTITY)});
    const release = openGate;
    const done = (e, o) => console.log('called back', e ? 'Error: ' + e.message
      : 'y ' + o.y.byteLength + ' bytes, ' + (new Float32Array(o.y).every((v) => v === 1) ? 'the input' : 'NOT the input'));
    ${body}
  `;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', script], {
    encoding: 'utf8',
    timeout: 60000,
    env: { ...process.env, UV_THREADPOOL_SIZE: '1' },
  });
  return child;
}

// 16 Mi floats, 64 MiB: memory of this size is mapped for itself and unmapped when freed (or mapped
// again for the run's output), so the harm shows without a sanitizer too: a fault, or other bytes.
const BIG = 16 * 1024 * 1024;

// Known limitation, documented in docs/departures-and-limitations.md: a run reads its inputs in place, so memory that is
// detached (transferred) and collected, or a resizable buffer shrunk, while the run waits is read
// after it is gone, as with any native API that borrows a buffer for work on the thread pool.
// Node-API offers no way to pin an ArrayBuffer's memory; copying every input would cost every run.
// These reproductions run only on request (OCS_KNOWN_LIMITATIONS=1).
const KNOWN_LIMITATION = process.env.OCS_KNOWN_LIMITATIONS === '1' ? false : 'known limitation (set OCS_KNOWN_LIMITATIONS=1 to run)';

describe('input memory taken away while a run waits for a pool thread', () => {
  const CASES = [
    [
      'the ArrayBuffer is detached (transferred) and its memory collected',
      `let buffer = new ArrayBuffer(${BIG} * 4);
       const data = new Float32Array(buffer).fill(1);
       session.Run({ x: { data, shape: [${BIG}] } }, done);
       structuredClone(buffer, { transfer: [buffer] });
       buffer = null;
       global.gc(); global.gc();
       setTimeout(release, 300); // the collected memory is freed by a background sweep`,
    ],
    [
      'a resizable ArrayBuffer is shrunk to 0 bytes',
      `const buffer = new ArrayBuffer(${BIG} * 4, { maxByteLength: ${BIG} * 4 });
       const data = new Float32Array(buffer).fill(1);
       session.Run({ x: { data, shape: [${BIG}] } }, done);
       buffer.resize(0);
       release();`,
    ],
  ];
  for (const [name, body] of CASES) {
    test(`${name}: the run ends in an Error or the input bytes, never a crash`, { skip: KNOWN_LIMITATION }, () => {
      const child = runWithHeldPool(body);
      const report = `status ${child.status}, signal ${child.signal}\n--- stdout\n${child.stdout}\n--- stderr\n${tail(child.stderr)}`;
      assert.equal(child.signal, null, report);
      assert.equal(child.status, 0, report);
      // Sound endings: an Error, or the bytes the input held when Run was called (all 1.0).
      assert.match(child.stdout, /^called back (Error: |y \d+ bytes, the input$)/m, report);
    });
  }
});

// Within Run itself the caller's code can run only while the inputs are read, before any memory is
// taken, so what a getter does to an input read earlier is seen as it is when the tensors are built:
// the run reads the memory as it then is or fails by name, and never reads memory that is gone.
describe('input memory taken away by a getter while Run reads the inputs', () => {
  const tooShort = 'Error: not enough space: expected 67108864, got 0';
  const detached = 'Error: input "x": its data\'s ArrayBuffer is detached (transferred), so it has no bytes to read';
  const CASES = [
    [
      'a "shape" element getter shrinks the resizable buffer',
      `const b = new ArrayBuffer(N * 4, { maxByteLength: N * 4 }), shape = [];
       Object.defineProperty(shape, 0, { get() { b.resize(0); return N; } });
       session.Run({ x: { data: new Float32Array(b, 0, N), shape }, z: small() }, done);`,
      tooShort,
    ],
    [
      'a "shape" element getter transfers the buffer',
      `const b = new ArrayBuffer(N * 4), shape = [];
       Object.defineProperty(shape, 0, { get() { structuredClone(b, { transfer: [b] }); return N; } });
       session.Run({ x: { data: new Float32Array(b).fill(1), shape }, z: small() }, done);`,
      detached,
    ],
    [
      "a later entry's getter shrinks a length-tracking view's buffer",
      `const b = new ArrayBuffer(N * 4, { maxByteLength: N * 4 });
       session.Run({ x: { data: new Float32Array(b).fill(1), shape: [N] }, get z() { b.resize(0); return small(); } }, done);`,
      tooShort,
    ],
    [
      "a later entry's \"data\" getter transfers the buffer",
      `const b = new ArrayBuffer(N * 4);
       session.Run({ x: { data: new Float32Array(b).fill(1), shape: [N] }, z: { get data() { structuredClone(b, { transfer: [b] }); return new Float32Array(1); }, shape: [1] } }, done);`,
      detached,
    ],
    [
      "a proxy's trap for a later entry detaches the buffer",
      `const b = new ArrayBuffer(N * 4);
       // ArrayBuffer.prototype.transfer where the host has it (not Node.js 20), else structuredClone.
       const detach = () => (typeof b.transfer === 'function' ? b.transfer() : structuredClone(b, { transfer: [b] }));
       const inputs = new Proxy({ x: { data: new Float32Array(b).fill(1), shape: [N] }, z: small() }, {
         get(t, k) { if (k === 'z') detach(); return t[k]; },
       });
       session.Run(inputs, done);`,
      detached,
    ],
    [
      "a later entry's getter drops the only other reference to the input and collects",
      `const inputs = { x: { data: new Float32Array(N).fill(1), shape: [N] } };
       Object.defineProperty(inputs, 'z', { enumerable: true, get() { inputs.x = null; global.gc(); global.gc(); return small(); } });
       session.Run(inputs, done);`,
      `y ${BIG * 4} bytes, the input`,
    ],
  ];
  for (const [name, body, expected] of CASES) {
    test(`${name}: ${expected.startsWith('Error') ? 'the run fails by name' : 'the run reads the memory as it was read'}`, () => {
      const script = `
        'use strict';
        const { OrtSession } = require(${JSON.stringify(ADDON)});
        const onnx = require(${JSON.stringify(path.join(__dirname, 'fixtures', 'onnx-writer.js'))});
        const io = (n) => onnx.tensorValueInfo(n, onnx.ElemType.FLOAT, ['n']);
        const graph = onnx.graph({ name: 'two', nodes: [onnx.node('Identity', ['x'], ['y']), onnx.node('Identity', ['z'], ['w'])], inputs: [io('x'), io('z')], outputs: [io('y'), io('w')] });
        const session = new OrtSession(onnx.model({ graph }));
        const N = ${BIG};
        const small = () => ({ data: new Float32Array(1), shape: [1] });
        const done = (e, o) => console.log(e ? 'Error: ' + e.message
          : 'y ' + o.y.byteLength + ' bytes, ' + (new Float32Array(o.y).every((v) => v === 1) ? 'the input' : 'NOT the input'));
        ${body}
      `;
      const child = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60000 });
      const report = `status ${child.status}, signal ${child.signal}\n--- stdout\n${child.stdout}\n--- stderr\n${tail(child.stderr)}`;
      assert.equal(child.signal, null, report);
      assert.equal(child.status, 0, report);
      assert.equal(child.stdout, `${expected}\n`, report);
    });
  }
});

test('callbacks that are not functions are refused in Run itself: nothing surfaces later, the process goes on', () => {
  const script = `
    'use strict';
    const { OrtSession } = require(${JSON.stringify(ADDON)});
    const session = new OrtSession(${JSON.stringify(IDENTITY)});
    process.on('uncaughtException', (e) => { console.log('uncaught later: ' + e.message); });
    for (const callback of [Symbol('callback'), {}, [], new Map(), Object.create(Function.prototype)]) {
      try {
        console.log('returned ' + String(session.Run({ x: { data: new Float32Array(1), shape: [1] } }, callback)));
      } catch (e) {
        console.log(e.name + ': ' + e.message);
      }
    }
    session.Run({ x: { data: new Float32Array([7]), shape: [1] } }, (err, out) => {
      setImmediate(() => console.log('then ' + (err ? err.message : new Float32Array(out.y)[0])));
    });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const refused = 'TypeError: The "callback" argument must be a function';
  assert.equal(child.stdout, `${[refused, refused, refused, refused, refused, 'then 7'].join('\n')}\n`, `instead: ${child.stdout}`);
});
