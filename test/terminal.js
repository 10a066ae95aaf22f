'use strict';
// Runs node on a pseudo-terminal, for the tests of what the examples show only on a terminal:
// util-linux's script(1) (Debian package bsdutils) gives the child a terminal as stderr, while
// its stdout goes to a file, so the two can be told apart.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');

// Why a terminal cannot be had here, or null when script(1) is there.
function missingTerminal() {
  if (process.platform === 'win32') return 'no pseudo-terminal on Windows';
  // Deno turns node's arguments into its own only for a child it starts itself, not for one that
  // script(1)'s shell starts: there it would ask for permissions on the terminal.
  if (process.versions.deno) return 'deno: the example runs through script(1)\'s shell, where Deno takes no node arguments';
  const found = spawnSync('script', ['--version'], { stdio: 'ignore' });
  return found.error || found.status !== 0 ? 'script(1) is not installed (Debian package bsdutils)' : null;
}

// One word for sh, whatever it holds.
const quote = (word) => `'${String(word).replace(/'/g, "'\\''")}'`;

// Runs `node ARGV...` with stderr on a terminal and stdout into stdoutFile. Resolves with
// { status, terminal (all the terminal got, as text), stdout (the file's text) }.
// script(1) and its shell are not the add-on: they run without a sanitizer runtime the suite may
// preload (LD_PRELOAD), which node gets back.
function runOnTerminal(argv, { stdoutFile, env = {}, timeout = 120_000 }) {
  const { LD_PRELOAD, ...toolEnv } = { ...process.env, ...env };
  const preload = LD_PRELOAD ? ['env', `LD_PRELOAD=${LD_PRELOAD}`] : [];
  const command = `exec ${[...preload, process.execPath, ...argv].map(quote).join(' ')} >${quote(stdoutFile)}`;
  return new Promise((resolve, reject) => {
    const child = spawn('script', ['--quiet', '--return', '--command', command, '/dev/null'], {
      env: { ...toolEnv, SHELL: '/bin/sh' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let terminal = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (terminal += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      const stdout = fs.existsSync(stdoutFile) ? fs.readFileSync(stdoutFile, 'utf8') : '';
      resolve({ status, terminal: terminal + stderr, stdout });
    });
  });
}

module.exports = { missingTerminal, runOnTerminal };
