// The caller's API keys. The browser draws a new key's 40 characters
// (the server stores what the client chose, and never hands it out again);
// it is shown once, from this view's memory only, and forgotten when the
// view is left.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app } from '../../lib/api.js';
import { Form } from '../../components/Form.js';
import { Confirm } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { Refusal } from '../../components/Refusal.js';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

function newKey() {
  // 62 letters: rejection keeps every character equally likely.
  const out = [];
  while (out.length < 40) {
    const bytes = crypto.getRandomValues(new Uint8Array(64));
    for (const b of bytes) if (b < 248 && out.length < 40) out.push(ALPHABET[b % 62]);
  }
  return out.join('');
}

const RIGHTS = [['read', 2], ['create', 1], ['update', 4], ['delete', 8]];

async function create(values) {
  const key = newKey();
  let perms = 0;
  for (const [name, bit] of RIGHTS) if (values[name]) perms |= bit;
  const body = { name: values.name, key, perms };
  if (values.ips) body.ips = values.ips.split(/[\s,]+/).filter(Boolean);
  const r = await app.post('apikeys', body);
  return r.ok ? { ...r, key } : r;
}

export function ApiKeys() {
  const [keys, setKeys] = useState(null);
  const [error, setError] = useState(null);
  const [secret, setSecret] = useState(null);
  const [removing, setRemoving] = useState(null);

  async function refresh() {
    const r = await app.get('apikeys');
    if (r.ok) setKeys(r.data || []); else setError(r.error);
  }
  useEffect(() => { refresh(); return () => setSecret(null); }, []);

  async function remove() {
    const r = await app.del('apikeys/' + encodeURIComponent(removing.id));
    setRemoving(null);
    if (!r.ok) toast(r.error.text, 'error'); else refresh();
  }

  return html`<main class="qv-main" id="apikeys">
    <h1>${t('nav.apikeys')}</h1>
    ${error ? html`<${Refusal} error=${error} />` : null}
    ${secret ? html`<section class="qv-card" id="apikey-secret" aria-labelledby="apikey-secret-title">
      <h2 id="apikey-secret-title">${t('apikeys.secret')}</h2>
      <p>${t('apikeys.secretOnce')}</p>
      <code class="qv-mono" id="apikey-value">${secret}</code>
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setSecret(null)}>${t('action.close')}</button></div>
    </section>` : null}
    <section class="qv-card" aria-labelledby="apikey-new">
      <h2 id="apikey-new">${t('apikeys.new')}</h2>
      <${Form} id="apikey-form" submitLabel=${t('action.create')}
        fields=${[{ name: 'name', label: t('field.name'), maxlength: 16, required: true },
          ...RIGHTS.map(([name]) => ({ name, label: t('apikeys.right.' + name), type: 'checkbox' })),
          { name: 'ips', label: t('apikeys.ips'), hint: t('apikeys.ipsHint') }]}
        initial=${{ read: true }}
        onSubmit=${create}
        onDone=${r => { setSecret(r.key); refresh(); }} />
    </section>
    <table class="qv-table" id="apikey-list">
      <thead><tr><th scope="col">${t('field.name')}</th><th scope="col">${t('apikeys.lastUse')}</th><th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
      <tbody>
        ${(keys || []).map(k => html`<tr data-key=${k.id}><td>${k.name}</td><td>${k.lastTs || t('apikeys.unused')}</td>
          <td><button type="button" class="qv-icon-button" aria-label=${t('apikeys.remove', { name: k.name })}
            onClick=${() => setRemoving(k)}><span class="mdi mdi-delete" aria-hidden="true"></span></button></td></tr>`)}
        ${keys && !keys.length ? html`<tr><td colspan="3" class="qv-empty">${t('list.empty')}</td></tr>` : null}
      </tbody>
    </table>
    ${removing ? html`<${Confirm} title=${t('apikeys.remove', { name: removing.name })}
      onConfirm=${remove} onCancel=${() => setRemoving(null)} />` : null}
  </main>`;
}
