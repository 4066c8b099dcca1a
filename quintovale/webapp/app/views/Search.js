// The search across what the caller may see (/app/search).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { app } from '../lib/api.js';
import { route, navigate } from '../lib/router.js';

export function Search() {
  const q = route.value.query.q || '';
  const [text, setText] = useState(q);
  const [result, setResult] = useState(null);
  useEffect(() => {
    if (!q) { setResult(null); return; }
    let stale = false;
    app.get('search', { q }).then(r => { if (!stale) setResult(r); });
    return () => { stale = true; };
  }, [q]);
  const rows = result && result.ok ? [].concat(result.data || []) : [];
  return html`<main class="qv-main" id="search">
    <h1>${t('nav.search')}</h1>
    <form role="search" onSubmit=${e => { e.preventDefault(); navigate('/search', { q: text.trim() }); }}>
      <label for="search-text" class="qv-visually-hidden">${t('list.search')}</label>
      <input type="search" id="search-text" value=${text} onInput=${e => setText(e.target.value)} />
      <button type="submit" class="qv-button">${t('action.search')}</button>
    </form>
    ${result && !result.ok ? html`<div class="qv-error" role="alert">${result.error.text}</div>` : null}
    <ul class="qv-results" id="search-results">
      ${rows.map(r => html`<li><span class="qv-kind">${r.type || r.kind || ''}</span> ${r.name || r.title || r.label || JSON.stringify(r)}</li>`)}
      ${result && result.ok && !rows.length ? html`<li class="qv-empty">${t('list.empty')}</li>` : null}
    </ul>
  </main>`;
}
