// The search across what the caller may see: contracts and domains
// (/app/search), and the mailboxes whose address matches (the mailbox
// list's own search) for a caller whose menu has mail or who sees its
// customers' mailboxes (the provider's menu has no mail of its own).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app, rest } from '../../lib/api.js';
import { route, navigate, href } from '../../lib/router.js';
import { Refusal } from '../../components/Refusal.js';
import { inMenu, can } from '../../lib/store.js';
import { listScope, actingQuery } from '../../lib/objects.js';

const MAILBOXES_SHOWN = 5;


export function Search() {
  const q = route.value.query.q || '';
  const [text, setText] = useState(q);
  // Each answer is kept with the text it answers: until the new text's
  // answers are in, the page says it is not ready rather than showing the
  // last text's matches as this one's.
  const [found, setResult] = useState(null);
  const [mailFound, setMail] = useState(null);
  const result = found && found.q === q ? found.r : null;
  const mail = mailFound && mailFound.q === q ? mailFound.r : null;
  const withMail = inMenu('mail') || can('customers');
  useEffect(() => {
    if (!q) { setResult(null); setMail(null); return; }
    let stale = false;
    setMail(null);
    app.get('search', { q }).then(r => { if (!stale) setResult({ q, r }); });
    // The list searches names and domains one by one: a whole address is
    // looked up by its name and kept where all of it matches.
    const at = q.indexOf('@');
    const whole = m => (m.name + '@' + m.domain).toLowerCase().includes(q.toLowerCase());
    if (withMail)
      rest.get('mailboxes', { ...(listScope() || {}), search: at > 0 ? q.slice(0, at) : q,
        count: at > 0 ? 100 : MAILBOXES_SHOWN, sort: 'address,asc' }).then(r => {
        if (stale) return;
        if (!r.ok || !Array.isArray(r.data)) { setMail({ q, r: { data: [], count: 0 } }); return; }
        if (at <= 0) { setMail({ q, r }); return; }
        const kept = r.data.filter(whole);
        setMail({ q, r: { data: kept.slice(0, MAILBOXES_SHOWN), count: kept.length } });
      });
    return () => { stale = true; };
  }, [q]);
  // The answer is a list of groups (contracts, domains), each with its
  // matches and their number; a group with more matches than shown pages
  // on by itself (t=<kind>&o=<offset>).
  const groups = result && result.ok ? [].concat(result.data || []).filter(g => g && typeof g === 'object') : [];
  const ready = !q || (result && (mail || !withMail));
  return html`<main class="qv-main" id="search" data-ready=${ready ? '1' : null} data-query=${ready ? q : null}>
    <h1>${t('nav.search')}</h1>
    <form role="search" onSubmit=${e => { e.preventDefault(); navigate('/search', { q: text.trim() }); }}>
      <label for="search-text" class="qv-visually-hidden">${t('list.search')}</label>
      <input type="search" id="search-text" value=${text} onInput=${e => setText(e.target.value)} />
      <button type="submit" class="qv-button">${t('action.search')}</button>
    </form>
    ${result && !result.ok ? html`<${Refusal} error=${result.error} />` : null}
    <div id="search-results">
      ${groups.map(g => html`<${Group} key=${g.type} group=${g} q=${q} />`)}
      ${mail && mail.data.length ? html`<${Mailboxes} found=${mail} q=${q} />` : null}
      ${result && result.ok && !groups.length && (!mail || !mail.data.length) ? html`<p class="qv-empty">${t('list.empty')}</p>` : null}
    </div>
  </main>`;
}

// The panel's links name the older pages ("/accounts/edit/<name>",
// "/customers/edit/<number>/accounts/edit/<name>", "/domains/edit/<zone>/
// subdomain/<host>"): the views that show the same object. A match of a
// customer below opens acting as its main user ("user"), at any depth.
function viewOf(kind, item) {
  const name = item.text || '';
  const below = /^\/customers\/edit\/([^/]+)\//.exec(item.link || '');
  const query = item.user ? { as: item.user } : below ? { customer: decodeURIComponent(below[1]) } : undefined;
  if (kind === 'domains') {
    // A host's match opens its zone.
    const zone = /\/domains\/edit\/([^/]+)\/subdomain\//.exec(item.link || '');
    return { path: '/domains/' + encodeURIComponent(zone ? decodeURIComponent(zone[1]) : name), query };
  }
  // A contract below opens as the list of contracts opens it: below its
  // customer when the caller sold it (its limits are the caller's to
  // grant), else acting as its customer's main user.
  const contract = below && item.editable ? { customer: decodeURIComponent(below[1]), ...(item.user ? { as: item.user } : {}) } : query;
  return { path: '/accounts/' + encodeURIComponent(name), query: contract };
}

function Group({ group, q }) {
  const [items, setItems] = useState(group.data || []);
  const [busy, setBusy] = useState(false);
  const total = group.results ?? items.length;
  async function more() {
    setBusy(true);
    const r = await app.get('search', { q, t: group.type, o: items.length });
    setBusy(false);
    if (r.ok && r.data) setItems([...items, ...(r.data.data || [])]);
  }
  const title = t('search.kind.' + group.type) === 'search.kind.' + group.type ? group.title || group.type : t('search.kind.' + group.type);
  return html`<section class="qv-card" data-kind=${group.type} aria-labelledby=${'search-' + group.type}>
    <h2 id=${'search-' + group.type}>${title} <span class="qv-count">(${total})</span></h2>
    <ul class="qv-results">
      ${items.map(item => {
        const to = viewOf(group.type, item);
        return html`<li data-name=${item.text}><a href=${href(to.path, to.query)}
          onClick=${e => { e.preventDefault(); navigate(to.path, to.query); }}>${item.text}</a>${item.extra ? ' ' + item.extra : ''}</li>`;
      })}
    </ul>
    ${items.length < total ? html`<button type="button" class="qv-button secondary" disabled=${busy} onClick=${more}>${t('search.more')}</button>` : null}
  </section>`;
}

// The matching mailboxes, the first few; the mail view shows them all.
function Mailboxes({ found, q }) {
  const total = found.count ?? found.data.length;
  return html`<section class="qv-card" data-kind="mailboxes" aria-labelledby="search-mailboxes">
    <h2 id="search-mailboxes">${t('search.kind.mailboxes')} <span class="qv-count">(${total})</span></h2>
    <ul class="qv-results">
      ${found.data.map(m => {
        const address = m.name + '@' + m.domain;
        const to = '/mail/' + encodeURIComponent(address);
        return html`<li data-name=${address}><a href=${href(to, actingQuery(m))}
          onClick=${e => { e.preventDefault(); navigate(to, actingQuery(m)); }}>${address}</a></li>`;
      })}
    </ul>
    ${found.data.length < total ? html`<a class="qv-button secondary" href=${href('/mail', { search: q })}
      onClick=${e => { e.preventDefault(); navigate('/mail', { search: q }); }}>${t('search.allMailboxes')}</a>` : null}
  </section>`;
}
