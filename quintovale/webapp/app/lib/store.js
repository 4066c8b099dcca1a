// State shared by the shell and the views: the navigation data (rights
// tokens, menu), refreshed from /app/perm when the server says the rights
// changed, and the toasts.
import { signal } from '@preact/signals';
import { QV } from './page.js';
import { app } from './api.js';

export const navigation = signal({ perm: QV.perm || [], nav: QV.nav || [] });

// One request at a time: pushes that arrive while one runs ask for one
// more afterwards, not one each (a burst of changes is one refresh).
let refreshing = null;
let again = false;

export function refreshNavigation() {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      again = false;
      const r = await app.get('perm');
      if (r.ok && r.data) navigation.value = r.data;
    } while (again);
  })().finally(() => { refreshing = null; });
  return refreshing;
}

export function can(token) {
  return (navigation.value.perm || []).includes(token);
}

// Whether the caller's menu holds that item (its rights give it): a view
// asks for what belongs to another view only where the caller has that one.
export function inMenu(item) {
  return (navigation.value.nav || []).some(g => (g.items || []).some(i => i.title === item));
}

export const toasts = signal([]);
let toastId = 0;
const toastTimers = new Map();

// How long a toast stands unless it is replaced or dismissed first.
function showFor(id, ms) {
  clearTimeout(toastTimers.get(id));
  toastTimers.set(id, setTimeout(() => dismissToast(id), ms));
}

// kind: "success" | "error" | "info". `hold`: the toast says that work is
// under way and stands until its outcome replaces it (updateToast), at most
// that many milliseconds. Answers the toast's id.
export function toast(text, kind = 'info', hold = 0) {
  const id = ++toastId;
  toasts.value = [...toasts.value, { id, text, kind }];
  showFor(id, hold || (kind === 'error' ? 10000 : 4000));
  return id;
}

// The toast's text and kind replaced in place, then shown as long as a new
// toast of that kind. Nothing when it is gone (dismissed by the person, or
// its time ran out): what replaces it is not shown on its own.
export function updateToast(id, text, kind) {
  if (!toasts.value.some(x => x.id === id)) return;
  toasts.value = toasts.value.map(x => (x.id === id ? { id, text, kind } : x));
  showFor(id, kind === 'error' ? 10000 : 4000);
}

export function dismissToast(id) {
  clearTimeout(toastTimers.get(id));
  toastTimers.delete(id);
  toasts.value = toasts.value.filter(x => x.id !== id);
}
