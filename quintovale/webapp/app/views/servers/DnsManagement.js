// DNS templates and external secondaries (/dns/templates): the templates
// with their primary, secondaries and SOA values, made, changed and removed;
// and the external name servers a template may name as secondaries, with
// the addresses allowed to transfer zones or a TSIG key. The TSIG key is a
// shared secret: sent, never shown back, emptied from the form.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { lines, nest, indexedFields } from '../../lib/forms.js';
import { Refusal } from '../../components/Refusal.js';

const SLOTS = [0, 1, 2, 3];
const SOA = [['email', 'email'], ['refresh', 'number'], ['retry', 'number'], ['expire', 'number'], ['negativeTtl', 'number'], ['ttl', 'number']];
const ALGORITHMS = ['hmac-sha256', 'hmac-sha384', 'hmac-sha512', 'hmac-sha224', 'hmac-sha1', 'hmac-md5'];

function serverName(x) {
  return x ? x.name || x.id || '' : '';
}

function templateFields(servers) {
  const own = servers.filter(s => !s.external);
  const any = servers.map(s => ({ value: (s.external ? 'ext:' : 'own:') + (s.external ? s.name : s.id),
    label: s.name + (s.external ? ' (' + t('dnsTemplates.external') + ')' : '') }));
  return [
    { name: 'name', label: t('field.name'), required: true, maxlength: 50 },
    { name: 'primary.id', label: t('dnsTemplates.primary'), type: 'select', required: true,
      options: own.map(s => ({ value: s.id, label: s.name })) },
    { name: 'primary.name', label: t('dnsTemplates.nsName'), maxlength: 255, hint: t('dnsTemplates.nsNameHint') },
    { name: 'primary.ttl', label: t('domains.rr.ttl'), type: 'number', min: 1 },
    { name: 'primary.hidden', label: t('dnsTemplates.hidden'), type: 'checkbox' },
    ...SLOTS.flatMap(i => [
      { name: 'secondaries.' + i + '.server', label: t('dnsTemplates.secondary', { n: i + 1 }), type: 'select',
        options: [{ value: '', label: '—' }, ...any] },
      { name: 'secondaries.' + i + '.name', label: t('dnsTemplates.nsNameOf', { n: i + 1 }), maxlength: 255 },
    ]),
    ...SOA.map(([k, type]) => ({ name: 'soa.' + k, label: t('dnsTemplates.soa.' + k), type, min: type === 'number' ? 0 : null })),
  ];
}

function templateInitial(x) {
  const v = { name: x ? x.name : '', 'primary.id': x && x.primary ? x.primary.id : '', 'primary.name': x && x.primary ? x.primary.name || '' : '',
    'primary.ttl': x && x.primary ? x.primary.ttl ?? 3600 : 3600, 'primary.hidden': !!(x && x.primary && x.primary.hidden) };
  const secs = (x && x.secondaries) || [];
  for (const i of SLOTS) {
    const s = secs[i];
    v['secondaries.' + i + '.server'] = s ? (s.external ? 'ext:' + (s.name || s.id) : 'own:' + s.id) : '';
    v['secondaries.' + i + '.name'] = s ? s.name || '' : '';
  }
  const soa = (x && x.soa) || { refresh: 7200, retry: 900, expire: 1209600, negativeTtl: 300, ttl: 3600 };
  for (const [k] of SOA) v['soa.' + k] = soa[k] ?? (k === 'email' ? '' : null);
  return v;
}

function templateBody(v, servers) {
  const body = { name: v.name, primary: { id: v['primary.id'], ttl: v['primary.ttl'], hidden: !!v['primary.hidden'] }, secondaries: [], soa: {} };
  const own = servers.find(s => !s.external && s.id === v['primary.id']);
  body.primary.name = v['primary.name'] || (own ? own.name : '');
  for (const i of SLOTS) {
    const chosen = v['secondaries.' + i + '.server'];
    if (!chosen) continue;
    const external = chosen.startsWith('ext:');
    const id = chosen.slice(4);
    const known = servers.find(s => (external ? s.external && s.name === id : !s.external && s.id === id));
    body.secondaries.push({ id, name: v['secondaries.' + i + '.name'] || (known ? known.name : id), ttl: body.primary.ttl, external });
  }
  for (const [k] of SOA) if (v['soa.' + k] !== null && v['soa.' + k] !== undefined && v['soa.' + k] !== '') body.soa[k] = v['soa.' + k];
  return body;
}

// The answer names a secondary's texts by its position among those sent;
// the form's slots hold them in the same order, empty slots skipped.
function templateErrors(r, v) {
  if (r.ok) return r;
  const f = { ...r.error.fields, ...indexedFields(r) };
  delete f.secondaries;
  const used = SLOTS.filter(i => v['secondaries.' + i + '.server']);
  for (const key of Object.keys(f)) {
    const m = /^secondaries\.(\d+)\.(\w+)$/.exec(key);
    if (!m) continue;
    const slot = used[Number(m[1])];
    if (slot === undefined) continue;
    f['secondaries.' + slot + '.' + (m[2] === 'id' || m[2] === 'external' ? 'server' : m[2])] = f[key];
    delete f[key];
  }
  r.error.fields = f;
  return r;
}

function TemplateForm({ servers, template, onDone, onCancel }) {
  const fields = templateFields(servers);
  const path = template ? 'dns/templates/' + encodeURIComponent(template.name) : 'dns/templates';
  async function submit(v) {
    const body = templateBody(v, servers);
    return templateErrors(await (template ? rest.patch(path, body) : rest.post(path, body)), v);
  }
  return html`<section class="qv-card" aria-labelledby="template-form-title">
    <h2 id="template-form-title">${template ? t('dnsTemplates.change', { name: template.name }) : t('dnsTemplates.new')}</h2>
    ${servers.some(s => !s.external) ? null : html`<p class="qv-notice" id="template-no-primary">${t('dnsTemplates.noPrimary')}</p>`}
    <${Form} id="template-form" fields=${fields} initial=${templateInitial(template)}
      submitLabel=${template ? t('action.save') : t('action.create')} onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

function Templates({ servers, onChanged }) {
  const [editing, setEditing] = useState(null); // null, 'new' or a loaded template
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  async function open(name) {
    const r = await rest.get('dns/templates/' + encodeURIComponent(name));
    if (r.ok) setEditing(r.data); else toast(r.error.text, 'error');
  }
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name' },
    { key: 'primary', title: t('dnsTemplates.primary'), render: x => serverName(x.primary) },
    { key: 'secondaries', title: t('dnsTemplates.secondaries'),
      render: x => (Array.isArray(x.secondaries) ? x.secondaries.map(serverName).join(', ') : '') },
    { key: 'domainCount', title: t('nav.domains'), sort: 'domainCount', render: x => x.domainCount ?? '' },
    { key: 'actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`, render: x => html`
      <button type="button" class="qv-icon-button" data-edit=${x.name} aria-label=${t('dnsTemplates.change', { name: x.name })}
        onClick=${() => open(x.name)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
      <button type="button" class="qv-icon-button" data-remove=${x.name} aria-label=${t('dnsTemplates.remove', { name: x.name })}
        onClick=${() => setRemoving(x)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>` },
  ];
  const done = () => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); onChanged(); };
  return html`<section class="qv-card" aria-labelledby="dns-templates-title">
    <h2 id="dns-templates-title">${t('dnsTemplates.templates')}</h2>
    <${List} id="template-list" path="dns/templates" columns=${columns} rowKey=${x => x.name} reload=${reload}
      actions=${editing ? null : html`<button type="button" class="qv-button" id="template-new" onClick=${() => setEditing('new')}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('dnsTemplates.new')}</button>`} />
    ${editing ? html`<${TemplateForm} key=${editing === 'new' ? 'new' : editing.name} servers=${servers}
      template=${editing === 'new' ? null : editing} onDone=${done} onCancel=${() => setEditing(null)} />` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('dnsTemplates.remove', { name: removing.name })}
      remove=${confirm => rest.del('dns/templates/' + encodeURIComponent(removing.name), confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('dnsTemplates.removed', { name: removing.name }), 'success'); setRemoving(null); setReload(reload + 1); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

function extFields(creating) {
  return [
    ...(creating ? [{ name: 'name', label: t('dnsTemplates.hostName'), required: true, maxlength: 255 }] : []),
    { name: 'ips', label: t('dnsTemplates.ips'), type: 'textarea', hint: t('dnsTemplates.ipsHint') },
    { name: 'tsig.enabled', label: t('dnsTemplates.tsig'), type: 'checkbox' },
    { name: 'tsig.keyName', label: t('dnsTemplates.keyName'), maxlength: 255 },
    { name: 'tsig.algorithm', label: t('dnsTemplates.algorithm'), type: 'select', options: ALGORITHMS.map(a => ({ value: a, label: a })) },
    { name: 'tsig.key', label: t('dnsTemplates.key'), type: 'password', hint: t('dnsTemplates.keyHint') },
  ];
}

function ExtServers({ onChanged }) {
  const [editing, setEditing] = useState(null); // null, 'new' or a server
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  const columns = [
    { key: 'name', title: t('dnsTemplates.hostName'), sort: 'name' },
    { key: 'ips', title: t('dnsTemplates.ips'), render: x => (x.ips || []).join(', ') },
    { key: 'tsig', title: t('dnsTemplates.tsig'), render: x => (x.tsig && x.tsig.enabled ? (x.tsig.keyName || '') + ' (' + (x.tsig.algorithm || '') + ')' : t('domains.off')) },
    { key: 'usage', title: t('dnsTemplates.usage'), render: x => t('dnsTemplates.usageValue', { templates: x.usage ? x.usage.templates ?? 0 : 0, zones: x.usage ? x.usage.zones ?? 0 : 0 }) },
    { key: 'actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`, render: x => html`
      <button type="button" class="qv-icon-button" data-edit=${x.name} aria-label=${t('dnsTemplates.changeExt', { name: x.name })}
        onClick=${() => setEditing(x)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
      <button type="button" class="qv-icon-button" data-remove=${x.name} aria-label=${t('dnsTemplates.removeExt', { name: x.name })}
        onClick=${() => setRemoving(x)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>` },
  ];
  const x = editing && editing !== 'new' ? editing : null;
  const initial = x ? { ips: (x.ips || []).join('\n'), 'tsig.enabled': !!(x.tsig && x.tsig.enabled), 'tsig.keyName': (x.tsig && x.tsig.keyName) || '',
    'tsig.algorithm': (x.tsig && x.tsig.algorithm) || ALGORITHMS[0] } : { 'tsig.algorithm': ALGORITHMS[0] };
  async function submit(v) {
    const flat = { ips: lines(v.ips), 'tsig.enabled': !!v['tsig.enabled'] };
    if (!x) flat.name = v.name;
    if (v['tsig.enabled']) {
      flat['tsig.keyName'] = v['tsig.keyName'];
      flat['tsig.algorithm'] = v['tsig.algorithm'];
      // A key left empty in a change keeps the stored one.
      if (v['tsig.key']) flat['tsig.key'] = v['tsig.key'];
    }
    return x ? rest.patch('dns/ext-servers/' + encodeURIComponent(x.name), nest(flat)) : rest.post('dns/ext-servers', nest(flat));
  }
  const done = () => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); onChanged(); };
  return html`<section class="qv-card" aria-labelledby="dns-ext-title">
    <h2 id="dns-ext-title">${t('dnsTemplates.extServers')}</h2>
    <${List} id="ext-server-list" path="dns/ext-servers" columns=${columns} rowKey=${s => s.name} reload=${reload}
      actions=${editing ? null : html`<button type="button" class="qv-button" id="ext-server-new" onClick=${() => setEditing('new')}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('dnsTemplates.newExt')}</button>`} />
    ${editing ? html`<div class="qv-card">
      <h3>${x ? t('dnsTemplates.changeExt', { name: x.name }) : t('dnsTemplates.newExt')}</h3>
      <${Form} key=${x ? x.name : 'new'} id="ext-server-form" fields=${extFields(!x)} initial=${initial}
        submitLabel=${x ? t('action.save') : t('action.create')} onSubmit=${submit} onDone=${done} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </div>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('dnsTemplates.removeExt', { name: removing.name })}
      remove=${confirm => rest.del('dns/ext-servers/' + encodeURIComponent(removing.name), confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('dnsTemplates.removedExt', { name: removing.name }), 'success'); setRemoving(null); setReload(reload + 1); onChanged(); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

export function DnsTemplates() {
  const [servers, setServers] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => { rest.get('dns/templates', { show: 'servers' }).then(setServers); }, [reload]);
  return html`<main class="qv-main" id="dns-templates" data-ready=${servers ? '1' : null}>
    <h1>${t('nav.dnsManagement')}</h1>
    ${servers && !servers.ok ? html`<${Refusal} result=${servers} />` : null}
    ${servers ? html`<${Templates} servers=${(servers.ok && servers.data) || []} onChanged=${() => setReload(reload + 1)} />` : null}
    <${ExtServers} onChanged=${() => setReload(reload + 1)} />
  </main>`;
}
