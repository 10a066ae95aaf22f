'use strict';
// Helpers that sit beside the add-on: decoding an output's ArrayBuffer by its element-type code,
// and a promise form of OrtSession#Run. Plain JavaScript; the add-on's exports are not touched.

// The element-type codes the add-on uses for an input's "type" and a node's "type".
// 0 (no code) stands for every other engine type: bool, float16, string, non-tensor values, ...
const TensorDataType = Object.freeze({
  FLOAT: 1,
  DOUBLE: 2,
  INT32: 3,
  UINT32: 4,
  INT16: 5,
  UINT16: 6,
  INT8: 7,
  UINT8: 8,
  INT64: 9,
  UINT64: 10,
});

const ARRAY_TYPES = [
  undefined,
  Float32Array,
  Float64Array,
  Int32Array,
  Uint32Array,
  Int16Array,
  Uint16Array,
  Int8Array,
  Uint8Array,
  BigInt64Array,
  BigUint64Array,
];

const TYPE_NAMES = [
  undefined,
  'float32',
  'float64',
  'int32',
  'uint32',
  'int16',
  'uint16',
  'int8',
  'uint8',
  'int64',
  'uint64',
];

function describeCode(code) {
  if (typeof code === 'string') return JSON.stringify(code);
  if (typeof code === 'bigint') return `${code}n`;
  return String(code);
}

function checkCode(code) {
  if (Number.isInteger(code) && code >= 1 && code <= 10) return code;
  if (code === 0) {
    throw new TypeError(
      'element type code 0 has no typed array: the engine type has no code here (bool, float16, string, a non-tensor value, ...); read the bytes with a Uint8Array or DataView'
    );
  }
  throw new TypeError(`unknown element type code ${describeCode(code)}: the codes are the integers 1 to 10`);
}

// The typed-array constructor whose elements have the layout of the given code's elements.
function arrayTypeFor(code) {
  return ARRAY_TYPES[checkCode(code)];
}

// A short name of the element type of a code ("float32", ..., "uint64"), or undefined when the
// value is not one of the ten codes.
function typeName(code) {
  return Number.isInteger(code) ? TYPE_NAMES[code] : undefined;
}

// A typed array of the code's element type over the whole buffer (a view: nothing is copied).
function toTypedArray(buffer, code) {
  const ArrayType = arrayTypeFor(code);
  if (!(buffer instanceof ArrayBuffer)) {
    const kind = buffer === null ? 'null' : typeof buffer === 'object' ? buffer.constructor?.name ?? 'object' : typeof buffer;
    throw new TypeError(`expected an ArrayBuffer (an output of OrtSession#Run), got ${kind}`);
  }
  const size = ArrayType.BYTES_PER_ELEMENT;
  if (buffer.byteLength % size !== 0) {
    throw new RangeError(
      `a buffer of ${buffer.byteLength} bytes cannot hold ${TYPE_NAMES[code]} elements: its length is not a multiple of ${size}`
    );
  }
  return new ArrayType(buffer);
}

// OrtSession#Run as a promise: resolves with the outputs object, rejects with the Error the
// callback receives. A synchronous throw of Run (a missing inputs object, a bad "type" or
// "shape", ...) becomes a rejection as well.
function runAsync(session, inputs) {
  return new Promise((resolve, reject) => {
    session.Run(inputs, (err, outputs) => (err ? reject(err) : resolve(outputs)));
  });
}

module.exports = { TensorDataType, arrayTypeFor, typeName, toTypedArray, runAsync };
