// A collection of a web space's objects with create, change and remove,
// and the table of a route that answers its whole list at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Refusal } from './Refusal.js';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { List, cellLabel } from './List.js';
import { Form } from './Form.js';
import { ConfirmedRemoval } from './Confirm.js';
import { Delivery, Pending } from './Pending.js';
import { changes } from '../lib/live.js';
import { dismissToast, toast, updateToast } from '../lib/store.js';

// What a 400 answer names goes to the form's fields; `rename` maps the
// answer's keys to the form's where they differ.
export function renamed(result, rename) {
  if (result.ok || !rename) return result;
  result.error.fields = Object.fromEntries(Object.entries(result.error.fields).map(([k, v]) => [rename[k] || k, v]));
  return result;
}

// `rowName` names a row to a person where its key is an id of the panel's.
// `api`: the client that reads the rows (the page's acting one), else `rest`.
// `createdText`: the toast after a creation where no server carries it out.
// `formNote`: what the form of a stored row shows above its fields (how
// the row fares), as its line in the table does.
// `delivered`: the rows carry the state of a server's work on them
// ("pending", "error": rowState); the toast of a creation or change then
// follows that work and says once it is done, or the server's refusal.
export function Collection({ id, title, path, columns, rowKey, rowName = rowKey, paged, fields, initial, create, update, remove, removable, editable,
  onChanged, newLabel, removeTitle, params, api, createdText, formNote, delivered }) {
  const [editing, setEditing] = useState(null); // null, 'new' or a row
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  const asked = useRef(0);
  const rows = useRef([]);
  // The change whose work the toast follows: its toast, the reload whose
  // rows first show it, and the refusals the rows showed before it.
  const following = useRef(null);
  // A page that was left says nothing more of its work.
  useEffect(() => () => { if (following.current) dismissToast(following.current.toast); }, []);
  // A removal is not followed: the lists leave out what is being removed,
  // so no row could show the server's work on it; nor is a change that
  // sent nothing (no answer's status), which no server works on.
  const done = (text, followed) => {
    setEditing(null);
    asked.current += 1;
    if (following.current) dismissToast(following.current.toast);
    following.current = null;
    if (delivered && followed) {
      // Stands while the server works, at most two minutes.
      const refusals = new Map(rows.current.filter(r => typeof r.error === 'string').map(r => [rowKey(r), r.error]));
      following.current = { toast: toast(text, 'success', 120000), reload: asked.current, refusals };
    } else toast(text, 'success');
    setReload(asked.current);
    onChanged();
  };
  // The rows of a read asked with that reload: once none waits for the
  // server, the toast says how its work ended.
  const seen = (fresh, at) => {
    rows.current = fresh;
    const f = following.current;
    if (!f || at < f.reload) return;
    // A row seen without its refusal since the change (waiting again, the
    // change's own) counts as refused anew when its refusal comes back.
    for (const r of fresh) if (typeof r.error !== 'string') f.refusals.delete(rowKey(r));
    if (fresh.some(r => r.pending && typeof r.error !== 'string')) return;
    following.current = null;
    const refused = fresh.find(r => typeof r.error === 'string' && f.refusals.get(rowKey(r)) !== r.error);
    if (refused) updateToast(f.toast, t('webspace.refused', { reason: refused.error || t('state.failed') }), 'error');
    else updateToast(f.toast, t('webspace.carriedOut'), 'success');
  };
  const actions = {
    key: '_actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`,
    render: row => html`<span class="qv-row-actions">
      ${update && (!editable || editable(row)) ? html`<button type="button" class="qv-icon-button" data-edit=${rowKey(row)}
        aria-label=${t('webspace.changeOne', { name: rowName(row) })} onClick=${() => setEditing(row)}>
        <span class="mdi mdi-pencil" aria-hidden="true"></span></button>` : null}
      ${remove && (!removable || removable(row)) ? html`<button type="button" class="qv-icon-button" data-remove=${rowKey(row)}
        aria-label=${t('webspace.removeOne', { name: rowName(row) })} onClick=${() => setRemoving(row)}>
        <span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}
    </span>`,
  };
  const all = [...columns, actions];
  const add = create ? html`<button type="button" class="qv-button" id=${id + '-new'} onClick=${() => setEditing('new')}>
    <span class="mdi mdi-plus" aria-hidden="true"></span> ${newLabel}</button>` : null;
  const row = editing === 'new' ? null : editing;
  return html`<section class="qv-card" aria-labelledby=${id + '-title'}>
    <h2 id=${id + '-title'}>${title}</h2>
    ${paged
      ? html`<${List} id=${id + '-list'} path=${path} columns=${all} rowKey=${rowKey} reload=${reload} live=${true} actions=${add} params=${params} api=${api}
          onRows=${seen} />`
      : html`<${Table} id=${id + '-list'} path=${path} columns=${all} rowKey=${rowKey} reload=${reload} actions=${add} api=${api} onRows=${seen} />`}
    ${editing ? html`<section class="qv-card" aria-labelledby=${id + '-form-heading'}>
      <h3 id=${id + '-form-heading'}>${row ? t('webspace.changeOne', { name: rowName(row) }) : newLabel}</h3>
      ${row && formNote ? formNote(row) : null}
      <${Form} id=${id + '-form'} key=${row ? rowKey(row) : 'new'} fields=${fields(row)} initial=${initial(row)}
        submitLabel=${row ? t('action.save') : t('action.create')}
        onSubmit=${v => (row ? update(row, v) : create(v))}
        onDone=${r => done(row ? t('state.saved') : createdText || t('webspace.created'), !!(r && r.status))} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id=${id + '-cancel'}
        onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </section>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${removeTitle(removing)}
      remove=${confirm => remove(removing, confirm)}
      onDone=${() => { setRemoving(null); done(t('webspace.removed', { name: rowName(removing) }), false); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

// A route that answers its whole list at once (no paging, no search): the
// rows as a table with the same look as a List.
function Table({ id, path, columns, rowKey, reload, actions, api, onRows }) {
  const [state, setState] = useState(null);
  useEffect(() => {
    let stale = false;
    (api || rest).get(path).then(r => {
      if (stale) return;
      setState(r);
      if (onRows && r.ok) onRows(Array.isArray(r.data) ? r.data : [], reload);
    });
    return () => { stale = true; };
  }, [path, reload, changes.value]);
  const rows = state && state.ok ? (Array.isArray(state.data) ? state.data : []) : [];
  return html`<div class="qv-list" id=${id} data-loading=${state ? null : '1'} data-count=${rows.length}>
    <div class="qv-list-bar"><span class="qv-count">${t('list.count', { count: rows.length })}</span>${actions || null}</div>
    ${state && !state.ok ? html`<${Refusal} error=${state.error} />` : null}
    <table class="qv-table">
      <thead><tr>${columns.map(c => html`<th scope="col">${c.title}</th>`)}</tr></thead>
      <tbody>
        ${rows.map(row => html`<tr data-key=${rowKey(row)}>${columns.map((c, i) => html`<td data-label=${cellLabel(c, i)}>${c.render ? c.render(row) : row[c.key] ?? ''}</td>`)}</tr>`)}
        ${state && state.ok && !rows.length ? html`<tr><td colspan=${columns.length} class="qv-empty">${t('list.empty')}</td></tr>` : null}
      </tbody>
    </table>
  </div>`;
}

// A job goes whole, on creation and on change: the route checks every
// required key each time.
export function whole(values, keys) {
  const out = {};
  for (const k of keys) if (values[k] !== undefined && values[k] !== null) out[k] = values[k];
  return out;
}

export function rowState(row) {
  // A job or account the agent refused carries its text in "error".
  if (typeof row.error === 'string') return html`<${Delivery} of=${row} />`;
  if (row.pending) return html`<${Pending} state="pending" />`;
  if (typeof row.status === 'string' && row.status !== 'active' && row.status !== 'ok')
    return html`<${Pending} state=${/fail|error/.test(row.status) ? 'failed' : 'pending'} text=${row.error || row.statusText || ''} />`;
  return null;
}
