// The caller's own settings: language, time zone, the activity alert, and
// the password change (the current password, then the new one twice).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app } from '../../lib/api.js';
import { Form } from '../../components/Form.js';
import { toast } from '../../lib/store.js';
import { can } from '../../lib/store.js';
import { QV } from '../../lib/page.js';
import { Refusal } from '../../components/Refusal.js';

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// 16 characters of 5 random bits: the 80-bit secret the panel's one-time
// codes are made from. Drawn here, shown once, and sent with the first code
// it makes.
function newOtpSecret() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, b => BASE32[b & 31]).join('');
}

// One-time codes of one's own login: switched on with a code the
// authenticator made from the secret shown here, switched off with the
// password alone.
function OneTimeCodes({ prefs, onChanged }) {
  const [secret, setSecret] = useState(null);
  const enabled = !!(prefs.otp && prefs.otp.enabled);
  const login = (QV.user || {}).login || 'user';
  if (enabled)
    return html`<section class="qv-card" aria-labelledby="prefs-otp" id="otp">
      <h2 id="prefs-otp">${t('prefs.otp')}</h2>
      <p id="otp-state" data-enabled="1">${t('prefs.otpOn')}${prefs.otp.description ? ' (' + prefs.otp.description + ')' : ''}</p>
      <${Form} id="otp-off-form" submitLabel=${t('prefs.otpSwitchOff')}
        fields=${[{ name: 'password', label: t('prefs.currentPassword'), type: 'password', autocomplete: 'current-password', required: true }]}
        onSubmit=${v => app.patch('preferences', { password: v.password, otp: { enabled: false } })}
        onDone=${() => { toast(t('prefs.otpOff'), 'success'); onChanged(); }} />
    </section>`;
  return html`<section class="qv-card" aria-labelledby="prefs-otp" id="otp">
    <h2 id="prefs-otp">${t('prefs.otp')}</h2>
    <p id="otp-state" data-enabled="0">${t('prefs.otpNone')}</p>
    ${secret ? html`<div>
      <p>${t('prefs.otpSecretHint')}</p>
      <code class="qv-mono" id="otp-secret">${secret}</code>
      <p class="qv-hint">otpauth://totp/Quintovale:${encodeURIComponent(login)}?secret=${secret}&issuer=Quintovale</p>
      <${Form} id="otp-form" submitLabel=${t('prefs.otpSwitchOn')}
        fields=${[{ name: 'code', label: t('prefs.otpCode'), maxlength: 6, required: true, autocomplete: 'one-time-code' },
          { name: 'description', label: t('prefs.otpDescription'), maxlength: 50 },
          { name: 'password', label: t('prefs.currentPassword'), type: 'password', autocomplete: 'current-password', required: true }]}
        onSubmit=${v => app.patch('preferences', { password: v.password,
          otp: { enabled: true, secret, code: v.code, description: v.description || '' } })
          .then(r => { if (!r.ok) for (const [k, x] of Object.entries(r.error.fields)) if (k.startsWith('otp.')) r.error.fields[k.slice(4)] = x; return r; })}
        onDone=${() => { setSecret(null); toast(t('prefs.otpOnDone'), 'success'); onChanged(); }} />
    </div>` : html`<button type="button" class="qv-button" id="otp-start" onClick=${() => setSecret(newOtpSecret())}>${t('prefs.otpStart')}</button>`}
  </section>`;
}

export function Preferences() {
  const [prefs, setPrefs] = useState(null);
  const [error, setError] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    app.get('preferences', { show: 'timezones' }).then(r => (r.ok ? setPrefs(r.data) : setError(r.error)));
  }, [reload]);
  if (error) return html`<main class="qv-main" id="preferences"><${Refusal} error=${error} /></main>`;
  if (!prefs) return html`<main class="qv-main" id="preferences" aria-busy="true"></main>`;
  // The panel knows a zone by its name; the abbreviation only helps to find it.
  const zones = (prefs.timezones || []).map(z => ({ value: z.name, label: z.name + (z.code ? ' (' + z.code + ')' : '') }));
  const general = [
    { name: 'language', label: t('prefs.language'), type: 'select', options: [{ value: 'en', label: 'English' }, { value: 'de', label: 'Deutsch' }] },
    zones.length ? { name: 'timezone', label: t('prefs.timezone'), type: 'select', options: zones }
      : { name: 'timezone', label: t('prefs.timezone'), maxlength: 50 },
    { name: 'activityAlert', label: t('prefs.activityAlert'), type: 'checkbox' },
  ];
  return html`<main class="qv-main" id="preferences">
    <h1>${t('nav.preferences')}</h1>
    <section class="qv-card" aria-labelledby="prefs-general">
      <h2 id="prefs-general">${t('prefs.general')}</h2>
      <${Form} id="prefs-form" fields=${general}
        initial=${{ language: prefs.language, timezone: prefs.timezone, activityAlert: !!prefs.activityAlert }}
        onSubmit=${v => app.patch('preferences', v)} onDone=${() => toast(t('state.saved'), 'success')} />
    </section>
    ${can('password') ? html`<section class="qv-card" aria-labelledby="prefs-password">
      <h2 id="prefs-password">${t('prefs.password')}</h2>
      <${Form} id="password-form" submitLabel=${t('prefs.changePassword')}
        fields=${[{ name: 'password', label: t('prefs.currentPassword'), type: 'password', autocomplete: 'current-password', required: true },
          { name: 'newPassword', label: t('prefs.newPassword'), type: 'password', required: true },
          { name: 'repeat', label: t('prefs.repeatPassword'), type: 'password', required: true }]}
        onSubmit=${v => (v.newPassword !== v.repeat
          ? Promise.resolve({ ok: false, error: { text: t('prefs.mismatch'), fields: { repeat: [t('prefs.mismatch')] } } })
          : app.patch('preferences', { password: v.password, newPassword: v.newPassword }))}
        onDone=${() => toast(t('prefs.passwordChanged'), 'success')} />
    </section>` : null}
    ${can('password') ? html`<${OneTimeCodes} prefs=${prefs} onChanged=${() => setReload(reload + 1)} />` : null}
  </main>`;
}
