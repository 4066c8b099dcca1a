// The extension programs the panel found, in the settings view: each with
// its configurations, and a form for a new one or a change drawn from the
// rules the program declared. The programs' own titles and descriptions
// are their vendors' texts, shown as text. A configuration's passwords are
// never read back: their fields start empty, and one left empty keeps what
// is stored. The program decides first; its refusal is shown above the
// buttons, and nothing is stored then.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { toast } from '../../lib/store.js';
import { Form } from '../../components/Form.js';
import { Confirm } from '../../components/Confirm.js';
import { Refusal } from '../../components/Refusal.js';

const CONFIG_NAME = '_configName';
const enc = encodeURIComponent;

// Whether a rule's condition holds for the values entered, as the panel
// checks it: a field it depends on that is empty counts as absent.
function conditionHolds(rule, values) {
  const d = rule.depends;
  if (!d) return true;
  if (d.type !== 'equal' && d.type !== 'unequal') return false;
  const given = values[d.name];
  if (given === undefined || given === '' || given === null) return d.value === null || d.value === undefined;
  return d.type === 'equal' ? given === d.value : given !== d.value;
}

// The form's fields for the rules; ftpaccount values take three inputs
// under dotted names (their refusals come back under the same names).
function fieldsOf(rules, values, editing) {
  const fields = [];
  if (!editing)
    fields.push({ name: CONFIG_NAME, label: t('extensions.configName'), maxlength: 200, hint: t('extensions.configNameHint'), required: true });
  for (const rule of rules) {
    if (!rule || typeof rule.name !== 'string' || !conditionHolds(rule, values)) continue;
    const label = String(rule.title || rule.name);
    const hint = rule.description ? String(rule.description) : undefined;
    if (rule.type === 'select') {
      fields.push({ name: rule.name, label, hint, type: 'select',
        options: [{ value: '', label: t('extensions.choose') },
          ...(Array.isArray(rule.options) ? rule.options : []).map(o => ({ value: String(o.value), label: String(o.name) }))] });
    } else if (rule.type === 'ftpaccount') {
      fields.push({ name: rule.name + '.section', label, type: 'section' });
      fields.push({ name: rule.name + '.host', label: t('extensions.ftpHost'), hint });
      fields.push({ name: rule.name + '.username', label: t('extensions.ftpUser'), autocomplete: 'off' });
      fields.push({ name: rule.name + '.password', label: t('extensions.ftpPassword'), type: 'password',
        hint: editing ? t('extensions.passwordKept') : undefined });
    } else if (rule.type === 'text' && rule.password === true) {
      fields.push({ name: rule.name, label, type: 'password', hint: editing ? t('extensions.passwordKept') : hint });
    } else {
      fields.push({ name: rule.name, label, hint });
    }
  }
  return fields;
}

// The configuration to send: empty values are left out (an update keeps
// them, a new configuration is told what it lacks), and so is a password
// left empty.
function configOf(rules, values) {
  const out = {};
  for (const rule of rules) {
    if (!rule || typeof rule.name !== 'string' || !conditionHolds(rule, values)) continue;
    if (rule.type === 'ftpaccount') {
      const account = {};
      for (const part of ['host', 'username', 'password']) {
        const v = values[rule.name + '.' + part];
        if (v !== undefined && v !== null && v !== '') account[part] = v;
        else if (part !== 'password') account[part] = '';
      }
      out[rule.name] = account;
    } else if (values[rule.name] !== undefined && values[rule.name] !== null && values[rule.name] !== '') {
      out[rule.name] = values[rule.name];
    }
  }
  return out;
}

function initialOf(rules, config) {
  const out = {};
  for (const rule of rules) {
    if (!rule || typeof rule.name !== 'string' || !config || !(rule.name in config)) continue;
    const v = config[rule.name];
    if (rule.type === 'ftpaccount' && v && typeof v === 'object') {
      out[rule.name + '.host'] = v.host || '';
      out[rule.name + '.username'] = v.username || '';
    } else if (typeof v === 'string') {
      out[rule.name] = v;
    }
  }
  return out;
}

function ConfigForm({ extension, config, onDone, onCancel }) {
  const rules = extension.globalCfgRules || [];
  const [initial, setInitial] = useState(config ? null : {});
  const [error, setError] = useState(null);
  useEffect(() => {
    if (!config) return;
    rest.get('panel/extensions/' + enc(extension.name) + '/' + enc(config))
      .then(r => (r.ok ? setInitial(initialOf(rules, r.data)) : setError(r.error)));
  }, [config]);
  if (error) return html`<${Refusal} error=${error} />`;
  if (!initial) return html`<p aria-busy="true"></p>`;
  const base = 'panel/extensions/' + enc(extension.name);
  const send = values => (config ? rest.patch(base + '/' + enc(config), configOf(rules, values))
    : rest.post(base, { name: values[CONFIG_NAME] || '', config: configOf(rules, values) }));
  const formId = 'extension-form-' + extension.name;
  return html`<div class="qv-subcard" id=${formId + '-box'}>
    <h4>${config ? t('extensions.editTitle', { name: config }) : t('extensions.addTitle')}</h4>
    <${Form} id=${formId} fields=${values => fieldsOf(rules, values, !!config)} initial=${initial}
      submitLabel=${config ? t('action.save') : t('extensions.create')} onSubmit=${send} onDone=${onDone} />
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button>
    </div>
  </div>`;
}

function ExtensionCard({ summary }) {
  const [extension, setExtension] = useState(null);
  const [error, setError] = useState(null);
  const [seq, setSeq] = useState(0);
  const [editing, setEditing] = useState(undefined); // undefined: no form; null: a new one
  const [removing, setRemoving] = useState(null);
  const [removeError, setRemoveError] = useState(null);
  useEffect(() => {
    rest.get('panel/extensions/' + enc(summary.name)).then(r => (r.ok ? setExtension(r.data) : setError(r.error)));
  }, [seq]);
  const id = 'extension-' + summary.name;
  const shown = extension || summary;
  const configs = (extension && extension.configs) || [];
  const canAdd = extension && (extension.multiCfg || !configs.length);
  async function remove() {
    const r = await rest.del('panel/extensions/' + enc(summary.name) + '/' + enc(removing));
    setRemoving(null);
    if (!r.ok) { setRemoveError(r.error); return; }
    setRemoveError(null);
    toast(t('extensions.removed'), 'success');
    setSeq(seq + 1);
  }
  return html`<article class="qv-subcard" id=${id} data-ready=${extension ? '1' : null} aria-labelledby=${id + '-title'}>
    <h3 id=${id + '-title'}>${shown.name} <small class="qv-hint">${t('extensions.version', { version: shown.version || '' })}</small></h3>
    <p>${shown.description}</p>
    ${error ? html`<${Refusal} error=${error} />` : null}
    ${removeError ? html`<${Refusal} error=${removeError} id=${id + '-remove-error'} />` : null}
    ${configs.length ? html`<ul class="qv-config-list" id=${id + '-configs'} aria-label=${t('extensions.configs')}>
      ${configs.map(c => html`<li data-config=${c}><span>${c}</span>
        <span class="qv-actions">
          <button type="button" class="qv-button secondary" data-action="edit"
            aria-label=${t('extensions.editTitle', { name: c })} onClick=${() => setEditing(c)}>${t('extensions.edit')}</button>
          <button type="button" class="qv-button danger" data-action="remove"
            aria-label=${t('extensions.removeTitle', { name: c })} onClick=${() => setRemoving(c)}>${t('action.remove')}</button>
        </span></li>`)}
    </ul>` : html`<p class="qv-hint" id=${id + '-none'}>${t('extensions.noConfigs')}</p>`}
    ${editing !== undefined ? html`<${ConfigForm} key=${editing || '+'} extension=${extension} config=${editing}
      onCancel=${() => setEditing(undefined)}
      onDone=${() => { toast(t('state.saved'), 'success'); setEditing(undefined); setSeq(seq + 1); }} />`
      : canAdd ? html`<div class="qv-actions"><button type="button" class="qv-button" id=${id + '-add'}
        onClick=${() => setEditing(null)}>${t('extensions.add')}</button></div>` : null}
    ${removing ? html`<${Confirm} title=${t('extensions.removeTitle', { name: removing })} text=${t('extensions.removeText')}
      onConfirm=${remove} onCancel=${() => setRemoving(null)} />` : null}
  </article>`;
}

export function Extensions() {
  const [list, setList] = useState(undefined);
  useEffect(() => {
    // Only the administrator may see them: for anyone else the section is
    // not there.
    rest.get('panel/extensions').then(r => setList(r.ok ? r.data || [] : null));
  }, []);
  if (list === null) return null;
  return html`<section class="qv-card" aria-labelledby="settings-extensions-title" id="settings-extensions"
    data-ready=${list ? '1' : null} aria-busy=${list ? null : 'true'}>
    <h2 id="settings-extensions-title">${t('extensions.title')}</h2>
    ${list && !list.length ? html`<p class="qv-hint" id="settings-extensions-none">${t('extensions.none')}</p>` : null}
    ${(list || []).map(e => html`<${ExtensionCard} key=${e.name} summary=${e} />`)}
  </section>`;
}
