// Small SVG drawings for the pages: a line of recent readings, a plot of
// points on two axes, and a square wave. Each draws into an <svg> that the
// page holds, with a viewBox, so CSS sizes it.

const NS = 'http://www.w3.org/2000/svg';

export function el(tag, attrs = {}, text) {
  const e = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

const fmt = (n) => Number(n.toFixed(2));

// VALUES (oldest first, null where a reading failed) as a line across the
// SVG's width, slot by slot for CAPACITY readings, 0..MAX upwards. A failed
// reading breaks the line, so no stale value is drawn across it.
export function sparkline(svg, values, capacity, max) {
  const [w, h] = [capacity - 1, 40];
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  const runs = [];
  let run = [];
  const offset = capacity - values.length;
  values.forEach((v, i) => {
    if (v === null) {
      if (run.length) runs.push(run);
      run = [];
    } else {
      // Two units clear of each edge, so full scale and 0 are not cut in half.
      const y = fmt(h - 2 - (Math.min(Math.max(v, 0), max) / max) * (h - 4));
      // A reading alone between failures still shows, as a short dash.
      if (run.length === 0) run.push(`${offset + i - 0.5},${y}`);
      run.push(`${offset + i},${y}`);
    }
  });
  if (run.length) runs.push(run);
  svg.replaceChildren(...runs.map((r) => el('polyline', { points: r.join(' ') })));
}

// POINTS [[x, y], ...] in a box 0..XMAX by 0..YMAX with labelled axes.
export function plot(svg, points, xmax, ymax, xlabel, ylabel) {
  const [w, h, left, bottom, top, right] = [400, 260, 48, 36, 10, 14];
  const sx = (x) => fmt(left + (x / xmax) * (w - left - right));
  const sy = (y) => fmt(h - bottom - (y / ymax) * (h - bottom - top));
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  const parts = [
    el('path', { class: 'axis', d: `M${left},${top}V${h - bottom}H${w - right}` }),
    el('text', { x: left - 4, y: sy(ymax) + 4, 'text-anchor': 'end' }, String(ymax)),
    el('text', { x: left - 4, y: sy(0) + 4, 'text-anchor': 'end' }, '0'),
    el('text', { x: sx(xmax), y: h - bottom + 16, 'text-anchor': 'end' }, String(xmax)),
    el('text', { x: left, y: h - bottom + 16 }, '0'),
    el('text', { x: fmt((left + w) / 2), y: h - 4, 'text-anchor': 'middle' }, xlabel),
    el('text', { x: 12, y: fmt((h - bottom) / 2), transform: `rotate(-90 12 ${fmt((h - bottom) / 2)})`, 'text-anchor': 'middle' }, ylabel),
  ];
  if (points.length > 1) parts.push(el('polyline', { class: 'data', points: points.map(([x, y]) => `${sx(x)},${sy(y)}`).join(' ') }));
  for (const [x, y] of points) {
    parts.push(el('circle', { class: 'point', cx: sx(x), cy: sy(y), r: 3, 'data-x': x, 'data-y': y }));
  }
  svg.replaceChildren(...parts);
}

// PERIODS periods of a square wave that is high for DUTY of each PERIOD.
export function squareWave(svg, period, duty, periods = 3) {
  const [w, h, pad] = [360, 80, 8];
  const cycle = (w - 2 * pad) / periods;
  const high = cycle * (duty / period);
  const [yHigh, yLow] = [pad, h - pad];
  let d = `M${pad},${high > 0 ? yHigh : yLow}`;
  for (let i = 0; i < periods; i++) {
    const x0 = pad + i * cycle;
    if (high > 0) d += `V${yHigh}H${fmt(x0 + high)}`;
    if (high < cycle) d += `V${yLow}H${fmt(x0 + cycle)}`;
  }
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  svg.replaceChildren(el('path', { class: 'ground', d: `M${pad},${yLow}H${w - pad}` }), el('path', { class: 'wave', d }));
}
