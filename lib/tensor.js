'use strict';
// Helpers that sit beside the add-on: decoding an output's ArrayBuffer by its element-type code,
// the actual shape each output carries, the strings of a string output and the keys of a matrix of
// maps, the words for a node's type, and a promise form of OrtSession#Run. Plain JavaScript;
// the add-on's exports are not touched. Values are told apart with util.types, never instanceof:
// the add-on's buffers belong to the realm that loaded it, and the helpers may run in another (a
// vm context, as test runners use).

const { isArrayBuffer } = require('node:util').types;
const { Buffer, isAscii } = require('node:buffer');

// The element types the helpers decode, one row each: the add-on's code for it (0 where it has
// none), its key in TensorDataType, its short name and the typed array with its element layout.
// float16 has no code and its array exists only on hosts that have Float16Array.
const ELEMENT_TYPES = [
  [1, 'FLOAT', 'float32', Float32Array],
  [2, 'DOUBLE', 'float64', Float64Array],
  [3, 'INT32', 'int32', Int32Array],
  [4, 'UINT32', 'uint32', Uint32Array],
  [5, 'INT16', 'int16', Int16Array],
  [6, 'UINT16', 'uint16', Uint16Array],
  [7, 'INT8', 'int8', Int8Array],
  [8, 'UINT8', 'uint8', Uint8Array],
  [9, 'INT64', 'int64', BigInt64Array],
  [10, 'UINT64', 'uint64', BigUint64Array],
  [0, undefined, 'float16', globalThis.Float16Array],
];
const CODED = ELEMENT_TYPES.filter(([code]) => code !== 0);
const BY_CODE = new Map(CODED.map(([code, , name, ArrayType]) => [code, { name, ArrayType }]));

// The element-type codes the add-on uses for an input's "type" and a node's "type".
// 0 (no code) stands for every other engine type: bool, float16, string, non-tensor values, ...
const TensorDataType = Object.freeze(Object.fromEntries(CODED.map(([code, key]) => [key, code])));

// Float16Array where the host has one; elsewhere float16 elements are read as their bits.
const FLOAT16 = ELEMENT_TYPES.find(([, , name]) => name === 'float16')[3] ?? Uint16Array;

function describeCode(code) {
  if (typeof code === 'string') return JSON.stringify(code);
  if (typeof code === 'bigint') return `${code}n`;
  return String(code);
}

function checkCode(code) {
  if (BY_CODE.has(code)) return code;
  if (code === 0) {
    throw new TypeError(
      'element type code 0 has no typed array: the engine type has no code here (bool, float16, string, a non-tensor value, ...); read the bytes with a Uint8Array or DataView'
    );
  }
  throw new TypeError(`unknown element type code ${describeCode(code)}: the codes are the integers 1 to 10`);
}

// The typed-array constructor whose elements have the layout of the given code's elements; for
// 'float16' (a type without a code), Float16Array, or Uint16Array where the host lacks it.
function arrayTypeFor(code) {
  if (code === 'float16') return FLOAT16;
  return BY_CODE.get(checkCode(code)).ArrayType;
}

// A short name of the element type of a code ("float32", ..., "uint64"), or undefined when the
// value is not one of the ten codes.
function typeName(code) {
  return BY_CODE.get(code)?.name;
}

// What a value is, for messages: 'null', its constructor's name for an object, else its type.
const valueKind = (value) =>
  value === null ? 'null' : typeof value === 'object' ? value.constructor?.name ?? 'object' : typeof value;

// A typed array of the code's element type over the whole buffer (a view: nothing is copied).
// 'float16' in place of a code decodes a float16 output (arrayTypeFor).
function toTypedArray(buffer, code) {
  const ArrayType = arrayTypeFor(code);
  if (!isArrayBuffer(buffer)) {
    throw new TypeError(`expected an ArrayBuffer (an output of OrtSession#Run), got ${valueKind(buffer)}`);
  }
  const size = ArrayType.BYTES_PER_ELEMENT;
  if (buffer.byteLength % size !== 0) {
    throw new RangeError(
      `a buffer of ${buffer.byteLength} bytes cannot hold ${BY_CODE.get(code)?.name ?? code} elements: its length is not a multiple of ${size}`
    );
  }
  return new ArrayType(buffer);
}

// The key under which the add-on puts each output's actual dimensions on its ArrayBuffer, in a
// property that is not enumerable, writable or configurable: their decimal text ("2,7", "" for a
// scalar), made into numbers here, only when asked. A registered symbol, so every copy of this file
// (a bundle, a worker) finds the same key.
const SHAPE = Symbol.for('onnx-cpu-session.shape');

// The form the add-on writes: decimal dimensions without sign or leading zeros, comma-separated.
const SHAPE_TEXT = /^(?:(?:0|[1-9][0-9]*)(?:,(?:0|[1-9][0-9]*))*)?$/;

// A buffer whose bytes went elsewhere (postMessage with a transfer list, ArrayBuffer#transfer):
// its own properties stay, its contents do not. Hosts without ArrayBuffer#detached refuse a view
// over such a buffer.
function isDetached(buffer) {
  if (typeof buffer.detached === 'boolean') return buffer.detached;
  if (buffer.byteLength > 0) return false;
  try {
    new Uint8Array(buffer);
    return false;
  } catch {
    return true;
  }
}

// The actual dimensions of an output as OrtSession#Run delivered it, a fresh array of numbers:
// [] for a scalar, [0, 3] for an empty output. Throws a TypeError for any other value, such as a
// buffer the program made, or one that was copied (structuredClone, postMessage: the bytes travel,
// the shape does not) or transferred away, and for a buffer whose shape property was not written
// by the add-on (anything but a list of non-negative integers).
function shapeOf(buffer) {
  const carried = isArrayBuffer(buffer) ? Object.getOwnPropertyDescriptor(buffer, SHAPE) : undefined;
  if (!carried || typeof carried.value !== 'string') {
    const what = isArrayBuffer(buffer) ? 'an ArrayBuffer that carries no shape' : valueKind(buffer);
    throw new TypeError(
      `expected an output of OrtSession#Run, got ${what}: only the buffers a run delivers carry their shape (a copy made by structuredClone or postMessage does not); take the shape before copying, or read the declared one from GetOutputsInfo()`
    );
  }
  if (isDetached(buffer)) {
    throw new TypeError('this output was transferred away (its ArrayBuffer is detached): take its shape before transferring it');
  }
  const dims = carried.value === '' ? [] : carried.value.split(',').map(Number);
  if (!SHAPE_TEXT.test(carried.value) || !dims.every(Number.isSafeInteger)) {
    throw new TypeError(
      `this ArrayBuffer's shape property (${JSON.stringify(carried.value.slice(0, 64))}) is not a list of non-negative integers: it was not written by OrtSession#Run`
    );
  }
  return dims;
}

// What the add-on carries beside a string output (each string's first byte, in decimal: "0,5,5")
// and beside a matrix of maps (its columns' keys, a frozen array), and on each record of
// GetInputsInfo()/GetOutputsInfo() (its type in words), hidden as the shape is.
const STARTS = Symbol.for('onnx-cpu-session.starts');
const KEYS = Symbol.for('onnx-cpu-session.keys');
const KIND = Symbol.for('onnx-cpu-session.kind');

function carried(buffer, key, what, helper) {
  const found = isArrayBuffer(buffer) ? Object.getOwnPropertyDescriptor(buffer, key) : undefined;
  if (!found) {
    const got = isArrayBuffer(buffer) ? `an ArrayBuffer that carries no ${what}` : valueKind(buffer);
    throw new TypeError(
      `expected ${helper === 'stringsOf' ? 'a string output' : 'an output of a sequence of maps'} of OrtSession#Run, got ${got}: only the buffers a run delivers carry their ${what} (a copy made by structuredClone or postMessage does not); call ${helper} before copying`
    );
  }
  if (isDetached(buffer)) {
    throw new TypeError(`this output was transferred away (its ArrayBuffer is detached): call ${helper} before transferring it`);
  }
  return found.value;
}

// The strings of a string output, in order (row-major, as the shape lays them out): a fresh array.
// Bytes that are not UTF-8 become U+FFFD, as TextDecoder makes them.
function stringsOf(buffer) {
  const text = carried(buffer, STARTS, 'string boundaries', 'stringsOf');
  if (text === '') return [];
  const starts = text.split(',');
  const bytes = Buffer.from(buffer);
  const strings = new Array(starts.length);
  // ASCII text (where the host can tell) is decoded once, and each string is a slice of it: byte
  // offsets are character offsets there.
  const whole = typeof isAscii === 'function' && isAscii(bytes) ? bytes.toString('latin1') : undefined;
  for (let i = 0; i < starts.length; i++) {
    const start = Number(starts[i]);
    const end = i + 1 < starts.length ? Number(starts[i + 1]) : bytes.length;
    strings[i] = whole === undefined ? bytes.toString('utf8', start, end) : whole.slice(start, end);
  }
  return strings;
}

// The keys of an output that was a sequence of maps (ZipMap's probabilities), in the order of the
// matrix's columns, which is the keys' sorted order: strings, or bigints for int64 keys. A fresh
// array.
function keysOf(buffer) {
  return [...carried(buffer, KEYS, 'keys', 'keysOf')];
}

// The maps of such an output, one Map (key -> probability) per row, as the model made them.
function mapsOf(buffer) {
  const keys = carried(buffer, KEYS, 'keys', 'mapsOf');
  const [rows, columns] = shapeOf(buffer);
  const values = new Float32Array(buffer);
  return Array.from({ length: rows }, (_, row) => new Map(keys.map((key, column) => [key, values[row * columns + column]])));
}

// A record of GetInputsInfo() or GetOutputsInfo() in words: its element type for a tensor
// ("float", "double", "bool", "string", ...), its kind spelled out for anything else ("sequence of
// map(string, float)", "optional tensor(float)", ...); undefined for any other value.
function kindOf(node) {
  if (node === null || typeof node !== 'object') return undefined;
  const found = Object.getOwnPropertyDescriptor(node, KIND);
  return typeof found?.value === 'string' ? found.value : undefined;
}

// OrtSession#Run as a promise: resolves with the outputs object, rejects with the Error the
// callback receives. A synchronous throw of Run (a missing inputs object, a bad "type" or
// "shape", ...) becomes a rejection as well.
function runAsync(session, inputs) {
  return new Promise((resolve, reject) => {
    session.Run(inputs, (err, outputs) => (err ? reject(err) : resolve(outputs)));
  });
}

module.exports = { TensorDataType, arrayTypeFor, typeName, toTypedArray, shapeOf, stringsOf, keysOf, mapsOf, kindOf, runAsync };
