'use strict';
// Cgroups made for a while, for the tests and the containers benchmark: a cpuset of some CPUs or a
// CFS quota of some CPUs, as a container runtime sets them, on cgroup v1 or v2. Each has a name of
// its own (pid and random part) and is removed with remove(), which the callers run on failure too.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const PERIOD_US = 100000;

// The mount point of each hierarchy that can hold the groups: { version, cpuset, cpu }, or
// { reason } saying why no group can be made here.
function layout() {
  if (process.platform !== 'linux') return { reason: 'cgroups exist on Linux only' };
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return { reason: 'making cgroups needs root' };
  let mounts;
  try {
    mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n');
  } catch (e) {
    return { reason: `/proc/self/mountinfo cannot be read (${e.code})` };
  }
  const v1 = {};
  let v2 = null;
  for (const line of mounts) {
    const fields = line.split(' ');
    const dash = fields.indexOf('-');
    if (dash < 5) continue;
    const [type, , options = ''] = fields.slice(dash + 1);
    const opts = options.split(',');
    if (type === 'cgroup') {
      if (opts.includes('cpuset') && !v1.cpuset) v1.cpuset = fields[4];
      if (opts.includes('cpu') && !v1.cpu) v1.cpu = fields[4];
    } else if (type === 'cgroup2' && !v2) {
      v2 = fields[4];
    }
  }
  if (v1.cpuset && v1.cpu) return { version: 1, ...v1 };
  if (v2) {
    let enabled = [];
    try {
      enabled = fs.readFileSync(path.join(v2, 'cgroup.subtree_control'), 'utf8').trim().split(' ');
    } catch {}
    const missing = ['cpuset', 'cpu'].filter((c) => !enabled.includes(c));
    if (missing.length) return { reason: `cgroup v2 at ${v2} does not enable ${missing.join(' and ')} for its children` };
    return { version: 2, cpuset: v2, cpu: v2 };
  }
  return { reason: 'no cgroup hierarchy with the cpuset and cpu controllers is mounted' };
}

// The CPUs of a kernel CPU list ("0-3,8").
function cpuList(text) {
  const cpus = [];
  for (const range of text.trim().split(',').filter(Boolean)) {
    const [first, last = first] = range.split('-').map(Number);
    for (let c = first; c <= last; c++) cpus.push(c);
  }
  return cpus;
}

class Cgroup {
  // kind 'cpuset': `cpus` CPUs, the `prefer` ones where given, else the last ones the top group
  // has; kind 'quota': `cpus` CPUs' worth of time per period (fractions allowed).
  constructor(where, kind, cpus, purpose, prefer) {
    this.version = where.version;
    this.kind = kind;
    const name = `ocs-${purpose}-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
    const top = kind === 'cpuset' ? where.cpuset : where.cpu;
    this.dir = path.join(top, name);
    fs.mkdirSync(this.dir);
    try {
      if (kind === 'cpuset') {
        const topCpus = cpuList(fs.readFileSync(path.join(top, where.version === 1 ? 'cpuset.cpus' : 'cpuset.cpus.effective'), 'utf8'));
        if (topCpus.length < cpus) throw new Error(`the machine has ${topCpus.length} CPUs, fewer than ${cpus}`);
        const preferred = (prefer || []).filter((c) => topCpus.includes(c));
        this.cpus = preferred.length >= cpus ? preferred.slice(0, cpus).sort((a, b) => a - b) : topCpus.slice(-cpus);
        const mems = fs.readFileSync(path.join(top, where.version === 1 ? 'cpuset.mems' : 'cpuset.mems.effective'), 'utf8');
        fs.writeFileSync(path.join(this.dir, 'cpuset.mems'), mems.trim());
        fs.writeFileSync(path.join(this.dir, 'cpuset.cpus'), this.cpus.join(','));
      } else {
        const quota = Math.round(cpus * PERIOD_US);
        if (where.version === 1) {
          fs.writeFileSync(path.join(this.dir, 'cpu.cfs_period_us'), String(PERIOD_US));
          fs.writeFileSync(path.join(this.dir, 'cpu.cfs_quota_us'), String(quota));
        } else {
          fs.writeFileSync(path.join(this.dir, 'cpu.max'), `${quota} ${PERIOD_US}`);
        }
      }
    } catch (e) {
      this.remove();
      throw e;
    }
  }

  // Starts `command` with `args` inside the group (it is moved in before it starts): the shell
  // writes its own pid into the group, then becomes the command.
  spawn(command, args, options) {
    const procs = path.join(this.dir, this.version === 1 ? 'tasks' : 'cgroup.procs');
    return spawn('/bin/sh', ['-c', 'echo $$ > "$0" && exec "$@"', procs, command, ...args], options);
  }

  // The group's throttling so far: { periods, throttled, throttledMs }; zeros for a cpuset.
  throttling() {
    if (this.kind !== 'quota') return { periods: 0, throttled: 0, throttledMs: 0 };
    const stat = Object.fromEntries(
      fs.readFileSync(path.join(this.dir, 'cpu.stat'), 'utf8').trim().split('\n').map((l) => l.split(' ')));
    const throttledMs = this.version === 1 ? Number(stat.throttled_time) / 1e6 : Number(stat.throttled_usec) / 1e3;
    return { periods: Number(stat.nr_periods), throttled: Number(stat.nr_throttled), throttledMs };
  }

  // Removes the group once its processes are gone (the kernel may take a moment after they exit).
  remove() {
    for (let attempt = 0; ; attempt++) {
      try {
        fs.rmdirSync(this.dir);
        return;
      } catch (e) {
        if (e.code === 'ENOENT') return;
        if (e.code !== 'EBUSY' || attempt >= 50) throw new Error(`cgroup ${this.dir} could not be removed: ${e.message}`);
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      }
    }
  }
}

// A cgroup of `kind` ('cpuset' or 'quota') and `cpus`, or { reason } where none can be made.
function makeCgroup(kind, cpus, purpose, prefer) {
  const where = layout();
  if (where.reason) return { reason: where.reason };
  try {
    return new Cgroup(where, kind, cpus, purpose, prefer);
  } catch (e) {
    return { reason: `a cgroup could not be made: ${e.message}` };
  }
}

module.exports = { layout, makeCgroup, cpuList };
