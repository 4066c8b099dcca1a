// Hosting accounts (contracts): the list through /accounts, searched, sorted
// and paged by the server; each service's state as the agents last
// answered it, fetched again when the panel pushes a change.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest, restAs } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { changes } from '../../lib/live.js';
import { useWhileWaiting, listScope, customerOf, actingQuery, contractQuery, pageRest } from '../../lib/objects.js';
import { Delivery, deliveryState } from '../../components/Pending.js';
import { toast } from '../../lib/store.js';
import { href, follow, navigate, route } from '../../lib/router.js';
import { WebspaceCharts } from '../../components/WebspaceCharts.js';
import { contractFields, freshValues, freshBody, storedValues, changedBody } from './contractFields.js';
import { Refusal } from '../../components/Refusal.js';
import { offersTerminal } from './Webspace.js';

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

// The contract's mail lock: locked, its mailboxes take no mail and refuse
// their logins until it is unlocked. A suspended service is the
// provider's own state and is not switched here. The change is sent to
// the contract's mail server; the page shows it waiting like any other.
function MailLock({ a, api, path, onSent }) {
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState(null);
  const state = a.status && typeof a.status === 'object' ? a.status.email : null;
  if (state !== 'active' && state !== 'locked') return null;
  const locked = state === 'locked';
  async function toggle() {
    setBusy(true);
    setAnswer(null);
    const r = await api.patch(path, { status: { email: locked ? 'active' : 'locked' } });
    setBusy(false);
    if (!r.ok) { setAnswer(r); return; }
    toast(t(locked ? 'accounts.mailUnlocked' : 'accounts.mailLocked', { name: a.name }), 'success');
    onSent();
  }
  return html`<p id="account-mail-lock" data-locked=${locked ? '1' : '0'}>
    <button type="button" role="switch" class="qv-button secondary qv-switch" aria-checked=${locked ? 'true' : 'false'}
      aria-label=${t('accounts.mailLock')} disabled=${busy} onClick=${toggle}>${locked ? t('accounts.mailUnlock') : t('accounts.mailLockAction')}</button>
    <small class="qv-hint">${t('accounts.mailLockHint')}</small>
    <${Refusal} result=${answer} /></p>`;
}

// The creation form's choices come from the account list's "show=new"
// (the proposed name, the plan features the caller may grant, its plans,
// the servers it may use and the reseller contracts it may place a
// contract below); a build without them answers 503, which the form says
// as such. Every service is offered with its server and limits
// (contractFields.js); with a plan, what is left empty follows the plan.
function newFields(form, values, plan) {
  const plans = (form.templates || []).map(p => ({ value: p.id, label: p.resale ? p.name + ' (' + t('accounts.resale') + ')' : p.name }));
  const resellers = form.resellerAccounts || [];
  return [
    { name: 'name', label: t('field.name'), maxlength: 32, required: true, autocomplete: 'off' },
    { name: 'customer', label: t('accounts.customer'), maxlength: 30, hint: t('accounts.customerHint'), autocomplete: 'off' },
    ...(resellers.length ? [{ name: 'resellerAccount', label: t('accounts.resellerAccount'), type: 'select', hint: t('accounts.resellerAccountHint'),
      options: [...(form.servers || []).length ? [{ value: '', label: t('accounts.noResellerAccount') }] : [],
        ...resellers.map(r => ({ value: r.name, label: r.comment ? r.name + ' (' + r.comment + ')' : r.name }))] }] : []),
    { name: 'templateId', label: t('accounts.plan'), type: 'select', hint: plans.length ? t('accounts.planHint') : null,
      options: [{ value: '', label: t('accounts.noPlan') }, ...plans] },
    ...contractFields({ features: form.features, contract: null, plan, values, servers: form.servers, fresh: true }),
    { name: 'section-about', type: 'section', label: t('accounts.service.about') },
    { name: 'comment', label: t('field.comment'), maxlength: 255 },
  ];
}

function createAccount(form, values, plan) {
  // Without a plan the contract is its own limits (no reseller unless
  // asked); with one, only what the person filled in departs from it.
  const body = { name: values.name, ...freshBody(form.features, { contract: null, plan, values, servers: form.servers }) };
  if (!values.templateId && body.customers === undefined) body.customers = 0;
  if (values.templateId) body.templateId = values.templateId;
  if (values.resellerAccount) body.resellerAccount = values.resellerAccount;
  if (values.comment) body.comment = values.comment;
  const customer = (values.customer || '').trim();
  return customer ? rest.post('customers/' + encodeURIComponent(customer) + '/accounts', body) : rest.post('accounts', body);
}

function NewAccount({ onCancel }) {
  const [form, setForm] = useState(null);
  // The chosen plan's values decide which services it grants, and so
  // which servers the form asks for.
  const [planId, setPlanId] = useState('');
  const [plan, setPlan] = useState(null);
  useEffect(() => { rest.get('accounts', { show: 'new' }).then(setForm); }, []);
  useEffect(() => {
    setPlan(null);
    if (planId) rest.get('templates/' + encodeURIComponent(planId)).then(r => setPlan(r.ok ? r.data || {} : {}));
  }, [planId]);
  if (!form) return html`<section class="qv-card" aria-busy="true"></section>`;
  const data = (form.ok && form.data) || {};
  const resellers = data.resellerAccounts || [];
  // A reseller without servers of its own places every contract below its
  // reseller contract.
  const initial = { ...freshValues(data.features), name: data.name || '', templateId: '',
    resellerAccount: !(data.servers || []).length && resellers.length ? resellers[0].name : '' };
  return html`<section class="qv-card" id="new-account" aria-labelledby="new-account-title">
    <h2 id="new-account-title">${t('accounts.new')}</h2>
    ${form.ok
      ? html`<${Form} id="account-new-form" fields=${values => newFields(data, values, planId ? plan || {} : null)} submitLabel=${t('action.create')}
          initial=${initial} onChange=${values => { if (values.templateId !== planId) setPlanId(values.templateId); }}
          onSubmit=${values => createAccount(data, values, planId ? plan || {} : null)}
          onDone=${(r, sent) => {
            toast(t('accounts.created', { name: sent.name }), 'success');
            const customer = (sent.customer || '').trim();
            navigate('/accounts/' + encodeURIComponent(sent.name), customer ? { customer } : undefined);
          }} />`
      : html`<${Refusal} result=${form} id="account-new-error" />`}
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Accounts() {
  const [creating, setCreating] = useState(false);
  const scope = listScope();
  // Another customer's contract opens below that customer.
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name',
      render: a => html`<a href=${href('/accounts/' + encodeURIComponent(a.name), contractQuery(a))}
        onClick=${e => follow(e, '/accounts/' + encodeURIComponent(a.name), contractQuery(a))}>${a.name}</a>` },
    ...(scope ? [{ key: 'customer', title: t('field.customer'), render: customerOf }] : []),
    { key: 'php', title: 'PHP', render: a => (a.php && a.php !== 'no' ? a.php : t('accounts.noPhp')) },
    { key: 'users', title: t('nav.users'), render: a => a.users ?? '' },
    { key: 'status', title: t('field.status'), render: a => states(a) },
  ];
  return html`<main class="qv-main" id="accounts">
    <h1>${t('nav.accounts')}</h1>
    ${creating ? html`<${NewAccount} onCancel=${() => setCreating(false)} />` : null}
    <${List} id="account-list" path="accounts" params=${scope} columns=${columns} rowKey=${a => a.name} live=${true} defaultSort=${{ key: 'name', desc: false }}
      actions=${creating ? null : html`<button type="button" class="qv-button" id="account-new" onClick=${() => setCreating(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('accounts.new')}</button>`} />
  </main>`;
}

// The contract's own form changes every service and limit the caller may
// grant (PATCH /accounts/{name}: only the members sent change); a service
// granted for the first time asks for its server. The choices are those
// of the creation form; a caller who is not the contract's owner (a
// customer looking at the contract it holds) sees what the contract holds,
// without a way to change it.
export function AccountDetail({ params }) {
  const [result, setResult] = useState(null);
  const [removing, setRemoving] = useState(false);
  const [reload, setReload] = useState(0);
  // A sub-customer's contract is read and changed below its customer
  // ("?customer=" of the address); the caller's own ones at the top.
  const customer = route.value.query.customer || '';
  const path = (customer ? 'customers/' + encodeURIComponent(customer) + '/' : '') + 'accounts/' + encodeURIComponent(params.name);
  // Below a customer the caller itself reads the contract, offers the
  // choices it may grant and saves them; "?as=" there is for the web
  // space's tools only. An address that names no customer reads it as the
  // user it names, or as the caller.
  const api = customer ? rest : pageRest();
  // The agent's answer to a change of the contract comes with no push of
  // its own (and may come before the page first asked): while it waits,
  // the contract is asked again now and then.
  const waiting = !!(result && result.ok && result.data && result.data.pending);
  const tick = useWhileWaiting(waiting);
  const [choices, setChoices] = useState(null);
  // A save shows the change as waiting for its agent until the contract
  // read after it (at once, not after the next paint) says how it fares.
  const [sent, setSent] = useState(false);
  const form = useRef({ stored: null, typed: null, key: 0 });
  // The panel pushes agents' answers; only a contract that waits for one
  // is read again for it, and a push during a read only when that read
  // still finds it waiting.
  const reading = useRef({ now: false, pushed: false, waiting: false });
  reading.current.waiting = waiting || sent;
  function read() {
    reading.current.now = true;
    reading.current.pushed = false;
    api.get(path).then(r => {
      const again = reading.current.pushed && r.ok && r.data && r.data.pending;
      reading.current.now = false;
      setResult(r);
      setSent(false);
      if (again) setReload(n => n + 1);
    });
  }
  useEffect(read, [params.name, reload, tick]);
  const pushed = changes.value;
  const seenPush = useRef(pushed);
  useEffect(() => {
    if (pushed === seenPush.current) return;
    seenPush.current = pushed;
    if (reading.current.now) reading.current.pushed = true;
    else if (reading.current.waiting) setReload(n => n + 1);
  }, [pushed]);
  useEffect(() => { api.get('accounts', { show: 'new' }).then(r => setChoices(r.ok && r.data ? r.data : {})); }, []);
  if (!result || !choices) return html`<main class="qv-main" id="account" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="account"><${Refusal} error=${result.error} /></main>`;
  const a = result.data || {};
  // What the caller, as it acts, may do with the contract, as the panel
  // decides it for the routes (the owner's: its limits and mail lock, a
  // move, a removal); the page offers nothing else, so that no click ends
  // in a refusal.
  const may = a.may || {};
  const features = choices.features || {};
  // The web space's files and terminal are the customer's: opened acting
  // as its main user.
  const tools = actingQuery(a) || ((route.value.query || {}).as ? { as: route.value.query.as } : undefined);
  const initial = storedValues(features, a);
  // The form starts again only from stored values other than those it
  // holds (another person's change, or what the panel made of a save): a
  // save's own values stay as they were typed.
  const stored = JSON.stringify(initial);
  const shown = form.current;
  if (stored !== shown.stored) {
    if (stored !== shown.typed) shown.key += 1;
    shown.stored = stored;
    shown.typed = null;
  }
  const ctx = values => ({ contract: a, plan: null, values, servers: choices.servers });
  async function save(values) {
    const changed = changedBody(features, ctx(values), initial);
    if (!Object.keys(changed).length) return { ok: true, unchanged: true };
    form.current.typed = JSON.stringify(Object.fromEntries(Object.keys(initial).map(k => [k, values[k]])));
    return api.patch(path, changed);
  }
  return html`<main class="qv-main" id="account" data-name=${a.name}>
    <h1>${a.name}</h1>
    ${a.comment ? html`<p class="qv-note" id="account-comment">${a.comment}</p>` : null}
    <section class="qv-card" aria-labelledby="account-state"><h2 id="account-state">${t('field.status')}</h2>${states(a, false)}
      <p id="account-delivery" data-state=${sent ? 'pending' : deliveryState(a)}>${!sent && deliveryState(a) === 'failed'
        ? html`<${Delivery} of=${a} />` : sent || a.pending
        ? t('accounts.waiting') : html`<span class="qv-badge done">${t('accounts.delivered')}</span>`}</p>
      ${may.change ? html`<${MailLock} a=${a} api=${api} path=${path} onSent=${() => { setSent(true); read(); }} />` : null}</section>
    <section class="qv-card" aria-labelledby="account-limits">
      <h2 id="account-limits">${t('accounts.limits')}</h2>
      <${Form} key=${shown.key} id="account-form" fields=${values => contractFields({ features, contract: a, values, servers: choices.servers })}
        readOnly=${!may.change}
        initial=${initial} onSubmit=${save} onDone=${r => { toast(t('state.saved'), 'success'); if (!r.unchanged) { setSent(true); read(); } }} />
    </section>
    ${may.move ? html`<section class="qv-card" aria-labelledby="account-move">
      <h2 id="account-move">${t('accounts.move')}</h2>
      <${Form} id="move-form" submitLabel=${t('accounts.moveAction')}
        fields=${[{ name: 'customer', label: t('accounts.moveTo'), maxlength: 30, hint: t('accounts.moveHint') }]}
        onSubmit=${v => api.patch(path + '/move', v.customer ? { target: 'customer', customer: v.customer } : { target: 'own' })}
        onDone=${() => { toast(t('accounts.moved', { name: a.name }), 'success'); setReload(reload + 1); }} />
    </section>` : null}
    <${WebspaceCharts} account=${a} api=${restAs(tools ? tools.as : '')} />
    <nav class="qv-actions" aria-label=${t('nav.webspace')} id="account-webspace-tools">
      <a class="qv-button secondary" id="account-files" href=${href('/webspace/' + encodeURIComponent(a.name) + '/files', tools)}
        onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name) + '/files', tools)}>${t('webspace.files')}</a>
      ${offersTerminal(a) ? html`<a class="qv-button secondary" id="account-terminal" href=${href('/webspace/' + encodeURIComponent(a.name) + '/terminal', tools)}
        onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name) + '/terminal', tools)}>${t('webspace.terminal')}</a>` : null}
    </nav>
    ${a.webspace !== undefined && a.webspace !== 0 ? html`<p><a id="account-webspace" href=${href('/webspace/' + encodeURIComponent(a.name), tools)}
      onClick=${e => follow(e, '/webspace/' + encodeURIComponent(a.name), tools)}>${t('webspace.open')}</a></p>` : null}
    <nav class="qv-card" aria-label=${t('accounts.objects')} id="account-objects">
      <h2>${t('accounts.objects')}</h2>
      <ul>
        <li><a href=${href('/mail', { search: a.name })} onClick=${e => follow(e, '/mail', { search: a.name })}>${t('accounts.mailboxes')}</a></li>
        <li><a href=${href('/databases', { search: a.name })} onClick=${e => follow(e, '/databases', { search: a.name })}>${t('accounts.databases')}</a></li>
      </ul>
    </nav>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/accounts')}>${t('action.back')}</button>
      ${may.remove ? html`<button type="button" class="qv-button danger" id="account-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>` : null}
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('accounts.remove', { name: a.name })}
      remove=${confirm => api.del(path, confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('accounts.removed', { name: a.name }), 'success'); navigate('/accounts'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
