'use strict';

// The voice-activity example (examples/vad.js): its segmenter and resampler on synthetic input,
// its WAV reader on hand-made headers, its failures (unreadable files, no model), and the whole
// program on speech generated with espeak-ng and placed at known times with sox.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { spawnNode } = require('../scripts/dev/stress/harness');
const { detect, resampler, segmenter } = require('../examples/vad');
const { openWav } = require('../examples/lib/wav');
const { missingTerminal, runOnTerminal } = require('./terminal');

const VAD = path.join(__dirname, '..', 'examples', 'vad.js');
const TOLERANCE_S = 0.25;

function vad(args, env = {}) {
  return spawnNode([VAD, ...args], { env, timeout: 60000 });
}

// A WAV file's bytes: a fmt chunk (plain or WAVE_FORMAT_EXTENSIBLE carrying `tag`), the chunks
// in `before`, then a data chunk.
function wavBytes({ tag = 1, channels = 1, rate = 16000, bits = 16, extensible = false, before = [], data = Buffer.alloc(0) }) {
  const chunk = (id, body) => Buffer.concat([Buffer.from(id, 'latin1'), u32(body.length), body, Buffer.alloc(body.length & 1)]);
  const u16 = (v) => Buffer.from([v & 0xff, v >> 8]);
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return b;
  };
  const block = (channels * bits) / 8;
  const common = [u16(extensible ? 0xfffe : tag), u16(channels), u32(rate), u32(rate * block), u16(block), u16(bits)];
  const ext = extensible
    ? [u16(22), u16(bits), u32(0), u16(tag), Buffer.from('000000001000800000aa00389b71', 'hex')]
    : [];
  const chunks = Buffer.concat([chunk('fmt ', Buffer.concat([...common, ...ext])), ...before.map(([id, body]) => chunk(id, body)), chunk('data', data)]);
  return Buffer.concat([Buffer.from('RIFF'), u32(4 + chunks.length), Buffer.from('WAVE'), chunks]);
}

function pcm16(values) {
  const b = Buffer.alloc(values.length * 2);
  values.forEach((v, i) => b.writeInt16LE(v, i * 2));
  return b;
}

function float32(values) {
  const b = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => b.writeFloatLE(v, i * 4));
  return b;
}

let tmp;
before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-vad-'));
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

describe('segmenter', () => {
  // Probabilities per 32 ms chunk at 16 kHz, written as runs: H = 0.9 (speech), M = 0.4 (between
  // the two thresholds), L = 0.1. A segment [a, b] in chunks comes out as a - 30 ms, b + 30 ms.
  const cases = [
    { name: 'one stretch, padded on both sides', runs: 'L10 H20 L10', want: [[0.29, 0.99]] },
    { name: 'a pause shorter than the minimum silence is bridged', runs: 'L10 H10 L6 H10 L10', want: [[0.29, 1.182]] },
    { name: 'a pause of the minimum silence splits', runs: 'L10 H10 L7 H10 L10', want: [[0.29, 0.67], [0.834, 1.214]] },
    { name: 'between the thresholds: no start, and no end of open speech', runs: 'L5 M20 L5 H10 M20 L10', want: [[0.93, 1.95]] },
    { name: 'a stretch shorter than the minimum speech is dropped', runs: 'L10 H7 L10', want: [] },
    { name: 'a stretch just above the minimum speech is kept', runs: 'L10 H8 L10', want: [[0.29, 0.606]] },
    { name: 'speech open at the end of the file is closed there, padding clamped', runs: 'H20', duration: 0.6, want: [[0, 0.6]] },
    { name: 'silence cut short by the end of the file still ends the segment', runs: 'L10 H10 L3', want: [[0.29, 0.67]] },
  ];
  for (const { name, runs, duration, want } of cases) {
    it(name, () => {
      const probabilities = runs.split(' ').flatMap((run) => Array(Number(run.slice(1))).fill({ H: 0.9, M: 0.4, L: 0.1 }[run[0]]));
      const got = [];
      const seg = segmenter({ rate: 16000, chunk: 512, duration: duration ?? (probabilities.length * 512) / 16000, emit: (s) => got.push(s) });
      probabilities.forEach((p) => seg.push(p));
      seg.finish();
      assert.equal(got.length, want.length, JSON.stringify(got));
      got.forEach((s, i) => {
        assert.ok(Math.abs(s.start - want[i][0]) < 1e-9 && Math.abs(s.end - want[i][1]) < 1e-9, `${JSON.stringify(got)} vs ${JSON.stringify(want)}`);
      });
    });
  }
});

describe('resampler', () => {
  // A ramp stays a ramp under linear interpolation, so every output sample is known exactly;
  // uneven blocks check that nothing slips at the seams.
  for (const from of [44100, 48000, 22050, 11025]) {
    it(`${from} Hz to 16 kHz, fed in uneven blocks`, () => {
      const n = 4000;
      const ramp = Float32Array.from({ length: n }, (_, i) => i);
      const convert = resampler(from, 16000);
      const parts = [];
      const sizes = [1, 7, 333, 2, 1000, 64];
      for (let at = 0, k = 0; at < n; k++) {
        const size = sizes[k % sizes.length];
        parts.push(Array.from(convert(ramp.subarray(at, at + size))));
        at += size;
      }
      const out = parts.flat();
      const step = from / 16000;
      assert.equal(out.length, Math.floor((n - 1) / step) + 1);
      out.forEach((v, k) => assert.ok(Math.abs(v - k * step) < 1e-3, `sample ${k}: ${v}, expected ${k * step}`));
    });
  }
});

describe('stream', () => {
  // A stand-in session that records what each run is given and answers with a state that
  // names the run, so the frames, the carried state and the rate can be checked exactly.
  function recordingSession() {
    const runs = [];
    return {
      runs,
      Run(inputs, callback) {
        runs.push({
          input: Float32Array.from(inputs.input.data),
          inputShape: inputs.input.shape,
          state: Float32Array.from(inputs.state.data),
          stateShape: inputs.state.shape,
          sr: Array.from(inputs.sr.data),
          srShape: inputs.sr.shape,
        });
        const stateN = new Float32Array(256).fill(runs.length);
        setImmediate(() => callback(null, { output: new Float32Array([0]).buffer, stateN: stateN.buffer }));
      },
    };
  }

  for (const { rate, chunk, context } of [
    { rate: 16000, chunk: 512, context: 64 },
    { rate: 8000, chunk: 256, context: 32 },
  ]) {
    it(`${rate} Hz: chunks of ${chunk} after the previous ${context} samples, state carried, last chunk zero-filled`, async () => {
      const count = 2 * chunk + 100;
      const samples = Array.from({ length: count }, (_, i) => i + 1);
      const file = path.join(tmp, `stream-${rate}.wav`);
      fs.writeFileSync(file, wavBytes({ rate, data: pcm16(samples) }));
      const session = recordingSession();
      const wav = openWav(file);
      try {
        await detect(session, wav, () => {});
      } finally {
        wav.close();
      }
      const value = (i) => (i >= 0 && i < count ? samples[i] / 32768 : 0);
      assert.equal(session.runs.length, 3);
      session.runs.forEach((run, k) => {
        const want = Array.from({ length: context + chunk }, (_, j) => value(k * chunk - context + j));
        assert.deepEqual(Array.from(run.input), want, `frame of run ${k}`);
        assert.deepEqual(run.inputShape, [1, context + chunk]);
        assert.deepEqual(Array.from(run.state), Array(256).fill(k), `state of run ${k}`);
        assert.deepEqual(run.stateShape, [2, 1, 128]);
        assert.deepEqual(run.sr, [BigInt(rate)]);
        assert.deepEqual(run.srShape, []);
      });
    });
  }
});

describe('WAV reader', () => {
  const cases = [
    {
      name: 'PCM16 stereo with an odd-length unknown chunk before the data, averaged to mono',
      wav: { channels: 2, before: [['LIST', Buffer.from('abc')]], data: pcm16([16384, -16384, 32767, 32767, -32768, 0]) },
      rate: 16000,
      want: [0, 32767 / 32768, -0.5],
    },
    {
      name: '24-bit PCM in an extensible header, stereo',
      wav: { bits: 24, channels: 2, extensible: true, data: Buffer.from('000040' + '0000c0' + 'ffff7f' + 'ffff7f' + '000080' + '000000', 'hex') },
      rate: 16000,
      want: [0, 8388607 / 8388608, -0.5],
    },
    {
      name: '8-bit unsigned PCM',
      wav: { bits: 8, data: Buffer.from([128, 255, 0]) },
      rate: 16000,
      want: [0, 127 / 128, -1],
    },
    {
      name: '32-bit PCM',
      wav: { bits: 32, data: Buffer.from('00000040' + '000000c0' + 'ffffff7f', 'hex') },
      rate: 16000,
      want: [0.5, -0.5, 2147483647 / 2147483648],
    },
    {
      name: 'WAVE_FORMAT_EXTENSIBLE carrying float32, three channels',
      wav: { tag: 3, bits: 32, channels: 3, rate: 44100, extensible: true, data: float32([0.3, 0.3, 0.3, 1, -1, 0.5, 0.25, 0.25, 0.25]) },
      rate: 44100,
      want: [0.3, 0.5 / 3, 0.25],
    },
  ];
  for (const { name, wav, rate, want } of cases) {
    it(name, () => {
      const file = path.join(tmp, 'reader.wav');
      fs.writeFileSync(file, wavBytes(wav));
      const reader = openWav(file);
      try {
        assert.equal(reader.format.sampleRate, rate);
        assert.equal(reader.frames, want.length);
        const blocks = [...reader.blocks(2)];
        assert.deepEqual(blocks.map((b) => b.length), [2, 1]);
        const got = blocks.flatMap((b) => Array.from(b));
        got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-6, `sample ${i}: ${v}, expected ${want[i]}`));
      } finally {
        reader.close();
      }
    });
  }
});

describe('failures', () => {
  const valid = wavBytes({ data: pcm16(Array(3200).fill(0)) });
  const cases = [
    { name: 'a text file', bytes: Buffer.from('hello, this is not audio\n'), message: /not a RIFF\/WAVE file/ },
    { name: 'a header cut short', bytes: valid.subarray(0, 30), message: /truncated/ },
    { name: 'sample data cut short', bytes: valid.subarray(0, 144), message: /truncated: the data chunk declares 6400 bytes, the file holds 100/ },
    { name: '12-bit PCM in an extensible header', bytes: wavBytes({ bits: 12, extensible: true, data: Buffer.alloc(30) }), message: /12-bit PCM\) is not supported/ },
    { name: 'IMA ADPCM', bytes: wavBytes({ tag: 0x11, bits: 4, data: Buffer.alloc(30) }), message: /format tag 0x11\) is not supported/ },
    { name: 'a missing file', bytes: null, message: /no such file/ },
  ];
  for (const { name, bytes, message } of cases) {
    it(`${name}: exit 2 and one line naming the file`, async () => {
      const file = path.join(tmp, `bad-${name.replace(/\W+/g, '-')}.wav`);
      if (bytes) fs.writeFileSync(file, bytes);
      const r = await vad([file, '--json']);
      assert.equal(r.status, 2, r.stderr);
      assert.equal(r.stdout, '');
      const lines = r.stderr.trimEnd().split('\n');
      assert.equal(lines.length, 1, r.stderr);
      assert.ok(lines[0].startsWith(`vad: ${file}: `), r.stderr);
      assert.match(lines[0], message);
    });
  }

  it('a model that cannot be fetched: exit 1 and a message saying so', async () => {
    const file = path.join(tmp, 'quiet.wav');
    fs.writeFileSync(file, valid);
    const cache = fs.mkdtempSync(path.join(tmp, 'cache-'));
    // An empty model cache and an npm that can only reach a closed port on this machine.
    const r = await vad([file], {
      ONNX_CPU_SESSION_CACHE: cache,
      npm_config_registry: 'http://127.0.0.1:9/',
      npm_config_cache: path.join(cache, 'npm'),
      npm_config_fetch_retries: '0',
    });
    assert.equal(r.status, 1, r.stderr);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /vad: cannot use the Silero VAD v5 model: cannot fetch the model silero_vad_v5\.onnx/);
  });
});

// The speech tests need espeak-ng and sox; without them they are skipped, except under CI.
// The tools run without the sanitizer runtime that scripts/dev/sanitize.sh preloads into every
// process (espeak-ng hangs under it), and each call has a time limit.
const toolEnv = { ...process.env };
delete toolEnv.LD_PRELOAD;
const TOOL_OPTIONS = { env: toolEnv, timeout: 30000 };
const missingTools = ['espeak-ng', 'sox', 'soxi'].filter((tool) => spawnSync(tool, ['--version'], { ...TOOL_OPTIONS, stdio: 'ignore' }).error);
// CI synthesises the speech on Linux only: a Windows run (Wine) skips it even under CI.
const skipSpeech = missingTools.length > 0 && (!process.env.CI || process.platform === 'win32') &&
  `needs ${missingTools.join(', ')} (${process.platform === 'win32' ? 'the speech is synthesised on Linux' : 'Debian packages espeak-ng, sox'})`;

describe('on generated speech', { skip: skipSpeech }, () => {
  const SENTENCES = ['The quick brown fox jumps over the lazy dog', 'Please call me back when you arrive at the station'];
  let dir;
  // sox runs repeatable (-R): its noise and dither are the same in every run, so a failure here
  // can be run again as it was.
  const tool = (cmd, args) =>
    execFileSync(cmd, cmd === 'sox' ? ['-R', ...args] : args, { ...TOOL_OPTIONS, cwd: dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const seconds = (file) => Number(tool('soxi', ['-D', file]));
  const ENCODING = { pcm16: ['-e', 'signed-integer', '-b', '16'], float32: ['-e', 'floating-point', '-b', '32'] };

  before(() => {
    assert.deepEqual(missingTools, [], 'CI is set, so the speech tests need espeak-ng and sox (Debian packages espeak-ng, sox)');
    dir = fs.mkdtempSync(path.join(tmp, 'speech-'));
    SENTENCES.forEach((text, i) => tool('espeak-ng', ['-w', `said${i}.wav`, text]));
  });

  // Builds a file from a layout [lead, clip, gap, clip, tail] (clips are sentence indexes, the rest
  // silence in seconds), with each channel a scaled copy of the speech plus low white noise.
  // Each clip is first trimmed to its voiced extent (espeak-ng adds silence of its own), so the
  // returned stretches are exactly where speech was placed.
  function build({ name, rate, channels, encoding, layout, noise = 0.01 }) {
    const f32 = ['-e', 'floating-point', '-b', '32'];
    const parts = [];
    const stretches = [];
    let t = 0;
    layout.forEach((item, k) => {
      const part = `${name}-part${k}.wav`;
      if (k % 2 === 0) {
        tool('sox', ['-n', '-r', String(rate), '-c', '1', ...f32, part, 'trim', '0', String(item)]);
      } else {
        // Drop everything below 1% of full scale at both ends.
        tool('sox', [`said${item}.wav`, '-r', String(rate), '-c', '1', ...f32, part, 'silence', '1', '0.01', '1%', 'reverse', 'silence', '1', '0.01', '1%', 'reverse']);
      }
      const length = seconds(part);
      if (k % 2 === 1) stretches.push({ start: t, end: t + length });
      t += length;
      parts.push(part);
    });
    tool('sox', [...parts, `${name}-speech.wav`]);
    let merged = `${name}-speech.wav`;
    if (channels > 1) {
      merged = `${name}-merged.wav`;
      const inputs = Array.from({ length: channels }, (_, c) => ['-v', String(0.8 / (c + 1)), `${name}-speech.wav`]).flat();
      tool('sox', ['-M', ...inputs, merged]);
    }
    tool('sox', ['-n', '-r', String(rate), '-c', String(channels), ...f32, `${name}-noise.wav`, 'synth', String(t), 'whitenoise', 'vol', String(noise)]);
    const file = path.join(dir, `${name}.wav`);
    tool('sox', ['-m', '-v', channels > 1 ? '1' : '0.8', merged, '-v', '1', `${name}-noise.wav`, ...ENCODING[encoding], file]);
    assert.equal(Number(tool('soxi', ['-r', file])), rate);
    assert.equal(Number(tool('soxi', ['-c', file])), channels);
    return { file, stretches };
  }

  // Each placed stretch is found: its first segment starts and its last ends within the tolerance
  // of where the speech was placed, and no segment lies outside the stretches. A stretch may come
  // out as two segments split at one of the sentence's own pauses, where the segmenter ends speech
  // after 0.2 s below its threshold: the model's probabilities there are not the same on every
  // machine (one CI machine split a sentence with a 0.16 s gap that 700 runs here, with fresh
  // noise each, never did). The gap between the two is then no longer than MAX_INNER_GAP_S.
  const MAX_INNER_GAP_S = 0.4;
  function assertFound(segments, stretches) {
    const text = `found ${JSON.stringify(segments)}, placed ${JSON.stringify(stretches)}`;
    const groups = stretches.map(() => []);
    for (const segment of segments) {
      const k = stretches.findIndex((s) => segment.start < s.end + TOLERANCE_S && segment.end > s.start - TOLERANCE_S);
      assert.ok(k >= 0, `a segment outside the spoken stretches: ${text}`);
      groups[k].push(segment);
    }
    stretches.forEach((s, i) => {
      const group = groups[i];
      assert.ok(group.length === 1 || group.length === 2, `stretch ${i} came out as ${group.length} segments: ${text}`);
      assert.ok(Math.abs(group[0].start - s.start) <= TOLERANCE_S, `start of stretch ${i}: ${text}`);
      assert.ok(Math.abs(group[group.length - 1].end - s.end) <= TOLERANCE_S, `end of stretch ${i}: ${text}`);
      if (group.length === 2) {
        assert.ok(group[1].start - group[0].end <= MAX_INNER_GAP_S, `stretch ${i} split by a gap longer than a pause: ${text}`);
      }
    });
  }

  const files = [
    { name: 'pcm16-mono-16k', rate: 16000, channels: 1, encoding: 'pcm16', layout: [1.5, 0, 2, 1, 1.5] },
    { name: 'float32-stereo-44k', rate: 44100, channels: 2, encoding: 'float32', layout: [1, 1, 1.5, 0, 1] },
    { name: 'pcm16-3ch-8k-extensible', rate: 8000, channels: 3, encoding: 'pcm16', layout: [0.8, 0, 1.2, 1, 0.8] },
  ];
  for (const recording of files) {
    it(`${recording.name}: both spoken stretches, ends within ${TOLERANCE_S} s`, async () => {
      const { file, stretches } = build(recording);
      const r = await vad([file, '--json']);
      assert.equal(r.status, 0, r.stderr);
      assertFound(JSON.parse(r.stdout), stretches);
    });
  }

  it('prints the same segments as times in seconds without --json', async () => {
    const { file, stretches } = build(files[0]);
    const r = await vad([file]);
    assert.equal(r.status, 0, r.stderr);
    const segments = r.stdout.trimEnd().split('\n').map((line) => {
      const m = /^\s*(\d+\.\d\d) s - \s*(\d+\.\d\d) s {2}\((\d+\.\d\d) s\)$/.exec(line);
      assert.ok(m, `unexpected line ${JSON.stringify(line)}`);
      return { start: Number(m[1]), end: Number(m[2]) };
    });
    assertFound(segments, stretches);
  });

  it('shows how far it has got on stderr when it is a terminal, and nothing when it is not', { skip: missingTerminal() || false }, async () => {
    const { file } = build(files[0]);
    const plain = await vad([file, '--json']);
    assert.equal(plain.status, 0, plain.stderr);
    assert.doesNotMatch(plain.stderr, /[\r\x1b]/, 'progress was shown on a stderr that is no terminal');
    const stdoutFile = path.join(dir, 'terminal-stdout.json');
    const shown = await runOnTerminal([VAD, file, '--json'], { stdoutFile });
    assert.equal(shown.status, 0, shown.terminal);
    assert.equal(shown.stdout, plain.stdout);
    assert.match(shown.terminal, /\r\x1b\[Kvad: 0:01 of 0:\d\d \(\d+%\)/);
    // Cleared before the summary line, which starts a line of its own.
    assert.match(shown.terminal, /\r\x1b\[K\d+ segment\(s\)/);
  });

  const quiet = [
    { name: 'pure silence', synth: ['trim', '0', '4'] },
    { name: 'low white noise', synth: ['synth', '6', 'whitenoise', 'vol', '0.02'] },
    { name: 'low pink noise', synth: ['synth', '6', 'pinknoise', 'vol', '0.05'] },
  ];
  for (const { name, synth } of quiet) {
    it(`${name}: no segments`, async () => {
      const file = path.join(dir, `${name.replace(/\W+/g, '-')}.wav`);
      tool('sox', ['-n', '-r', '16000', '-c', '1', ...ENCODING.pcm16, file, ...synth]);
      const json = await vad([file, '--json']);
      assert.equal(json.status, 0, json.stderr);
      assert.deepEqual(JSON.parse(json.stdout), []);
      const text = await vad([file]);
      assert.equal(text.stdout, 'no speech found\n');
    });
  }
});
