// Hosting plans: the caller's plans through /templates (searched and paged
// by the server, which sorts them by name and takes no sort key), one
// plan's limits and features, a new plan, and the removal of a plan that
// contracts still use after the person has seen which ones.
//
// A field is offered when the caller may grant its feature (the plan
// features of /app/template-features); a stored plan also shows what it
// already holds, which may always be lowered or taken away.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app, rest, ApiError } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { href, follow, navigate } from '../../lib/router.js';
import { Refusal } from '../../components/Refusal.js';

export const PHP = ['no', 'FPM', 'FastCGI', 'suPHP', 'mod_php'];
export const SHELL = ['no', 'scponly', 'shell', 'webShell'];

// [field, kind, the feature key that offers it (null: always)]; nested
// members are dotted, as the answers' per-field texts name them. A
// contract holds the same properties (the contract views group them by
// service).
export const FIELDS = [
  ['webspace', 'limit', 'webspace'],
  ['ftpAccounts', 'limit', 'webspace'],
  ['users', 'limit', null],
  ['subdomains', 'limit', 'subdomains'],
  ['extDomains', 'limit', 'extDomains'],
  ['databases', 'limit', 'databases'],
  ['dbExtAccess', 'flag', 'dbExtAccess'],
  ['mailaddrs', 'limit', 'mail'],
  ['mailboxes', 'limit', 'mail'],
  ['mailquota', 'limit', 'mail'],
  ['limitPerHour', 'limit', 'mailLimit'],
  ['php', 'php', 'php'],
  ['phpRestricted', 'flag', 'phpRestricted'],
  ['cgi', 'flag', 'cgi'],
  ['ssi', 'flag', 'ssi'],
  ['cronjobs', 'limit', 'cron'],
  ['apps', 'limit', 'apps'],
  ['shell', 'shell', 'maxShell'],
  ['dns', 'flag', 'dns'],
  ['dynDns', 'limit', 'dynDns'],
  ['tls', 'flag', 'tls'],
  ['tlsManagement', 'flag', 'tlsManagement'],
  ['minisites', 'flag', 'minisites'],
  ['api', 'flag', 'api'],
  ['backup.count', 'limit', 'manualBackup'],
  ['customers', 'limit', 'resale'],
  ['resaleable', 'flag', 'resale'],
];

const DEFAULTS = { limit: 0, flag: false, php: 'no', shell: 'no', limitPerHour: -1 };

export function defaultOf(name, kind) {
  return name === 'limitPerHour' ? DEFAULTS.limitPerHour : DEFAULTS[kind];
}

export function read(plan, name) {
  return name.split('.').reduce((v, k) => (v && typeof v === 'object' ? v[k] : undefined), plan);
}

export function write(body, name, value) {
  const keys = name.split('.');
  let o = body;
  for (const k of keys.slice(0, -1)) o = o[k] = o[k] && typeof o[k] === 'object' ? o[k] : {};
  o[keys[keys.length - 1]] = value;
}

function holds(plan, name, kind) {
  const v = plan ? read(plan, name) : undefined;
  return v !== undefined && v !== defaultOf(name, kind);
}

// Whether a plan is a reseller plan is fixed when it is made: a stored
// plan for customers answers without "customers" and offers neither.
const RESALE = ['customers', 'resaleable'];

// The fields this caller sees for `plan` (null: a new one).
export function offered(features, plan) {
  return FIELDS.filter(([name, kind, feature]) => !(plan && plan.customers === undefined && RESALE.includes(name))
    && (feature === null || (features && features[feature] !== undefined) || holds(plan, name, kind)));
}

function fieldsOf(list, features, withName, plan) {
  // A stored plan keeps its own level among the choices, above the caller's
  // own if it must: it may be lowered, not raised.
  const maxShell = Math.max(SHELL.indexOf((features && features.maxShell) || 'no'), SHELL.indexOf((plan && plan.shell) || 'no'));
  const out = withName ? [{ name: 'name', label: t('field.name'), maxlength: 50, required: true, autocomplete: 'off' }] : [];
  for (const [name, kind] of list) {
    const label = t('plans.field.' + name);
    if (kind === 'limit')
      out.push({ name, label, type: 'number', min: -1, hint: name === 'customers' ? t('plans.customersHint') : t('plans.limitHint') });
    else if (kind === 'flag') out.push({ name, label, type: 'checkbox' });
    else if (kind === 'php') out.push({ name, label, type: 'select', options: PHP.map(v => ({ value: v, label: v === 'no' ? t('plans.none') : v })) });
    else out.push({ name, label, type: 'select',
      options: SHELL.filter((v, i) => i <= Math.max(maxShell, 0)).map(v => ({ value: v, label: v === 'no' ? t('plans.none') : v })) });
  }
  return out;
}

// The backup schedules the caller may choose (the administrator's), each
// with how many of its backups an account on the plan keeps; 0 leaves it
// out. A schedule the plan holds that the caller is not offered stays.
const KEEP = 'keep-';

function schedulesOf(features) {
  return features && Array.isArray(features.backupPlans) ? features.backupPlans.filter(s => s && typeof s.id === 'string') : [];
}

function heldSchedules(plan) {
  const held = plan && plan.backup && Array.isArray(plan.backup.plans) ? plan.backup.plans : [];
  return held.filter(p => p && p.id !== undefined);
}

function scheduleFields(features) {
  return schedulesOf(features).map(s => ({ name: KEEP + s.id, label: t('plans.backupKeep', { name: String(s.name ?? s.id) }),
    type: 'number', min: 0, max: 999, hint: t('plans.backupKeepHint') }));
}

function scheduleInitial(features, plan) {
  const held = heldSchedules(plan);
  const v = {};
  for (const s of schedulesOf(features)) {
    const h = held.find(p => p.id === s.id);
    v[KEEP + s.id] = h ? h.keep : 0;
  }
  return v;
}

function chosenSchedules(features, plan, values) {
  const offered = schedulesOf(features);
  const chosen = offered.filter(s => values[KEEP + s.id] > 0).map(s => ({ id: s.id, keep: values[KEEP + s.id] }));
  return [...chosen, ...heldSchedules(plan).filter(p => !offered.some(s => s.id === p.id)).map(p => ({ id: p.id, keep: p.keep }))];
}

function initialOf(list, plan) {
  const v = {};
  for (const [name, kind] of list) {
    const stored = plan ? read(plan, name) : undefined;
    v[name] = stored === undefined ? defaultOf(name, kind) : stored;
  }
  return v;
}

// A lowered limit that a contract on the plan (or derived from it) uses
// beyond answers {"exceeded": [{"account", "properties"}]}: each named
// property's field says which contracts stand in the way.
function explain(result) {
  const detail = result && !result.ok && result.body && result.body.detail;
  if (!detail || !Array.isArray(detail.exceeded)) return result;
  const fields = {};
  for (const e of detail.exceeded)
    for (const p of [].concat(e && e.properties || []))
      (fields[p] = fields[p] || []).push(t('plans.exceededBy', { account: String(e.account) }));
  return { ...result, error: new ApiError(result.status, t('plans.exceeded'), fields) };
}

function FeaturesError({ result }) {
  return html`<${Refusal} result=${result} id="plan-features-error" />`;
}

function NewPlan({ onCancel, onDone }) {
  const [features, setFeatures] = useState(null);
  useEffect(() => { app.get('template-features').then(setFeatures); }, []);
  if (!features) return html`<section class="qv-card" aria-busy="true"></section>`;
  const list = offered(features.ok ? features.data || {} : {}, null);
  async function create(values) {
    const body = { name: values.name };
    for (const [name, kind] of list)
      if (values[name] !== null && values[name] !== undefined && values[name] !== defaultOf(name, kind)) write(body, name, values[name]);
    const schedules = chosenSchedules(features.data, null, values);
    if (schedules.length) write(body, 'backup.plans', schedules);
    return rest.post('templates', body);
  }
  return html`<section class="qv-card" id="new-plan" aria-labelledby="new-plan-title">
    <h2 id="new-plan-title">${t('plans.new')}</h2>
    ${features.ok
      ? html`<${Form} id="plan-new-form" fields=${[...fieldsOf(list, features.data, true), ...scheduleFields(features.data)]}
          submitLabel=${t('action.create')} initial=${{ name: '', ...initialOf(list, null), ...scheduleInitial(features.data, null) }} onSubmit=${create}
          onDone=${(r, sent) => { toast(t('plans.created', { name: sent.name }), 'success'); onDone(); }} />`
      : html`<${FeaturesError} result=${features} />`}
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

function planLink(p) {
  const to = '/templates/' + encodeURIComponent(p.id);
  return html`<a href=${href(to)} onClick=${e => follow(e, to)}>${p.name}</a>`;
}

function limitText(v) {
  return v === undefined || v === null ? '0' : v === -1 ? t('plans.unlimited') : String(v);
}

export function Templates() {
  const [creating, setCreating] = useState(false);
  const [reload, setReload] = useState(0);
  const columns = [
    { key: 'name', title: t('field.name'), render: planLink },
    { key: 'kind', title: t('plans.kind'), render: p => (p.customers !== undefined ? t('plans.reseller') : t('plans.endCustomer')) },
    { key: 'webspace', title: t('plans.field.webspace'), render: p => limitText(p.webspace) },
    { key: 'users', title: t('plans.field.users'), render: p => limitText(p.users) },
    { key: 'accounts', title: t('plans.accounts'), render: p => (p.stats && p.stats.accounts !== undefined ? String(p.stats.accounts) : '') },
  ];
  return html`<main class="qv-main" id="templates">
    <h1>${t('nav.templates')}</h1>
    ${creating ? html`<${NewPlan} onCancel=${() => setCreating(false)}
      onDone=${() => { setCreating(false); setReload(reload + 1); }} />` : null}
    <${List} id="plan-list" path="templates" columns=${columns} rowKey=${p => p.name} reload=${reload}
      actions=${creating ? null : html`<button type="button" class="qv-button" id="plan-new" onClick=${() => setCreating(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('plans.new')}</button>`} />
  </main>`;
}

export function TemplateDetail({ params }) {
  const [result, setResult] = useState(null);
  const [features, setFeatures] = useState(null);
  const [removing, setRemoving] = useState(false);
  // Where the plan's accounts go when it is removed: another plan of the
  // same kind (the account form's list of the caller's plans), or none,
  // when each keeps the plan's values as its own.
  const [others, setOthers] = useState([]);
  const [moveTo, setMoveTo] = useState('');
  const [reload, setReload] = useState(0);
  // The form starts again from each answer, so that it shows what the
  // panel stored after a save.
  const [seq, setSeq] = useState(0);
  const path = 'templates/' + encodeURIComponent(params.id);
  useEffect(() => { rest.get(path).then(r => { setResult(r); setSeq(n => n + 1); }); }, [params.id, reload]);
  useEffect(() => { app.get('template-features').then(setFeatures); }, []);
  useEffect(() => {
    rest.get('accounts', { show: 'new' }).then(r => setOthers(r.ok && r.data && Array.isArray(r.data.templates) ? r.data.templates : []));
  }, [params.id]);
  if (!result || !features) return html`<main class="qv-main" id="template" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="template"><${Refusal} error=${result.error} /></main>`;
  const plan = result.data || {};
  const list = offered(features.ok ? features.data || {} : {}, plan);
  const offeredFeatures = features.ok ? features.data || {} : {};
  const initial = { name: plan.name, ...initialOf(list, plan), ...scheduleInitial(offeredFeatures, plan) };
  async function save(values) {
    const body = {};
    if (values.name !== plan.name) body.name = values.name;
    for (const [name] of list) if (values[name] !== null && values[name] !== initial[name]) write(body, name, values[name]);
    // The list goes whole, and only when one of its counts changed.
    if (schedulesOf(offeredFeatures).some(s => values[KEEP + s.id] !== null && values[KEEP + s.id] !== initial[KEEP + s.id]))
      write(body, 'backup.plans', chosenSchedules(offeredFeatures, plan, values));
    return Object.keys(body).length ? explain(await rest.patch(path, body)) : { ok: true };
  }
  const accounts = plan.stats ? plan.stats.accounts : 0;
  return html`<main class="qv-main" id="template" data-name=${plan.name}>
    <h1>${plan.name}</h1>
    <p class="qv-note" id="template-facts">${(plan.customers !== undefined ? t('plans.reseller') : t('plans.endCustomer'))
      + ' · ' + t('plans.usedBy', { count: accounts })}</p>
    ${features.ok ? null : html`<${FeaturesError} result=${features} />`}
    <section class="qv-card" aria-labelledby="template-limits">
      <h2 id="template-limits">${t('accounts.limits')}</h2>
      <p class="qv-hint" id="template-groups">${t('plans.groupsHint')}</p>
      <${Form} key=${seq} id="template-form" fields=${[...fieldsOf(list, offeredFeatures, true, plan), ...scheduleFields(offeredFeatures)]}
        initial=${initial} onSubmit=${save} onDone=${() => { toast(t('state.saved'), 'success'); setReload(reload + 1); }} />
    </section>
    ${accounts ? html`<section class="qv-card" aria-labelledby="template-move-title">
      <h2 id="template-move-title">${t('plans.moveTitle')}</h2>
      <div class="qv-field"><label for="template-move">${t('plans.moveTo')}</label>
        <select id="template-move" value=${moveTo} onChange=${e => setMoveTo(e.target.value)}>
          <option value="">${t('plans.moveNone')}</option>
          ${others.filter(o => o.id !== plan.id && !!o.resale === (plan.customers !== undefined))
            .map(o => html`<option value=${o.id}>${o.name}</option>`)}
        </select></div>
    </section>` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/templates')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="template-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('plans.remove', { name: plan.name })}
      labels=${{ accounts: t('plans.accounts') }}
      remove=${confirm => rest.del(path, confirm ? { confirm: 'true', moveTo } : undefined)}
      onDone=${() => { toast(t('plans.removed', { name: plan.name }), 'success'); navigate('/templates'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
