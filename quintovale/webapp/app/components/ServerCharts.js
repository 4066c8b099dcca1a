// A server's processor, load and network charts over the last hour, day or
// week, from the panel's statistics archives (stats/cpu and
// stats/net/{interface}), each with its figures as a table.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { Chart, RangeChoice, columns, useTick, formatNumber } from './Chart.js';
import { Refusal } from './Refusal.js';

const CPU_KEYS = ['user', 'sys', 'nice', 'wait', 'irq', 'sirq', 'steal', 'guest', 'idle'];
const percent = v => (v === null || v === undefined ? '' : formatNumber(v, 2) + ' %');
const bytes = v => (v === null || v === undefined ? '' : formatNumber(v, 0) + ' B');

// The agent measures no loopback's traffic (it never leaves the host): its
// card ("lo", or only loopback addresses) has no figures to ask for.
const loopback = a => /^127\./.test(a.address || '') || a.address === '::1';

// The interface names of a server's details that have figures, each once,
// in their order.
function interfacesOf(server) {
  const names = [];
  const add = n => { if (typeof n === 'string' && n && !names.includes(n)) names.push(n); };
  for (const card of (server && server.network) || []) {
    const addresses = [].concat(card.ipv4 || [], card.ipv6 || []);
    if (card.name === 'lo' || (addresses.length && addresses.every(loopback))) continue;
    add(card.name);
    for (const a of addresses) if (!loopback(a)) add(a.ifName);
  }
  return names;
}

// The answer of one statistics route: {state: 'ok', points} or why not.
function outcome(result) {
  if (result.ok) return { state: 'ok', answer: result.data };
  if (result.error.unavailable) return { state: 'unavailable', text: result.error.text };
  // The archives of a server that never reported do not exist yet.
  if (result.status === 404) return { state: 'ok', answer: null };
  return { state: 'error', text: result.error.text };
}

function ChartRefusal({ answer }) {
  if (answer.state === 'unavailable')
    return html`<p class="qv-notice" role="status">${answer.text}</p>`;
  return html`<${Refusal} as="p" text=${answer.text} />`;
}

export function ServerCharts({ id, server }) {
  const [range, setRange] = useState('hour');
  const tick = useTick();
  const [cpu, setCpu] = useState(null);
  const [nets, setNets] = useState(null);
  const interfaces = interfacesOf(server);
  const names = interfaces.join('\n');
  useEffect(() => {
    let live = true;
    const base = 'servers/' + encodeURIComponent(id) + '/stats/';
    rest.get(base + 'cpu', { range }).then(r => { if (live) setCpu(outcome(r)); });
    Promise.all(interfaces.map(n => rest.get(base + 'net/' + encodeURIComponent(n), { range })
      .then(r => [n, outcome(r)]))).then(list => { if (live) setNets(list); });
    return () => { live = false; };
  }, [id, range, names, tick]);

  let cpuCharts = html`<div aria-busy="true"></div>`;
  if (cpu && cpu.state !== 'ok') cpuCharts = html`<${ChartRefusal} answer=${cpu} />`;
  else if (cpu) {
    const c = columns(cpu.answer, CPU_KEYS);
    // The share of time the processors were not idle.
    const busy = c.values.idle.map(v => (v === null ? null : Math.round((100 - v) * 100) / 100));
    cpuCharts = html`
      <${Chart} id="chart-cpu" title=${t('charts.cpu')} x=${c.x} span=${c.span}
        series=${CPU_KEYS.map(k => ({ key: k, label: t('charts.cpu.' + k), values: c.values[k], format: percent }))} />
      <${Chart} id="chart-load" title=${t('charts.load')} x=${c.x} span=${c.span}
        series=${[{ key: 'busy', label: t('charts.busy'), values: busy, format: percent }]} />`;
  }
  return html`<section class="qv-card qv-charts" aria-labelledby="server-charts" id="server-stats"
      data-ready=${cpu && nets ? '1' : null} data-range=${range}>
    <h2 id="server-charts">${t('charts.serverTitle')}</h2>
    <${RangeChoice} id="server-stats-range" value=${range} onChange=${setRange} />
    ${cpuCharts}
    ${nets ? nets.map(([n, answer]) => {
      if (answer.state !== 'ok') return html`<div key=${n}><h3>${t('charts.net', { name: n })}</h3><${ChartRefusal} answer=${answer} /></div>`;
      const c = columns(answer.answer, ['in', 'out']);
      return html`<${Chart} key=${n} id=${'chart-net-' + n.replace(/[^\w-]/g, '_')} title=${t('charts.net', { name: n })} x=${c.x} span=${c.span}
        series=${[{ key: 'in', label: t('charts.in'), values: c.values.in, format: bytes },
          { key: 'out', label: t('charts.out'), values: c.values.out, format: bytes }]} />`;
    }) : null}
    ${nets && !nets.length ? html`<p class="qv-empty">${t('charts.noInterfaces')}</p>` : null}
  </section>`;
}
