// An object's delivery state as a badge, a link that stays in the page, a
// loading or refused page, and a quota meter: the small pieces the hosting
// and server views draw alike.
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { href, follow } from '../lib/router.js';
import { isDone, isFailed } from '../lib/objects.js';
import { Pending } from './Pending.js';
import { Refusal } from './Refusal.js';

export function objectState(status, text) {
  if (isDone(status)) return null;
  if (isFailed(status)) return html`<${Pending} state="failed" text=${text || ''} />`;
  return html`<span class="qv-states" data-object-state=${status}><${Pending} state="pending" /> <span class="qv-note">${
    t('objectState.' + status) !== 'objectState.' + status ? t('objectState.' + status) : status}</span>${
    text ? html` <span class="qv-note">${text}</span>` : null}</span>`;
}

export function link(to, text, query) {
  return html`<a href=${href(to, query)} onClick=${e => follow(e, to, query)}>${text}</a>`;
}

// A loading or refused page of a view, with the view's own id so that a
// test (or a person's bookmark) finds where it is.
export function pageState(id, result) {
  if (!result) return html`<main class="qv-main" id=${id} aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id=${id}><${Refusal} result=${result} /></main>`;
  return null;
}

export function meter(used, total, label) {
  if (total === undefined || total === null || total <= 0) return html`<span class="qv-note">${used ?? ''}</span>`;
  const value = Math.min(Number(used) || 0, total);
  return html`<span class="qv-quota"><meter min="0" max=${total} value=${value} high=${total * 0.9} aria-label=${label}></meter>
    <span>${t('quota.of', { used: Number(used) || 0, total })}</span></span>`;
}
