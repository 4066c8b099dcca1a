// The caller's news on the dashboard (GET news): the items meant for the
// list, each with its day and severity, and the pop-ups, shown one at a time
// in a dialog. An item that asks to be confirmed stays until the person
// confirms it (PATCH news/{id}); a pop-up that asks for nothing is closed for
// the rest of the session only. Titles and texts are the feed's plain text
// and are inserted as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatDay } from '../../lib/i18n.js';
import { rest, request } from '../../lib/api.js';
import { QV } from '../../lib/page.js';
import { Refusal } from '../../components/Refusal.js';

const SEVERITIES = { info: 'pending', warn: 'warn', critical: 'failed' };
const CLOSED = 'qv.newsClosed';

// Closed pop-ups are kept for this login only: the tab's storage outlives
// it, so they are kept with the login they belong to.
function thisLogin() {
  return String((QV.user && QV.user.login) || '') + '@' + String((QV.stats && QV.stats.loginTime) || '');
}

function closedPopups() {
  try {
    const v = JSON.parse(sessionStorage.getItem(CLOSED) || '{}');
    return v && v.login === thisLogin() && Array.isArray(v.ids) ? v.ids.map(String) : [];
  } catch (e) {
    return [];
  }
}

function closePopup(id) {
  const ids = closedPopups();
  if (!ids.includes(String(id)))
    sessionStorage.setItem(CLOSED, JSON.stringify({ login: thisLogin(), ids: [...ids, String(id)].slice(-200) }));
}

function severity(item) {
  return Object.prototype.hasOwnProperty.call(SEVERITIES, item.severity) ? item.severity : 'info';
}

function Severity({ item }) {
  const s = severity(item);
  return html`<span class=${'qv-badge ' + SEVERITIES[s]} data-severity=${s}>
    <span class=${'mdi ' + (s === 'info' ? 'mdi-information-outline' : 'mdi-alert-outline')} aria-hidden="true"></span>
    ${t('news.severity.' + s)}</span>`;
}

function Item({ item, onConfirm, state }) {
  const head = 'news-' + item.id;
  return html`<article class="qv-news-item" data-news=${item.id} data-severity=${severity(item)} aria-labelledby=${head}>
    <h3 id=${head}>${item.title || ''}</h3>
    <p class="qv-news-meta"><${Severity} item=${item} /> <time datetime=${item.ts || null}>${formatDay(item.ts)}</time></p>
    <p class="qv-news-text">${item.text || ''}</p>
    ${state && state.error ? html`<${Refusal} error=${state.error} />` : null}
    ${item.confirmable ? html`<div class="qv-actions"><button type="button" class="qv-button secondary" data-confirm=${item.id}
      disabled=${state && state.busy} onClick=${() => onConfirm(item)}>${t('news.confirm')}</button></div>` : null}
  </article>`;
}

function Popup({ item, onConfirm, onClose, state }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => { if (d && d.open) d.close(); };
  }, [item.id]);
  return html`<dialog ref=${ref} class="qv-dialog" id="news-popup" data-news=${item.id} aria-labelledby="news-popup-title"
      onCancel=${e => { e.preventDefault(); onClose(item); }}>
    <h2 id="news-popup-title">${item.title || ''}</h2>
    <p class="qv-news-meta"><${Severity} item=${item} /> <time datetime=${item.ts || null}>${formatDay(item.ts)}</time></p>
    <p class="qv-news-text">${item.text || ''}</p>
    ${state && state.error ? html`<${Refusal} error=${state.error} />` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" id="news-popup-close" onClick=${() => onClose(item)}>${t('action.close')}</button>
      ${item.confirmable ? html`<button type="button" class="qv-button" id="news-popup-confirm" disabled=${state && state.busy}
        onClick=${() => onConfirm(item)}>${t('news.confirm')}</button>` : null}
    </div>
  </dialog>`;
}

export function News() {
  const [result, setResult] = useState(null);
  const [items, setItems] = useState([]);
  const [states, setStates] = useState({});
  const [closed, setClosed] = useState(closedPopups);

  useEffect(() => {
    rest.get('news').then(r => {
      setResult(r);
      setItems(r.ok && Array.isArray(r.data) ? r.data.filter(i => i && i.id !== undefined) : []);
    });
  }, []);

  async function confirm(item) {
    setStates(s => ({ ...s, [item.id]: { busy: true } }));
    // The route reads no body, yet a PATCH needs one of some length.
    const r = await request('PATCH', '/api/v1/news/' + encodeURIComponent(item.id), { form: {} });
    if (r.ok) {
      setItems(list => list.filter(i => i.id !== item.id));
      setStates(s => ({ ...s, [item.id]: undefined }));
      return;
    }
    setStates(s => ({ ...s, [item.id]: { error: r.error } }));
  }

  function close(item) {
    closePopup(item.id);
    setClosed(c => [...c, String(item.id)]);
  }

  if (!result) return html`<section class="qv-card" id="news" aria-labelledby="news-title"><h2 id="news-title">${t('news.title')}</h2>
    <div aria-busy="true"></div></section>`;
  const listed = items.filter(i => i.type !== 'popup');
  const popup = items.find(i => (i.type === 'popup' || i.type === 'both') && !closed.includes(String(i.id)));
  return html`<section class="qv-card" id="news" data-ready="1" aria-labelledby="news-title">
    <h2 id="news-title">${t('news.title')}</h2>
    <${Refusal} result=${result} />
    ${result.ok && !listed.length ? html`<p class="qv-empty">${t('news.none')}</p>` : null}
    ${listed.map(item => html`<${Item} key=${item.id} item=${item} state=${states[item.id]} onConfirm=${confirm} />`)}
    ${popup ? html`<${Popup} key=${popup.id} item=${popup} state=${states[popup.id]} onConfirm=${confirm} onClose=${close} />` : null}
  </section>`;
}
