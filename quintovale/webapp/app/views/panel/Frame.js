// A custom menu link: its address, taken from the navigation data the server
// built (never from the page's own address), opens in a frame. The page's
// frame sources were set by the server to exactly the custom links' origins
// when the page was loaded: a link added since then (in the settings view)
// would be refused by the browser, so the page is loaded afresh once, and
// its new frame sources take the link in.
import { useEffect } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { QV } from '../../lib/page.js';

function originOf(address) {
  try { return new URL(address).origin; } catch (e) { return null; }
}

// The origins the page was loaded with, from the navigation data it came with.
const allowed = new Set((QV.nav || []).flatMap(g => (g.items || []))
  .filter(i => i.type === 'iframe').map(i => originOf(i.url)).filter(Boolean));

export function Frame({ item }) {
  const safe = /^https?:\/\//i.test(item.url || '') ? item.url : 'about:blank';
  const origin = safe === 'about:blank' ? null : originOf(safe);
  // Once per origin and tab: a page that still lacks it must not reload forever.
  const key = 'qv.frameReload.' + origin;
  const reload = origin !== null && !allowed.has(origin) && !sessionStorage.getItem(key);
  useEffect(() => {
    if (!reload) return;
    sessionStorage.setItem(key, '1');
    window.location.reload();
  }, [reload, key]);
  return html`<main class="qv-main qv-frame" id="frame">
    <h1 class="qv-visually-hidden">${item.title}</h1>
    ${reload ? null : html`<iframe src=${safe} title=${item.title} referrerpolicy="same-origin"></iframe>`}
  </main>`;
}
