// The application's paths are the page's own (everything under the URL
// prefix is the application page, which keeps the session id in "id"), so a
// view can be bookmarked and reloaded. Navigation is history.pushState plus
// a signal that the shell draws from.
import { signal } from '@preact/signals';
import { QV, prefix } from './page.js';

let seq = 0;

// seq grows with every navigation, so that a view followed to again (a menu
// item clicked twice) starts afresh.
function current() {
  seq += 1;
  let path = location.pathname;
  if (prefix && path.startsWith(prefix)) path = path.slice(prefix.length);
  if (!path) path = '/';
  const query = Object.fromEntries(new URLSearchParams(location.search));
  delete query.id;
  return { path, query, seq };
}

export const route = signal(current());

// The address of an application path, with the session id the page needs.
export function href(path, query) {
  const params = new URLSearchParams(query || {});
  if (QV.id) params.set('id', QV.id);
  return prefix + path + '?' + params.toString();
}

export function navigate(path, query, replace) {
  const to = href(path, query);
  if (replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  route.value = current();
  window.scrollTo(0, 0);
}

window.addEventListener('popstate', () => {
  route.value = current();
});

// A click on an application link stays in the page; modified clicks (a new
// tab) keep the browser's own behaviour.
export function follow(event, path, query) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey)
    return;
  event.preventDefault();
  navigate(path, query);
}

// Matches "/customers/:id" against "/customers/5" → {id: "5"}, else null.
export function match(pattern, path) {
  const p = pattern.split('/').filter(Boolean);
  const s = path.split('/').filter(Boolean);
  if (p.length !== s.length) return null;
  const params = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i].startsWith(':')) params[p[i].slice(1)] = decodeURIComponent(s[i]);
    else if (p[i] !== s[i]) return null;
  }
  return params;
}
