// What the web space's page and its tabs share: the tabs' paths, links
// in the page, refusals and the contract's limits as a person reads them.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { href, follow } from '../../../lib/router.js';
import { Refusal } from '../../../components/Refusal.js';

export function tabPath(account, tab) {
  const base = '/webspace/' + encodeURIComponent(account);
  return tab === 'overview' ? base : base + '/' + tab;
}

export function link(to, text, attrs) {
  return html`<a href=${href(to)} onClick=${e => follow(e, to)} ...${attrs || {}}>${text}</a>`;
}

export function failure(error) {
  return html`<${Refusal} error=${error} />`;
}

export function mib(value) {
  if (value === undefined || value === null) return '';
  return Number(value) < 0 ? t('webspace.unlimited') : t('webspace.mib', { value });
}

export function limit(value) {
  if (value === undefined || value === null) return t('webspace.none');
  return Number(value) < 0 ? t('webspace.unlimited') : String(value);
}

// A host of a domain by its full name.
export function hostName(h, domain) {
  return h.host ? h.host + '.' + domain : domain;
}
