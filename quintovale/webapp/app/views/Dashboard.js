// The dashboard: the first steps still open, the caller's server, the
// recent events. The data is /app/dashboard's.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { app } from '../lib/api.js';
import { can } from '../lib/store.js';
import { SecurityKeys } from './SecurityKeys.js';

const STEPS = ['services', 'templates', 'email', 'tlsProvider', 'tlsCert'];

function GetStarted({ steps }) {
  return html`<section class="qv-card" id="get-started" aria-labelledby="get-started-title">
    <h2 id="get-started-title">${t('dashboard.getStarted')}</h2>
    <ul class="qv-checklist">
      ${STEPS.map(key => {
        const done = !!steps[key];
        return html`<li data-step=${key} class=${done ? 'done' : null}>
          <span class=${'mdi ' + (done ? 'mdi-checkbox-marked-circle' : 'mdi-checkbox-blank-circle-outline')} aria-hidden="true"></span>
          ${t('dashboard.step.' + key)}${done ? html`<span class="qv-visually-hidden"> (${t('state.done')})</span>` : null}</li>`;
      })}
    </ul>
  </section>`;
}

function EventLog({ log }) {
  return html`<section class="qv-card" id="event-log" aria-labelledby="event-log-title">
    <h2 id="event-log-title">${t('dashboard.events')}</h2>
    <table class="qv-table">
      <thead><tr><th scope="col">${t('field.time')}</th><th scope="col">${t('field.user')}</th><th scope="col">${t('field.event')}</th></tr></thead>
      <tbody>
        ${log.map(e => html`<tr><td>${e.timestamp || e.ts || ''}</td><td>${e.user || ''}</td><td>${e.message || ''}</td></tr>`)}
        ${!log.length ? html`<tr><td colspan="3" class="qv-empty">${t('dashboard.noEvents')}</td></tr>` : null}
      </tbody>
    </table>
  </section>`;
}

function Server({ server }) {
  const rows = Object.entries(server).filter(([, v]) => v === null || typeof v !== 'object');
  return html`<section class="qv-card" id="server" aria-labelledby="server-title">
    <h2 id="server-title">${t('dashboard.server')}</h2>
    <dl class="qv-facts">${rows.map(([k, v]) => html`<dt>${k}</dt><dd>${String(v ?? '')}</dd>`)}</dl>
  </section>`;
}

export function Dashboard() {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    app.get('dashboard').then(r => setState({ loading: false, result: r }));
  }, []);
  const r = state.result;
  const data = (r && r.ok && r.data) || {};
  return html`<main class="qv-main" id="dashboard" data-ready=${state.loading ? null : '1'}>
    <h1>${t('nav.dashboard')}</h1>
    ${r && !r.ok ? html`<div class="qv-error" id="error" role="alert">${r.error.text}</div>` : null}
    ${data.getStarted ? html`<${GetStarted} steps=${data.getStarted} />` : null}
    ${data.server ? html`<${Server} server=${data.server} />` : null}
    ${data.log ? html`<${EventLog} log=${data.log} />` : null}
    ${r && r.ok && can('password') ? html`<${SecurityKeys} />` : null}
  </main>`;
}
