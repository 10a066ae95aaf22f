'use strict';

// Text recognition around a CRNN model with a CTC head: each detected box cut out of the picture
// with a margin, as an upright strip of the model's height, normalised, padded; the model's
// per-step class probabilities read back greedily into characters through the dictionary.

const fs = require('node:fs');
const { warpInto } = require('./image');

const HEIGHT = 48;
const MIN_WIDTH = 320; // the narrowest strip the model is given (shorter texts are padded)
const MAX_WIDTH = 3200;
const TALL = 1.5; // a crop this many times taller than wide is turned to read along its height
// The margin added on every side of a box before it is cut out, in box heights. The detector's
// boxes hug the ink; the recogniser was trained on lines with background around them, and on a
// tight crop of small print it gives the narrow word gaps to the blank class, the space class
// second at 0.01 to 0.16. Measured on lines rendered in DejaVu Sans, Serif and Serif Italic at 16
// to 60 pt: 41 of 54 read exactly without a margin, 51 with 0.15, 53 with 0.25, 46 with 0.35.
const MARGIN = 0.25;

function distance(a, b) {
  return Math.hypot(a[0] - b[0], a[1] - b[1]);
}

// The box grown by m on every side: each corner moved out along the box's own axes.
function grow([tl, tr, br, bl], m) {
  const unit = (a, b) => {
    const d = distance(a, b) || 1;
    return [(b[0] - a[0]) / d, (b[1] - a[1]) / d];
  };
  const u = unit(tl, tr); // along the line
  const v = unit(tl, bl); // across it, downwards
  const move = (p, su, sv) => [p[0] + m * (su * u[0] + sv * v[0]), p[1] + m * (su * u[1] + sv * v[1])];
  return [move(tl, -1, -1), move(tr, 1, -1), move(br, 1, 1), move(bl, -1, 1)];
}

// The model's input for one box of the image: { data (NCHW float32), shape, contentWidth }.
// height is the model's fixed strip height; the strip keeps the crop's aspect ratio. margin is
// added on every side, in box heights.
function recognitionInput(image, box, { height = HEIGHT, margin = MARGIN } = {}) {
  let [tl, tr, br, bl] = box;
  let w = Math.max(distance(tl, tr), distance(bl, br));
  let h = Math.max(distance(tl, bl), distance(tr, br));
  // A column of text: the right edge becomes the top, as if the crop were turned a quarter left.
  if (h >= TALL * w) {
    [tl, tr, br, bl] = [tr, br, bl, tl];
    [w, h] = [h, w];
  }
  if (margin > 0) {
    [tl, tr, br, bl] = grow([tl, tr, br, bl], margin * h);
    [w, h] = [w + 2 * margin * h, h + 2 * margin * h];
  }
  const contentWidth = Math.min(MAX_WIDTH, Math.max(1, Math.ceil((height * w) / Math.max(h, 1))));
  const width = Math.max(MIN_WIDTH, contentWidth);
  const plane = width * height;
  const data = new Float32Array(3 * plane); // zero right of the text: mid-grey once normalised
  warpInto(image, [tl, tr, br, bl], contentWidth, height, (x, y, r, g, b) => {
    const i = y * width + x;
    data[i] = b / 127.5 - 1;
    data[plane + i] = g / 127.5 - 1;
    data[2 * plane + i] = r / 127.5 - 1;
  });
  return { data, shape: [1, 3, height, width], contentWidth };
}

// The dictionary of the model's classes: class 0 is the CTC blank, class i (1..n) is line i of
// the file, and one class after them is a space. Checked against the model's class count.
function loadCharset(file, classCount) {
  const text = fs.readFileSync(file, 'utf8').replace(/\r\n/g, '\n').replace(/\n$/, '');
  const chars = ['', ...text.split('\n'), ' '];
  if (classCount !== undefined && chars.length !== classCount) {
    throw new Error(
      `the dictionary ${file} gives ${chars.length} classes (blank, ${chars.length - 2} characters, space) but the model has ${classCount}`
    );
  }
  return chars;
}

// Greedy CTC reading of probs (steps x classes, row-major): the most likely class per step,
// repeats collapsed, blanks dropped. Confidence is the mean probability of the kept steps.
function ctcDecode(probs, steps, classes, chars) {
  let text = '';
  let sum = 0;
  let kept = 0;
  let previous = -1;
  for (let t = 0; t < steps; t++) {
    const row = t * classes;
    let best = 0;
    let bestP = probs[row];
    for (let c = 1; c < classes; c++) {
      if (probs[row + c] > bestP) {
        bestP = probs[row + c];
        best = c;
      }
    }
    if (best !== 0 && best !== previous) {
      text += chars[best];
      sum += bestP;
      kept++;
    }
    previous = best;
  }
  return { text, confidence: kept ? sum / kept : 0 };
}

module.exports = { HEIGHT, MARGIN, recognitionInput, loadCharset, ctcDecode };
