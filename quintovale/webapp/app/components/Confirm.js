// A confirmation in a modal <dialog>: the browser keeps the focus inside it
// and Escape cancels. `items` lists what the removal takes along or what a
// 409 answer named.
import { useEffect, useRef } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';

export function Confirm({ title, text, items, confirmLabel, onConfirm, onCancel, busy }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => { if (d && d.open) d.close(); };
  }, []);
  return html`<dialog ref=${ref} class="qv-dialog" aria-labelledby="confirm-title" onCancel=${e => { e.preventDefault(); onCancel(); }}>
    <h2 id="confirm-title">${title}</h2>
    ${text ? html`<p>${text}</p>` : null}
    ${items && items.length ? html`<ul class="qv-confirm-items">${items.map(x => html`<li>${x}</li>`)}</ul>` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button>
      <button type="button" class="qv-button danger" id="confirm-yes" disabled=${busy} onClick=${onConfirm}>
        ${confirmLabel || t('action.remove')}</button>
    </div>
  </dialog>`;
}
