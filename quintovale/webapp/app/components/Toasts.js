import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { toasts, dismissToast } from '../lib/store.js';

export function Toasts() {
  return html`<div class="qv-toasts" aria-live="polite" role="status">
    ${toasts.value.map(x => html`<div class=${'qv-toast ' + x.kind} data-kind=${x.kind}>
      <span>${x.text}</span>
      <button type="button" class="qv-icon-button" aria-label=${t('action.dismiss')} onClick=${() => dismissToast(x.id)}>
        <span class="mdi mdi-close" aria-hidden="true"></span></button>
    </div>`)}
  </div>`;
}
