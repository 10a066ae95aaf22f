'use strict';
// The containers scenario: detection and VAD batch 64 inside a 2-CPU cpuset and under a 2-CPU CFS
// quota, as `docker run --cpuset-cpus` and `--cpus=2` set them, the add-on against the engine driven
// from C++ given 2 intra-op threads (what a program that knows its limit sets), side by side in one
// run: each side a long-lived process in a cgroup of its own, rounds alternating (the full run splits
// the rounds among three such pairs of processes, one after another). Throttled periods
// are counted from each group's cpu.stat, and every line a side prints on stderr is kept. The full
// run adds a third side, the engine's default options in the same group (what the add-on did
// before it fitted its threads to the allotment).
//
//   node bench/containers.js [--smoke] [--addon DIR]
//
// --addon takes another checkout or a built .node file (results in bench/results/other-addon/).
//
// Needs root and cgroups (v1, or v2 with the cpuset and cpu controllers enabled); elsewhere it
// says why and writes a result that records the skip. Results: bench/results/containers.json
// (smoke: bench/results/smoke/containers.json). What each figure means: bench/README.md.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { parseArgs } = require('node:util');
const { makeCgroup, layout } = require('../scripts/dev/cgroups');
const { median, percentile } = require('./measure');
const { BINARY } = require('./native');
const { WORKLOADS } = require('./containers-child');

const ROOT = path.join(__dirname, '..');
const { values: args } = parseArgs({ options: { smoke: { type: 'boolean' }, addon: { type: 'string' } } });
const SMOKE = Boolean(args.smoke);
const ADDON_DIR = path.resolve(args.addon || ROOT);
const RESULTS = path.join(__dirname, 'results', SMOKE ? 'smoke' : ADDON_DIR === ROOT ? '' : 'other-addon');
const CPUS = 2;
const TARGET = 1.1;
// Runs per round and rounds, per workload; the engine's default side runs `defaultRuns` per round.
const COUNTS = SMOKE
  ? { detection: { warmup: 1, runs: 1, rounds: 2 }, vad64: { warmup: 5, runs: 10, rounds: 2 } }
  : { detection: { warmup: 3, runs: 1, rounds: 25, defaultRuns: 1 }, vad64: { warmup: 50, runs: 50, rounds: 21, defaultRuns: 20 } };

const SETTLE_MS = SMOKE ? 50 : 150;
const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));

function log(text) {
  process.stderr.write(`containers: ${text}\n`);
}

// The CPUs least busy over a short look at /proc/stat, idlest first: on a shared machine the
// cpuset sides run where the others' load is lightest (both sides on the same CPUs).
async function idlestCpus() {
  const read = () => Object.fromEntries(fs.readFileSync('/proc/stat', 'utf8').split('\n')
    .filter((l) => /^cpu\d/.test(l)).map((l) => {
      const [name, ...ticks] = l.split(/\s+/);
      const t = ticks.map(Number);
      return [Number(name.slice(3)), { total: t.reduce((a, b) => a + b, 0), idle: t[3] + t[4] }];
    }));
  const before = read();
  await new Promise((resolve) => setTimeout(resolve, SMOKE ? 200 : 500));
  const after = read();
  const busy = (c) => 1 - (after[c].idle - before[c].idle) / Math.max(1, after[c].total - before[c].total);
  return Object.keys(after).map(Number).filter((c) => before[c]).sort((a, b) => busy(a) - busy(b));
}

// One side: a process in its own cgroup answering `seq N` with one JSON line; its stderr is kept.
class Side {
  constructor(label, kind, command, commandArgs, prefer) {
    this.label = label;
    const group = makeCgroup(kind, CPUS, 'bench', prefer);
    if (group.reason) throw new Error(group.reason);
    this.group = group;
    this.stderr = '';
    this.waiting = [];
    this.exited = null;
    this.child = group.spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.setEncoding('utf8').on('data', (d) => (this.stderr += d));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
    });
    this.child.on('exit', (code, signal) => {
      this.exited = `${label} exited (code ${code}, signal ${signal}): ${this.stderr.trim().split('\n').pop()}`;
      for (const w of this.waiting.splice(0)) w(JSON.stringify({ error: this.exited }));
    });
    this.ready = this.reply();
  }

  reply() {
    return new Promise((resolve, reject) => {
      if (this.exited) return reject(new Error(this.exited));
      this.waiting.push((line) => {
        const value = JSON.parse(line);
        if (value.error) reject(new Error(`${this.label}: ${value.error}`));
        else resolve(value);
      });
    });
  }

  // N runs one after another, with the group's throttling over them.
  async seq(runs) {
    await this.ready;
    const before = this.group.throttling();
    const answer = this.reply();
    this.child.stdin.write(`seq ${runs}\n`);
    const value = await answer;
    const after = this.group.throttling();
    return {
      ...value,
      periods: after.periods - before.periods,
      throttled: after.throttled - before.throttled,
      throttledMs: after.throttledMs - before.throttledMs,
    };
  }

  // Lines of stderr: the engine's errors (such as a failed pinning) and anything else it printed.
  errorLines() {
    return this.stderr.split('\n').filter((l) => l.trim() !== '');
  }

  async close() {
    if (!this.exited) {
      const gone = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.stdin.end('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await gone;
      clearTimeout(timer);
    }
    this.group.remove();
  }
}

// Under a quota the scheduler may put a process's threads on any of the machine's CPUs, and where
// it puts them holds for the process's life: on a virtual machine one process can run the same
// workload a third faster or slower than the next, on either side. So the rounds are split among
// PROCESSES pairs of fresh processes, and each pair's ratio is reported beside the overall one.
const PROCESSES = SMOKE ? 1 : 3;

// One pair (a generation) of sides for a restriction and a workload: fresh processes in fresh
// cgroups, warmed up, then `roundCount` alternating rounds; the engine's default side, when given,
// after them in rounds of its own. Returns the sides' rounds and what they report.
async function generation(kind, specs, counts, roundCount) {
  const sides = [];
  const prefer = kind === 'cpuset' ? await idlestCpus() : undefined;
  try {
    for (const [label, command, commandArgs] of specs) sides.push(new Side(label, kind, command, commandArgs, prefer));
    const ready = await Promise.all(sides.map((s) => s.ready));
    for (const side of sides) await side.seq(counts.warmup);
    const rounds = sides.map(() => []);
    // Before each round, a pause: the engine's threads spin for a while after a run, and on the
    // cpuset's CPUs those of the side measured before would take time from the next.
    const round = async (i) => {
      await settle();
      rounds[i].push(await sides[i].seq(i === 2 ? counts.defaultRuns : counts.runs));
    };
    // The add-on and the engine given 2 threads alternate, the first of each pair swapped every
    // round; the engine's default comes after them, in rounds of its own.
    for (let r = 0; r < roundCount; r++) {
      for (const i of r % 2 ? [1, 0] : [0, 1]) await round(i);
    }
    if (sides[2]) for (let r = 0; r < counts.rounds; r++) await round(2);
    return { rounds, labels: sides.map((side) => side.label), errorLines: sides.map((side) => side.errorLines()),
      threadsAdded: ready[0].threadsAdded, cpus: sides[0].group.cpus || null };
  } finally {
    for (const side of sides) await side.close();
  }
}

// One restriction and one workload: every side measured in alternating rounds, in PROCESSES pairs
// of processes (the engine's default in the first only).
async function measure(kind, name) {
  const workload = WORKLOADS[name];
  const counts = COUNTS[name];
  const model = workload.model();
  const specs = [
    ['add-on', process.execPath, [path.join(__dirname, 'containers-child.js'), ADDON_DIR, name]],
    [`native, ${CPUS} threads`, BINARY, ['--model', model, ...workload.nativeArgs, '--intra-threads', String(CPUS), '--serve']],
  ];
  const defaultSpec = ['native, engine default', BINARY, ['--model', model, ...workload.nativeArgs, '--serve']];
  const generations = [];
  for (let g = 0; g < PROCESSES; g++) {
    const roundCount = Math.ceil(counts.rounds / PROCESSES);
    generations.push(await generation(kind, g === 0 && counts.defaultRuns ? [...specs, defaultSpec] : specs, counts, roundCount));
  }
  const first = generations[0];
  const rounds = first.labels.map((_, i) => generations.flatMap((gen) => gen.rounds[i] || []));
  const figures = first.labels.map((label, i) => {
    const rs = rounds[i];
    const sum = (key) => rs.reduce((a, v) => a + v[key], 0);
    const runs = rs.length * (i === 2 ? counts.defaultRuns : counts.runs);
    return {
      side: label,
      medianNs: median(rs.map((v) => v.medianNs)),
      // One run per round: the 99th percentile of all of them; else the median round's.
      p99Ns: runs === rs.length ? percentile(rs.map((v) => v.medianNs), 99) : median(rs.map((v) => v.p99Ns)),
      runs,
      throttledShare: kind === 'quota' ? sum('throttled') / Math.max(1, sum('periods')) : null,
      throttledMsPerRun: kind === 'quota' ? sum('throttledMs') / runs : null,
      checksum: rs[rs.length - 1].checksum,
      errorLines: generations.flatMap((gen) => gen.errorLines[i] || []),
      ...(i === 0 ? { threadsAdded: first.threadsAdded } : {}),
    };
  });
  const [addon, native] = figures;
  const tolerance = 1e-4 * Math.max(1, Math.abs(native.checksum));
  if (!(Math.abs(addon.checksum - native.checksum) <= tolerance)) {
    throw new Error(`${kind}, ${name}: the add-on's output (checksum ${addon.checksum}) differs from the native one (${native.checksum})`);
  }
  // Each round's add-on figure over the native one measured next to it: their spread shows the noise.
  const paired = rounds[0].map((v, r) => v.medianNs / rounds[1][r].medianNs);
  const perProcess = generations.map((gen) => median(gen.rounds[0].map((v) => v.medianNs)) / median(gen.rounds[1].map((v) => v.medianNs)));
  return { kind, workload: name, title: `${kind} of ${CPUS} CPUs: ${workload.title}`, cpus: first.cpus,
    ratio: addon.medianNs / native.medianNs, pairedRatio: { p25: percentile(paired, 25), p75: percentile(paired, 75) },
    perProcess, target: TARGET, sides: figures };
}

function table(results) {
  const fmt = (ns) => `${(ns / 1e6).toFixed(2)} ms`;
  const pct = (v) => (v === null ? '-' : `${(100 * v).toFixed(0)} %`);
  const head = ['scenario', 'side', 'median', 'p99', 'throttled periods', 'throttled / run', 'stderr lines', 'add-on / native'];
  const rows = [];
  for (const s of results.scenarios) {
    s.sides.forEach((side, i) => rows.push([i === 0 ? s.title : '', side.side, fmt(side.medianNs), fmt(side.p99Ns),
      pct(side.throttledShare), side.throttledMsPerRun === null ? '-' : `${side.throttledMsPerRun.toFixed(1)} ms`,
      String(side.errorLines.length), i === 0 ? `${s.ratio.toFixed(3)} (target <= ${TARGET})` :
        i === 1 ? `paired p25-p75 ${s.pairedRatio.p25.toFixed(2)}-${s.pairedRatio.p75.toFixed(2)}` :
          i === 2 && s.perProcess.length > 1 ? `per process pair: ${s.perProcess.map((v) => v.toFixed(2)).join(', ')}` : '']));
  }
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (r) => '| ' + r.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
  return [line(head), '|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|', ...rows.map(line)].join('\n');
}

async function main() {
  fs.mkdirSync(RESULTS, { recursive: true });
  const out = path.join(RESULTS, 'containers.json');
  const machine = { cores: os.cpus().length, cpu: os.cpus()[0] ? os.cpus()[0].model : 'unknown', node: process.version,
    date: new Date().toISOString(), loadAverage: os.loadavg().map((v) => Number(v.toFixed(2))) };
  const where = layout();
  if (where.reason) {
    log(`skipped: ${where.reason}`);
    fs.writeFileSync(out, JSON.stringify({ machine, smoke: SMOKE, skipped: where.reason }, null, 2) + '\n');
    return;
  }
  const started = Date.now();
  const results = { machine, smoke: SMOKE, addon: ADDON_DIR, cgroupVersion: where.version, scenarios: [] };
  for (const kind of ['cpuset', 'quota']) {
    for (const name of Object.keys(WORKLOADS)) {
      log(`${kind} of ${CPUS} CPUs: ${name}`);
      results.scenarios.push(await measure(kind, name));
    }
  }
  results.table = table(results);
  fs.writeFileSync(out, JSON.stringify(results, null, 2) + '\n');
  process.stdout.write(`${machine.date}, ${machine.cores} cores (${machine.cpu}), Node ${machine.node}, cgroup v${where.version}, ` +
    `load average ${machine.loadAverage.join(' ')}\n${results.table}\n`);
  // The add-on must print nothing there: the engine's pinning errors are what fitting the threads removes.
  const noisy = results.scenarios.filter((s) => s.sides[0].errorLines.length > 0);
  if (noisy.length) {
    throw new Error(`the add-on printed on stderr in ${noisy.map((s) => s.title).join('; ')}: ${noisy[0].sides[0].errorLines[0]}`);
  }
  log(`wrote ${path.relative(ROOT, out)} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

main().catch((e) => {
  console.error(`containers: failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
