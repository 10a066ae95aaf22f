'use strict';

// Which JavaScript host runs the suite (Node.js, Bun or Deno), for the few cases that cannot hold
// on another host: skipUnder('bun', why) gives node:test's `skip` option, the reason under that
// host and false elsewhere. The reasons are listed in docs/hosts-and-bundlers.md.

const HOST = process.versions.bun ? 'bun' : process.versions.deno ? 'deno' : 'node';

function skipUnder(hosts, reason) {
  return [].concat(hosts).includes(HOST) ? `${HOST}: ${reason}` : false;
}

// The gate (scripts/dev/stress/harness.js) holds a thread of Node.js's own work pool; Bun and Deno run
// an add-on's async work on pools of their own, so under them a gated run is not held in flight.
const GATE_HOLDS_NO_RUN = 'the gate holds only Node.js\'s work pool, so runs are not held in flight';

// Arguments Node.js's Node-API rejects and Deno's takes (docs/hosts-and-bundlers.md).
const DENO_ACCEPTS = 'Deno\'s Node-API accepts this call, which Node.js rejects';

module.exports = { HOST, skipUnder, GATE_HOLDS_NO_RUN, DENO_ACCEPTS };
