'use strict';
// Deterministic FLOAT inputs for a session, the same numbers bench/native_baseline.cc builds:
// element i of the input whose name has byte sum `seed` is ((i + seed) * 2654435761 mod 2^32) / 2^32 - 0.5.

function nameSeed(name) {
  let seed = 0;
  for (const byte of Buffer.from(name, 'utf8')) seed += byte;
  return seed;
}

function fill(array, seed) {
  for (let i = 0; i < array.length; i++) array[i] = (Math.imul(i + seed, 2654435761) >>> 0) / 4294967296 - 0.5;
  return array;
}

// Builds { inputs, dimArgs } for a session: `dims` gives the shape of inputs with open dimensions
// (name -> array); dimArgs are the matching --dim arguments of the native baseline.
function inputsFor(session, dims = {}) {
  const inputs = {};
  const dimArgs = [];
  for (const [name, info] of Object.entries(session.GetInputsInfo())) {
    if (info.type !== 1) throw new Error(`input ${name} is not FLOAT (type ${info.type})`);
    const shape = dims[name] || info.shape;
    if (shape.some((d) => d < 0)) throw new Error(`input ${name} has an open dimension: give its shape`);
    const count = shape.reduce((a, b) => a * b, 1);
    inputs[name] = { data: fill(new Float32Array(count), nameSeed(name)), type: 1, shape };
    if (dims[name]) dimArgs.push('--dim', `${name}=${shape.join(',')}`);
  }
  return { inputs, dimArgs };
}

// Sum of the elements of the first output (ascending name order), read as float, in order:
// the checksum the native baseline prints.
function checksum(outputs) {
  const first = Object.keys(outputs)[0];
  const values = new Float32Array(outputs[first]);
  let sum = 0;
  for (let i = 0; i < values.length; i++) sum += values[i];
  return sum;
}

module.exports = { inputsFor, checksum, fill, nameSeed };
