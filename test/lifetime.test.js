'use strict';

// Session teardown: the garbage collector is the only way a session goes, and runs in flight
// must not notice. Every case runs in a child process started with --expose-gc, so collection
// can be forced, and asserts the child ended by itself (no signal, status 0) with no crash text.

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { addonPath, fixture, runNode } = require('./support');
const { GATE_PRELUDE, CRASH_MARKS } = require('../scripts/stress/harness');
const { skipUnder, GATE_HOLDS_NO_RUN } = require('./host');

const HARNESS = require.resolve('../scripts/stress/harness');
const PRELUDE = `
  'use strict';
  const { OrtSession } = require(${JSON.stringify(addonPath)});
  const harness = require(${JSON.stringify(HARNESS)});
  const fixture = harness.fixture;
  const sleepTurn = () => new Promise((resolve) => setImmediate(resolve));
  // Forces collections, one per event-loop turn, until every ref is cleared, then a few more
  // turns so the native finalizers, which run after the collection, have run too. A target
  // stays alive until the end of the turn in which a WeakRef to it was made or dereferenced, so
  // each turn collects first and dereferences after.
  async function collect(refs, turns = 200) {
    let cleared = false;
    for (let i = 0; i < turns && !cleared; i++) {
      await sleepTurn();
      global.gc();
      cleared = refs.every((r) => r.deref() === undefined);
    }
    for (let i = 0; i < 5; i++) { await sleepTurn(); global.gc(); }
    return cleared;
  }
  const addInputs = (a, b) => ({ a: { data: new Float32Array(6).fill(a) }, b: { data: new Float32Array(6).fill(b) } });
  const floats = (buffer) => Array.from(new Float32Array(buffer));
  const report = (value) => console.log('RESULT ' + JSON.stringify(value));
`;

async function child(body, { env = {}, timeout = 60000 } = {}) {
  const r = await runNode(PRELUDE + body, { flags: ['--expose-gc'], env, timeout });
  assert.equal(r.signal, null, `child ended by signal ${r.signal}\n${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, CRASH_MARKS);
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, `child printed no result\n${r.stdout}\n${r.stderr}`);
  return JSON.parse(line.slice('RESULT '.length));
}

test('a session whose run has called back is collected, and a fresh session works afterwards', async () => {
  const result = await child(`
    (async () => {
      let ref;
      const first = await new Promise((resolve) => {
        const s = new OrtSession(fixture('add.onnx'));
        ref = new WeakRef(s);
        s.Run(addInputs(1, 2), (err, out) => resolve(err ? err.message : floats(out.sum)));
      });
      const collected = await collect([ref]);
      const fresh = new OrtSession(fixture('add.onnx'));
      const second = await new Promise((resolve) =>
        fresh.Run(addInputs(10, -4), (err, out) => resolve(err ? err.message : floats(out.sum))));
      report({ first, collected, second });
    })();
  `);
  assert.deepEqual(result, { first: [3, 3, 3, 3, 3, 3], collected: true, second: [6, 6, 6, 6, 6, 6] });
});

test('a session collected while the engine is executing its run still delivers under the right names', async () => {
  // The run multiplies a 1024x1024 identity matrix by itself 24 times: long enough to be inside
  // the engine when the session is collected a few turns later. Output names sort differently
  // from the model's order, and both outputs' bytes are checked.
  const result = await child(`
    const n = 1024;
    const events = [];
    const registry = new FinalizationRegistry(() => events.push('session collected'));
    let ref;
    (function start() {
      const s = new OrtSession(harness.slowModelBytes(24));
      ref = new WeakRef(s);
      registry.register(s, 'session');
      s.Run({ x: { data: harness.identityMatrix(n), shape: [n, n] }, w: { data: new Float32Array([7.5, -2]) } },
        function (err, out) {
          events.push('callback');
          const z = out && new Float32Array(out.z);
          const zIsIdentity = !!z && z.length === n * n && z.every((v, i) => v === (i % (n + 1) === 0 ? 1 : 0));
          report({ events, receiver: this === undefined, argCount: arguments.length, err: err ? err.message : null,
                   keys: out && Object.keys(out), copy: out && floats(out.copy), zIsIdentity });
        });
    })();
    setImmediate(() => collect([ref]));
  `);
  assert.deepEqual(result, {
    events: ['session collected', 'callback'],
    receiver: true,
    argCount: 2,
    err: null,
    keys: ['copy', 'z'],
    copy: [7.5, -2],
    zIsIdentity: true,
  });
});

test('50 runs in flight when their session is collected each call back once with their own result', { skip: skipUnder(['bun', 'deno'], GATE_HOLDS_NO_RUN) }, async () => {
  // The gate holds the only pool thread, so all 50 runs are still queued at the collection.
  const result = await child(`${GATE_PRELUDE}
    const N = 50;
    const calls = new Array(N).fill(0);
    const sums = new Array(N).fill(null);
    let collectedFirst = null;
    let ref;
    (function start() {
      const s = new OrtSession(fixture('add.onnx'));
      ref = new WeakRef(s);
      for (let i = 0; i < N; i++) {
        s.Run(addInputs(i, 0.5), (err, out) => {
          if (collectedFirst === null) collectedFirst = ref.deref() === undefined;
          calls[i]++;
          sums[i] = err ? err.message : floats(out.sum);
        });
      }
    })();
    (async () => {
      const collected = await collect([ref]);
      openGate();
      // Past the last callback, so a second call of any callback would show.
      const deadline = Date.now() + 20000;
      while (calls.some((c) => c === 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 100));
      report({ collected, collectedFirst, calls, sums });
    })();
  `, { env: { UV_THREADPOOL_SIZE: '1' } });
  assert.equal(result.collected, true);
  assert.equal(result.collectedFirst, true);
  assert.deepEqual(result.calls, new Array(50).fill(1));
  assert.deepEqual(result.sums, Array.from({ length: 50 }, (_, i) => new Array(6).fill(i + 0.5)));
});

test('objects without a model are collected, with and without a run in flight', async () => {
  const result = await child(`
    (async () => {
      const ARGS = [[], [undefined]];
      const refs = [];
      const messages = [];
      let pending = 0;
      // Made in a plain function: a local of the suspended async function would keep the last one.
      (function start() {
        for (const args of ARGS) {
          const s = new OrtSession(...args);
          refs.push(new WeakRef(s));
          pending++;
          s.Run({}, (err) => { messages.push(err && err.message); pending--; });
        }
      })();
      // No reference left; the runs above are still in flight.
      const collected = await collect(refs);
      while (pending > 0) await sleepTurn();
      // And a batch whose runs have all called back before the collection.
      const idle = ARGS.map((args) => new WeakRef(new OrtSession(...args)));
      const idleCollected = await collect(idle);
      report({ collected, idleCollected, messages });
    })();
  `);
  assert.equal(result.collected, true);
  assert.equal(result.idleCollected, true);
  assert.deepEqual(result.messages, new Array(2).fill(
    "the session has no model: construct OrtSession with a model path or the model's bytes"));
});

test('objects whose construction threw are collected later without harm', async () => {
  // The half-built objects cannot be reached from JavaScript; what is checked is that collecting
  // many of them (each holding an environment and options) neither crashes nor breaks later sessions.
  const result = await child(`
    (async () => {
      const MODELS = [
        ['missing path', () => '/no/such/dir/model.onnx'],
        ['garbage bytes', () => require('node:fs').readFileSync(fixture('garbage.onnx'))],
        ['model the engine refuses', () => fixture('no_outputs.onnx')],
        ['a value that is no model', () => 42],
      ];
      const thrown = {};
      for (const [name, model] of MODELS) {
        thrown[name] = 0;
        for (let i = 0; i < 40; i++) {
          try { new OrtSession(model()); } catch (e) { if (e instanceof Error && e.message.length > 0) thrown[name]++; }
        }
      }
      for (let i = 0; i < 20; i++) { global.gc(); await sleepTurn(); }
      const s = new OrtSession(fixture('add.onnx'));
      s.Run(addInputs(2, 3), (err, out) => report({ thrown, after: err ? err.message : floats(out.sum) }));
    })();
  `);
  assert.deepEqual(result, {
    thrown: { 'missing path': 40, 'garbage bytes': 40, 'model the engine refuses': 40, 'a value that is no model': 40 },
    after: [5, 5, 5, 5, 5, 5],
  });
});

// Each engine session starts its own thread pool (one thread per core, spinning for a while
// after start and after each run), so creating, first running and dropping a session costs the
// JavaScript thread about 30 ms on 2 cores and about 65 ms on 15 when ten are alive at once
// (measured). The count follows the core count to stay near 15 s: 500 sessions on 2 cores, 150
// on a large machine. scripts/stress/sessions.js runs thousands. Under Wine a session costs
// about 375 ms on 2 cores (Wine reports every core of the host to the engine, and starting a
// thread is slow there), so Windows runs 100.
const CHURN_SESSIONS = process.platform === 'win32' ? 100 : Math.min(500, Math.max(150, Math.floor(1000 / os.availableParallelism())));

test(`${CHURN_SESSIONS} sessions created and dropped with runs in flight all deliver and are all collected`, async () => {
  const result = await child(`
    (async () => {
      const N = ${CHURN_SESSIONS};
      const bytes = require('node:fs').readFileSync(fixture('add.onnx'));
      const refs = [];
      let calls = 0, wrong = 0;
      // Half from the bytes, half from the path; two runs each, dropped while in flight. Made in
      // a plain function: a local of the suspended async function would keep the last one.
      function start(i) {
        const s = new OrtSession(i % 2 ? bytes : fixture('add.onnx'));
        refs.push(new WeakRef(s));
        for (const b of [1, 2]) {
          s.Run(addInputs(i, b), (err, out) => {
            calls++;
            if (err || floats(out.sum).some((v) => v !== i + b)) wrong++;
          });
        }
      }
      for (let i = 0; i < N; i++) {
        start(i);
        if (i % 10 === 9) { global.gc(); await sleepTurn(); }
      }
      while (calls < 2 * N) await sleepTurn();
      const collected = await collect(refs);
      await new Promise((r) => setTimeout(r, 50));
      report({ calls, wrong, collected });
    })();
  `, { timeout: 90000 });
  assert.deepEqual(result, { calls: 2 * CHURN_SESSIONS, wrong: 0, collected: true });
});
