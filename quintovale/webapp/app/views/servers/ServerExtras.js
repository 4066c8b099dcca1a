// The parts of a server's page beyond its services' switches: the IP groups
// of each web server (named sets of the addresses it listens on, with their
// TLS and protocol settings), the web runtimes (PHP versions) it offers,
// its live statistics streamed over the page's WebSocket (processor shares,
// load, memory; a small line of the last minute's processor use), and its
// processes.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { liveStream, connected } from '../../lib/live.js';
import { toast } from '../../lib/store.js';
import { lines } from '../../lib/forms.js';
import { Refusal } from '../../components/Refusal.js';
import { WebAddresses } from './ServerAddresses.js';

const GROUP_FIELDS = ['type', 'ips', 'tls', 'tlsCiphers', 'disableTls1', 'http2', 'allowReverseProxy', 'noDns', 'account'];

// Apache serves each web space's hosts under the web space's own user, on a
// process model that cannot speak HTTP/2: the switch is kept (the group may
// move to another server program) but the form and the list say that it is
// not served.
const NO_HTTP2 = new Set(['apache']);

function groupFields(creating, ips, sw) {
  return [
    ...(creating ? [{ name: 'name', label: t('field.name'), required: true, maxlength: 50 }] : []),
    { name: 'type', label: t('ipGroups.type'), type: 'select',
      options: [{ value: 'shared', label: t('ipGroups.shared') }, { value: 'exclusive', label: t('ipGroups.exclusive') }] },
    { name: 'account', label: t('ipGroups.account'), maxlength: 32, hint: t('ipGroups.accountHint') },
    { name: 'ips', label: t('ipGroups.ips'), type: 'textarea',
      hint: ips.length ? t('ipGroups.ipsOf', { ips: ips.join(', ') }) : t('ipGroups.noIps') },
    { name: 'tls', label: t('ipGroups.tls'), type: 'checkbox' },
    { name: 'tlsCiphers', label: t('ipGroups.ciphers'), type: 'select',
      options: [{ value: 'compatible', label: t('ipGroups.compatible') }, { value: 'strong', label: t('ipGroups.strong') }] },
    { name: 'disableTls1', label: t('ipGroups.disableTls1'), type: 'checkbox' },
    { name: 'http2', label: 'HTTP/2', type: 'checkbox', hint: NO_HTTP2.has(sw) ? t('ipGroups.http2NotServed') : undefined },
    { name: 'allowReverseProxy', label: t('ipGroups.reverseProxy'), type: 'checkbox' },
    { name: 'noDns', label: t('ipGroups.noDns'), type: 'checkbox' },
  ];
}

// A group's addresses come as the address objects of the server's list;
// the form and the request name them by their text.
function groupIps(g) {
  return ((g && g.ips) || []).map(ip => (ip && typeof ip === 'object' ? ip.address : ip));
}

function groupInitial(g) {
  return g ? { type: g.type, account: g.account || '', ips: groupIps(g).join('\n'), tls: !!g.tls, tlsCiphers: g.tlsCiphers || 'compatible',
    disableTls1: !!g.disableTls1, http2: !!g.http2, allowReverseProxy: !!g.allowReverseProxy, noDns: !!g.noDns }
    : { type: 'shared', tlsCiphers: 'compatible', tls: true, http2: true, ips: '' };
}

function groupBody(v, before) {
  const body = {};
  const now = { ...v, ips: lines(v.ips) };
  const was = before ? { ...groupInitial(before), ips: groupIps(before) } : null;
  for (const k of GROUP_FIELDS) {
    if (k === 'account' && !now.account && !(was && was.account)) continue;
    if (!was || JSON.stringify(now[k]) !== JSON.stringify(was[k])) body[k] = now[k];
  }
  if (!before) body.name = v.name;
  return body;
}

export function IpGroups({ base, webservers, onChanged }) {
  const [editing, setEditing] = useState(null); // null, {sw} for a new one, or {sw, group}
  const [removing, setRemoving] = useState(null);
  return html`<section class="qv-card" aria-labelledby="server-ipgroups" id="ipgroups">
    <h2 id="server-ipgroups">${t('ipGroups.title')}</h2>
    ${webservers.length ? null : html`<p class="qv-notice">${t('ipGroups.noWebServer')}</p>`}
    ${webservers.map(w => {
      const path = base + '/web/' + encodeURIComponent(w.name) + '/ipgroups';
      const groups = w.ipGroups || [];
      return html`<div data-webserver=${w.name}>
        <h3>${t('servers.service.web')}: ${w.name}</h3>
        <table class="qv-table" id=${'ipgroup-list-' + w.name}>
          <thead><tr><th scope="col">${t('field.name')}</th><th scope="col">${t('ipGroups.type')}</th>
            <th scope="col">${t('ipGroups.ips')}</th><th scope="col">${t('ipGroups.settings')}</th>
            <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
          <tbody>${groups.map(g => html`<tr data-key=${g.name}>
            <td>${g.name}</td><td>${g.type === 'exclusive' ? t('ipGroups.exclusive') + (g.account ? ': ' + g.account : '') : t('ipGroups.shared')}</td>
            <td>${groupIps(g).join(', ')}</td>
            <td>${[g.tls ? 'TLS (' + (g.tlsCiphers || '') + ')' : null, g.http2 ? (NO_HTTP2.has(w.name) ? t('ipGroups.http2Off') : 'HTTP/2') : null,
              g.allowReverseProxy ? t('ipGroups.reverseProxy') : null].filter(Boolean).join(', ')}</td>
            <td><button type="button" class="qv-icon-button" data-edit=${g.name} aria-label=${t('ipGroups.change', { name: g.name })}
                onClick=${() => setEditing({ sw: w.name, group: g })}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
              <button type="button" class="qv-icon-button" data-remove=${g.name} aria-label=${t('ipGroups.remove', { name: g.name })}
                onClick=${() => setRemoving({ path: path + '/' + encodeURIComponent(g.name), name: g.name })}>
                <span class="mdi mdi-delete" aria-hidden="true"></span></button></td></tr>`)}
            ${groups.length ? null : html`<tr><td colspan="5" class="qv-empty">${t('ipGroups.none')}</td></tr>`}</tbody>
        </table>
        ${editing && editing.sw === w.name ? html`<div class="qv-card">
          <h3>${editing.group ? t('ipGroups.change', { name: editing.group.name }) : t('ipGroups.new')}</h3>
          <${Form} key=${editing.group ? editing.group.name : 'new'} id="ipgroup-form" fields=${groupFields(!editing.group, groupIps(w), w.name)}
            initial=${groupInitial(editing.group)} submitLabel=${editing.group ? t('action.save') : t('action.create')}
            onSubmit=${v => (editing.group ? rest.patch(path + '/' + encodeURIComponent(editing.group.name), groupBody(v, editing.group))
              : rest.post(path, groupBody(v, null)))}
            onDone=${() => { toast(t('state.saved'), 'success'); setEditing(null); onChanged(); }} />
          <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
        </div>` : html`<div class="qv-actions"><button type="button" class="qv-button" data-new-ipgroup=${w.name}
          onClick=${() => setEditing({ sw: w.name })}><span class="mdi mdi-plus" aria-hidden="true"></span> ${t('ipGroups.new')}</button></div>`}
      </div>`;
    })}
    ${removing ? html`<${ConfirmedRemoval} title=${t('ipGroups.remove', { name: removing.name })}
      remove=${confirm => rest.del(removing.path, confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('ipGroups.removed', { name: removing.name }), 'success'); setRemoving(null); onChanged(); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

export function WebRuntimes({ base }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null);
  useEffect(() => { rest.get(base + '/webruntimes').then(setResult); }, [base, reload]);
  return html`<section class="qv-card" aria-labelledby="server-runtimes" id="webruntimes">
    <h2 id="server-runtimes">${t('runtimes.title')}</h2>
    ${!result ? html`<div aria-busy="true"></div>` : !result.ok ? html`<${Refusal} result=${result} />` : html`
      <table class="qv-table" id="runtime-list"><thead><tr><th scope="col">${t('runtimes.code')}</th>
        <th scope="col">${t('runtimes.version')}</th><th scope="col">${t('runtimes.api')}</th><th scope="col">${t('runtimes.prio')}</th>
        <th scope="col">${t('runtimes.restricted')}</th><th scope="col">${t('runtimes.usage')}</th><th scope="col">${t('db.comment')}</th><th scope="col">${t('runtimes.found')}</th>
        <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
        <tbody>${(result.data || []).map(r => html`<tr data-key=${r.code}>
          <td>${r.code}</td><td>${(r.lang || '') + ' ' + (r.version || '')}</td><td>${(r.api || []).join(', ')}</td>
          <td>${r.prio ?? ''}</td><td>${r.restricted ? t('domains.on') : t('domains.off')}</td><td>${r.usage ?? ''}</td>
          <td class="qv-runtime-comment">${r.comment || ''}${r.eolDate ? ' (' + t('runtimes.eolUntil', { date: r.eolDate }) + ')' : ''}</td>
          <td>${r.found ? t('domains.on') : t('domains.off')}</td>
          <td><button type="button" class="qv-icon-button" data-edit=${r.code} aria-label=${t('runtimes.change', { code: r.code })}
            onClick=${() => setEditing(r)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button></td></tr>`)}</tbody></table>`}
    ${editing ? html`<div class="qv-card"><h3>${t('runtimes.change', { code: editing.code })}</h3>
      <${Form} key=${editing.code} id="runtime-form"
        initial=${{ comment: editing.comment || '', eolDate: editing.eolDate || '', restricted: !!editing.restricted }}
        fields=${[{ name: 'comment', label: t('db.comment'), maxlength: 255 },
          { name: 'eolDate', label: t('runtimes.eol'), type: 'date' },
          { name: 'restricted', label: t('runtimes.restricted'), type: 'checkbox', hint: t('runtimes.restrictedHint') }]}
        onSubmit=${v => rest.patch(base + '/webruntimes/' + encodeURIComponent(editing.code),
          { comment: v.comment || '', restricted: !!v.restricted, ...(v.eolDate ? { eolDate: v.eolDate } : {}) })}
        onDone=${() => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </div>` : null}
  </section>`;
}

const CPU = ['cpu_user', 'cpu_system', 'cpu_nice', 'cpu_wait', 'cpu_irq', 'cpu_sirq', 'cpu_steal', 'cpu_guest', 'cpu_idle'];
const POINTS = 120; // a minute at two pushes a second

function mb(kb) {
  return Math.round(Number(kb) / 1024);
}

// The system's memory figures come in bytes, a process's in KB.
function mbOfBytes(b) {
  return Math.round(Number(b) / 1048576);
}

// A small line of the processor's busy share; drawn as SVG by the page
// itself (attributes only, so the style policy is kept).
function Spark({ values }) {
  if (values.length < 2) return null;
  const w = 240;
  const h = 48;
  const step = w / (POINTS - 1);
  const start = POINTS - values.length;
  const points = values.map((v, i) => ((start + i) * step).toFixed(1) + ',' + (h - (Math.max(0, Math.min(100, v)) / 100) * h).toFixed(1)).join(' ');
  return html`<svg class="qv-spark" width=${w} height=${h} viewBox=${'0 0 ' + w + ' ' + h} role="img"
      aria-label=${t('live.cpuLine', { value: values[values.length - 1].toFixed(1) })}>
    <rect x="0" y="0" width=${w} height=${h} fill="none" stroke="currentColor" stroke-opacity="0.2" />
    <polyline points=${points} fill="none" stroke="currentColor" stroke-width="1.5" />
  </svg>`;
}

export function LiveStats({ server }) {
  const [last, setLast] = useState(null);
  const [busy, setBusy] = useState([]);
  const [refusal, setRefusal] = useState(null);
  const [count, setCount] = useState(0);
  useEffect(() => liveStream('/live/stats/enable', { server }, '/live/stats/disable', '/live/stats', data => {
    if (data && data.success === false) { setRefusal(data.detail || ''); return; }
    const stats = data && data.stats;
    if (!stats || typeof stats !== 'object') return;
    setRefusal(null);
    setLast(stats);
    setCount(c => c + 1);
    const idle = Number(stats.cpu_idle);
    if (!Number.isNaN(idle)) setBusy(list => [...list, 100 - idle].slice(-POINTS));
  }), [server]);
  return html`<section class="qv-card" aria-labelledby="server-live" id="live-stats" data-pushes=${count}>
    <h2 id="server-live">${t('live.title')}</h2>
    ${refusal !== null ? html`<${Refusal} text=${refusal} id="live-stats-error" />` : null}
    ${!connected.value ? html`<p class="qv-notice">${t('live.offline')}</p>` : null}
    ${last ? html`<div class="qv-live">
      <${Spark} values=${busy} />
      <table class="qv-table" id="live-stats-table"><tbody>
        ${CPU.filter(k => last[k] !== undefined).map(k => html`<tr data-key=${k}><th scope="row">${t('live.' + k)}</th>
          <td>${Number(last[k]).toFixed(1)} %</td></tr>`)}
        ${last.load !== undefined ? html`<tr data-key="load"><th scope="row">${t('live.load')}</th><td>${Number(last.load).toFixed(2)}</td></tr>` : null}
        ${last.mem_total ? html`<tr data-key="mem"><th scope="row">${t('live.memory')}</th>
          <td>${t('live.memValue', { used: mbOfBytes(last.mem_total - last.mem_free), total: mbOfBytes(last.mem_total) })}</td></tr>` : null}
        ${last.swap_total ? html`<tr data-key="swap"><th scope="row">${t('live.swap')}</th>
          <td>${t('live.memValue', { used: mbOfBytes(last.swap_total - last.swap_free), total: mbOfBytes(last.swap_total) })}</td></tr>` : null}
      </tbody></table></div>` : refusal === null ? html`<p class="qv-notice" aria-busy="true">${t('live.waiting')}</p>` : null}
  </section>`;
}

export function Processes({ base }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState({ key: 'resKb', desc: true });
  useEffect(() => { rest.get(base + '/processes').then(setResult); }, [base, reload]);
  const rows = result && result.ok ? (result.data || []) : [];
  const needle = filter.trim().toLowerCase();
  const shown = rows.filter(p => !needle || String(p.cmdline || p.cmd || '').toLowerCase().includes(needle) ||
      String(p.euser || '').toLowerCase().includes(needle) || String(p.pid) === needle)
    .sort((a, b) => {
      const x = a[sort.key];
      const y = b[sort.key];
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x ?? '').localeCompare(String(y ?? ''));
      return sort.desc ? -c : c;
    }).slice(0, 200);
  const head = (key, title) => html`<th scope="col" aria-sort=${sort.key === key ? (sort.desc ? 'descending' : 'ascending') : null}>
    <button type="button" class="qv-sort" onClick=${() => setSort({ key, desc: sort.key === key ? !sort.desc : false })}>${title}</button></th>`;
  return html`<section class="qv-card" aria-labelledby="server-procs" id="processes" data-count=${result ? rows.length : null}>
    <h2 id="server-procs">${t('procs.title')}</h2>
    <div class="qv-list-bar">
      <label class="qv-search"><span class="qv-visually-hidden">${t('list.search')}</span>
        <input type="search" id="process-search" placeholder=${t('list.search')} value=${filter} onInput=${e => setFilter(e.target.value)} /></label>
      <span class="qv-count">${t('procs.count', { shown: shown.length, count: rows.length })}</span>
      <button type="button" class="qv-button secondary" id="process-reload" onClick=${() => setReload(reload + 1)}>
        <span class="mdi mdi-refresh" aria-hidden="true"></span> ${t('procs.reload')}</button>
    </div>
    ${result && !result.ok ? html`<${Refusal} result=${result} />` : null}
    <table class="qv-table" id="process-list"><thead><tr>${head('pid', 'PID')}${head('euser', t('field.user'))}
      ${head('resKb', t('procs.memory'))}${head('utime', t('procs.cpu'))}${head('cmd', t('procs.command'))}</tr></thead>
      <tbody>${shown.map(p => html`<tr data-pid=${p.pid}><td>${p.pid}</td><td>${p.euser || ''}</td><td>${mb(p.resKb || 0)} MB</td>
        <td>${(Number(p.utime || 0) + Number(p.stime || 0))}</td><td class="qv-cmdline">${p.cmdline || p.cmd || ''}</td></tr>`)}</tbody></table>
  </section>`;
}

export function ServerExtras({ id, base, connected }) {
  const [web, setWeb] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => { rest.get(base + '/web').then(setWeb); }, [base, reload]);
  return html`<div id="server-extras">
    ${!web ? html`<div aria-busy="true"></div>` : web.ok
      ? html`<${WebAddresses} base=${base} connected=${connected} webservers=${(web.data && web.data.webservers) || []} onChanged=${() => setReload(reload + 1)} />
        <${IpGroups} base=${base} webservers=${(web.data && web.data.webservers) || []} onChanged=${() => setReload(reload + 1)} />`
      : html`<${Refusal} result=${web} />`}
    <${WebRuntimes} base=${base} />
    <${LiveStats} server=${id} />
    <${Processes} base=${base} />
  </div>`;
}
