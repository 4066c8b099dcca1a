// The contract's PHP settings.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { Form } from '../../../components/Form.js';
import { toast, inMenu } from '../../../lib/store.js';
import { rest, failure } from './parts.js';

function versions(s) {
  if (!s.minVersion && !s.maxVersion) return t('webspace.php.allVersions');
  return (s.minVersion || '…') + ' – ' + (s.maxVersion || '…');
}

// A setting is named by its variable and its version range, as the answer's
// texts name it: "memory_limit/7.4/" for one from 7.4 on.
function settingKey(s) {
  return s.name + '/' + (s.minVersion || '') + '/' + (s.maxVersion || '');
}

export function Php({ account, onChanged }) {
  const path = 'accounts/' + encodeURIComponent(account.name);
  const [state, setState] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    // The template gives the bounds of each value; a caller without the
    // PHP templates' view is shown the contract's own values alone.
    const template = inMenu('phpSettings') ? rest.get('php-settings/default') : Promise.resolve({ ok: false });
    Promise.all([rest.get(path, { show: 'phpSettings' }), template]).then(([a, tpl]) => {
      const bounds = {};
      if (tpl.ok && tpl.data) for (const s of tpl.data.settings || []) bounds[settingKey(s)] = s;
      setState({ result: a, bounds });
    });
  }, [account.name, reload]);
  if (!state) return html`<div aria-busy="true"></div>`;
  if (!state.result.ok) return failure(state.result.error);
  // A contract without PHP has no pool its values could reach: nothing is
  // offered that the panel would refuse.
  if (account.php === 'no')
    return html`<section class="qv-card"><h2>${t('webspace.tab.php')}</h2><p class="qv-empty" id="php-none">${t('webspace.php.noPhp')}</p></section>`;
  const settings = (state.result.data && state.result.data.phpSettings) || [];
  if (!settings.length) return html`<section class="qv-card"><h2>${t('webspace.tab.php')}</h2><p class="qv-empty" id="php-none">${t('webspace.php.none')}</p></section>`;
  const fields = settings.map((s, i) => {
    const b = state.bounds[settingKey(s)] || {};
    const kind = s.type === 1 || b.type === 'boolean' ? 'bool' : s.type === 2 || b.type === 'integer' ? 'int' : 'text';
    const unit = s.unit || b.unit || '';
    const hint = [t('webspace.php.versions', { range: versions(s) }),
      b.value !== undefined ? t('webspace.php.default', { value: b.value + (b.unit ? ' ' + t('webspace.php.unit.' + b.unit) : '') }) : '',
      kind === 'int' && (b.min !== undefined || b.max !== undefined) ? t('webspace.php.range', { min: b.min ?? '…', max: b.max ?? '…' }) : '',
      unit ? t('webspace.php.inUnit', { unit: t('webspace.php.unit.' + unit) }) : ''].filter(Boolean).join(' · ');
    return kind === 'bool'
      ? { name: 'v' + i, type: 'select', label: s.name, hint, options: [{ value: 'true', label: t('domains.on') }, { value: 'false', label: t('domains.off') }] }
      : { name: 'v' + i, type: kind === 'int' ? 'number' : 'text', label: s.name, hint, min: b.min ?? null, max: b.max ?? null, maxlength: 4096 };
  });
  const initial = Object.fromEntries(settings.map((s, i) => [
    'v' + i, s.type === 2 && s.value !== undefined && s.value !== '' ? Number(s.value) : String(s.value ?? '')]));
  async function apply(values) {
    const list = [];
    settings.forEach((s, i) => {
      const v = values['v' + i];
      if (String(v ?? '') === String(initial['v' + i])) return;
      const out = { name: s.name, value: String(v ?? '') };
      if (s.minVersion) out.minVersion = s.minVersion;
      if (s.maxVersion) out.maxVersion = s.maxVersion;
      if (s.unit) out.unit = s.unit;
      list.push(out);
    });
    if (!list.length) return { ok: true };
    const r = await rest.patch(path, { phpSettings: list });
    if (!r.ok) {
      // "phpSettings.memory_limit//" names the field of that setting.
      const fieldsOut = {};
      for (const [k, v] of Object.entries(r.error.fields)) {
        const at = settings.findIndex(s => k === 'phpSettings.' + settingKey(s) || k === 'phpSettings.' + s.name);
        fieldsOut[at >= 0 ? 'v' + at : k] = v;
      }
      r.error.fields = fieldsOut;
    }
    return r;
  }
  return html`<section class="qv-card" aria-labelledby="php-title">
    <h2 id="php-title">${t('webspace.tab.php')}</h2>
    <p class="qv-hint">${t('webspace.php.intro')}</p>
    <${Form} id="php-form" key=${JSON.stringify(initial)} fields=${fields} initial=${initial} submitLabel=${t('webspace.php.apply')}
      onSubmit=${apply} onDone=${() => { toast(t('webspace.php.applied'), 'success'); setReload(reload + 1); onChanged(); }} />
  </section>`;
}
