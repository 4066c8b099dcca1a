// The file manager of a web space: one folder at a time through the file
// routes of /webspace/{account}/files. The folder is a list of names
// (lib/fspath.js); every path a route gets is made from such a list, and a
// listed name is only ever shown or passed back as one name.
//
// Uploads send the File object itself as the request body (the browser
// reads it from disk as it goes out; the page never holds its bytes), one
// after the other, each with its progress; an upload is done only when the
// panel answers 204, so a connection that drops halfway shows as failed.
// Downloads are plain links the browser saves. A provider works in its
// customer's files acting as the customer's main user ("?as=" of the
// address, sent as a header): a link cannot send one, so its download is
// fetched by the page and handed to the browser to save.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { request, url, errorOf, actingHeaders } from '../../lib/api.js';
import { href, follow, route } from '../../lib/router.js';
import { toast } from '../../lib/store.js';
import { Confirm } from '../../components/Confirm.js';
import { lazy } from '../../lib/lazy.js';
import { pathOf, child, isName, nameProblem, typedFolder, shownName } from '../../lib/fspath.js';
import { Refusal } from '../../components/Refusal.js';

// CodeMirror comes with the editor, when a file is first opened.
const Editor = lazy(() => import('../../components/Editor.js'), 'Editor');

const PAGE = 100;
// Larger files are downloaded, not opened in the editor.
const EDIT_LIMIT = 2 * 1024 * 1024;

function size(n) {
  if (typeof n !== 'number') return '';
  if (n < 1024) return n + ' B';
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return v.toFixed(1) + ' ' + units[i];
}

// "2026-12-29T11:58:57+0000" as the person's own date and time.
function when(mtime) {
  return formatTime(mtime);
}

function compare(sort) {
  return (a, b) => {
    if ((a.type === 'dir') !== (b.type === 'dir')) return a.type === 'dir' ? -1 : 1;
    let r;
    if (sort.key === 'size') r = (a.size || 0) - (b.size || 0);
    else if (sort.key === 'mtime') r = String(a.mtime).localeCompare(String(b.mtime));
    else r = a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
    return sort.desc ? -r : r;
  };
}

// A dialog with one text field. onSubmit resolves to a Result; a refusal
// stays in the dialog with its text.
function Prompt({ title, label, initial, hint, submitLabel, check, onSubmit, onDone, onCancel }) {
  const ref = useRef(null);
  const [value, setValue] = useState(initial || '');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => { if (d && d.open) d.close(); };
  }, []);
  async function submit(e) {
    e.preventDefault();
    const problem = check ? check(value) : null;
    if (problem) { setError(problem); return; }
    setBusy(true);
    setError(null);
    const r = await onSubmit(value);
    setBusy(false);
    if (r.ok) onDone(r);
    else setError(r.error.text || t('error.generic'));
  }
  return html`<dialog ref=${ref} class="qv-dialog" aria-labelledby="prompt-title" onCancel=${e => { e.preventDefault(); onCancel(); }}>
    <h2 id="prompt-title">${title}</h2>
    <form class="qv-form" id="prompt-form" onSubmit=${submit} novalidate>
      <div class="qv-field">
        <label for="prompt-value">${label}</label>
        <input id="prompt-value" value=${value} onInput=${e => setValue(e.target.value)} autocomplete="off"
          aria-invalid=${error ? 'true' : null} aria-describedby=${error ? 'prompt-error' : null} />
        ${hint ? html`<small class="qv-hint">${hint}</small>` : null}
        ${error ? html`<div class="qv-field-error" id="prompt-error" role="alert">${error}</div>` : null}
      </div>
      <div class="qv-actions">
        <button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button>
        <button type="submit" class="qv-button" id="prompt-ok" disabled=${busy}>${submitLabel || t('action.save')}</button>
      </div>
    </form>
  </dialog>`;
}

function nameCheck(value) {
  const problem = nameProblem(value);
  return problem ? t(problem) : null;
}

function folderCheck(value) {
  return typedFolder(value) ? null : t('files.name.dots');
}

function modeCheck(value) {
  return /^[0-7]{3,4}$/.test(value) ? null : t('files.mode.invalid');
}

function UploadRow({ u }) {
  const percent = u.size ? Math.floor((100 * u.sent) / u.size) : (u.state === 'done' ? 100 : 0);
  return html`<li class="qv-upload" data-state=${u.state} data-name=${u.name}>
    <span class="qv-upload-name">${shownName(u.name)}</span>
    <progress max="100" value=${percent} aria-label=${t('files.upload.progress', { name: shownName(u.name) })}>${percent}%</progress>
    <span class=${'qv-badge ' + (u.state === 'done' ? 'done' : u.state === 'failed' ? 'failed' : 'pending')}>
      ${t('files.upload.' + u.state)}${u.state === 'failed' && u.text ? ': ' + u.text : ''}</span>
  </li>`;
}

// Saves a download the page fetched acting as another user.
async function saveActing(link, as, name) {
  let response;
  try {
    response = await fetch(link, { credentials: 'same-origin', headers: actingHeaders(as) });
  } catch (e) {
    toast(t('files.upload.dropped'), 'error');
    return;
  }
  if (!response.ok) {
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    toast(errorOf(response.status, body).text, 'error');
    return;
  }
  const blob = URL.createObjectURL(await response.blob());
  const a = document.createElement('a');
  a.href = blob;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(blob), 60000);
}

export function Files({ params }) {
  const account = params.name;
  const as = (route.value.query || {}).as || '';
  const base = '/api/v1/webspace/' + encodeURIComponent(account) + '/files';
  const [dir, setDir] = useState([]);
  const [reload, setReload] = useState(0);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState({ key: 'name', desc: false });
  const [page, setPage] = useState(1);
  const [dialog, setDialog] = useState(null);
  const [uploads, setUploads] = useState([]);
  const [dragging, setDragging] = useState(false);
  const [editing, setEditing] = useState(null);
  const queue = useRef({ files: [], running: false, seq: 0 });
  const fileInput = useRef(null);

  const [loading, setLoading] = useState(true);
  // The listing shown stays while the same folder is fetched again (after a
  // change), so that the rows do not blink; another folder starts empty.
  const [held, setHeld] = useState(null);
  useEffect(() => {
    let live = true;
    const at = pathOf(dir);
    setLoading(true);
    setHeld(h => (h && h.at === at ? h : null));
    request('GET', base, { query: { path: at }, as }).then(r => {
      if (!live) return;
      setHeld({ at, r });
      setLoading(false);
    });
    return () => { live = false; };
  }, [account, dir, reload]);
  // Until the effect above has run for a new folder, what is held is the
  // last folder's: never shown as this one's.
  const listing = held && held.at === pathOf(dir) ? held.r : null;
  const busy = loading || !listing;

  const entries = useMemo(() => {
    if (!listing || !listing.ok || !Array.isArray(listing.data)) return [];
    // "." (the folder itself, with its readOnly mark) and ".." are no
    // entries; nor is anything that could not be passed back as one name.
    return listing.data.filter(e => e && isName(e.name));
  }, [listing]);
  const here = listing && listing.ok && Array.isArray(listing.data) ? listing.data.find(e => e && e.name === '.') : null;
  const shown = useMemo(() => {
    const f = filter.toLowerCase();
    return entries.filter(e => !f || e.name.toLowerCase().includes(f)).sort(compare(sort));
  }, [entries, filter, sort]);
  const pages = Math.max(1, Math.ceil(shown.length / PAGE));
  const rows = shown.slice((Math.min(page, pages) - 1) * PAGE, Math.min(page, pages) * PAGE);

  function open(names) {
    setDir(names);
    setPage(1);
    setFilter('');
  }
  function toggle(key) {
    setSort(s => ({ key, desc: s.key === key ? !s.desc : false }));
    setPage(1);
  }
  function done(text) {
    setDialog(null);
    if (text) toast(text, 'success');
    setReload(x => x + 1);
  }

  function update(key, change) {
    setUploads(list => list.map(u => (u.key === key ? { ...u, ...change } : u)));
  }
  function sendOne(item) {
    return new Promise(resolve => {
      const xhr = new XMLHttpRequest();
      let settled = false;
      const finish = change => {
        if (settled) return;
        settled = true;
        update(item.key, change);
        resolve();
      };
      xhr.open('POST', url(base + '/upload', { path: pathOf(child(item.dir, item.name)) }));
      xhr.setRequestHeader('Accept', 'application/json');
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      for (const [key, value] of Object.entries(actingHeaders(as))) xhr.setRequestHeader(key, value);
      xhr.upload.onprogress = e => update(item.key, { sent: e.loaded, state: 'sending' });
      xhr.onload = () => {
        if (xhr.status === 204 || (xhr.status >= 200 && xhr.status < 300)) {
          finish({ state: 'done', sent: item.size });
          return;
        }
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
        finish({ state: 'failed', text: errorOf(xhr.status, body).text });
      };
      xhr.onerror = () => finish({ state: 'failed', text: t('files.upload.dropped') });
      xhr.onabort = () => finish({ state: 'failed', text: t('files.upload.dropped') });
      xhr.ontimeout = () => finish({ state: 'failed', text: t('files.upload.dropped') });
      xhr.send(item.file);
    });
  }
  async function drain() {
    const q = queue.current;
    if (q.running) return;
    q.running = true;
    while (q.files.length) {
      const item = q.files.shift();
      await sendOne(item);
      setReload(x => x + 1);
    }
    q.running = false;
  }
  function addUploads(fileList) {
    const q = queue.current;
    const added = [];
    for (const file of Array.from(fileList || [])) {
      const key = ++q.seq;
      const problem = nameProblem(file.name);
      const item = { key, name: file.name, size: file.size, sent: 0, dir, file };
      if (problem) {
        added.push({ key, name: file.name, size: file.size, sent: 0, state: 'failed', text: t(problem) });
        continue;
      }
      added.push({ key, name: file.name, size: file.size, sent: 0, state: 'waiting' });
      q.files.push(item);
    }
    setUploads(list => [...list.filter(u => u.state !== 'done'), ...added]);
    drain();
  }

  function onDrop(e) {
    e.preventDefault();
    setDragging(false);
    if (e.dataTransfer && e.dataTransfer.files) addUploads(e.dataTransfer.files);
  }

  const op = (method, suffix, query, body) => request(method, base + suffix, { query, body, as });
  // mv and cp take their names as a form: a PATCH without a body is refused.
  const formOp = (suffix, form) => request('PATCH', base + suffix, { form, as });

  if (editing)
    return html`<${Editor} account=${account} base=${base} names=${child(dir, editing.name)} entry=${editing} as=${as}
      onClose=${() => { setEditing(null); setReload(x => x + 1); }} />`;

  const crumbs = [html`<li><button type="button" class="qv-link" onClick=${() => open([])}>${t('files.root')}</button></li>`];
  dir.forEach((name, i) => crumbs.push(html`<li><button type="button" class="qv-link" onClick=${() => open(dir.slice(0, i + 1))}>${shownName(name)}</button></li>`));

  const columns = [['name', t('field.name')], ['size', t('files.size')], ['mtime', t('files.mtime')]];
  return html`<main class="qv-main" id="files" data-account=${account} data-path=${pathOf(dir)}>
    <h1>${t('files.title', { name: account })}</h1>
    <nav aria-label=${t('files.where')}><ol class="qv-crumbs" id="files-crumbs">${crumbs}</ol></nav>
    <div class="qv-list-bar">
      <label class="qv-search">
        <span class="mdi mdi-magnify" aria-hidden="true"></span>
        <span class="qv-visually-hidden">${t('list.search')}</span>
        <input type="search" id="files-filter" value=${filter} onInput=${e => { setFilter(e.target.value); setPage(1); }} />
      </label>
      <span class="qv-count" id="files-count">${t('list.count', { count: shown.length })}</span>
      <button type="button" class="qv-button" id="files-upload" disabled=${here && here.readOnly}
        onClick=${() => fileInput.current && fileInput.current.click()}>
        <span class="mdi mdi-upload" aria-hidden="true"></span> ${t('files.upload')}</button>
      <input type="file" multiple class="qv-visually-hidden" id="files-upload-input" ref=${fileInput} tabindex="-1"
        aria-label=${t('files.upload')} onChange=${e => { addUploads(e.target.files); e.target.value = ''; }} />
      <button type="button" class="qv-button secondary" id="files-mkdir" disabled=${here && here.readOnly}
        onClick=${() => setDialog({ kind: 'mkdir' })}>
        <span class="mdi mdi-folder-plus" aria-hidden="true"></span> ${t('files.mkdir')}</button>
      <button type="button" class="qv-button secondary" id="files-refresh" onClick=${() => setReload(x => x + 1)}
        aria-label=${t('action.refresh')}><span class="mdi mdi-refresh" aria-hidden="true"></span></button>
    </div>
    ${uploads.length ? html`<ul class="qv-uploads" id="files-uploads" aria-live="polite">${uploads.map(u => html`<${UploadRow} key=${u.key} u=${u} />`)}</ul>` : null}
    <section class=${'qv-drop' + (dragging ? ' active' : '')} id="files-drop" aria-label=${t('files.dropHint')}
      onDragOver=${e => { e.preventDefault(); setDragging(true); }} onDragLeave=${() => setDragging(false)} onDrop=${onDrop}>
      <p class="qv-hint">${t('files.dropHint')}</p>
      ${listing && !listing.ok ? html`<${Refusal} error=${listing.error} id="files-error" />` : null}
      ${listing && listing.ok && listing.body && listing.body.truncated ? html`<p class="qv-notice" role="status">${t('files.truncated')}</p>` : null}
      <table class="qv-table qv-files" id="files-table" aria-busy=${busy ? 'true' : null}>
        <thead><tr>
          ${columns.map(([key, title]) => html`<th scope="col"><button type="button" class="qv-sort" onClick=${() => toggle(key)}>${title}
            <span class=${'mdi ' + (sort.key === key ? (sort.desc ? 'mdi-arrow-down' : 'mdi-arrow-up') : 'mdi-swap-vertical')} aria-hidden="true"></span></button></th>`)}
          <th scope="col">${t('files.mode')}</th>
          <th scope="col">${t('files.owner')}</th>
          <th scope="col"><span class="qv-visually-hidden">${t('files.actions')}</span></th>
        </tr></thead>
        <tbody>
          ${listing && listing.ok && !rows.length ? html`<tr><td colspan="6" class="qv-empty">${t('files.empty')}</td></tr>` : null}
          ${rows.map(e => {
            const names = child(dir, e.name);
            const label = shownName(e.name);
            return html`<tr key=${e.name} data-name=${e.name} data-type=${e.type}>
              <td>${e.type === 'dir'
                ? html`<button type="button" class="qv-link" onClick=${() => open(names)}><span class="mdi mdi-folder" aria-hidden="true"></span> ${label}</button>`
                : html`<span><span class="mdi mdi-file-outline" aria-hidden="true"></span> ${label}</span>`}</td>
              <td>${e.type === 'dir' ? '' : size(e.size)}</td>
              <td>${when(e.mtime)}</td>
              <td class="qv-mono">${e.mode || ''}</td>
              <td>${e.user || ''}</td>
              <td class="qv-row-actions">
                ${e.type === 'dir' ? null : html`<a class="qv-icon-button" data-action="download" download=${e.name}
                  href=${url(base + '/download', { path: pathOf(names) })} aria-label=${t('files.download', { name: label })}
                  onClick=${as ? ev => { ev.preventDefault(); saveActing(ev.currentTarget.href, as, e.name); } : null}>
                  <span class="mdi mdi-download" aria-hidden="true"></span></a>`}
                ${e.type === 'dir' ? null : html`<button type="button" class="qv-icon-button" data-action="edit"
                  aria-label=${t('files.edit', { name: label })} onClick=${() => (e.size > EDIT_LIMIT ? toast(t('files.tooLarge'), 'error') : setEditing(e))}>
                  <span class="mdi mdi-pencil" aria-hidden="true"></span></button>`}
                <button type="button" class="qv-icon-button" data-action="rename" aria-label=${t('files.rename', { name: label })}
                  onClick=${() => setDialog({ kind: 'rename', entry: e })}><span class="mdi mdi-rename-box" aria-hidden="true"></span></button>
                <button type="button" class="qv-icon-button" data-action="move" aria-label=${t('files.move', { name: label })}
                  onClick=${() => setDialog({ kind: 'move', entry: e })}><span class="mdi mdi-folder-move" aria-hidden="true"></span></button>
                <button type="button" class="qv-icon-button" data-action="copy" aria-label=${t('files.copy', { name: label })}
                  onClick=${() => setDialog({ kind: 'copy', entry: e })}><span class="mdi mdi-content-copy" aria-hidden="true"></span></button>
                <button type="button" class="qv-icon-button" data-action="perms" aria-label=${t('files.perms', { name: label })}
                  onClick=${() => setDialog({ kind: 'perms', entry: e })}><span class="mdi mdi-lock-outline" aria-hidden="true"></span></button>
                <button type="button" class="qv-icon-button danger" data-action="remove" aria-label=${t('files.remove', { name: label })}
                  onClick=${() => setDialog({ kind: 'remove', entry: e })}><span class="mdi mdi-delete" aria-hidden="true"></span></button>
              </td>
            </tr>`;
          })}
        </tbody>
      </table>
    </section>
    <div class="qv-pager">
      <button type="button" class="qv-button secondary" disabled=${page <= 1} onClick=${() => setPage(page - 1)}
        aria-label=${t('list.previous')}><span class="mdi mdi-chevron-left" aria-hidden="true"></span></button>
      <span>${t('list.page', { page: Math.min(page, pages), pages })}</span>
      <button type="button" class="qv-button secondary" disabled=${page >= pages} onClick=${() => setPage(page + 1)}
        aria-label=${t('list.next')}><span class="mdi mdi-chevron-right" aria-hidden="true"></span></button>
    </div>
    <div class="qv-actions">
      <a class="qv-button secondary" href=${href('/accounts/' + encodeURIComponent(account))}
        onClick=${e => follow(e, '/accounts/' + encodeURIComponent(account))}>${t('action.back')}</a>
    </div>
    ${dialog && dialog.kind === 'mkdir' ? html`<${Prompt} title=${t('files.mkdir')} label=${t('field.name')} check=${nameCheck}
      submitLabel=${t('files.mkdir')} onCancel=${() => setDialog(null)}
      onSubmit=${v => op('POST', '/mkdir', { path: pathOf(child(dir, v)) })}
      onDone=${() => done(t('files.made'))} />` : null}
    ${dialog && dialog.kind === 'rename' ? html`<${Prompt} title=${t('files.rename', { name: shownName(dialog.entry.name) })}
      label=${t('files.newName')} initial=${dialog.entry.name} check=${nameCheck} onCancel=${() => setDialog(null)}
      onSubmit=${v => formOp('/mv', { from: pathOf(child(dir, dialog.entry.name)), to: pathOf(child(dir, v)) })}
      onDone=${() => done(t('files.renamed'))} />` : null}
    ${dialog && (dialog.kind === 'move' || dialog.kind === 'copy') ? html`<${Prompt}
      title=${t('files.' + dialog.kind, { name: shownName(dialog.entry.name) })} label=${t('files.target')}
      hint=${t('files.targetHint')} initial=${pathOf(dir)} check=${folderCheck} onCancel=${() => setDialog(null)}
      submitLabel=${t('files.' + dialog.kind + 'Action')}
      onSubmit=${v => formOp(dialog.kind === 'move' ? '/mv' : '/cp', {
        from: pathOf(child(dir, dialog.entry.name)), to: pathOf(child(typedFolder(v), dialog.entry.name)),
        recursive: dialog.kind === 'copy' && dialog.entry.type === 'dir' ? 'true' : undefined })}
      onDone=${() => done(t(dialog.kind === 'move' ? 'files.moved' : 'files.copied'))} />` : null}
    ${dialog && dialog.kind === 'perms' ? html`<${Prompt} title=${t('files.perms', { name: shownName(dialog.entry.name) })}
      label=${t('files.mode')} hint=${t('files.modeHint')} initial=${dialog.entry.mode || ''} check=${modeCheck}
      onCancel=${() => setDialog(null)}
      onSubmit=${v => op('PATCH', '/perms', { path: pathOf(child(dir, dialog.entry.name)) }, { mode: v })}
      onDone=${() => done(t('state.saved'))} />` : null}
    ${dialog && dialog.kind === 'remove' ? html`<${RemoveEntry} entry=${dialog.entry}
      remove=${() => op('DELETE', '/rm', { path: pathOf(child(dir, dialog.entry.name)), recursive: dialog.entry.type === 'dir' ? 'true' : undefined })}
      onDone=${() => done(t('files.removed', { name: shownName(dialog.entry.name) }))} onCancel=${() => setDialog(null)} />` : null}
  </main>`;
}

function RemoveEntry({ entry, remove, onDone, onCancel }) {
  const [state, setState] = useState({ busy: false, error: null });
  async function yes() {
    setState({ busy: true, error: null });
    const r = await remove();
    if (r.ok) onDone();
    else setState({ busy: false, error: r.error.text });
  }
  const name = shownName(entry.name);
  return html`<${Confirm} title=${t('files.remove', { name })}
    text=${state.error || t(entry.type === 'dir' ? 'files.removeDir' : 'files.removeFile', { name })}
    busy=${state.busy} onConfirm=${yes} onCancel=${onCancel} />`;
}
