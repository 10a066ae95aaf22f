'use strict';
// The streamed voice-activity scenario's JavaScript side: the synthetic audio both sides run on,
// and the add-on driven one frame at a time with the model's state carried from run to run.
//
// Model: Silero VAD v5 (examples/lib/models.js, 'silero-vad-v5'). Inputs: `input` float32 [1, L],
// `state` float32 [2, 1, 128], `sr` int64 scalar; outputs `output` [1, 1] (speech probability) and
// `stateN` (the next state). A frame is 64 samples of context (the end of the previous 512-sample
// chunk, zeros before the first) followed by the next 512 samples: L = 576.
const fs = require('node:fs');

const SAMPLE_RATE = 16000;
const CHUNK = 512;
const CONTEXT = 64;
const FRAME_LENGTH = CONTEXT + CHUNK;
const STATE_SHAPE = [2, 1, 128];

// Deterministic audio: alternating second-long stretches of a voiced sound (a gliding pitch with
// its harmonics, in syllable-rate bursts) and faint noise, so the probabilities rise and fall.
function syntheticAudio(samples) {
  const audio = new Float32Array(samples);
  let noise = 12345;
  let phase = 0;
  for (let n = 0; n < samples; n++) {
    noise = (Math.imul(noise, 1103515245) + 12345) >>> 0;
    const white = noise / 4294967296 - 0.5;
    const t = n / SAMPLE_RATE;
    const voiced = Math.floor(t) % 2 === 0;
    let value = 0.002 * white;
    if (voiced) {
      phase += (2 * Math.PI * (120 + 40 * Math.sin(2 * Math.PI * 0.7 * t))) / SAMPLE_RATE;
      const envelope = 0.5 - 0.5 * Math.cos(2 * Math.PI * 4 * t);
      let harmonics = 0;
      for (let h = 1; h <= 8; h++) harmonics += Math.sin(h * phase) / h;
      value += 0.25 * envelope * harmonics + 0.01 * white;
    }
    audio[n] = value;
  }
  return audio;
}

// `count` frames laid out one after another in one array (count * FRAME_LENGTH samples).
function makeFrames(count) {
  const audio = syntheticAudio(count * CHUNK);
  const frames = new Float32Array(count * FRAME_LENGTH);
  for (let k = 0; k < count; k++) {
    const start = k * CHUNK - CONTEXT;
    for (let j = 0; j < FRAME_LENGTH; j++) {
      const n = start + j;
      frames[k * FRAME_LENGTH + j] = n < 0 ? 0 : audio[n];
    }
  }
  return frames;
}

function writeFrames(file, frames) {
  fs.writeFileSync(file, Buffer.from(frames.buffer, frames.byteOffset, frames.byteLength));
}

// Streams frames 0..count-1 through the session from a zero state, one run at a time, each run
// started in the previous one's callback. Per frame (ns, process.hrtime.bigint()): call = before
// Run, returned = after Run returned, callback = first thing in the callback. Resolves
// { probs, call, returned, callback } (probs: Float64Array; the others BigInt64Array, with one
// extra `call` entry: when the frame after the last would have been started).
function streamFrames(session, frames, count) {
  const views = [];
  for (let k = 0; k < count; k++) views.push(frames.subarray(k * FRAME_LENGTH, (k + 1) * FRAME_LENGTH));
  const sr = { data: BigInt64Array.of(BigInt(SAMPLE_RATE)), type: 9, shape: [] };
  const probs = new Float64Array(count);
  const call = new BigInt64Array(count + 1);
  const returned = new BigInt64Array(count);
  const callback = new BigInt64Array(count);
  const { hrtime } = process;
  return new Promise((resolve, reject) => {
    let state = new Float32Array(2 * 128);
    let k = 0;
    const start = () => {
      call[k] = hrtime.bigint();
      session.Run(
        {
          input: { data: views[k], type: 1, shape: [1, FRAME_LENGTH] },
          state: { data: state, type: 1, shape: STATE_SHAPE },
          sr,
        },
        done,
      );
      returned[k] = hrtime.bigint();
    };
    const done = (err, outputs) => {
      callback[k] = hrtime.bigint();
      if (err) return reject(err);
      probs[k] = new Float32Array(outputs.output)[0];
      state = new Float32Array(outputs.stateN);
      if (++k === count) {
        call[k] = hrtime.bigint();
        return resolve({ probs, call, returned, callback });
      }
      start();
    };
    if (count === 0) return resolve({ probs, call, returned, callback });
    start();
  });
}

// Largest absolute difference between two probability lists of the same length.
function largestDifference(a, b) {
  if (a.length !== b.length) throw new Error(`${a.length} probabilities against ${b.length}`);
  let worst = 0;
  for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

module.exports = { FRAME_LENGTH, SAMPLE_RATE, makeFrames, writeFrames, streamFrames, largestDifference };
