// Hosting accounts (contracts): the list through /accounts, searched, sorted
// and paged by the server; each service's state as the agents last
// answered it, fetched again when the panel pushes a change.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { List } from '../components/List.js';

const SERVICES = ['webspace', 'email', 'ftp'];

function states(a) {
  const s = a.status && typeof a.status === 'object' ? a.status : {};
  return html`<span class="qv-states">${SERVICES.filter(k => s[k]).map(k => html`<span
      class=${'qv-badge ' + (s[k] === 'active' ? 'done' : s[k] === 'pending' ? 'pending' : 'failed')} data-service=${k}>
    ${t('service.' + k)}: ${t('status.' + s[k])}</span>`)}</span>`;
}

export function Accounts() {
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name' },
    { key: 'php', title: 'PHP', render: a => (a.php && a.php !== 'no' ? a.php : t('accounts.noPhp')) },
    { key: 'users', title: t('nav.users'), render: a => a.users ?? '' },
    { key: 'status', title: t('field.status'), render: states },
  ];
  return html`<main class="qv-main" id="accounts">
    <h1>${t('nav.accounts')}</h1>
    <${List} id="account-list" path="accounts" columns=${columns} rowKey=${a => a.name} live=${true} defaultSort=${{ key: 'name', desc: false }} />
  </main>`;
}
