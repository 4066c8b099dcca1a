// The header's notifications: what the page data's "notifications" holds for
// this person (a server they manage whose agent is away, ...), behind a bell
// that says how many there are. Title and hint come translated from the
// panel and are inserted as text; a notification's path is a view of this
// application and is followed within the page.
import { signal } from '@preact/signals';
import { html } from '../lib/html.js';
import { t, formatTime } from '../lib/i18n.js';
import { QV } from '../lib/page.js';
import { href, follow } from '../lib/router.js';

const open = signal(false);

// Only paths of this application: one that leaves it ("//host", a scheme)
// is not a link.
function appPath(path) {
  return typeof path === 'string' && /^\/(?!\/)[^\s\\]*$/.test(path) ? path : null;
}

function list() {
  return Array.isArray(QV.notifications) ? QV.notifications.filter(n => n && typeof n === 'object') : [];
}

function onKey(e) {
  if (e.key !== 'Escape' || !open.value) return;
  open.value = false;
  document.getElementById('notify-toggle')?.focus();
}

function Entry({ n }) {
  const path = appPath(n.path);
  const title = String(n.title || '');
  return html`<li data-key=${n.key || ''} data-class=${n.class || ''}>
    <span class=${'mdi ' + (n.class === 'server' ? 'mdi-server-off' : 'mdi-bell-outline')} aria-hidden="true"></span>
    <span>
      ${path ? html`<a href=${href(path)} onClick=${e => { open.value = false; follow(e, path); }}>${title}</a>` : html`<strong>${title}</strong>`}
      ${n.name ? html`<span class="qv-hint" data-name>${n.name}</span>` : null}
      ${n.hint ? html`<span class="qv-hint">${n.hint}</span>` : null}
      ${n.ts ? html`<span class="qv-hint">${formatTime(n.ts)}</span>` : null}
    </span>
  </li>`;
}

export function Notifications() {
  const items = list();
  const label = items.length ? t('notify.count', { count: items.length }) : t('notify.none');
  return html`<span class="qv-notify" onKeyDown=${onKey}>
    <button type="button" class="qv-icon-button" id="notify-toggle" aria-controls="notify-panel"
        aria-expanded=${open.value ? 'true' : 'false'} onClick=${() => { open.value = !open.value; }}>
      <span class=${'mdi ' + (items.length ? 'mdi-bell-ring-outline' : 'mdi-bell-outline')} aria-hidden="true"></span>
      <span class="qv-visually-hidden">${label}</span>
      ${items.length ? html`<span class="qv-notify-count" aria-hidden="true">${items.length}</span>` : null}
    </button>
    ${open.value ? html`<div class="qv-notify-panel" id="notify-panel" role="region" aria-labelledby="notify-title">
      <h2 id="notify-title">${t('notify.title')}</h2>
      ${items.length ? html`<ul>${items.map(n => html`<${Entry} key=${n.key} n=${n} />`)}</ul>`
        : html`<p class="qv-empty">${t('notify.none')}</p>`}
    </div>` : null}
  </span>`;
}
