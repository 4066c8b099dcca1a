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
import { Pending } from '../components/Pending.js';
import { toast } from '../lib/store.js';
import { href, follow, navigate } from '../lib/router.js';

const SERVICES = ['webspace', 'email', 'ftp'];

function states(a) {
  const s = a.status && typeof a.status === 'object' ? a.status : {};
  // "pending": a change of the contract waits for its agent's answer.
  return html`<span class="qv-states">${a.pending ? html`<${Pending} state="pending" />` : null}${SERVICES.filter(k => s[k]).map(k => html`<span
      class=${'qv-badge ' + (s[k] === 'active' ? 'done' : s[k] === 'pending' ? 'pending' : 'failed')} data-service=${k}>
    ${t('service.' + k)}: ${t('status.' + s[k])}</span>`)}</span>`;
}

export function Accounts() {
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name',
      render: a => html`<a href=${href('/accounts/' + encodeURIComponent(a.name))}
        onClick=${e => follow(e, '/accounts/' + encodeURIComponent(a.name))}>${a.name}</a>` },
    { key: 'php', title: 'PHP', render: a => (a.php && a.php !== 'no' ? a.php : t('accounts.noPhp')) },
    { key: 'users', title: t('nav.users'), render: a => a.users ?? '' },
    { key: 'status', title: t('field.status'), render: states },
  ];
  return html`<main class="qv-main" id="accounts">
    <h1>${t('nav.accounts')}</h1>
    <${List} id="account-list" path="accounts" columns=${columns} rowKey=${a => a.name} live=${true} defaultSort=${{ key: 'name', desc: false }} />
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
  const path = 'accounts/' + encodeURIComponent(params.name);
  useEffect(() => { rest.get(path).then(setResult); }, [params.name, reload, changes.value]);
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
    <section class="qv-card" aria-labelledby="account-state"><h2 id="account-state">${t('field.status')}</h2>${states(a)}</section>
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
