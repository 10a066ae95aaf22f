'use strict';

// A progress line for long runs: rewritten in place on stderr while stderr is a terminal, and
// nothing at all when it is not (a file, a pipe, CI), so redirected output stays as it was.

const MIN_INTERVAL_MS = 100; // at most ten redraws a second; the first and last always show

// progress(prefix) -> { update(text), done() }. update shows "prefix: text" over the previous
// line; done() clears it. `stream` and `isTerminal` are there for the tests and for callers with
// a stream of their own.
function progress(prefix, { stream = process.stderr, isTerminal = Boolean(stream.isTTY), now = Date.now } = {}) {
  if (!isTerminal) return { update() {}, done() {} };
  let shown = false;
  let last = -Infinity;
  return {
    update(text, { force = false } = {}) {
      const t = now();
      if (!force && t - last < MIN_INTERVAL_MS) return;
      last = t;
      shown = true;
      // Carriage return, then erase to the end of the line: a shorter text leaves nothing behind.
      stream.write(`\r\x1b[K${prefix}: ${text}`);
    },
    done() {
      if (shown) stream.write('\r\x1b[K');
      shown = false;
    },
  };
}

module.exports = { progress };
