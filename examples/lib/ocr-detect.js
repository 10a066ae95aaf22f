'use strict';

// Text detection around a DB (differentiable binarisation) model: the picture turned into the
// model's input, and its probability map turned into boxes. Binarise, label connected regions,
// fit each a rectangle of least area, score it, grow it by the shrink the model was trained with,
// and order the boxes as a reader would. All geometry is in pixel-edge coordinates (pixel (x, y)
// covers [x, x + 1] x [y, y + 1]).

const { resizeInto } = require('./image');

const DEFAULTS = {
  limitSide: 960, // the longer side is brought down to this (never up)
  binaryThreshold: 0.3, // a map pixel above this is text
  boxThreshold: 0.6, // a region whose mean probability is below this is dropped
  unclipRatio: 1.6, // the region is grown by area * ratio / perimeter on every side
  minSide: 3, // boxes with a shorter side than this, in map pixels, are dropped
  maxBoxes: 1000,
  mergeGap: 0.8, // boxes on one line closer than this many line heights are one line
};

// Per channel, on values 0..1, in the channel order the model was trained with (blue, green, red).
const MEAN = [0.485, 0.456, 0.406];
const STD = [0.229, 0.224, 0.225];

// The model's input for an image: { data (NCHW float32), shape, mapWidth, mapHeight }. Each side
// becomes a multiple of 32 (the network downsamples five times).
function detectionInput(image, { limitSide = DEFAULTS.limitSide } = {}) {
  const scale = Math.min(1, limitSide / Math.max(image.width, image.height));
  const side = (v) => Math.max(32, Math.round((v * scale) / 32) * 32);
  const w = side(image.width);
  const h = side(image.height);
  const plane = w * h;
  const data = new Float32Array(3 * plane);
  resizeInto(image, w, h, (x, y, r, g, b) => {
    const i = y * w + x;
    data[i] = (b / 255 - MEAN[0]) / STD[0];
    data[plane + i] = (g / 255 - MEAN[1]) / STD[1];
    data[2 * plane + i] = (r / 255 - MEAN[2]) / STD[2];
  });
  return { data, shape: [1, 3, h, w], mapWidth: w, mapHeight: h };
}

// Labels the 8-connected regions of mask (Uint8Array, width x height). Returns the regions, each
// as { rows }: a Map from a row y to the region's leftmost and rightmost pixel in it, which is all
// the convex hull needs.
function regions(mask, width, height) {
  const label = new Int32Array(width * height);
  const found = [];
  const stack = [];
  for (let start = 0; start < mask.length; start++) {
    if (!mask[start] || label[start]) continue;
    const id = found.length + 1;
    const rows = new Map(); // y -> [min x, max x]
    label[start] = id;
    stack.push(start);
    while (stack.length) {
      const p = stack.pop();
      const x = p % width;
      const y = (p - x) / width;
      const row = rows.get(y);
      if (row) {
        if (x < row[0]) row[0] = x;
        if (x > row[1]) row[1] = x;
      } else rows.set(y, [x, x]);
      for (let dy = -1; dy <= 1; dy++) {
        const ny = y + dy;
        if (ny < 0 || ny >= height) continue;
        for (let dx = -1; dx <= 1; dx++) {
          const nx = x + dx;
          if (nx < 0 || nx >= width) continue;
          const q = ny * width + nx;
          if (mask[q] && !label[q]) {
            label[q] = id;
            stack.push(q);
          }
        }
      }
    }
    found.push({ rows });
  }
  return found;
}

function cross(o, a, b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Convex hull (Andrew's monotone chain), counter-clockwise in a y-up frame, no repeated point.
function convexHull(points) {
  const p = points.slice().sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  if (p.length < 3) return p;
  const lower = [];
  for (const q of p) {
    while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], q) <= 0) lower.pop();
    lower.push(q);
  }
  const upper = [];
  for (let i = p.length - 1; i >= 0; i--) {
    const q = p[i];
    while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], q) <= 0) upper.pop();
    upper.push(q);
  }
  lower.pop();
  upper.pop();
  return lower.concat(upper);
}

// The rectangle of least area around a convex hull: one of its sides lies on a hull edge, so
// each edge direction is tried (rotating calipers). Returns { center, u, v, halfU, halfV } with u,
// v the unit axes and halfU >= halfV the half side lengths along them.
function minAreaRect(hull) {
  if (hull.length === 1) return { center: hull[0].slice(), u: [1, 0], v: [0, 1], halfU: 0, halfV: 0 };
  let best = null;
  for (let i = 0; i < hull.length; i++) {
    const a = hull[i];
    const b = hull[(i + 1) % hull.length];
    const len = Math.hypot(b[0] - a[0], b[1] - a[1]);
    if (len === 0) continue;
    const u = [(b[0] - a[0]) / len, (b[1] - a[1]) / len];
    const v = [-u[1], u[0]];
    let minU = Infinity;
    let maxU = -Infinity;
    let minV = Infinity;
    let maxV = -Infinity;
    for (const p of hull) {
      const pu = p[0] * u[0] + p[1] * u[1];
      const pv = p[0] * v[0] + p[1] * v[1];
      if (pu < minU) minU = pu;
      if (pu > maxU) maxU = pu;
      if (pv < minV) minV = pv;
      if (pv > maxV) maxV = pv;
    }
    const area = (maxU - minU) * (maxV - minV);
    if (!best || area < best.area - 1e-9) best = { area, u, v, minU, maxU, minV, maxV };
  }
  const cu = (best.minU + best.maxU) / 2;
  const cv = (best.minV + best.maxV) / 2;
  let { u, v } = best;
  let halfU = (best.maxU - best.minU) / 2;
  let halfV = (best.maxV - best.minV) / 2;
  const center = [cu * u[0] + cv * v[0], cu * u[1] + cv * v[1]];
  if (halfV > halfU) [u, v, halfU, halfV] = [v, u, halfV, halfU];
  return { center, u, v, halfU, halfV };
}

function rectCorners({ center, u, v, halfU, halfV }) {
  const corner = (su, sv) => [center[0] + su * halfU * u[0] + sv * halfV * v[0], center[1] + su * halfU * u[1] + sv * halfV * v[1]];
  return [corner(-1, -1), corner(1, -1), corner(1, 1), corner(-1, 1)];
}

// Corners in the order top-left, top-right, bottom-right, bottom-left (y grows downwards): the
// top-left one is nearest the picture's top-left corner, the others follow clockwise on screen.
function orderCorners(corners) {
  const cx = corners.reduce((s, p) => s + p[0], 0) / 4;
  const cy = corners.reduce((s, p) => s + p[1], 0) / 4;
  const round = corners.slice().sort((a, b) => Math.atan2(a[1] - cy, a[0] - cx) - Math.atan2(b[1] - cy, b[0] - cx));
  let first = 0;
  for (let i = 1; i < 4; i++) if (round[i][0] + round[i][1] < round[first][0] + round[first][1] - 1e-9) first = i;
  return [0, 1, 2, 3].map((k) => round[(first + k) % 4]);
}

// Mean of the map over the pixels whose centre lies inside the rectangle.
function rectScore(prob, width, height, rect) {
  const corners = rectCorners(rect);
  const xs = corners.map((p) => p[0]);
  const ys = corners.map((p) => p[1]);
  const x0 = Math.max(0, Math.floor(Math.min(...xs)));
  const x1 = Math.min(width - 1, Math.ceil(Math.max(...xs)));
  const y0 = Math.max(0, Math.floor(Math.min(...ys)));
  const y1 = Math.min(height - 1, Math.ceil(Math.max(...ys)));
  const { center, u, v, halfU, halfV } = rect;
  let sum = 0;
  let n = 0;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const dx = x + 0.5 - center[0];
      const dy = y + 0.5 - center[1];
      if (Math.abs(dx * u[0] + dy * u[1]) <= halfU + 1e-6 && Math.abs(dx * v[0] + dy * v[1]) <= halfV + 1e-6) {
        sum += prob[y * width + x];
        n++;
      }
    }
  }
  return n ? sum / n : 0;
}

// The boxes of a probability map (Float32Array mapWidth x mapHeight) in the coordinates of an
// image of imageWidth x imageHeight: [{ box: [[x, y] x 4] (top-left first, clockwise), score }],
// in reading order.
function boxesFromMap(prob, { mapWidth, mapHeight, imageWidth, imageHeight }, options = {}) {
  const o = { ...DEFAULTS, ...options };
  const mask = new Uint8Array(mapWidth * mapHeight);
  for (let i = 0; i < mask.length; i++) mask[i] = prob[i] > o.binaryThreshold ? 1 : 0;
  const sx = imageWidth / mapWidth;
  const sy = imageHeight / mapHeight;
  const out = [];
  for (const region of regions(mask, mapWidth, mapHeight)) {
    if (out.length >= o.maxBoxes) break;
    const points = [];
    for (const [y, [left, right]] of region.rows) {
      points.push([left, y], [left, y + 1], [right + 1, y], [right + 1, y + 1]);
    }
    const rect = minAreaRect(convexHull(points));
    if (2 * rect.halfV < o.minSide) continue;
    const score = rectScore(prob, mapWidth, mapHeight, rect);
    if (score < o.boxThreshold) continue;
    // The model marks a shrunk core of each text; grow it back by the offset D = A r / L.
    const area = 4 * rect.halfU * rect.halfV;
    const perimeter = 4 * (rect.halfU + rect.halfV);
    const grow = (area * o.unclipRatio) / perimeter;
    const grown = { ...rect, halfU: rect.halfU + grow, halfV: rect.halfV + grow };
    if (2 * grown.halfV < o.minSide + 2) continue;
    const box = orderCorners(rectCorners(grown)).map(([x, y]) => [
      Math.round(Math.min(Math.max(x * sx, 0), imageWidth)),
      Math.round(Math.min(Math.max(y * sy, 0), imageHeight)),
    ]);
    out.push({ box, score });
  }
  return readingOrder(mergeLineNeighbours(out, o.mergeGap));
}

// A box's frame: its reading direction u (along the top edge), v across it, and its extents
// along each, for comparing boxes that lie on one line.
function frameOf(box) {
  const [tl, tr, , bl] = box;
  const width = Math.hypot(tr[0] - tl[0], tr[1] - tl[1]);
  const height = Math.hypot(bl[0] - tl[0], bl[1] - tl[1]);
  const u = width > 0 ? [(tr[0] - tl[0]) / width, (tr[1] - tl[1]) / width] : [1, 0];
  return { u, width, height };
}

function extent(box, axis) {
  const values = box.map((p) => p[0] * axis[0] + p[1] * axis[1]);
  return [Math.min(...values), Math.max(...values)];
}

// The detector often splits one line of text at a wide word gap. Two boxes become one when they
// run the same way (within 5 degrees), overlap across the line by most of the lower one's height,
// and the gap between them along the line is under `gap` line heights (or they overlap along
// it). The merged box is the least-area rectangle around both. Upright text only (boxes wider
// than tall).
function mergeLineNeighbours(items, gap) {
  const list = items.slice();
  for (let merged = true; merged; ) {
    merged = false;
    for (let i = 0; i < list.length && !merged; i++) {
      for (let j = 0; j < list.length && !merged; j++) {
        if (i === j) continue;
        const a = frameOf(list[i].box);
        const b = frameOf(list[j].box);
        if (a.width < a.height || b.width < b.height) continue;
        if (Math.abs(a.u[0] * b.u[1] - a.u[1] * b.u[0]) > Math.sin((5 * Math.PI) / 180)) continue;
        const v = [-a.u[1], a.u[0]];
        const [aTop, aBottom] = extent(list[i].box, v);
        const [bTop, bBottom] = extent(list[j].box, v);
        const across = Math.min(aBottom, bBottom) - Math.max(aTop, bTop);
        if (across < 0.6 * Math.min(a.height, b.height)) continue;
        // Along the line: the gap between the two, negative where they overlap (a piece of a
        // word may lie inside the box of its line).
        const [aLeft, aRight] = extent(list[i].box, a.u);
        const [bLeft, bRight] = extent(list[j].box, a.u);
        const between = Math.max(aLeft, bLeft) - Math.min(aRight, bRight);
        if (between > gap * Math.max(a.height, b.height)) continue;
        const rect = minAreaRect(convexHull([...list[i].box, ...list[j].box]));
        const box = orderCorners(rectCorners(rect)).map(([x, y]) => [Math.round(x), Math.round(y)]);
        const score = Math.min(list[i].score, list[j].score);
        list.splice(Math.max(i, j), 1);
        list.splice(Math.min(i, j), 1, { box, score });
        merged = true;
      }
    }
  }
  return list;
}

// Top to bottom; boxes whose vertical middles are within each other's height belong to one line
// and go left to right.
function readingOrder(items) {
  const spanOf = (box) => {
    const ys = box.map((p) => p[1]);
    return { top: Math.min(...ys), bottom: Math.max(...ys), left: Math.min(...box.map((p) => p[0])) };
  };
  const withSpan = items.map((item) => ({ item, ...spanOf(item.box) }));
  withSpan.sort((a, b) => a.top + a.bottom - (b.top + b.bottom));
  const lines = [];
  for (const entry of withSpan) {
    const middle = (entry.top + entry.bottom) / 2;
    const line = lines[lines.length - 1];
    if (line && middle >= line.top && middle <= line.bottom) line.entries.push(entry);
    else lines.push({ top: entry.top, bottom: entry.bottom, entries: [entry] });
  }
  return lines.flatMap((line) => line.entries.sort((a, b) => a.left - b.left).map((e) => e.item));
}

module.exports = { DEFAULTS, detectionInput, boxesFromMap, regions, convexHull, minAreaRect, orderCorners, readingOrder };
