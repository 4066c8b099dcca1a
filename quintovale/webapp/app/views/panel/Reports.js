// The reports over the caller's part of the hosting data: the overview, the
// top accounts by traffic, hits or mails (table and bars), the list
// reports and the usage totals. The panel scopes every answer to the
// caller. A report asks only where the caller holds what it needs: the
// customers' ones with customers in the menu, the servers' one with
// servers, the own contracts' ones (their right comes with a contract)
// with a contract of its own; a refusal that still comes says so here,
// any other shows the panel's text.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { inMenu } from '../../lib/store.js';
import { Chart, formatNumber } from '../../components/Chart.js';
import { Refusal } from '../../components/Refusal.js';

const LISTS = ['all-customers', 'customer-accounts', 'customer-domains', 'own-domains',
  'locked-own-accounts', 'locked-customer-accounts', 'servers'];
const NEEDS = {
  'all-customers': 'customers', 'customer-accounts': 'customers', 'customer-domains': 'customers',
  'locked-customer-accounts': 'customers', 'own-domains': 'own', 'locked-own-accounts': 'own', servers: 'servers',
};

function Answer({ result, children }) {
  if (!result) return html`<div aria-busy="true"></div>`;
  if (result.ok) return children(result);
  if (result.status === 401 || result.status === 403)
    return html`<p class="qv-notice" role="status" data-state="refused">${t('reports.refused')}</p>`;
  return html`<${Refusal} as="p" error=${result.error} />`;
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
  // The answer with the kind it was asked for: the first render after a
  // change of kind still holds the answer of the kind before, which must
  // not be shown under the new kind's name.
  const [answered, setAnswered] = useState(null);
  useEffect(() => {
    let live = true;
    rest.get('reports/top-accounts/' + kind).then(r => { if (live) setAnswered({ kind, result: r }); });
    return () => { live = false; };
  }, [kind]);
  const result = answered && answered.kind === kind ? answered.result : null;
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

const contact = c => (c ? [c.name, c.company, c.city, c.country].filter(Boolean).join(', ') : '');
const count = v => (typeof v === 'number' ? formatNumber(v, 0) : '');
const size = v => (typeof v === 'number' ? formatNumber(v, 0) + ' B' : '');
const lock = a => (a ? t('reports.lock.' + a.status) + (a.pending ? ' (' + t('reports.lock.pending') + ')' : '') : '');

// A quota above 0 is a limit, below 0 none; 0 is no web space at all.
function webspace(w) {
  if (!w || !w.quota) return '';
  const used = size(w.used || 0);
  return w.quota > 0 ? t('reports.ofQuota', { used, quota: size(w.quota) }) : used + ', ' + t('reports.noLimit');
}

// The columns of each list report: [key, title key, the cell's text]. The
// first names the row.
const COLUMNS = {
  'all-customers': [['id', 'customer', r => r.id], ['status', 'status', r => t('reports.status.' + r.status)],
    ['accounts', 'accounts', r => count(r.accounts)], ['contact', 'contact', r => contact(r.contact)]],
  'customer-accounts': [['account', 'account', r => r.account], ['customer', 'customer', r => r.customer],
    ['contact', 'contact', r => contact(r.contact)], ['template', 'template', r => r.template || ''],
    ['webspace', 'webspace', r => webspace(r.webspace)],
    ['mails', 'mails', r => (r.mails ? count(r.mails.count) + ' / ' + size(r.mails.size) : '')],
    ['domains', 'domains', r => count(r.domains)],
    ['databases', 'databases', r => (r.databases ? count(r.databases.count) + (typeof r.databases.size === 'number' ? ' / ' + size(r.databases.size) : '') : '')],
    ['traffic', 'traffic', r => (r.traffic ? t('reports.trafficMonths', { current: size(r.traffic.currentMonth), last: size(r.traffic.lastMonth) }) : '')]],
  'customer-domains': [['domain', 'domain', r => r.domain], ['customer', 'customer', r => r.customer],
    ['account', 'account', r => r.account], ['contact', 'contact', r => contact(r.contact)]],
  'own-domains': [['domain', 'domain', r => r.domain], ['account', 'account', r => r.account]],
  'locked-own-accounts': [['account', 'account', r => r.account], ['template', 'template', r => r.template || ''],
    ['webspace', 'webspace', r => lock(r.webspace)], ['mail', 'mail', r => lock(r.mail)], ['ftp', 'ftp', r => lock(r.ftp)]],
  'locked-customer-accounts': [['account', 'account', r => r.account], ['customer', 'customer', r => r.customer],
    ['contact', 'contact', r => contact(r.contact)], ['template', 'template', r => r.template || ''],
    ['webspace', 'webspace', r => lock(r.webspace)], ['mail', 'mail', r => lock(r.mail)], ['ftp', 'ftp', r => lock(r.ftp)]],
  servers: [['id', 'server', r => r.id], ['hostname', 'hostname', r => r.hostname || ''],
    ['os', 'system', r => (r.os ? [r.os.description || r.os.name, r.os.release].filter(Boolean).join(' ') : '')],
    ['qv', 'version', r => (r.qv && r.qv.version) || ''], ['customers', 'customers', r => count(r.customers)],
    ['mounts', 'mounts', r => (r.mounts || []).map(m => t('reports.mount', { mount: m.mountpoint, free: size(m.free), total: size(m.total) })).join('; ')]],
};

function ListReport({ name }) {
  const [result, setResult] = useState(null);
  useEffect(() => { rest.get('reports/' + name).then(setResult); }, [name]);
  const headingId = 'report-' + name + '-title';
  const columns = COLUMNS[name];
  return html`<section class="qv-card" aria-labelledby=${headingId} id=${'report-' + name} data-ready=${result ? '1' : null}>
    <h2 id=${headingId}>${t('reports.list.' + name)}</h2>
    <${Answer} result=${result}>${r => {
      const rows = Array.isArray(r.data) ? r.data : [];
      if (!rows.length) return html`<p class="qv-empty">${t('list.empty')}</p>`;
      return html`<table class="qv-table">
        <caption class="qv-visually-hidden">${t('reports.list.' + name)}</caption>
        <thead><tr>${columns.map(([key, title]) => html`<th scope="col" key=${key}>${t('reports.col.' + title)}</th>`)}</tr></thead>
        <tbody>${rows.map((row, i) => html`<tr key=${i} data-row=${String(row[columns[0][0]])}>${columns.map(([key, , text], c) => c === 0
          ? html`<th scope="row" key=${key} data-key=${key}>${text(row)}</th>`
          : html`<td key=${key} data-key=${key}>${text(row)}</td>`)}</tr>`)}</tbody>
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
          ${groups.map(g => html`<td key=${g} data-key=${g + '.' + k} data-value=${typeof body[g][k] === 'number' ? String(body[g][k]) : null}>${typeof body[g][k] === 'number' ? formatNumber(body[g][k], 2) : ''}</td>`)}</tr>`)}</tbody>
      </table>`;
    }}</${Answer}>
  </section>`;
}

export function Reports() {
  const [overview, setOverview] = useState(null);
  const [own, setOwn] = useState(null);
  useEffect(() => {
    rest.get('reports/overview').then(setOverview);
    rest.get('accounts', { count: 1 }).then(r => setOwn(!!(r.ok && Number(r.count ?? (r.data || []).length) > 0)));
  }, []);
  const holds = { customers: inMenu('customers'), servers: inMenu('servers'), own: !!own };
  return html`<main class="qv-main" id="reports" data-ready=${overview && own !== null ? '1' : null}>
    <h1>${t('nav.reports')}</h1>
    <section class="qv-card" aria-labelledby="report-overview-title" id="report-overview">
      <h2 id="report-overview-title">${t('reports.overview')}</h2>
      <${Overview} result=${overview} />
    </section>
    ${own ? html`<${TopAccounts} />` : null}
    <${Totals} />
    ${own === null ? null : LISTS.filter(name => holds[NEEDS[name]]).map(name => html`<${ListReport} key=${name} name=${name} />`)}
  </main>`;
}
