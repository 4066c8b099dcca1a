// Panel users the caller may see: the list through /users.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { List } from '../components/List.js';

function name(u) {
  const k = u.contact || {};
  return [k.firstName, k.lastName].filter(Boolean).join(' ') || k.company || '';
}

export function Users() {
  const columns = [
    { key: 'login', title: t('field.login') },
    { key: 'name', title: t('field.name'), render: name },
    { key: 'status', title: t('field.status'), render: u => t('status.' + (u.status || 'active')) },
    { key: 'lastLoginTime', title: t('users.lastLogin'), render: u => u.lastLoginTime || '' },
    { key: 'security', title: t('users.security'), render: u => [u.otp && u.otp.enabled ? t('users.otp') : null,
      u.webauthn && u.webauthn.enabled ? t('keys.title') : null].filter(Boolean).join(', ') },
  ];
  return html`<main class="qv-main" id="users">
    <h1>${t('nav.users')}</h1>
    <${List} id="user-list" path="users" columns=${columns} rowKey=${u => u.login} />
  </main>`;
}
