#!/usr/bin/env node
'use strict';
// Command-line runner: describes a model's inputs and outputs, or runs it (once, or N times to
// time it) on raw input files (text files' lines for string inputs) or on generated values,
// printing each output's actual shape, size, first values (strings, maps) and the time taken.
// Exit status: 0 done, 1 the engine (or the add-on) refused the model or the run, 2 bad arguments.
// `build` (a build from source, scripts/source-build/build-from-source.js) is what to run where no add-on
// loads, so it is handed on before the add-on is required.
if (process.argv[2] === 'build') process.exit(require('../scripts/source-build/build-from-source.js').command(process.argv.slice(3)));
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { OrtSession, __release__ } = require('..');
const { arrayTypeFor, shapeOf, toTypedArray, typeName, kindOf, stringsOf, keysOf, mapsOf } = require('../lib/tensor.js');

const EXAMPLE_MODEL = path.join(__dirname, '..', 'models', 'classifier.onnx');
const DEFAULT_VALUES = 8;

const USAGE = `usage: onnx-cpu-session [describe|run] [MODEL] [options]
       onnx-cpu-session build

  describe [MODEL] [--json]
      Print the model's inputs and outputs: name, element type (or kind: a sequence, a map),
      declared shape (? = open).
  run [MODEL] [--input NAME=FILE]... [--shape NAME=D1,D2,...]... [--values N] [--repeat N] [--json]
      Run the model once and print each output's actual shape, its size, its first N values
      (default ${DEFAULT_VALUES}) and the time taken. An input given by --input is read from FILE
      as raw bytes of the input's declared element type (a string input: FILE's lines, one
      string each); every other input gets generated values. The shape of an input is its declared shape, or the one given by --shape (needed
      where the model leaves a dimension open). --repeat N runs it N times, one after another,
      and prints the median time and the spread (fastest, slowest).

  build
      Build the add-on from source into this package's build/ folder (Linux with glibc);
      see onnx-cpu-session build --help.

  Without a command, run. Without MODEL, the example model the package ships
  (models/classifier.onnx).

  -h, --help   print this text
  --version    print the package's version and the engine's`;

// A bad command line, or an argument that does not fit the model: shown with the usage text, exit
// status 2.
class UsageError extends Error {}
const modelMismatch = (message) => new UsageError(message);

// The runner's options as parseArgs reads them. --values may be given more than once, like
// --input and --shape: each one is checked, the last one counts.
const OPTIONS = {
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
  json: { type: 'boolean' },
  input: { type: 'string', multiple: true },
  shape: { type: 'string', multiple: true },
  values: { type: 'string', multiple: true },
  repeat: { type: 'string', multiple: true },
};

// parseArgs lets through words this runner refuses ("--", which ends the options for parseArgs;
// single-dash words such as "-hh" or "-json", for parseArgs a group of one-letter options), and
// without `tokens` (Node.js 18.7) it does not tell in which order the options came, which decides
// the fault named when there are several. This pass over the words gives both: the index of the
// first word that is not one of the options above (-1 if none), and the value-taking options typed
// before it, in order. Like parseArgs, it takes the word after a lone --input, --shape, --values or
// --repeat as that option's value, whatever the word looks like.
function optionWords(argv) {
  const order = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-' || !arg.startsWith('-')) continue;
    const name = arg === '-h' ? 'help' : arg.startsWith('--') ? arg.slice(2).split('=')[0] : '';
    if (!Object.hasOwn(OPTIONS, name)) return { order, unknown: i };
    if (OPTIONS[name].type === 'string') {
      order.push(name);
      if (!arg.includes('=')) i++;
    }
  }
  return { order, unknown: -1 };
}

function parseArguments(argv) {
  const { order, unknown } = optionWords(argv);
  // Not strict: strict parsing refuses what the runner takes and judges itself, a value that starts
  // with '-' (--values -3 is named as a bad count, --shape -x=1 as an input the model lacks) and a
  // value given to a flag (--json=x is --json); unknown options have been found above.
  const { values, positionals } = parseArgs({
    args: unknown < 0 ? argv : argv.slice(0, unknown),
    options: OPTIONS,
    strict: false,
    allowPositionals: true,
  });
  const options = {
    command: 'run',
    model: undefined,
    inputs: new Map(),
    shapes: new Map(),
    values: DEFAULT_VALUES,
    repeat: 1,
    json: values.json !== undefined,
    help: values.help !== undefined,
    version: values.version !== undefined,
  };
  const taken = { input: 0, shape: 0, values: 0, repeat: 0 };
  for (const name of order) {
    const text = values[name][taken[name]++];
    if (typeof text !== 'string') throw new UsageError(`--${name} needs a value`); // the last word, alone
    if (name === 'input') {
      const [input, file] = splitAssignment(text, '--input', 'NAME=FILE');
      options.inputs.set(input, file);
    } else if (name === 'shape') {
      const [input, dims] = splitAssignment(text, '--shape', 'NAME=D1,D2,...');
      options.shapes.set(input, parseShape(input, dims));
    } else {
      const count = Number(text);
      const least = name === 'repeat' ? 1 : 0;
      if (!/^\d+$/.test(text) || !Number.isSafeInteger(count) || count < least) {
        throw new UsageError(`--${name} needs a count${least ? ` from ${least} up` : ''}, got "${text}"`);
      }
      options[name] = count;
    }
  }
  if (unknown >= 0) {
    const word = argv[unknown];
    throw new UsageError(`unknown option ${word.startsWith('--') ? word.split('=')[0] : word}`);
  }
  if (positionals.length > 0 && (positionals[0] === 'describe' || positionals[0] === 'run')) options.command = positionals.shift();
  else if (positionals.length > 0 && !positionals[0].endsWith('.onnx') && !fs.existsSync(positionals[0])) {
    throw new UsageError(`unknown command "${positionals[0]}"`);
  }
  if (positionals.length > 1) throw new UsageError(`one model at a time (got ${positionals.join(', ')})`);
  options.model = positionals[0] ?? EXAMPLE_MODEL;
  if (options.command === 'describe' && (options.inputs.size > 0 || options.shapes.size > 0 || taken.repeat > 0)) {
    throw new UsageError('--input, --shape and --repeat belong to run');
  }
  return options;
}

function splitAssignment(text, flag, form) {
  const eq = text.indexOf('=');
  if (eq <= 0) throw new UsageError(`${flag} takes ${form}, got "${text}"`);
  return [text.slice(0, eq), text.slice(eq + 1)];
}

function parseShape(name, text) {
  if (text.trim() === '') return []; // a scalar
  return text.split(',').map((part) => {
    const dim = Number(part.trim());
    if (!/^\s*\d+\s*$/.test(part) || !Number.isSafeInteger(dim) || dim > 2 ** 31 - 1) {
      throw new UsageError(`--shape ${name}: "${part}" is not a dimension (a whole number from 0 up)`);
    }
    return dim;
  });
}

const showShape = (shape) => `[${shape.map((d) => (d < 0 ? '?' : String(d))).join(', ')}]`;
// A node's element type: the code's short name ("float32"), else its type or kind in words as the
// add-on names it ("bool", "string", "sequence of map(string, float)").
const showType = (info) => typeName(info.type) ?? kindOf(info) ?? 'other (no code)';
const isKnown = (shape) => shape.every((d) => d >= 0);
const elementCount = (shape) => shape.reduce((n, d) => n * d, 1);

// A path into a zip archive (Yarn Plug'n'Play keeps packages zipped, the shipped model too) is
// read through fs, which Plug'n'Play serves from the archive, and the model's bytes are passed:
// the engine opens paths itself and cannot look inside the archive.
function loadSession(model) {
  if (/\.zip[\\/]/.test(path.resolve(model))) return new OrtSession(fs.readFileSync(model));
  return new OrtSession(model); // the engine's own text on failure
}

function describe(options) {
  const session = loadSession(options.model);
  const inputs = session.GetInputsInfo();
  const outputs = session.GetOutputsInfo();
  if (options.json) {
    process.stdout.write(`${JSON.stringify({ model: options.model, inputs, outputs }, null, 2)}\n`);
    return;
  }
  const rows = [['kind', 'name', 'type', 'shape']];
  for (const [kind, nodes] of [['input', inputs], ['output', outputs]]) {
    for (const node of Object.values(nodes)) rows.push([kind, node.name, showType(node), showShape(node.shape)]);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((row) => row[c].length)));
  const lines = rows.map((row) => row.map((cell, c) => (c === row.length - 1 ? cell : cell.padEnd(widths[c]))).join('  '));
  process.stdout.write(`model: ${options.model}\n${lines.join('\n')}\n`);
}

// Deterministic values, the same on every run: small whole numbers for the integer types, a
// ramp between -1 and 1 for the floating-point ones.
function generated(ArrayType, count) {
  const array = new ArrayType(count);
  for (let i = 0; i < count; i++) {
    if (ArrayType === Float32Array || ArrayType === Float64Array) array[i] = ((i % 17) - 8) / 8;
    else if (ArrayType === BigInt64Array || ArrayType === BigUint64Array) array[i] = BigInt(i % 16);
    else array[i] = i % 16;
  }
  return array;
}

function prepareInputs(session, options) {
  const declared = session.GetInputsInfo();
  for (const name of [...options.inputs.keys(), ...options.shapes.keys()]) {
    if (!Object.hasOwn(declared, name)) {
      const known = Object.keys(declared).join(', ') || 'none';
      throw modelMismatch(`the model has no input "${name}" (its inputs: ${known})`);
    }
  }
  const inputs = {};
  const sources = {};
  for (const info of Object.values(declared)) {
    const name = info.name;
    const file = options.inputs.get(name);
    const text = kindOf(info) === 'string' && file !== undefined ? readLines(name, file) : undefined;
    let shape = options.shapes.get(name) ?? info.shape;
    // One open dimension of a string input is the file's number of lines.
    if (text && !options.shapes.has(name) && shape.filter((d) => d < 0).length === 1) {
      const known = elementCount(shape.filter((d) => d >= 0));
      if (known > 0 && text.length % known === 0) shape = shape.map((d) => (d < 0 ? text.length / known : d));
    }
    if (!isKnown(shape)) {
      throw modelMismatch(`input "${name}" has the open shape ${showShape(info.shape)}: give its shape with --shape ${name}=${info.shape.map((d) => (d < 0 ? 1 : d)).join(',')}`);
    }
    if (text) {
      if (text.length !== elementCount(shape)) {
        throw modelMismatch(`--input ${name}: ${file} holds ${text.length} lines, but string ${showShape(shape)} needs ${elementCount(shape)}`);
      }
      inputs[name] = { data: text, shape };
      sources[name] = file;
    } else if (file !== undefined) {
      let bytes;
      try {
        bytes = fs.readFileSync(file);
      } catch (err) {
        throw modelMismatch(`--input ${name}: cannot read ${file}: ${err.message}`);
      }
      if (info.type !== 0) {
        const needed = elementCount(shape) * arrayTypeFor(info.type).BYTES_PER_ELEMENT;
        if (bytes.length !== needed) {
          throw modelMismatch(`--input ${name}: ${file} holds ${bytes.length} bytes, but ${showType(info)} ${showShape(shape)} needs ${needed}`);
        }
      }
      // The bytes go to the engine as they are, read as the input's declared element type.
      inputs[name] = { data: new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length), shape };
      sources[name] = file;
    } else {
      if (info.type === 0) {
        throw modelMismatch(`input "${name}" has an element type without a code, so no values can be generated for it: give it with --input ${name}=FILE`);
      }
      inputs[name] = { data: generated(arrayTypeFor(info.type), elementCount(shape)), shape };
      sources[name] = 'generated';
    }
  }
  return { inputs, sources, declared };
}

// A string input's lines: the file's UTF-8 text split at each line end (\n or \r\n); a last line
// end closes the last line and starts none.
function readLines(name, file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw modelMismatch(`--input ${name}: cannot read ${file}: ${err.message}`);
  }
  if (text === '') return [];
  const lines = text.split(/\r?\n/);
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

function decode(buffer, code, limit, kind) {
  if (kind === 'string') {
    const strings = stringsOf(buffer);
    return { count: strings.length, unit: 'strings', values: strings.slice(0, limit) };
  }
  if (kind.startsWith('sequence of map(')) {
    const maps = mapsOf(buffer);
    return { count: maps.length, unit: 'maps', values: maps.slice(0, limit), keys: keysOf(buffer) };
  }
  const Float16 = arrayTypeFor('float16');
  if (code === 0 && kind === 'float16' && Float16 !== Uint16Array && buffer.byteLength % 2 === 0) {
    const array = toTypedArray(buffer, 'float16');
    return { count: array.length, unit: 'values', values: [...array.subarray(0, limit)], float16: true };
  }
  if (code === 0) {
    const bytes = new Uint8Array(buffer);
    return { count: bytes.length, unit: 'bytes', values: [...bytes.subarray(0, limit)] };
  }
  const ArrayType = arrayTypeFor(code);
  if (buffer.byteLength % ArrayType.BYTES_PER_ELEMENT !== 0) {
    const bytes = new Uint8Array(buffer);
    return { count: bytes.length, unit: 'bytes', values: [...bytes.subarray(0, limit)] };
  }
  const array = new ArrayType(buffer);
  return { count: array.length, unit: 'values', values: [...array.subarray(0, limit)] };
}

const showNumber = (v) => (typeof v === 'bigint' ? v.toString() : Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6))));
// A string quoted as JSON writes it; a map as { key: value, ... }, its keys in the matrix's order.
const showValue = (v) => {
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof Map) return `{${[...v].map(([key, value]) => `${typeof key === 'string' ? JSON.stringify(key) : key}: ${showNumber(value)}`).join(', ')}}`;
  return showNumber(v);
};

function run(options) {
  const session = loadSession(options.model);
  const { inputs, sources, declared } = prepareInputs(session, options);
  const outputsInfo = session.GetOutputsInfo();
  // The runs go one after another, each timed alone; the outputs shown are the last run's.
  const times = [];
  const once = () => {
    const started = process.hrtime.bigint();
    session.Run(inputs, (err, outputs) => {
      times.push(Number(process.hrtime.bigint() - started) / 1e6);
      if (err) {
        process.stderr.write(`onnx-cpu-session: ${err.message}\n`);
        process.exitCode = 1;
      } else if (times.length < options.repeat) {
        once();
      } else {
        print(outputs);
      }
    });
  };
  const print = (outputs) => {
    const sorted = [...times].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    const ms = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    const timing = { runs: sorted.length, median: ms, fastest: sorted[0], slowest: sorted[sorted.length - 1] };
    const report = {};
    const labels = {};
    for (const [name, buffer] of Object.entries(outputs)) {
      const info = outputsInfo[name];
      const { count, unit, values, keys } = decode(buffer, info.type, options.values, showType(info));
      // The shape the run gave this output, not the declared one with its open dimensions.
      report[name] = { type: info.type, shape: shapeOf(buffer), bytes: buffer.byteLength, count, unit, values, ...(keys && { keys }) };
      labels[name] = showType(info);
    }
    if (options.json) {
      const jsonValue = (v) => (typeof v === 'bigint' ? v.toString() : v instanceof Map ? [...v.values()] : v);
      const json = {
        model: options.model,
        inputs: Object.fromEntries(Object.entries(inputs).map(([name, entry]) => [name, { type: declared[name].type, shape: entry.shape, source: sources[name] }])),
        outputs: Object.fromEntries(Object.entries(report).map(([name, r]) => [name, { ...r, values: r.values.map(jsonValue), ...(r.keys && { keys: r.keys.map(jsonValue) }) }])),
        ms,
        ...(options.repeat > 1 && { times: timing }),
      };
      process.stdout.write(`${JSON.stringify(json, null, 2)}\n`);
      return;
    }
    const lines = [`model: ${options.model}`];
    for (const [name, entry] of Object.entries(inputs)) {
      lines.push(`input ${name}: ${showType(declared[name])} ${showShape(entry.shape)} from ${sources[name]}`);
    }
    for (const [name, r] of Object.entries(report)) {
      const more = r.count > r.values.length ? ', ...' : '';
      lines.push(`output ${name}: ${labels[name]} ${showShape(r.shape)}, ${r.bytes} bytes, ${r.count} ${r.unit}: [${r.values.map(showValue).join(', ')}${more}]`);
    }
    if (options.repeat > 1) {
      lines.push(`time: median ${ms.toFixed(3)} ms of ${timing.runs} runs (fastest ${timing.fastest.toFixed(3)} ms, slowest ${timing.slowest.toFixed(3)} ms)`);
    } else {
      lines.push(`time: ${ms.toFixed(3)} ms`);
    }
    process.stdout.write(`${lines.join('\n')}\n`);
  };
  once();
}

function main(argv) {
  let options;
  try {
    options = parseArguments(argv);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`onnx-cpu-session: ${err.message}\n\n${USAGE}\n`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  if (options.version) {
    // The engine's version is the one the platform packages ship, pinned in the targets table.
    const engine = require('../platforms/targets.json').engine.version;
    process.stdout.write(`onnx-cpu-session ${require('../package.json').version} (add-on ${__release__}), ONNX Runtime ${engine}\n`);
    return 0;
  }
  try {
    if (options.command === 'describe') describe(options);
    else run(options);
  } catch (err) {
    if (err instanceof UsageError) {
      process.stderr.write(`onnx-cpu-session: ${err.message}\n\n${USAGE}\n`);
      return 2;
    }
    process.stderr.write(`onnx-cpu-session: ${err.message}\n`);
    return 1;
  }
  return undefined;
}

const status = main(process.argv.slice(2));
if (status !== undefined) process.exitCode = status;
