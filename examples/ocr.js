'use strict';

// The text in a picture: PP-OCRv4 detection finds the lines, PP-OCRv4 recognition reads each,
// both run through the add-on. Prints each line with its box and confidence (or, with --json,
// one JSON array and nothing else on stdout); --out writes a copy of the picture with the boxes,
// as PNG or JPEG by the name's extension. On a terminal, stderr shows how far the run has got.
//
//   node examples/ocr.js IMAGE [--json] [--out boxes.png|boxes.jpg]
//
// Exit status: 0 read (even when no text was found), 1 a model could not be had or run,
// 2 a bad command line or an unreadable picture.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { OrtSession } = require('onnx-cpu-session');
const { runAsync, shapeOf, toTypedArray, TensorDataType } = require('onnx-cpu-session/tensor');
const { modelPath } = require('./lib/models');
const { ImageError, readImage, writeImage, cannotWrite, copyImage, drawPolygon } = require('./lib/image');
const { detectionInput, boxesFromMap } = require('./lib/ocr-detect');
const { recognitionInput, loadCharset, ctcDecode } = require('./lib/ocr-recognize');
const { progress } = require('./lib/progress');

const USAGE = 'usage: node examples/ocr.js IMAGE [--json] [--out FILE.png|FILE.jpg]';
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
  if (values.out !== undefined && cannotWrite(values.out)) throw new UsageError(cannotWrite(values.out));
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

async function ocr(models, image, shown) {
  shown.update('finding the lines of text', { force: true });
  const found = await detect(models, image);
  let done = 0;
  shown.update(`reading line 0 of ${found.length}`, { force: true });
  const read = await Promise.all(
    found.map(async ({ box }) => {
      const line = await recognize(models, image, box);
      shown.update(`reading line ${++done} of ${found.length}`, { force: done === found.length });
      return line;
    })
  );
  return found
    .map(({ box }, i) => ({ text: read[i].text, box, confidence: Number(read[i].confidence.toFixed(4)) }))
    .filter((line) => line.text && line.confidence >= MIN_CONFIDENCE);
}

// The width of the drawn box lines: a 250th of the picture's longer side (at least 2 pixels), so
// that they stay about as visible when a large picture is shown scaled down to a screen.
function lineWidth(image) {
  return Math.max(2, Math.round(Math.max(image.width, image.height) / 250));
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
  // On a terminal: which step a long run is at. Cleared before anything else is written.
  const shown = progress('ocr');
  const fail = (message, status) => {
    shown.done();
    console.error(`ocr: ${message}`);
    return status;
  };
  let image;
  try {
    shown.update('reading the picture', { force: true });
    image = readImage(args.image);
  } catch (err) {
    return fail(err.message, err instanceof ImageError ? 2 : 1);
  }
  let lines;
  try {
    shown.done(); // a first run prints what it fetches
    const models = loadModels();
    lines = await ocr(models, image, shown);
  } catch (err) {
    return fail(err.message, 1);
  }
  shown.done();
  if (args.json) process.stdout.write(`${JSON.stringify(lines)}\n`);
  else printLines(args.image, lines);
  if (args.out) {
    shown.update(`drawing ${lines.length} box${lines.length === 1 ? '' : 'es'} into ${args.out}`, { force: true });
    const drawn = copyImage(image);
    for (const line of lines) drawPolygon(drawn, line.box, [255, 0, 0], lineWidth(image));
    try {
      writeImage(args.out, drawn);
    } catch (err) {
      return fail(`cannot write ${args.out}: ${err.message}`, 1);
    }
    shown.done();
    console.error(`ocr: boxes drawn in ${path.resolve(args.out)}`);
  }
  return 0;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
