'use strict';
// Drives build/native_baseline in its --serve mode: one long-lived process with the model loaded,
// one command per measurement, so the harness can alternate add-on and native batches.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const BINARY = path.join(__dirname, '..', 'build', 'native_baseline');

class NativeBaseline {
  constructor(model, dimArgs = []) {
    this.child = spawn(BINARY, ['--model', model, ...dimArgs, '--serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = [];
    this.exited = null;
    this.lines.on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next.resolve(line);
    });
    this.child.on('exit', (code, signal) => {
      this.exited = `native_baseline exited (code ${code}, signal ${signal})`;
      for (const w of this.waiting.splice(0)) w.reject(new Error(this.exited));
    });
    this.child.on('error', (e) => {
      this.exited = `native_baseline could not start: ${e.message}`;
      for (const w of this.waiting.splice(0)) w.reject(new Error(this.exited));
    });
    this.ready = this.reply();
  }

  reply() {
    return new Promise((resolve, reject) => {
      if (this.exited) return reject(new Error(this.exited));
      this.waiting.push({
        resolve: (line) => {
          const value = JSON.parse(line);
          if (value.error) reject(new Error(`native_baseline: ${value.error}`));
          else resolve(value);
        },
        reject,
      });
    });
  }

  async command(text) {
    await this.ready;
    const answer = this.reply();
    this.child.stdin.write(text + '\n');
    return answer;
  }

  // N runs in turn: { medianNs, p10Ns, p90Ns, wallNs, checksum, ... }
  sequential(runs) {
    return this.command(`seq ${runs}`);
  }

  // N runs shared by T threads at once: { perRunNs, wallNs, checksum, ... }
  concurrent(threads, runs) {
    return this.command(`conc ${threads} ${runs}`);
  }

  async close() {
    if (this.exited) return;
    const gone = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end('quit\n');
    await gone;
  }
}

// One measurement in a fresh process (used for peak memory), returning its JSON line.
function runOnce(model, dimArgs, extra) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, ['--model', model, ...dimArgs, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => {
      try {
        const value = JSON.parse(out.trim().split('\n').pop());
        if (code !== 0 || value.error) reject(new Error(`native_baseline failed (${code}): ${value.error || out}`));
        else resolve(value);
      } catch (e) {
        reject(new Error(`native_baseline gave no result (exit ${code}): ${out}`));
      }
    });
  });
}

module.exports = { NativeBaseline, runOnce, BINARY };
