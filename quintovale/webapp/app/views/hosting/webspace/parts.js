// What the web space's page and its tabs share: the tabs' paths, links
// in the page, refusals and the contract's limits as a person reads them.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { href, follow, route } from '../../../lib/router.js';
import { Refusal } from '../../../components/Refusal.js';
import { pageRest } from '../../../lib/objects.js';

// A customer's web space, opened by an administrator or reseller, is
// worked on as the customer's main user ("?as=" of the address, kept from
// tab to tab): its cron jobs, FTP accounts and files come with the
// customer's contract, not with the caller's. Each call asks as the page's
// address says at that moment.
export function actingLogin() {
  return (route.value.query || {}).as || '';
}

export const rest = {
  get: (...args) => pageRest().get(...args),
  post: (...args) => pageRest().post(...args),
  put: (...args) => pageRest().put(...args),
  patch: (...args) => pageRest().patch(...args),
  del: (...args) => pageRest().del(...args),
};

function acting() {
  const as = actingLogin();
  return as ? { as } : undefined;
}

export function tabPath(account, tab) {
  const base = '/webspace/' + encodeURIComponent(account);
  return tab === 'overview' ? base : base + '/' + tab;
}

export function link(to, text, attrs) {
  const query = acting();
  return html`<a href=${href(to, query)} onClick=${e => follow(e, to, query)} ...${attrs || {}}>${text}</a>`;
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
