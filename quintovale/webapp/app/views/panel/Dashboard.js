// The dashboard: the first steps still open, the caller's server, the
// recent events (/app/dashboard's data), and the services of the servers
// the caller may see as their own routes answer them; both are fetched
// again when the panel pushes a state change, so the page follows the
// agents without a reload.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { app } from '../../lib/api.js';
import { rest } from '../../lib/api.js';
import { can, navigation } from '../../lib/store.js';
import { changes } from '../../lib/live.js';
import { href, follow } from '../../lib/router.js';
import { SecurityKeys } from './SecurityKeys.js';
import { loadServices, system } from '../servers/Servers.js';
import { actor } from '../../lib/objects.js';
import { Refusal } from '../../components/Refusal.js';
import { News } from './News.js';

// The servers shown with their services: the first page of the list route.
const SERVER_COUNT = 10;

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
        ${log.map(e => html`<tr><td>${formatTime(e.timestamp || e.ts)}</td><td>${actor(e)}</td><td>${e.message || ''}</td></tr>`)}
        ${!log.length ? html`<tr><td colspan="3" class="qv-empty">${t('dashboard.noEvents')}</td></tr>` : null}
      </tbody>
    </table>
  </section>`;
}

// The caller's server as a person asks after it: which one, whether its
// agent is there and since when, what runs on it; not the object's fields.
function Server({ server: s }) {
  const name = s.hostname && s.hostname !== s.id ? s.hostname + ' (' + s.id + ')' : s.id;
  const services = Array.isArray(s.services) ? s.services : [];
  const fact = (key, value) => (value === undefined || value === null || value === ''
    ? null : html`<dt>${t(key)}</dt><dd>${value}</dd>`);
  return html`<section class="qv-card" id="server" aria-labelledby="server-title">
    <h2 id="server-title">${t('dashboard.server')}</h2>
    <dl class="qv-facts">
      ${fact('servers.hostname', name)}
      ${fact('servers.connection', s.connected
        ? (s.connectTs ? t('dashboard.connectedSince', { time: formatTime(s.connectTs) }) : t('servers.connected'))
        : t('servers.disconnected'))}
      ${fact('servers.system', system(s))}
      ${fact('servers.agentVersion', s.qvVersion)}
      ${fact('dashboard.serviceList', services.map(k => t('servers.service.' + k)).join(', '))}
      ${fact('dashboard.addressCount', typeof s.ipv4 === 'number' || typeof s.ipv6 === 'number'
        ? t('dashboard.addresses', { ipv4: s.ipv4 ?? 0, ipv6: s.ipv6 ?? 0 }) : null)}
      ${fact('dashboard.accounts', s.accounts)}
    </dl>
  </section>`;
}

function unitState(status) {
  return status === 'active' ? 'done' : status === 'failed' ? 'failed' : 'pending';
}

function ServiceStates({ service }) {
  const r = service.result;
  if (!r.ok)
    return html`<td colspan="2"><span class="qv-note" data-status=${r.status}>${r.error.text}</span></td>`;
  const managed = r.data && r.data.managed === true;
  const units = (r.data && Array.isArray(r.data.services)) ? r.data.services : [];
  return html`<td><span class=${'qv-badge ' + (managed ? 'done' : 'pending')} data-managed=${managed ? '1' : '0'}>
      ${managed ? t('servers.managed') : t('servers.unmanaged')}</span></td>
    <td>${units.map(u => html`<span class=${'qv-badge ' + unitState(u.status)} data-unit=${u.unit || u.name || ''}
        data-state=${u.status || ''}>${(u.title || u.name || u.unit || '') + ': ' + t('dashboard.unit.' + (u.status || 'unknown'))}</span>`)}</td>`;
}

function ServerServices({ server, services }) {
  const to = '/servers/' + encodeURIComponent(server.id);
  const headId = 'dash-server-' + server.id.replace(/[^A-Za-z0-9_-]/g, '_');
  return html`<div class="qv-dash-server" data-server=${server.id} data-connected=${server.connected ? '1' : '0'}>
    <h3 id=${headId}><a href=${href(to)} onClick=${e => follow(e, to)}>${server.id}</a>${' '}
      <span class=${'qv-badge ' + (server.connected ? 'done' : 'failed')}>
        ${server.connected ? t('servers.connected') : t('servers.disconnected')}</span></h3>
    <table class="qv-table" aria-labelledby=${headId}>
      <thead><tr><th scope="col">${t('servers.service')}</th><th scope="col">${t('servers.management')}</th>
        <th scope="col">${t('field.status')}</th></tr></thead>
      <tbody>${(services || []).map(sv => html`<tr data-service=${sv.key}><th scope="row">${sv.label}</th>
        <${ServiceStates} service=${sv} /></tr>`)}
        ${services && !services.length ? html`<tr><td colspan="3" class="qv-empty">${t('list.empty')}</td></tr>` : null}</tbody>
    </table>
  </div>`;
}

// One answer for the whole block: the list and every server's services are
// fetched before it is drawn again, so a push never shows half of them.
async function loadServers() {
  const list = await rest.get('servers', { sort: 'id,asc', count: SERVER_COUNT });
  if (!list.ok) return { ok: false, error: list.error };
  const servers = list.data || [];
  const services = await Promise.all(servers.map(s => loadServices('servers/' + encodeURIComponent(s.id))));
  return { ok: true, servers, services, count: list.count ?? servers.length };
}

function Services() {
  const [state, setState] = useState(null);
  useEffect(() => {
    let stale = false;
    loadServers().then(r => { if (!stale) setState(r); });
    return () => { stale = true; };
  }, [changes.value]);
  return html`<section class="qv-card" id="dash-services" aria-labelledby="dash-services-title"
      data-ready=${state ? '1' : null} data-seen=${state ? changes.value : null}>
    <h2 id="dash-services-title">${t('dashboard.services')}</h2>
    ${!state ? html`<div aria-busy="true"></div>` : null}
    ${state && !state.ok ? html`<${Refusal} error=${state.error} />` : null}
    ${state && state.ok ? state.servers.map((s, i) => html`<${ServerServices} key=${s.id} server=${s} services=${state.services[i]} />`) : null}
    ${state && state.ok && !state.servers.length ? html`<p class="qv-empty">${t('list.empty')}</p>` : null}
    ${state && state.ok && state.count > state.servers.length
      ? html`<p><a href=${href('/servers')} onClick=${e => follow(e, '/servers')}>${t('dashboard.allServers', { count: state.count })}</a></p>` : null}
  </section>`;
}

// The server routes answer those who manage servers, to whom the menu
// offers the servers' view; the "servers" token alone (using a server for
// contracts) does not open them.
function managesServers() {
  return (navigation.value.nav || []).some(g => (g.items || []).some(i => i.title === 'servers' && !i.type));
}

export function Dashboard() {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    app.get('dashboard').then(r => setState({ loading: false, result: r }));
  }, [changes.value]);
  const r = state.result;
  const data = (r && r.ok && r.data) || {};
  return html`<main class="qv-main" id="dashboard" data-ready=${state.loading ? null : '1'}>
    <h1>${t('nav.dashboard')}</h1>
    ${r && !r.ok ? html`<div class="qv-error" id="error" role="alert">${r.error.text}</div>` : null}
    <${News} />
    ${data.getStarted ? html`<${GetStarted} steps=${data.getStarted} />` : null}
    ${data.server ? html`<${Server} server=${data.server} />` : null}
    ${data.log ? html`<${EventLog} log=${data.log} />` : null}
    ${r && r.ok && managesServers() ? html`<${Services} />` : null}
    ${r && r.ok && can('password') ? html`<${SecurityKeys} />` : null}
  </main>`;
}
