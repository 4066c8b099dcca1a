// Small pieces the hosting and server views share: an object's delivery
// state as a badge, a link that stays in the page, an answer's refusal, and
// lines of a textarea as a list.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { href, follow, route } from '../../lib/router.js';
import { restAs } from '../../lib/api.js';
import { can } from '../../lib/store.js';
import { Pending } from '../../components/Pending.js';
import { Refusal } from '../../components/Refusal.js';

// The states objects report while their agent works ("creating",
// "updating", "deleting", "notCreated", …) are pending; "error" is a failure
// with the agent's text; "ok" shows nothing.
const DONE = ['ok', 'done', 'finished', 'active', 'valid'];
const FAILED = ['error', 'failed'];

// Whether an object's state still waits for its agent.
export function waiting(status) {
  return !!status && !DONE.includes(status) && !FAILED.includes(status);
}

// The panel pushes agents' answers only to those who see the servers: a
// view of objects that wait for their agent asks again while they wait,
// after 2 s at first and at most every 30 s (an agent may be away for
// long). The number grows with each turn.
export function useWhileWaiting(active) {
  const [tick, setTick] = useState(0);
  const [delay, setDelay] = useState(2000);
  useEffect(() => {
    if (!active) { setDelay(2000); return undefined; }
    const timer = setTimeout(() => { setTick(x => x + 1); setDelay(d => Math.min(d * 2, 30000)); }, delay);
    return () => clearTimeout(timer);
  }, [active, tick]);
  return tick;
}

export function objectState(status, text) {
  if (!status || DONE.includes(status)) return null;
  if (FAILED.includes(status)) return html`<${Pending} state="failed" text=${text || ''} />`;
  return html`<span class="qv-states" data-object-state=${status}><${Pending} state="pending" /> <span class="qv-note">${
    t('objectState.' + status) !== 'objectState.' + status ? t('objectState.' + status) : status}</span>${
    text ? html` <span class="qv-note">${text}</span>` : null}</span>`;
}

export function link(to, text, query) {
  return html`<a href=${href(to, query)} onClick=${e => follow(e, to, query)}>${text}</a>`;
}


export function lines(text) {
  return String(text || '').split('\n').map(s => s.trim()).filter(Boolean);
}

// A loading or refused page of a view, with the view's own id so that a
// test (or a person's bookmark) finds where it is.
export function pageState(id, result) {
  if (!result) return html`<main class="qv-main" id=${id} aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id=${id}><${Refusal} result=${result} /></main>`;
  return null;
}

// {"a.b": 1} -> {"a": {"b": 1}}: the forms name nested members by dotted
// names, as the answers' per-field texts do.
export function nest(flat) {
  const out = {};
  for (const [key, value] of Object.entries(flat)) {
    const parts = key.split('.');
    let at = out;
    for (const p of parts.slice(0, -1)) at = at[p] = at[p] && typeof at[p] === 'object' ? at[p] : {};
    at[parts[parts.length - 1]] = value;
  }
  return out;
}

export function meter(used, total, label) {
  if (total === undefined || total === null || total <= 0) return html`<span class="qv-note">${used ?? ''}</span>`;
  const value = Math.min(Number(used) || 0, total);
  return html`<span class="qv-quota"><meter min="0" max=${total} value=${value} high=${total * 0.9} aria-label=${label}></meter>
    <span>${t('quota.of', { used: Number(used) || 0, total })}</span></span>`;
}

// A 400's texts with array members named by their index:
// {"intervals": [{"time": "…"}]} gives {"intervals.0.time": ["…"]}.
export function indexedFields(result) {
  const out = {};
  const walk = (value, at) => {
    if (value && typeof value === 'object' && !(Array.isArray(value) && value.every(v => typeof v !== 'object'))) {
      for (const [key, inner] of Object.entries(value)) walk(inner, at ? at + '.' + key : key);
    } else if (at) {
      out[at] = [].concat(value).map(String);
    }
  };
  const body = (result && result.body) || {};
  for (const part of [body.detail, body.errors]) if (part && typeof part === 'object') walk(part, '');
  return out;
}

// Who made an event: the user, and who really acted when someone acted as
// that user (an administrator for its customer).
export function actor(e) {
  if (!e || !e.user) return '';
  return e.realUser && e.realUser !== e.user ? t('events.actedBy', { user: e.user, real: e.realUser }) : e.user;
}

// The lists of a caller who manages customers show every customer's objects
// below it too ("show=customers"), each row marked with its customer.
export function listScope() {
  return can('customers') ? { show: 'customers' } : undefined;
}

// A row's customer ("[C200] Example Ltd"); empty for the caller's own.
export function customerOf(row) {
  const c = row && row.customer;
  if (!c || typeof c !== 'object') return '';
  return (c.cid ? '[' + c.cid + ']' : '') + (c.contact ? (c.cid ? ' ' : '') + c.contact : '');
}

// The address query that opens another customer's object as that
// customer's main user ("?as=<login>"): the object's page reads and
// changes it acting as that user, which only the customer's own rights
// allow for much of it.
export function actingQuery(row) {
  const c = row && row.customer;
  return c && typeof c === 'object' && c.user ? { as: c.user } : undefined;
}

// The REST client of an object's page: acting as the user its address
// names, or the caller's own.
export function pageRest() {
  return restAs((route.value.query || {}).as || '');
}
