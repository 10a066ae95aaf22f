'use strict';

// Text in and out: string inputs given as arrays of strings, string outputs as one buffer of UTF-8
// bytes with hidden boundaries (stringsOf), ZipMap's sequences of maps as a float32 matrix with
// hidden keys (keysOf, mapsOf), types in words (kindOf), and the missing-locale advice. The models
// are the shapes scikit-learn's converter writes (test/fixtures/generate.js).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addon, addonPath, fixture, run, runNode } = require('./support');
const { stringsOf, keysOf, mapsOf, shapeOf, kindOf } = require('../lib/tensor.js');
const { ZIPMAP_LABELS, TEXT_VOCABULARY } = require('./fixtures/generate.js');

const { OrtSession } = addon;
const open = (name) => new OrtSession(fixture(name));

async function ok(session, inputs) {
  const { err, outputs } = await run(session, inputs);
  assert.equal(err, undefined);
  return outputs;
}

// [what, strings]: each goes through an Identity and must come back byte for byte.
const ROUND_TRIPS = [
  ['plain and empty strings', ['a', '', 'bc', '', '']],
  ['an embedded NUL, kept', ['a\0b', '\0', 'end\0']],
  ['non-ASCII text (2-, 3- and 4-byte UTF-8)', ['héllo', '日本語', '😀 emoji', 'Ωmega']],
  ['a long string', ['x'.repeat(100_000)]],
  ['a zero-length tensor', []],
];
for (const [what, strings] of ROUND_TRIPS) {
  test(`strings round-trip through an Identity: ${what}`, async () => {
    const out = await ok(open('string_input.onnx'), { s: { data: strings, shape: [strings.length] } });
    assert.deepEqual(stringsOf(out.t), strings);
    assert.deepEqual(shapeOf(out.t), [strings.length]);
    assert.deepEqual(Buffer.from(out.t), Buffer.from(strings.join(''), 'utf8'));
  });
}

test('a lone surrogate is sent as U+FFFD, as any UTF-8 conversion of a JavaScript string makes it', async () => {
  const out = await ok(open('string_input.onnx'), { s: { data: ['a\ud800b'], shape: [1] } });
  assert.deepEqual(stringsOf(out.t), ['a\ufffdb']);
});

test('a string output is delivered beside an int64 output in one run (LabelEncoder both ways)', async () => {
  const out = await ok(open('label_encoder.onnx'), {
    name: { data: ['dog', 'émeu', 'horse', ''], shape: [4] },
    code_in: { data: new BigInt64Array([2n, 0n, 9n]), shape: [3] },
  });
  assert.deepEqual([...new BigInt64Array(out.code)], [1n, 2n, -1n, -1n]);
  assert.deepEqual(stringsOf(out.name_out), ['émeu', 'cat', 'unknown']);
  // The FLOAT output beside a constant STRING one, which once failed the whole run.
  const constant = await ok(open('string_output.onnx'), {});
  assert.deepEqual(stringsOf(constant.text), ['hello']);
  assert.deepEqual([...new Float32Array(constant.number)], [1.5]);
});

test('a string input is refused by name at the first wrong index, or when the count does not fit the shape', async () => {
  const s = open('string_input.onnx');
  const sparse = ['a'];
  sparse[2] = 'c';
  const CASES = [
    [{ data: ['a', 1, 'c'], shape: [3] }, 'data[1] is a number, not a string: under a string input, data is an array of strings'],
    [{ data: sparse, shape: [3] }, 'data[1] is undefined, not a string: under a string input, data is an array of strings'],
    [{ data: ['a', new String('b')], shape: [2] }, 'data[1] is an object, not a string: under a string input, data is an array of strings'],
    [{ data: ['a', 'b'], shape: [3] }, 'the shape [3] holds 3 strings, but data has 2 (data[2] is missing)'],
    [{ data: ['a', 'b', 'c'], shape: [2] }, 'the shape [2] holds 2 strings, but data has 3 (data[2] is one too many)'],
    [{ data: ['a'], shape: [0] }, 'the shape [0] holds 0 strings, but data has 1 (data[0] is one too many)'],
    [{ data: ['a'], shape: [65536, 65536, 65536, 65536] }, 'the shape [65536, 65536, 65536, 65536] holds more than 2^62 strings, but data has 1 (data[1] is missing)'],
  ];
  for (const [entry, why] of CASES) {
    const { err, outputs } = await run(s, { s: entry });
    assert.equal(err?.message, `input "s": ${why}`);
    assert.equal(outputs, undefined);
  }
  // A typed array stays refused, and so does anything that is not an array.
  for (const entry of [{ data: new Uint8Array(8), shape: [1] }, { data: 'ab' }, {}, 7]) {
    const { err } = await run(s, { s: entry });
    assert.equal(err?.message, 'input "s": its element type (string) has no fixed width, so a typed array cannot hold it');
  }
});

test('the strings are read once, when Run is called: a later getter that changes the array changes nothing', async () => {
  const names = ['cat', 'dog'];
  let reads = 0;
  Object.defineProperty(names, 1, { get: () => (reads++, 'dog'), enumerable: true });
  const inputs = {
    name: { data: names, shape: [2] },
    code_in: {
      get data() {
        names.length = 0;
        names.push('horse', 'horse');
        return new BigInt64Array([0n]);
      },
      shape: [1],
    },
  };
  const out = await ok(open('label_encoder.onnx'), inputs);
  assert.equal(reads, 1);
  assert.deepEqual([...new BigInt64Array(out.code)], [0n, 1n]);
});

test('ZipMap with string labels: a float32 matrix whose columns follow the sorted keys, beside the labels and the probabilities', async () => {
  const s = open('zipmap_classifier.onnx');
  // Each row makes one class win: zebra, ant, moth (the model's order).
  const out = await ok(s, { features: { data: new Float32Array([3, 0, 0, 3, -2, -2]), shape: [3, 2] } });
  assert.deepEqual(Object.keys(out), ['label', 'output_probability', 'probabilities']);
  assert.deepEqual(stringsOf(out.label), ['zebra', 'ant', 'moth']);
  const sorted = [...ZIPMAP_LABELS].sort();
  assert.deepEqual(keysOf(out.output_probability), sorted);
  assert.deepEqual(shapeOf(out.output_probability), [3, 3]);
  const probabilities = new Float32Array(out.probabilities);
  const matrix = new Float32Array(out.output_probability);
  const maps = mapsOf(out.output_probability);
  assert.equal(maps.length, 3);
  for (let row = 0; row < 3; row++) {
    for (const [column, key] of sorted.entries()) {
      const expected = probabilities[row * 3 + ZIPMAP_LABELS.indexOf(key)];
      assert.equal(matrix[row * 3 + column], expected);
      assert.equal(maps[row].get(key), expected);
    }
    assert.equal(ZIPMAP_LABELS[probabilities.subarray(row * 3, row * 3 + 3).indexOf(Math.max(...probabilities.subarray(row * 3, row * 3 + 3)))], stringsOf(out.label)[row]);
  }
  // No rows: an empty label list and an empty matrix.
  const none = await ok(s, { features: { data: new Float32Array(0), shape: [0, 2] } });
  assert.deepEqual(stringsOf(none.label), []);
  assert.deepEqual(shapeOf(none.output_probability), [0, 0]);
  assert.deepEqual(keysOf(none.output_probability), []);
  assert.deepEqual(mapsOf(none.output_probability), []);
});

test('ZipMap with int64 labels: bigint keys in sorted order', async () => {
  const out = await ok(open('zipmap_int64.onnx'), { scores: { data: new Float32Array([0.5, 0.25, 0.125, 1, 2, 3]), shape: [2, 3] } });
  // The model's labels are 3, 1, 2.
  assert.deepEqual(keysOf(out.maps), [1n, 2n, 3n]);
  assert.deepEqual([...new Float32Array(out.maps)], [0.25, 0.125, 0.5, 2, 3, 1]);
  assert.deepEqual(mapsOf(out.maps)[1], new Map([[1n, 2], [2n, 3], [3n, 1]]));
});

test('a bag of words over StringNormalizer and Tokenizer counts each vocabulary word', async () => {
  const out = await ok(open('text_pipeline.onnx'), { text: { data: ['The cat sat', 'the DOG, the dog', ''], shape: [3] } });
  assert.deepEqual(TEXT_VOCABULARY, ['cat', 'dog', 'sat', 'the']);
  // "dog," is a token of its own: the tokenizer splits on spaces only.
  assert.deepEqual([...new Float32Array(out.counts)], [1, 0, 1, 1, 0, 1, 0, 2, 0, 0, 0, 0]);
});

test('what a buffer carries is hidden and fixed; copies, transfers and other buffers carry none', async () => {
  const out = await ok(open('zipmap_classifier.onnx'), { features: { data: new Float32Array([1, 2]), shape: [1, 2] } });
  for (const [buffer, name] of [[out.label, 'onnx-cpu-session.starts'], [out.output_probability, 'onnx-cpu-session.keys']]) {
    const key = Symbol.for(name);
    assert.deepEqual(Reflect.ownKeys(buffer).filter((k) => k === key), [key]);
    assert.deepEqual(Object.keys(buffer), []);
    const carried = Object.getOwnPropertyDescriptor(buffer, key);
    assert.equal(carried.enumerable || carried.writable || carried.configurable, false);
  }
  assert.ok(Object.isFrozen(Object.getOwnPropertyDescriptor(out.output_probability, Symbol.for('onnx-cpu-session.keys')).value));
  const cases = [
    [() => stringsOf(structuredClone(out.label)), /carries no string boundaries/],
    [() => stringsOf(out.probabilities), /carries no string boundaries/],
    [() => keysOf(out.label), /carries no keys/],
    [() => mapsOf(new Float32Array(3)), /got Float32Array/],
  ];
  for (const [call, message] of cases) assert.throws(call, { name: 'TypeError', message });
  const moved = structuredClone(out.label, { transfer: [out.label] });
  assert.throws(() => stringsOf(out.label), { name: 'TypeError', message: /transferred away/ });
  assert.equal(moved.byteLength, 'ant'.length);
});

test('types are named in words beside the unchanged descriptions', () => {
  // [fixture, inputs or outputs, name, description, words]
  const CASES = [
    ['bool_half.onnx', 'inputs', 'flag', { name: 'flag', type: 0, shape: [4] }, 'bool'],
    ['bool_half.onnx', 'inputs', 'half', { name: 'half', type: 0, shape: [4] }, 'float16'],
    ['add.onnx', 'inputs', 'a', { name: 'a', type: 1, shape: [2, 3] }, 'float'],
    ['string_input.onnx', 'inputs', 's', { name: 's', type: 0, shape: [-1] }, 'string'],
    ['zipmap_classifier.onnx', 'outputs', 'output_probability', { name: 'output_probability', type: 0, shape: [] }, 'sequence of map(string, float)'],
    ['zipmap_int64.onnx', 'outputs', 'maps', { name: 'maps', type: 0, shape: [] }, 'sequence of map(int64, float)'],
    ['non_tensor_inputs.onnx', 'inputs', 'seq', { name: 'seq', type: 0, shape: [] }, 'sequence of tensor(float)'],
    ['non_tensor_inputs.onnx', 'inputs', 'opt', { name: 'opt', type: 0, shape: [] }, 'optional tensor(float)'],
    ['non_tensor_inputs.onnx', 'inputs', 'map', { name: 'map', type: 0, shape: [] }, 'map(int64, float)'],
    ['non_tensor_inputs.onnx', 'inputs', 'sparse', { name: 'sparse', type: 1, shape: [2] }, 'sparse tensor(float)'],
  ];
  for (const [model, side, name, description, words] of CASES) {
    const s = open(model);
    const node = (side === 'inputs' ? s.GetInputsInfo() : s.GetOutputsInfo())[name];
    assert.deepEqual(node, description, `${model} ${name}`);
    assert.deepEqual(Object.keys(node), ['name', 'type', 'shape']);
    assert.equal(kindOf(node), words, `${model} ${name}`);
  }
  assert.equal(kindOf({ name: 'x', type: 1, shape: [] }), undefined);
});

test('a sequence of tensors keeps failing the run by name', async () => {
  const { err } = await run(open('sequence.onnx'), { x: { data: new Float32Array([1, 2]) } });
  assert.equal(err?.message, 'output "seq": it is not a tensor, so it has no bytes to deliver');
});

const localeSkip = process.platform !== 'linux' && 'locales are looked up this way on Linux only';

test('a model asking for a missing locale fails to load with what to do about it', { skip: localeSkip }, () => {
  assert.throws(() => open('locale_missing.onnx'), (err) => {
    assert.match(err.message, /^the model's StringNormalizer asks for the locale "qz_QZ\.UTF-8", which this system does not have\. /);
    for (const way of ['apt-get install locales', '"qz_QZ.UTF-8 UTF-8" to /etc/locale.gen', 'localedef -i qz_QZ -f UTF-8 DIR/qz_QZ.UTF-8', 'LOCPATH=DIR', 'its "locale" attribute, such as C.UTF-8']) {
      assert.ok(err.message.includes(way), `${way} in ${err.message}`);
    }
    assert.match(err.message, /The engine's message: .*Failed to construct locale with name:qz_QZ\.UTF-8/);
    return true;
  });
});

// The advice's localedef way, followed: en_US.UTF-8 made into a folder, and the model that asks for
// it by default loads in a process started with LOCPATH there.
const localedef = spawnSync('localedef', ['--help'], { encoding: 'utf8' });
const localedefSkip = localeSkip || ((localedef.error || !fs.existsSync('/usr/share/i18n/locales/en_US')) && 'needs localedef and the en_US locale source (Debian package locales)');
test('LOCPATH to a locale made with localedef lets a StringNormalizer model load', { skip: localedefSkip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-locale-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // localedef runs without any preloaded sanitizer runtime the suite may carry.
  const { LD_PRELOAD, ...plainEnv } = process.env;
  const made = spawnSync('localedef', ['-i', 'en_US', '-f', 'UTF-8', path.join(dir, 'en_US.UTF-8')], { encoding: 'utf8', env: plainEnv });
  assert.equal(made.status, 0, made.stderr);
  const script = `
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const { stringsOf } = require(${JSON.stringify(require.resolve('../lib/tensor.js'))});
    new OrtSession(${JSON.stringify(fixture('locale_default.onnx'))}).Run({ text: { data: ['ÀB c'], shape: [1] } },
      (err, out) => console.log(err ? err.message : JSON.stringify(stringsOf(out.lower))));
  `;
  const child = await runNode(script, { env: { LOCPATH: dir }, timeout: 30000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), '["àb c"]');
});

test('a worker thread runs a string model and posts the strings back', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { OrtSession } = require(workerData.addonPath);
    const { stringsOf, keysOf } = require(workerData.tensor);
    const s = new OrtSession(workerData.model);
    s.Run({ features: { data: new Float32Array([0, 5]), shape: [1, 2] } }, (err, out) =>
      parentPort.postMessage(err ? err.message : { labels: stringsOf(out.label), keys: keysOf(out.output_probability) }));
  `, { eval: true, workerData: { addonPath, tensor: require.resolve('../lib/tensor.js'), model: fixture('zipmap_classifier.onnx') } });
  const [message] = await Promise.all([new Promise((resolve) => worker.once('message', resolve)), new Promise((resolve) => worker.once('exit', resolve))]);
  assert.deepEqual(message, { labels: ['ant'], keys: ['ant', 'moth', 'zebra'] });
});

test('a session collected with string and map outputs in flight delivers them', async () => {
  const script = `
    const { OrtSession } = require(${JSON.stringify(addonPath)});
    const { stringsOf, mapsOf } = require(${JSON.stringify(require.resolve('../lib/tensor.js'))});
    let ref;
    const results = [];
    (function start() {
      const s = new OrtSession(${JSON.stringify(fixture('zipmap_classifier.onnx'))});
      ref = new WeakRef(s);
      const rows = 20000;
      const features = new Float32Array(rows * 2).map((_, i) => (i % 7) - 3);
      for (let i = 0; i < 4; i++) {
        s.Run({ features: { data: features, shape: [rows, 2] } }, (err, out) => {
          results.push(err ? err.message : [stringsOf(out.label).length, mapsOf(out.output_probability).length, out.probabilities.byteLength]);
          if (results.length === 4) console.log(JSON.stringify({ collected: ref.deref() === undefined, results }));
        });
      }
    })();
    setImmediate(function collect() { global.gc(); if (ref.deref() !== undefined) setImmediate(collect); });
  `;
  const child = await runNode(script, { flags: ['--expose-gc'], timeout: 60000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { collected: true, results: new Array(4).fill([20000, 20000, 20000 * 3 * 4]) });
});
