// The caller's own security keys and passkeys: list, register through the
// browser's WebAuthn, delete, and whether the login requires one. Every
// change asks for the password again; the field is emptied after each use.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app } from '../../lib/api.js';
import { QV } from '../../lib/page.js';
import { bytesFromBase64, base64FromBytes, base64UrlFromBytes } from '../../lib/base64.js';

async function createCredential(challenge) {
  const user = QV.user || {};
  return navigator.credentials.create({ publicKey: {
    challenge: bytesFromBase64(challenge.challenge),
    rp: { name: 'Quintovale', id: location.hostname },
    user: { id: bytesFromBase64(challenge.userId), name: user.login || 'user', displayName: user.name || 'user' },
    pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
    authenticatorSelection: { residentKey: 'preferred', userVerification: 'preferred' },
    attestation: 'none', timeout: 60000 } });
}

export function SecurityKeys() {
  const [keys, setKeys] = useState(null);
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [required, setRequired] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);

  async function refresh() {
    const r = await app.get('auth/webauthn');
    if (!r.ok) { setError(r.error.text); return; }
    setKeys(r.data || []);
  }
  useEffect(() => { refresh(); }, []);

  async function remove(key) {
    setError('');
    const r = await app.patch('auth/webauthn', { password, del: [key.id] });
    setPassword('');
    if (!r.ok) setError(r.error.text); else refresh();
  }

  async function register(e) {
    e.preventDefault();
    setError('');
    setSaved(false);
    const body = { name, password };
    setPassword('');
    const first = await app.post('auth/webauthn', body);
    if (!first.ok) { setError(first.error.text); return; }
    let credential;
    try {
      credential = await createCredential(first.data);
    } catch (err) {
      setError(t('keys.noAnswer'));
      return;
    }
    body.credentials = {
      type: credential.type,
      rawId: base64UrlFromBytes(credential.rawId),
      clientDataJSON: base64FromBytes(credential.response.clientDataJSON),
      attestationObject: base64FromBytes(credential.response.attestationObject),
      attachment: credential.authenticatorAttachment || 'cross-platform',
    };
    const second = await app.post('auth/webauthn', body);
    if (!second.ok) { setError(second.error.text); return; }
    setName('');
    refresh();
  }

  async function save() {
    setError('');
    const r = await app.patch('auth/webauthn', { password, required });
    setPassword('');
    if (!r.ok) setError(r.error.text); else setSaved(true);
  }

  return html`<section class="qv-card" id="security-keys" aria-labelledby="security-keys-title">
    <h2 id="security-keys-title">${t('keys.title')}</h2>
    <ul id="key-list" class="qv-checklist">
      ${(keys || []).map(key => html`<li class="qv-key" data-name=${key.name}>
        <span class="mdi mdi-key-variant" aria-hidden="true"></span>${key.name}
        <button type="button" class="qv-button secondary" data-key=${key.id} onClick=${() => remove(key)}>${t('action.delete')}</button>
      </li>`)}
      ${keys && !keys.length ? html`<li id="no-keys">${t('keys.none')}</li>` : null}
    </ul>
    <form id="key-form" onSubmit=${register}>
      <div class="qv-field"><label for="key-name">${t('keys.name')}</label>
        <input id="key-name" maxlength="64" value=${name} onInput=${e => setName(e.target.value)} /></div>
      <div class="qv-field"><label for="key-password">${t('keys.password')}</label>
        <input id="key-password" type="password" autocomplete="current-password" value=${password}
          onInput=${e => setPassword(e.target.value)} /></div>
      <div class="qv-error" id="key-error" role="alert">${error}${saved ? html`<span class="qv-notice" id="key-saved">${t('state.saved')}</span>` : null}</div>
      <button class="qv-button" id="key-add" type="submit">${t('keys.register')}</button>
    </form>
    <div class="qv-actions">
      <label for="key-required"><input type="checkbox" id="key-required" checked=${required}
        onChange=${e => setRequired(e.target.checked)} /> ${t('keys.required')}</label>
      <button class="qv-button secondary" id="key-save" type="button" onClick=${save}>${t('action.save')}</button>
    </div>
  </section>`;
}
