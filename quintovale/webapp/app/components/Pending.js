// The delivery state of an object whose change goes to an agent: pending
// until the agent's answer arrives, then done or the agent's failure text.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';

export function Pending({ state, text }) {
  if (!state || state === 'done' || state === 'ok') return null;
  const failed = state === 'failed' || state === 'error';
  return html`<span class=${'qv-badge ' + (failed ? 'failed' : 'pending')} data-state=${state}
      title=${failed && text ? text : null}>
    <span class=${'mdi ' + (failed ? 'mdi-alert-circle-outline' : 'mdi-timer-sand')} aria-hidden="true"></span>
    ${failed ? t('state.failed') : t('state.pending')}${failed && text ? ': ' + text : ''}</span>`;
}

// An object as the lists and routes answer it: "error" (the agent's text,
// present only when the agent refused the last change) wins over
// "pending" (the change still waits for the agent's answer).
export function deliveryState(obj) {
  if (obj && typeof obj.error === 'string') return 'failed';
  return obj && obj.pending ? 'pending' : 'done';
}

export function Delivery({ of }) {
  return html`<${Pending} state=${deliveryState(of)} text=${of && typeof of.error === 'string' ? of.error : ''} />`;
}
