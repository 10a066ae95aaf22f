'use strict';
// The command-line runner, run as a child process: describe (table and JSON), run on generated
// values and on raw input files, the shapes it needs, and its exit statuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { skipUnder } = require('./host');

const CLI = path.join(__dirname, '..', 'bin', 'onnx-cpu-session.js');
const fixture = (name) => path.join(__dirname, 'fixtures', name);

// Under Wine 10 the engine logs one line of its own at start-up, in UTF-16, before anything the
// runner prints ("... InitializeCpuInfo] Failed to calculate byte size for saving cpu info on
// windows ..."): left out, so that the runner's own text is what is checked.
const ENGINE_CPU_INFO_LINE = /^\x1b\[[0-9;]*m[^\n]*InitializeCpuInfo\][^\n]*\n/;
function cli(...args) {
  const result = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(result.error, undefined);
  let { stderr } = result;
  if (process.platform === 'win32') stderr = stderr.replace(/\0/g, '').replace(ENGINE_CPU_INFO_LINE, '');
  return { status: result.status, stdout: result.stdout, stderr };
}

function tempFiles(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const paths = {};
  for (const [name, bytes] of Object.entries(files)) {
    paths[name] = path.join(dir, `${name}.bin`);
    fs.writeFileSync(paths[name], bytes);
  }
  return paths;
}

const floats = (...values) => Buffer.from(Float32Array.from(values).buffer);

// The line the runner prints for one output: "output NAME: TYPE [SHAPE], N bytes, N values: [...]".
function outputLine(stdout, name) {
  const line = stdout.split('\n').find((l) => l.startsWith(`output ${name}: `));
  assert.ok(line, `no line for output ${name} in:\n${stdout}`);
  return line;
}

test('describe prints every input and output as a table row, in byte order of the names', () => {
  const { status, stdout, stderr } = cli('describe', fixture('names.onnx'));
  assert.equal(status, 0, stderr);
  const rows = stdout.trim().split('\n').slice(2).map((line) => line.trim().split(/\s+/));
  assert.deepEqual(rows, [
    ['input', '2', 'float32', '[1]'],
    ['input', '10', 'float32', '[1]'],
    ['input', 'B', 'float32', '[1]'],
    ['input', 'a', 'float32', '[1]'],
    ['input', 'b', 'float32', '[1]'],
    ['output', '4', 'float32', '[1]'],
    ['output', '30', 'float32', '[1]'],
    ['output', 'X', 'float32', '[1]'],
    ['output', 'x', 'float32', '[1]'],
    ['output', 'y', 'float32', '[1]'],
  ]);
});

const DESCRIBE_JSON = [
  ['dynamic.onnx', { x: { name: 'x', type: 1, shape: [-1, 3] } }, { y: { name: 'y', type: 1, shape: [-1, 3] } }],
  ['scalar.onnx', { s: { name: 's', type: 1, shape: [] } }, { t: { name: 't', type: 1, shape: [] } }],
  [
    'bool_half.onnx',
    { flag: { name: 'flag', type: 0, shape: [4] }, half: { name: 'half', type: 0, shape: [4] } },
    { half_out: { name: 'half_out', type: 0, shape: [4] }, not_flag: { name: 'not_flag', type: 0, shape: [4] } },
  ],
  ['sequence.onnx', { x: { name: 'x', type: 1, shape: [2] } }, { seq: { name: 'seq', type: 0, shape: [] } }],
];
for (const [model, inputs, outputs] of DESCRIBE_JSON) {
  test(`describe --json gives the descriptions of ${model}`, () => {
    const { status, stdout, stderr } = cli('describe', fixture(model), '--json');
    assert.equal(status, 0, stderr);
    assert.deepEqual(JSON.parse(stdout), { model: fixture(model), inputs, outputs });
  });
}

test('describe names every element type and spells out the kinds that are not tensors', () => {
  const { status, stdout, stderr } = cli('describe', fixture('zipmap_classifier.onnx'));
  assert.equal(status, 0, stderr);
  const rows = stdout.trim().split('\n').slice(2).map((line) => line.trim().split(/\s{2,}/));
  assert.deepEqual(rows, [
    ['input', 'features', 'float32', '[?, 2]'],
    ['output', 'label', 'string', '[?]'],
    ['output', 'output_probability', 'sequence of map(string, float)', '[]'],
    ['output', 'probabilities', 'float32', '[?, 3]'],
  ]);
});

test('run reads a string input from a text file, a line per string, and prints strings and maps', (t) => {
  // A CRLF line end and a last line end; the open dimension is the number of lines.
  const files = tempFiles(t, { names: Buffer.from('dog\r\némeu\nhorse\n') });
  const text = cli('run', fixture('label_encoder.onnx'), '--input', `name=${files.names}`, '--shape', 'code_in=2');
  assert.equal(text.status, 0, text.stderr);
  assert.match(text.stdout, /^input name: string \[3\] from /m);
  assert.match(outputLine(text.stdout, 'code'), /: int64 \[3\], 24 bytes, 3 values: \[1, 2, -1\]$/);
  assert.match(outputLine(text.stdout, 'name_out'), /: string \[2\], 6 bytes, 2 strings: \["cat", "dog"\]$/);
  const maps = cli('run', fixture('zipmap_int64.onnx'), '--shape', 'scores=2,3', '--values', '1');
  assert.equal(maps.status, 0, maps.stderr);
  assert.match(outputLine(maps.stdout, 'maps'), /: sequence of map\(int64, float\) \[2, 3\], 24 bytes, 2 maps: \[\{1: -0\.875, 2: -0\.75, 3: -1\}, \.\.\.\]$/);
  const json = JSON.parse(cli('run', fixture('zipmap_classifier.onnx'), '--shape', 'features=1,2', '--json').stdout);
  assert.deepEqual(json.outputs.label, { type: 0, shape: [1], bytes: 4, count: 1, unit: 'strings', values: ['moth'] });
  assert.deepEqual(json.outputs.output_probability.keys, ['ant', 'moth', 'zebra']);
  assert.equal(json.outputs.output_probability.values[0].length, 3);
});

test('run with generated inputs prints each output with its size, first values and the time', () => {
  const { status, stdout, stderr } = cli('run', fixture('types.onnx'));
  assert.equal(status, 0, stderr);
  assert.match(outputLine(stdout, 'int64_out'), /: int64 \[3\], 24 bytes, 3 values: \[0, 1, 2\]$/);
  assert.match(outputLine(stdout, 'uint8_out'), /: uint8 \[3\], 3 bytes, 3 values: \[0, 1, 2\]$/);
  assert.match(outputLine(stdout, 'double_out'), /: float64 \[3\], 24 bytes, 3 values: \[-1, -0\.875, -0\.75\]$/);
  assert.match(stdout, /^time: \d+\.\d{3} ms$/m);
  assert.equal(stdout.match(/^input /gm).length, 10);
  assert.equal(stdout.match(/^output /gm).length, 10);
});

test('generated inputs are the same on every run', () => {
  const first = JSON.parse(cli('run', fixture('add.onnx'), '--json').stdout);
  const second = JSON.parse(cli('run', fixture('add.onnx'), '--json').stdout);
  assert.deepEqual(first.outputs, second.outputs);
  assert.deepEqual(first.outputs.sum.values, [-2, -1.75, -1.5, -1.25, -1, -0.75]);
});

test('run --input reads raw float32 files for add.onnx and prints the sums', (t) => {
  const files = tempFiles(t, { a: floats(1, 2, 3, 4, 5, 6), b: floats(0.5, 10, -3, 100, 0, -6) });
  const { status, stdout, stderr } = cli('run', fixture('add.onnx'), '--input', `a=${files.a}`, `--input=b=${files.b}`);
  assert.equal(status, 0, stderr);
  assert.match(outputLine(stdout, 'sum'), /: float32 \[2, 3\], 24 bytes, 6 values: \[1\.5, 12, 0, 104, 5, 0\]$/);
  assert.match(stdout, new RegExp(`^input a: float32 \\[2, 3\\] from ${files.a.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
});

test('run --input passes bytes of types without a code (bool, float16) through unchanged', (t) => {
  const half = Buffer.from(Uint16Array.of(0x3e00, 0xc000, 0x3400, 0x7bff).buffer); // 1.5, -2, 0.25, 65504
  const files = tempFiles(t, { flag: Buffer.from([1, 0, 1, 0]), half });
  const { status, stdout, stderr } = cli('run', fixture('bool_half.onnx'), '--input', `flag=${files.flag}`, '--input', `half=${files.half}`, '--json');
  assert.equal(status, 0, stderr);
  const { outputs } = JSON.parse(stdout);
  assert.deepEqual(outputs.not_flag.values, [0, 1, 0, 1]);
  assert.equal(outputs.half_out.bytes, 8);
  // A float16 output is shown as numbers where the host has Float16Array (test/float16.test.js).
  if (typeof Float16Array === 'function') assert.deepEqual(outputs.half_out.values, [1.5, -2, 0.25, 65504]);
  else assert.deepEqual(outputs.half_out.values, [...half]);
});

test('an open dimension needs --shape, naming the input; with it every row is delivered', () => {
  const without = cli('run', fixture('dynamic.onnx'));
  assert.equal(without.status, 2);
  assert.match(without.stderr, /input "x" has the open shape \[\?, 3\]: give its shape with --shape x=1,3/);
  assert.equal(without.stdout, '');

  const withShape = cli('run', fixture('dynamic.onnx'), '--shape', 'x=5,3', '--values', '20', '--json');
  assert.equal(withShape.status, 0, withShape.stderr);
  const { inputs, outputs } = JSON.parse(withShape.stdout);
  assert.deepEqual(inputs.x, { type: 1, shape: [5, 3], source: 'generated' });
  assert.equal(outputs.y.bytes, 60);
  assert.equal(outputs.y.values.length, 15);
});

test('run prints the shape each output actually has, not its open declared one', (t) => {
  const text = cli('run', fixture('shapes.onnx'), '--shape', 'x=2,7');
  assert.equal(text.status, 0, text.stderr);
  assert.match(outputLine(text.stdout, 'y'), /^output y: float32 \[2, 7\], 56 bytes, 14 values: /);
  assert.match(outputLine(text.stdout, 'yt'), /^output yt: float32 \[7, 2\], 56 bytes, 14 values: /);
  assert.match(outputLine(text.stdout, 'total'), /^output total: float32 \[\], 4 bytes, 1 values: /);
  // A data-dependent shape: three of the six values are non-zero.
  const files = tempFiles(t, { x: floats(0, 1, 0, 2, 0, 3), mask: Buffer.from([0, 0, 1, 1, 1, 0]) });
  const json = cli('run', fixture('nonzero.onnx'), '--input', `x=${files.x}`, '--input', `mask=${files.mask}`, '--shape', 'x=2,3', '--shape', 'mask=2,3', '--json');
  assert.equal(json.status, 0, json.stderr);
  const { outputs } = JSON.parse(json.stdout);
  assert.deepEqual(outputs.where, { type: 9, shape: [2, 3], bytes: 48, count: 6, unit: 'values', values: ['0', '1', '1', '1', '0', '2'] });
  assert.deepEqual(outputs.where_mask.shape, [2, 3]);
});

test('a scalar input takes an empty --shape', () => {
  const { status, stdout, stderr } = cli('run', fixture('scalar.onnx'), '--shape', 's=', '--json');
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout).outputs.t, { type: 1, shape: [], bytes: 4, count: 1, unit: 'values', values: [-1] });
});

test('without arguments it runs the example model shipped in models/', () => {
  const { status, stdout, stderr } = cli();
  assert.equal(status, 0, stderr);
  assert.match(stdout, /^model: .*models[\\/]classifier\.onnx$/m);
  const values = outputLine(stdout, 'probabilities').match(/3 values: \[(.*)\]$/)[1].split(', ').map(Number);
  assert.equal(values.length, 3);
  assert.ok(Math.abs(values.reduce((a, b) => a + b, 0) - 1) < 1e-4, `softmax should sum to 1: ${values}`);
  assert.equal(cli('describe').stdout.split('\n')[2].trim().split(/\s+/).join(' '), 'input features float32 [1, 4]');
});

const FAILURES = [
  ['an unknown option', ['--frobnicate'], 2, /unknown option --frobnicate\n\nusage: onnx-cpu-session/],
  ['an unknown command', ['frobnicate'], 2, /unknown command "frobnicate"\n\nusage:/],
  ['--input without a value', ['run', fixture('add.onnx'), '--input'], 2, /--input needs a value\n\nusage:/],
  ['--input without NAME=', ['run', fixture('add.onnx'), '--input', 'a.bin'], 2, /--input takes NAME=FILE, got "a\.bin"/],
  ['a shape that is not numbers', ['run', fixture('dynamic.onnx'), '--shape', 'x=two,3'], 2, /--shape x: "two" is not a dimension/],
  ['a negative dimension', ['run', fixture('dynamic.onnx'), '--shape', 'x=-1,3'], 2, /--shape x: "-1" is not a dimension/],
  ['--values that is not a count', ['--values', '-3'], 2, /--values needs a count, got "-3"/],
  ['--values without a value', ['--shape', 'x=1', '--values'], 2, /^onnx-cpu-session: --values needs a value\n\nusage:/],
  ['an option word as a value', ['--input', '--json'], 2, /^onnx-cpu-session: --input takes NAME=FILE, got "--json"\n\nusage:/],
  ['an unknown option with a value', ['--frob=1'], 2, /^onnx-cpu-session: unknown option --frob\n\nusage:/],
  ['"--", which ends nothing here', ['--', fixture('add.onnx')], 2, /^onnx-cpu-session: unknown option --\n\nusage:/],
  ['a single-dash word', ['-json'], 2, /^onnx-cpu-session: unknown option -json\n\nusage:/],
  ['-h doubled', ['-hh'], 2, /^onnx-cpu-session: unknown option -hh\n\nusage:/],
  ['--help beside a bad option', ['--help', '--frob'], 2, /^onnx-cpu-session: unknown option --frob\n\nusage:/],
  // Of several faults, the first one typed is named.
  ['a bad value, then an unknown option', ['--values', 'x', '--frob'], 2, /^onnx-cpu-session: --values needs a count, got "x"\n/],
  ['an unknown option, then a bad value', ['--frob', '--values', 'x'], 2, /^onnx-cpu-session: unknown option --frob\n/],
  ['a bad --values, then a bad --input', ['--values', 'x', '--input', 'y'], 2, /^onnx-cpu-session: --values needs a count, got "x"\n/],
  ['a bad --input, then a bad --values', ['--input', 'y', '--values', 'x'], 2, /^onnx-cpu-session: --input takes NAME=FILE, got "y"\n/],
  ['two models', ['run', fixture('add.onnx'), fixture('scalar.onnx')], 2, /one model at a time/],
  ['--shape with describe', ['describe', fixture('add.onnx'), '--shape', 'a=1'], 2, /--input, --shape and --repeat belong to run/],
  ['--repeat with describe', ['describe', fixture('add.onnx'), '--repeat', '2'], 2, /--input, --shape and --repeat belong to run/],
  ['--repeat 0', ['--repeat', '0'], 2, /^onnx-cpu-session: --repeat needs a count from 1 up, got "0"\n/],
  ['--repeat that is not a count', ['--repeat', '2.5'], 2, /^onnx-cpu-session: --repeat needs a count from 1 up, got "2\.5"\n/],
  ['an input the model lacks', ['run', fixture('add.onnx'), '--shape', 'q=1'], 2, /the model has no input "q" \(its inputs: a, b\)\n/],
  ['an input file that does not exist', ['run', fixture('add.onnx'), '--input', 'a=/no/such.bin'], 2, /--input a: cannot read \/no\/such\.bin: ENOENT/],
  ['an input without a code and no file', ['run', fixture('bool_half.onnx')], 2, /input "flag" has an element type without a code.*--input flag=FILE/],
  ['a missing model file', ['describe', '/no/such.onnx'], 1, /^onnx-cpu-session: Load model from \/no\/such\.onnx failed:Load model \/no\/such\.onnx failed\. File doesn't exist\n$/],
  ['a file that is not a model', ['run', fixture('garbage.onnx')], 1, /failed:Protobuf parsing failed\.\n$/],
  ['an output that is not a tensor', ['run', fixture('sequence.onnx')], 1, /^onnx-cpu-session: output "seq": it is not a tensor, so it has no bytes to deliver\n$/m],
  ['a string input of the wrong number of lines', ['run', fixture('label_encoder.onnx'), '--input', `name=${__filename}`, '--shape', 'name=2', '--shape', 'code_in=1'], 2, /^onnx-cpu-session: --input name: .* holds \d+ lines, but string \[2\] needs 2\n/],
];
const BUN_DROPS_DASHES = skipUnder('bun', 'Bun drops a "--" that directly follows the script path, so the runner never sees it');
for (const [label, args, status, stderr] of FAILURES) {
  test(`${label} exits with status ${status} and says why on stderr`, { skip: args[0] === '--' && BUN_DROPS_DASHES }, () => {
    const result = cli(...args);
    assert.equal(result.status, status, result.stderr);
    assert.match(result.stderr, stderr);
    assert.equal(result.stdout, '');
    // Every bad argument is followed by the whole usage text; a refusal by the engine is not.
    const usage = /\n\nusage: onnx-cpu-session \[describe\|run\][\s\S]*--version {4}print the package's version and the engine's\n$/;
    if (status === 2) assert.match(result.stderr, usage);
    else assert.doesNotMatch(result.stderr, /usage:/);
  });
}

test('--version prints the package, add-on and engine versions and exits with status 0', () => {
  const { version } = require('../package.json');
  const engine = require('../platforms/targets.json').engine.version;
  const { status, stdout, stderr } = cli('--version');
  assert.equal(status, 0, stderr);
  assert.equal(stdout, `onnx-cpu-session ${version} (add-on ${require('..').__release__}), ONNX Runtime ${engine}\n`);
});

test('--repeat N runs N times and prints the median and the spread of their times', () => {
  const text = cli('run', fixture('add.onnx'), '--repeat', '5');
  assert.equal(text.status, 0, text.stderr);
  const m = /^time: median (\d+\.\d{3}) ms of 5 runs \(fastest (\d+\.\d{3}) ms, slowest (\d+\.\d{3}) ms\)$/m.exec(text.stdout);
  assert.ok(m, text.stdout);
  const [median, fastest, slowest] = m.slice(1).map(Number);
  assert.ok(fastest <= median && median <= slowest, text.stdout);
  // The outputs are still shown, as for one run.
  assert.match(outputLine(text.stdout, 'sum'), /^output sum: float32 \[2, 3\], 24 bytes, 6 values: /);

  const json = cli('run', fixture('add.onnx'), '--repeat', '4', '--json');
  assert.equal(json.status, 0, json.stderr);
  const { ms, times } = JSON.parse(json.stdout);
  assert.equal(times.runs, 4);
  assert.equal(times.median, ms);
  assert.ok(times.fastest <= ms && ms <= times.slowest, json.stdout);
  // Without --repeat, one run and no spread.
  const once = cli('run', fixture('add.onnx'));
  assert.match(once.stdout, /^time: \d+\.\d{3} ms$/m);
  assert.equal(JSON.parse(cli('run', fixture('add.onnx'), '--json').stdout).times, undefined);
});

test('a file of the wrong size exits with status 2, naming the sizes', (t) => {
  const files = tempFiles(t, { a: floats(1, 2, 3, 4, 5) });
  const { status, stderr } = cli('run', fixture('add.onnx'), '--input', `a=${files.a}`);
  assert.equal(status, 2);
  assert.match(stderr, /--input a: .* holds 20 bytes, but float32 \[2, 3\] needs 24/);
});

test('--help and -h print the usage on stdout and exit with status 0', () => {
  for (const args of [['--help'], ['-h'], ['describe', fixture('add.onnx'), '-h']]) {
    const { status, stdout, stderr } = cli(...args);
    assert.equal(status, 0, args.join(' '));
    assert.equal(stderr, '');
    assert.match(stdout, /^usage: onnx-cpu-session \[describe\|run\] \[MODEL\]/);
  }
});
