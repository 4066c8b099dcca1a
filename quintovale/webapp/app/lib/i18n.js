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

// The wall clock of an instant in the person's zone, as numbers.
function wallClock(ms) {
  const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit',
    day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' }).formatToParts(new Date(ms));
  return Object.fromEntries(parts.map(x => [x.type, Number(x.value)]));
}

// The zone's offset from UTC at an instant, in minutes.
function offsetAt(ms) {
  const p = wallClock(ms);
  return Math.round((Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) - Math.floor(ms / 1000) * 1000) / 60000);
}

// The last second of a calendar day ("YYYY-MM-DD") in the person's zone,
// as RFC 3339 text with that zone's offset on that day (a change to
// summer time during the day is taken into account); null for no day.
export function endOfDayInZone(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day ?? ''));
  if (!m) return null;
  const wall = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59);
  // The offset at the wall time read as UTC is a first guess; the offset
  // at the instant that guess gives is the one that holds there.
  const offset = offsetAt(wall - offsetAt(wall) * 60000);
  const abs = Math.abs(offset);
  const pad = n => String(n).padStart(2, '0');
  return m[0] + 'T23:59:59' + (offset < 0 ? '-' : '+') + pad(Math.floor(abs / 60)) + ':' + pad(abs % 60);
}

// The calendar day ("YYYY-MM-DD") of a time the panel sends, in the
// person's zone; '' for none.
export function dayInZone(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = new Date(String(value).replace(/([+-]\d\d)(\d\d)$/, '$1:$2'));
  if (Number.isNaN(d.getTime())) return '';
  const p = wallClock(d.getTime());
  const pad = n => String(n).padStart(2, '0');
  return p.year + '-' + pad(p.month) + '-' + pad(p.day);
}
