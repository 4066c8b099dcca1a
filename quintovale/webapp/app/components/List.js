// A list view over one of the panel's list routes: search, sort and paging
// are the route's own parameters (search, sort=key,asc|desc, page, count), so
// the server does the work and a list of 10,000 rows costs one page.
import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { changes } from '../lib/live.js';
import { Refusal } from './Refusal.js';

const PAGE_SIZES = [25, 50, 100];

// The column's name a folded row (a phone's) shows before a cell: none for
// the first (the row's name) nor for a column whose title is no plain text
// (the actions').
export function cellLabel(column, index) {
  return index > 0 && typeof column.title === 'string' && column.title ? column.title : null;
}

// `live`: the rows carry agents' answers (pending changes), so the list is
// fetched again when the panel pushes a state change. `params`: the route's
// own filters, sent with every page. `search`: the search a link into the
// view started with ("?search=…"). `onRows`: told the rows of each page
// fetched and the `reload` they were asked with (a view that follows work
// under way asks again while it lasts).
// `api`: the client that asks (the page's acting one), else `rest`.
// `poll(rows)`: true while the rows wait for work nobody pushes (a
// certificate being ordered): the page is then fetched again every few
// seconds.
export function List({ path, columns, rowKey, defaultSort, actions, reload, id, empty, live, params, search: initialSearch, onRows, poll, api }) {
  const [search, setSearch] = useState(initialSearch || '');
  const [query, setQuery] = useState(initialSearch || '');
  const [sort, setSort] = useState(defaultSort || null);
  const [page, setPage] = useState(1);
  const [size, setSize] = useState(100);
  const [state, setState] = useState({ loading: true, rows: [], count: 0, error: null });
  const [tick, setTick] = useState(0);

  // The search follows every key: the request of the text before is
  // aborted, so that only the newest answer is ever drawn (an older one that
  // arrives late would otherwise replace it). Only a changed search starts
  // again at the first page: a space typed after the words changes nothing.
  function typed(text) {
    setSearch(text);
    const q = text.trim();
    if (q !== query) { setQuery(q); setPage(1); }
  }

  // Sent as soon as the change is drawn, not a frame later (where an
  // effect would run): the request of the last key typed leaves at once.
  useLayoutEffect(() => {
    const request = new AbortController();
    setState(s => (s.loading ? s : { ...s, loading: true }));
    (api || rest).get(path, { ...(params || {}), search: query, sort: sort ? sort.key + ',' + (sort.desc ? 'desc' : 'asc') : undefined, page, count: size },
      request.signal)
      .then(r => {
        if (request.signal.aborted || r.aborted) return;
        const rows = r.ok ? r.data || [] : [];
        const count = r.ok ? r.count ?? rows.length : 0;
        // The same answer again (a push, a poll) keeps the drawn rows as
        // they are: only the loading mark goes.
        setState(s => (r.ok && !s.error && s.count === count && JSON.stringify(s.rows) === JSON.stringify(rows)
          ? { ...s, loading: false }
          : { loading: false, rows, count, error: r.ok ? null : r.error }));
        // A page that could not be fetched says nothing of its rows: a view
        // that asks again while rows wait must not stop because one ask
        // failed (a busy host answers 503 now and then).
        if (onRows && r.ok) onRows(rows, reload);
      });
    return () => request.abort();
  }, [path, query, sort && sort.key, sort && sort.desc, page, size, reload, live ? changes.value : 0, JSON.stringify(params || {}), tick]);

  const waiting = !!poll && !state.loading && !state.error && poll(state.rows);
  useEffect(() => {
    if (!waiting) return undefined;
    const timer = setTimeout(() => setTick(x => x + 1), 3000);
    return () => clearTimeout(timer);
  }, [waiting, state.rows]);

  // The drawn rows change only with an answer: a key typed into the search
  // redraws the box, not the page of rows (the same rows are skipped whole).
  const drawn = useMemo(() => state.rows.map((row, i) => html`<tr key=${rowKey ? rowKey(row) : i} data-key=${rowKey ? rowKey(row) : null}>
          ${columns.map((c, i) => html`<td data-label=${cellLabel(c, i)}>${c.render ? c.render(row) : row[c.key] ?? ''}</td>`)}
        </tr>`), [state.rows, columns, rowKey]);
  const pages = Math.max(1, Math.ceil(state.count / size));
  function toggle(key) {
    setSort(sort && sort.key === key ? { key, desc: !sort.desc } : { key, desc: false });
    setPage(1);
  }
  const listId = id || 'list';
  return html`<div class="qv-list" id=${listId} data-loading=${state.loading ? '1' : null} data-count=${state.count}>
    <div class="qv-list-bar">
      <label class="qv-search">
        <span class="mdi mdi-magnify" aria-hidden="true"></span>
        <span class="qv-visually-hidden">${t('list.search')}</span>
        <input type="search" id=${listId + '-search'} placeholder=${t('list.search')} value=${search}
          onInput=${e => typed(e.target.value)} />
      </label>
      <span class="qv-count" id=${listId + '-count'}>${t('list.count', { count: state.count })}</span>
      ${actions || null}
    </div>
    ${state.error ? html`<${Refusal} error=${state.error} />` : null}
    <table class="qv-table">
      <thead><tr>
        ${columns.map(c => html`<th scope="col" aria-sort=${sort && c.sort && sort.key === c.sort ? (sort.desc ? 'descending' : 'ascending') : null}>
          ${c.sort ? html`<button type="button" class="qv-sort" onClick=${() => toggle(c.sort)}>${c.title}
            <span class=${'mdi ' + (sort && sort.key === c.sort ? (sort.desc ? 'mdi-arrow-down' : 'mdi-arrow-up') : 'mdi-swap-vertical')} aria-hidden="true"></span>
          </button>` : c.title}</th>`)}
      </tr></thead>
      <tbody>
        ${drawn}
        ${!state.loading && !state.rows.length && !state.error
          ? html`<tr><td colspan=${columns.length} class="qv-empty">${empty || t('list.empty')}</td></tr>` : null}
      </tbody>
    </table>
    <div class="qv-pager">
      <button type="button" class="qv-button secondary" disabled=${page <= 1} onClick=${() => setPage(page - 1)}
        aria-label=${t('list.previous')}><span class="mdi mdi-chevron-left" aria-hidden="true"></span></button>
      <span>${t('list.page', { page, pages })}</span>
      <button type="button" class="qv-button secondary" disabled=${page >= pages} onClick=${() => setPage(page + 1)}
        aria-label=${t('list.next')}><span class="mdi mdi-chevron-right" aria-hidden="true"></span></button>
      <label>${t('list.pageSize')}
        <select value=${size} onChange=${e => { setSize(Number(e.target.value)); setPage(1); }}>
          ${PAGE_SIZES.map(n => html`<option value=${n}>${n}</option>`)}
        </select></label>
    </div>
  </div>`;
}
