'use strict';
// The "kinds" property of scripts/fuzz.js: generated models whose inputs are of every ONNX element
// type (the fixed-width ones, bool, the 16-bit and 8-bit floats, the 4-bit integers, complex and
// string) and every value kind (tensor, sequence, map, optional), declared with fixed, symbolic,
// empty or absent shapes, each passed on by an Identity node or straight to a graph output. They
// are fed typed arrays of every kind and length (random bytes, text, crafted string objects:
// pointer and length), with and without "type" codes and shapes (undefined, wrong, huge, negative,
// not integers). A string tensor is also fed arrays: of any Unicode text (NULs, empty strings, astral
// characters), with a non-string slipped in, with counts that do or do not fit the shape. Besides
// the invariant of every Run call (fuzz.js observeRun): no run that has an input the engine would
// read as objects (a typed array under a string tensor, a value that is not a tensor) delivers
// outputs, a valid entry of a fixed-width tensor comes back byte for byte and an array of strings
// comes back string for string when the run delivers, neither a typed array of another kind than
// the tensor's element type has (its own typed array, or raw bytes in a Uint8Array) nor an array
// with a non-string in it or a count off its shape ever gets to a run, and a model that does not
// load throws an Error.

const fc = require('fast-check');
const onnx = require('../test/fixtures/onnx-writer');
const { observeRun, Violation, makeTypedArray, TYPED_ARRAY_KINDS, describeValue } = require('./fuzz.js');
const { stringsOf } = require('../lib/tensor.js');

const T = onnx.ElemType;
// Every element type there is.
const ELEMENT_TYPES = [
  'FLOAT', 'DOUBLE', 'INT32', 'UINT32', 'INT16', 'UINT16', 'INT8', 'UINT8', 'INT64', 'UINT64', 'BOOL', 'FLOAT16',
  'BFLOAT16', 'FLOAT8E4M3FN', 'FLOAT8E4M3FNUZ', 'FLOAT8E5M2', 'FLOAT8E5M2FNUZ', 'INT4', 'UINT4', 'COMPLEX64', 'COMPLEX128', 'STRING',
];
const VALUE_KINDS = ['tensor', 'sequence', 'map', 'optional'];

// ---------------------------------------------------------------------------
// Models

// The TypeProto of one input recipe.
function typeOf(r) {
  const tensor = onnx.tensorType(T[r.elem], r.dims === null ? undefined : r.dims);
  switch (r.kind) {
    case 'sequence':
      return onnx.sequenceType(T[r.elem]);
    case 'map':
      return onnx.mapType(T[r.key], onnx.tensorType(T[MAP_VALUES.includes(r.elem) ? r.elem : MAP_VALUES[r.elem.length % 4]]));
    case 'optional':
      return onnx.optionalType(r.overSequence ? onnx.sequenceType(T[r.elem]) : tensor);
    default:
      return tensor;
  }
}

// The engine's Identity takes neither maps nor 4-bit tensors, nor sequences or optionals of the
// 16-bit brain float, the 8-bit floats or 4-bit integers: such inputs go straight to an output.
const NO_IDENTITY = new Set(['BFLOAT16', 'FLOAT8E4M3FN', 'FLOAT8E4M3FNUZ', 'FLOAT8E5M2', 'FLOAT8E5M2FNUZ', 'INT4', 'UINT4']);
function routeOf(r) {
  if (r.kind === 'map' || r.elem === 'INT4' || r.elem === 'UINT4' || (r.kind !== 'tensor' && NO_IDENTITY.has(r.elem))) return 'passthrough';
  return r.route;
}
// The map values the engine has types for.
const MAP_VALUES = ['FLOAT', 'DOUBLE', 'INT64', 'STRING'];

function buildModel(recipe) {
  const nodes = [];
  const inputs = [];
  const outputs = [];
  recipe.inputs.forEach((r, i) => {
    const type = typeOf(r);
    inputs.push(onnx.valueInfo(`in${i}`, type));
    if (routeOf(r) === 'identity') {
      nodes.push(onnx.node('Identity', [`in${i}`], [`out${i}`]));
      outputs.push(onnx.valueInfo(`out${i}`, type));
    } else {
      outputs.push(onnx.valueInfo(`in${i}`, type)); // the input itself is an output
    }
  });
  return onnx.model({ graph: onnx.graph({ name: 'kinds', nodes, inputs, outputs }), irVersion: 10, opset: 21 });
}

// What the engine would read as objects rather than bytes.
function readAsObjects(r) {
  return r.kind !== 'tensor' || r.elem === 'STRING';
}

// The typed array of each element type that has one of its own, and the type of each code.
const OWN_KIND = {
  FLOAT: 'Float32Array', DOUBLE: 'Float64Array', INT32: 'Int32Array', UINT32: 'Uint32Array', INT16: 'Int16Array',
  UINT16: 'Uint16Array', INT8: 'Int8Array', UINT8: 'Uint8Array', INT64: 'BigInt64Array', UINT64: 'BigUint64Array',
};
const CODE_ELEM = [null, 'FLOAT', 'DOUBLE', 'INT32', 'UINT32', 'INT16', 'UINT16', 'INT8', 'UINT8', 'INT64', 'UINT64'];

// Whether an entry's typed array is of a kind that cannot hold the tensor's elements (the type its
// code names, else the declared one): neither that type's own typed array nor a view of raw bytes.
function wrongKind(entry, r) {
  if (readAsObjects(r)) return false;
  const elem = (typeof entry.type === 'number' && CODE_ELEM[entry.type | 0]) || r.elem;
  const kind = Buffer.isBuffer(entry.data) ? 'Uint8Array' : entry.data.constructor.name;
  return OWN_KIND[elem] !== undefined && kind !== OWN_KIND[elem] && kind !== 'Uint8Array' && kind !== 'Uint8ClampedArray';
}

const dimArb = fc.oneof({ weight: 3, arbitrary: fc.nat(4) }, { weight: 2, arbitrary: fc.constantFrom('N', 'M') });
const inputRecipeArb = fc.record({
  kind: fc.oneof({ weight: 4, arbitrary: fc.constant('tensor') }, { weight: 3, arbitrary: fc.constantFrom(...VALUE_KINDS.slice(1)) }),
  // STRING drawn more often: it is the type whose bytes the engine would read as objects.
  elem: fc.oneof({ weight: 3, arbitrary: fc.constantFrom(...ELEMENT_TYPES) }, { weight: 1, arbitrary: fc.constant('STRING') }),
  key: fc.constantFrom('INT64', 'STRING'),
  overSequence: fc.boolean(),
  dims: fc.option(fc.array(dimArb, { maxLength: 3 }), { nil: null, freq: 4 }),
  route: fc.constantFrom('identity', 'passthrough'),
});
const modelRecipeArb = fc.record({ inputs: fc.array(inputRecipeArb, { minLength: 1, maxLength: 3 }) });

// ---------------------------------------------------------------------------
// Feeds

const TEXT = 'the quick brown fox jumps over the lazy dog and then over the lazy dog once again. ';

function buildData(r) {
  switch (r.tag) {
    case 'text':
      return Buffer.from(TEXT.repeat(4).slice(0, r.length));
    case 'strings': {
      // String objects as the engine lays them out: pointer, length, capacity or inline bytes.
      const words = new BigUint64Array(4 * r.count);
      for (let i = 0; i < r.count; i++) words.set([r.pointer, r.length, r.length, 0n], 4 * i);
      return words;
    }
    default:
      return makeTypedArray(r.kind, r.length, r.offset * TYPED_ARRAY_KINDS[r.kind], { seed: r.seed });
  }
}

// String objects as the engine lays them out, mostly pointing where nothing may be read.
const stringsArb = fc.record({
  tag: fc.constant('strings'),
  count: fc.integer({ min: 1, max: 4 }),
  pointer: fc.oneof(
    { weight: 3, arbitrary: fc.constantFrom(0n, 8n, 0x4141414141414141n, 0x7fff00001000n, 2n ** 64n - 1n) },
    { weight: 1, arbitrary: fc.bigInt({ min: 0n, max: 2n ** 64n - 1n }) },
  ),
  length: fc.oneof(
    { weight: 3, arbitrary: fc.constantFrom(1n, 15n, 16n, 64n, 4096n) },
    { weight: 1, arbitrary: fc.constantFrom(0n, 2n ** 40n) },
    { weight: 1, arbitrary: fc.bigInt({ min: 0n, max: 2n ** 64n - 1n }) },
  ),
});
const dataArb = fc.oneof(
  {
    weight: 6,
    arbitrary: fc.record({
      tag: fc.constant('typed'),
      kind: fc.constantFrom(...Object.keys(TYPED_ARRAY_KINDS)),
      length: fc.oneof(fc.nat(4), fc.nat(40), fc.constantFrom(8, 16, 64, 256)),
      offset: fc.nat(2),
      seed: fc.integer(),
    }),
  },
  { weight: 1, arbitrary: fc.record({ tag: fc.constant('text'), length: fc.integer({ min: 0, max: 300 }) }) },
  { weight: 1, arbitrary: stringsArb },
);
const BAD_DIMS = [-1, -5, 1.5, NaN, Infinity, 2 ** 31, 2 ** 32 + 1, 2 ** 53, 1e300];
const shapeArb = fc.oneof(
  { weight: 3, arbitrary: fc.constant({ tag: 'absent' }) },
  { weight: 1, arbitrary: fc.constant({ tag: 'undefined' }) },
  { weight: 3, arbitrary: fc.record({ tag: fc.constant('fitting'), rank: fc.nat(3) }) },
  {
    weight: 2,
    arbitrary: fc.record({
      tag: fc.constant('dims'),
      dims: fc.array(fc.oneof({ weight: 3, arbitrary: fc.nat(6) }, { weight: 2, arbitrary: fc.constantFrom(...BAD_DIMS) }), { maxLength: 4 }),
    }),
  },
);
const typeArb = fc.oneof(
  { weight: 3, arbitrary: fc.constant({ tag: 'absent' }) },
  { weight: 1, arbitrary: fc.constant({ tag: 'undefined' }) },
  { weight: 2, arbitrary: fc.constant({ tag: 'declared' }) },
  { weight: 2, arbitrary: fc.record({ tag: fc.constant('code'), code: fc.integer({ min: -1, max: 12 }) }) },
);
// An array of strings for a string tensor (2-4 of 0-4 of the time): any Unicode text; now and then
// one element that is not a string, or a count one off the shape's.
const NOT_STRINGS = [undefined, null, 7, 1n, true, {}, ['a'], Symbol.for('s')];
const textsArb = fc.record({
  use: fc.nat(4),
  strings: fc.array(fc.oneof(fc.string({ unit: 'grapheme', maxLength: 12 }), fc.constantFrom('', '\0', 'a\0b', 'é'.repeat(40))), { maxLength: 6 }),
  wrong: fc.oneof({ weight: 4, arbitrary: fc.constant(null) }, { weight: 1, arbitrary: fc.record({ at: fc.nat(5), value: fc.constantFrom(...NOT_STRINGS) }) }),
  count: fc.constantFrom('counted', 'counted', 'counted', 'one more', 'declared'),
});

// Otherwise a STRING tensor input is fed crafted string objects most of the time (crafted: 0-7 of 0-9), and
// then mostly (counted: 0-2 of 0-3) with the shape that counts them and no type code: what a caller
// who knows the layout would send.
const feedArb = fc.record({
  data: dataArb,
  type: typeArb,
  shape: shapeArb,
  omit: fc.boolean(),
  asString: fc.record({ data: stringsArb, crafted: fc.nat(9), counted: fc.nat(3) }),
  texts: textsArb,
  // 0 of 0-2: a valid entry for a fixed-width tensor input (its bytes, its shape, no type code).
  valid: fc.nat(2),
  open: fc.nat(3),
  seed: fc.integer(),
});

// Bytes per element of each type as the engine lays it out (a string is its 32-byte object here).
const WIDTH = { DOUBLE: 8, INT64: 8, UINT64: 8, COMPLEX64: 8, COMPLEX128: 16, FLOAT: 4, INT32: 4, UINT32: 4, INT16: 2, UINT16: 2, FLOAT16: 2, BFLOAT16: 2, INT4: 0.5, UINT4: 0.5, STRING: 32 };

// Dimensions whose product is the element count: all but the last 1.
function fittingShape(count, rank) {
  if (rank === 0) return count === 1 ? [] : [count];
  return [...Array(rank - 1).fill(1), count];
}

// An entry for one input: with a "fitting" shape, one that holds as many elements of the declared
// type as the bytes make, as a caller who knows the layout would give.
function buildEntry(feed, record, r) {
  if (!readAsObjects(r) && feed.valid === 0) {
    const dims = r.dims === null ? [feed.open] : r.dims.map((d) => (typeof d === 'number' ? d : feed.open));
    const count = dims.reduce((a, b) => a * b, 1);
    const bytes = Math.ceil(count * (WIDTH[r.elem] ?? 1));
    return { data: makeTypedArray('Uint8Array', bytes, 0, { seed: feed.seed }), shape: dims, valid: true };
  }
  if (r.kind === 'tensor' && r.elem === 'STRING' && feed.texts.use >= 2) {
    // An array of strings, with the shape that counts them (the declared one, its last open
    // dimension taking the count, the array padded with empty strings or cut to fill it), one that
    // is one off, or none given.
    let data = [...feed.texts.strings];
    let shape = fittingShape(data.length, r.dims === null ? 1 : r.dims.length);
    if (r.dims !== null && feed.texts.count === 'counted') {
      const fixed = r.dims.reduce((n, d) => n * (typeof d === 'number' ? d : 1), 1);
      const open = r.dims.map((d) => typeof d !== 'number').lastIndexOf(true);
      const rows = open < 0 ? 1 : Math.max(1, Math.ceil(data.length / Math.max(fixed, 1)));
      shape = r.dims.map((d, k) => (typeof d === 'number' ? d : k === open ? rows : 1));
      const count = fixed * rows;
      data = data.length >= count ? data.slice(0, count) : [...data, ...new Array(count - data.length).fill('')];
    }
    if (feed.texts.wrong) data.splice(Math.min(feed.texts.wrong.at, data.length), 0, feed.texts.wrong.value);
    if (feed.texts.count === 'one more') shape = fittingShape(data.length + 1, r.dims === null ? 1 : r.dims.length);
    const entry = { data };
    if (feed.texts.count !== 'declared') entry.shape = shape;
    const misfit = feed.texts.wrong !== null || feed.texts.count === 'one more';
    return { ...entry, texts: misfit || feed.texts.count !== 'counted' ? undefined : data, misfit };
  }
  if (r.kind === 'tensor' && r.elem === 'STRING' && feed.asString.crafted < 8) {
    // As many string objects as the declared shape holds (open dimensions 1), and that shape.
    const dims = r.dims === null ? [feed.asString.data.count] : r.dims.map((d) => (typeof d === 'number' ? d : 1));
    const count = dims.reduce((a, b) => a * b, 1);
    feed = {
      ...feed,
      data: { ...feed.asString.data, count: Math.max(count, 1) },
      shape: feed.asString.counted < 3 ? { tag: 'dims', dims } : feed.shape,
      type: feed.asString.counted < 3 ? { tag: 'absent' } : feed.type,
    };
  }
  const data = buildData(feed.data);
  const entry = { data };
  if (feed.type.tag === 'undefined') entry.type = undefined;
  else if (feed.type.tag === 'declared') entry.type = record ? record.type : 0;
  else if (feed.type.tag === 'code') entry.type = feed.type.code;
  if (feed.shape.tag === 'undefined') entry.shape = undefined;
  else if (feed.shape.tag === 'fitting') entry.shape = fittingShape(Math.floor(data.byteLength / (WIDTH[r.elem] ?? 1)), feed.shape.rank);
  else if (feed.shape.tag === 'dims') entry.shape = feed.shape.dims;
  return entry;
}

// ---------------------------------------------------------------------------
// The property

const caseArb = fc.record({
  model: modelRecipeArb,
  // One to three runs at once, each with a feed per input (some inputs left out).
  runs: fc.array(fc.array(feedArb, { minLength: 3, maxLength: 3 }), { minLength: 1, maxLength: 3 }),
});

const sessions = new Map();
const counts = { models: 0, unloadable: 0, refused: 0, wrongKinds: 0, texts: 0 };

function sessionFor(ctx, recipe) {
  const key = JSON.stringify(recipe);
  if (!sessions.has(key)) {
    let session = null;
    try {
      session = new ctx.addon.OrtSession(buildModel(recipe));
    } catch (error) {
      if (!(error instanceof Error) || typeof error.message !== 'string' || error.message === '') {
        throw new Violation(`loading a generated model threw ${describeValue(error)}`);
      }
    }
    counts.models += 1;
    if (session === null) counts.unloadable += 1;
    sessions.set(key, session);
  }
  return sessions.get(key);
}

function kindsProperty(ctx, trace) {
  return fc.asyncProperty(caseArb, async ({ model, runs }) => {
    if (trace) process.stderr.write(`fuzz: kinds ${describeValue({ model, runs })}\n`);
    const session = sessionFor(ctx, model);
    if (session === null) return;
    const info = session.GetInputsInfo();
    const observed = runs.map((feeds) => {
      const inputs = {};
      const expected = {}; // output name -> the bytes a valid entry must come back as
      const expectedTexts = {}; // output name -> the strings an array of them must come back as
      let objects = false;
      let wrong = false;
      let misfits = false; // an array of strings with a non-string in it, or a count off its shape
      model.inputs.forEach((r, i) => {
        if (feeds[i].omit && i > 0) return;
        const { valid, texts, misfit, ...entry } = buildEntry(feeds[i], info[`in${i}`], r);
        misfits ||= misfit === true;
        inputs[`in${i}`] = entry;
        const output = routeOf(r) === 'identity' ? `out${i}` : `in${i}`;
        if (valid) expected[output] = Buffer.from(entry.data).toString('hex');
        if (texts) expectedTexts[output] = texts;
        // An array under a string tensor is copied into the engine's own strings; a typed array is not.
        objects ||= readAsObjects(r) && !(r.kind === 'tensor' && Array.isArray(entry.data));
        wrong ||= wrongKind(entry, r);
      });
      return observeRun((cb) => session.Run(inputs, cb)).then((outcome) => {
        if (outcome.kind === 'outputs') {
          for (const [name, hex] of Object.entries(expected)) {
            const got = Buffer.from(outcome.outputs[name]).toString('hex');
            if (got !== hex) throw new Violation(`output ${name}: ${got} instead of the input's ${hex}`);
          }
          for (const [name, texts] of Object.entries(expectedTexts)) {
            const got = stringsOf(outcome.outputs[name]);
            if (JSON.stringify(got) !== JSON.stringify(texts)) {
              throw new Violation(`output ${name}: ${describeValue(got)} instead of the input's strings ${describeValue(texts)}`);
            }
            counts.texts += 1;
          }
        }
        if (trace) process.stderr.write(`fuzz:   -> ${outcome.kind}${outcome.error ? `: ${outcome.error.message}` : ''}\n`);
        if (outcome.kind === 'threw' && !(outcome.error instanceof Error)) throw new Violation(`Run threw ${describeValue(outcome.error)}`);
        if (objects && outcome.kind === 'outputs') {
          throw new Violation('a run with an input the engine reads as objects (a string tensor or a value that is not a tensor) delivered outputs');
        }
        if (objects && outcome.kind === 'error') counts.refused += 1;
        if (misfits && outcome.kind === 'outputs') throw new Violation('a run with a string input given a non-string, or a count that does not fill its shape, delivered outputs');
        if (wrong && outcome.kind === 'outputs') throw new Violation('a run with a typed array of the wrong kind for its element type delivered outputs');
        if (wrong && outcome.kind === 'error') counts.wrongKinds += 1;
      });
    });
    await Promise.all(observed);
  });
}

module.exports = { kindsProperty, counts, buildModel };
