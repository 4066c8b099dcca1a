// A path that names no view and no menu item of the person's.
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';

export function NotFound() {
  return html`<main class="qv-main" id="not-found">
    <h1>${t('error.notFoundTitle')}</h1>
    <p>${t('error.notFound')}</p>
  </main>`;
}
