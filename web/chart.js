// Small SVG drawings for the pages: readings against time, a plot of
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

// SERIES (one array per line of { t, v } samples, oldest first, t in ms, v
// null where a reading failed) over the SPAN ms up to NOW, 0..MAX upwards,
// with the seconds before NOW on the axis. A line breaks where a reading
// failed or none came for longer than GAP ms, so nothing is drawn across
// a time the board did not answer for. Drawn at the SVG's own width in
// pixels, so the axis text keeps its size on a phone.
export function timeChart(svg, series, now, span, max, gap) {
  const [w, h, left, bottom, top, right] = [Math.max(240, svg.clientWidth || 720), 170, 44, 30, 8, 12];
  const sx = (t) => fmt(left + (1 - (now - t) / span) * (w - left - right));
  const sy = (v) => fmt(h - bottom - (Math.min(Math.max(v, 0), max) / max) * (h - bottom - top));
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  const parts = [
    el('path', { class: 'axis', d: `M${left},${top}V${h - bottom}H${w - right}` }),
    el('text', { x: left - 4, y: sy(max) + 4, 'text-anchor': 'end' }, String(max)),
    el('text', { x: left - 4, y: sy(0) + 4, 'text-anchor': 'end' }, '0'),
  ];
  const seconds = span / 1000;
  // Fewer marks on a narrow screen, so that their labels stay apart.
  const marks = w < 480 ? 2 : 4;
  for (let s = 0; s <= seconds; s += seconds / marks) {
    const x = sx(now - s * 1000);
    parts.push(el('path', { class: 'tick', d: `M${x},${h - bottom}v4` }),
      el('text', { x, y: h - bottom + 16, 'text-anchor': s === 0 ? 'end' : s === seconds ? 'start' : 'middle' },
        s === 0 ? 'now' : `−${s} s`));
  }
  series.forEach((samples, i) => {
    let run = [];
    let last = null;
    const flush = () => {
      // A reading alone between gaps still shows, as a dot.
      if (run.length === 1) parts.push(el('circle', { class: `line s${i}`, cx: run[0][0], cy: run[0][1], r: 2 }));
      else if (run.length) parts.push(el('polyline', { class: `line s${i}`, points: run.map((p) => p.join(',')).join(' ') }));
      run = [];
    };
    for (const { t, v } of samples) {
      if (t < now - span) continue;
      if (v === null || (last !== null && t - last > gap)) flush();
      if (v !== null) run.push([sx(t), sy(v)]);
      last = t;
    }
    flush();
  });
  svg.replaceChildren(...parts);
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
