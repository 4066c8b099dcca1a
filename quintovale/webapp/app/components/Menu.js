// The menu from the navigation data: only the groups and items the server
// built for the caller's rights. Custom links open in a frame view.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { href, follow, route } from '../lib/router.js';
import { navigation } from '../lib/store.js';

function active(link) {
  const path = route.value.path;
  return link === '/' ? path === '/' : path === link || path.startsWith(link + '/');
}

export function Menu() {
  const groups = navigation.value.nav || [];
  return html`<nav class="qv-nav" id="nav" aria-label=${t('nav.label')}>
    ${groups.map(group => html`<div class="qv-nav-group" role="group" aria-labelledby=${'nav-' + (group.group || group.title)}>
      <h2 id=${'nav-' + (group.group || group.title)} data-group=${group.group || ''}>
        ${group.group ? t('nav.' + group.group) : group.title}</h2>
      ${(group.items || []).map(item => {
        const frame = item.type === 'iframe';
        const link = item.link || '/';
        return html`<a href=${href(link)} data-item=${item.title} class=${active(link) ? 'active' : null}
            aria-current=${active(link) ? 'page' : null}
            onClick=${e => follow(e, link)}>
          <span class=${'mdi ' + (item.icon || 'mdi-link')} aria-hidden="true"></span>
          ${frame ? item.title : t('nav.' + item.title)}</a>`;
      })}
    </div>`)}
  </nav>`;
}
