// Customers: the list (search, sort and paging through /customers), a new
// customer with the next free number (its contact first, then the customer
// with its first user), one customer's page with its users and the way to
// act as one of them, and removal with the 409 answer's list of what still
// exists. The customer's page lists its hosting accounts, each opened
// below the customer.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { Confirm } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { href, follow, navigate } from '../../lib/router.js';
import { actAs } from '../../lib/acting.js';
import { Pending } from '../../components/Pending.js';
import { actor } from '../../lib/objects.js';
import { Refusal } from '../../components/Refusal.js';

export function customerName(c) {
  const k = (c && c.contact) || {};
  const person = [k.firstName, k.lastName].filter(Boolean).join(' ');
  if (k.company) return person ? k.company + ' (' + person + ')' : k.company;
  return person || (c && c.id) || '';
}

const CONTACT_FIELDS = ['company', 'firstName', 'lastName', 'email', 'countryCode'];

function fields() {
  return [
    { name: 'id', label: t('field.number'), maxlength: 30, required: true },
    { name: 'company', label: t('field.company'), maxlength: 100 },
    { name: 'firstName', label: t('field.firstname'), maxlength: 100, required: true },
    { name: 'lastName', label: t('field.lastname'), maxlength: 100, required: true },
    { name: 'email', label: t('field.email'), type: 'email', maxlength: 200 },
    { name: 'countryCode', label: t('field.country'), maxlength: 2, hint: t('field.countryHint') },
    { name: 'login', label: t('field.login'), maxlength: 64, required: true, autocomplete: 'off' },
    { name: 'password', label: t('field.password'), type: 'password', required: true },
  ];
}

// The customer's contact is made first; a refused customer takes it away
// again, so that each try leaves no contact nobody uses.
async function create(values) {
  const contact = { type: values.company ? 'org' : 'person' };
  for (const k of CONTACT_FIELDS) if (values[k]) contact[k] = values[k];
  const made = await rest.post('contacts', contact);
  if (!made.ok) return made;
  const id = made.data.id;
  const user = { login: values.login, password: values.password, contact: id };
  const r = await rest.post('customers', { id: values.id, contact: id, user });
  if (!r.ok) {
    await rest.del('contacts/' + encodeURIComponent(id));
    // The user's own field texts belong at the user's fields.
    for (const [k, v] of Object.entries(r.error.fields))
      if (k.startsWith('user.') && !k.slice(5).includes('.')) r.error.fields[k.slice(5)] = v;
  }
  return r;
}

function NewCustomer({ onDone }) {
  const [next, setNext] = useState(null);
  useEffect(() => {
    rest.get('customers', { show: 'new' }).then(r => setNext(r.ok && r.data ? String(r.data.cid || '') : ''));
  }, []);
  if (next === null) return null;
  return html`<section class="qv-card" aria-labelledby="new-customer">
    <h2 id="new-customer">${t('customers.new')}</h2>
    <${Form} id="customer-form" fields=${fields()} initial=${{ id: next, countryCode: 'DE' }} submitLabel=${t('action.create')}
      onSubmit=${create} onDone=${onDone} />
  </section>`;
}

function RemoveCustomer({ customer, onDone, onCancel }) {
  const [blocked, setBlocked] = useState(null);
  async function remove() {
    const r = await rest.del('customers/' + encodeURIComponent(customer.id));
    if (r.ok) {
      toast(t('customers.removed', { name: customerName(customer) }), 'success');
      onDone();
    } else if (r.status === 409) {
      setBlocked(r.error);
    } else {
      toast(r.error.text, 'error');
      onCancel();
    }
  }
  if (blocked)
    return html`<${Confirm} title=${t('customers.notRemoved', { name: customerName(customer) })} text=${blocked.text}
      items=${Object.entries(blocked.fields).map(([k, v]) => k + ': ' + v.join(', '))}
      confirmLabel=${t('action.close')} onConfirm=${onCancel} onCancel=${onCancel} />`;
  return html`<${Confirm} title=${t('customers.remove', { name: customerName(customer) })} text=${t('customers.removeText')}
    onConfirm=${remove} onCancel=${onCancel} />`;
}

export function Customers() {
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);

  const columns = [
    { key: 'id', title: t('field.number'), sort: 'id' },
    { key: 'name', title: t('field.name'), sort: 'lastname',
      render: c => html`<a href=${href('/customers/' + c.id)} onClick=${e => follow(e, '/customers/' + c.id)}>${customerName(c)}</a>` },
    { key: 'accounts', title: t('nav.accounts'), sort: 'accounts', render: c => (c.accounts && c.accounts.count) ?? '' },
    { key: 'status', title: t('field.status'), render: c => t('status.' + (c.status || 'active')) },
    { key: 'actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`,
      render: c => html`<button type="button" class="qv-icon-button" data-remove=${c.id}
        aria-label=${t('customers.remove', { name: customerName(c) })}
        onClick=${() => setRemoving(c)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>` },
  ];

  return html`<main class="qv-main" id="customers">
    <h1>${t('nav.customers')}</h1>
    ${creating ? html`<${NewCustomer} onDone=${() => {
      toast(t('customers.created'), 'success'); setCreating(false); setReload(reload + 1); }} />` : null}
    <${List} id="customer-list" path="customers" columns=${columns} rowKey=${c => c.id} reload=${reload}
      actions=${html`<button type="button" class="qv-button" id="customer-new" aria-expanded=${creating ? 'true' : 'false'}
        onClick=${() => setCreating(!creating)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('customers.new')}</button>`} />
    ${removing ? html`<${RemoveCustomer} customer=${removing}
      onDone=${() => { setRemoving(null); setReload(reload + 1); }} onCancel=${() => setRemoving(null)} />` : null}
  </main>`;
}

export function CustomerDetail({ params }) {
  const [result, setResult] = useState(null);
  const [removing, setRemoving] = useState(false);
  useEffect(() => {
    rest.get('customers/' + encodeURIComponent(params.id)).then(setResult);
  }, [params.id]);
  if (!result) return html`<main class="qv-main" id="customer" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="customer"><${Refusal} error=${result.error} /></main>`;
  const c = result.data || {};
  const k = c.contact || {};
  async function act(login) {
    const r = await actAs(login);
    if (!r.ok) toast(r.error.text, 'error');
  }
  return html`<main class="qv-main" id="customer" data-id=${c.id}>
    <h1>${customerName(c)}</h1>
    <section class="qv-card" aria-labelledby="customer-contact">
      <h2 id="customer-contact">${t('customers.contact')}</h2>
      <dl class="qv-facts">
        <dt>${t('field.number')}</dt><dd>${c.id}</dd>
        ${k.company ? html`<dt>${t('field.company')}</dt><dd>${k.company}</dd>` : null}
        <dt>${t('field.name')}</dt><dd>${[k.firstName, k.lastName].filter(Boolean).join(' ')}</dd>
        ${k.email ? html`<dt>${t('field.email')}</dt><dd>${k.email}</dd>` : null}
        <dt>${t('field.status')}</dt><dd>${t('status.' + (c.status || 'active'))}</dd>
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="customer-users">
      <h2 id="customer-users">${t('nav.users')}</h2>
      <table class="qv-table" id="customer-user-list">
        <thead><tr><th scope="col">${t('field.login')}</th><th scope="col">${t('field.status')}</th><th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
        <tbody>${(c.users || []).map(u => html`<tr data-login=${u.login}><td>${u.login}</td><td>${t('status.' + (u.status || 'active'))}</td>
          <td><button type="button" class="qv-button secondary" data-act=${u.login} onClick=${() => act(u.login)}>${t('customers.actAs')}</button></td></tr>`)}</tbody>
      </table>
    </section>
    <section class="qv-card" aria-labelledby="customer-accounts">
      <h2 id="customer-accounts">${t('nav.accounts')}</h2>
      <${List} id="customer-account-list" path=${'customers/' + encodeURIComponent(c.id) + '/accounts'} live=${true}
        rowKey=${a => a.name} defaultSort=${{ key: 'name', desc: false }} columns=${[
          { key: 'name', title: t('field.name'), sort: 'name', render: a => {
            const to = '/accounts/' + encodeURIComponent(a.name);
            return html`<a href=${href(to, { customer: c.id })}
              onClick=${e => { e.preventDefault(); navigate(to, { customer: c.id }); }}>${a.name}</a>`; } },
          { key: 'comment', title: t('field.comment'), render: a => a.comment || '' },
          { key: 'pending', title: t('field.status'), render: a => (a.pending ? html`<${Pending} state="pending" />` : t('state.done')) },
        ]} />
    </section>
    <section class="qv-card" aria-labelledby="customer-events">
      <h2 id="customer-events">${t('dashboard.events')}</h2>
      <${List} id="customer-event-list" path=${'customers/' + encodeURIComponent(c.id) + '/log'} live=${true}
        rowKey=${e => String(e.id ?? '') + (e.timestamp || '') + (e.message || '')} columns=${[
          { key: 'timestamp', title: t('field.time'), render: e => formatTime(e.timestamp) },
          { key: 'user', title: t('field.user'), render: e => actor(e) },
          { key: 'message', title: t('field.event'), render: e => e.message || '' },
        ]} />
    </section>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/customers')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="customer-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${RemoveCustomer} customer=${c} onDone=${() => navigate('/customers')} onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
