'use strict';

// The module surface: the exports object, the OrtSession class and its prototype, how the
// methods treat a receiver that is not a session, and loading into worker threads.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addon, addonPath, fixture, run, runNode } = require('./support');
const { skipUnder, DENO_ACCEPTS } = require('./host');

const { OrtSession } = addon;
const METHODS = ['GetInputsInfo', 'GetOutputsInfo', 'Run'];
const ADD_INPUTS = () => ({
  a: { data: new Float32Array([1, 2, 3, 4, 5, 6]) },
  b: { data: new Float32Array([10, 20, 30, 40, 50, 60]) },
});

test('exports hold exactly the release string and the class, in that order', () => {
  assert.deepEqual(Object.keys(addon), ['__release__', 'OrtSession']);
  assert.equal(addon.__release__, '1.0.6');
  assert.equal(typeof OrtSession, 'function');
  assert.equal(OrtSession.name, 'OrtSession');
});

test('the package entry returns the native module\'s own exports object', { skip: process.env.ONNX_CPU_SESSION_ADDON ? 'another build is under test' : false }, () => {
  const root = path.join(__dirname, '..');
  assert.match(require.resolve(root), /index\.js$/);
  assert.equal(require(root), addon);
  assert.equal(require(path.join(root, 'build', 'onnx_cpu_session.node')), addon);
});

const CALLS_WITHOUT_NEW = [
  ['no arguments', []],
  ['a model path', [fixture('add.onnx')]],
  ['undefined', [undefined]],
  ['a number', [42]],
];
for (const [name, args] of CALLS_WITHOUT_NEW) {
  test(`calling OrtSession without new (${name}) throws the class-constructor TypeError`, { skip: skipUnder('deno', DENO_ACCEPTS) }, () => {
    assert.throws(() => OrtSession(...args), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
    assert.throws(() => OrtSession.call({}, ...args), TypeError);
  });
}

test('the prototype carries the three methods, writable, configurable and not enumerable', () => {
  const proto = OrtSession.prototype;
  assert.deepEqual(Object.keys(proto), []);
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((k) => k !== 'constructor'), METHODS);
  assert.equal(proto.constructor, OrtSession);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.configurable, d.enumerable], [true, true, false], name);
  }
  const session = new OrtSession(fixture('add.onnx'));
  assert.deepEqual(Object.keys(session), []);
  for (const name of METHODS) assert.equal(session[name], proto[name]);
});

test('methods can be reassigned and deleted on the prototype (fresh process)', async () => {
  const script = `
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const s = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
    const original = OrtSession.prototype.GetOutputsInfo;
    OrtSession.prototype.Run = function () { return 'replaced'; };
    const replaced = s.Run();
    delete OrtSession.prototype.GetInputsInfo;
    const gone = !('GetInputsInfo' in s) && s.GetInputsInfo === undefined;
    // The method still works when it is called on a session through another property.
    s.describe = original;
    const outputs = Object.keys(s.describe());
    console.log(JSON.stringify({ replaced, gone, outputs }));
  `;
  const r = await runNode(script);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { replaced: 'replaced', gone: true, outputs: ['sum'] });
});

const FOREIGN_RECEIVERS = [
  ['a plain object', () => ({})],
  ['the prototype', () => OrtSession.prototype],
  ['an object inheriting from a session', () => Object.create(new OrtSession(fixture('add.onnx')))],
  ['undefined', () => undefined],
];
for (const [name, receiver] of FOREIGN_RECEIVERS) {
  test(`methods called on ${name} throw and touch no session`, { skip: name === 'undefined' && skipUnder('deno', DENO_ACCEPTS) }, async () => {
    const session = new OrtSession(fixture('add.onnx'));
    let called = 0;
    const self = receiver();
    assert.throws(() => OrtSession.prototype.Run.call(self, ADD_INPUTS(), () => called++), Error);
    assert.throws(() => OrtSession.prototype.GetInputsInfo.call(self), Error);
    assert.throws(() => OrtSession.prototype.GetOutputsInfo.call(self), Error);
    // The real session is unaffected, and the refused run never calls back.
    const { err, outputs } = await run(session, ADD_INPUTS());
    assert.equal(err, undefined);
    assert.deepEqual(Array.from(new Float32Array(outputs.sum)), [11, 22, 33, 44, 55, 66]);
    await new Promise((r) => setImmediate(r));
    assert.equal(called, 0);
  });
}

test('a worker thread loads its own OrtSession class, which constructs, describes and runs', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    const s = new addon.OrtSession(workerData.model);
    s.Run({ a: { data: new Float32Array([1, 2, 3, 4, 5, 6]) }, b: { data: new Float32Array(6).fill(1) } },
      (err, outputs) => parentPort.postMessage({
        keys: Object.keys(addon),
        inputs: s.GetInputsInfo(),
        err: err && err.message,
        sum: Array.from(new Float32Array(outputs.sum)),
      }));
  `;
  const results = await Promise.all(
    [0, 1].map(
      () =>
        new Promise((resolve, reject) => {
          const w = new Worker(script, { eval: true, workerData: { addonPath, model: fixture('add.onnx') } });
          let message;
          w.on('message', (m) => (message = m));
          w.on('error', reject);
          w.on('exit', (code) => resolve({ code, message }));
        }),
    ),
  );
  for (const { code, message } of results) {
    assert.equal(code, 0);
    assert.deepEqual(message, {
      keys: ['__release__', 'OrtSession'],
      inputs: { a: { name: 'a', type: 1, shape: [2, 3] }, b: { name: 'b', type: 1, shape: [2, 3] } },
      err: undefined,
      sum: [2, 3, 4, 5, 6, 7],
    });
  }
  // The main thread's class still works after the workers are gone.
  const { err } = await run(new OrtSession(fixture('add.onnx')), ADD_INPUTS());
  assert.equal(err, undefined);
});
