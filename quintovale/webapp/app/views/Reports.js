// The reports over the caller's part of the hosting data: the overview, the
// top accounts by traffic, hits or mails (table and bars), the list
// reports and the usage totals. The panel scopes every answer to the
// caller; a report the caller may not see answers 401 and says so here,
// one this build does not have says that.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { Chart, formatNumber } from '../components/Chart.js';

const LISTS = ['all-customers', 'customer-accounts', 'customer-domains', 'own-domains',
  'locked-own-accounts', 'locked-customer-accounts', 'servers'];

function Answer({ result, children }) {
  if (!result) return html`<div aria-busy="true"></div>`;
  if (result.ok) return children(result);
  // A route this build does not register answers 404 or 503.
  if (result.error.notInBuild || result.status === 404)
    return html`<p class="qv-notice" role="status" data-state="not-built">${t('reports.notBuilt')}</p>`;
  if (result.status === 401 || result.status === 403)
    return html`<p class="qv-notice" role="status" data-state="refused">${t('reports.refused')}</p>`;
  return html`<p class="qv-error" role="alert">${result.error.text}</p>`;
}

function Overview({ result }) {
  return html`<${Answer} result=${result}>${r => {
    const d = r.data || {};
    const rows = [];
    for (const k of ['customers', 'resellers', 'endCustomers', 'domains', 'databases'])
      if (typeof d[k] === 'number') rows.push([k, d[k]]);
    if (d.webspace) { rows.push(['webspaceBytes', d.webspace.bytes]); rows.push(['webspaceFiles', d.webspace.files]); }
    if (d.traffic) { rows.push(['trafficBytes', d.traffic.bytes]); rows.push(['trafficHits', d.traffic.hits]); }
    return html`<dl class="qv-facts" id="report-overview-figures">${rows.map(([k, v]) => html`
      <dt key=${'t' + k}>${t('reports.overview.' + k)}</dt><dd key=${'d' + k} data-key=${k} data-value=${String(v)}>${formatNumber(v, 0)}</dd>`)}</dl>`;
  }}</${Answer}>`;
}

function TopAccounts() {
  const [kind, setKind] = useState('traffic');
  const [result, setResult] = useState(null);
  useEffect(() => {
    let live = true;
    setResult(null);
    rest.get('reports/top-accounts/' + kind).then(r => { if (live) setResult(r); });
    return () => { live = false; };
  }, [kind]);
  return html`<section class="qv-card" aria-labelledby="report-top" id="report-top-accounts" data-kind=${kind} data-ready=${result ? '1' : null}>
    <h2 id="report-top">${t('reports.top')}</h2>
    <label for="report-top-kind">${t('reports.top.by')}
      <select id="report-top-kind" value=${kind} onChange=${e => setKind(e.currentTarget.value)}>
        ${['traffic', 'hits', 'mails'].map(k => html`<option key=${k} value=${k}>${t('reports.kind.' + k)}</option>`)}
      </select></label>
    <${Answer} result=${result}>${r => {
      const accounts = (r.data && r.data.accounts) || [];
      const others = r.data && typeof r.data.others === 'number' ? r.data.others : null;
      const labels = accounts.map(a => a.account).concat(others === null ? [] : [t('reports.others')]);
      const values = accounts.map(a => a[kind]).concat(others === null ? [] : [others]);
      return html`
        <table class="qv-table" id="report-top-table">
          <caption class="qv-visually-hidden">${t('reports.top')}</caption>
          <thead><tr><th scope="col">${t('reports.rank')}</th><th scope="col">${t('reports.account')}</th>
            <th scope="col">${t('reports.contact')}</th><th scope="col">${t('reports.kind.traffic')}</th>
            <th scope="col">${t('reports.kind.hits')}</th><th scope="col">${t('reports.kind.mails')}</th>
            <th scope="col">${t('reports.share')}</th></tr></thead>
          <tbody>${accounts.map((a, i) => html`<tr key=${a.account} data-account=${a.account}>
              <td>${i + 1}</td><th scope="row">${a.account}${a.resellerAccount ? html` <span class="qv-hint">(${a.resellerAccount})</span>` : null}</th>
              <td>${a.contact ? [a.contact.name, a.contact.company].filter(Boolean).join(', ') : ''}</td>
              <td data-key="traffic" data-value=${String(a.traffic)}>${formatNumber(a.traffic, 0)}</td>
              <td data-key="hits" data-value=${String(a.hits)}>${formatNumber(a.hits, 0)}</td>
              <td data-key="mails" data-value=${String(a.mails)}>${formatNumber(a.mails, 0)}</td>
              <td data-key="percent" data-value=${String(a.percent)}>${formatNumber(a.percent, 1)} %</td></tr>`)}
            ${others !== null ? html`<tr id="report-top-others"><td></td><th scope="row">${t('reports.others')}</th><td></td>
              <td colspan="3" data-key="others" data-value=${String(others)}>${formatNumber(others, 0)}</td><td></td></tr>` : null}
            ${accounts.length ? null : html`<tr><td colspan="7" class="qv-empty">${t('list.empty')}</td></tr>`}</tbody>
        </table>
        ${values.length ? html`<${Chart} id="chart-top" bars=${true} title=${t('reports.topChart', { kind: t('reports.kind.' + kind) })}
          x=${values.map((v, i) => i)} labels=${labels} timeTitle=${t('reports.account')}
          series=${[{ key: kind, label: t('reports.kind.' + kind), values, format: v => formatNumber(v, 0) }]} />` : null}`;
    }}</${Answer}>
  </section>`;
}

// A cell of a list report: nested objects and arrays as their plain values.
function cell(value) {
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) return value.map(cell).filter(Boolean).join('; ');
  if (typeof value === 'object') return Object.values(value).map(cell).filter(Boolean).join(', ');
  if (typeof value === 'number') return formatNumber(value, 2);
  return String(value);
}

function ListReport({ name }) {
  const [result, setResult] = useState(null);
  useEffect(() => { rest.get('reports/' + name).then(setResult); }, [name]);
  const headingId = 'report-' + name + '-title';
  return html`<section class="qv-card" aria-labelledby=${headingId} id=${'report-' + name} data-ready=${result ? '1' : null}>
    <h2 id=${headingId}>${t('reports.list.' + name)}</h2>
    <${Answer} result=${result}>${r => {
      const rows = Array.isArray(r.data) ? r.data : [];
      const keys = [];
      for (const row of rows) for (const k of Object.keys(row || {})) if (!keys.includes(k)) keys.push(k);
      if (!rows.length) return html`<p class="qv-empty">${t('list.empty')}</p>`;
      return html`<table class="qv-table">
        <thead><tr>${keys.map(k => html`<th scope="col" key=${k}>${k}</th>`)}</tr></thead>
        <tbody>${rows.map((row, i) => html`<tr key=${i}>${keys.map(k => html`<td key=${k} data-key=${k}>${cell(row[k])}</td>`)}</tr>`)}</tbody>
      </table>`;
    }}</${Answer}>
  </section>`;
}

const TOTALS = ['accounts', 'customers', 'domains', 'databases', 'databaseStorage', 'mailaddrs', 'mailboxes',
  'emails', 'emailStorage', 'webspace', 'files'];

function Totals() {
  const [result, setResult] = useState(null);
  // The usage totals answer their object itself, without "data".
  useEffect(() => { rest.get('stats').then(setResult); }, []);
  return html`<section class="qv-card" aria-labelledby="report-totals-title" id="report-totals" data-ready=${result ? '1' : null}>
    <h2 id="report-totals-title">${t('reports.totals')}</h2>
    <${Answer} result=${result}>${r => {
      const body = r.body || {};
      const groups = ['accounts', 'customers', 'resellers'].filter(g => body[g] && typeof body[g] === 'object');
      return html`<table class="qv-table">
        <thead><tr><th scope="col">${t('reports.totals.figure')}</th>${groups.map(g => html`<th scope="col" key=${g}>${t('reports.totals.' + g)}</th>`)}</tr></thead>
        <tbody>${TOTALS.filter(k => groups.some(g => typeof body[g][k] === 'number')).map(k => html`<tr key=${k}>
          <th scope="row">${t('reports.totals.field.' + k)}</th>
          ${groups.map(g => html`<td key=${g} data-key=${g + '.' + k}>${typeof body[g][k] === 'number' ? formatNumber(body[g][k], 2) : ''}</td>`)}</tr>`)}</tbody>
      </table>`;
    }}</${Answer}>
  </section>`;
}

export function Reports() {
  const [overview, setOverview] = useState(null);
  useEffect(() => { rest.get('reports/overview').then(setOverview); }, []);
  return html`<main class="qv-main" id="reports" data-ready=${overview ? '1' : null}>
    <h1>${t('nav.reports')}</h1>
    <section class="qv-card" aria-labelledby="report-overview-title" id="report-overview">
      <h2 id="report-overview-title">${t('reports.overview')}</h2>
      <${Overview} result=${overview} />
    </section>
    <${TopAccounts} />
    <${Totals} />
    ${LISTS.map(name => html`<${ListReport} key=${name} name=${name} />`)}
  </main>`;
}
