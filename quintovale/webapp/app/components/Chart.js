// One chart with its figures beside it: the drawing (uPlot, fetched with the
// first chart) is for the eye, the table under it says the same for a
// screen reader, a keyboard or a copy into a spreadsheet. The table is the
// source of truth: it holds every point the panel answered, the drawing
// only what fits.
//
//   <Chart id title x=[...] series=[{key, label, values, format}] span bars labels />
//
// x: epoch seconds (a time axis) or, with `bars`, positions 0..n-1 whose
// names are `labels`. A value of null is a gap (no figures for that time).
// span: [from, to] in epoch seconds, the whole period asked for, so that a
// period with few figures yet is drawn as that period, not stretched.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t, lang, formatTime } from '../lib/i18n.js';
import { Refusal } from './Refusal.js';

export { formatTime };

const COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#ef6c00', '#6a1b9a', '#00838f', '#8d6e63', '#ad1457', '#546e7a'];

export function formatNumber(value, digits) {
  if (value === null || value === undefined) return '';
  return Number(value).toLocaleString(lang(), { maximumFractionDigits: digits === undefined ? 2 : digits });
}


// The lowest, mean and highest of the values that are figures.
function summary(values) {
  const known = values.filter(v => v !== null && v !== undefined);
  if (!known.length) return null;
  let min = known[0], max = known[0], sum = 0;
  for (const v of known) { if (v < min) min = v; if (v > max) max = v; sum += v; }
  return { min, max, mean: sum / known.length, last: known[known.length - 1] };
}

function Drawing({ title, x, series, bars, labels, span }) {
  const box = useRef(null);
  const [failed, setFailed] = useState(false);
  // Drawn again only when the figures change, not on every render.
  const figures = JSON.stringify([x, series.map(s => [s.label, s.values]), !!bars, labels, span]);
  useEffect(() => {
    let plot = null;
    let live = true;
    import('../lib/chartlib.js').then(({ chartLibrary }) => {
      if (!live || !box.current) return;
      const uPlot = chartLibrary();
      // A few figures are dots as well, or a single one would not show.
      const known = x.filter((_, i) => series.some(s => s.values[i] !== null && s.values[i] !== undefined)).length;
      const width = Math.max(320, Math.min(900, box.current.clientWidth || 640));
      // The axes in the page's own colours, light or dark theme alike.
      const style = getComputedStyle(box.current);
      const ink = style.color || '#000';
      const grid = { stroke: style.getPropertyValue('--qv-border').trim() || 'rgba(0,0,0,.1)', width: 1 };
      const opts = {
        width, height: 220,
        scales: { x: bars ? { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] }
          : { time: true, range: span ? () => span : undefined } },
        legend: { show: true, live: false },
        cursor: { show: !bars },
        axes: [
          bars ? { stroke: ink, grid, values: (u, splits) => splits.map(i => (Number.isInteger(i) && labels[i] !== undefined ? labels[i] : '')) }
            : { stroke: ink, grid },
          { stroke: ink, grid, size: 70, values: (u, splits) => splits.map(v => formatNumber(v, 1)) },
        ],
        series: [{}].concat(series.map((s, i) => ({
          label: s.label,
          stroke: COLOURS[i % COLOURS.length],
          fill: bars ? COLOURS[i % COLOURS.length] : undefined,
          width: 1.5,
          spanGaps: false,
          paths: bars ? uPlot.paths.bars({ size: [0.6, 60] }) : undefined,
          points: { show: !bars && known <= 40, size: 5 },
        }))),
      };
      plot = new uPlot(opts, [x].concat(series.map(s => s.values)), box.current);
    }, () => { if (live) setFailed(true); });
    return () => { live = false; if (plot) plot.destroy(); };
  }, [figures]);
  if (failed) return html`<${Refusal} as="p" text=${t('error.loadFailed')} />`;
  // The drawing is one picture; its figures are in the table below.
  return html`<div class="qv-chart-drawing" ref=${box} role="img" aria-label=${title}></div>`;
}

export function Chart({ id, title, x, series, bars, labels, timeTitle, span }) {
  const rows = [];
  for (let i = 0; i < x.length; ++i) {
    // A gap is a missing time, not a figure: the table leaves it out.
    if (series.every(s => s.values[i] === null || s.values[i] === undefined)) continue;
    rows.push(i);
  }
  const headingId = id + '-title';
  return html`<figure class="qv-chart" id=${id} aria-labelledby=${headingId} data-points=${rows.length}>
    <figcaption><h3 id=${headingId}>${title}</h3></figcaption>
    ${rows.length
      ? html`<${Drawing} title=${title} x=${x} series=${series} bars=${bars} labels=${labels || []} span=${span} />
        <ul class="qv-chart-summary">${series.map(s => {
          const sum = summary(s.values);
          const f = s.format || formatNumber;
          return sum ? html`<li key=${s.key}>${t('chart.summary', { series: s.label, min: f(sum.min), mean: f(sum.mean), max: f(sum.max) })}</li>` : null;
        })}</ul>
        <details class="qv-chart-figures">
          <summary>${t('chart.figures')}</summary>
          <table class="qv-table qv-figures">
            <caption class="qv-visually-hidden">${title}</caption>
            <thead><tr><th scope="col">${timeTitle || t('chart.time')}</th>
              ${series.map(s => html`<th scope="col" key=${s.key}>${s.label}</th>`)}</tr></thead>
            <tbody>${rows.map(i => html`<tr key=${i} data-x=${x[i]}>
              <th scope="row">${bars ? labels[i] : formatTime(x[i])}</th>
              ${series.map(s => html`<td key=${s.key} data-key=${s.key} data-value=${s.values[i] === null || s.values[i] === undefined ? null : String(s.values[i])}>${(s.format || formatNumber)(s.values[i])}</td>`)}
            </tr>`)}</tbody>
          </table>
        </details>`
      : html`<p class="qv-empty" role="status">${t('chart.noFigures')}</p>`}
  </figure>`;
}

// Columns of a statistics answer ({from, to, data: [{ts, key: value, ...}]};
// a point with only "ts" marks a gap): the time axis, one array per key and
// the period.
export function columns(answer, keys) {
  const points = (answer && answer.data) || [];
  const span = answer && typeof answer.from === 'number' && typeof answer.to === 'number' && answer.to > answer.from
    ? [answer.from, answer.to] : null;
  const x = [];
  const values = Object.fromEntries(keys.map(k => [k, []]));
  for (const p of points || []) {
    if (typeof p.ts !== 'number') continue;
    x.push(p.ts);
    for (const k of keys) values[k].push(typeof p[k] === 'number' ? p[k] : null);
  }
  return { x, values, span };
}

// "hour", "day" or "week", as the statistics routes take it.
export function RangeChoice({ id, value, onChange }) {
  return html`<label class="qv-range" for=${id}>${t('chart.range')}
    <select id=${id} value=${value} onChange=${e => onChange(e.currentTarget.value)}>
      ${['hour', 'day', 'week'].map(r => html`<option key=${r} value=${r}>${t('chart.range.' + r)}</option>`)}
    </select></label>`;
}

// A count that goes up every minute while the view is shown: the agents
// report once a minute, so the charts ask again as often.
export function useTick(seconds = 60) {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick(n => n + 1), seconds * 1000);
    return () => clearInterval(timer);
  }, [seconds]);
  return tick;
}
