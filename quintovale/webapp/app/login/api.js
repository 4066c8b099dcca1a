// The login pages' own helpers: the start-up data, calls of the panel's
// JSON endpoints, the error texts of their answers, element building and
// the Base64 forms that security keys use.

import { bytesFromBase64, base64FromBytes, base64UrlFromBytes } from '../lib/base64.js';

export { bytesFromBase64, base64FromBytes, base64UrlFromBytes };

export const QV = window.$QV || {};
export const prefix = QV.prefix || '';

// The pages' texts come from the application's catalogues
// (i18n/<language>.json): the page's language, English for a key it lacks,
// the key itself for one English lacks too. "{name}" takes vars.name.
let english = {};
let current = {};

async function catalogue(language) {
  if (!/^[a-z]{2,3}$/.test(language)) return null;
  try {
    const r = await fetch(prefix + '/res/qv/i18n/' + language + '.json', { credentials: 'same-origin' });
    const data = r.ok ? await r.json() : null;
    return data && typeof data === 'object' ? data : null;
  } catch (e) {
    return null;
  }
}

// The language the panel chose from the browser's (its Accept-Language),
// else the browser's own; the catalogue of one the archive lacks is
// English's.
export async function loadTexts(language) {
  english = (await catalogue('en')) || {};
  current = language && language !== 'en' ? (await catalogue(language)) || english : english;
  document.documentElement.lang = current === english ? 'en' : language;
}

export function t(key, vars) {
  const own = Object.prototype.hasOwnProperty;
  let text = own.call(current, key) ? current[key] : own.call(english, key) ? english[key] : key;
  for (const [name, value] of Object.entries(vars || {})) text = text.split('{' + name + '}').join(String(value));
  return text;
}

// A call of an endpoint below /app/; the session id goes along as the
// parameter "id" when one is known. Resolves to {status, body}; body is
// null when the answer holds no JSON.
export async function call(method, path, body, id) {
  let url = prefix + '/app/' + path;
  if (id) url += (url.includes('?') ? '&' : '?') + 'id=' + encodeURIComponent(id);
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (e) {
    return { status: 0, body: { detail: t('login.unreachable') } };
  }
  let parsed = null;
  try { parsed = await response.json(); } catch (e) { parsed = null; }
  return { status: response.status, body: parsed };
}

// The text of a refusal as the panel wrote it: the problem's detail, else
// its title, else the field errors of a form.
export function errorText(answer) {
  const b = answer && answer.body;
  if (!b) return t('login.error', { status: answer ? answer.status : '' });
  if (typeof b.detail === 'string' && b.detail) return b.detail;
  if (b.detail && typeof b.detail === 'object') return Object.values(b.detail).flat().join(' ');
  if (b.errors && typeof b.errors === 'object') return Object.values(b.errors).flat().join(' ');
  if (typeof b.title === 'string') return b.title;
  return t('login.error', { status: answer.status });
}

// el('div', {class: 'x', onclick: f}, child, 'text', ...)
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function field(label, attrs) {
  const input = el('input', attrs);
  return { node: el('div', { class: 'qv-field' }, el('label', { for: attrs.id }, label), input), input };
}

// The browser's answer to a security-key request of the panel
// ({appId, challenge, keyHandles}), in the form the login expects.
export async function securityKeyAssertion(request) {
  const rpId = new URL(request.appId || location.origin).hostname;
  const options = {
    challenge: bytesFromBase64(request.challenge),
    rpId,
    userVerification: 'discouraged',
    timeout: 60000,
  };
  if (Array.isArray(request.keyHandles))
    options.allowCredentials = request.keyHandles.map(h => ({ type: 'public-key', id: bytesFromBase64(h) }));
  const credential = await navigator.credentials.get({ publicKey: options });
  return {
    rawId: base64UrlFromBytes(credential.rawId),
    authenticatorData: base64FromBytes(credential.response.authenticatorData),
    clientDataJSON: base64FromBytes(credential.response.clientDataJSON),
    signature: base64FromBytes(credential.response.signature),
    userHandle: credential.response.userHandle ? base64FromBytes(credential.response.userHandle) : '',
  };
}
