'use strict';

// Helpers shared by the test files. Read-only: nothing here keeps state between tests.
//
// ONNX_CPU_SESSION_ADDON may name another build of the add-on (a .node file, e.g. a sanitizer
// build); by default the package itself is loaded.

const path = require('node:path');
const { spawnNode } = require('../scripts/dev/stress/harness');

const addonPath = require.resolve(process.env.ONNX_CPU_SESSION_ADDON || path.join(__dirname, '..'));
const addon = require(addonPath);

function fixture(name) {
  return path.join(__dirname, 'fixtures', name);
}

// One Run call. Resolves at the first callback with what the callback saw: its two arguments,
// its receiver and how many arguments it got. The callback must be a strict-mode function for
// `receiver` to be the real `this` (this file is strict).
function run(session, inputs) {
  return new Promise((resolve) => {
    session.Run(inputs, function (err, outputs) {
      resolve({ err, outputs, receiver: this, argCount: arguments.length });
    });
  });
}

// Runs `script` in a fresh Node.js process (`node <flags> -e <script> <args>`). Resolves with
// { status, signal, stdout, stderr }. The child sees the same ONNX_CPU_SESSION_ADDON; `env`
// adds variables. A child still running after `timeout` ms is killed (signal SIGKILL).
function runNode(script, { args = [], flags = [], ...rest } = {}) {
  return spawnNode([...flags, '-e', script, ...args], rest);
}

module.exports = { addon, addonPath, fixture, run, runNode };
