'use strict';

// Pictures for the examples: PNG and JPEG decoding and encoding (pngjs, jpeg-js), bilinear
// sampling, a perspective warp of a quadrilateral into a rectangle, and lines drawn on the pixels.
// An image here is { width, height, data } with data an RGBA byte array, row by row.

const fs = require('node:fs');
const path = require('node:path');

class ImageError extends Error {}

// The codecs are development dependencies of the package, at these versions.
const CODECS = { pngjs: '7.0.0', 'jpeg-js': '0.4.4' };

function codec(name) {
  try {
    return require(name);
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    throw new Error(`the npm package "${name}" is missing: install it (npm install in the repository, or npm install ${name}@${CODECS[name]})`);
  }
}

const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function kindOf(bytes) {
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(PNG_MAGIC)) return 'png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
  return null;
}

// Transparent parts are put on white, so what the models see is what a viewer shows.
function flattenOnWhite(data) {
  for (let i = 0; i < data.length; i += 4) {
    const a = data[i + 3];
    if (a === 255) continue;
    for (let c = 0; c < 3; c++) data[i + c] = Math.round((data[i + c] * a + 255 * (255 - a)) / 255);
    data[i + 3] = 255;
  }
  return data;
}

// Reads a PNG or JPEG file. Throws an ImageError naming the file when it cannot be read or decoded.
function readImage(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (err) {
    throw new ImageError(`cannot read ${file}: ${err.code === 'ENOENT' ? 'no such file' : err.message}`);
  }
  const kind = kindOf(bytes);
  if (!kind) throw new ImageError(`cannot read ${file}: not a PNG or JPEG file`);
  let decoded;
  try {
    if (kind === 'png') {
      const { PNG } = codec('pngjs');
      decoded = PNG.sync.read(bytes);
    } else {
      const jpeg = codec('jpeg-js');
      decoded = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true });
    }
  } catch (err) {
    if (err.message.startsWith('the npm package')) throw err;
    throw new ImageError(`cannot read ${file}: corrupt ${kind === 'png' ? 'PNG' : 'JPEG'} data (${err.message})`);
  }
  const { width, height } = decoded;
  if (!(width > 0 && height > 0) || decoded.data.length < width * height * 4) {
    throw new ImageError(`cannot read ${file}: the ${kind === 'png' ? 'PNG' : 'JPEG'} data holds no picture`);
  }
  const data = new Uint8Array(decoded.data.buffer, decoded.data.byteOffset, width * height * 4);
  return { width, height, data: flattenOnWhite(data) };
}

// The formats a picture can be written in, by the file name's extension (any case).
const WRITERS = { '.png': 'png', '.jpg': 'jpeg', '.jpeg': 'jpeg' };
const JPEG_QUALITY = 90;

// 'png' or 'jpeg' for a file name whose extension names one, else null.
function writableKind(file) {
  return WRITERS[path.extname(file).toLowerCase()] || null;
}

// The reason a picture cannot be written under this name, or null when it can: asked before any
// work is done, so that a wrong name costs nothing.
function cannotWrite(file) {
  if (writableKind(file)) return null;
  const ext = path.extname(file);
  return `cannot write ${file}: ${ext ? `${ext} is not a format written here` : 'the name has no extension'}; name a .png, .jpg or .jpeg file`;
}

function encode(kind, image) {
  const rgba = Buffer.from(image.data.buffer, image.data.byteOffset, image.data.length);
  if (kind === 'jpeg') return codec('jpeg-js').encode({ width: image.width, height: image.height, data: rgba }, JPEG_QUALITY).data;
  const { PNG } = codec('pngjs');
  const png = new PNG({ width: image.width, height: image.height });
  png.data = rgba;
  return PNG.sync.write(png);
}

// Writes the picture in the format its extension names (see cannotWrite for the others).
function writeImage(file, image) {
  const kind = writableKind(file);
  if (!kind) throw new ImageError(cannotWrite(file));
  fs.writeFileSync(file, encode(kind, image));
}

function copyImage(image) {
  return { width: image.width, height: image.height, data: new Uint8Array(image.data) };
}

// Reads red, green and blue at (x, y) in pixel-index coordinates, bilinearly, the edge pixels
// repeated outside; writes them into out[0..2].
function sampleInto(image, x, y, out) {
  const { width, height, data } = image;
  const fx = Math.min(Math.max(x, 0), width - 1);
  const fy = Math.min(Math.max(y, 0), height - 1);
  const x0 = Math.floor(fx);
  const y0 = Math.floor(fy);
  const x1 = Math.min(x0 + 1, width - 1);
  const y1 = Math.min(y0 + 1, height - 1);
  const ax = fx - x0;
  const ay = fy - y0;
  const i00 = (y0 * width + x0) * 4;
  const i01 = (y0 * width + x1) * 4;
  const i10 = (y1 * width + x0) * 4;
  const i11 = (y1 * width + x1) * 4;
  for (let c = 0; c < 3; c++) {
    const top = data[i00 + c] + (data[i01 + c] - data[i00 + c]) * ax;
    const bottom = data[i10 + c] + (data[i11 + c] - data[i10 + c]) * ax;
    out[c] = top + (bottom - top) * ay;
  }
}

// Calls emit(x, y, r, g, b) for every pixel of a width x height picture whose pixel (x, y) is read
// at source position map(x + 0.5, y + 0.5) (pixel centres), values 0..255 as floats.
function resample(image, width, height, map, emit) {
  const rgb = [0, 0, 0];
  const p = [0, 0];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      map(x + 0.5, y + 0.5, p);
      sampleInto(image, p[0] - 0.5, p[1] - 0.5, rgb);
      emit(x, y, rgb[0], rgb[1], rgb[2]);
    }
  }
}

// Bilinear resize to width x height; emit as in resample.
function resizeInto(image, width, height, emit) {
  const sx = image.width / width;
  const sy = image.height / height;
  resample(image, width, height, (x, y, p) => {
    p[0] = x * sx;
    p[1] = y * sy;
  }, emit);
}

// Solves the 8x8 system of the perspective transform taking each from[i] to to[i] (4 points).
// Returns [a, b, c, d, e, f, g, h]: x' = (a x + b y + c) / (g x + h y + 1), y' = (d x + e y + f) / (...).
function perspective(from, to) {
  const m = [];
  for (let i = 0; i < 4; i++) {
    const [x, y] = from[i];
    const [u, v] = to[i];
    m.push([x, y, 1, 0, 0, 0, -u * x, -u * y, u]);
    m.push([0, 0, 0, x, y, 1, -v * x, -v * y, v]);
  }
  for (let col = 0; col < 8; col++) {
    let pivot = col;
    for (let r = col + 1; r < 8; r++) if (Math.abs(m[r][col]) > Math.abs(m[pivot][col])) pivot = r;
    if (Math.abs(m[pivot][col]) < 1e-12) throw new Error('degenerate quadrilateral');
    [m[col], m[pivot]] = [m[pivot], m[col]];
    for (let r = 0; r < 8; r++) {
      if (r === col) continue;
      const k = m[r][col] / m[col][col];
      for (let c = col; c < 9; c++) m[r][c] -= k * m[col][c];
    }
  }
  return m.map((row, i) => row[8] / row[i]);
}

// Warps the quadrilateral quad (4 [x, y] corners: top-left, top-right, bottom-right, bottom-left,
// in pixel-edge coordinates) of the image into a width x height rectangle; emit as in resample.
function warpInto(image, quad, width, height, emit) {
  const rect = [
    [0, 0],
    [width, 0],
    [width, height],
    [0, height],
  ];
  const [a, b, c, d, e, f, g, h] = perspective(rect, quad);
  resample(image, width, height, (x, y, p) => {
    const w = g * x + h * y + 1;
    p[0] = (a * x + b * y + c) / w;
    p[1] = (d * x + e * y + f) / w;
  }, emit);
}

// Draws a closed polygon of [x, y] points, lines `thickness` pixels wide, in color [r, g, b]:
// a round brush along each edge, so that a slanted line is as wide as an upright one.
function drawPolygon(image, points, color, thickness = 2) {
  const { width, height, data } = image;
  const half = Math.floor((thickness - 1) / 2);
  const centre = (thickness - 1) / 2 - half; // the brush's centre, from the pixel it is drawn at
  const radius2 = (thickness / 2) ** 2;
  const dot = (x, y) => {
    for (let dy = -half; dy < thickness - half; dy++) {
      for (let dx = -half; dx < thickness - half; dx++) {
        if ((dx - centre) ** 2 + (dy - centre) ** 2 > radius2) continue;
        const px = x + dx;
        const py = y + dy;
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        const i = (py * width + px) * 4;
        data[i] = color[0];
        data[i + 1] = color[1];
        data[i + 2] = color[2];
        data[i + 3] = 255;
      }
    }
  };
  for (let k = 0; k < points.length; k++) {
    let [x0, y0] = points[k].map(Math.round);
    const [x1, y1] = points[(k + 1) % points.length].map(Math.round);
    // Bresenham's line.
    const dx = Math.abs(x1 - x0);
    const dy = -Math.abs(y1 - y0);
    const sx = x0 < x1 ? 1 : -1;
    const sy = y0 < y1 ? 1 : -1;
    let err = dx + dy;
    for (;;) {
      dot(x0, y0);
      if (x0 === x1 && y0 === y1) break;
      const e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }
}

module.exports = { ImageError, readImage, writeImage, cannotWrite, copyImage, resizeInto, warpInto, perspective, drawPolygon };
