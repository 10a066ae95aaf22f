'use strict';

// Text recognition around a CRNN model with a CTC head: each detected box cut out of the picture
// as an upright strip of the model's height, normalised, padded; the model's per-step class
// probabilities read back greedily into characters through the dictionary.

const fs = require('node:fs');
const { warpInto } = require('./image');

const HEIGHT = 48;
const MIN_WIDTH = 320; // the narrowest strip the model is given (shorter texts are padded)
const MAX_WIDTH = 3200;
const TALL = 1.5; // a crop this many times taller than wide is turned to read along its height

function distance(a, b) {
  return Math.hypot(a[0] - b[0], a[1] - b[1]);
}

// The model's input for one box of the image: { data (NCHW float32), shape, contentWidth }.
// height is the model's fixed strip height; the strip keeps the crop's aspect ratio.
function recognitionInput(image, box, { height = HEIGHT } = {}) {
  let [tl, tr, br, bl] = box;
  let w = Math.max(distance(tl, tr), distance(bl, br));
  let h = Math.max(distance(tl, bl), distance(tr, br));
  // A column of text: the right edge becomes the top, as if the crop were turned a quarter left.
  if (h >= TALL * w) {
    [tl, tr, br, bl] = [tr, br, bl, tl];
    [w, h] = [h, w];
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

module.exports = { HEIGHT, recognitionInput, loadCharset, ctcDecode };
