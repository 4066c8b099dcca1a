// PHP settings templates (/php): the panel-wide templates of php.ini
// variables, and one template's page with its variables and the PHP
// versions each holds for, a new variable, a changed value, a removal, and
// "apply", which has the web configurations of the contracts rebuilt. A
// template other than "default" shows the default's variables it does not
// set itself; those are changed in "default".
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { Pending } from '../../components/Pending.js';
import { toast } from '../../lib/store.js';
import { navigate } from '../../lib/router.js';
import { link, pageState } from '../../components/ObjectState.js';
import { Refusal } from '../../components/Refusal.js';

const TYPES = ['string', 'boolean', 'integer', 'expression', 'extension', 'zend_extension'];
// Who may change a variable's value: nobody below the template, the
// contract's owner, or each user of the contract.
const WHO = ['none', 'account', 'user'];

// "Applied" is only the panel's send: while contracts wait for their web
// server's answer (an agent away), the template says so instead. A list row
// carries no count and shows the send alone.
function applied(x) {
  const waiting = x.isApplied && Number(x.waiting) > 0;
  const done = x.isApplied && !waiting;
  return html`<span class=${'qv-badge ' + (done ? 'done' : 'pending')} data-applied=${done ? '1' : waiting ? 'waiting' : '0'}>${
    waiting ? t('php.waiting', { count: x.waiting }) : x.isApplied ? t('php.applied') : t('php.notApplied')}</span>`;
}

function versions(s) {
  if (!s.minVersion && !s.maxVersion) return t('php.allVersions');
  return (s.minVersion || '…') + ' – ' + (s.maxVersion || '…');
}

// A variable's address: its name and its two bounds, "-" for none.
function settingPath(template, s) {
  return 'php-settings/' + encodeURIComponent(template) + '/' + encodeURIComponent(s.name) + '/' +
    encodeURIComponent(s.minVersion || '-') + '/' + encodeURIComponent(s.maxVersion || '-');
}

function rowKey(s) {
  return s.name + '/' + (s.minVersion || '-') + '/' + (s.maxVersion || '-');
}

export function PhpTemplates() {
  const [adding, setAdding] = useState(false);
  const [reload, setReload] = useState(0);
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: x => link('/php/' + encodeURIComponent(x.name), x.name) },
    { key: 'isApplied', title: t('field.status'), render: applied },
    { key: 'lastModified', title: t('php.lastModified'), render: x => formatTime(x.lastModified) },
  ];
  return html`<main class="qv-main" id="php">
    <h1>${t('nav.phpSettings')}</h1>
    ${adding ? html`<section class="qv-card" aria-labelledby="php-new-title">
      <h2 id="php-new-title">${t('php.new')}</h2>
      <${Form} id="php-template-form" fields=${[{ name: 'name', label: t('field.name'), required: true, maxlength: 100, hint: t('php.nameHint') }]}
        submitLabel=${t('action.create')} onSubmit=${v => rest.post('php-settings', { name: v.name })}
        onDone=${(r, sent) => { toast(t('php.created', { name: sent.name }), 'success'); setAdding(false); setReload(reload + 1); }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setAdding(false)}>${t('action.cancel')}</button></div>
    </section>` : null}
    <${List} id="php-list" path="php-settings" columns=${columns} rowKey=${x => x.name} reload=${reload}
      defaultSort=${{ key: 'name', desc: false }}
      actions=${adding ? null : html`<button type="button" class="qv-button" id="php-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('php.new')}</button>`} />
  </main>`;
}

function settingFields(creating, type) {
  return [
    ...(creating ? [
      { name: 'name', label: t('php.variable'), required: true, maxlength: 100 },
      { name: 'type', label: t('php.type'), type: 'select', options: TYPES.map(x => ({ value: x, label: x })) },
    ] : []),
    type === 'boolean'
      ? { name: 'value', label: t('php.value'), type: 'select', options: [{ value: 'true', label: 'true' }, { value: 'false', label: 'false' }] }
      : { name: 'value', label: t('php.value'), maxlength: 1024 },
    ...(creating ? [
      { name: 'unit', label: t('php.unit'), type: 'select', options: [{ value: '', label: '—' }, ...['kilo', 'mega', 'giga'].map(x => ({ value: x, label: x }))] },
      { name: 'minVersion', label: t('php.minVersion'), maxlength: 8, hint: t('php.versionHint') },
      { name: 'maxVersion', label: t('php.maxVersion'), maxlength: 8, hint: t('php.versionHint') },
    ] : []),
    ...(type === 'integer' ? [
      { name: 'min', label: t('php.min'), type: 'number' },
      { name: 'max', label: t('php.max'), type: 'number' },
    ] : []),
    ...(/extension$/.test(type) ? [{ name: 'enabled', label: t('php.enabled'), type: 'checkbox' }] : []),
    { name: 'modifiableBy', label: t('php.modifiableBy'), type: 'select', options: WHO.map(x => ({ value: x, label: t('php.who.' + x) })) },
  ];
}

function NewSetting({ template, onDone, onCancel }) {
  const [type, setType] = useState('string');
  const fields = settingFields(true, type);
  async function submit(v) {
    const body = { name: v.name, type, value: String(v.value ?? ''), modifiableBy: v.modifiableBy || 'user' };
    for (const k of ['unit', 'minVersion', 'maxVersion']) if (v[k]) body[k] = v[k];
    for (const k of ['min', 'max']) if (typeof v[k] === 'number') body[k] = v[k];
    if (/extension$/.test(type)) body.enabled = !!v.enabled;
    return rest.post('php-settings/' + encodeURIComponent(template), body);
  }
  return html`<section class="qv-card" aria-labelledby="php-setting-new-title">
    <h2 id="php-setting-new-title">${t('php.newVariable')}</h2>
    <div class="qv-field"><label for="php-setting-type">${t('php.type')}</label>
      <select id="php-setting-type" value=${type} onChange=${e => setType(e.target.value)}>
        ${TYPES.map(x => html`<option value=${x}>${x}</option>`)}</select></div>
    <${Form} key=${type} id="php-setting-form" fields=${fields.filter(f => f.name !== 'type')}
      initial=${{ modifiableBy: 'user', value: type === 'boolean' ? 'false' : '' }} submitLabel=${t('action.create')}
      onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

function EditSetting({ template, setting, onDone, onCancel }) {
  const fields = settingFields(false, setting.type);
  const initial = { value: setting.value ?? '', min: setting.min ?? null, max: setting.max ?? null, modifiableBy: setting.modifiableBy,
    enabled: !!setting.enabled };
  async function submit(v) {
    const body = {};
    for (const k of Object.keys(initial)) if (fields.some(f => f.name === k) && v[k] !== initial[k]) body[k] = k === 'value' ? String(v[k] ?? '') : v[k];
    return Object.keys(body).length ? rest.patch(settingPath(template, setting), body) : { ok: true };
  }
  return html`<section class="qv-card" aria-labelledby="php-setting-edit-title">
    <h2 id="php-setting-edit-title">${t('php.changeVariable', { name: setting.name, versions: versions(setting) })}</h2>
    <${Form} id="php-setting-edit" fields=${fields} initial=${initial} onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function PhpTemplate({ params }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null); // null, 'new' or a variable
  const [removing, setRemoving] = useState(null); // null, 'template' or a variable
  const [applying, setApplying] = useState(null);
  const template = params.template;
  const path = 'php-settings/' + encodeURIComponent(template);
  // The template's route searches and sorts its variables itself.
  const [search, setSearch] = useState('');
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState(null);
  useEffect(() => {
    const timer = setTimeout(() => setQuery(search.trim()), 250);
    return () => clearTimeout(timer);
  }, [search]);
  useEffect(() => {
    let stale = false;
    rest.get(path, { search: query, sort: sort ? sort.key + ',' + (sort.desc ? 'desc' : 'asc') : undefined })
      .then(r => { if (!stale) setResult(r); });
    return () => { stale = true; };
  }, [template, reload, query, sort && sort.key, sort && sort.desc]);
  const early = pageState('php-template', result);
  if (early) return early;
  const x = result.data || {};
  const own = s => template === 'default' || s.isDefault === false;
  async function apply() {
    setApplying({ busy: true });
    const r = await rest.patch(path, { apply: true });
    setApplying(r.ok ? null : { result: r });
    if (r.ok) { toast(t('php.appliedNow', { name: template }), 'success'); setReload(reload + 1); }
  }
  const done = () => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); };
  const sortable = (key, title) => html`<th scope="col" aria-sort=${sort && sort.key === key ? (sort.desc ? 'descending' : 'ascending') : null}>
    <button type="button" class="qv-sort" data-sort=${key} onClick=${() => setSort(sort && sort.key === key ? { key, desc: !sort.desc } : { key, desc: false })}>${title}
      <span class=${'mdi ' + (sort && sort.key === key ? (sort.desc ? 'mdi-arrow-down' : 'mdi-arrow-up') : 'mdi-swap-vertical')} aria-hidden="true"></span></button></th>`;
  return html`<main class="qv-main" id="php-template" data-name=${template}>
    <h1>${t('php.template', { name: x.name || template })}</h1>
    <section class="qv-card" aria-labelledby="php-state">
      <h2 id="php-state">${t('field.status')}</h2>
      <p id="php-applied">${applied(x)} ${applying && applying.busy ? html`<${Pending} state="pending" />` : null}</p>
      <${Refusal} result=${applying && applying.result} id="php-apply-error" />
      <div class="qv-actions"><button type="button" class="qv-button" id="php-apply" disabled=${applying && applying.busy}
        onClick=${apply}>${t('php.apply')}</button></div>
      <p class="qv-notice">${t('php.applyHint')}</p>
    </section>
    <section class="qv-card" aria-labelledby="php-variables">
      <h2 id="php-variables">${t('php.variables')}</h2>
      <div class="qv-list-bar"><label class="qv-search">
        <span class="mdi mdi-magnify" aria-hidden="true"></span><span class="qv-visually-hidden">${t('list.search')}</span>
        <input type="search" id="php-setting-search" placeholder=${t('list.search')} value=${search}
          onInput=${e => setSearch(e.target.value)} /></label></div>
      <table class="qv-table" id="php-setting-list" data-query=${query}>
        <thead><tr>${sortable('name', t('php.variable'))}${sortable('value', t('php.value'))}
          ${sortable('maxVersion', t('php.versions'))}<th scope="col">${t('php.bounds')}</th>
          ${sortable('modifiableBy', t('php.modifiableBy'))}<th scope="col">${t('php.from')}</th>
          <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
        <tbody>${(x.settings || []).map(s => html`<tr data-key=${rowKey(s)} data-own=${own(s) ? '1' : '0'}>
          <td>${s.name}</td><td class="qv-php-value">${s.value ?? ''}${s.unit ? ' (' + s.unit + ')' : ''}</td>
          <td>${versions(s)}</td><td>${s.min !== undefined || s.max !== undefined ? (s.min ?? '…') + ' – ' + (s.max ?? '…') : ''}</td>
          <td>${t('php.who.' + s.modifiableBy) !== 'php.who.' + s.modifiableBy ? t('php.who.' + s.modifiableBy) : s.modifiableBy || ''}</td>
          <td>${own(s) ? t('php.fromThis') : t('php.fromDefault')}</td>
          <td>${own(s) ? html`
            <button type="button" class="qv-icon-button" data-edit=${rowKey(s)} aria-label=${t('php.changeVariable', { name: s.name, versions: versions(s) })}
              onClick=${() => setEditing(s)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
            <button type="button" class="qv-icon-button" data-remove=${rowKey(s)} aria-label=${t('php.removeVariable', { name: s.name, versions: versions(s) })}
              onClick=${() => setRemoving(s)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}</td>
        </tr>`)}</tbody>
      </table>
      ${editing === null ? html`<div class="qv-actions"><button type="button" class="qv-button" id="php-setting-new"
        onClick=${() => setEditing('new')}><span class="mdi mdi-plus" aria-hidden="true"></span> ${t('php.newVariable')}</button></div>` : null}
    </section>
    ${editing === 'new' ? html`<${NewSetting} template=${template} onDone=${done} onCancel=${() => setEditing(null)} />` : null}
    ${editing && editing !== 'new' ? html`<${EditSetting} key=${rowKey(editing)} template=${template} setting=${editing}
      onDone=${done} onCancel=${() => setEditing(null)} />` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/php')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="php-remove" onClick=${() => setRemoving('template')}>${t('action.remove')}</button>
    </div>
    ${removing === 'template' ? html`<${ConfirmedRemoval} title=${t('php.remove', { name: template })}
      remove=${() => rest.del(path)}
      onDone=${() => { toast(t('php.removed', { name: template }), 'success'); navigate('/php'); }}
      onCancel=${() => setRemoving(null)} />` : null}
    ${removing && removing !== 'template' ? html`<${ConfirmedRemoval} title=${t('php.removeVariable', { name: removing.name, versions: versions(removing) })}
      remove=${() => rest.del(settingPath(template, removing))}
      onDone=${() => { toast(t('state.saved'), 'success'); setRemoving(null); setReload(reload + 1); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </main>`;
}
