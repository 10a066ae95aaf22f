'use strict';

// A run callback that throws, among other runs in flight: the exception is the thrower's alone.
// It reaches the host's uncaught-exception path once, and every other run is called back with
// its own outputs. Runs the same under Node.js, Bun and Deno (each child is started with the
// host running this file).

const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, fixture, runNode } = require('./support');

const RUNS = 6;
// Each child starts RUNS runs of add.onnx at once (a = i, b = 0.5); the first callback to be
// called throws `thrown`. It prints one line: each run's sum (or its error), what the
// uncaught-exception handler saw, if one is installed, and the sum of a run the handler itself
// starts (10 + 0.5).
function script({ thrown, handled }) {
  return `
    'use strict';
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const s = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
    const thrown = ${thrown};
    const seen = [];
    const inputs = (i) => ({ a: { data: new Float32Array(6).fill(i) }, b: { data: new Float32Array(6).fill(0.5) } });
    const sumOf = (err, out) => (err ? 'Error: ' + err.message : new Float32Array(out.sum)[0]);
    let fromHandler = 'no run';
    ${handled ? `process.on('uncaughtException', (e) => {
      seen.push(e === thrown ? 'the thrown value' : String(e));
      s.Run(inputs(10), (err, out) => { fromHandler = sumOf(err, out); });
    });` : ''}
    const results = new Array(${RUNS}).fill('no callback');
    let calls = 0, thrower = -1;
    for (let i = 0; i < ${RUNS}; i++) {
      s.Run(inputs(i), (err, out) => {
        calls++;
        results[i] = sumOf(err, out);
        if (thrower < 0) { thrower = i; throw thrown; }
      });
    }
    (function report() {
      if (calls < ${RUNS} || (${handled} && fromHandler === 'no run')) return setTimeout(report, 5);
      console.log(JSON.stringify({ results, thrower, seen, fromHandler }));
    })();
  `;
}

const THROWN = [
  ['an Error', `new Error('boom from a callback')`, /boom from a callback/],
  ['a string', `'boom from a callback'`, /boom from a callback/],
];

for (const [name, thrown, printed] of THROWN) {
  test(`a callback that throws ${name} among ${RUNS} runs in flight: the others get their own outputs, and so does a run the handler starts`, async () => {
    const r = await runNode(script({ thrown, handled: true }), { timeout: 60000 });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    const { results, thrower, seen, fromHandler } = JSON.parse(r.stdout);
    assert.ok(thrower >= 0 && thrower < RUNS);
    assert.deepEqual(results, Array.from({ length: RUNS }, (_, i) => i + 0.5));
    assert.deepEqual(seen, ['the thrown value']);
    assert.equal(fromHandler, 10.5);
  });

  test(`a callback that throws ${name}, with no handler, ends the process with the exception`, async () => {
    const r = await runNode(script({ thrown, handled: false }), { timeout: 60000 });
    assert.equal(r.signal, null, r.stderr);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, printed);
    assert.equal(r.stdout, '');
  });
}
