'use strict';

// Shared by the stress scripts and by the lifetime and worker tests: where the add-on and the
// fixtures are, a model slow enough to keep a run inside the engine for a while, a gate that
// holds the work pool, and the marks a crashed or aborted Node.js process leaves in its output.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..', '..');
// ONNX_CPU_SESSION_ADDON may name another build (a .node file, such as a sanitizer build).
const ADDON = require.resolve(process.env.ONNX_CPU_SESSION_ADDON || ROOT);

function fixture(name) {
  return path.join(ROOT, 'test', 'fixtures', name);
}

// x FLOAT [n, n] -> z = x multiplied by itself `depth` times (MatMul chain), and
// copy = Identity(w) for a second input w FLOAT [2]. Run with x = the identity matrix, z is the
// identity matrix again, so a result can be checked exactly. Output names sort differently
// from the model's order ("copy" < "z" while z is declared first).
function slowModelBytes(depth = 24) {
  const { ElemType: T, node, graph, model, tensorValueInfo: io } = require(path.join(ROOT, 'test', 'fixtures', 'onnx-writer.js'));
  const nodes = [];
  let previous = 'x';
  for (let i = 0; i < depth; i++) {
    const out = i === depth - 1 ? 'z' : `m${i}`;
    nodes.push(node('MatMul', [previous, 'x'], [out]));
    previous = out;
  }
  nodes.push(node('Identity', ['w'], ['copy']));
  return model({
    graph: graph({
      name: 'slow',
      nodes,
      inputs: [io('x', T.FLOAT, ['n', 'n']), io('w', T.FLOAT, [2])],
      outputs: [io('z', T.FLOAT, ['n', 'n']), io('copy', T.FLOAT, [2])],
    }),
  });
}

function identityMatrix(n) {
  const m = new Float32Array(n * n);
  for (let i = 0; i < n; i++) m[i * n + i] = 1;
  return m;
}

// Text that Node.js, the C++ runtime or the C library print when a process dies badly.
const CRASH_MARKS = /terminate called|Aborted|Segmentation fault|FATAL ERROR|core dumped|double free|free\(\): |corrupted|Assertion .* failed|napi_fatal|Fatal error/;

// A prelude for child scripts: a FIFO whose opening for reading occupies one work-pool thread
// until openGate() is called (once; later calls do nothing). With UV_THREADPOOL_SIZE=1 every run queued meanwhile stays in
// flight, however fast or slow the machine is. Windows has no FIFOs: there a named pipe of the
// child's own does the same, its client end opened at once (the server already listens) and a
// read of it holding the pool thread until openGate() has the server write.
const GATE_PRELUDE = process.platform === 'win32' ? `
  const gateFs = require('node:fs');
  const gatePath = ${JSON.stringify('\\\\.\\pipe\\ocs-gate-')} + process.pid + '-' + Math.random().toString(36).slice(2);
  let gateOpened = false;
  let gateEnd = null;
  const gateServer = require('node:net').createServer((end) => {
    gateEnd = end;
    if (gateOpened) end.end('.');
  }).listen(gatePath);
  gateServer.unref();
  const gateFd = gateFs.openSync(gatePath, 'r');
  gateFs.read(gateFd, Buffer.alloc(1), 0, 1, null, () => { gateFs.closeSync(gateFd); gateServer.close(); });
  function openGate() {
    if (gateOpened) return;
    gateOpened = true;
    if (gateEnd) gateEnd.end('.');
  }
` : `
  const gateFs = require('node:fs');
  const gateDir = gateFs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'ocs-life-'));
  const gatePath = gateDir + '/gate';
  require('node:child_process').execFileSync('mkfifo', [gatePath]);
  process.on('exit', () => gateFs.rmSync(gateDir, { recursive: true, force: true }));
  gateFs.open(gatePath, 'r', (err, fd) => { if (!err) gateFs.closeSync(fd); });
  let gateOpened = false;
  function openGate() {
    if (gateOpened) return;
    gateOpened = true;
    gateFs.closeSync(gateFs.openSync(gatePath, 'w'));
  }
`;

// Runs `node <argv>` (in `cwd`, default this process's) and resolves with { status, signal, stdout,
// stderr, ms }. Killed with SIGKILL after `timeout` ms (a hang then shows as signal SIGKILL).
function spawnNode(argv, { env = {}, timeout = 120000, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, argv, {
      cwd,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

// Runs `node <flags> <file> <args>`, as spawnNode.
function runNodeFile(file, { args = [], flags = [], ...rest } = {}) {
  return spawnNode([...flags, file, ...args], rest);
}

// Reads `--name=value` and `--flag` options: opts(['--long', '--count=5']) -> { long: true, count: '5' }.
function options(argv = process.argv.slice(2)) {
  const out = {};
  for (const arg of argv) {
    const m = /^--([^=]+)(?:=(.*))?$/.exec(arg);
    if (!m) throw new Error(`unknown argument ${arg}`);
    out[m[1]] = m[2] === undefined ? true : m[2];
  }
  return out;
}

function count(opts, name, short, long) {
  if (opts[name] !== undefined) {
    const n = Number(opts[name]);
    if (!Number.isInteger(n) || n < 1) throw new Error(`--${name} must be a positive integer`);
    return n;
  }
  return opts.long ? long : short;
}

function readModel(name) {
  return fs.readFileSync(fixture(name));
}

module.exports = {
  ROOT,
  ADDON,
  fixture,
  readModel,
  slowModelBytes,
  identityMatrix,
  CRASH_MARKS,
  GATE_PRELUDE,
  spawnNode,
  runNodeFile,
  options,
  count,
};
