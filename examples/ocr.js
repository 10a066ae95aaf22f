'use strict';

// The text in a picture: PP-OCRv4 detection finds the lines, PP-OCRv4 recognition reads each,
// both run through the add-on. Prints each line with its box and confidence (or, with --json,
// one JSON array and nothing else on stdout); --out writes a copy of the picture with the boxes.
//
//   node examples/ocr.js IMAGE [--json] [--out boxes.png]
//
// Exit status: 0 read (even when no text was found), 1 a model could not be had or run,
// 2 a bad command line or an unreadable picture.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { OrtSession } = require('onnx-cpu-session');
const { runAsync, shapeOf, toTypedArray, TensorDataType } = require('onnx-cpu-session/tensor');
const { modelPath } = require('./lib/models');
const { ImageError, readImage, writePng, copyImage, drawPolygon } = require('./lib/image');
const { detectionInput, boxesFromMap } = require('./lib/ocr-detect');
const { recognitionInput, loadCharset, ctcDecode } = require('./lib/ocr-recognize');

const USAGE = 'usage: node examples/ocr.js IMAGE [--json] [--out FILE.png]';
const MIN_CONFIDENCE = 0.5; // readings below this are dropped as noise

class UsageError extends Error {}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: { json: { type: 'boolean' }, out: { type: 'string' }, help: { type: 'boolean', short: 'h' } },
    });
  } catch (err) {
    throw new UsageError(err.message);
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true };
  if (positionals.length !== 1) throw new UsageError(positionals.length ? 'one image only' : 'no image given');
  return { image: positionals[0], json: Boolean(values.json), out: values.out };
}

// The single input and output of a session, checked to be float tensors.
function io(session, what) {
  const inputs = Object.values(session.GetInputsInfo());
  const outputs = Object.values(session.GetOutputsInfo());
  const float = (nodes) => nodes.length === 1 && nodes[0].type === TensorDataType.FLOAT;
  if (!float(inputs) || !float(outputs)) {
    throw new Error(`the ${what} model does not have one float input and one float output`);
  }
  return { input: inputs[0], output: outputs[0] };
}

function loadModels() {
  const det = new OrtSession(modelPath('ppocr-v4-det'));
  const rec = new OrtSession(modelPath('ppocr-v4-rec'));
  const recIo = io(rec, 'recognition');
  const classes = recIo.output.shape[2];
  const height = recIo.input.shape[2];
  if (!(classes > 0) || !(height > 0)) throw new Error('the recognition model declares no class count or strip height');
  return { det, detIo: io(det, 'detection'), rec, recIo, height, chars: loadCharset(modelPath('ppocr-keys-v1'), classes) };
}

async function detect(models, image) {
  const input = detectionInput(image);
  const outputs = await runAsync(models.det, { [models.detIo.input.name]: { data: input.data, shape: input.shape } });
  const map = outputs[models.detIo.output.name];
  // One probability per pixel of the input: [1, 1, height, width].
  const dims = shapeOf(map);
  if (dims.length !== 4 || dims[2] !== input.mapHeight || dims[3] !== input.mapWidth) {
    throw new Error(`the detection model gave a [${dims.join(', ')}] map for a ${input.mapWidth} x ${input.mapHeight} input`);
  }
  const prob = toTypedArray(map, TensorDataType.FLOAT);
  return boxesFromMap(prob, { ...input, imageWidth: image.width, imageHeight: image.height });
}

async function recognize(models, image, box) {
  const input = recognitionInput(image, box, { height: models.height });
  const outputs = await runAsync(models.rec, { [models.recIo.input.name]: { data: input.data, shape: input.shape } });
  const out = outputs[models.recIo.output.name];
  // Class probabilities per step along the strip: [1, steps, classes].
  const dims = shapeOf(out);
  const [, steps, classes] = dims;
  if (dims.length !== 3 || classes !== models.chars.length) {
    throw new Error(`the recognition model gave a [${dims.join(', ')}] output, not steps of ${models.chars.length} classes`);
  }
  const { text, confidence } = ctcDecode(toTypedArray(out, TensorDataType.FLOAT), steps, classes, models.chars);
  return { text: text.trim(), confidence };
}

async function ocr(models, image) {
  const found = await detect(models, image);
  const read = await Promise.all(found.map(({ box }) => recognize(models, image, box)));
  return found
    .map(({ box }, i) => ({ text: read[i].text, box, confidence: Number(read[i].confidence.toFixed(4)) }))
    .filter((line) => line.text && line.confidence >= MIN_CONFIDENCE);
}

function printLines(file, lines) {
  console.log(`${file}: ${lines.length} line${lines.length === 1 ? '' : 's'} of text`);
  lines.forEach((line, i) => {
    const box = line.box.map(([x, y]) => `(${x},${y})`).join(' ');
    console.log(`${String(i + 1).padStart(3)}  ${JSON.stringify(line.text)}  confidence ${line.confidence.toFixed(3)}  box ${box}`);
  });
}

async function main(argv) {
  let args;
  try {
    args = parse(argv);
  } catch (err) {
    console.error(`ocr: ${err.message}\n${USAGE}`);
    return 2;
  }
  if (args.help) {
    console.log(USAGE);
    return 0;
  }
  let image;
  try {
    image = readImage(args.image);
  } catch (err) {
    console.error(`ocr: ${err.message}`);
    return err instanceof ImageError ? 2 : 1;
  }
  let lines;
  try {
    lines = await ocr(loadModels(), image);
  } catch (err) {
    console.error(`ocr: ${err.message}`);
    return 1;
  }
  if (args.json) process.stdout.write(`${JSON.stringify(lines)}\n`);
  else printLines(args.image, lines);
  if (args.out) {
    const drawn = copyImage(image);
    const thickness = Math.max(2, Math.round(Math.min(image.width, image.height) / 300));
    for (const line of lines) drawPolygon(drawn, line.box, [255, 0, 0], thickness);
    try {
      writePng(args.out, drawn);
    } catch (err) {
      console.error(`ocr: cannot write ${args.out}: ${err.message}`);
      return 1;
    }
    console.error(`ocr: boxes drawn in ${path.resolve(args.out)}`);
  }
  return 0;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
