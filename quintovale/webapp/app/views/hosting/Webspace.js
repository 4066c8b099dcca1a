// The web space of a hosting account: its overview (limits, usage, web
// server, hosts) and one tab per part of it (subdomains and their web modes,
// cron jobs, FTP accounts, protected directories, SSH keys, the contract's
// PHP settings, processes, log files), each over its own REST routes. The
// file manager and the terminal are their own views below the same path.
//
// Changes that an agent carries out (cron, FTP, protection, PHP) are stored
// first and sent afterwards: the contract shows "pending" until the agent's
// answer arrives, and the views fetch again when the panel pushes a change.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest, streamText } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { Confirm, ConfirmedRemoval } from '../../components/Confirm.js';
import { Delivery, Pending, deliveryState } from '../../components/Pending.js';
import { changes } from '../../lib/live.js';
import { useWhileWaiting } from './hosting.js';
import { toast } from '../../lib/store.js';
import { href, follow } from '../../lib/router.js';
import { Refusal } from '../../components/Refusal.js';

const TABS = ['overview', 'subdomains', 'cron', 'ftp', 'protect', 'ssh', 'php', 'processes', 'logs', 'files', 'terminal'];

function tabPath(account, tab) {
  const base = '/webspace/' + encodeURIComponent(account);
  return tab === 'overview' ? base : base + '/' + tab;
}

function link(to, text, attrs) {
  return html`<a href=${href(to)} onClick=${e => follow(e, to)} ...${attrs || {}}>${text}</a>`;
}

function failure(error) {
  return html`<${Refusal} error=${error} />`;
}

export function Webspaces() {
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: a => link(tabPath(a.name, 'overview'), a.name) },
    { key: 'webspace', title: t('webspace.limit'), render: a => (a.webspace === undefined ? t('webspace.none') : mib(a.webspace)) },
    { key: 'path', title: t('webspace.path'), render: a => a.path || '' },
    { key: 'pending', title: t('field.status'), render: a => html`<${Delivery} of=${a} />` },
  ];
  return html`<main class="qv-main" id="webspaces">
    <h1>${t('nav.webspace')}</h1>
    <${List} id="webspace-list" path="accounts" columns=${columns} rowKey=${a => a.name} live=${true}
      defaultSort=${{ key: 'name', desc: false }} />
  </main>`;
}

function mib(value) {
  if (value === undefined || value === null) return '';
  return Number(value) < 0 ? t('webspace.unlimited') : t('webspace.mib', { value });
}

function limit(value) {
  if (value === undefined || value === null) return t('webspace.none');
  return Number(value) < 0 ? t('webspace.unlimited') : String(value);
}

// The page of one web space: its name, whether a change still waits for the
// agent, the tabs, and the chosen tab's body.
export function Webspace({ params, tab }) {
  const name = params.account;
  const current = tab || 'overview';
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  // The agent's answer to a change of the contract comes with no push of
  // its own (and may come before the page first asked): while it waits,
  // the contract is asked again now and then.
  const tick = useWhileWaiting(!!(result && result.ok && result.data && result.data.pending));
  useEffect(() => { rest.get('accounts/' + encodeURIComponent(name)).then(setResult); }, [name, reload, changes.value, tick]);
  if (!result) return html`<main class="qv-main" id="webspace" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="webspace">${failure(result.error)}</main>`;
  const account = result.data || {};
  const changed = () => setReload(n => n + 1);
  const Body = BODIES[current] || Overview;
  return html`<main class="qv-main" id="webspace" data-name=${account.name} data-tab=${current}
      data-pending=${account.pending ? '1' : '0'} data-delivery=${deliveryState(account)}>
    <h1>${t('webspace.title', { name: account.name })} <${Delivery} of=${account} /></h1>
    <nav class="qv-tabs" id="webspace-tabs" aria-label=${t('webspace.parts')}>
      ${TABS.map(k => link(tabPath(account.name, k), t('webspace.tab.' + k), {
        'data-tab': k, class: k === current ? 'active' : null, 'aria-current': k === current ? 'page' : null }))}
    </nav>
    <${Body} account=${account} onChanged=${changed} />
  </main>`;
}

export function webspaceTab(tab) {
  return ({ params }) => html`<${Webspace} params=${params} tab=${tab} />`;
}

// ---- overview ----

function Overview({ account }) {
  const usage = account.usage || {};
  const hostColumns = [
    { key: 'domain', title: t('field.domain'), sort: 'domain', render: d => link('/domains/' + encodeURIComponent(d.domain || d.name), d.domain || d.name) },
    { key: 'hosts', title: t('webspace.hosts'), render: d => (d.subdomains || []).map(h => hostName(h, d.domain || d.name)).join(', ') },
  ];
  return html`<section class="qv-card" id="webspace-overview" aria-labelledby="webspace-facts-title">
      <h2 id="webspace-facts-title">${t('webspace.tab.overview')}</h2>
      <dl class="qv-facts" id="webspace-facts">
        <dt>${t('webspace.path')}</dt><dd data-fact="path">${account.path || ''}</dd>
        <dt>${t('webspace.limit')}</dt><dd data-fact="webspace">${mib(account.webspace)}${account.webspaceUnlimited
          ? html` <span class="qv-hint" data-fact="unenforced">${t('webspace.unenforced', { why: account.webspaceUnlimited })}</span>` : null}</dd>
        <dt>${t('webspace.used')}</dt><dd data-fact="used">${usage.webspaceUsed !== undefined
          ? t('webspace.usedValue', { used: usage.webspaceUsed, files: usage.webspaceFiles ?? 0 }) : t('webspace.notMeasured')}</dd>
        ${account.webserver ? html`<dt>${t('webspace.webserver')}</dt><dd data-fact="webserver">${account.webserver}</dd>` : null}
        ${account.status && account.status.webspace ? html`<dt>${t('webspace.state')}</dt><dd data-fact="state">${
          t('status.' + account.status.webspace)}</dd>` : null}
        <dt>${t('webspace.tab.cron')}</dt><dd data-fact="cronjobs">${limit(account.cronjobs)}</dd>
        <dt>${t('webspace.tab.ftp')}</dt><dd data-fact="ftpAccounts">${limit(account.ftpAccounts)}</dd>
        <dt>${t('webspace.shell')}</dt><dd data-fact="shell">${account.shell || 'no'}</dd>
        <dt>PHP</dt><dd data-fact="php">${account.php && account.php !== 'no' ? account.php : t('accounts.noPhp')}</dd>
        ${account.primaryDomain && account.primaryDomain.name
          ? html`<dt>${t('webspace.primaryDomain')}</dt><dd data-fact="primaryDomain">${account.primaryDomain.name}</dd>` : null}
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="webspace-hosts-title">
      <h2 id="webspace-hosts-title">${t('webspace.hosts')}</h2>
      <${List} id="webspace-domains" path="domains" params=${{ account: account.name, show: 'subdomains' }}
        columns=${hostColumns} rowKey=${d => d.domain || d.name} defaultSort=${{ key: 'domain', desc: false }} />
    </section>`;
}

function hostName(h, domain) {
  return h.host ? h.host + '.' + domain : domain;
}

// ---- subdomains and their web modes ----

const WEB_TYPES = ['webspace', 'redirect_301', 'redirect_302', 'proxy'];

function webOf(h) {
  return h.web && typeof h.web === 'object' ? h.web : {};
}

// The host part of a 400 answer under the form's own field names.
function hostFields(r) {
  if (!r.ok) r.error.fields = Object.fromEntries(Object.entries(r.error.fields).map(([k, v]) =>
    [k === 'ipGroup.name' ? 'ipGroup' : k.replace(/^web\./, ''), v]));
  return r;
}

function hostPath(domain, host) {
  return 'domains/' + encodeURIComponent(domain) + (host ? '/' + encodeURIComponent(host) : '');
}

function Subdomains({ account }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  useEffect(() => {
    rest.get('domains', { account: account.name, show: 'subdomains' }).then(setResult);
  }, [account.name, reload, changes.value]);
  if (!result) return html`<div aria-busy="true"></div>`;
  if (!result.ok) return failure(result.error);
  const hosts = [];
  for (const d of result.data || []) for (const h of d.subdomains || []) hosts.push({ domain: d.domain || d.name, host: h });
  // A host is served from one of the contract's IP groups.
  const groups = (account.ipGroups || []).map(g => (g && typeof g === 'object' ? g.name : g)).filter(Boolean);
  const domains = (result.data || []).map(d => d.domain || d.name);
  function save(values) {
    const { domain, host } = editing;
    const body = { web: { enabled: !!values.enabled, type: values.type, target: values.target ?? '' } };
    if (values.ipGroup) body.ipGroup = { name: values.ipGroup };
    return rest.patch(hostPath(domain, host.host), body).then(hostFields);
  }
  // A new host below one of the contract's domains; its name is sent as
  // typed, the route checks it.
  function create(values) {
    const body = { host: (values.host || '').trim(), web: { enabled: !!values.enabled, type: values.type, target: values.target ?? '' } };
    if (values.ipGroup) body.ipGroup = { name: values.ipGroup };
    return rest.post(hostPath(values.domain), body).then(hostFields);
  }
  const webFields = [
    { name: 'enabled', type: 'checkbox', label: t('webspace.webOn') },
    { name: 'type', type: 'select', label: t('webspace.webMode'), options: WEB_TYPES.map(v => ({ value: v, label: t('webspace.web.' + v) })) },
    { name: 'target', label: t('webspace.target'), maxlength: 255, hint: t('webspace.targetHint') },
    { name: 'ipGroup', type: 'select', label: t('webspace.ipGroup'), hint: groups.length ? null : t('webspace.noIpGroup'),
      options: [{ value: '', label: '—' }, ...groups.map(g => ({ value: g, label: g }))] },
  ];
  const newDomain = '/domains';
  const newDomainQuery = { new: '1', account: account.name };
  return html`<section class="qv-card" aria-labelledby="subdomains-title">
    <h2 id="subdomains-title">${t('webspace.tab.subdomains')}</h2>
    <table class="qv-table" id="subdomain-list">
      <thead><tr><th scope="col">${t('webspace.host')}</th><th scope="col">${t('webspace.webMode')}</th>
        <th scope="col">${t('webspace.target')}</th><th scope="col">${t('field.actions')}</th></tr></thead>
      <tbody>
        ${hosts.map(x => {
          const w = webOf(x.host);
          const fqdn = hostName(x.host, x.domain);
          return html`<tr data-host=${fqdn}>
            <td>${fqdn}</td>
            <td>${w.enabled === false ? t('domains.off') : w.type ? t('webspace.web.' + w.type) : t('domains.off')}</td>
            <td>${w.target ?? w.dest ?? ''}</td>
            <td><span class="qv-row-actions"><button type="button" class="qv-icon-button" data-edit=${fqdn} aria-label=${t('webspace.changeHost', { host: fqdn })}
              onClick=${() => { setAdding(false); setEditing(x); }}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
              ${x.host.host ? html`<button type="button" class="qv-icon-button" data-remove=${fqdn}
                aria-label=${t('webspace.removeHost', { host: fqdn })} onClick=${() => setRemoving(x)}>
                <span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}</span></td></tr>`;
        })}
        ${hosts.length ? null : html`<tr><td colspan="4" class="qv-empty">${t('webspace.noHosts')}</td></tr>`}
      </tbody>
    </table>
    ${adding || editing ? null : html`<div class="qv-actions">
      ${domains.length ? html`<button type="button" class="qv-button" id="subdomain-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('webspace.newHost')}</button>` : null}
      <a class="qv-button secondary" id="subdomain-new-domain" href=${href(newDomain, newDomainQuery)}
        onClick=${e => follow(e, newDomain, newDomainQuery)}>${t('domains.new')}</a>
    </div>`}
    ${adding ? html`<section class="qv-card" aria-labelledby="subdomain-new-heading">
      <h3 id="subdomain-new-heading">${t('webspace.newHost')}</h3>
      <${Form} id="subdomain-new-form" submitLabel=${t('action.create')}
        fields=${[
          { name: 'host', label: t('webspace.host'), maxlength: 250, required: true, autocomplete: 'off', hint: t('webspace.hostHint') },
          { name: 'domain', type: 'select', label: t('field.domain'), options: domains.map(d => ({ value: d, label: d })) },
          ...webFields,
        ]}
        initial=${{ host: '', domain: domains[0], enabled: true, type: 'webspace', target: '', ipGroup: groups[0] || '' }}
        onSubmit=${create} onDone=${(r, sent) => {
          toast(t('webspace.hostCreated', { host: (sent.host || '').trim() + '.' + sent.domain }), 'success');
          setAdding(false);
          setReload(reload + 1);
        }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id="subdomain-new-cancel"
        onClick=${() => setAdding(false)}>${t('action.cancel')}</button></div>
    </section>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('webspace.removeHost', { host: hostName(removing.host, removing.domain) })}
      remove=${confirm => rest.del(hostPath(removing.domain, removing.host.host), confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => {
        toast(t('webspace.removed', { name: hostName(removing.host, removing.domain) }), 'success');
        setRemoving(null);
        setReload(reload + 1);
      }}
      onCancel=${() => setRemoving(null)} />` : null}
    ${editing ? html`<section class="qv-card" aria-labelledby="subdomain-form-heading">
      <h3 id="subdomain-form-heading">${hostName(editing.host, editing.domain)}</h3>
      <${Form} id="subdomain-form" key=${hostName(editing.host, editing.domain)}
        fields=${webFields}
        initial=${{ enabled: webOf(editing.host).enabled === true, type: webOf(editing.host).type || 'webspace',
          target: webOf(editing.host).target ?? '', ipGroup: (editing.host.ipGroup && editing.host.ipGroup.name) || groups[0] || '' }}
        onSubmit=${save} onDone=${() => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </section>` : null}
  </section>`;
}

// ---- a collection with create, change and remove ----

// What a 400 answer names goes to the form's fields; `rename` maps the
// answer's keys to the form's where they differ.
function renamed(result, rename) {
  if (result.ok || !rename) return result;
  result.error.fields = Object.fromEntries(Object.entries(result.error.fields).map(([k, v]) => [rename[k] || k, v]));
  return result;
}

// `rowName` names a row to a person where its key is an id of the panel's.
function Collection({ id, title, path, columns, rowKey, rowName = rowKey, paged, fields, initial, create, update, remove, removable, editable,
  onChanged, newLabel, removeTitle, params }) {
  const [editing, setEditing] = useState(null); // null, 'new' or a row
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  const done = text => {
    toast(text, 'success');
    setEditing(null);
    setReload(n => n + 1);
    onChanged();
  };
  const actions = {
    key: '_actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`,
    render: row => html`<span class="qv-row-actions">
      ${update && (!editable || editable(row)) ? html`<button type="button" class="qv-icon-button" data-edit=${rowKey(row)}
        aria-label=${t('webspace.changeOne', { name: rowName(row) })} onClick=${() => setEditing(row)}>
        <span class="mdi mdi-pencil" aria-hidden="true"></span></button>` : null}
      ${remove && (!removable || removable(row)) ? html`<button type="button" class="qv-icon-button" data-remove=${rowKey(row)}
        aria-label=${t('webspace.removeOne', { name: rowName(row) })} onClick=${() => setRemoving(row)}>
        <span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}
    </span>`,
  };
  const all = [...columns, actions];
  const add = create ? html`<button type="button" class="qv-button" id=${id + '-new'} onClick=${() => setEditing('new')}>
    <span class="mdi mdi-plus" aria-hidden="true"></span> ${newLabel}</button>` : null;
  const row = editing === 'new' ? null : editing;
  return html`<section class="qv-card" aria-labelledby=${id + '-title'}>
    <h2 id=${id + '-title'}>${title}</h2>
    ${paged
      ? html`<${List} id=${id + '-list'} path=${path} columns=${all} rowKey=${rowKey} reload=${reload} live=${true} actions=${add} params=${params} />`
      : html`<${Table} id=${id + '-list'} path=${path} columns=${all} rowKey=${rowKey} reload=${reload} actions=${add} />`}
    ${editing ? html`<section class="qv-card" aria-labelledby=${id + '-form-heading'}>
      <h3 id=${id + '-form-heading'}>${row ? t('webspace.changeOne', { name: rowName(row) }) : newLabel}</h3>
      <${Form} id=${id + '-form'} key=${row ? rowKey(row) : 'new'} fields=${fields(row)} initial=${initial(row)}
        submitLabel=${row ? t('action.save') : t('action.create')}
        onSubmit=${v => (row ? update(row, v) : create(v))}
        onDone=${() => done(row ? t('state.saved') : t('webspace.created'))} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id=${id + '-cancel'}
        onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </section>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${removeTitle(removing)}
      remove=${confirm => remove(removing, confirm)}
      onDone=${() => { setRemoving(null); done(t('webspace.removed', { name: rowKey(removing) })); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

// A route that answers its whole list at once (no paging, no search): the
// rows as a table with the same look as a List.
function Table({ id, path, columns, rowKey, reload, actions }) {
  const [state, setState] = useState(null);
  useEffect(() => {
    let stale = false;
    rest.get(path).then(r => { if (!stale) setState(r); });
    return () => { stale = true; };
  }, [path, reload, changes.value]);
  const rows = state && state.ok ? (Array.isArray(state.data) ? state.data : []) : [];
  return html`<div class="qv-list" id=${id} data-loading=${state ? null : '1'} data-count=${rows.length}>
    <div class="qv-list-bar"><span class="qv-count">${t('list.count', { count: rows.length })}</span>${actions || null}</div>
    ${state && !state.ok ? failure(state.error) : null}
    <table class="qv-table">
      <thead><tr>${columns.map(c => html`<th scope="col">${c.title}</th>`)}</tr></thead>
      <tbody>
        ${rows.map(row => html`<tr data-key=${rowKey(row)}>${columns.map(c => html`<td>${c.render ? c.render(row) : row[c.key] ?? ''}</td>`)}</tr>`)}
        ${state && state.ok && !rows.length ? html`<tr><td colspan=${columns.length} class="qv-empty">${t('list.empty')}</td></tr>` : null}
      </tbody>
    </table>
  </div>`;
}

// A job goes whole, on creation and on change: the route checks every
// required key each time.
function whole(values, keys) {
  const out = {};
  for (const k of keys) if (values[k] !== undefined && values[k] !== null) out[k] = values[k];
  return out;
}

function rowState(row) {
  // A job or account the agent refused carries its text in "error".
  if (typeof row.error === 'string') return html`<${Delivery} of=${row} />`;
  if (row.pending) return html`<${Pending} state="pending" />`;
  if (typeof row.status === 'string' && row.status !== 'active' && row.status !== 'ok')
    return html`<${Pending} state=${/fail|error/.test(row.status) ? 'failed' : 'pending'} text=${row.error || row.statusText || ''} />`;
  return null;
}

// ---- cron jobs ----

const CRON_TIME = ['min', 'hour', 'day', 'month', 'dow'];
const CRON_KEYS = ['active', ...CRON_TIME, 'cmd', 'email', 'description'];

function Cron({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/cron';
  const columns = [
    { key: 'active', title: t('webspace.cron.active'), sort: 'active', render: j => (j.active ? t('domains.on') : t('domains.off')) },
    { key: 'time', title: t('webspace.cron.time'), render: j => html`<code>${CRON_TIME.map(k => j[k] ?? '').join(' ')}</code>` },
    { key: 'cmd', title: t('webspace.cron.cmd'), sort: 'command', render: j => html`<code class="qv-cron-cmd">${j.cmd ?? ''}</code>` },
    { key: 'description', title: t('webspace.cron.description'), sort: 'description', render: j => j.description ?? '' },
    { key: 'email', title: t('webspace.cron.email'), render: j => j.email ?? '' },
    { key: 'state', title: t('field.status'), render: rowState },
  ];
  const fields = () => [
    { name: 'active', type: 'checkbox', label: t('webspace.cron.active') },
    ...CRON_TIME.map(k => ({ name: k, label: t('webspace.cron.' + k), maxlength: 50, required: true })),
    { name: 'cmd', label: t('webspace.cron.cmd'), maxlength: 250, required: true },
    { name: 'email', type: 'email', label: t('webspace.cron.email'), maxlength: 200, hint: t('webspace.cron.emailHint') },
    { name: 'description', label: t('webspace.cron.description'), maxlength: 250 },
  ];
  return html`<${Collection} id="cron" title=${t('webspace.tab.cron')} path=${base} paged=${true} columns=${columns}
    rowKey=${j => j.id} rowName=${j => t('webspace.cron.job', { what: j.description || j.cmd || '' })}
    fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.cron.new')}
    initial=${j => (j ? { ...j } : { active: true, min: '0', hour: '*', day: '*', month: '*', dow: '*', cmd: '', email: '', description: '' })}
    create=${v => rest.post(base, whole(v, CRON_KEYS))}
    update=${(j, v) => rest.patch(base + '/' + encodeURIComponent(j.id), whole(v, CRON_KEYS))}
    remove=${j => rest.del(base + '/' + encodeURIComponent(j.id))}
    removeTitle=${j => t('webspace.cron.remove', { cmd: j.cmd ?? '' })} />`;
}

// ---- FTP accounts ----

function Ftp({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/ftp';
  const columns = [
    { key: 'login', title: t('field.login'), sort: 'login' },
    { key: 'baseDir', title: t('webspace.ftp.baseDir'), sort: 'baseDir', render: f => f.baseDir ?? '/' },
    { key: 'userType', title: t('webspace.ftp.type'), render: f => t('webspace.ftp.' + (f.userType === 'system' ? 'system' : 'virtual')) },
    { key: 'lastPasswordChange', title: t('webspace.passwordChanged'), render: f => f.lastPasswordChange || '' },
    { key: 'state', title: t('field.status'), render: rowState },
  ];
  // The system account is the web space's own user: the panel keeps it.
  const own = f => f.userType !== 'system';
  const fields = f => [
    ...(f ? [] : [{ name: 'login', label: t('field.login'), maxlength: 64, required: true,
      hint: account.ftpPrefix ? t('webspace.ftp.prefixHint', { prefix: account.ftpPrefix }) : null }]),
    { name: 'password', type: 'password', label: f ? t('webspace.newPassword') : t('field.password'), maxlength: 128, required: !f,
      hint: f ? t('webspace.passwordKeep') : null },
    { name: 'baseDir', label: t('webspace.ftp.baseDir'), maxlength: 255, hint: t('webspace.ftp.baseDirHint') },
  ];
  return html`<${Collection} id="ftp" title=${t('webspace.tab.ftp')} path=${base} paged=${true} columns=${columns}
    rowKey=${f => f.login} fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.ftp.new')}
    initial=${f => ({ login: '', password: '', baseDir: f ? f.baseDir ?? '' : '/' })}
    editable=${own} removable=${own}
    create=${v => rest.post(base, { login: v.login, password: v.password, baseDir: v.baseDir })}
    update=${(f, v) => {
      const body = {};
      if (v.password) body.password = v.password;
      if (v.baseDir !== (f.baseDir ?? '')) body.baseDir = v.baseDir;
      return Object.keys(body).length ? rest.patch(base + '/' + encodeURIComponent(f.login), body) : Promise.resolve({ ok: true });
    }}
    remove=${f => rest.del(base + '/' + encodeURIComponent(f.login))}
    removeTitle=${f => t('webspace.ftp.remove', { login: f.login })} />`;
}

// ---- protected directories and their logins ----

function Protect({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/protect';
  const [users, setUsers] = useState([]);
  const [seen, setSeen] = useState(0);
  useEffect(() => { rest.get(base + '/users').then(r => setUsers(r.ok && Array.isArray(r.data) ? r.data.map(u => u.user) : [])); },
    [account.name, seen, changes.value]);
  const changed = () => { setSeen(n => n + 1); onChanged(); };
  const userColumns = [
    { key: 'user', title: t('field.login') },
    { key: 'lastPasswordChange', title: t('webspace.passwordChanged'), render: u => u.lastPasswordChange || '' },
  ];
  const dirColumns = [
    { key: 'path', title: t('webspace.protect.path') },
    { key: 'title', title: t('webspace.protect.realm') },
    { key: 'users', title: t('webspace.protect.users'), render: d => (d.users || []).join(', ') },
  ];
  const userFields = u => [
    ...(u ? [] : [{ name: 'user', label: t('field.login'), maxlength: 40, required: true }]),
    { name: 'password', type: 'password', label: u ? t('webspace.newPassword') : t('field.password'), maxlength: 40, required: true },
  ];
  const dirFields = d => [
    { name: d ? 'newPath' : 'path', label: t('webspace.protect.path'), maxlength: 250, required: true, hint: t('webspace.protect.pathHint') },
    { name: 'title', label: t('webspace.protect.realm'), maxlength: 100, required: true },
    ...users.map(u => ({ name: 'user:' + u, type: 'checkbox', label: t('webspace.protect.may', { user: u }) })),
  ];
  const dirBody = (v, d) => {
    const body = { title: v.title, users: users.filter(u => v['user:' + u]) };
    if (d) { body.path = d.path; if (v.newPath !== d.path) body.newPath = v.newPath; } else body.path = v.path;
    return body;
  };
  return html`<${Collection} id="protect-user" title=${t('webspace.protect.logins')} path=${base + '/users'} columns=${userColumns}
      rowKey=${u => u.user} fields=${userFields} onChanged=${changed} newLabel=${t('webspace.protect.newLogin')}
      initial=${() => ({ user: '', password: '' })}
      create=${v => rest.post(base + '/users', { user: v.user, password: v.password })}
      update=${(u, v) => rest.patch(base + '/users/' + encodeURIComponent(u.user), { password: v.password })}
      remove=${u => rest.del(base + '/users/' + encodeURIComponent(u.user))}
      removeTitle=${u => t('webspace.protect.removeLogin', { user: u.user })} />
    <${Collection} id="protect-dir" title=${t('webspace.protect.dirs')} path=${base + '/directories'} columns=${dirColumns}
      rowKey=${d => d.path} fields=${dirFields} onChanged=${changed} newLabel=${t('webspace.protect.newDir')}
      initial=${d => ({ path: '', newPath: d ? d.path : '', title: d ? d.title : '',
        ...Object.fromEntries(users.map(u => ['user:' + u, !!(d && (d.users || []).includes(u))])) })}
      create=${v => rest.post(base + '/directories', dirBody(v, null))}
      update=${(d, v) => rest.patch(base + '/directories', dirBody(v, d)).then(r => renamed(r, { path: 'newPath' }))}
      remove=${d => rest.del(base + '/directories', { path: d.path })}
      removeTitle=${d => t('webspace.protect.removeDir', { path: d.path })} />`;
}

// ---- SSH keys ----

function keyType(k) {
  return String(k.key || '').split(' ')[0];
}

function keyShort(k) {
  const body = String(k.key || '').split(' ')[1] || '';
  return body.length > 24 ? body.slice(0, 12) + '…' + body.slice(-12) : body;
}

function Ssh({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/ssh';
  if (!account.shell || account.shell === 'no')
    return html`<section class="qv-card"><h2>${t('webspace.tab.ssh')}</h2><p class="qv-notice" role="status" id="ssh-no-shell">${t('webspace.ssh.noShell')}</p></section>`;
  const columns = [
    { key: 'identifier', title: t('webspace.ssh.ident') },
    { key: 'type', title: t('webspace.ssh.type'), render: keyType },
    { key: 'key', title: t('webspace.ssh.key'), render: k => html`<code>${keyShort(k)}</code>` },
    { key: 'comment', title: t('webspace.ssh.comment'), render: k => k.comment ?? '' },
  ];
  const fields = () => [
    { name: 'key', type: 'textarea', label: t('webspace.ssh.key'), required: true, hint: t('webspace.ssh.keyHint') },
    { name: 'comment', label: t('webspace.ssh.comment'), maxlength: 1024 },
  ];
  // A pasted line "type base64 comment" keeps its comment unless one is given.
  const body = v => {
    const parts = String(v.key || '').trim().split(/\s+/);
    const out = { key: parts.slice(0, 2).join(' ') };
    const comment = (v.comment || '').trim() || parts.slice(2).join(' ');
    if (comment) out.comment = comment;
    return out;
  };
  return html`<${Collection} id="ssh" title=${t('webspace.tab.ssh')} path=${base} columns=${columns}
    rowKey=${k => k.identifier} fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.ssh.new')}
    initial=${k => (k ? { key: k.key, comment: k.comment || '' } : { key: '', comment: '' })}
    create=${v => rest.post(base, body(v))}
    update=${(k, v) => rest.patch(base + '/' + encodeURIComponent(k.identifier), body(v))}
    remove=${k => rest.del(base + '/' + encodeURIComponent(k.identifier))}
    removeTitle=${k => t('webspace.ssh.remove', { comment: k.comment || k.identifier })} />`;
}

// ---- the contract's PHP settings ----

function versions(s) {
  if (!s.minVersion && !s.maxVersion) return t('webspace.php.allVersions');
  return (s.minVersion || '…') + ' – ' + (s.maxVersion || '…');
}

// A setting is named by its variable and its version range, as the answer's
// texts name it: "memory_limit/7.4/" for one from 7.4 on.
function settingKey(s) {
  return s.name + '/' + (s.minVersion || '') + '/' + (s.maxVersion || '');
}

function Php({ account, onChanged }) {
  const path = 'accounts/' + encodeURIComponent(account.name);
  const [state, setState] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    Promise.all([rest.get(path, { show: 'phpSettings' }), rest.get('php-settings/default')]).then(([a, tpl]) => {
      // The template gives the bounds of each value; without the right to
      // read it the contract's own view is shown alone.
      const bounds = {};
      if (tpl.ok && tpl.data) for (const s of tpl.data.settings || []) bounds[settingKey(s)] = s;
      setState({ result: a, bounds });
    });
  }, [account.name, reload]);
  if (!state) return html`<div aria-busy="true"></div>`;
  if (!state.result.ok) return failure(state.result.error);
  // A contract without PHP has no pool its values could reach: nothing is
  // offered that the panel would refuse.
  if (account.php === 'no')
    return html`<section class="qv-card"><h2>${t('webspace.tab.php')}</h2><p class="qv-empty" id="php-none">${t('webspace.php.noPhp')}</p></section>`;
  const settings = (state.result.data && state.result.data.phpSettings) || [];
  if (!settings.length) return html`<section class="qv-card"><h2>${t('webspace.tab.php')}</h2><p class="qv-empty" id="php-none">${t('webspace.php.none')}</p></section>`;
  const fields = settings.map((s, i) => {
    const b = state.bounds[settingKey(s)] || {};
    const kind = s.type === 1 || b.type === 'boolean' ? 'bool' : s.type === 2 || b.type === 'integer' ? 'int' : 'text';
    const unit = s.unit || b.unit || '';
    const hint = [t('webspace.php.versions', { range: versions(s) }),
      b.value !== undefined ? t('webspace.php.default', { value: b.value + (b.unit ? ' ' + t('webspace.php.unit.' + b.unit) : '') }) : '',
      kind === 'int' && (b.min !== undefined || b.max !== undefined) ? t('webspace.php.range', { min: b.min ?? '…', max: b.max ?? '…' }) : '',
      unit ? t('webspace.php.inUnit', { unit: t('webspace.php.unit.' + unit) }) : ''].filter(Boolean).join(' · ');
    return kind === 'bool'
      ? { name: 'v' + i, type: 'select', label: s.name, hint, options: [{ value: 'true', label: t('domains.on') }, { value: 'false', label: t('domains.off') }] }
      : { name: 'v' + i, type: kind === 'int' ? 'number' : 'text', label: s.name, hint, min: b.min ?? null, max: b.max ?? null, maxlength: 4096 };
  });
  const initial = Object.fromEntries(settings.map((s, i) => [
    'v' + i, s.type === 2 && s.value !== undefined && s.value !== '' ? Number(s.value) : String(s.value ?? '')]));
  async function apply(values) {
    const list = [];
    settings.forEach((s, i) => {
      const v = values['v' + i];
      if (String(v ?? '') === String(initial['v' + i])) return;
      const out = { name: s.name, value: String(v ?? '') };
      if (s.minVersion) out.minVersion = s.minVersion;
      if (s.maxVersion) out.maxVersion = s.maxVersion;
      if (s.unit) out.unit = s.unit;
      list.push(out);
    });
    if (!list.length) return { ok: true };
    const r = await rest.patch(path, { phpSettings: list });
    if (!r.ok) {
      // "phpSettings.memory_limit//" names the field of that setting.
      const fieldsOut = {};
      for (const [k, v] of Object.entries(r.error.fields)) {
        const at = settings.findIndex(s => k === 'phpSettings.' + settingKey(s) || k === 'phpSettings.' + s.name);
        fieldsOut[at >= 0 ? 'v' + at : k] = v;
      }
      r.error.fields = fieldsOut;
    }
    return r;
  }
  return html`<section class="qv-card" aria-labelledby="php-title">
    <h2 id="php-title">${t('webspace.tab.php')}</h2>
    <p class="qv-hint">${t('webspace.php.intro')}</p>
    <${Form} id="php-form" key=${JSON.stringify(initial)} fields=${fields} initial=${initial} submitLabel=${t('webspace.php.apply')}
      onSubmit=${apply} onDone=${() => { toast(t('webspace.php.applied'), 'success'); setReload(reload + 1); onChanged(); }} />
  </section>`;
}

// ---- processes ----

function Processes({ account }) {
  const base = 'webspace/' + encodeURIComponent(account.name);
  const [state, setState] = useState(null);
  const [reload, setReload] = useState(0);
  const [killing, setKilling] = useState(null);
  useEffect(() => { setState(null); rest.get(base + '/processes').then(setState); }, [account.name, reload]);
  async function kill() {
    const p = killing;
    setKilling(null);
    // The signal is sent as the web space's own user: it reaches only that
    // user's processes. The process id goes as an argument, never as text
    // of a command line.
    const r = await rest.post(base + '/exec', { cmd: 'kill', args: ['-TERM', String(Number(p.pid))], cwd: '/' });
    if (r.ok) toast(t('webspace.proc.killed', { pid: p.pid }), 'success');
    else toast(r.error.text, 'error');
    setReload(n => n + 1);
  }
  const rows = state && state.ok && Array.isArray(state.data) ? state.data : [];
  return html`<section class="qv-card" aria-labelledby="proc-title">
    <h2 id="proc-title">${t('webspace.tab.processes')}</h2>
    <div class="qv-list-bar">
      <span class="qv-count">${t('list.count', { count: rows.length })}</span>
      <button type="button" class="qv-button secondary" id="proc-refresh" onClick=${() => setReload(n => n + 1)}>
        <span class="mdi mdi-refresh" aria-hidden="true"></span> ${t('webspace.proc.refresh')}</button>
    </div>
    ${state && !state.ok ? failure(state.error) : null}
    <table class="qv-table" id="process-list" data-loading=${state ? null : '1'}>
      <thead><tr><th scope="col">PID</th><th scope="col">${t('webspace.proc.cmd')}</th><th scope="col">${t('field.user')}</th>
        <th scope="col">${t('webspace.proc.memory')}</th><th scope="col">${t('webspace.proc.cpu')}</th>
        <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
      <tbody>
        ${rows.map(p => html`<tr data-pid=${p.pid}>
          <td>${p.pid}</td><td><code>${p.cmdline || p.cmd || ''}</code></td><td>${p.euser || p.ruser || ''}</td>
          <td>${p.resKb !== undefined ? t('webspace.proc.kib', { value: p.resKb }) : ''}</td>
          <td>${(p.utime ?? 0) + (p.stime ?? 0)}</td>
          <td><button type="button" class="qv-button danger" data-kill=${p.pid} aria-label=${t('webspace.proc.killOne', { pid: p.pid })}
            onClick=${() => setKilling(p)}>${t('webspace.proc.kill')}</button></td></tr>`)}
        ${state && state.ok && !rows.length ? html`<tr><td colspan="6" class="qv-empty">${t('webspace.proc.none')}</td></tr>` : null}
      </tbody>
    </table>
    ${killing ? html`<${Confirm} title=${t('webspace.proc.killOne', { pid: killing.pid })} text=${killing.cmdline || killing.cmd || ''}
      confirmLabel=${t('webspace.proc.kill')} onConfirm=${kill} onCancel=${() => setKilling(null)} />` : null}
  </section>`;
}

// ---- log files ----

// The route follows a log as it grows, starting the given number of bytes
// before its end (at the next line). The page keeps the newest part only.
const LOG_TAIL = 64 * 1024;
const LOG_KEEP = 256 * 1024;

function Logs({ account }) {
  const base = 'webspace/' + encodeURIComponent(account.name);
  const [files, setFiles] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [text, setText] = useState('');
  const [error, setError] = useState(null);
  const [live, setLive] = useState(false);
  const started = useRef(false);
  useEffect(() => { rest.get(base + '/log/files').then(setFiles); }, [account.name]);

  useEffect(() => {
    if (!live || !chosen) return undefined;
    const stop = new AbortController();
    // The first opening shows the log's end; a later one goes on from
    // where the file is now, after what is shown.
    const offset = started.current ? 0 : LOG_TAIL;
    started.current = true;
    setError(null);
    // The names are relative to the web space's "logs" directory; the
    // route takes the path below the web space.
    streamText(base + '/log/stream', { path: 'logs/' + chosen, offset }, piece => {
      if (piece) setText(old => (old + piece).slice(-LOG_KEEP));
    }, stop.signal).then(r => {
      if (stop.signal.aborted) return;
      if (!r.ok) setError(r.error);
      setLive(false);
    });
    return () => stop.abort();
  }, [live, chosen]);

  function open(name) {
    started.current = false;
    setText('');
    setError(null);
    setChosen(name);
    setLive(true);
  }

  const names = files && files.ok && Array.isArray(files.data) ? files.data : [];
  return html`<section class="qv-card" aria-labelledby="logs-title">
    <h2 id="logs-title">${t('webspace.tab.logs')}</h2>
    ${files && !files.ok ? failure(files.error) : null}
    <ul class="qv-log-files" id="log-files" data-count=${files ? names.length : null}>
      ${names.map(n => html`<li><button type="button" class=${'qv-button secondary' + (n === chosen ? ' active' : '')}
        data-log=${n} aria-pressed=${n === chosen ? 'true' : 'false'} onClick=${() => open(n)}>${n}</button></li>`)}
      ${files && files.ok && !names.length ? html`<li class="qv-empty">${t('webspace.logs.none')}</li>` : null}
    </ul>
    ${chosen ? html`<div class="qv-log">
      <div class="qv-list-bar">
        <strong>${chosen}</strong>
        <label class="qv-field check"><input type="checkbox" id="log-follow" checked=${live}
          onChange=${e => setLive(e.target.checked)} /> ${t('webspace.logs.follow')}</label>
      </div>
      ${error ? failure(error) : null}
      <pre class="qv-log-text" id="log-view" tabindex="0" data-live=${live ? '1' : '0'}
        aria-label=${t('webspace.logs.content', { name: chosen })}>${text}</pre>
    </div>` : null}
  </section>`;
}

// The file manager and the terminal are views of their own below the same
// path (/webspace/<name>/files, /webspace/<name>/terminal): the tabs link
// there.
const BODIES = {
  overview: Overview, subdomains: Subdomains, cron: Cron, ftp: Ftp, protect: Protect, ssh: Ssh, php: Php,
  processes: Processes, logs: Logs,
};
