// The panel's own settings in the settings view: the panel-wide switches
// and facts (the administrator only), the caller's outgoing-mail settings
// with a test mail, and the caller's versions of the panel's mail
// templates. The SMTP password is written, never read: the field starts
// empty and an empty field leaves the stored one as it is.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { Form } from '../../components/Form.js';
import { toast } from '../../lib/store.js';
import { Refusal } from '../../components/Refusal.js';

// The form's values are flat ("smtp.server"), as the answer's field texts
// are; the resource takes them nested.
export function nest(values) {
  const out = {};
  for (const [key, value] of Object.entries(values)) {
    const path = key.split('.');
    let at = out;
    for (const part of path.slice(0, -1)) at = at[part] = at[part] || {};
    at[path[path.length - 1]] = value;
  }
  return out;
}

export function flat(data, names) {
  const out = {};
  for (const name of names) {
    let v = data;
    for (const part of name.split('.')) v = v == null ? undefined : v[part];
    out[name] = v;
  }
  return out;
}

function RefusedCard({ id, error }) {
  return html`<section class="qv-card" id=${id}><${Refusal} error=${error} /></section>`;
}

// Loads path, and again after every save; the forms are keyed by the
// answer's version so that they show what the panel stored.
function useLoaded(path) {
  const [loaded, setLoaded] = useState({ data: undefined, version: 0, error: null });
  const [seq, setSeq] = useState(0);
  useEffect(() => {
    // The panel resource answers its object bare, the others inside "data".
    const value = r => (r.body && typeof r.body === 'object' && 'data' in r.body ? r.body.data : r.body);
    rest.get(path).then(r => setLoaded(l => (r.ok ? { data: value(r), version: l.version + 1, error: null }
      : { data: undefined, version: l.version + 1, error: r.error })));
  }, [path, seq]);
  return [loaded, () => setSeq(s => s + 1)];
}

export function PanelGeneral() {
  const [{ data, version, error }, reload] = useLoaded('panel');
  if (error) return html`<${RefusedCard} id="settings-panel" error=${error} />`;
  // Callers other than the administrator get no panel facts.
  if (data === undefined || data === null) return null;
  const fields = [
    { name: 'maintenance', label: t('settings.panel.maintenance'), type: 'checkbox' },
    { name: 'sendCrashInfo', label: t('settings.panel.crashReports'), type: 'checkbox' },
    { name: 'sendServerInfo', label: t('settings.panel.serverInfo'), type: 'checkbox' },
  ];
  const facts = [['version', data.version], ['build', data.build], ['commit', data.commit], ['date', data.date],
    ['database', data.database], ['databaseDriver', data.databaseDriver], ['versionAvailable', data.versionAvailable]];
  return html`<section class="qv-card" aria-labelledby="settings-panel-title" id="settings-panel" data-version=${version}>
    <h2 id="settings-panel-title">${t('settings.panel')}</h2>
    <dl class="qv-facts" id="settings-panel-facts">
      ${facts.filter(([, v]) => v !== undefined && v !== '').map(([k, v]) => html`<dt>${t('settings.panel.' + k)}</dt><dd data-fact=${k}>${String(v)}</dd>`)}
    </dl>
    <p class="qv-hint">${t('settings.panel.maintenanceHint')}</p>
    <${Form} id="settings-panel-form" key=${'p' + version} fields=${fields}
      initial=${{ maintenance: !!data.maintenance, sendCrashInfo: !!data.sendCrashInfo, sendServerInfo: !!data.sendServerInfo }}
      onSubmit=${v => rest.patch('panel', v)} onDone=${() => { toast(t('state.saved'), 'success'); reload(); }} />
  </section>`;
}

export function MailSettings() {
  const [{ data, version, error }, reload] = useLoaded('panel/mail/settings');
  const [method, setMethod] = useState(null);
  if (error) return html`<${RefusedCard} id="settings-mail" error=${error} />`;
  if (!data) return html`<section class="qv-card" id="settings-mail" aria-busy="true"></section>`;
  const chosen = method || data.method || 'sendmail';
  const fields = [
    { name: 'method', label: t('settings.mail.method'), type: 'select',
      options: [{ value: 'sendmail', label: t('settings.mail.sendmail') }, { value: 'smtp', label: t('settings.mail.smtp') }] },
    { name: 'name', label: t('settings.mail.name'), maxlength: 128 },
    { name: 'address', label: t('settings.mail.address'), type: 'email', maxlength: 255 },
    { name: 'footer', label: t('settings.mail.footer'), type: 'textarea' },
  ];
  if (chosen === 'smtp')
    fields.push(
      { name: 'smtp.server', label: t('settings.mail.server'), maxlength: 255, required: true },
      { name: 'smtp.port', label: t('settings.mail.port'), type: 'number', min: 1, max: 65535 },
      { name: 'smtp.encryption', label: t('settings.mail.encryption'), type: 'select',
        options: ['starttls', 'smtps', 'none'].map(v => ({ value: v, label: t('settings.mail.encryption.' + v) })) },
      { name: 'smtp.login', label: t('settings.mail.login'), maxlength: 128, autocomplete: 'off' },
      { name: 'smtp.password', label: t('settings.mail.password'), type: 'password', maxlength: 100,
        hint: t('settings.mail.passwordHint') });
  const names = fields.map(f => f.name).filter(n => n !== 'smtp.password');
  const initial = { ...flat(data, names), method: chosen };
  if (chosen === 'smtp' && !initial['smtp.encryption']) initial['smtp.encryption'] = 'starttls';
  // Only what the chosen method uses is sent; an empty password field
  // keeps the stored password.
  const send = values => {
    const out = {};
    for (const [k, v] of Object.entries(values)) {
      if (chosen !== 'smtp' && k.startsWith('smtp.')) continue;
      if (k === 'smtp.password' && !v) continue;
      if (v === null || v === undefined || (v === '' && k !== 'name' && k !== 'footer')) continue;
      out[k] = v;
    }
    out.method = chosen;
    return rest.patch('panel/mail/settings', nest(out));
  };
  return html`<section class="qv-card" aria-labelledby="settings-mail-title" id="settings-mail" data-version=${version}>
    <h2 id="settings-mail-title">${t('settings.mail')}</h2>
    <div class="qv-field">
      <label for="settings-mail-method-choice">${t('settings.mail.method')}</label>
      <select id="settings-mail-method-choice" value=${chosen} onChange=${e => setMethod(e.target.value)}>
        <option value="sendmail">${t('settings.mail.sendmail')}</option>
        <option value="smtp">${t('settings.mail.smtp')}</option>
      </select>
    </div>
    <${Form} id="settings-mail-form" key=${'m' + version + chosen} fields=${fields.slice(1)} initial=${initial}
      onSubmit=${send} onDone=${() => { toast(t('state.saved'), 'success'); setMethod(null); reload(); }} />
    <h3>${t('settings.mail.test')}</h3>
    <${Form} id="settings-mail-test-form" submitLabel=${t('settings.mail.testSend')}
      fields=${[{ name: 'recipient', label: t('settings.mail.recipient'), type: 'email', maxlength: 255, required: true }]}
      onSubmit=${v => rest.patch('panel/mail/settings', { test: true, recipient: v.recipient })}
      onDone=${() => toast(t('settings.mail.testSent'), 'success')} />
  </section>`;
}

export function MailTemplates() {
  const [{ data, error }] = useLoaded('panel/mail/templates');
  const [chosen, setChosen] = useState('');
  const [language, setLanguage] = useState('en');
  const [one, setOne] = useState(null);
  const [seq, setSeq] = useState(0);
  useEffect(() => {
    setOne(null);
    if (!chosen) return;
    rest.get('panel/mail/templates/' + encodeURIComponent(chosen) + '/' + language)
      .then(r => setOne({ version: seq, ...(r.ok ? { data: r.data } : { error: r.error }) }));
  }, [chosen, language, seq]);
  if (error) return html`<${RefusedCard} id="settings-templates" error=${error} />`;
  if (!data) return html`<section class="qv-card" id="settings-templates" aria-busy="true"></section>`;
  const current = data.find(x => x.id === chosen);
  const fields = [
    { name: 'enabled', label: t('settings.templates.enabled'), type: 'checkbox' },
    { name: 'subject', label: t('settings.templates.subject'), maxlength: 255 },
    { name: 'message', label: t('settings.templates.message'), type: 'textarea' },
  ];
  return html`<section class="qv-card" aria-labelledby="settings-templates-title" id="settings-templates">
    <h2 id="settings-templates-title">${t('settings.templates')}</h2>
    <div class="qv-field">
      <label for="settings-template-choice">${t('settings.templates.choose')}</label>
      <select id="settings-template-choice" value=${chosen} onChange=${e => setChosen(e.target.value)}>
        <option value="">${t('settings.templates.none')}</option>
        ${data.map(x => html`<option value=${x.id}>${x.name}</option>`)}
      </select>
    </div>
    <div class="qv-field">
      <label for="settings-template-language">${t('prefs.language')}</label>
      <select id="settings-template-language" value=${language} onChange=${e => setLanguage(e.target.value)}>
        <option value="en">English</option>
        <option value="de">Deutsch</option>
      </select>
    </div>
    ${current && current.description ? html`<p class="qv-hint" id="settings-template-description">${current.description}</p>` : null}
    ${one && one.error ? html`<${Refusal} error=${one.error} />` : null}
    ${one && one.data ? html`<div id="settings-template" data-template=${chosen} data-language=${language} data-version=${one.version}>
      <${Form} id="settings-template-form" key=${chosen + language + one.version} fields=${fields}
        initial=${{ enabled: !!one.data.enabled, subject: one.data.subject || '', message: one.data.message || '' }}
        onSubmit=${v => rest.patch('panel/mail/templates/' + encodeURIComponent(chosen) + '/' + language, v)}
        onDone=${() => { toast(t('state.saved'), 'success'); setSeq(seq + 1); }} />
      ${one.data.default && one.data.default.subject ? html`<details>
        <summary>${t('settings.templates.default')}</summary>
        <p id="settings-template-default-subject">${one.data.default.subject}</p>
        <pre class="qv-mono" id="settings-template-default-message">${one.data.default.message}</pre>
      </details>` : null}
    </div>` : null}
  </section>`;
}
