'use strict';
// The floor under any asynchronous call from JavaScript on this machine: one trivial task
// (fs.fstat on an open file) through the same libuv work pool and back to its callback, with no
// add-on and no engine involved. Timed the same way as the add-on's runs (bench/measure.js).
const fs = require('node:fs');
const { median } = require('./measure');

function withFile(use) {
  const fd = fs.openSync(__filename, 'r');
  return use(fd).finally(() => fs.closeSync(fd));
}

// Median time from the fstat call to its callback, N calls one after another (ns).
function poolRoundTrip(runs) {
  return withFile(
    (fd) =>
      new Promise((resolve, reject) => {
        const times = [];
        let t0 = 0n;
        const go = () => {
          t0 = process.hrtime.bigint();
          fs.fstat(fd, done);
        };
        const done = (err) => {
          if (err) return reject(err);
          times.push(Number(process.hrtime.bigint() - t0));
          if (times.length === runs) resolve(median(times));
          else go();
        };
        go();
      }),
  );
}

// Wall time per completed call with `inFlight` calls queued at any time (ns).
function poolThroughput(inFlight, runs) {
  return withFile(
    (fd) =>
      new Promise((resolve, reject) => {
        let started = 0;
        let finished = 0;
        const t0 = process.hrtime.bigint();
        const done = (err) => {
          if (err) return reject(err);
          if (++finished === runs) return resolve(Number(process.hrtime.bigint() - t0) / runs);
          if (started < runs) {
            started++;
            fs.fstat(fd, done);
          }
        };
        for (; started < Math.min(inFlight, runs); started++) fs.fstat(fd, done);
      }),
  );
}

module.exports = { poolRoundTrip, poolThroughput };
