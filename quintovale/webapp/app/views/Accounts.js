// Hosting accounts (contracts): the list through /accounts, searched, sorted
// and paged by the server; each service's state as the agents last
// answered it, fetched again when the panel pushes a change.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { List } from '../components/List.js';
import { Form } from '../components/Form.js';
import { ConfirmedRemoval } from '../components/Confirm.js';
import { changes } from '../lib/live.js';
import { useWhileWaiting } from './hosting.js';
import { Delivery, deliveryState } from '../components/Pending.js';
import { toast } from '../lib/store.js';
import { href, follow, navigate, route } from '../lib/router.js';
import { WebspaceCharts } from '../components/WebspaceCharts.js';

const SERVICES = ['webspace', 'email', 'ftp'];

// The contract's page says how its delivery fares on a line of its own.
function states(a, delivery = true) {
  const s = a.status && typeof a.status === 'object' ? a.status : {};
  // "pending": a change of the contract waits for its agent's answer;
  // "error": the agent refused it, with its text.
  return html`<span class="qv-states">${delivery ? html`<${Delivery} of=${a} />` : null}${SERVICES.filter(k => s[k]).map(k => html`<span
      class=${'qv-badge ' + (s[k] === 'active' ? 'done' : s[k] === 'pending' ? 'pending' : 'failed')} data-service=${k}>
    ${t('service.' + k)}: ${t('status.' + s[k])}</span>`)}</span>`;
}

// The creation form's choices come from the account list's "show=new"
// (the proposed name, the plan features the caller may grant, its plans
// and the servers it may use); a build without them answers 503, which
// the form says as such. A limit is offered only where the caller may
// grant its feature; with a plan, what is left empty follows the plan.
const NEW_LIMITS = [
  // [field, type, feature key of the form's "features" (null: always)]
  ['webspace', 'number', 'webspace'],
  ['customers', 'number', 'resale'],
  ['users', 'number', null],
  ['subdomains', 'number', 'subdomains'],
  ['extDomains', 'number', 'extDomains'],
  ['databases', 'number', 'databases'],
  ['mailaddrs', 'number', 'mail'],
  ['api', 'checkbox', 'api'],
];

function newLimits(form) {
  const features = form.features && typeof form.features === 'object' ? form.features : {};
  return NEW_LIMITS.filter(([, , feature]) => feature === null || features[feature] !== undefined);
}

function newFields(form) {
  const plans = (form.templates || []).map(p => ({ value: p.id, label: p.resale ? p.name + ' (' + t('accounts.resale') + ')' : p.name }));
  const web = (form.servers || []).filter(s => (s.services || []).includes('web'));
  return [
    { name: 'name', label: t('field.name'), maxlength: 32, required: true, autocomplete: 'off' },
    { name: 'customer', label: t('accounts.customer'), maxlength: 30, hint: t('accounts.customerHint'), autocomplete: 'off' },
    { name: 'templateId', label: t('accounts.plan'), type: 'select', hint: plans.length ? t('accounts.planHint') : null,
      options: [{ value: '', label: t('accounts.noPlan') }, ...plans] },
    { name: 'webserver', label: t('accounts.webserver'), type: 'select',
      options: [{ value: '', label: t('accounts.noServer') }, ...web.map(s => ({ value: s.id,
        label: (s.hostname && s.hostname !== s.id ? s.hostname + ' (' + s.id + ')' : s.id) + (s.connected ? '' : ' - ' + t('servers.disconnected')) }))] },
    ...newLimits(form).map(([name, type]) => ({ name, type, label: t(name === 'webspace' || name === 'customers' ? 'accounts.field.' + name : 'plans.field.' + name),
      min: type === 'number' ? -1 : null, hint: name === 'customers' ? t('accounts.customersHint') : null })),
    { name: 'comment', label: t('field.comment'), maxlength: 255 },
  ];
}

function createAccount(form, values) {
  // Without a plan the contract is its own limits (no reseller unless
  // asked); with one, only what the person filled in departs from it.
  const body = { name: values.name };
  if (!values.templateId) body.customers = 0;
  if (values.templateId) body.templateId = values.templateId;
  if (values.webserver) body.webserver = values.webserver;
  for (const [name, type] of newLimits(form)) {
    if (type === 'checkbox') { if (values[name]) body[name] = true; }
    else if (values[name] !== null && values[name] !== undefined && values[name] !== '') body[name] = values[name];
  }
  if (values.comment) body.comment = values.comment;
  const customer = (values.customer || '').trim();
  return customer ? rest.post('customers/' + encodeURIComponent(customer) + '/accounts', body) : rest.post('accounts', body);
}

function NewAccount({ onCancel }) {
  const [form, setForm] = useState(null);
  useEffect(() => { rest.get('accounts', { show: 'new' }).then(setForm); }, []);
  if (!form) return html`<section class="qv-card" aria-busy="true"></section>`;
  return html`<section class="qv-card" id="new-account" aria-labelledby="new-account-title">
    <h2 id="new-account-title">${t('accounts.new')}</h2>
    ${form.ok
      ? html`<${Form} id="account-new-form" fields=${newFields(form.data || {})} submitLabel=${t('action.create')}
          initial=${{ name: (form.data && form.data.name) || '', templateId: '', webserver: '', api: false }}
          onSubmit=${values => createAccount(form.data || {}, values)}
          onDone=${(r, sent) => {
            toast(t('accounts.created', { name: sent.name }), 'success');
            const customer = (sent.customer || '').trim();
            navigate('/accounts/' + encodeURIComponent(sent.name), customer ? { customer } : undefined);
          }} />`
      : html`<div class="qv-error" role="alert" id="account-new-error" data-status=${form.status}>
          ${form.error.notInBuild ? t('error.notInBuild') + ' ' : ''}${form.error.text}</div>`}
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Accounts() {
  const [creating, setCreating] = useState(false);
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name',
      render: a => html`<a href=${href('/accounts/' + encodeURIComponent(a.name))}
        onClick=${e => follow(e, '/accounts/' + encodeURIComponent(a.name))}>${a.name}</a>` },
    { key: 'php', title: 'PHP', render: a => (a.php && a.php !== 'no' ? a.php : t('accounts.noPhp')) },
    { key: 'users', title: t('nav.users'), render: a => a.users ?? '' },
    { key: 'status', title: t('field.status'), render: a => states(a) },
  ];
  return html`<main class="qv-main" id="accounts">
    <h1>${t('nav.accounts')}</h1>
    ${creating ? html`<${NewAccount} onCancel=${() => setCreating(false)} />` : null}
    <${List} id="account-list" path="accounts" columns=${columns} rowKey=${a => a.name} live=${true} defaultSort=${{ key: 'name', desc: false }}
      actions=${creating ? null : html`<button type="button" class="qv-button" id="account-new" onClick=${() => setCreating(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('accounts.new')}</button>`} />
  </main>`;
}

// Limits and features a contract's own form changes (PATCH /accounts/{name}:
// only the members sent change).
const LIMITS = [
  ['users', 'number'], ['apps', 'number'], ['extDomains', 'number'], ['limitPerHour', 'number'],
  ['api', 'checkbox'], ['dbExtAccess', 'checkbox'], ['phpRestricted', 'checkbox'],
];

export function AccountDetail({ params }) {
  const [result, setResult] = useState(null);
  const [removing, setRemoving] = useState(false);
  const [reload, setReload] = useState(0);
  // A sub-customer's contract is read and changed below its customer
  // ("?customer=" of the address); the caller's own ones at the top.
  const customer = route.value.query.customer || '';
  const path = (customer ? 'customers/' + encodeURIComponent(customer) + '/' : '') + 'accounts/' + encodeURIComponent(params.name);
  // The agent's answer to a change of the contract comes with no push of
  // its own (and may come before the page first asked): while it waits,
  // the contract is asked again now and then.
  const tick = useWhileWaiting(!!(result && result.ok && result.data && result.data.pending));
  useEffect(() => { rest.get(path).then(setResult); }, [params.name, reload, changes.value, tick]);
  if (!result) return html`<main class="qv-main" id="account" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="account"><div class="qv-error" role="alert">${result.error.text}</div></main>`;
  const a = result.data || {};
  const initial = Object.fromEntries(LIMITS.map(([k]) => [k, a[k]]));
  async function save(values) {
    const changed = {};
    for (const [k] of LIMITS) if (values[k] !== a[k]) changed[k] = values[k];
    return Object.keys(changed).length ? rest.patch(path, changed) : { ok: true };
  }
  return html`<main class="qv-main" id="account" data-name=${a.name}>
    <h1>${a.name}</h1>
    ${a.comment ? html`<p class="qv-note" id="account-comment">${a.comment}</p>` : null}
    <section class="qv-card" aria-labelledby="account-state"><h2 id="account-state">${t('field.status')}</h2>${states(a, false)}
      <p id="account-delivery" data-state=${deliveryState(a)}>${deliveryState(a) === 'failed'
        ? html`<${Delivery} of=${a} />` : a.pending
        ? t('accounts.waiting') : html`<span class="qv-badge done">${t('accounts.delivered')}</span>`}</p></section>
    <section class="qv-card" aria-labelledby="account-limits">
      <h2 id="account-limits">${t('accounts.limits')}</h2>
      <${Form} id="account-form" fields=${LIMITS.map(([name, type]) => ({ name, type, label: t('accounts.field.' + name), min: type === 'number' ? -1 : null }))}
        initial=${initial} onSubmit=${save} onDone=${() => { toast(t('state.saved'), 'success'); setReload(reload + 1); }} />
    </section>
    <section class="qv-card" aria-labelledby="account-move">
      <h2 id="account-move">${t('accounts.move')}</h2>
      <${Form} id="move-form" submitLabel=${t('accounts.moveAction')}
        fields=${[{ name: 'customer', label: t('accounts.moveTo'), maxlength: 30, hint: t('accounts.moveHint') }]}
        onSubmit=${v => rest.patch(path + '/move', v.customer ? { target: 'customer', customer: v.customer } : { target: 'own' })}
        onDone=${() => { toast(t('accounts.moved', { name: a.name }), 'success'); setReload(reload + 1); }} />
    </section>
    <${WebspaceCharts} account=${a} />
    <nav class="qv-actions" aria-label=${t('nav.webspace')} id="account-webspace-tools">
      <a class="qv-button secondary" id="account-files" href=${href('/webspace/' + encodeURIComponent(a.name) + '/files')}
        onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name) + '/files')}>${t('webspace.files')}</a>
      <a class="qv-button secondary" id="account-terminal" href=${href('/webspace/' + encodeURIComponent(a.name) + '/terminal')}
        onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name) + '/terminal')}>${t('webspace.terminal')}</a>
    </nav>
    ${a.webspace !== undefined && a.webspace !== 0 ? html`<p><a id="account-webspace" href=${href('/webspace/' + encodeURIComponent(a.name))}
      onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name))}>${t('webspace.open')}</a></p>` : null}
    <nav class="qv-card" aria-label=${t('accounts.objects')} id="account-objects">
      <h2>${t('accounts.objects')}</h2>
      <ul>
        <li><a href=${href('/mail', { search: a.name })} onClick=${e => follow(e, '/mail', { search: a.name })}>${t('accounts.mailboxes')}</a></li>
        <li><a href=${href('/databases', { search: a.name })} onClick=${e => follow(e, '/databases', { search: a.name })}>${t('accounts.databases')}</a></li>
      </ul>
    </nav>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/accounts')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="account-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('accounts.remove', { name: a.name })}
      remove=${confirm => rest.del(path, confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('accounts.removed', { name: a.name }), 'success'); navigate('/accounts'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
