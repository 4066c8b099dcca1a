// Every text the application shows is a key of a translation catalogue:
// i18n/<language>.json in the resource archive, one flat object of key to
// text. A language is added by adding its file; a key missing from it falls
// back to English, and one missing there too shows as the key itself.
// "{name}" in a text is replaced by the value given for name.
import { prefix } from './page.js';

let english = {};
let current = {};
let language = 'en';

async function fetchCatalogue(lang) {
  if (!/^[a-z]{2,3}(-[A-Za-z]{2,4})?$/.test(lang)) return null;
  try {
    const r = await fetch(prefix + '/res/qv/i18n/' + lang + '.json', { credentials: 'same-origin' });
    if (!r.ok) return null;
    const data = await r.json();
    return data && typeof data === 'object' ? data : null;
  } catch (e) {
    return null;
  }
}

export async function loadCatalogues(lang) {
  english = (await fetchCatalogue('en')) || {};
  current = english;
  language = 'en';
  if (lang && lang !== 'en') {
    const other = await fetchCatalogue(lang);
    if (other) {
      current = other;
      language = lang;
    }
  }
  document.documentElement.lang = language;
}

export function lang() {
  return language;
}

export function t(key, vars) {
  let text = Object.prototype.hasOwnProperty.call(current, key) ? current[key]
    : Object.prototype.hasOwnProperty.call(english, key) ? english[key] : key;
  if (vars)
    text = text.replace(/\{([a-zA-Z0-9_]+)\}/g, (all, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : all);
  return text;
}
