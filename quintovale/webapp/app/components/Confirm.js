// A confirmation in a modal <dialog>: the browser keeps the focus inside it
// and Escape cancels. `items` lists what the removal takes along or what a
// 409 answer named; `children` is a choice the removal asks for first.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';

export function Confirm({ title, text, items, confirmLabel, onConfirm, onCancel, busy, children }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => { if (d && d.open) d.close(); };
  }, []);
  return html`<dialog ref=${ref} class="qv-dialog" aria-labelledby="confirm-title" onCancel=${e => { e.preventDefault(); onCancel(); }}>
    <h2 id="confirm-title">${title}</h2>
    ${text ? html`<p>${text}</p>` : null}
    ${children || null}
    ${items && items.length ? html`<ul class="qv-confirm-items">${items.map(x => html`<li>${x}</li>`)}</ul>` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button>
      <button type="button" class="qv-button danger" id="confirm-yes" disabled=${busy} onClick=${onConfirm}>
        ${confirmLabel || t('action.remove')}</button>
    </div>
  </dialog>`;
}

// What a 409 answer's "data" names, as lines: {"domains": ["a", "b"]} gives
// "domains: a, b"; `labels` names the keys in the person's language.
function namedItems(data, labels) {
  if (!data || typeof data !== 'object') return [];
  if (Array.isArray(data)) return data.map(x => (typeof x === 'object' ? JSON.stringify(x) : String(x)));
  return Object.entries(data).map(([k, v]) => ((labels && labels[k]) || k) + ': ' + [].concat(v).map(x =>
    (x && typeof x === 'object' ? x.name || JSON.stringify(x) : String(x))).join(', '));
}

// A removal the server may want confirmed: the first DELETE either removes
// or answers 409 with what goes along ("resolve": "confirm"); that list is
// shown, and only the person's confirmation sends "confirm=true".
export function ConfirmedRemoval({ remove, title, onDone, onCancel, labels, children }) {
  const [state, setState] = useState({ step: 'asking' });
  async function first() {
    setState({ step: 'sending' });
    const r = await remove(false);
    if (r.ok) { onDone(r); return; }
    if (r.status === 409 && r.body && r.body.resolve === 'confirm') {
      setState({ step: 'confirm', text: r.error.text, items: namedItems(r.body.data, labels) });
      return;
    }
    setState({ step: 'failed', error: r.error });
  }
  async function confirmed() {
    setState(s => ({ ...s, step: 'sending' }));
    const r = await remove(true);
    if (r.ok) onDone(r);
    else setState({ step: 'failed', error: r.error });
  }
  if (state.step === 'failed')
    return html`<${Confirm} title=${title} text=${state.error.text} items=${namedItems(state.error.fields)}
      confirmLabel=${t('action.close')} onConfirm=${onCancel} onCancel=${onCancel} />`;
  if (state.step === 'confirm' || (state.step === 'sending' && state.items))
    return html`<${Confirm} title=${title} text=${state.text} items=${state.items} busy=${state.step === 'sending'}
      onConfirm=${confirmed} onCancel=${onCancel} />`;
  return html`<${Confirm} title=${title} text=${t('confirm.removeText')} busy=${state.step === 'sending'}
    onConfirm=${first} onCancel=${onCancel}>${children}<//>`;
}
