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

// kind: "success" | "error" | "info"
export function toast(text, kind = 'info') {
  const id = ++toastId;
  toasts.value = [...toasts.value, { id, text, kind }];
  setTimeout(() => { toasts.value = toasts.value.filter(x => x.id !== id); }, kind === 'error' ? 10000 : 4000);
}

export function dismissToast(id) {
  toasts.value = toasts.value.filter(x => x.id !== id);
}
