'use strict';
// What every fuzz property shares (scripts/dev/fuzz.js, scripts/dev/fuzz-kinds.js): the invariant of
// one Run call (observeRun, which rejects with a Violation), the tally of how the observed calls
// ended, and typed arrays of every kind filled with seeded bytes (and the list of those built for
// the request being made).

const fc = require('fast-check');

// Typed-array kinds with their element sizes; "Buffer" is Node's Uint8Array subclass.
const TYPED_ARRAY_KINDS = {
  Int8Array: 1,
  Uint8Array: 1,
  Uint8ClampedArray: 1,
  Buffer: 1,
  Int16Array: 2,
  Uint16Array: 2,
  Int32Array: 4,
  Uint32Array: 4,
  Float32Array: 4,
  Float64Array: 8,
  BigInt64Array: 8,
  BigUint64Array: 8,
  // Where the host has it; a case seed then draws from one more kind there.
  ...(typeof Float16Array === 'function' ? { Float16Array: 2 } : {}),
};

// ---------------------------------------------------------------------------
// The invariant of one Run call

class Violation extends Error {}

// How the observed Run calls ended, per property (printed, to show which paths a fuzz run reached).
const tally = { threw: 0, error: 0, outputs: 0 };

function settle(ticks) {
  let p = Promise.resolve();
  for (let i = 0; i < ticks; i++) p = p.then(() => new Promise((resolve) => setImmediate(resolve)));
  return p;
}

function describeValue(value) {
  try {
    return fc.stringify(value);
  } catch {
    return String(value);
  }
}

// Calls invoke(callback), which must make exactly one Run call with that callback and return
// Run's result. Resolves to { kind: 'threw', error } | { kind: 'error', error } |
// { kind: 'outputs', outputs }; rejects with a Violation when the invariant does not hold.
async function observeRun(invoke, { timeoutMs = 60000, settleTicks = 3 } = {}) {
  const calls = [];
  let inside = true;
  let wake;
  const called = new Promise((resolve) => {
    wake = resolve;
  });
  const callback = function (...args) {
    calls.push({ self: this, args, sync: inside });
    wake();
  };
  let returned;
  let thrown;
  let didThrow = false;
  try {
    returned = invoke(callback);
  } catch (error) {
    didThrow = true;
    thrown = error;
  }
  inside = false;
  invoke = null; // the run must not depend on anything the caller built staying reachable

  if (didThrow) {
    await settle(settleTicks);
    if (calls.length !== 0) throw new Violation(`Run threw (${describeValue(thrown)}) and the callback was called too`);
    tally.threw += 1;
    return { kind: 'threw', error: thrown };
  }
  if (returned !== undefined) throw new Violation(`Run returned ${describeValue(returned)} instead of undefined`);

  let timer;
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), timeoutMs);
  });
  const first = await Promise.race([called.then(() => 'called'), timedOut]);
  clearTimeout(timer);
  if (first === 'timeout') throw new Violation(`the callback was not called within ${timeoutMs} ms`);
  await settle(settleTicks);
  if (calls.length !== 1) throw new Violation(`the callback was called ${calls.length} times`);

  const { self, args, sync } = calls[0];
  if (sync) throw new Violation('the callback was called before Run returned');
  if (self !== undefined) throw new Violation(`the callback's this was ${describeValue(self)}`);
  if (args.length !== 2) throw new Violation(`the callback got ${args.length} arguments`);
  const [error, outputs] = args;
  if (error !== undefined) {
    if (!(error instanceof Error) || Object.getPrototypeOf(error) !== Error.prototype) {
      throw new Violation(`the first argument is not a plain Error: ${describeValue(error)}`);
    }
    if (typeof error.message !== 'string' || error.message === '') throw new Violation('the Error has no message');
    if ('code' in error) throw new Violation(`the Error has a code: ${describeValue(error.code)}`);
    if (outputs !== undefined) throw new Violation(`an Error came with outputs ${describeValue(outputs)}`);
    tally.error += 1;
    return { kind: 'error', error };
  }
  if (typeof outputs !== 'object' || outputs === null || Object.getPrototypeOf(outputs) !== Object.prototype) {
    throw new Violation(`no Error, and the outputs are not a plain object: ${describeValue(outputs)}`);
  }
  for (const [name, buffer] of Object.entries(outputs)) {
    if (!(buffer instanceof ArrayBuffer)) throw new Violation(`output ${JSON.stringify(name)} is not an ArrayBuffer`);
  }
  tally.outputs += 1;
  return { kind: 'outputs', outputs };
}

// Seeded bytes: a replayed case fills its arrays with the same values.
function fillBytes(u8, seed) {
  let x = seed >>> 0 || 0x9e3779b9;
  for (let i = 0; i < u8.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    u8[i] = x & 0xff;
  }
}

// The typed arrays built for the request being made, newest last: what the memory actions of
// fuzz.js resize, transfer or let be collected. Emptied for every request and by a collection.
const built = [];

function makeTypedArray(kind, length, byteOffset, { seed = 1, shared = false, extra = 0, resizable = false } = {}) {
  const size = TYPED_ARRAY_KINDS[kind];
  const total = byteOffset + length * size + extra;
  let buffer;
  if (shared) buffer = new SharedArrayBuffer(total);
  else buffer = resizable ? new ArrayBuffer(total, { maxByteLength: 2 * total + 8 }) : new ArrayBuffer(total);
  fillBytes(new Uint8Array(buffer), seed);
  const view = kind === 'Buffer' ? Buffer.from(buffer, byteOffset, length) : new globalThis[kind](buffer, byteOffset, length);
  if (built.length < 16) built.push(view);
  return view;
}

module.exports = { TYPED_ARRAY_KINDS, Violation, tally, settle, describeValue, observeRun, fillBytes, makeTypedArray, built };
