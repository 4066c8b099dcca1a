// The caller's own settings: language, time zone, the activity alert, and
// the password change (the current password, then the new one twice).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { app } from '../lib/api.js';
import { Form } from '../components/Form.js';
import { toast } from '../lib/store.js';
import { can } from '../lib/store.js';

export function Preferences() {
  const [prefs, setPrefs] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    app.get('preferences', { show: 'timezones' }).then(r => (r.ok ? setPrefs(r.data) : setError(r.error)));
  }, []);
  if (error) return html`<main class="qv-main" id="preferences"><div class="qv-error" role="alert">${error.text}</div></main>`;
  if (!prefs) return html`<main class="qv-main" id="preferences" aria-busy="true"></main>`;
  const zones = (prefs.timezones || []).map(z => ({ value: z.code || z.name, label: z.name + (z.offset ? ' (' + z.offset + ')' : '') }));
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
  </main>`;
}
