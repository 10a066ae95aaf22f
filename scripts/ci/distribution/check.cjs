'use strict';
// The CommonJS check of an installed onnx-cpu-session, run from the user project's folder: the
// exports object, the release, which compiled add-on was loaded, and one run of the shipped model
// compared with the expected probabilities. Settings come from the environment:
//   DIST_INPUT                 the four input values, comma-separated
//   DIST_EXPECT_VERSION        the release the package must report
//   DIST_EXPECT_PROBABILITIES  JSON array of the three expected output values
//   DIST_EXPECT_BINARY         a piece of the loaded add-on's path (which package it came from)
//   DIST_MODEL_BYTES           when set, the model is read with fs and its bytes are passed (as
//                              under Yarn Plug'n'Play, where the package may be a zip archive)
// With --from DIR the package at DIR is loaded instead and only its output values are printed
// (how the stage computes the expected values with the repository's own build). With
// --compare FILE nothing is loaded: FILE, the command-line runner's `run --json` output, is
// compared with the expected values.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');
const { parseArgs } = require('node:util');

const TOLERANCE = 1e-5;
const { values: options } = parseArgs({ options: { from: { type: 'string' }, compare: { type: 'string' } } });

function inputValues() {
  const values = (process.env.DIST_INPUT || '').split(',').map(Number);
  assert.equal(values.length, 4, 'DIST_INPUT holds four numbers');
  assert.ok(values.every(Number.isFinite), 'DIST_INPUT holds four numbers');
  return Float32Array.from(values);
}

function runOnce(addon, model) {
  const session = new addon.OrtSession(model);
  return new Promise((resolve, reject) => {
    session.Run({ features: { data: inputValues(), shape: [1, 4] } }, (err, outputs) => {
      if (err) return reject(err);
      assert.deepEqual(Object.keys(outputs), ['probabilities']);
      assert.ok(outputs.probabilities instanceof ArrayBuffer, 'the output is an ArrayBuffer');
      resolve(Array.from(new Float32Array(outputs.probabilities)));
    });
  });
}

// Equal to the expected values within TOLERANCE, three of them, summing to 1.
function compare(actual) {
  const expected = JSON.parse(process.env.DIST_EXPECT_PROBABILITIES);
  assert.equal(actual.length, 3, `three probabilities, got ${actual.length}`);
  actual.forEach((value, i) => {
    assert.ok(Math.abs(value - expected[i]) <= TOLERANCE, `probability ${i}: ${value}, expected ${expected[i]}`);
  });
  const sum = actual.reduce((a, b) => a + b, 0);
  assert.ok(Math.abs(sum - 1) <= TOLERANCE, `the probabilities sum to ${sum}`);
}

async function main() {
  if (options.compare) {
    const report = JSON.parse(fs.readFileSync(options.compare, 'utf8'));
    const output = report.outputs.probabilities;
    assert.equal(output.count, 3, `the runner reports ${output.count} values`);
    compare(output.values);
    console.log(`runner: ${JSON.stringify(output.values)}`);
    return;
  }
  if (options.from) {
    const root = path.resolve(options.from);
    const values = await runOnce(require(root), path.join(root, 'models', 'classifier.onnx'));
    process.stdout.write(`${JSON.stringify(values)}\n`);
    return;
  }
  const addon = require('onnx-cpu-session');
  assert.deepEqual(Object.keys(addon), ['__release__', 'OrtSession']);
  assert.equal(addon.__release__, process.env.DIST_EXPECT_VERSION);
  assert.equal(typeof addon.OrtSession, 'function');
  assert.equal(require('onnx-cpu-session'), addon, 'a second require gives the same object');
  assert.equal(require('onnx-cpu-session/package.json').version, process.env.DIST_EXPECT_VERSION);

  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  assert.equal(loaded.length, 1, `one compiled add-on loaded: ${loaded.join(', ')}`);
  const binary = fs.realpathSync(loaded[0]);
  assert.ok(binary.includes(process.env.DIST_EXPECT_BINARY), `the add-on came from ${binary}, expected a path with ${process.env.DIST_EXPECT_BINARY}`);
  const platform = /[\\/]node_modules[\\/](onnx-cpu-session-(?:linux|win32)-[a-z0-9]+)[\\/]/.exec(binary);
  if (platform) {
    // Resolved from the main package: pnpm and Plug'n'Play let only it see its platform package.
    const { version } = createRequire(require.resolve('onnx-cpu-session/package.json'))(`${platform[1]}/package.json`);
    assert.equal(version, process.env.DIST_EXPECT_VERSION, `${platform[1]} is version ${version}`);
  }

  const root = path.dirname(require.resolve('onnx-cpu-session/package.json'));
  const model = path.join(root, 'models', 'classifier.onnx');
  const actual = await runOnce(addon, process.env.DIST_MODEL_BYTES ? fs.readFileSync(model) : model);
  compare(actual);
  console.log(`cjs ${process.version} ${process.arch}: ${JSON.stringify(actual)} from ${path.relative(process.cwd(), binary)}`);
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
