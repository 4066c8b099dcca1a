// A refusal or failure as the person reads it: one alert box holding the
// panel's own text, after the view's lead where it has one. It takes an
// API result (shown only when it failed), an API error, or a text of the
// view's own.
import { html } from '../lib/html.js';

export function Refusal({ result, error, text, id, status, lead, as }) {
  if (result) {
    if (result.ok) return null;
    error = result.error;
    status = status ?? result.status;
  }
  if (!error && !text) return null;
  const Tag = as || 'div';
  return html`<${Tag} class="qv-error" role="alert" id=${id || null} data-status=${status ?? (error && error.status) ?? null}>${
    lead ? lead + ' ' : ''}${error ? error.text : text}</${Tag}>`;
}
