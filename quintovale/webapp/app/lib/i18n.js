// Every text the application shows is a key of a translation catalogue:
// i18n/<language>.json in the resource archive, one flat object of key to
// text. A language is added by adding its file; a key missing from it falls
// back to English, and one missing there too shows as the key itself.
// "{name}" in a text is replaced by the value given for name. A text with a
// number {count} may have a form per plural category of the language
// ("list.count.one" beside "list.count"), chosen by Intl.PluralRules.
// Times are shown in the person's language and time zone (formatTime).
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

function lookup(key) {
  return Object.prototype.hasOwnProperty.call(current, key) ? current[key]
    : Object.prototype.hasOwnProperty.call(english, key) ? english[key] : undefined;
}

function pluralKey(key, count) {
  if (typeof count !== 'number') return key;
  let category = 'other';
  try {
    category = new Intl.PluralRules(language).select(count);
  } catch (e) { /* a language Intl lacks counts as "other" */ }
  const own = key + '.' + category;
  return lookup(own) !== undefined ? own : key;
}

export function t(key, vars) {
  const chosen = vars ? pluralKey(key, vars.count) : key;
  let text = lookup(chosen) ?? key;
  if (vars)
    text = text.replace(/\{([a-zA-Z0-9_]+)\}/g, (all, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : all);
  return text;
}

// The person's time zone is the one of their preferences, as the page
// brings it; a zone the browser does not know leaves the browser's own.
let zone;
export function setTimeZone(name) {
  zone = undefined;
  if (typeof name !== 'string' || !name) return;
  try {
    new Intl.DateTimeFormat('en', { timeZone: name });
    zone = name;
  } catch (e) { /* unknown to this browser */ }
}

// A time the panel sends (ISO 8601 text, or seconds since 1970), in the
// person's language and zone; `dateOnly` leaves the hour out. What is no
// time at all is shown as it came.
export function formatTime(value, dateOnly) {
  if (value === null || value === undefined || value === '') return '';
  // "+0000" is ISO 8601's basic form of the offset, which Date does not read.
  const d = typeof value === 'number' ? new Date(value * 1000)
    : new Date(String(value).replace(/([+-]\d\d)(\d\d)$/, '$1:$2'));
  if (Number.isNaN(d.getTime())) return String(value);
  const style = dateOnly ? { dateStyle: 'medium' } : { dateStyle: 'short', timeStyle: 'short' };
  return d.toLocaleString(language, zone ? { ...style, timeZone: zone } : style);
}

// A calendar day the panel names as "YYYY-MM-DD" (a news item's day): the
// same day in every zone, so it is not read as a moment at midnight UTC,
// which west of Greenwich would show the day before.
export function formatDay(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(value ?? ''));
  if (!m) return formatTime(value, true);
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.toLocaleDateString(language, { dateStyle: 'medium', timeZone: 'UTC' });
}
