// A menu item whose view this build of the application does not have yet:
// said as such, never shown as an empty success.
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';

export function NotBuilt({ title }) {
  return html`<main class="qv-main" id="not-built">
    <h1>${title}</h1>
    <p class="qv-notice" role="status">${t('error.viewNotInBuild')}</p>
  </main>`;
}

export function NotFound() {
  return html`<main class="qv-main" id="not-found">
    <h1>${t('error.notFoundTitle')}</h1>
    <p>${t('error.notFound')}</p>
  </main>`;
}
