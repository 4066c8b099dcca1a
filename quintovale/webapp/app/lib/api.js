// The one client of the panel's endpoints: the web app's JSON endpoints
// below /app/ and the REST API below /api/v1, both with the session id
// beside the session cookie, as the endpoints require.
//
// Every call resolves (never rejects) to a Result: {ok, status, data, count}
// or, when refused, {ok: false, status, error} with error an ApiError. Views
// branch on the value instead of catching.
import { QV, prefix } from './page.js';
import { lang, t } from './i18n.js';

export class ApiError {
  constructor(status, text, fields) {
    this.status = status;
    this.text = text;
    // Per-field texts of a 400 answer: {field: [text, ...]}.
    this.fields = fields || {};
  }
  // The panel cannot do it now (most often: the server's agent is not
  // connected); its text says why, and trying later may succeed.
  get unavailable() {
    return this.status === 503;
  }
}

let sessionCheck = null;
// The login page says why the session ended from what this page kept of
// the refusal (see js/login.js).
const ENDED = 'qv.sessionEnded';

// A 401 or 403 may mean that the session is gone or only that this one
// request lacks a right. Only the first case leaves the application, and only
// once: the session is asked for, and the person is sent to the login page
// when it is no longer valid, with the reason the panel gave for its end.
function refused(status) {
  if (status !== 401 && status !== 403) return;
  checkSession();
}

// Also when the live connection closes: the session's end may be why.
export function checkSession() {
  if (sessionCheck) return;
  sessionCheck = fetch(url('/app/session'), { credentials: 'same-origin', headers: { Accept: 'application/json' } })
    .then(r => {
      if (r.status !== 401) {
        sessionCheck = null;
        return;
      }
      const ended = (r.headers.get('X-Session-Ended') || '').split(' ');
      if (ended[0]) sessionStorage.setItem(ENDED, JSON.stringify({ reason: ended[0], address: ended[1] || '' }));
      location.assign(prefix + '/login');
    })
    .catch(() => { sessionCheck = null; });
}

export function url(path, query) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query || {}))
    if (value !== undefined && value !== null && value !== '') params.set(key, String(value));
  if (QV.id) params.set('id', QV.id);
  const qs = params.toString();
  return prefix + path + (qs ? (path.includes('?') ? '&' : '?') + qs : '');
}

// A 400's detail may nest ({"user": {"login": "Invalid input"}}): its
// texts are kept under dotted names ("user.login"). A list of texts is one
// field's; a list of objects has one member per item sent, by its index,
// and null for an item without a refusal ({"dns": {"rr": [null, {"ttl":
// "…"}]}} gives "dns.rr.1.ttl").
function flatten(value, prefix, out) {
  if (value === null || value === undefined) return out;
  const items = Array.isArray(value) && value.some(v => v !== null && typeof v === 'object');
  if (items || (typeof value === 'object' && !Array.isArray(value))) {
    for (const [key, inner] of Object.entries(value)) flatten(inner, prefix ? prefix + '.' + key : key, out);
  } else if (prefix) {
    out[prefix] = [].concat(value).map(String);
  }
  return out;
}

export function errorOf(status, body) {
  if (!body) return new ApiError(status, status ? t('error.status', { status }) : t('error.unreachable'));
  let fields = {};
  let text = '';
  if (body.detail && typeof body.detail === 'object') fields = flatten(body.detail, '', {});
  else if (typeof body.detail === 'string') text = body.detail;
  if (body.errors && typeof body.errors === 'object') fields = { ...fields, ...flatten(body.errors, '', {}) };
  if (!text && typeof body.error === 'string') text = body.error;
  if (!text && typeof body.message === 'string') text = body.message;
  if (!text) text = Object.values(fields).flat().join(' ');
  if (!text && typeof body.title === 'string') text = body.title;
  return new ApiError(status, text || t('error.status', { status }), fields);
}

// `form` sends its members as an HTML form's body, for the routes that read
// their parameters from one (a PATCH needs a body of some kind). `as`: the
// login of a customer's user below the caller's, whom the request acts as
// (X-User-Name): the panel checks that the caller may. `signal` aborts the
// request (a newer one replaced it): the answer is then {aborted: true} and
// nothing else, so that a view drops it without showing a refusal.
// The header that makes a request act as another user (a customer's main
// user, for its provider); none for the caller's own.
export function actingHeaders(as) {
  return as ? { 'X-User-Name': as } : {};
}

export async function request(method, path, { body, query, form, as, signal } = {}) {
  // The panel's refusals without a text of their own come in the page's
  // language, not the browser's.
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json', 'Accept-Language': lang() } };
  Object.assign(init.headers, actingHeaders(as));
  if (signal) init.signal = signal;
  if (form !== undefined) {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(form))
      if (value !== undefined && value !== null) params.set(key, String(value));
    init.headers['Content-Type'] = 'application/x-www-form-urlencoded';
    init.body = params.toString();
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url(path, query), init);
  } catch (e) {
    if (signal && signal.aborted) return { ok: false, status: 0, aborted: true };
    return { ok: false, status: 0, error: errorOf(0, null) };
  }
  let parsed = null;
  if (response.status !== 204) {
    try { parsed = await response.json(); } catch (e) { parsed = null; }
  }
  if (signal && signal.aborted) return { ok: false, status: 0, aborted: true };
  if (response.ok && (!parsed || parsed.success !== false))
    return { ok: true, status: response.status, data: parsed ? parsed.data : null, count: parsed ? parsed.count : undefined, body: parsed };
  refused(response.status);
  return { ok: false, status: response.status, error: errorOf(response.status, parsed), body: parsed };
}

// /app/<path>
export const app = {
  get: (path, query) => request('GET', '/app/' + path, { query }),
  post: (path, body) => request('POST', '/app/' + path, { body }),
  patch: (path, body) => request('PATCH', '/app/' + path, { body }),
  del: path => request('DELETE', '/app/' + path),
};

// /api/v1/<path>
export const rest = {
  get: (path, query, signal) => request('GET', '/api/v1/' + path, { query, signal }),
  post: (path, body) => request('POST', '/api/v1/' + path, { body }),
  put: (path, body) => request('PUT', '/api/v1/' + path, { body }),
  patch: (path, body) => request('PATCH', '/api/v1/' + path, { body }),
  del: (path, query) => request('DELETE', '/api/v1/' + path, { query }),
};

// The REST API acting as a customer's user (`login`, see request); the
// caller's own when login is empty. A view that shows another customer's
// object changes it through this, so that the person never has to.
export function restAs(login) {
  if (!login) return rest;
  return {
    get: (path, query, signal) => request('GET', '/api/v1/' + path, { query, as: login, signal }),
    post: (path, body) => request('POST', '/api/v1/' + path, { body, as: login }),
    put: (path, body) => request('PUT', '/api/v1/' + path, { body, as: login }),
    patch: (path, body) => request('PATCH', '/api/v1/' + path, { body, as: login }),
    del: (path, query) => request('DELETE', '/api/v1/' + path, { query, as: login }),
  };
}

// A route that answers a stream of bytes, not the JSON envelope (a log file
// followed as it grows): every piece is handed to onText as it arrives, so
// the page never holds more than its reader keeps. Resolves when the stream
// ends or `signal` aborts it, to {ok, status} or the refusal as request()
// gives it; a connection that drops in the middle is a failure.
export async function streamText(path, query, onText, signal, as) {
  let response;
  try {
    response = await fetch(url('/api/v1/' + path, query), { credentials: 'same-origin', signal, headers: actingHeaders(as) });
  } catch (e) {
    if (signal && signal.aborted) return { ok: true, status: 0, aborted: true };
    return { ok: false, status: 0, error: errorOf(0, null) };
  }
  if (!response.ok) {
    let parsed = null;
    try { parsed = await response.json(); } catch (e) { parsed = null; }
    refused(response.status);
    return { ok: false, status: response.status, error: errorOf(response.status, parsed), body: parsed };
  }
  const decoder = new TextDecoder('utf-8');
  try {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      onText(decoder.decode(value, { stream: true }));
    }
  } catch (e) {
    if (signal && signal.aborted) return { ok: true, status: response.status, aborted: true };
    return { ok: false, status: 0, error: errorOf(0, null) };
  }
  onText(decoder.decode());
  return { ok: true, status: response.status };
}
