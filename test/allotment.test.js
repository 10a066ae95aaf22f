'use strict';
// The CPUs a process may use and the intra-op threads its sessions get (src/allotment.cc): the
// allotment read from cgroup files laid out in a temporary folder, through a small driver compiled
// from the same source; then sessions made inside a real cpuset and quota, where cgroups can be
// made (root, v1 or v2).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { addonPath, fixture } = require('./support');
const { makeCgroup, layout, cpuList } = require('../scripts/lib/cgroups');

const SRC = path.join(__dirname, '..', 'src');
const linux = process.platform === 'linux';

// The driver, compiled once from the add-on's own source into a folder removed at the end. The
// compiler and the driver run without the sanitizer runtime a sanitizer pass preloads.
const plainEnv = { ...process.env };
delete plainEnv.LD_PRELOAD;
const compiler = linux && ['g++', 'c++'].find((c) => spawnSync(c, ['--version'], { env: plainEnv }).status === 0);
let driver;
if (linux && compiler) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-allotment-driver-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  driver = path.join(dir, 'allotment-driver');
  execFileSync(compiler, ['-std=c++17', '-Wall', '-Wextra', '-Werror', '-I', SRC, path.join(SRC, 'allotment.cc'),
    fixture('allotment-driver.cc'), '-o', driver], { env: plainEnv });
}
function allotment(...args) {
  return JSON.parse(execFileSync(driver, args, { encoding: 'utf8', env: plainEnv }));
}

// A folder laid out as `files` says (absolute paths, as a live system has them), under `root`.
function layOut(root, files) {
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.join(root, path.dirname(file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
}

const mountinfoLine = (root, point, type, options) =>
  `30 25 0:26 ${root} ${point} rw,nosuid,nodev,noexec,relatime shared:9 - ${type} cgroup rw,${options}\n`;
const V1_CPU = mountinfoLine('/', '/sys/fs/cgroup/cpu', 'cgroup', 'cpu');
const V1_CPU_CPUACCT = mountinfoLine('/', '/sys/fs/cgroup/cpu,cpuacct', 'cgroup', 'cpu,cpuacct');
const V2 = mountinfoLine('/', '/sys/fs/cgroup', 'cgroup2', 'nsdelegate');
const v1Quota = (dir, quota, period = 100000) => ({
  [`${dir}/cpu.cfs_quota_us`]: `${quota}\n`,
  [`${dir}/cpu.cfs_period_us`]: `${period}\n`,
});

test('the allotment and the engine default, read from laid-out files', { skip: !linux ? 'Linux only' : !compiler && 'needs a C++ compiler (g++)' }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-allotment-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const cases = [
    { name: 'no cgroup files: the affinity mask', affinity: 15, files: {}, expected: 15 },
    { name: 'an affinity mask of 2, no quota', affinity: 2,
      files: { '/proc/self/cgroup': '1:cpu:/\n', '/proc/self/mountinfo': V1_CPU, ...v1Quota('/sys/fs/cgroup/cpu', -1) },
      expected: 2 },
    { name: 'v1 cpu alone, 2 CPUs', affinity: 15,
      files: { '/proc/self/cgroup': '3:cpuset:/\n1:cpu:/box\n2:cpuacct:/box\n', '/proc/self/mountinfo': V1_CPU,
        ...v1Quota('/sys/fs/cgroup/cpu', -1), ...v1Quota('/sys/fs/cgroup/cpu/box', 200000) },
      expected: 2 },
    { name: 'v1 cpu,cpuacct, 1.5 CPUs rounds down', affinity: 15,
      files: { '/proc/self/cgroup': '4:cpu,cpuacct:/box\n', '/proc/self/mountinfo': V1_CPU_CPUACCT,
        ...v1Quota('/sys/fs/cgroup/cpu,cpuacct/box', 150000) },
      expected: 1 },
    { name: 'v1, 0.5 CPUs gives at least 1', affinity: 15,
      files: { '/proc/self/cgroup': '1:cpu:/box\n', '/proc/self/mountinfo': V1_CPU,
        ...v1Quota('/sys/fs/cgroup/cpu/box', 25000, 50000) },
      expected: 1 },
    { name: 'v1, a parent two levels up binds', affinity: 15,
      files: { '/proc/self/cgroup': '1:cpu:/pod/box\n', '/proc/self/mountinfo': V1_CPU,
        ...v1Quota('/sys/fs/cgroup/cpu', 1400000), ...v1Quota('/sys/fs/cgroup/cpu/pod', 300000),
        ...v1Quota('/sys/fs/cgroup/cpu/pod/box', -1) },
      expected: 3 },
    { name: 'v1 in a container: the mount shows the process cgroup at its top', affinity: 15,
      files: { '/proc/self/cgroup': '1:cpu,cpuacct:/docker/abc\n',
        '/proc/self/mountinfo': mountinfoLine('/docker/abc', '/sys/fs/cgroup/cpu,cpuacct', 'cgroup', 'cpu,cpuacct'),
        ...v1Quota('/sys/fs/cgroup/cpu,cpuacct', 400000) },
      expected: 4 },
    { name: 'v2 nested: the smaller of the levels, the child', affinity: 15,
      files: { '/proc/self/cgroup': '0::/pod/box\n', '/proc/self/mountinfo': V2,
        '/sys/fs/cgroup/pod/cpu.max': '600000 100000\n', '/sys/fs/cgroup/pod/box/cpu.max': '200000 100000\n' },
      expected: 2 },
    { name: 'v2 nested: the smaller of the levels, the parent', affinity: 15,
      files: { '/proc/self/cgroup': '0::/pod/box\n', '/proc/self/mountinfo': V2,
        '/sys/fs/cgroup/pod/cpu.max': '300000 100000\n', '/sys/fs/cgroup/pod/box/cpu.max': 'max 100000\n' },
      expected: 3 },
    { name: 'v2, quota max at every level: the affinity mask', affinity: 6,
      files: { '/proc/self/cgroup': '0::/pod/box\n', '/proc/self/mountinfo': V2,
        '/sys/fs/cgroup/pod/cpu.max': 'max 100000\n', '/sys/fs/cgroup/pod/box/cpu.max': 'max 100000\n' },
      expected: 6 },
    { name: 'v2 alongside v1 controllers (hybrid): both read', affinity: 15,
      files: { '/proc/self/cgroup': '1:cpu,cpuacct:/a\n0::/b\n', '/proc/self/mountinfo': V1_CPU_CPUACCT + V2,
        ...v1Quota('/sys/fs/cgroup/cpu,cpuacct/a', 500000), '/sys/fs/cgroup/b/cpu.max': '150000 100000\n' },
      expected: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = fs.mkdtempSync(path.join(dir, 'root-'));
      layOut(root, c.files);
      assert.strictEqual(allotment(root, String(c.affinity)).allotment, c.expected);
    });
  }

  // The engine's default pool: one thread per physical core present (the calling thread included).
  const topology = (siblings) => Object.fromEntries([
    ['/sys/devices/system/cpu/present', `0-${siblings.length - 1}\n`],
    ...siblings.map((s, cpu) => [`/sys/devices/system/cpu/cpu${cpu}/topology/thread_siblings_list`, `${s}\n`]),
  ]);
  const defaults = [
    { name: 'one thread per core', files: topology(['0', '1', '2']), expected: 3 },
    { name: 'hyper-threaded: one per pair of siblings', files: topology(['0,2', '1,3', '0,2', '1,3']), expected: 2 },
    { name: 'topology unreadable: unknown', files: { '/sys/devices/system/cpu/present': '0-3\n' }, expected: 0 },
  ];
  for (const c of defaults) {
    await t.test(`engine default: ${c.name}`, () => {
      const root = fs.mkdtempSync(path.join(dir, 'root-'));
      layOut(root, c.files);
      assert.strictEqual(allotment(root, '1').engineDefault, c.expected);
    });
  }
});

// A child that makes sessions and reports the threads the last one added, each with the CPUs it may
// run on, and whatever the engine printed on stderr.
const CHILD = `
const fs = require('node:fs');
const tasks = () => new Set(fs.readdirSync('/proc/self/task'));
const { OrtSession } = require(${JSON.stringify(addonPath)});
// The first session lets the host start whatever threads of its own it starts lazily (Bun does);
// the second's are the engine's alone.
const first = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
const before = tasks();
const session = new OrtSession(${JSON.stringify(fixture('add.onnx'))});
const ids = [...tasks()].filter((t) => !before.has(t));
const mask = (status) => /Cpus_allowed_list:\\s*(\\S+)/.exec(fs.readFileSync(status, 'utf8'))[1];
const whole = mask('/proc/self/status');
const masks = () => ids.map((t) => mask('/proc/self/task/' + t + '/status'));
// Each engine thread pins itself once it runs, which on a loaded machine can take a while.
let added = masks();
for (let i = 0; process.env.OCS_WAIT_PINNED && i < 250 && added.includes(whole); i++) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  added = masks();
}
process.stdout.write(JSON.stringify({ added, whole, kept: !!(first && session) }));
`;

function sessionIn(group) {
  return new Promise((resolve, reject) => {
    const args = ['-e', CHILD];
    const options = { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, OCS_WAIT_PINNED: group ? '' : '1' } };
    const child = group ? group.spawn(process.execPath, args, options) : spawn(process.execPath, args, options);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      if (status !== 0) return reject(new Error(`the child failed (${status}): ${stderr}`));
      resolve({ ...JSON.parse(stdout), stderr });
    });
  });
}

const where = layout();
test('sessions inside a cpuset and under a quota', { skip: where.reason && `cgroups cannot be made here: ${where.reason}` }, async (t) => {
  for (const kind of ['cpuset', 'quota']) {
    await t.test(`2-CPU ${kind}: one engine thread added, no engine error`, async (t) => {
      const group = makeCgroup(kind, 2, 'allotment-test');
      if (group.reason) return t.skip(group.reason);
      try {
        const { added, stderr } = await sessionIn(group);
        assert.strictEqual(stderr, '', 'the engine printed to stderr');
        assert.strictEqual(added.length, 1, `threads added: ${added.join(' ')}`);
        if (kind === 'cpuset') assert.deepStrictEqual(cpuList(added[0]), group.cpus);
      } finally {
        group.remove();
      }
    });
  }
});

test('unrestricted, the engine keeps its default pool', { skip: !linux ? 'Linux only' : !compiler && 'needs a C++ compiler (g++)' }, async (t) => {
  const live = allotment();
  if (live.restricted !== 0) return t.skip(`this process is held to ${live.restricted} of the engine's ${live.engineDefault} threads' CPUs`);
  const { added, whole, stderr } = await sessionIn(null);
  assert.strictEqual(stderr, '');
  // The engine's own default: a thread per core but the caller's, each pinned to its core's CPUs.
  assert.strictEqual(added.length, live.engineDefault - 1, `threads added: ${added.join(' ')}`);
  for (const cpus of added) assert.ok(cpuList(cpus).length < cpuList(whole).length, `a thread may run on ${cpus}, all of ${whole}`);
});
