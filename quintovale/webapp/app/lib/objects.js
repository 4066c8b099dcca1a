// The hosting and server objects as the views read them: whether one
// still waits for its agent, whose it is, and the REST client of an
// object's page.
import { useEffect, useState } from 'preact/hooks';
import { t } from './i18n.js';
import { route } from './router.js';
import { restAs } from './api.js';
import { can } from './store.js';

// The states objects report while their agent works ("creating",
// "updating", "deleting", "notCreated", …) are pending; "error" is a failure
// with the agent's text; "ok" shows nothing.
const DONE = ['ok', 'done', 'finished', 'active', 'valid'];
const FAILED = ['error', 'failed'];

export function isDone(status) {
  return !status || DONE.includes(status);
}

export function isFailed(status) {
  return FAILED.includes(status);
}

// Whether an object's state still waits for its agent.
export function waiting(status) {
  return !isDone(status) && !isFailed(status);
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

// The address query of another customer's contract. One the caller sold
// to its own customer ("editable": the caller owns it) it reads and
// changes itself below that customer ("?customer="; its limits are the
// caller's to grant, not the customer's), and opens its web space's tools
// acting as the customer's main user ("?as="), whose files they are. One
// further down the tree (a reseller's customer's) is its reseller's to
// grant, and the route below a customer reaches only the caller's own
// customers: the page opens it acting as its customer's main user, as
// every other object of that customer.
export function contractQuery(row) {
  const c = row && row.customer;
  if (!c || typeof c !== 'object' || !c.cid || !row.editable) return actingQuery(row);
  return c.user ? { customer: c.cid, as: c.user } : { customer: c.cid };
}

// The REST client of an object's page: acting as the user its address
// names, or the caller's own.
export function pageRest() {
  return restAs((route.value.query || {}).as || '');
}
