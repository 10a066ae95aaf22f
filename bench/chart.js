'use strict';
// A hand-written SVG line chart: per-run time against the number of runs in flight, one panel
// per model, the add-on beside the native baseline.

const COLORS = { addon: '#1f5fbf', native: '#d0661c' };

function esc(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function niceCeil(value) {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

function formatTick(value) {
  if (value === 0) return '0';
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(value % 1 ? 1 : 0);
  return Number(value.toPrecision(2)).toString();
}

// panel: { title, unit, scale (ns per unit), points: [{ inFlight, addonNs, nativeNs, nativeThreads }] }
function panelSvg(panel, x0, y0, width, height) {
  const m = { left: 62, right: 18, top: 34, bottom: 48 };
  const w = width - m.left - m.right;
  const h = height - m.top - m.bottom;
  const xs = panel.points.map((p) => p.inFlight);
  const lx = (v) => Math.log2(v);
  const minX = lx(Math.min(...xs));
  const maxX = lx(Math.max(...xs));
  const px = (v) => x0 + m.left + (maxX === minX ? w / 2 : ((lx(v) - minX) / (maxX - minX)) * w);
  const values = panel.points.flatMap((p) => [p.addonNs, p.nativeNs]).map((v) => v / panel.scale);
  // A logarithmic time axis when the two sides differ by more than a factor of 8, so the lower
  // line does not sit flat on the axis; a linear one from 0 otherwise.
  const log = Math.max(...values) / Math.min(...values) > 8;
  const steps125 = (lo, hi) => {
    const out = [];
    for (let d = 10 ** Math.floor(Math.log10(lo)); d <= hi * 10; d *= 10) for (const k of [1, 2, 5]) out.push(d * k);
    return out;
  };
  const top = log ? steps125(Math.max(...values), Math.max(...values)).find((v) => v >= Math.max(...values) * 1.05)
    : niceCeil(Math.max(...values) * 1.12);
  const bottom = log ? steps125(Math.min(...values) / 10, Math.min(...values)).filter((v) => v <= Math.min(...values) * 0.95).pop() : 0;
  const frac = (v) => (log ? Math.log10(v / bottom) / Math.log10(top / bottom) : v / top);
  const py = (v) => y0 + m.top + h - frac(v) * h;
  const ticks = [];
  if (log) {
    for (const v of steps125(bottom, top)) if (v >= bottom * 0.9999 && v <= top * 1.0001) ticks.push(v);
  } else {
    for (let k = 0; k <= 5; k++) ticks.push((top * k) / 5);
  }
  const out = [];
  out.push(`<text x="${x0 + m.left + w / 2}" y="${y0 + 20}" text-anchor="middle" font-size="15" font-weight="bold">${esc(panel.title)}</text>`);
  // Grid and y ticks.
  for (const v of ticks) {
    const y = py(v);
    out.push(`<line x1="${x0 + m.left}" y1="${y}" x2="${x0 + m.left + w}" y2="${y}" stroke="#ddd"/>`);
    out.push(`<text x="${x0 + m.left - 6}" y="${y + 4}" text-anchor="end" font-size="11">${formatTick(v)}</text>`);
  }
  for (const v of xs) {
    const x = px(v);
    out.push(`<line x1="${x}" y1="${y0 + m.top}" x2="${x}" y2="${y0 + m.top + h}" stroke="#eee"/>`);
    out.push(`<text x="${x}" y="${y0 + m.top + h + 16}" text-anchor="middle" font-size="11">${v}</text>`);
  }
  out.push(`<rect x="${x0 + m.left}" y="${y0 + m.top}" width="${w}" height="${h}" fill="none" stroke="#888"/>`);
  out.push(`<text x="${x0 + m.left + w / 2}" y="${y0 + height - 12}" text-anchor="middle" font-size="12">runs in flight</text>`);
  out.push(`<text transform="translate(${x0 + 16},${y0 + m.top + h / 2}) rotate(-90)" text-anchor="middle" font-size="12">per-run time (${esc(panel.unit)}${log ? ', log scale' : ''})</text>`);
  for (const [key, dash] of [['native', '6 4'], ['addon', '']]) {
    const pts = panel.points.map((p) => `${px(p.inFlight).toFixed(1)},${py(p[`${key}Ns`] / panel.scale).toFixed(1)}`);
    out.push(`<polyline points="${pts.join(' ')}" fill="none" stroke="${COLORS[key]}" stroke-width="2.2"${dash ? ` stroke-dasharray="${dash}"` : ''}/>`);
    for (const p of panel.points) {
      const v = p[`${key}Ns`] / panel.scale;
      const x = px(p.inFlight);
      const y = py(v);
      out.push(`<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="3.5" fill="${COLORS[key]}"/>`);
      let above = key === 'addon' ? p.addonNs >= p.nativeNs : p.nativeNs > p.addonNs;
      if (!above && y + 16 > y0 + m.top + h - 2) above = true;
      if (above && y - 8 < y0 + m.top + 10) above = false;
      out.push(`<text x="${x.toFixed(1)}" y="${(above ? y - 8 : y + 16).toFixed(1)}" text-anchor="middle" font-size="10" fill="${COLORS[key]}">${formatTick(Number(v.toPrecision(3)))}</text>`);
    }
  }
  return out.join('\n');
}

// title: overall heading; note: a line under it (thread settings); panels: see panelSvg.
function scalingChart({ title, note, panels }) {
  const panelWidth = 460;
  const panelHeight = 330;
  const head = 64;
  const legend = 30;
  const width = panelWidth * panels.length;
  const height = head + panelHeight + legend;
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="DejaVu Sans, Arial, sans-serif">`);
  out.push(`<rect width="${width}" height="${height}" fill="white"/>`);
  out.push(`<text x="${width / 2}" y="24" text-anchor="middle" font-size="17" font-weight="bold">${esc(title)}</text>`);
  out.push(`<text x="${width / 2}" y="46" text-anchor="middle" font-size="12" fill="#444">${esc(note)}</text>`);
  panels.forEach((panel, i) => out.push(panelSvg(panel, i * panelWidth, head, panelWidth, panelHeight)));
  const ly = head + panelHeight + 12;
  const lx = width / 2 - 210;
  out.push(`<line x1="${lx}" y1="${ly}" x2="${lx + 30}" y2="${ly}" stroke="${COLORS.addon}" stroke-width="2.2"/>`);
  out.push(`<text x="${lx + 36}" y="${ly + 4}" font-size="12">add-on (runs in flight from JavaScript)</text>`);
  out.push(`<line x1="${lx + 270}" y1="${ly}" x2="${lx + 300}" y2="${ly}" stroke="${COLORS.native}" stroke-width="2.2" stroke-dasharray="6 4"/>`);
  out.push(`<text x="${lx + 306}" y="${ly + 4}" font-size="12">native C++</text>`);
  out.push('</svg>');
  return out.join('\n') + '\n';
}

module.exports = { scalingChart };
