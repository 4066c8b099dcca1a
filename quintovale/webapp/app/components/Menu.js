// The menu from the navigation data: only the groups and items the server
// built for the caller's rights. Custom links open in a frame view. On a
// narrow screen the menu is folded behind the header's menu button, so that
// a phone shows the view first; following an item folds it again.
import { signal } from '@preact/signals';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { href, follow, route } from '../lib/router.js';
import { navigation } from '../lib/store.js';

function active(link) {
  const path = route.value.path;
  return link === '/' ? path === '/' : path === link || path.startsWith(link + '/');
}

export const menuOpen = signal(false);

// A custom section's title is the customer's free text (blanks, the same
// title twice): its heading is named by its place, not by its title.
function headId(group, i) {
  return group.group ? 'nav-' + group.group : 'nav-section-' + i;
}

// The menu comes after the header in the page: an opened menu takes the
// focus onto its first item, so that the keyboard does not have to pass the
// header's links to reach it.
function toggleMenu() {
  menuOpen.value = !menuOpen.value;
  if (menuOpen.value) requestAnimationFrame(() => document.querySelector('#nav a')?.focus());
}

export function MenuButton() {
  return html`<button type="button" class="qv-icon-button qv-menu-button" id="nav-toggle" aria-controls="nav"
      aria-expanded=${menuOpen.value ? 'true' : 'false'} onClick=${toggleMenu}>
    <span class=${'mdi ' + (menuOpen.value ? 'mdi-close' : 'mdi-menu')} aria-hidden="true"></span>
    <span class="qv-visually-hidden">${t('nav.label')}</span></button>`;
}

// Escape folds the open menu and gives the focus back to its button.
function onKey(e) {
  if (e.key !== 'Escape' || !menuOpen.value) return;
  menuOpen.value = false;
  document.getElementById('nav-toggle')?.focus();
}

export function Menu() {
  const groups = navigation.value.nav || [];
  return html`<nav class=${'qv-nav' + (menuOpen.value ? ' open' : '')} id="nav" aria-label=${t('nav.label')} onKeyDown=${onKey}>
    ${groups.map((group, i) => html`<div class="qv-nav-group" role="group" aria-labelledby=${headId(group, i)}>
      <h2 id=${headId(group, i)} data-group=${group.group || ''} data-section=${group.group ? null : group.title}>
        ${group.group ? t('nav.' + group.group) : group.title}</h2>
      ${(group.items || []).map(item => {
        const frame = item.type === 'iframe';
        const link = item.link || '/';
        return html`<a href=${href(link)} data-item=${item.title} class=${active(link) ? 'active' : null}
            aria-current=${active(link) ? 'page' : null}
            onClick=${e => { menuOpen.value = false; follow(e, link); }}>
          <span class=${'mdi ' + (item.icon || 'mdi-link')} aria-hidden="true"></span>
          ${frame ? item.title : t('nav.' + item.title)}</a>`;
      })}
    </div>`)}
  </nav>`;
}
