'use strict';

// The soak's verdict figure (scripts/dev/stress/growth.js) on sample series shaped like the ones the
// soak records: noise and a late spike must not read as growth, a steady climb must, and a run
// too short for quarters falls back to its endpoints.

const test = require('node:test');
const assert = require('node:assert/strict');
const { secondHalfGrowth } = require('../scripts/dev/stress/growth');

// rss(i) for samples every 30 s over a 600-s run (21 samples, t = 0..600).
const series = (rss) => Array.from({ length: 21 }, (_, i) => ({ t: i * 30, rss: rss(i) }));
const noise = [0, 40, -35, 10, -50, 25, 45, -20, 5, -45, 30, -10, 50, -30, 15, -40, 20, 35, -25, 0, 10];

const CASES = [
  // Flat at 1,000 MiB after warm-up, +-50 MiB noise, the last sample 150 MiB high (a burst in flight).
  { name: 'flat with noise and a late spike', samples: series((i) => (i < 3 ? 300 * i : 1000 + noise[i] + (i === 20 ? 150 : 0))), within: [-40, 40] },
  // A leak of 10 MiB per sample: the two quarters' medians are 10.5 samples apart.
  { name: 'steady growth', samples: series((i) => 1000 + 10 * i + noise[i] / 10), within: [95, 115] },
  // Memory given back in the second half (jemalloc's decay).
  { name: 'memory given back', samples: series((i) => (i < 10 ? 600 : 480) + noise[i] / 5), within: [-130, -110] },
  // Five samples over 20 s: no two samples in the last quarter, so endpoints.
  { name: 'short run', seconds: 20, samples: [0, 5, 10, 15, 20].map((t) => ({ t, rss: 400 + 3 * t })), within: [30, 30], how: /last sample/ },
];

for (const { name, samples, seconds = 600, within: [low, high], how = /median/ } of CASES) {
  test(`second half's growth: ${name}`, () => {
    const v = secondHalfGrowth(samples, seconds);
    assert.ok(v.growth >= low && v.growth <= high, `growth ${v.growth} outside [${low}, ${high}]`);
    assert.match(v.how, how);
  });
}
