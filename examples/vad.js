'use strict';

// Speech segments of a WAV file: the Silero VAD v5 model run as a stream through the add-on,
// one chunk per run with the recurrent state carried from run to run, then hysteresis over the
// speech probabilities. `node examples/vad.js FILE.wav [--json]`.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { OrtSession } = require('onnx-cpu-session');
const { toTypedArray, runAsync, TensorDataType } = require('onnx-cpu-session/tensor');
const { modelPath } = require('./lib/models');
const { openWav, WavError } = require('./lib/wav');
const { progress } = require('./lib/progress');

// The model runs natively at 8 and 16 kHz; any other rate is resampled linearly to 16 kHz.
const NATIVE_RATES = [8000, 16000];
const RESAMPLE_TO = 16000;
// Samples per run: 512 at 16 kHz, 256 at 8 kHz (32 ms), the sizes the model was trained on.
const CHUNK = { 8000: 256, 16000: 512 };
// Each run also sees the last 64 samples (32 at 8 kHz) of the previous chunk in front of its
// own. Measured on generated speech: without them the 8 kHz probabilities collapse (mean 0.2 to
// 0.4 inside speech instead of 0.94), and at 16 kHz fewer chunks are classified right (0.91 to
// 0.95 instead of 0.96 to 0.98) and speech ends are found up to 0.3 s late.
const CONTEXT = { 8000: 32, 16000: 64 };
// Speech starts at a chunk whose probability reaches START_THRESHOLD; it ends once the
// probability has stayed below END_THRESHOLD for MIN_SILENCE_S (a probability between the two
// starts neither speech nor silence, and does not break a silence under way). Shorter segments than MIN_SPEECH_S are dropped; kept ones are
// widened by PAD_S on each side, clamped to the file and to the previous segment.
// MIN_SILENCE_S is twice the usual 0.1 s: in single generated sentences (ten, in five voices and
// four languages, clean and in low noise, 8 and 16 kHz) the model dips below END_THRESHOLD inside
// the sentence for up to 0.16 s (stop consonants, commas), which split them at 0.1 s. Measured on
// those sentences: onsets within -0.01 to +0.09 s, ends within 0 to +0.13 s before padding.
const START_THRESHOLD = 0.5;
const END_THRESHOLD = 0.35;
const MIN_SILENCE_S = 0.2;
const MIN_SPEECH_S = 0.25;
const PAD_S = 0.03;

const USAGE = 'usage: node examples/vad.js FILE.wav [--json]';

// Turns blocks of samples at `fromRate` into blocks at `toRate` (linear interpolation), keeping
// the position between blocks so the stream has no seams.
function resampler(fromRate, toRate) {
  const step = fromRate / toRate;
  let pos = 0; // position of the next output sample, in input samples from the block's start
  let prev = 0; // the previous block's last sample (index -1)
  return (block) => {
    const n = block.length;
    const out = new Float32Array(Math.max(0, Math.ceil((n - pos) / step)));
    let k = 0;
    while (pos <= n - 1) {
      const i = Math.floor(pos);
      const a = i < 0 ? prev : block[i];
      const b = i + 1 < n ? block[i + 1] : a;
      out[k++] = a + (b - a) * (pos - i);
      pos += step;
    }
    pos -= n;
    if (n > 0) prev = block[n - 1];
    return out.subarray(0, k);
  };
}

// Hysteresis over the chunk probabilities. push() is called once per chunk, in order; closed
// segments are handed to `emit` as { start, end } in seconds.
function segmenter({ rate, chunk, duration, emit }) {
  const minSilence = Math.round(MIN_SILENCE_S * rate);
  const minSpeech = Math.round(MIN_SPEECH_S * rate);
  const pad = Math.round(PAD_S * rate);
  const last = Math.round(duration * rate);
  let index = 0;
  let start = -1; // first sample of the open segment, -1 when none is open
  let silenceFrom = -1; // where the current stretch of low probability began, -1 when none
  let previousEnd = 0;

  function close(end) {
    if (end - start >= minSpeech) {
      const from = Math.max(start - pad, previousEnd);
      const to = Math.min(end + pad, last);
      previousEnd = to;
      emit({ start: from / rate, end: to / rate });
    }
    start = -1;
    silenceFrom = -1;
  }

  return {
    push(probability) {
      const at = index++ * chunk;
      if (probability >= START_THRESHOLD) {
        if (start < 0) start = at;
        silenceFrom = -1;
      } else if (start >= 0 && probability < END_THRESHOLD) {
        if (silenceFrom < 0) silenceFrom = at;
        if (at + chunk - silenceFrom >= minSilence) close(silenceFrom);
      }
    },
    finish() {
      if (start >= 0) close(silenceFrom >= 0 ? silenceFrom : Math.min(index * chunk, last));
    },
  };
}

function checkModel(session) {
  const inputs = session.GetInputsInfo();
  const outputs = session.GetOutputsInfo();
  const want = [
    [inputs.input, TensorDataType.FLOAT, 'input float32 [batch, samples]'],
    [inputs.state, TensorDataType.FLOAT, 'state float32 [2, batch, 128]'],
    [inputs.sr, TensorDataType.INT64, 'sr int64 scalar'],
    [outputs.output, TensorDataType.FLOAT, 'output float32 [batch, 1]'],
    [outputs.stateN, TensorDataType.FLOAT, 'stateN float32 [2, batch, 128]'],
  ];
  for (const [node, type, text] of want) {
    if (!node || node.type !== type) throw new Error(`the model is not the expected Silero VAD v5: it lacks ${text}`);
  }
}

// Runs the model over the file's samples, chunk by chunk; each run awaits the previous one
// because it takes the state that run produced. onProgress, if given, is called after each
// second of the file with the frames read so far.
async function detect(session, wav, onSegment, { onProgress } = {}) {
  const fileRate = wav.format.sampleRate;
  const rate = NATIVE_RATES.includes(fileRate) ? fileRate : RESAMPLE_TO;
  const chunk = CHUNK[rate];
  const context = CONTEXT[rate];
  const convert = rate === fileRate ? (block) => block : resampler(fileRate, rate);
  const seg = segmenter({ rate, chunk, duration: wav.frames / fileRate, emit: onSegment });

  // frame = [context | chunk]: after each run its tail moves to the front as the next context.
  const frame = new Float32Array(context + chunk);
  let state = new Float32Array(2 * 128);
  const sr = new BigInt64Array([BigInt(rate)]);
  let filled = 0;
  let read = 0;

  async function runFrame() {
    const outputs = await runAsync(session, {
      input: { data: frame, shape: [1, context + chunk] },
      state: { data: state, shape: [2, 1, 128] },
      sr: { data: sr, shape: [] },
    });
    state = toTypedArray(outputs.stateN, TensorDataType.FLOAT);
    seg.push(toTypedArray(outputs.output, TensorDataType.FLOAT)[0]);
    frame.copyWithin(0, chunk);
    filled = 0;
  }

  for (const block of wav.blocks(fileRate)) {
    const samples = convert(block);
    for (let i = 0; i < samples.length; ) {
      const take = Math.min(chunk - filled, samples.length - i);
      frame.set(samples.subarray(i, i + take), context + filled);
      filled += take;
      i += take;
      if (filled === chunk) await runFrame();
    }
    read += block.length;
    if (onProgress) onProgress(read);
  }
  if (filled > 0) {
    frame.fill(0, context + filled);
    await runFrame();
  }
  seg.finish();
  return { rate, fileRate };
}

// Seconds as m:ss.
function clock(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function fail(message, status) {
  process.stderr.write(`vad: ${message}\n`);
  process.exitCode = status;
}

async function main() {
  let args;
  try {
    args = parseArgs({ allowPositionals: true, options: { json: { type: 'boolean' }, help: { type: 'boolean', short: 'h' } } });
  } catch (err) {
    return fail(`${err.message}\n${USAGE}`, 2);
  }
  if (args.values.help) return void process.stdout.write(`${USAGE}\n`);
  if (args.positionals.length !== 1) return fail(`expected one WAV file\n${USAGE}`, 2);
  const file = args.positionals[0];
  const json = Boolean(args.values.json);

  let wav;
  try {
    wav = openWav(file);
  } catch (err) {
    if (err instanceof WavError) return fail(`${file}: ${err.message}`, 2);
    throw err;
  }
  // On a terminal: how far into the file the model has got (stdout's lines print between).
  const shown = progress('vad');
  try {
    let session;
    try {
      session = new OrtSession(modelPath('silero-vad-v5'));
      checkModel(session);
    } catch (err) {
      return fail(`cannot use the Silero VAD v5 model: ${err.message}`, 1);
    }
    const { channels, sampleRate, encoding } = wav.format;
    const duration = wav.frames / sampleRate;
    process.stderr.write(
      `${path.basename(file)}: ${sampleRate} Hz, ${channels} channel(s), ${encoding}, ${duration.toFixed(2)} s` +
        `${NATIVE_RATES.includes(sampleRate) ? '' : `, resampled to ${RESAMPLE_TO} Hz`}\n`
    );
    const segments = [];
    const started = Date.now();
    const total = wav.frames;
    const onProgress = (frames) => shown.update(`${clock(frames / sampleRate)} of ${clock(duration)} (${Math.floor((100 * frames) / total)}%)`);
    await detect(
      session,
      wav,
      (s) => {
        shown.done();
        segments.push(s);
        if (!json) console.log(`${s.start.toFixed(2).padStart(8)} s - ${s.end.toFixed(2).padStart(8)} s  (${(s.end - s.start).toFixed(2)} s)`);
      },
      { onProgress }
    );
    shown.done();
    const speech = segments.reduce((sum, s) => sum + s.end - s.start, 0);
    process.stderr.write(`${segments.length} segment(s), ${speech.toFixed(2)} s of speech in ${duration.toFixed(2)} s (${Date.now() - started} ms)\n`);
    if (json) {
      const round = (t) => Math.round(t * 1000) / 1000;
      console.log(JSON.stringify(segments.map((s) => ({ start: round(s.start), end: round(s.end) }))));
    } else if (segments.length === 0) {
      console.log('no speech found');
    }
  } catch (err) {
    shown.done();
    if (err instanceof WavError) return fail(`${file}: ${err.message}`, 2);
    return fail(err.message, 1);
  } finally {
    wav.close();
  }
}

// The stream, the resampler and the segmenter are exported for the tests.
module.exports = { detect, resampler, segmenter };

if (require.main === module) main();
