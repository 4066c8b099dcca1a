// What the forms of the hosting and server views share: lines of a
// textarea as a list, dotted field names as nested members, and a 400's
// per-field texts of array members.

export function lines(text) {
  return String(text || '').split('\n').map(s => s.trim()).filter(Boolean);
}

// {"a.b": 1} -> {"a": {"b": 1}}: the forms name nested members by dotted
// names, as the answers' per-field texts do.
export function nest(flat) {
  const out = {};
  for (const [key, value] of Object.entries(flat)) {
    const parts = key.split('.');
    let at = out;
    for (const p of parts.slice(0, -1)) at = at[p] = at[p] && typeof at[p] === 'object' ? at[p] : {};
    at[parts[parts.length - 1]] = value;
  }
  return out;
}

// A 400's texts with array members named by their index:
// {"intervals": [{"time": "…"}]} gives {"intervals.0.time": ["…"]}.
export function indexedFields(result) {
  const out = {};
  const walk = (value, at) => {
    if (value && typeof value === 'object' && !(Array.isArray(value) && value.every(v => typeof v !== 'object'))) {
      for (const [key, inner] of Object.entries(value)) walk(inner, at ? at + '.' + key : key);
    } else if (at) {
      out[at] = [].concat(value).map(String);
    }
  };
  const body = (result && result.body) || {};
  for (const part of [body.detail, body.errors]) if (part && typeof part === 'object') walk(part, '');
  return out;
}
