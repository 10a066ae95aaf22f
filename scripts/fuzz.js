'use strict';
// Property-based fuzzing of the add-on's JavaScript surface with fast-check.
//
//   node --expose-gc scripts/fuzz.js [--runs N] [--seed S] [--time SECONDS] [--only a,b] [--path P] [--trace]
//
// Properties (--only picks some):
//   construct  any value as the constructor's argument: paths, JS values, and typed arrays of model
//              bytes taken from the fixtures, truncated or with flipped bits. A thrown Error or a
//              session that describes itself consistently and whose runs complete, never a crash.
//   run        any value as Run's inputs argument: entries under valid and invalid keys, "data" of
//              every typed-array kind and of other kinds, "type" and "shape" of every JS type, huge
//              and negative dimensions, getters and proxies that throw, getters that add or delete
//              keys while the keys are walked, getters and proxy traps that shrink, grow, transfer
//              or detach the memory of entries read before them or let it be collected (also on
//              complete, valid requests, so that the engine runs), null-prototype objects, symbols;
//              several runs at once, sessions dropped and garbage collected while their runs are in
//              flight.
//   roundtrip  valid requests to identity models with each type's own typed array or raw bytes
//              (Uint8Array, Uint8ClampedArray, Buffer), at any byte offset,
//              sessions dropped and collected meanwhile: every output holds exactly the input's bytes.
//   kinds      generated models whose inputs are of every ONNX element type and value kind, fed
//              typed arrays of every kind and length, with and without type codes and shapes
//              (scripts/fuzz-kinds.js): no input the engine reads as objects ever gets to a run.
//
// The invariant of every Run call: either Run throws synchronously and the callback is never
// called, or Run returns undefined and the callback is called exactly once, later, with `this`
// undefined and (Error, undefined) or (undefined, outputs), outputs a plain object holding one
// ArrayBuffer per model output. The seed is printed first, so any failure can be replayed with
// --seed (and --path from fast-check's report); --trace prints every case before it runs, which
// shows the case a crash happened in. The add-on comes from ONNX_CPU_SESSION_ADDON when it is set.

const fs = require('fs');
const path = require('path');
const { isProxy } = require('util').types;
const fc = require('fast-check');

const ROOT = path.join(__dirname, '..');
const FIXTURES = path.join(ROOT, 'test', 'fixtures');

function loadAddon() {
  return require(process.env.ONNX_CPU_SESSION_ADDON || ROOT);
}

const MODEL_PATHS = {
  add: path.join(FIXTURES, 'add.onnx'),
  names: path.join(FIXTURES, 'names.onnx'),
  dynamic: path.join(FIXTURES, 'dynamic.onnx'),
  scalar: path.join(FIXTURES, 'scalar.onnx'),
  bool_half: path.join(FIXTURES, 'bool_half.onnx'),
  types: path.join(FIXTURES, 'types.onnx'),
  identity: path.join(FIXTURES, 'identity.onnx'),
  sequence: path.join(FIXTURES, 'sequence.onnx'),
  string_output: path.join(FIXTURES, 'string_output.onnx'),
  classifier: path.join(ROOT, 'models', 'classifier.onnx'),
};
// Byte images for the constructor: the loadable models plus the two that fail to load.
const MODEL_BYTE_SOURCES = {
  ...MODEL_PATHS,
  no_outputs: path.join(FIXTURES, 'no_outputs.onnx'),
  garbage: path.join(FIXTURES, 'garbage.onnx'),
};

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
// The typed array that naturally holds each element-type code, and its element size.
const CODE_KIND = {
  1: 'Float32Array',
  2: 'Float64Array',
  3: 'Int32Array',
  4: 'Uint32Array',
  5: 'Int16Array',
  6: 'Uint16Array',
  7: 'Int8Array',
  8: 'Uint8Array',
  9: 'BigInt64Array',
  10: 'BigUint64Array',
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

function sameKeys(actual, expected) {
  const a = Object.keys(actual).sort();
  const b = Object.keys(expected).sort();
  return a.length === b.length && a.every((k, i) => k === b[i]);
}

// ---------------------------------------------------------------------------
// Building values from recipes. The arbitraries below generate plain recipes; the live objects
// (getters, proxies, buffers) are built afresh from them for every execution, so a replayed or
// shrunk case starts from the same state and fast-check can print what it ran.

const SENTINEL = Object.freeze({ thrownBy: 'a getter or trap of the fuzzer' });
const SYMBOL = Symbol('fuzz');

function fillBytes(u8, seed) {
  let x = seed >>> 0 || 0x9e3779b9;
  for (let i = 0; i < u8.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    u8[i] = x & 0xff;
  }
}

// The typed arrays built for the request being made, newest last: what the memory actions below
// resize, transfer or let be collected. Emptied for every request and by a collection.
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

// What a getter or trap may do to memory the run has already read: shrink or grow a resizable
// buffer, transfer it (its memory moves to a new owner), detach it and let the moved memory be
// collected, or drop the fuzzer's references to what was built and collect.
function memoryAction(action) {
  if (action.op === 'collect') {
    built.length = 0;
    if (typeof global.gc === 'function') global.gc();
    return;
  }
  if (built.length === 0) return;
  const { buffer } = built[action.which % built.length];
  try {
    if (action.op === 'shrink' && buffer.resizable) buffer.resize(Math.floor((buffer.byteLength * action.keep) / 4));
    else if (action.op === 'grow' && buffer.resizable) buffer.resize(buffer.maxByteLength);
    else if (action.op === 'transfer' || action.op === 'detach') {
      // Throws for a SharedArrayBuffer or one already detached: nothing happens then.
      let moved = structuredClone(buffer, { transfer: [buffer] });
      if (action.op === 'detach') {
        moved = null;
        if (typeof global.gc === 'function') global.gc();
      }
    }
  } catch {
    // not possible for this buffer
  }
}

function buildTypedArray(r) {
  const size = TYPED_ARRAY_KINDS[r.kind];
  const byteOffset = r.offsetElements * size + (size === 1 && r.odd ? 1 : 0);
  return makeTypedArray(r.kind, r.length, byteOffset, { seed: r.seed, shared: r.shared, extra: r.extra, resizable: r.resizable });
}

function buildDataValue(r) {
  switch (r.tag) {
    case 'typed':
      return buildTypedArray(r);
    case 'dataview':
      return new DataView(new ArrayBuffer(r.length + 4), 4 - (r.length % 4 === 0 ? 0 : 1));
    case 'arraybuffer':
      return new ArrayBuffer(r.length);
    default:
      return r.value;
  }
}

function buildShapeValue(r) {
  switch (r.tag) {
    case 'array': {
      const shape = r.dims.slice();
      if (r.hole && shape.length > 0) delete shape[shape.length - 1];
      return shape;
    }
    case 'int32array':
      return Int32Array.from(r.dims.map((d) => (typeof d === 'number' ? d | 0 : 1)));
    case 'throwingIndex': {
      const shape = [1, 1];
      Object.defineProperty(shape, 1, {
        get() {
          throw SENTINEL;
        },
      });
      return shape;
    }
    case 'proxy':
      return new Proxy(r.dims.slice(), {});
    default:
      return r.value;
  }
}

// Applies a mutation to the inputs object while Run walks its keys.
function mutate(inputs, action) {
  switch (action.op) {
    case 'add':
      for (let i = 0; i < action.count; i++) {
        Object.defineProperty(inputs, `${action.key}${i}`, {
          value: { data: new Float32Array(1) },
          writable: true,
          enumerable: true,
          configurable: true,
        });
      }
      break;
    case 'delete': {
      const keys = Object.keys(inputs);
      if (keys.length > 0) delete inputs[keys[action.which % keys.length]];
      break;
    }
    case 'deleteAll':
      for (const key of Object.keys(inputs)) delete inputs[key];
      break;
    default:
      memoryAction(action);
      break;
  }
}

// Defines `key` on `target` according to a field recipe (how the value is reached).
// The accessor recipes that entries and entry fields share: a getter that builds the value, one
// that throws SENTINEL, and one that changes the inputs object before building the value.
function accessorFor(via, build, inputs, action) {
  const descriptor = { enumerable: true, configurable: true };
  switch (via) {
    case 'getter':
      return { ...descriptor, get: build };
    case 'throw':
      return {
        ...descriptor,
        get() {
          throw SENTINEL;
        },
      };
    case 'mutate':
      return {
        ...descriptor,
        get() {
          mutate(inputs, action);
          return build();
        },
      };
    default:
      return null;
  }
}

function defineField(target, key, field, build, inputs) {
  const accessor = accessorFor(field.via, () => build(field.value), inputs, field.action);
  if (accessor) {
    Object.defineProperty(target, key, accessor);
    return;
  }
  switch (field.via) {
    case 'absent':
      return;
    case 'own':
      target[key] = build(field.value);
      return;
    case 'inherited': {
      // Reached through the prototype chain only.
      const proto = Object.create(Object.getPrototypeOf(target));
      proto[key] = build(field.value);
      Object.setPrototypeOf(target, proto);
      return;
    }
    default:
      throw new Error(`unknown field recipe ${field.via}`);
  }
}

// A valid entry for one declared input: a natural typed array of the declared type, open
// dimensions resolved to small sizes.
function goodEntry(record, r, { resizable = false, withShape = false } = {}) {
  const dims = record.shape.map((d, i) => (d >= 0 ? d : (r.open + i) % 4));
  const count = dims.reduce((a, b) => a * b, 1);
  const kind = CODE_KIND[record.type] || 'Uint8Array';
  const entry = { data: makeTypedArray(kind, count, r.offsetElements * TYPED_ARRAY_KINDS[kind], { seed: r.seed, resizable }) };
  if (withShape || r.withShape || record.shape.some((d) => d < 0)) entry.shape = dims;
  if (r.withType && record.type !== 0) entry.type = record.type;
  return entry;
}

function buildEntry(r, ctx, inputs) {
  switch (r.tag) {
    case 'good': {
      const names = Object.keys(ctx.inputsInfo);
      const record = names.length > 0 ? ctx.inputsInfo[names[r.pick % names.length]] : { shape: [1], type: 1 };
      return goodEntry(record, r);
    }
    case 'object':
    case 'nullProto': {
      const entry = r.tag === 'object' ? {} : Object.create(null);
      defineField(entry, 'data', r.data, buildDataValue, inputs);
      defineField(entry, 'type', r.type, (v) => v, inputs);
      defineField(entry, 'shape', r.shape, buildShapeValue, inputs);
      return entry;
    }
    case 'proxy': {
      const target = {};
      defineField(target, 'data', r.data, buildDataValue, inputs);
      defineField(target, 'type', r.type, (v) => v, inputs);
      defineField(target, 'shape', r.shape, buildShapeValue, inputs);
      return new Proxy(target, {
        has(t, k) {
          if (r.trap === 'has') throw SENTINEL;
          return Reflect.has(t, k);
        },
        get(t, k, receiver) {
          if (r.trap === 'get') throw SENTINEL;
          if (r.trap === 'memory') memoryAction(r.action);
          return Reflect.get(t, k, receiver);
        },
      });
    }
    default:
      return r.value;
  }
}

function keyFor(k, ctx) {
  if (k.tag === 'valid') {
    const names = Object.keys(ctx.inputsInfo);
    return names.length > 0 ? names[k.pick % names.length] : 'x';
  }
  return k.key;
}

function buildInputs(r, ctx) {
  if (r.tag === 'value') return r.value;
  if (r.tag === 'hostile') return buildHostileInputs(r, ctx);
  if (r.tag === 'complete') {
    // A valid entry for every declared input: the path on which the engine runs.
    const inputs = {};
    for (const record of Object.values(ctx.inputsInfo)) inputs[record.name] = goodEntry(record, r.good);
    return inputs;
  }
  let inputs;
  if (r.tag === 'nullProto') inputs = Object.create(null);
  else if (r.tag === 'array') inputs = [];
  else inputs = {};
  for (const e of r.entries) {
    const key = keyFor(e.key, ctx);
    const accessor = accessorFor(e.via, () => buildEntry(e.entry, ctx, inputs), inputs, e.action);
    if (accessor) {
      Object.defineProperty(inputs, key, accessor);
      continue;
    }
    switch (e.via) {
      case 'own':
        Object.defineProperty(inputs, key, {
          value: buildEntry(e.entry, ctx, inputs),
          writable: true,
          enumerable: true,
          configurable: true,
        });
        break;
      case 'hidden':
        Object.defineProperty(inputs, key, { value: buildEntry(e.entry, ctx, inputs), enumerable: false, configurable: true });
        break;
      case 'proto': {
        const proto = Object.create(null);
        proto[key] = buildEntry(e.entry, ctx, inputs);
        if (r.tag !== 'array') Object.setPrototypeOf(inputs, proto);
        break;
      }
      default:
        throw new Error(`unknown entry recipe ${e.via}`);
    }
  }
  if (r.symbol) inputs[SYMBOL] = { data: new Float32Array(1) };
  if (r.tag !== 'proxy') return inputs;
  // A proxy whose key list may change between the walks over it, or whose traps throw.
  let listed = 0;
  return new Proxy(inputs, {
    ownKeys(t) {
      listed += 1;
      if (r.keys === 'throw') throw SENTINEL;
      const keys = Reflect.ownKeys(t);
      if (r.keys === 'growing') return [...keys, ...Array.from({ length: listed }, (_, i) => `grown${i}`)];
      if (r.keys === 'shrinking') return keys.slice(0, Math.max(0, keys.length - listed + 1));
      return keys;
    },
    getOwnPropertyDescriptor(t, k) {
      if (r.keys === 'throwDescriptor') throw SENTINEL;
      return Reflect.getOwnPropertyDescriptor(t, k) || { value: undefined, enumerable: true, configurable: true };
    },
    get(t, k, receiver) {
      if (r.keys === 'throwGet') throw SENTINEL;
      return Reflect.get(t, k, receiver);
    },
  });
}

// A valid entry for every declared input, each read through a getter, and attacks: memory actions
// fired by the getter of an entry, of its "data" or "shape", of a "shape" element, or by the get
// trap of a proxy over the inputs, against arrays built for entries read before.
function buildHostileInputs(r, ctx) {
  const records = Object.values(ctx.inputsInfo);
  const attacksOn = (index, at) => r.attacks.filter((a) => records.length > 0 && a.on % records.length === index && a.at === at);
  const fire = (index, at) => {
    for (const a of attacksOn(index, at)) memoryAction(a.action);
  };
  const inputs = {};
  records.forEach((record, index) => {
    const entry = goodEntry(record, r.good, { resizable: r.resizable, withShape: attacksOn(index, 'shapeElement').length > 0 });
    if (entry.shape && entry.shape.length > 0) {
      const first = entry.shape[0];
      Object.defineProperty(entry.shape, 0, {
        enumerable: true,
        get() {
          fire(index, 'shapeElement');
          return first;
        },
      });
    }
    for (const field of ['data', 'shape']) {
      if (!(field in entry)) continue;
      const value = entry[field];
      Object.defineProperty(entry, field, {
        enumerable: true,
        get() {
          fire(index, field);
          return value;
        },
      });
    }
    let held = entry; // dropped by a collection once read, so that only the run holds it
    Object.defineProperty(inputs, record.name, {
      enumerable: true,
      get() {
        const given = held;
        fire(index, 'entry');
        if (r.attacks.some((a) => a.action.op === 'collect')) held = null;
        return given;
      },
    });
  });
  return new Proxy(inputs, {
    get(t, k, receiver) {
      const index = records.findIndex((record) => record.name === k);
      if (index >= 0) fire(index, 'proxyGet');
      return Reflect.get(t, k, receiver);
    },
  });
}

// ---------------------------------------------------------------------------
// Arbitraries

const anything = fc.anything({
  maxDepth: 2,
  maxKeys: 4,
  withBigInt: true,
  withBoxedValues: true,
  withDate: true,
  withMap: true,
  withSet: true,
  withNullPrototype: true,
  withObjectString: true,
  withSparseArray: true,
  withTypedArray: true,
});
const oddValue = fc.oneof(
  anything,
  fc.constantFrom(undefined, null, SYMBOL, 0n, -1n, () => {}, NaN, Infinity, -Infinity, -0, '', '1'),
);

const typedArrayArb = fc.record({
  tag: fc.constant('typed'),
  kind: fc.constantFrom(...Object.keys(TYPED_ARRAY_KINDS)),
  length: fc.oneof(fc.nat(8), fc.nat(64)),
  offsetElements: fc.nat(3),
  odd: fc.boolean(),
  shared: fc.boolean(),
  resizable: fc.boolean(),
  extra: fc.nat(3),
  seed: fc.integer(),
});
const dataArb = fc.oneof(
  { weight: 6, arbitrary: typedArrayArb },
  { weight: 1, arbitrary: fc.record({ tag: fc.constantFrom('dataview', 'arraybuffer'), length: fc.nat(16) }) },
  { weight: 2, arbitrary: fc.record({ tag: fc.constant('value'), value: oddValue }) },
);
const typeArb = fc.oneof(
  { weight: 4, arbitrary: fc.integer({ min: -2, max: 13 }) },
  { weight: 1, arbitrary: fc.constantFrom(2 ** 31, -(2 ** 31), 2 ** 32 + 1, 2 ** 53, 1.5, 9.99, -0, NaN, Infinity) },
  { weight: 1, arbitrary: fc.double() },
  { weight: 2, arbitrary: oddValue },
);
const dimArb = fc.oneof(
  { weight: 8, arbitrary: fc.integer({ min: 0, max: 4 }) },
  {
    weight: 3,
    arbitrary: fc.constantFrom(-1, -2, -(2 ** 31), 2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 32 + 3, 2 ** 53, 65536, 2.9, -0, NaN, Infinity),
  },
  { weight: 1, arbitrary: fc.integer() },
  { weight: 1, arbitrary: oddValue },
);
const dimsArb = fc.array(dimArb, { maxLength: 5 });
const shapeArb = fc.oneof(
  { weight: 6, arbitrary: fc.record({ tag: fc.constant('array'), dims: dimsArb, hole: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ tag: fc.constantFrom('int32array', 'proxy', 'throwingIndex'), dims: dimsArb }) },
  { weight: 2, arbitrary: fc.record({ tag: fc.constant('value'), value: oddValue }) },
);
const memoryActionArb = fc.record({
  op: fc.constantFrom('shrink', 'grow', 'transfer', 'detach', 'collect'),
  which: fc.nat(15),
  keep: fc.nat(3), // quarters of the bytes a shrunk buffer keeps
});
const actionArb = fc.oneof(
  fc.record({ op: fc.constant('add'), key: fc.constantFrom('x', 'a', 'new'), count: fc.integer({ min: 1, max: 3 }) }),
  fc.record({ op: fc.constant('delete'), which: fc.nat(5) }),
  fc.record({ op: fc.constant('deleteAll') }),
  memoryActionArb,
);
function fieldArb(valueArb) {
  return fc.oneof(
    { weight: 3, arbitrary: fc.record({ via: fc.constant('own'), value: valueArb }) },
    { weight: 2, arbitrary: fc.record({ via: fc.constant('absent') }) },
    { weight: 1, arbitrary: fc.record({ via: fc.constantFrom('getter', 'inherited'), value: valueArb }) },
    { weight: 1, arbitrary: fc.record({ via: fc.constant('throw') }) },
    { weight: 1, arbitrary: fc.record({ via: fc.constant('mutate'), action: actionArb, value: valueArb }) },
  );
}
const goodArb = fc.record({
  tag: fc.constant('good'),
  pick: fc.nat(9),
  open: fc.nat(7),
  offsetElements: fc.nat(2),
  withShape: fc.boolean(),
  withType: fc.boolean(),
  seed: fc.integer(),
});
const entryArb = fc.oneof(
  { weight: 5, arbitrary: goodArb },
  {
    weight: 6,
    arbitrary: fc.record({
      tag: fc.constantFrom('object', 'nullProto'),
      data: fieldArb(dataArb),
      type: fieldArb(typeArb),
      shape: fieldArb(shapeArb),
    }),
  },
  {
    weight: 1,
    arbitrary: fc.record({
      tag: fc.constant('proxy'),
      trap: fc.constantFrom('has', 'get', 'memory', 'none'),
      action: memoryActionArb,
      data: fieldArb(dataArb),
      type: fieldArb(typeArb),
      shape: fieldArb(shapeArb),
    }),
  },
  { weight: 1, arbitrary: fc.record({ tag: fc.constant('value'), value: oddValue }) },
);
const keyArb = fc.oneof(
  { weight: 6, arbitrary: fc.record({ tag: fc.constant('valid'), pick: fc.nat(9) }) },
  {
    weight: 2,
    arbitrary: fc.record({
      tag: fc.constant('other'),
      key: fc.constantFrom('', 'zz', 'X', '__proto__', 'constructor', 'toString', '0', '10', '4294967295', 'é', 'a\u0000b', '\u{1F600}'),
    }),
  },
  { weight: 1, arbitrary: fc.record({ tag: fc.constant('other'), key: fc.string({ unit: 'binary', maxLength: 6 }) }) },
);
const inputsArb = fc.oneof(
  {
    weight: 10,
    arbitrary: fc.record({
      tag: fc.constantFrom('object', 'object', 'object', 'nullProto', 'array', 'proxy'),
      keys: fc.constantFrom('honest', 'growing', 'shrinking', 'throw', 'throwDescriptor', 'throwGet'),
      symbol: fc.boolean(),
      entries: fc.array(
        fc.record({
          key: keyArb,
          via: fc.oneof(
            { weight: 8, arbitrary: fc.constant('own') },
            { weight: 1, arbitrary: fc.constantFrom('getter', 'throw', 'mutate', 'hidden', 'proto') },
          ),
          action: actionArb,
          entry: entryArb,
        }),
        { maxLength: 5 },
      ),
    }),
  },
  { weight: 3, arbitrary: fc.record({ tag: fc.constant('complete'), good: goodArb }) },
  {
    weight: 3,
    arbitrary: fc.record({
      tag: fc.constant('hostile'),
      good: goodArb,
      resizable: fc.boolean(),
      attacks: fc.array(
        fc.record({ on: fc.nat(9), at: fc.constantFrom('entry', 'data', 'shape', 'shapeElement', 'proxyGet'), action: memoryActionArb }),
        { minLength: 1, maxLength: 3 },
      ),
    }),
  },
  { weight: 1, arbitrary: fc.record({ tag: fc.constant('value'), value: oddValue }) },
);
const callbackArb = fc.oneof(
  { weight: 30, arbitrary: fc.constant({ tag: 'function' }) },
  { weight: 1, arbitrary: fc.constant({ tag: 'missing' }) },
  {
    weight: 1,
    arbitrary: fc.record({
      tag: fc.constant('value'),
      // Anything that is not a function is refused by Run at once.
      value: fc.oneof(fc.constantFrom(undefined, null, 1, 'cb', 1n, true, Symbol('cb'), {}, [], new Map()), fc.double()),
    }),
  },
);
const RUN_MODELS = [...Object.keys(MODEL_PATHS), 'none'];
const requestArb = fc.record({
  model: fc.constantFrom(...RUN_MODELS),
  fresh: fc.boolean(), // a session of its own, dropped (and collected) right after Run
  gc: fc.boolean(),
  scribble: fc.boolean(), // overwrite the typed arrays while the run is in flight
  inputs: inputsArb,
  callback: callbackArb,
});

// ---------------------------------------------------------------------------
// Properties

function makeContext(addon) {
  const sessions = {};
  const infos = {};
  for (const [name, file] of Object.entries(MODEL_PATHS)) {
    sessions[name] = new addon.OrtSession(file);
    infos[name] = { inputs: sessions[name].GetInputsInfo(), outputs: sessions[name].GetOutputsInfo() };
  }
  sessions.none = new addon.OrtSession();
  infos.none = { inputs: {}, outputs: {} };
  return { addon, sessions, infos };
}

function collectGarbage() {
  if (typeof global.gc === 'function') global.gc();
}

// Every typed array reachable from a built inputs argument (without calling getters).
function typedArraysIn(inputs) {
  const found = [];
  if (typeof inputs !== 'object' || inputs === null || isProxy(inputs)) return found;
  for (const key of Object.keys(inputs)) {
    const desc = Object.getOwnPropertyDescriptor(inputs, key);
    const entry = desc && desc.value;
    if (typeof entry !== 'object' || entry === null || isProxy(entry)) continue;
    const d = Object.getOwnPropertyDescriptor(entry, 'data');
    if (d && ArrayBuffer.isView(d.value)) found.push(d.value);
  }
  return found;
}

function startRequest(ctx, req, trace) {
  const info = ctx.infos[req.model];
  let session = req.fresh && req.model !== 'none' ? new ctx.addon.OrtSession(MODEL_PATHS[req.model]) : ctx.sessions[req.model];
  built.length = 0;
  const inputs = buildInputs(req.inputs, { inputsInfo: info.inputs });
  const arrays = req.scribble ? typedArraysIn(inputs) : [];
  let callbackArgs;
  if (req.callback.tag === 'missing') callbackArgs = (cb) => [inputs];
  else if (req.callback.tag === 'value') callbackArgs = () => [inputs, req.callback.value];
  else callbackArgs = (cb) => [inputs, cb];
  const expectsThrow = req.callback.tag !== 'function';
  const observed = observeRun((cb) => {
    const s = session;
    session = null;
    return s.Run(...callbackArgs(cb));
  });
  for (const a of arrays) {
    // A getter may have detached or shrunk the buffer meanwhile.
    if (a.byteLength > 0) new Uint8Array(a.buffer, a.byteOffset, a.byteLength).fill(0xa5);
  }
  if (req.gc) collectGarbage();
  return observed.then((outcome) => {
    if (trace) process.stderr.write(`fuzz:   -> ${outcome.kind}${outcome.error ? `: ${describeValue(outcome.error.message ?? outcome.error)}` : ''}\n`);
    if (expectsThrow && outcome.kind !== 'threw') {
      throw new Violation(`Run with callback ${describeValue(req.callback)} did not throw`);
    }
    if (outcome.kind === 'threw' && outcome.error !== SENTINEL && !(outcome.error instanceof Error)) {
      throw new Violation(`Run threw a value that is neither an Error nor the fuzzer's own: ${describeValue(outcome.error)}`);
    }
    if (outcome.kind === 'outputs' && !sameKeys(outcome.outputs, info.outputs)) {
      throw new Violation(`outputs ${Object.keys(outcome.outputs)} differ from the model's ${Object.keys(info.outputs)}`);
    }
    return outcome;
  });
}

function runProperty(ctx, trace) {
  return fc.asyncProperty(fc.array(requestArb, { minLength: 1, maxLength: 3 }), async (requests) => {
    if (trace) process.stderr.write(`fuzz: run ${describeValue(requests)}\n`);
    await Promise.all(requests.map((req) => startRequest(ctx, req, trace)));
  });
}

// Constructor argument recipes.
const modelArgumentArb = fc.oneof(
  { weight: 2, arbitrary: fc.record({ tag: fc.constant('value'), value: oddValue }) },
  {
    weight: 2,
    arbitrary: fc.record({
      tag: fc.constant('path'),
      path: fc.oneof(
        fc.constantFrom(...Object.values(MODEL_BYTE_SOURCES), '', '/', '/no/such.onnx', FIXTURES, `${MODEL_PATHS.add}\u0000x`),
        fc.string({ unit: 'binary', maxLength: 12 }),
      ),
    }),
  },
  {
    weight: 6,
    arbitrary: fc.record({
      tag: fc.constant('bytes'),
      model: fc.constantFrom(...Object.keys(MODEL_BYTE_SOURCES)),
      kind: fc.constantFrom(...Object.keys(TYPED_ARRAY_KINDS)),
      offsetElements: fc.nat(3),
      truncate: fc.option(fc.nat(1000), { nil: null }),
      flips: fc.array(fc.nat(8 * 1000), { maxLength: 6 }),
      bytes: fc.array(fc.record({ at: fc.nat(1000), value: fc.nat(255) }), { maxLength: 3 }),
    }),
  },
);

const modelBytes = {};
function buildModelArgument(r) {
  if (r.tag === 'value') return r.value;
  if (r.tag === 'path') return r.path;
  modelBytes[r.model] ??= fs.readFileSync(MODEL_BYTE_SOURCES[r.model]);
  const source = modelBytes[r.model];
  let bytes = Buffer.from(source.subarray(0, r.truncate === null ? source.length : r.truncate % (source.length + 1)));
  if (bytes.length > 0) {
    for (const bit of r.flips) bytes[(bit >> 3) % bytes.length] ^= 1 << (bit & 7);
    for (const b of r.bytes) bytes[b.at % bytes.length] = b.value;
  }
  const size = TYPED_ARRAY_KINDS[r.kind];
  const length = Math.ceil(bytes.length / size); // the last element padded with zero bytes
  const view = makeTypedArray(r.kind, length, r.offsetElements * size, { extra: 2 });
  const u8 = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  u8.fill(0);
  u8.set(bytes);
  return view;
}

function checkDescription(description, what) {
  if (typeof description !== 'object' || description === null) throw new Violation(`${what} is not an object`);
  for (const [key, node] of Object.entries(description)) {
    if (node.name !== key) throw new Violation(`${what}[${JSON.stringify(key)}].name is ${describeValue(node.name)}`);
    if (!Number.isInteger(node.type) || node.type < 0 || node.type > 10) throw new Violation(`${what} type ${node.type}`);
    if (!Array.isArray(node.shape) || !node.shape.every((d) => Number.isInteger(d) && d >= -1)) {
      throw new Violation(`${what}[${JSON.stringify(key)}].shape is ${describeValue(node.shape)}`);
    }
  }
}

function constructProperty(ctx, trace) {
  return fc.asyncProperty(modelArgumentArb, goodArb, async (recipe, good) => {
    if (trace) process.stderr.write(`fuzz: construct ${describeValue(recipe)}\n`);
    const argument = buildModelArgument(recipe);
    let session;
    try {
      session = new ctx.addon.OrtSession(argument);
    } catch (error) {
      if (!(error instanceof Error) || typeof error.message !== 'string' || error.message === '') {
        throw new Violation(`the constructor threw ${describeValue(error)}`);
      }
      return;
    }
    if (!(session instanceof ctx.addon.OrtSession)) throw new Violation('the constructor returned something else');
    const inputs = session.GetInputsInfo();
    const outputs = session.GetOutputsInfo();
    checkDescription(inputs, 'GetInputsInfo()');
    checkDescription(outputs, 'GetOutputsInfo()');
    // A run over every declared input, open dimensions resolved to small sizes.
    const request = {};
    for (const record of Object.values(inputs)) request[record.name] = goodEntry(record, good);
    const outcome = await observeRun((cb) => session.Run(request, cb));
    if (outcome.kind === 'threw') throw new Violation(`Run threw ${describeValue(outcome.error)}`);
    if (outcome.kind === 'outputs' && !sameKeys(outcome.outputs, outputs)) throw new Violation('outputs differ from the description');
  });
}

// Identity models: which output carries which input.
const ROUNDTRIP = {
  identity: { x: 'y' },
  dynamic: { x: 'y' },
  scalar: { s: 't' },
  names: { b: 'y', a: 'X', B: 'x', 10: '30', 2: '4' },
  types: Object.fromEntries(
    ['float', 'double', 'int32', 'uint32', 'int16', 'uint16', 'int8', 'uint8', 'int64', 'uint64'].map((n) => [n, `${n}_out`]),
  ),
};
const ELEMENT_SIZE = { 1: 4, 2: 8, 3: 4, 4: 4, 5: 2, 6: 2, 7: 1, 8: 1, 9: 8, 10: 8 };

const roundtripArb = fc.record({
  model: fc.constantFrom(...Object.keys(ROUNDTRIP)),
  open: fc.array(fc.nat(6), { minLength: 2, maxLength: 2 }),
  kinds: fc.array(fc.constantFrom(...Object.keys(TYPED_ARRAY_KINDS)), { minLength: 10, maxLength: 10 }),
  offsets: fc.array(fc.nat(5), { minLength: 10, maxLength: 10 }),
  type: fc.constantFrom('declared', 'omitted', 'unknown'),
  withShape: fc.boolean(),
  fresh: fc.boolean(),
  gc: fc.boolean(),
  seed: fc.integer(),
});

function roundtripProperty(ctx, trace) {
  return fc.asyncProperty(roundtripArb, async (r) => {
    if (trace) process.stderr.write(`fuzz: roundtrip ${describeValue(r)}\n`);
    const info = ctx.infos[r.model];
    let session = r.fresh ? new ctx.addon.OrtSession(MODEL_PATHS[r.model]) : ctx.sessions[r.model];
    let request = {};
    const expected = {};
    Object.values(info.inputs).forEach((record, i) => {
      const dims = record.shape.map((d, k) => (d >= 0 ? d : r.open[k % 2]));
      const bytes = ELEMENT_SIZE[record.type] * dims.reduce((a, b) => a * b, 1);
      // The element type's own typed array, or a view of raw bytes; any other kind is refused.
      const fitting = [CODE_KIND[record.type], 'Uint8Array', 'Uint8ClampedArray', 'Buffer'];
      const kind = fitting.includes(r.kinds[i]) ? r.kinds[i] : 'Uint8Array';
      const size = TYPED_ARRAY_KINDS[kind];
      const data = makeTypedArray(kind, bytes / size, r.offsets[i] * size, { seed: r.seed + i, extra: 3 });
      const entry = { data };
      if (r.withShape || record.shape.some((d) => d < 0)) entry.shape = dims;
      if (r.type === 'declared') entry.type = record.type;
      if (r.type === 'unknown') entry.type = 99; // not a code: the declared type stays
      request[record.name] = entry;
      expected[ROUNDTRIP[r.model][record.name]] = Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString('hex');
    });
    const observed = observeRun((cb) => {
      const s = session;
      const q = request;
      session = null;
      request = null;
      return s.Run(q, cb);
    });
    if (r.gc) collectGarbage();
    const outcome = await observed;
    if (outcome.kind !== 'outputs') {
      throw new Violation(`a valid request ended with ${outcome.kind}: ${describeValue(outcome.error && outcome.error.message)}`);
    }
    for (const [name, hex] of Object.entries(expected)) {
      const got = Buffer.from(outcome.outputs[name]).toString('hex');
      if (got !== hex) throw new Violation(`output ${name}: ${got} instead of the input's ${hex}`);
    }
  });
}

// kinds: generated models with inputs of every element type and value kind (scripts/fuzz-kinds.js).
const kindsProperty = (ctx, trace) => require('./fuzz-kinds').kindsProperty(ctx, trace);

const PROPERTIES = { construct: constructProperty, run: runProperty, roundtrip: roundtripProperty, kinds: kindsProperty };

// ---------------------------------------------------------------------------
// Command line

function parseArguments(argv) {
  const options = { runs: 200, seed: Date.now() ^ (process.pid << 8), time: 0, only: Object.keys(PROPERTIES), path: undefined, trace: false };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].split(/=(.*)/s);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === '--runs') options.runs = Number(value());
    else if (flag === '--seed') options.seed = Number(value());
    else if (flag === '--time') options.time = Number(value());
    else if (flag === '--only') options.only = value().split(',');
    else if (flag === '--path') options.path = value();
    else if (flag === '--trace') options.trace = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  for (const name of options.only) if (!PROPERTIES[name]) throw new Error(`unknown property ${name}`);
  if (!Number.isInteger(options.seed)) throw new Error('--seed takes an integer');
  options.seed |= 0;
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  // An uncaught exception or rejection is a failure of the case that caused it.
  process.on('uncaughtException', (error) => {
    process.stderr.write(`fuzz: uncaught exception (seed ${options.seed}): ${error && error.stack}\n`);
    process.exit(2);
  });
  const ctx = makeContext(loadAddon());
  console.log(
    `fuzz: seed ${options.seed}, ${options.time ? `${options.time} s in all` : `${options.runs} runs per property`} ` +
      `(${options.only.join(', ')}), gc ${typeof global.gc === 'function' ? 'exposed' : 'not exposed'}`,
  );
  let failed = false;
  for (const name of options.only) {
    const started = Date.now();
    await settle(3); // nothing of the previous property is counted here
    Object.assign(tally, { threw: 0, error: 0, outputs: 0 });
    const parameters = { seed: options.seed, numRuns: options.runs, path: options.path, endOnFailure: false };
    if (options.time > 0) {
      parameters.numRuns = Number.MAX_SAFE_INTEGER;
      parameters.interruptAfterTimeLimit = (options.time * 1000) / options.only.length;
      parameters.markInterruptAsFailure = false;
    }
    const details = await fc.check(PROPERTIES[name](ctx, options.trace), parameters);
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    if (details.failed) {
      failed = true;
      console.log(`fuzz: ${name}: FAILED after ${details.numRuns} cases (${seconds} s)`);
      console.log(fc.defaultReportMessage(details));
      console.log(`fuzz: ${name}: the failure: ${details.errorInstance && (details.errorInstance.stack || details.errorInstance)}`);
      console.log(`fuzz: replay with: node --expose-gc scripts/fuzz.js --only ${name} --seed ${details.seed} --path "${details.counterexamplePath}" --trace`);
    } else {
      const models = name === 'kinds' ? require('./fuzz-kinds').counts : null;
      console.log(
        `fuzz: ${name}: ${details.numRuns} cases passed (${seconds} s); Run calls that threw ${tally.threw}, ` +
          `called back with an Error ${tally.error}, with outputs ${tally.outputs}` +
          (models
            ? `; ${models.models} models (${models.unloadable} not loadable), ${models.refused} runs refused an input read as objects, ` +
              `${models.wrongKinds} a typed array of the wrong kind, ${models.texts} arrays of strings came back as given`
            : ''),
      );
    }
  }
  process.exitCode = failed ? 1 : 0;
}

module.exports = { observeRun, Violation, makeTypedArray, TYPED_ARRAY_KINDS, describeValue };

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
