// Databases of the contracts a person may see (/databases): the list, a new
// database with its login, and one database's page with a new password,
// the sign-on into the database server's administration tool where the
// server has one, and the dump as a download the browser streams to disk.
// The database server's agent makes each change; until it has, the
// database shows as pending, and its failure text when it failed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { QV, prefix } from '../../lib/page.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { changes } from '../../lib/live.js';
import { toast } from '../../lib/store.js';
import { navigate, route } from '../../lib/router.js';
import { objectState, link, pageState } from '../../components/ObjectState.js';
import { listScope, customerOf, actingQuery, pageRest, waiting, useWhileWaiting } from '../../lib/objects.js';
import { Refusal } from '../../components/Refusal.js';

// A failed update or removal is a combination of state bits that has no
// name of its own: the answer carries the agent's text without a state.
// A database no agent has answered for yet carries no state and no time
// of an answer at all: it waits, as one the panel marks "notCreated" does.
function statusOf(d) {
  return d.status || (d.statusMsg ? 'error' : d.statusTs ? null : 'notCreated');
}

function state(d) {
  return objectState(statusOf(d), d.statusMsg);
}

function size(d) {
  if (d.size === undefined || d.size === null) return '';
  return t('db.size', { size: d.size });
}

// The contracts the form offers: those the list route answers, by name.
function useAccounts() {
  const [names, setNames] = useState(null);
  useEffect(() => {
    rest.get('accounts', { count: 1000, sort: 'name,asc' }).then(r => setNames(r.ok ? (r.data || []).map(a => a.name) : []));
  }, []);
  return names;
}

function NewDatabase({ onDone, onCancel }) {
  const accounts = useAccounts();
  if (!accounts) return html`<div aria-busy="true"></div>`;
  const fields = [
    accounts.length
      ? { name: 'account', label: t('domains.contract'), type: 'select', required: true, options: accounts.map(a => ({ value: a, label: a })) }
      : { name: 'account', label: t('domains.contract'), required: true, maxlength: 32 },
    { name: 'name', label: t('field.name'), required: true, maxlength: 64 },
    { name: 'login', label: t('field.login'), required: true, maxlength: 80 },
    { name: 'password', label: t('field.password'), type: 'password', required: true },
    { name: 'comment', label: t('db.comment'), maxlength: 255 },
  ];
  return html`<section class="qv-card" aria-labelledby="database-new-title">
    <h2 id="database-new-title">${t('db.new')}</h2>
    <${Form} id="database-form" fields=${fields} initial=${{ account: accounts[0] || '' }} submitLabel=${t('action.create')}
      onSubmit=${v => rest.post('databases', { account: v.account, name: v.name, login: v.login, password: v.password,
        ...(v.comment ? { comment: v.comment } : {}) })}
      onDone=${(r, sent) => onDone(sent)} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Databases() {
  const [adding, setAdding] = useState(false);
  const [reload, setReload] = useState(0);
  // An agent's answer to a database's change is pushed to nobody: while a
  // row waits for one, the page asks again, or a list fetched before the
  // answer kept showing pending after the database had failed.
  const [busy, setBusy] = useState(false);
  const tick = useWhileWaiting(busy);
  const scope = listScope();
  // Another customer's database opens acting as that customer's main user.
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: d => link('/databases/' + encodeURIComponent(d.id), d.name, actingQuery(d)) },
    { key: 'login', title: t('field.login'), sort: 'login', render: d => d.login || '' },
    { key: 'account', title: t('domains.contract'), sort: 'account', render: d => d.account || '' },
    ...(scope ? [{ key: 'customer', title: t('field.customer'), render: customerOf }] : []),
    { key: 'server', title: t('db.server'), render: d => (d.server && d.server.hostname) || '' },
    { key: 'size', title: t('db.sizeTitle'), sort: 'size', render: size },
    { key: 'status', title: t('field.status'), render: state },
  ];
  return html`<main class="qv-main" id="databases">
    <h1>${t('nav.databases')}</h1>
    ${adding ? html`<${NewDatabase} onCancel=${() => setAdding(false)} onDone=${sent => {
      toast(t('db.created', { name: sent.name }), 'success'); setAdding(false); setReload(reload + 1);
    }} />` : null}
    <${List} id="database-list" search=${route.value.query.search} path="databases" params=${scope} columns=${columns} rowKey=${d => d.id} live=${true} reload=${reload + tick}
      onRows=${rows => setBusy(rows.some(d => waiting(statusOf(d))))}
      defaultSort=${{ key: 'name', desc: false }}
      actions=${adding ? null : html`<button type="button" class="qv-button" id="database-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('db.new')}</button>`} />
  </main>`;
}

// The sign-on: the panel hands out a short-lived token and the address of
// the tool's sign-on page; the token goes there in a form's body (never in
// an address, where it would stay in histories and logs) in a new window.
function SignOn({ rest, path }) {
  const [answer, setAnswer] = useState(null);
  const [busy, setBusy] = useState(false);
  const form = useRef(null);
  async function open() {
    setBusy(true);
    const r = await rest.post(path + '/sso', {});
    setBusy(false);
    if (!r.ok || !r.data || !/^https?:\/\//i.test(r.data.url || '')) { setAnswer(r.ok ? { ok: false, status: 0, error: { text: t('db.ssoNoUrl') } } : r); return; }
    setAnswer(null);
    const f = form.current;
    f.action = r.data.url;
    f.elements.token.value = r.data.token;
    f.submit();
    f.elements.token.value = '';
  }
  return html`<div>
    <button type="button" class="qv-button secondary" id="database-sso" disabled=${busy} onClick=${open}>
      <span class="mdi mdi-open-in-new" aria-hidden="true"></span> ${t('db.sso')}</button>
    <form ref=${form} method="post" target="_blank" rel="noopener" hidden><input type="hidden" name="token" value="" /></form>
    <${Refusal} result=${answer} id="database-sso-error" />
  </div>`;
}

export function DatabaseDetail({ params }) {
  const [result, setResult] = useState(null);
  const [removing, setRemoving] = useState(false);
  const [reload, setReload] = useState(0);
  const path = 'databases/' + encodeURIComponent(params.id);
  const rest = pageRest();
  const tick = useWhileWaiting(!!(result && result.ok && result.data && waiting(statusOf(result.data))));
  useEffect(() => { rest.get(path).then(setResult); }, [params.id, reload, changes.value, tick]);
  const early = pageState('database', result);
  if (early) return early;
  const d = result.data || {};
  const server = d.server || {};
  const ready = d.status === 'ok';
  // The tool's sign-on is the server's offer and each database's own
  // choice: the tool logs in with the password, so switching it on asks
  // for the password again (the server says so at the field).
  const toolSso = !!server.sso;
  const fields = [
    { name: 'comment', label: t('db.comment'), maxlength: 255 },
    { name: 'password', label: t('db.newPassword'), type: 'password', hint: t('mail.passwordHint') },
    ...(toolSso ? [{ name: 'sso', type: 'checkbox', label: t('db.ssoSwitch'), hint: t('db.ssoSwitchHint') }] : []),
  ];
  async function save(v) {
    const body = {};
    if ((v.comment ?? '') !== (d.comment ?? '')) body.comment = v.comment;
    if (v.password) body.password = v.password;
    if (toolSso && !!v.sso !== !!d.sso) body.sso = !!v.sso;
    return Object.keys(body).length ? rest.patch(path, body) : { ok: true };
  }
  // The dump is a plain download: the browser streams it to disk with its
  // own progress, and a broken transfer is the browser's failed download.
  const dump = prefix + '/api/v1/' + path + '/dump?id=' + encodeURIComponent(QV.id || '');
  return html`<main class="qv-main" id="database" data-id=${params.id} data-status=${d.status || ''}>
    <h1>${d.name}</h1>
    <section class="qv-card" aria-labelledby="database-facts">
      <h2 id="database-facts">${t('domains.facts')}</h2>
      <dl class="qv-facts">
        <dt>${t('domains.contract')}</dt><dd>${d.account || ''}</dd>
        <dt>${t('field.login')}</dt><dd id="database-login">${d.login || ''}</dd>
        <dt>${t('db.server')}</dt><dd>${server.hostname || ''}</dd>
        ${d.comment ? html`<dt>${t('db.comment')}</dt><dd id="database-comment">${d.comment}</dd>` : null}
        ${d.tables !== undefined ? html`<dt>${t('db.tables')}</dt><dd>${d.tables}</dd>` : null}
        ${d.size !== undefined ? html`<dt>${t('db.sizeTitle')}</dt><dd>${size(d)}</dd>` : null}
        <dt>${t('field.status')}</dt><dd id="database-state">${state(d) || t('state.done')}</dd>
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="database-change">
      <h2 id="database-change">${t('mail.change')}</h2>
      <${Form} key=${(d.comment ?? '') + (d.sso ? ':sso' : '')} id="database-edit" fields=${fields}
        initial=${{ comment: d.comment ?? '', password: '', sso: !!d.sso }}
        onSubmit=${save} onDone=${() => { toast(t('state.saved'), 'success'); setReload(reload + 1); }} />
    </section>
    <section class="qv-card" aria-labelledby="database-tools">
      <h2 id="database-tools">${t('db.tools')}</h2>
      ${ready
        ? html`<p><a class="qv-button secondary" id="database-dump" href=${dump} target="_blank" rel="noopener">
            <span class="mdi mdi-download" aria-hidden="true"></span> ${t('db.dump')}</a></p>`
        : html`<p class="qv-notice" id="database-dump-off">${t('db.dumpWaits')}</p>`}
      ${!toolSso ? html`<p class="qv-notice" id="database-sso-off">${t('db.ssoOff')}</p>`
        : d.sso ? html`<${SignOn} rest=${rest} path=${path} />` : html`<p class="qv-notice" id="database-sso-disabled">${t('db.ssoDisabled')}</p>`}
    </section>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/databases')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="database-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('db.remove', { name: d.name })}
      remove=${() => rest.del(path)}
      onDone=${() => { toast(t('db.removed', { name: d.name }), 'success'); navigate('/databases'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
