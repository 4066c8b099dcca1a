// Hosting accounts (contracts): the list through /accounts, searched, sorted
// and paged by the server.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { List } from '../components/List.js';
import { Pending } from '../components/Pending.js';

export function Accounts() {
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name' },
    { key: 'customer', title: t('field.customer'), render: a => a.customer && typeof a.customer === 'object'
      ? [a.customer.company, a.customer.firstname, a.customer.lastname].filter(Boolean).join(' ') : (a.customer ?? '') },
    { key: 'domain', title: t('field.domain'), render: a => a.domain || a.mainDomain || '' },
    { key: 'status', title: t('field.status'), render: a => html`<${Pending} state=${a.status} text=${a.statusText} />` },
  ];
  return html`<main class="qv-main" id="accounts">
    <h1>${t('nav.accounts')}</h1>
    <${List} id="account-list" path="accounts" columns=${columns} rowKey=${a => a.name} live=${true} />
  </main>`;
}
