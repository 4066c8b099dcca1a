// Managed servers: the list through /servers (each row as the agents last
// reported it, fetched again when the panel pushes a server change), and one
// server's page with the services the panel may manage on it, its mail
// filters and its found IP addresses.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Pending } from '../../components/Pending.js';
import { ServiceUnits } from '../../components/ServiceUnits.js';
import { changes } from '../../lib/live.js';
import { toast, can } from '../../lib/store.js';
import { href, follow, navigate } from '../../lib/router.js';
import { ServerExtras } from './ServerExtras.js';
import { ServerCharts } from '../../components/ServerCharts.js';
import { NatForm } from './ServerAddresses.js';
import { Refusal } from '../../components/Refusal.js';
import { MailFilters } from './MailFilters.js';

function connection(s) {
  return html`<span class=${'qv-badge ' + (s.connected ? 'done' : 'failed')} data-connected=${s.connected ? '1' : '0'}>
    ${s.connected ? t('servers.connected') : t('servers.disconnected')}</span>`;
}

export function system(s) {
  return s.distDescription || [s.distName, s.distVersion].filter(Boolean).join(' ') || [s.osName, s.osRelease].filter(Boolean).join(' ');
}

function serverLink(id) {
  const to = '/servers/' + encodeURIComponent(id);
  return html`<a href=${href(to)} onClick=${e => follow(e, to)}>${id}</a>`;
}

export function Servers() {
  const columns = [
    { key: 'id', title: t('servers.hostId'), sort: 'id', render: s => serverLink(s.id) },
    { key: 'hostname', title: t('servers.hostname'), sort: 'hostname', render: s => s.hostname || '' },
    { key: 'connected', title: t('servers.connection'), sort: 'connected', render: connection },
    { key: 'distribution', title: t('servers.system'), sort: 'distribution', render: system },
    { key: 'qvVersion', title: t('servers.agentVersion'), render: s => s.qvVersion || '' },
    { key: 'accounts', title: t('nav.accounts'), sort: 'accounts', render: s => s.accounts ?? '' },
  ];
  return html`<main class="qv-main" id="servers">
    <h1>${t('nav.servers')}</h1>
    <${List} id="server-list" path="servers" columns=${columns} rowKey=${s => s.id} live=${true}
      defaultSort=${{ key: 'id', desc: false }} />
  </main>`;
}

// The services below a server, each read from its own route; the web and
// database routes list several, each changed at its own path.
export async function loadServices(base) {
  const single = async (key, path) => {
    const r = await rest.get(path);
    return [{ key, label: t('servers.service.' + key), path, result: r }];
  };
  const web = async () => {
    const r = await rest.get(base + '/web');
    if (!r.ok) return [{ key: 'web', label: t('servers.service.web'), path: base + '/web', result: r }];
    return ((r.data && r.data.webservers) || []).map(w => ({
      key: 'web-' + w.name, label: t('servers.service.web') + ': ' + w.name,
      path: base + '/web/' + encodeURIComponent(w.name),
      result: { ok: true, data: w.services ? w : { ...w, services: (r.data && r.data.services) || [] } } }));
  };
  const db = async () => {
    const r = await rest.get(base + '/db');
    if (!r.ok) return [{ key: 'db', label: t('servers.service.db'), path: base + '/db', result: r }];
    // Each database service is named by its code ("id"); "name" is its software.
    return (r.data || []).map(d => ({
      key: 'db-' + d.id, label: t('servers.service.db') + ': ' + (d.name && d.name !== d.id ? d.name + ' (' + d.id + ')' : d.id),
      path: base + '/db/' + encodeURIComponent(d.id), result: { ok: true, data: d } }));
  };
  const parts = await Promise.all([web(), single('smtp', base + '/mail/smtp'), single('imap', base + '/mail/imap'),
    single('ftp', base + '/ftp'), single('dns', base + '/dns'), db()]);
  return parts.flat().map(s => ({ ...s, base }));
}

function ServiceRow({ service, onChanged }) {
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState(null);
  const r = service.result;
  const managed = r.ok && r.data ? r.data.managed === true : false;
  async function toggle() {
    setBusy(true);
    setAnswer(null);
    const res = await rest.patch(service.path, { managed: !managed });
    setBusy(false);
    if (res.ok) {
      toast(t('servers.switched', { service: service.label }), 'success');
      onChanged();
      return;
    }
    setAnswer(res);
  }
  let refusal = null;
  if (answer) {
    const s = answer.status;
    const lead = s === 409 ? t('servers.agentRefused') : s === 408 ? t('servers.agentTimeout') : '';
    refusal = html`<${Refusal} result=${answer} lead=${lead} />`;
  }
  const label = t('servers.manage', { service: service.label });
  return html`<tr data-service=${service.key} data-managed=${r.ok ? (managed ? '1' : '0') : null}>
    <th scope="row">${service.label}</th>
    <td>${r.ok
      ? html`<span class=${'qv-badge ' + (managed ? 'done' : 'pending')}>${managed ? t('servers.managed') : t('servers.unmanaged')}</span>`
      : html`<span class="qv-note" data-status=${r.status}>${r.error.text}</span>`}
      ${busy ? html`<${Pending} state="pending" />` : null}${refusal}
      ${r.ok && r.data ? html`<${ServiceUnits} base=${service.base} units=${r.data.services} mayControl=${can('servers')} />` : null}</td>
    <td>${r.ok ? html`<button type="button" role="switch" class="qv-button secondary qv-switch"
        aria-checked=${managed ? 'true' : 'false'} aria-label=${label} disabled=${busy}
        onClick=${toggle}>${managed ? t('servers.switchOff') : t('servers.switchOn')}</button>` : null}</td>
  </tr>`;
}

export function ServerDetail({ params }) {
  const [result, setResult] = useState(null);
  const [services, setServices] = useState(null);
  const [reload, setReload] = useState(0);
  const [nat, setNat] = useState(null);
  const [ipReload, setIpReload] = useState(0);
  const base = 'servers/' + encodeURIComponent(params.id);
  useEffect(() => { rest.get(base).then(setResult); }, [params.id, reload, changes.value]);
  useEffect(() => {
    let stale = false;
    loadServices(base).then(list => { if (!stale) setServices(list); });
    return () => { stale = true; };
  }, [params.id, reload, changes.value]);
  if (!result) return html`<main class="qv-main" id="server" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="server"><${Refusal} error=${result.error} /></main>`;
  const s = result.data || {};
  const ipColumns = [
    { key: 'address', title: t('servers.address'), sort: 'address', render: ip => ip.address || '' },
    { key: 'interface', title: t('servers.interface'), render: ip => ip.interface || '' },
    { key: 'version', title: t('servers.ipVersion'), sort: 'version', render: ip => (ip.version ? 'IPv' + ip.version : '') },
    { key: 'natAddress', title: t('webAddresses.nat'), render: ip => html`<span class="qv-nat">${ip.natAddress || ''}</span>
      <button type="button" class="qv-icon-button" data-edit-nat=${ip.address} aria-label=${t('webAddresses.natOf', { address: ip.address })}
        onClick=${() => setNat(ip)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>` },
  ];
  return html`<main class="qv-main" id="server" data-id=${params.id} data-ready=${services ? '1' : null}>
    <h1>${params.id}</h1>
    <section class="qv-card" aria-labelledby="server-state">
      <h2 id="server-state">${t('field.status')}</h2>
      <dl class="qv-fields">
        <dt>${t('servers.connection')}</dt><dd>${connection(s)}</dd>
        ${s.hostname ? html`<dt>${t('servers.hostname')}</dt><dd>${s.hostname}</dd>` : null}
        ${system(s) ? html`<dt>${t('servers.system')}</dt><dd>${system(s)}</dd>` : null}
        ${s.qvVersion ? html`<dt>${t('servers.agentVersion')}</dt><dd>${s.qvVersion}</dd>` : null}
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="server-services">
      <h2 id="server-services">${t('servers.services')}</h2>
      ${services
        ? html`<table class="qv-table" id="service-list"><thead><tr>
            <th scope="col">${t('servers.service')}</th><th scope="col">${t('field.status')}</th>
            <th scope="col">${t('field.actions')}</th></tr></thead>
            <tbody>${services.map(sv => html`<${ServiceRow} key=${sv.key} service=${sv} onChanged=${() => setReload(reload + 1)} />`)}
            ${services.length ? null : html`<tr><td colspan="3" class="qv-empty">${t('list.empty')}</td></tr>`}</tbody></table>`
        : html`<div aria-busy="true"></div>`}
    </section>
    ${services ? html`<${MailFilters} services=${services} onChanged=${() => setReload(reload + 1)} />` : null}
    <section class="qv-card" aria-labelledby="server-ips">
      <h2 id="server-ips">${t('servers.ips')}</h2>
      <${List} id="ip-list" path=${base + '/ips'} columns=${ipColumns} rowKey=${ip => ip.address} live=${true} reload=${ipReload} />
      ${nat ? html`<${NatForm} base=${base} address=${nat} onCancel=${() => setNat(null)}
        onDone=${() => { setNat(null); setIpReload(ipReload + 1); }} />` : null}
    </section>
    <${ServerExtras} id=${params.id} base=${base} connected=${!!s.connected} />
    <p><a id="server-backup-link" href=${href('/backup')} onClick=${e => follow(e, '/backup')}>${t('servers.backupStorages')}</a></p>
    <${ServerCharts} id=${params.id} server=${s} />
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/servers')}>${t('action.back')}</button>
    </div>
  </main>`;
}
