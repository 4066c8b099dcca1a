// A web space's traffic (bytes out and in, hits) over the last hour, day or
// week from /webspace/{name}/traffic, and its disk in use against its
// limit from the account's own figures.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { Chart, RangeChoice, columns, useTick, formatNumber, formatTime } from './Chart.js';

const bytes = v => (v === null || v === undefined ? '' : formatNumber(v, 0) + ' B');

// The disk the web space uses beside its limit, both in megabytes (a limit
// of -1 or 0 is none).
function Disk({ account }) {
  const usage = account.usage || {};
  if (typeof usage.webspaceUsed !== 'number')
    return html`<p class="qv-empty" id="webspace-disk" role="status">${t('chart.noFigures')}</p>`;
  const usedMb = usage.webspaceUsed;
  const limit = typeof account.webspace === 'number' && account.webspace > 0 ? account.webspace : null;
  const text = limit
    ? t('charts.diskOf', { used: formatNumber(usedMb, 1), limit: formatNumber(limit, 0), share: formatNumber(usedMb / limit * 100, 1) })
    : t('charts.diskNoLimit', { used: formatNumber(usedMb, 1) });
  return html`<figure class="qv-chart" id="webspace-disk" aria-labelledby="webspace-disk-title"
      data-used-mb=${String(usage.webspaceUsed)} data-limit-mb=${limit === null ? null : String(limit)}>
    <figcaption><h3 id="webspace-disk-title">${t('charts.disk')}</h3></figcaption>
    ${limit ? html`<meter class="qv-meter" min="0" max=${limit} low=${limit * 0.8} high=${limit * 0.95} optimum="0"
      value=${Math.min(usedMb, limit)} aria-labelledby="webspace-disk-title" aria-describedby="webspace-disk-text"></meter>` : null}
    <p id="webspace-disk-text">${text}</p>
    ${typeof usage.webspaceFiles === 'number' ? html`<p>${t('charts.files', { files: formatNumber(usage.webspaceFiles, 0) })}</p>` : null}
    ${usage.webspaceTs ? html`<p class="qv-hint">${t('charts.measured', { time: formatTime(Date.parse(usage.webspaceTs) / 1000) })}</p>` : null}
  </figure>`;
}

// `api`: the client that asks (acting as a customer's user for the
// customer's contract), else `rest`.
export function WebspaceCharts({ account, api }) {
  const [range, setRange] = useState('hour');
  const tick = useTick();
  const [traffic, setTraffic] = useState(null);
  useEffect(() => {
    let live = true;
    (api || rest).get('webspace/' + encodeURIComponent(account.name) + '/traffic', { range }).then(r => { if (live) setTraffic(r); });
    return () => { live = false; };
  }, [account.name, range, tick]);

  let charts = html`<div aria-busy="true"></div>`;
  if (traffic && !traffic.ok && traffic.status === 404)
    // A web space that has served nothing yet has no archives: said as
    // such, in place of two empty drawings and the route's own text.
    charts = html`<p class="qv-empty" id="webspace-traffic-none" role="status">${t('charts.noTraffic')}</p>`;
  else if (traffic && !traffic.ok)
    charts = html`<p class=${traffic.error.unavailable ? 'qv-notice' : 'qv-error'} role=${traffic.error.unavailable ? 'status' : 'alert'}>${traffic.error.text}</p>`;
  else if (traffic) {
    const c = columns(traffic.data, ['out', 'in', 'hits']);
    charts = html`
      <${Chart} id="chart-traffic" title=${t('charts.traffic')} x=${c.x} span=${c.span}
        series=${[{ key: 'out', label: t('charts.out'), values: c.values.out, format: bytes },
          { key: 'in', label: t('charts.in'), values: c.values.in, format: bytes }]} />
      <${Chart} id="chart-hits" title=${t('charts.hits')} x=${c.x} span=${c.span}
        series=${[{ key: 'hits', label: t('charts.hitsSeries'), values: c.values.hits, format: v => formatNumber(v, 0) }]} />`;
  }
  return html`<section class="qv-card qv-charts" aria-labelledby="webspace-charts" id="webspace-stats"
      data-ready=${traffic ? '1' : null} data-range=${range}>
    <h2 id="webspace-charts">${t('charts.webspaceTitle')}</h2>
    <${RangeChoice} id="webspace-stats-range" value=${range} onChange=${setRange} />
    ${charts}
    <${Disk} account=${account} />
  </section>`;
}
