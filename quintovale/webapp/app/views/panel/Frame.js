// A custom menu link: its address, taken from the navigation data the server
// built (never from the page's own address), opens in a frame. The page's
// frame sources were set by the server to exactly the custom links' origins.
import { html } from '../../lib/html.js';

export function Frame({ item }) {
  const safe = /^https?:\/\//i.test(item.url || '') ? item.url : 'about:blank';
  return html`<main class="qv-main qv-frame" id="frame">
    <h1 class="qv-visually-hidden">${item.title}</h1>
    <iframe src=${safe} title=${item.title} referrerpolicy="same-origin"></iframe>
  </main>`;
}
