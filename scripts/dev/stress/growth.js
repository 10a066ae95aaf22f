'use strict';

// The soak's verdict figure: how much resident memory grew over the second half of a run, robust
// to single samples. Each sample's rss moves by tens of MiB with what is in flight at that moment
// (detection runs' working memory, workers starting), so one sample against another says little;
// the median of the samples in the last quarter of the run is compared with the median of those
// in the second quarter instead. With fewer than two samples in either quarter (a short run or
// sparse samples) it falls back to the last sample against the first one at or after half time.

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// samples: [{ t (s), rss (MiB) }] in time order; seconds: the run's planned length.
// Returns { growth, from, to, how }.
function secondHalfGrowth(samples, seconds) {
  const second = samples.filter((s) => s.t >= seconds / 4 && s.t < seconds / 2).map((s) => s.rss);
  const last = samples.filter((s) => s.t >= (3 * seconds) / 4).map((s) => s.rss);
  if (second.length >= 2 && last.length >= 2) {
    const from = median(second);
    const to = median(last);
    return { growth: to - from, from, to, how: 'median of the last quarter against the second quarter' };
  }
  const half = samples.find((s) => s.t >= seconds / 2) || samples[samples.length - 1];
  const end = samples[samples.length - 1];
  return { growth: end.rss - half.rss, from: half.rss, to: end.rss, how: 'last sample against the one at half time' };
}

module.exports = { secondHalfGrowth, median };
