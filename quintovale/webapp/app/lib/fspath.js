// A place in a web space as the file routes take it: a list of names below
// the web space's root. Names come from listings and from what a person
// types; none of them is ever read as a path of its own: a listed name that
// holds "/", or is "." or "..", is refused here instead of becoming a step
// up or a step into another folder. Only pathOf() turns the list into the
// "path" parameter, and the API client puts that into the query string.

// Why a name cannot stand for an entry, or null when it can.
export function nameProblem(name) {
  if (typeof name !== 'string' || name === '') return 'files.name.empty';
  if (name === '.' || name === '..') return 'files.name.dots';
  if (name.includes('/')) return 'files.name.slash';
  if (name.includes('\0')) return 'files.name.nul';
  return null;
}

export function isName(name) {
  return nameProblem(name) === null;
}

export function pathOf(names) {
  for (const n of names) if (!isName(n)) throw new Error('not a file name');
  return '/' + names.join('/');
}

export function child(names, name) {
  if (!isName(name)) throw new Error('not a file name');
  return [...names, name];
}

// A folder a person types for a move or a copy ("/htdocs/old"): split at
// its slashes, empty steps dropped; null when a step is "." or "..", so
// that the typed text cannot climb out of the place it names.
export function typedFolder(text) {
  const names = String(text).split('/').filter(n => n !== '');
  return names.every(isName) ? names : null;
}

// Control characters of a name as visible signs (a newline as "␊"), so
// that a name shows as the one line it is in the listing.
export function shownName(name) {
  // eslint-disable-next-line no-control-regex -- the control characters are what it finds
  return String(name).replace(/[\u0000-\u001f\u007f]/g, c => (c === '\u007f' ? '\u2421' : String.fromCharCode(0x2400 + c.charCodeAt(0))));
}
