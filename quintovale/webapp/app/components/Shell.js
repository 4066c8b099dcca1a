// The frame around every view: the header with the user, the "acting as"
// bar of an administrator working as another user, the menu, the toasts.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { app } from '../lib/api.js';
import { QV, prefix } from '../lib/page.js';
import { href, follow, route } from '../lib/router.js';
import { Menu, MenuButton } from './Menu.js';
import { Toasts } from './Toasts.js';
import { Notifications } from './Notifications.js';
import { actBack } from '../lib/acting.js';
import { connected } from '../lib/live.js';

async function logout() {
  const r = await app.post('logout', { id: QV.id });
  const exit = r.ok && r.data && r.data.exitUrl;
  location.assign(exit || prefix + '/login');
}

function ActingBar({ user }) {
  return html`<div class="qv-acting" id="acting-bar" role="status">
    <span class="mdi mdi-account-switch" aria-hidden="true"></span>
    <span>${t('acting.as', { user: user.name || user.login, admin: user.admin.name || user.admin.login })}</span>
    <button type="button" class="qv-button secondary" id="acting-back" onClick=${actBack}>${t('acting.back')}</button>
  </div>`;
}

// A page opened for another customer's object reads and changes it as that
// customer's user ("?as=<login>", see pageRest): said above the page, since
// what the person does there is booked to that user.
function ActingFor({ login }) {
  return html`<p class="qv-notice" id="acting-for" role="status">
    <span class="mdi mdi-account-switch" aria-hidden="true"></span> ${t('acting.for', { user: login })}</p>`;
}

export function Shell({ children }) {
  const user = QV.user || {};
  const as = (route.value.query || {}).as || '';
  return html`<div class="qv-shell">
    <a class="qv-skip" href="#content">${t('nav.skip')}</a>
    <header class="qv-header">
      <${MenuButton} />
      <a class="qv-brand" href=${href('/')} onClick=${e => follow(e, '/')}>Quintovale</a>
      <a class="qv-header-search" href=${href('/search')} onClick=${e => follow(e, '/search')}>
        <span class="mdi mdi-magnify" aria-hidden="true"></span><span class="qv-visually-hidden">${t('nav.search')}</span></a>
      <span class="qv-live" id="live-state" data-connected=${connected.value ? '1' : '0'}
          title=${connected.value ? t('live.on') : t('live.off')}>
        <span class=${'mdi ' + (connected.value ? 'mdi-lan-connect' : 'mdi-lan-disconnect')} aria-hidden="true"></span>
        <span class="qv-visually-hidden">${connected.value ? t('live.on') : t('live.off')}</span></span>
      ${QV.notifications ? html`<${Notifications} />` : null}
      <span class="qv-user">
        <span class="mdi mdi-account-circle" aria-hidden="true"></span>
        <span id="user-name">${user.name || user.login}</span>
        ${user.admin ? html`<span id="acting">(${user.admin.login})</span>` : null}
        <a href=${href('/preferences')} onClick=${e => follow(e, '/preferences')} class="qv-button secondary" id="open-preferences">${t('nav.preferences')}</a>
        <a href=${href('/apikeys')} onClick=${e => follow(e, '/apikeys')} class="qv-button secondary">${t('nav.apikeys')}</a>
        <button class="qv-button" id="logout" type="button" onClick=${logout}>
          <span class="mdi mdi-logout" aria-hidden="true"></span> ${t('action.logout')}</button>
      </span>
    </header>
    ${user.admin ? html`<${ActingBar} user=${user} />` : null}
    <${Menu} />
    <div id="content" class="qv-content">${as ? html`<${ActingFor} login=${as} />` : null}${children}</div>
    <${Toasts} />
  </div>`;
}
