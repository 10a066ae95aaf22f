'use strict';
// Timing of the add-on's Run from JavaScript.
const { hrtime } = process;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN;
}

// N runs one after another; each timed from the Run call to the start of its callback (ns).
// Resolves { times, last } where last is the last run's outputs.
function sequential(session, inputs, runs) {
  return new Promise((resolve, reject) => {
    const times = new Array(runs);
    let i = 0;
    let t0 = 0n;
    const done = (err, outputs) => {
      const t = hrtime.bigint();
      if (err) return reject(err);
      times[i] = Number(t - t0);
      if (++i === runs) return resolve({ times, last: outputs });
      t0 = hrtime.bigint();
      session.Run(inputs, done);
    };
    if (runs === 0) return resolve({ times: [], last: undefined });
    t0 = hrtime.bigint();
    session.Run(inputs, done);
  });
}

// N runs with `inFlight` of them queued at any time (a new Run starts in each callback until N have
// started). Resolves { wallNs, perRunNs, last }: wall time from the first Run to the last callback.
function inFlight(session, inputs, inFlightCount, runs) {
  return new Promise((resolve, reject) => {
    let started = 0;
    let finished = 0;
    let failed = false;
    let t0 = 0n;
    const done = (err, outputs) => {
      if (failed) return;
      if (err) {
        failed = true;
        return reject(err);
      }
      if (++finished === runs) {
        const wallNs = Number(hrtime.bigint() - t0);
        return resolve({ wallNs, perRunNs: wallNs / runs, last: outputs });
      }
      if (started < runs) {
        started++;
        session.Run(inputs, done);
      }
    };
    t0 = hrtime.bigint();
    const first = Math.min(inFlightCount, runs);
    for (; started < first; ) {
      started++;
      session.Run(inputs, done);
    }
  });
}

const spread = (values) => ({ p25: percentile(values, 25), median: median(values), p75: percentile(values, 75) });

// One figure per round for each of two sides, taking turns, the first side swapped every round so
// that a drift of the machine hits both alike: each side's median, their ratio and the spread of
// the per-round ratios.
async function alternate(measureA, measureB, rounds) {
  const a = [];
  const b = [];
  for (let r = 0; r < rounds; r++) {
    if (r % 2 === 0) {
      a.push(await measureA());
      b.push(await measureB());
    } else {
      b.push(await measureB());
      a.push(await measureA());
    }
  }
  const paired = a.map((v, i) => v / b[i]);
  return { aNs: median(a), bNs: median(b), ratio: median(a) / median(b), pairedRatio: spread(paired), aRounds: a, bRounds: b };
}

// The same inputs through two sessions (two builds of the add-on), warmed up, then one run at a time
// (median per run) and 64 in flight (wall per run), each alternated over `counts.rounds` rounds:
// { sequential, inFlight64 }, each as alternate() gives it.
async function twoSessions(a, b, inputs, counts) {
  for (const s of [a, b]) {
    await sequential(s, inputs, counts.warmup);
    await inFlight(s, inputs, 64, counts.warmup);
  }
  const seq = await alternate(
    async () => median((await sequential(a, inputs, counts.seqRuns)).times),
    async () => median((await sequential(b, inputs, counts.seqRuns)).times),
    counts.rounds,
  );
  const flight = await alternate(
    async () => (await inFlight(a, inputs, 64, counts.flightRuns)).perRunNs,
    async () => (await inFlight(b, inputs, 64, counts.flightRuns)).perRunNs,
    counts.rounds,
  );
  return { sequential: seq, inFlight64: flight };
}

module.exports = { sequential, inFlight, median, percentile, spread, alternate, twoSessions };
