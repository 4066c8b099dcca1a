// Domains: the list through /domains, one domain's page with its hosts and
// the records of its apex, a record form that shows only the fields of the
// chosen type, and the domain's removal. The records are sent whole: a
// PATCH of dns.rr replaces the apex's records, so an addition, a change
// and a removal each send the full list as it should be afterwards.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest, restAs } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { toast, can } from '../../lib/store.js';
import { Pending } from '../../components/Pending.js';
import { href, follow, navigate, route } from '../../lib/router.js';
import { listScope, customerOf, actingQuery, pageRest } from '../../lib/objects.js';
import { Refusal } from '../../components/Refusal.js';

const N = 'number';
// The fields of each record type, in the order the form shows them.
const RECORD_FIELDS = {
  A: [['address']],
  AAAA: [['address']],
  CNAME: [['serverName']],
  NS: [['serverName']],
  PTR: [['serverName']],
  MX: [['prio', N], ['serverName']],
  TXT: [['value', 'textarea']],
  SRV: [['prio', N], ['weight', N], ['port', N], ['serverName']],
  CAA: [['tag'], ['value']],
  TLSA: [['usage', N], ['selector', N], ['matchingType', N], ['key']],
  SSHFP: [['algorithm', N], ['hashType', N], ['fingerprint']],
};
const TYPES = Object.keys(RECORD_FIELDS);

// Another customer's domain opens acting as that customer's main user.
function domainLink(name, row) {
  const to = '/domains/' + encodeURIComponent(name);
  const query = actingQuery(row);
  return html`<a href=${href(to, query)} onClick=${e => follow(e, to, query)}>${name}</a>`;
}

function contractName(d) {
  const a = d.account;
  return a && typeof a === 'object' ? a.name ?? '' : a ?? '';
}

// A list row names its services in "flags"; a host's page has mail.enabled.
function mailOn(d) {
  const m = d.mail;
  const on = m && typeof m === 'object' ? m.enabled : Array.isArray(d.flags) ? d.flags.includes('mail') : m;
  return on ? t('domains.on') : t('domains.off');
}

function mailEnabled(h) {
  return !!(h.mail && typeof h.mail === 'object' ? h.mail.enabled : h.mail);
}

// A host's mail switch: the apex through the domain's own route, a named
// host through its own; pending while the request runs, the panel's text
// when it is refused.
function HostMail({ rest, domain, host, on, onChanged }) {
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState(null);
  const full = host ? host + '.' + domain : domain;
  async function toggle() {
    setBusy(true);
    setRefused(null);
    const path = 'domains/' + encodeURIComponent(domain) + (host ? '/' + encodeURIComponent(host) : '');
    const r = await rest.patch(path, { mail: { enabled: !on } });
    setBusy(false);
    if (r.ok) {
      toast(t(on ? 'domains.mailSwitchedOff' : 'domains.mailSwitchedOn', { host: full }), 'success');
      onChanged();
      return;
    }
    setRefused(r.error.text);
  }
  return html`${on ? t('domains.on') : t('domains.off')}${' '}<button type="button" role="switch" class="qv-button secondary qv-switch" data-mail-switch
      aria-checked=${on ? 'true' : 'false'} aria-label=${t('domains.mailSwitch', { host: full })} disabled=${busy}
      onClick=${toggle}>${on ? t('domains.mailOff') : t('domains.mailOn')}</button>
    ${busy ? html`<${Pending} state="pending" />` : null}
    ${refused ? html`<${Refusal} text=${refused} />` : null}`;
}

// A new domain of a hosting account, with the web mode of its own host.
const WEB_TYPES = ['webspace', 'redirect_301', 'redirect_302', 'proxy'];

// The answer names the web mode's keys below "web"; the form has them flat.
function webFields(result) {
  if (result.ok) return result;
  result.error.fields = Object.fromEntries(Object.entries(result.error.fields).map(([k, v]) =>
    [k === 'web.enabled' ? 'web' : k === 'ipGroup.name' ? 'ipGroup' : k.replace(/^web\./, ''), v]));
  return result;
}

// The user a new domain on a contract is created as: the main user of the
// contract's customer when that is not the caller's own (the domains right
// on a contract is its customer's), named by the contract's answer; a
// contract deeper below than the caller's own rights reach is found in the
// list of the customers' contracts. Empty: the caller itself.
async function contractUser(name) {
  const r = await rest.get('accounts/' + encodeURIComponent(name));
  if (r.ok) return (r.data && r.data.customer && r.data.customer.user) || '';
  if (!can('customers')) return '';
  const list = await rest.get('accounts', { show: 'customers,short', search: name });
  const row = list.ok ? (list.data || []).find(a => a.name === name) : null;
  return (row && row.customer && row.customer.user) || '';
}

function NewDomain({ account, onCancel }) {
  const fields = [
    { name: 'domain', label: t('field.domain'), maxlength: 254, required: true, autocomplete: 'off' },
    { name: 'account', label: t('domains.contract'), maxlength: 32, required: true, autocomplete: 'off' },
    { name: 'web', type: 'checkbox', label: t('webspace.webOn') },
    { name: 'type', type: 'select', label: t('webspace.webMode'), options: WEB_TYPES.map(v => ({ value: v, label: t('webspace.web.' + v) })) },
    { name: 'target', label: t('webspace.target'), maxlength: 255, hint: t('webspace.targetHint') },
    { name: 'www', type: 'checkbox', label: t('domains.withWww') },
  ];
  // Who created it: the page of the new domain opens as the same user.
  const actor = useRef('');
  async function create(v) {
    const body = { domain: (v.domain || '').trim(), account: (v.account || '').trim() };
    if (v.web) body.web = { enabled: true, type: v.type, target: v.target ?? '' };
    // The "www" host is made beside the domain's own, with the same web
    // settings, the two kept in step.
    if (v.www) body.www = true;
    const user = body.account ? await contractUser(body.account) : '';
    actor.current = user;
    return webFields(await restAs(user).post('domains', body));
  }
  return html`<section class="qv-card" id="domain-new-card" aria-labelledby="domain-new-title">
    <h2 id="domain-new-title">${t('domains.new')}</h2>
    <${Form} id="domain-new-form" fields=${fields} submitLabel=${t('action.create')}
      initial=${{ domain: '', account: account || '', web: true, type: 'webspace', target: 'htdocs', www: false }}
      onSubmit=${create} onDone=${(r, sent) => {
        const name = (sent.domain || '').trim();
        toast(t('domains.created', { name }), 'success');
        navigate('/domains/' + encodeURIComponent(name), actor.current ? { as: actor.current } : undefined);
      }} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" id="domain-new-cancel" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Domains() {
  // "?new=1&account=…" opens the form for that account (the web space's
  // hosts link here).
  const query = route.value.query || {};
  const [adding, setAdding] = useState(!!query.new);
  const add = html`<button type="button" class="qv-button" id="domain-new" onClick=${() => setAdding(true)}>
    <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('domains.new')}</button>`;
  const scope = listScope();
  const columns = [
    { key: 'domain', title: t('field.name'), sort: 'domain', render: d => domainLink(d.domain || d.name, d) },
    { key: 'account', title: t('domains.contract'), sort: 'account', render: contractName },
    ...(scope ? [{ key: 'customer', title: t('field.customer'), render: customerOf }] : []),
    { key: 'dnsTemplate', title: t('domains.template'), sort: 'dnsTemplate', render: d => d.dnsTemplate || t('domains.noTemplate') },
    { key: 'mail', title: t('nav.mail'), render: mailOn },
  ];
  return html`<main class="qv-main" id="domains">
    <h1>${t('nav.domains')}</h1>
    <${List} id="domain-list" path="domains" params=${scope} columns=${columns} rowKey=${d => d.domain || d.name}
      defaultSort=${{ key: 'domain', desc: false }} actions=${adding ? null : add} />
    ${adding ? html`<${NewDomain} account=${query.account} onCancel=${() => setAdding(false)} />` : null}
  </main>`;
}

// One record as a line of the table: its type's fields, in order.
export function recordData(r) {
  return (RECORD_FIELDS[r.type] || []).map(([k]) => r[k]).filter(v => v !== undefined && v !== null && v !== '').join(' ');
}

// Only the members a record of its type carries are sent back.
function cleanRecord(r) {
  const out = { host: r.host ?? '', type: r.type, ttl: r.ttl ?? null };
  for (const [k] of RECORD_FIELDS[r.type] || []) if (r[k] !== undefined) out[k] = r[k];
  return out;
}

// The 400 texts of the record at `index` of dns.rr, under the form's own
// field names ("dns.rr.3.address" -> "address"); the texts of no field of
// the form stay under their dotted names and are shown above its buttons.
function recordErrors(result, index, names) {
  if (result.ok) return result;
  const fields = {};
  for (const [key, said] of Object.entries(result.error.fields)) {
    const parts = key.split('.');
    const name = parts[parts.length - 1];
    const at = parts.find(p => /^\d+$/.test(p));
    if (names.includes(name) && (at === undefined || Number(at) === index)) fields[name] = (fields[name] || []).concat(said);
    else fields[key] = said;
  }
  result.error.fields = fields;
  return result;
}

function RecordForm({ record, onSave, onCancel }) {
  const [type, setType] = useState(record ? record.type : 'A');
  const typeFields = RECORD_FIELDS[type] || [];
  const fields = [
    { name: 'host', label: t('domains.rr.host'), maxlength: 255, hint: t('domains.rr.hostHint') },
    { name: 'ttl', label: t('domains.rr.ttl'), type: N, min: 1, max: 86400 },
    ...typeFields.map(([name, kind]) => ({ name, label: t('domains.rr.' + name), type: kind || 'text',
      required: true, min: kind === N ? 0 : null })),
  ];
  const initial = record ? { ...record } : { host: '', ttl: 3600 };
  return html`<section class="qv-card" aria-labelledby="record-form-title">
    <h2 id="record-form-title">${record ? t('domains.rr.change') : t('domains.rr.new')}</h2>
    <div class="qv-field">
      <label for="record-type">${t('domains.rr.type')}</label>
      <select id="record-type" value=${type} disabled=${record ? true : null} onChange=${e => setType(e.target.value)}>
        ${TYPES.map(x => html`<option value=${x}>${x}</option>`)}
      </select>
    </div>
    <${Form} key=${type} id="record-form" fields=${fields} initial=${initial}
      submitLabel=${record ? t('action.save') : t('action.create')}
      onSubmit=${v => onSave({ ...v, type }, fields.map(f => f.name))} onDone=${onCancel} />
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" id="record-cancel" onClick=${onCancel}>${t('action.cancel')}</button>
    </div>
  </section>`;
}

// The query of a domain's removal: the confirmation once asked for, and
// what becomes of its mailboxes where it has any (the server refuses the
// removal of a domain with mailboxes without that choice).
function removalQuery(confirm, mailAction) {
  const query = {};
  if (confirm) query.confirm = 'true';
  if (mailAction) query.mailAction = mailAction;
  return Object.keys(query).length ? query : undefined;
}

function MailboxChoice({ count, value, onChange }) {
  return html`<fieldset class="qv-choice" id="domain-mail-action">
    <legend>${t('domains.mailAction', { count })}</legend>
    ${[['park', t('domains.mailAction.park')], ['delete', t('domains.mailAction.delete')]].map(([action, text]) => html`<label>
      <input type="radio" name="mailAction" value=${action} checked=${value === action}
        onChange=${() => onChange(action)} />
      <span>${text}</span></label>`)}
  </fieldset>`;
}

export function DomainDetail({ params }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null); // null, 'new' or a record's index
  const [removing, setRemoving] = useState(false);
  // What becomes of the domain's mailboxes when it goes: kept without a
  // host (parked) unless the person chooses to delete them.
  const [mailAction, setMailAction] = useState('park');
  // A record change in flight: the list's buttons wait for its answer.
  const [writing, setWriting] = useState(false);
  const loads = useRef(0);
  const path = 'domains/' + encodeURIComponent(params.domain);
  const rest = pageRest();
  // Only the newest load is shown: an older answer that comes late (taken
  // before a change) would put the records back as they were before it.
  function load() {
    const n = ++loads.current;
    return rest.get(path, { show: 'subdomains' }).then(r => { if (n === loads.current) setResult(r); });
  }
  useEffect(() => { load(); }, [params.domain, reload]);
  if (!result) return html`<main class="qv-main" id="domain" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="domain"><${Refusal} error=${result.error} /></main>`;
  const d = result.data || {};
  const name = d.domain || params.domain;
  // The records the panel writes itself (the mail service's, the name
  // servers') are shown, not edited: the list sent back holds the
  // person's own only, as the route keeps the panel's.
  const all = (d.dns && d.dns.rr) || [];
  const records = all.filter(r => r.editable !== false).map(cleanRecord);
  const panelRecords = all.filter(r => r.editable === false).map(cleanRecord);
  const hosts = d.subdomains || [];
  const mailboxes = (d.usage && d.usage.mailboxes) || 0;

  // Each change sends the whole list, so the next one must start from the
  // list this one left: the form closes, and the buttons come back, only
  // once the panel's records after it are shown. A change sent from the
  // list as it was before would put the earlier change back, in the panel
  // and on the name servers.
  async function send(list) {
    setWriting(true);
    try {
      const r = await rest.patch(path, { dns: { rr: list } });
      if (r.ok) await load();
      return r;
    } finally {
      setWriting(false);
    }
  }
  async function save(values, names) {
    const record = cleanRecord(values);
    const index = editing === 'new' ? records.length : editing;
    const list = records.slice();
    list[index] = record;
    const r = recordErrors(await send(list), index, names);
    if (r.ok) toast(t('state.saved'), 'success');
    return r;
  }
  async function removeRecord(index) {
    const r = await send(records.filter((_, i) => i !== index));
    if (r.ok) { toast(t('domains.rr.removed'), 'success'); setEditing(null); }
    else toast(r.error.text, 'error');
  }

  return html`<main class="qv-main" id="domain" data-name=${name}>
    <h1>${name}</h1>
    <section class="qv-card" aria-labelledby="domain-facts">
      <h2 id="domain-facts">${t('domains.facts')}</h2>
      <dl class="qv-facts">
        <dt>${t('domains.contract')}</dt><dd>${contractName(d)}</dd>
        <dt>${t('domains.template')}</dt><dd>${d.dnsTemplate || t('domains.noTemplate')}</dd>
        <dt>${t('nav.mail')}</dt><dd>${mailOn(d)} <a id="domain-mailboxes" href=${href('/mail', { search: name })}
          onClick=${e => follow(e, '/mail', { search: name })}>${t('domains.mailboxes')}</a></dd>
        ${d.dns && d.dns.refused ? html`<dt>${t('domains.refused')}</dt><dd class="qv-error">${d.dns.refused}</dd>` : null}
        ${d.dns && d.dns.secondariesWaiting ? html`<dt>${t('domains.secondaries')}</dt><dd id="domain-secondaries-waiting">${t('domains.secondariesWaiting')}</dd>` : null}
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="domain-hosts">
      <h2 id="domain-hosts">${t('domains.hosts')}</h2>
      <table class="qv-table" id="domain-host-list">
        <thead><tr><th scope="col">${t('domains.rr.host')}</th><th scope="col">${t('domains.web')}</th><th scope="col">${t('nav.mail')}</th></tr></thead>
        <tbody>${hosts.map(h => html`<tr data-host=${h.host ?? ''}>
          <td>${h.host ? h.host + '.' + name : name}</td>
          <td>${h.web && h.web.enabled ? t('domains.on') : t('domains.off')}</td>
          <td><${HostMail} rest=${rest} domain=${name} host=${h.host || ''} on=${mailEnabled(h)} onChanged=${() => setReload(reload + 1)} /></td></tr>`)}</tbody>
      </table>
    </section>
    <section class="qv-card" aria-labelledby="domain-records">
      <h2 id="domain-records">${t('domains.records')}</h2>
      <table class="qv-table" id="record-list">
        <thead><tr><th scope="col">${t('domains.rr.host')}</th><th scope="col">${t('domains.rr.type')}</th>
          <th scope="col">${t('domains.rr.ttl')}</th><th scope="col">${t('domains.rr.data')}</th>
          <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
        <tbody>
          ${records.map((r, i) => html`<tr data-type=${r.type} data-host=${r.host}>
            <td>${r.host || '@'}</td><td>${r.type}</td><td data-label=${t('domains.rr.ttl')}>${r.ttl ?? ''}</td><td class="qv-record-data">${recordData(r)}</td>
            <td>
              <button type="button" class="qv-icon-button" data-edit=${i} disabled=${writing || null} aria-label=${t('domains.rr.changeOne', { host: r.host || '@', type: r.type })}
                onClick=${() => setEditing(i)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
              <button type="button" class="qv-icon-button" data-remove=${i} disabled=${writing || null} aria-label=${t('domains.rr.removeOne', { host: r.host || '@', type: r.type })}
                onClick=${() => removeRecord(i)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>
            </td></tr>`)}
          ${panelRecords.map(r => html`<tr data-type=${r.type} data-host=${r.host} data-panel="1">
            <td>${r.host || '@'}</td><td>${r.type}</td><td data-label=${t('domains.rr.ttl')}>${r.ttl ?? ''}</td><td class="qv-record-data">${recordData(r)}</td>
            <td><span class="qv-note">${t('domains.rr.byPanel')}</span></td></tr>`)}
          ${!records.length && !panelRecords.length ? html`<tr><td colspan="5" class="qv-empty">${t('domains.rr.none')}</td></tr>` : null}
        </tbody>
      </table>
      ${editing === null ? html`<div class="qv-actions">
        <button type="button" class="qv-button" id="record-new" disabled=${writing || null} onClick=${() => setEditing('new')}>
          <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('domains.rr.new')}</button></div>` : null}
    </section>
    ${editing !== null ? html`<${RecordForm} key=${String(editing)} record=${editing === 'new' ? null : records[editing]}
      onSave=${save} onCancel=${() => setEditing(null)} />` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/domains')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="domain-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('domains.remove', { name })}
      remove=${confirm => rest.del(path, removalQuery(confirm, mailboxes && mailAction))}
      onDone=${() => { toast(t('domains.removed', { name }), 'success'); navigate('/domains'); }}
      onCancel=${() => setRemoving(false)}>
      ${mailboxes ? html`<${MailboxChoice} count=${mailboxes} value=${mailAction} onChange=${setMailAction} />` : null}
    <//>` : null}
  </main>`;
}
