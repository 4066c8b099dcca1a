// Panel users the caller may see: the list through /users, a new user of
// the caller's own customer (its contact first), locking and unlocking,
// and removal.
import { useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { Confirm } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { QV } from '../../lib/page.js';

function name(u) {
  const k = u.contact || {};
  return [k.firstName, k.lastName].filter(Boolean).join(' ') || k.company || '';
}

function fields() {
  return [
    { name: 'login', label: t('field.login'), maxlength: 64, required: true, autocomplete: 'off' },
    { name: 'firstName', label: t('field.firstname'), maxlength: 100, required: true },
    { name: 'lastName', label: t('field.lastname'), maxlength: 100, required: true },
    { name: 'email', label: t('field.email'), type: 'email', maxlength: 200 },
    { name: 'countryCode', label: t('field.country'), maxlength: 2, hint: t('field.countryHint'), required: true },
    { name: 'password', label: t('field.password'), type: 'password', required: true },
  ];
}

async function create(values) {
  const contact = { type: 'person', firstName: values.firstName, lastName: values.lastName, countryCode: values.countryCode };
  if (values.email) contact.email = values.email;
  const made = await rest.post('contacts', contact);
  if (!made.ok) return made;
  return rest.post('users', { login: values.login, password: values.password, contact: made.data.id });
}

export function Users() {
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  const own = (QV.user || {}).login;

  async function setLocked(user, locked) {
    const r = await rest.patch('users/' + encodeURIComponent(user.login), { status: locked ? 'locked' : 'active' });
    if (r.ok) { toast(t(locked ? 'users.locked' : 'users.unlocked', { login: user.login }), 'success'); setReload(reload + 1); }
    else toast(r.error.text, 'error');
  }
  async function remove() {
    const r = await rest.del('users/' + encodeURIComponent(removing.login));
    setRemoving(null);
    if (r.ok) { toast(t('users.removed', { login: removing.login }), 'success'); setReload(reload + 1); }
    else toast(r.error.text, 'error');
  }

  const columns = [
    { key: 'login', title: t('field.login') },
    { key: 'name', title: t('field.name'), render: name },
    { key: 'status', title: t('field.status'), render: u => t('status.' + (u.status || 'active')) },
    { key: 'lastLoginTime', title: t('users.lastLogin'), render: u => (u.lastLoginTime ? formatTime(u.lastLoginTime) : '') },
    { key: 'security', title: t('users.security'), render: u => [u.otp && u.otp.enabled ? t('users.otp') : null,
      u.webauthn && u.webauthn.enabled ? t('keys.title') : null].filter(Boolean).join(', ') },
    { key: 'actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`,
      render: u => (u.login === own || u.mainUser ? null : html`<span class="qv-row-actions">
        <button type="button" class="qv-button secondary" data-lock=${u.login} onClick=${() => setLocked(u, u.status !== 'locked')}>
          ${u.status === 'locked' ? t('users.unlock') : t('users.lock')}</button>
        <button type="button" class="qv-icon-button" data-remove=${u.login} aria-label=${t('users.remove', { login: u.login })}
          onClick=${() => setRemoving(u)}><span class="mdi mdi-delete" aria-hidden="true"></span></button></span>`) },
  ];
  return html`<main class="qv-main" id="users">
    <h1>${t('nav.users')}</h1>
    ${creating ? html`<section class="qv-card" aria-labelledby="new-user">
      <h2 id="new-user">${t('users.new')}</h2>
      <${Form} id="user-form" fields=${fields()} initial=${{ countryCode: 'DE' }} submitLabel=${t('action.create')} onSubmit=${create}
        onDone=${() => { toast(t('users.created'), 'success'); setCreating(false); setReload(reload + 1); }} />
    </section>` : null}
    <${List} id="user-list" path="users" columns=${columns} rowKey=${u => u.login} reload=${reload}
      actions=${html`<button type="button" class="qv-button" id="user-new" aria-expanded=${creating ? 'true' : 'false'}
        onClick=${() => setCreating(!creating)}><span class="mdi mdi-plus" aria-hidden="true"></span> ${t('users.new')}</button>`} />
    ${removing ? html`<${Confirm} title=${t('users.remove', { login: removing.login })}
      onConfirm=${remove} onCancel=${() => setRemoving(null)} />` : null}
  </main>`;
}
