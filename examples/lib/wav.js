'use strict';

// A small RIFF/WAVE reader for the examples: finds the format and the sample data, then streams
// the samples in blocks as mono float32 (channels averaged). Reads PCM 16-bit and IEEE float
// 32-bit, plain or wrapped in WAVE_FORMAT_EXTENSIBLE. Every problem is a WavError whose message
// says what is wrong with the file.

const fs = require('node:fs');

const FORMAT_PCM = 1;
const FORMAT_FLOAT = 3;
const FORMAT_EXTENSIBLE = 0xfffe;

class WavError extends Error {}

function readAt(fd, position, length) {
  const buf = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    const n = fs.readSync(fd, buf, got, length - got, position + got);
    if (n === 0) break;
    got += n;
  }
  return got === length ? buf : buf.subarray(0, got);
}

// The sample encodings read, by format tag and bits per sample: the name shown, and how one
// sample at byte offset `at` becomes a value in [-1, 1].
const ENCODINGS = {
  [`${FORMAT_PCM}:8`]: { name: 'pcm8', read: (buf, at) => (buf.readUInt8(at) - 128) / 128 },
  [`${FORMAT_PCM}:16`]: { name: 'pcm16', read: (buf, at) => buf.readInt16LE(at) / 32768 },
  [`${FORMAT_PCM}:24`]: { name: 'pcm24', read: (buf, at) => buf.readIntLE(at, 3) / 8388608 },
  [`${FORMAT_PCM}:32`]: { name: 'pcm32', read: (buf, at) => buf.readInt32LE(at) / 2147483648 },
  [`${FORMAT_FLOAT}:32`]: { name: 'float32', read: (buf, at) => buf.readFloatLE(at) },
  [`${FORMAT_FLOAT}:64`]: { name: 'float64', read: (buf, at) => buf.readDoubleLE(at) },
};

// Reads the fmt chunk's body into { encoding, read, channels, sampleRate, blockAlign }.
function parseFormat(body) {
  if (body.length < 16) throw new WavError(`its fmt chunk is ${body.length} bytes, too short for a format`);
  let tag = body.readUInt16LE(0);
  const channels = body.readUInt16LE(2);
  const sampleRate = body.readUInt32LE(4);
  const blockAlign = body.readUInt16LE(12);
  const bits = body.readUInt16LE(14);
  if (tag === FORMAT_EXTENSIBLE) {
    if (body.length < 40) throw new WavError('its extensible fmt chunk is too short to name the sub-format');
    // The sub-format GUID's first two bytes carry the plain format tag.
    tag = body.readUInt16LE(24);
  }
  if (channels === 0) throw new WavError('its format declares 0 channels');
  if (sampleRate === 0) throw new WavError('its format declares a sample rate of 0');
  const known = ENCODINGS[`${tag}:${bits}`];
  if (!known) {
    const kind = tag === FORMAT_PCM ? `${bits}-bit PCM` : tag === FORMAT_FLOAT ? `${bits}-bit float` : `format tag 0x${tag.toString(16)}`;
    throw new WavError(`its encoding (${kind}) is not supported: 8-, 16-, 24- and 32-bit PCM and 32- and 64-bit float are`);
  }
  const encoding = known.name;
  const bytes = bits / 8;
  if (blockAlign !== channels * bytes) {
    throw new WavError(`its block size (${blockAlign} bytes) does not match ${channels} channel(s) of ${bits} bits`);
  }
  return { encoding, read: known.read, channels, sampleRate, blockAlign };
}

// Opens `file` and reads its header. Returns { format, frames, blocks(framesPerBlock), close() }:
// `frames` counts sample frames, `blocks` yields Float32Array blocks of mono samples (the last one
// may be shorter). Throws WavError for a file that cannot be read as a supported WAV.
function openWav(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (err) {
    throw new WavError(err.code === 'ENOENT' ? 'no such file' : `cannot open it (${err.code || err.message})`);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new WavError('it is not a regular file');
    const size = stat.size;
    const head = readAt(fd, 0, 12);
    if (head.length < 12 || head.toString('latin1', 0, 4) !== 'RIFF' || head.toString('latin1', 8, 12) !== 'WAVE') {
      throw new WavError('it is not a RIFF/WAVE file');
    }
    let format = null;
    let data = null;
    let pos = 12;
    while (pos + 8 <= size) {
      const chunk = readAt(fd, pos, 8);
      const id = chunk.toString('latin1', 0, 4);
      const length = chunk.readUInt32LE(4);
      const body = pos + 8;
      if (id === 'fmt ') {
        if (body + length > size) throw new WavError('it is truncated inside its fmt chunk');
        format = parseFormat(readAt(fd, body, length));
      } else if (id === 'data') {
        if (!format) throw new WavError('its data chunk comes before any fmt chunk');
        if (body + length > size) {
          throw new WavError(`it is truncated: the data chunk declares ${length} bytes, the file holds ${size - body}`);
        }
        data = { offset: body, length };
        break;
      }
      // Chunks are padded to an even length; unknown ones are skipped.
      pos = body + length + (length & 1);
    }
    if (!format) throw new WavError(size < 20 ? 'it is truncated: no fmt chunk' : 'it has no fmt chunk');
    if (!data) throw new WavError('it has no data chunk (truncated?)');
    const frames = Math.floor(data.length / format.blockAlign);
    return { format, frames, blocks: (framesPerBlock) => readBlocks(fd, format, data.offset, frames, framesPerBlock), close: () => fs.closeSync(fd) };
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

function* readBlocks(fd, { read, channels, blockAlign }, offset, frames, framesPerBlock) {
  const bytes = blockAlign / channels;
  for (let first = 0; first < frames; first += framesPerBlock) {
    const count = Math.min(framesPerBlock, frames - first);
    const buf = readAt(fd, offset + first * blockAlign, count * blockAlign);
    if (buf.length < count * blockAlign) throw new WavError('it was truncated while being read');
    const out = new Float32Array(count);
    for (let f = 0; f < count; f++) {
      let sum = 0;
      for (let c = 0; c < channels; c++) {
        const at = f * blockAlign + c * bytes;
        sum += read(buf, at);
      }
      out[f] = sum / channels;
    }
    yield out;
  }
}

module.exports = { openWav, WavError };
