'use strict';

// Reads the file the engine-counting shim (engine-count.cc, preloaded) keeps up to date: the
// engine objects created and released so far, by kind. Enabled when OCS_ENGINE_COUNTS names it.

const fs = require('node:fs');

const enabled = () => Boolean(process.env.OCS_ENGINE_COUNTS);

// { objects: { kind: { created, released, live } }, heap: { inUse, freeKept, arenas } | null }:
// the engine objects (session, value and env always present) and glibc's heap.
function read(file = process.env.OCS_ENGINE_COUNTS) {
  const out = {};
  let heap = null;
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  for (const line of text.split('\n')) {
    const [kind, created, released, third] = line.split(' ');
    if (kind === 'malloc') heap = { inUse: Number(created), freeKept: Number(released), arenas: Number(third) };
    else if (kind) out[kind] = { created: Number(created), released: Number(released), live: Number(created) - Number(released) };
  }
  for (const kind of ['session', 'value', 'env']) out[kind] = out[kind] || { created: 0, released: 0, live: 0 };
  return { objects: out, heap };
}

// Calls `step` (a collection, a pause) until no engine object is alive or 10 s have passed, and
// returns the last counts read.
async function settled(step) {
  const deadline = Date.now() + 10000;
  let counts = read().objects;
  while (Object.values(counts).some((c) => c.live !== 0) && Date.now() < deadline) {
    await step();
    counts = read().objects;
  }
  return counts;
}

const describe = (counts) =>
  Object.entries(counts).map(([kind, c]) => `${kind} ${c.created} made, ${c.live} alive`).join('; ');

module.exports = { enabled, read, settled, describe };
