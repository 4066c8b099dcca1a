// Backups (/backup): the backup jobs with their state and sizes as the
// backup daemons report them (a job's page with its restores and a new
// restore of it), the panel-wide schedules, and the storages of each server
// with their state, a new storage, and the confirmation of a remote host's
// SSH key. Secrets (repository and login passwords, private keys) are
// write-only: never part of an answer, emptied from the form after sending.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { Confirm, ConfirmedRemoval } from '../../components/Confirm.js';
import { changes } from '../../lib/live.js';
import { toast } from '../../lib/store.js';
import { navigate } from '../../lib/router.js';
import { objectState, link, pageState } from '../../components/ObjectState.js';
import { nest, indexedFields } from '../../lib/forms.js';
import { Refusal } from '../../components/Refusal.js';

const KINDS = ['web', 'mail', 'db'];
const DAYS = ['daily', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];

function when(iso) {
  return formatTime(iso);
}

function bytes(n) {
  if (!n) return n === 0 ? '0' : '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = Number(n);
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i ? v.toFixed(1) : String(v)) + ' ' + units[i];
}

// A job's state: "finished" is done, "error" and "canceled" failed, the
// others (submitted, preparing, running, deleting) still under way.
function jobState(j) {
  if (j.status === 'finished') return html`<span class="qv-badge done" data-state="done">${t('backup.finished')}</span>`;
  if (j.status === 'error' || j.status === 'canceled')
    return html`<span class="qv-badge failed" data-state="failed">${t('backup.state.' + j.status)}${j.statusMsg ? ': ' + j.statusMsg : ''}</span>`;
  return html`<span class="qv-states" data-job-state=${j.status}>${objectState('pending')} <span class="qv-note">${
    t('backup.state.' + j.status) !== 'backup.state.' + j.status ? t('backup.state.' + j.status) : j.status}</span></span>`;
}

// The job list names kinds and states in words of its own; a job's page
// and its routes use the short ones.
const LIST_KIND = { webspace: 'web', email: 'mail', database: 'db' };
const LIST_STATE = { ok: 'finished', aborted: 'canceled', queued: 'submitted' };

function listed(j) {
  return { ...j, type: LIST_KIND[j.type] || j.type, status: LIST_STATE[j.status] || j.status,
    objectName: j.objectName ?? j.name, statusMsg: j.statusMsg ?? j.message, size: j.size ?? j.dataSize };
}

// Whether a job or a restore is still under way (not finished, failed or
// canceled).
function underWay(j) {
  return !!j && !['finished', 'error', 'canceled'].includes(j.status);
}

// The backup daemon reports a job's progress to the panel, not to the page:
// while something is under way the view asks again every two seconds; the
// number grows with each turn.
function useFollow(active) {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!active) return undefined;
    const timer = setTimeout(() => setTick(x => x + 1), 2000);
    return () => clearTimeout(timer);
  }, [active, tick]);
  return tick;
}

// The contracts a manual backup may be of, by name.
function useAccountNames() {
  const [names, setNames] = useState(null);
  useEffect(() => {
    rest.get('accounts', { count: 1000, sort: 'name,asc' }).then(r => setNames(r.ok ? (r.data || []).map(a => a.name) : []));
  }, []);
  return names;
}

// A manual backup of a web space, or of a mailbox or a database of the
// contract named by its address or name.
function NewBackup({ onDone, onCancel }) {
  const accounts = useAccountNames();
  if (!accounts) return html`<div aria-busy="true"></div>`;
  const fields = [
    { name: 'kind', label: t('mail.kind'), type: 'select', options: KINDS.map(k => ({ value: k, label: t('backup.kind.' + k) })) },
    accounts.length
      ? { name: 'account', label: t('domains.contract'), type: 'select', required: true, options: accounts.map(a => ({ value: a, label: a })) }
      : { name: 'account', label: t('domains.contract'), required: true, maxlength: 32 },
    { name: 'object', label: t('backup.objectName'), maxlength: 200, hint: t('backup.objectHint') },
  ];
  function submit(v) {
    const kind = KINDS.includes(v.kind) ? v.kind : 'web';
    const object = (v.object || '').trim();
    if (kind !== 'web' && !object)
      return Promise.resolve({ ok: false, status: 400, error: { text: t('backup.objectNeeded'), fields: { object: [t('backup.objectNeeded')] } } });
    return rest.post('backup/' + kind + '/' + encodeURIComponent(v.account) + (kind === 'web' ? '' : '/' + encodeURIComponent(object)), {});
  }
  return html`<div class="qv-card">
    <h3>${t('backup.newBackup')}</h3>
    <${Form} id="backup-form" fields=${fields} initial=${{ kind: 'web', account: accounts[0] || '' }}
      submitLabel=${t('backup.startBackup')} onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </div>`;
}

// A restore names its states capitalised ("Finished", "Error"); the
// view's words are a job's.
function restoreOf(x) {
  return { ...x, status: typeof x.status === 'string' ? x.status.toLowerCase() : x.status };
}

function jobPath(j) {
  return '/backup/jobs/' + encodeURIComponent(j.type) + '/' + encodeURIComponent(j.id);
}

function Jobs() {
  const columns = [
    { key: 'name', title: t('backup.object'), sort: 'name', render: j => link(jobPath(listed(j)), listed(j).objectName || j.id) },
    { key: 'type', title: t('mail.kind'), render: j => t('backup.kind.' + listed(j).type) },
    { key: 'status', title: t('field.status'), render: j => jobState(listed(j)) },
    { key: 'size', title: t('backup.size'), render: j => (listed(j).size || j.archiveSize ? bytes(listed(j).size) + ' / ' + bytes(j.archiveSize) : '') },
    { key: 'started', title: t('backup.started'), sort: 'started', render: j => when(j.started) },
    { key: 'finished', title: t('backup.finishedAt'), render: j => when(j.finished) },
  ];
  const [adding, setAdding] = useState(false);
  const [reload, setReload] = useState(0);
  const [busy, setBusy] = useState(false);
  const tick = useFollow(busy);
  return html`<section class="qv-card" aria-labelledby="backup-jobs-title">
    <h2 id="backup-jobs-title">${t('backup.jobs')}</h2>
    <${List} id="backup-job-list" path="backup/jobs" columns=${columns} rowKey=${j => listed(j).type + '/' + j.id} live=${true}
      defaultSort=${{ key: 'created', desc: true }} reload=${reload + tick}
      onRows=${rows => setBusy(rows.some(j => underWay(listed(j))))}
      actions=${adding ? null : html`<button type="button" class="qv-button" id="backup-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('backup.newBackup')}</button>`} />
    ${adding ? html`<${NewBackup} onCancel=${() => setAdding(false)}
      onDone=${() => { toast(t('backup.backupQueued'), 'success'); setAdding(false); setReload(reload + 1); }} />` : null}
  </section>`;
}

function scheduleFields() {
  return [
    { name: 'name', label: t('field.name'), required: true, maxlength: 100 },
    ...KINDS.map(k => ({ name: 'cover.' + k, label: t('backup.covers', { kind: t('backup.kind.' + k) }), type: 'checkbox' })),
    { name: 'day', label: t('backup.day'), type: 'select', options: DAYS.map(d => ({ value: d, label: t('backup.days.' + d) })) },
    { name: 'time', label: t('backup.time'), type: 'time', required: true },
  ];
}

// The form names the schedule's first interval; its further intervals are
// kept as they are.
function scheduleBody(v, before) {
  const intervals = [{ day: v.day || 'daily', time: v.time || '' }, ...((before && before.intervals) || []).slice(1)];
  return { name: v.name, coverage: KINDS.filter(k => v['cover.' + k]), intervals };
}

// The answer's texts of an interval (intervals.0.day) belong at the form's
// fields of the first interval.
function intervalErrors(r) {
  if (r.ok) return r;
  const f = { ...r.error.fields, ...indexedFields(r) };
  delete f.intervals;
  for (const k of ['day', 'time']) if (f['intervals.0.' + k]) { f[k] = f['intervals.0.' + k]; delete f['intervals.0.' + k]; }
  if (f.coverage) { f['cover.web'] = f.coverage; delete f.coverage; }
  r.error.fields = f;
  return r;
}

function Schedules() {
  const [editing, setEditing] = useState(null); // null, 'new' or a schedule
  const [removing, setRemoving] = useState(null);
  const [reload, setReload] = useState(0);
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: s => s.name },
    { key: 'coverage', title: t('backup.coverage'), render: s => (s.coverage || []).map(k => t('backup.kind.' + k)).join(', ') },
    { key: 'intervals', title: t('backup.when'), render: s => (s.intervals || []).map(i => t('backup.days.' + i.day) + ' ' + i.time).join('; ') },
    { key: 'accounts', title: t('nav.accounts'), render: s => s.accounts ?? '' },
    { key: 'actions', title: html`<span class="qv-visually-hidden">${t('field.actions')}</span>`, render: s => html`
      <button type="button" class="qv-icon-button" data-edit=${s.id} aria-label=${t('backup.changeSchedule', { name: s.name })}
        onClick=${() => setEditing(s)}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
      <button type="button" class="qv-icon-button" data-remove=${s.id} aria-label=${t('backup.removeSchedule', { name: s.name })}
        onClick=${() => setRemoving(s)}><span class="mdi mdi-delete" aria-hidden="true"></span></button>` },
  ];
  const s = editing && editing !== 'new' ? editing : null;
  const initial = s ? { name: s.name, day: (s.intervals || [])[0]?.day || 'daily', time: (s.intervals || [])[0]?.time || '',
    ...Object.fromEntries(KINDS.map(k => ['cover.' + k, (s.coverage || []).includes(k)])) }
    : { day: 'daily', time: '03:00', 'cover.web': true, 'cover.mail': true, 'cover.db': true };
  return html`<section class="qv-card" aria-labelledby="backup-schedules-title">
    <h2 id="backup-schedules-title">${t('backup.schedules')}</h2>
    <${List} id="schedule-list" path="backup/schedules" columns=${columns} rowKey=${x => x.name} reload=${reload}
      actions=${editing ? null : html`<button type="button" class="qv-button" id="schedule-new" onClick=${() => setEditing('new')}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('backup.newSchedule')}</button>`} />
    ${editing ? html`<div class="qv-card">
      <h3>${s ? t('backup.changeSchedule', { name: s.name }) : t('backup.newSchedule')}</h3>
      <${Form} key=${s ? s.id : 'new'} id="schedule-form" fields=${scheduleFields()} initial=${initial}
        submitLabel=${s ? t('action.save') : t('action.create')}
        onSubmit=${async v => intervalErrors(await (s ? rest.patch('backup/schedules/' + encodeURIComponent(s.id), scheduleBody(v, s))
          : rest.post('backup/schedules', scheduleBody(v, null))))}
        onDone=${() => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </div>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('backup.removeSchedule', { name: removing.name })}
      remove=${confirm => rest.del('backup/schedules/' + encodeURIComponent(removing.id), confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => { toast(t('backup.scheduleRemoved'), 'success'); setRemoving(null); setReload(reload + 1); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

const STORAGE_SECRETS = ['password', 'auth.password', 'auth.key'];

function storageFields(type) {
  return [
    { name: 'type', label: t('backup.storageType'), type: 'select', options: ['tar', 'borg', 'restic'].map(x => ({ value: x, label: x })) },
    { name: 'description', label: t('mail.description'), maxlength: 255 },
    { name: 'host', label: t('backup.host'), maxlength: 255, hint: t('backup.hostHint') },
    { name: 'port', label: t('backup.port'), type: 'number', min: 1, max: 65535 },
    { name: 'path', label: t('backup.path'), required: true, maxlength: 255 },
    ...(type !== 'tar' ? [{ name: 'password', label: t('backup.repoPassword'), type: 'password', hint: t('backup.secretHint') }] : []),
    { name: 'auth.user', label: t('backup.login'), maxlength: 255 },
    { name: 'auth.password', label: t('backup.loginPassword'), type: 'password', hint: t('backup.secretHint') },
    { name: 'auth.key', label: t('backup.loginKey'), type: 'textarea', secret: true, hint: t('backup.secretHint') },
  ];
}

function NewStorage({ server, onDone, onCancel }) {
  const [type, setType] = useState('tar');
  async function submit(v) {
    const flat = { type };
    for (const f of storageFields(type)) {
      if (f.name === 'type') continue;
      const value = v[f.name];
      if (value !== undefined && value !== null && value !== '') flat[f.name] = typeof value === 'string' && f.type !== 'textarea' && !STORAGE_SECRETS.includes(f.name) ? value.trim() : value;
    }
    return rest.post('servers/' + encodeURIComponent(server) + '/backup/storage', nest(flat));
  }
  return html`<div class="qv-card">
    <h3>${t('backup.newStorage', { server })}</h3>
    <div class="qv-field"><label for="storage-type">${t('backup.storageType')}</label>
      <select id="storage-type" value=${type} onChange=${e => setType(e.target.value)}>
        ${['tar', 'borg', 'restic'].map(x => html`<option value=${x}>${x}</option>`)}</select></div>
    <${Form} key=${type} id="storage-form" fields=${storageFields(type).filter(f => f.name !== 'type')} initial=${{}}
      submitLabel=${t('action.create')} onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </div>`;
}

// A remote host's SSH key as the backup daemon found it: only a key the
// person confirmed is trusted by the daemon's later connections.
function HostKey({ storage, path, onChanged }) {
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState(null);
  if (!storage.hostKey) return null;
  if (storage.hostKeyConfirmed)
    return html`<span data-hostkey="confirmed"><span class="qv-badge done">${t('backup.hostKeyConfirmed')}</span>
      <code class="qv-fingerprint">${storage.hostKeyFingerprint || ''}</code></span>`;
  async function confirm() {
    const r = await rest.patch(path, { hostKey: storage.hostKey });
    setAsking(false);
    if (r.ok) { toast(t('backup.hostKeyTrusted'), 'success'); onChanged(); } else setAnswer(r);
  }
  return html`<span data-hostkey="unconfirmed">
    <span class="qv-badge pending">${t('backup.hostKeyUnconfirmed')}</span>
    <code class="qv-fingerprint">${storage.hostKeyFingerprint || ''}</code>
    <button type="button" class="qv-button secondary" data-confirm-hostkey=${storage.id} onClick=${() => setAsking(true)}>${t('backup.confirmHostKey')}</button>
    <${Refusal} result=${answer} />
    ${asking ? html`<${Confirm} title=${t('backup.confirmHostKeyTitle', { host: storage.host || '' })}
      text=${t('backup.confirmHostKeyText', { fingerprint: storage.hostKeyFingerprint || '' })}
      confirmLabel=${t('backup.confirmHostKey')} onConfirm=${confirm} onCancel=${() => setAsking(false)} />` : null}
  </span>`;
}

function ServerStorages({ server }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [answer, setAnswer] = useState(null);
  const base = 'servers/' + encodeURIComponent(server) + '/backup';
  // The backup service's own settings: switched on, its default storage.
  async function change(body, done) {
    const r = await rest.patch(base, body);
    setAnswer(r.ok ? null : r);
    if (r.ok) { toast(done, 'success'); setReload(x => x + 1); }
  }
  // A storage the daemon still prepares is followed until it answered; so
  // is one whose host key was just confirmed, until its state moves (it
  // keeps the refusal of the unconfirmed key until the daemon tried again),
  // for two minutes at most.
  const [awaiting, setAwaiting] = useState(null);
  const preparing = !!(result && result.ok && ((result.data || {}).storage || []).some(s => s.status === 'init' ||
    (awaiting && awaiting.id === s.id && Date.now() - awaiting.since < 120000 &&
     s.status === awaiting.status && (s.statusMsg || '') === awaiting.statusMsg)));
  const tick = useFollow(preparing);
  useEffect(() => { rest.get(base, { show: 'storage' }).then(setResult); }, [server, reload, changes.value, tick]);
  if (!result) return html`<div aria-busy="true"></div>`;
  if (!result.ok) return html`<${Refusal} result=${result} />`;
  const b = result.data || {};
  const list = b.storage || [];
  const defaultId = b.defaultStorage && b.defaultStorage.id;
  return html`<div class="qv-backup-server" data-server=${server}>
    <h3>${t('backup.storagesOf', { server })} <span class=${'qv-badge ' + (b.managed ? 'done' : 'pending')}>${
      b.managed ? t('servers.managed') : t('servers.unmanaged')}</span></h3>
    ${b.managed ? null : html`<div class="qv-actions"><button type="button" class="qv-button" data-manage-backup=${server}
      onClick=${() => change({ managed: true }, t('backup.serviceOn'))}>${t('backup.switchOn')}</button></div>`}
    <${Refusal} result=${answer} />
    <table class="qv-table" id=${'storage-list-' + server}>
      <thead><tr><th scope="col">${t('mail.description')}</th><th scope="col">${t('backup.storageType')}</th>
        <th scope="col">${t('backup.where')}</th><th scope="col">${t('field.status')}</th><th scope="col">${t('backup.hostKey')}</th>
        <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
      <tbody>${list.map(s => html`<tr data-key=${s.id} data-status=${s.status || ''}>
        <td>${s.description || ''}${s.id === defaultId ? html` <span class="qv-badge done">${t('backup.default')}</span>` : null}</td>
        <td>${s.type}${s.protocol ? ' (' + s.protocol + ')' : ''}</td>
        <td>${s.host ? (s.auth && s.auth.user ? s.auth.user + '@' : '') + s.host + (s.port ? ':' + s.port : '') + ':' : ''}${s.path || ''}</td>
        <td>${objectState(s.status === 'init' ? 'pending' : s.status, s.statusMsg)}</td>
        <td><${HostKey} storage=${s} path=${base + '/storage/' + encodeURIComponent(s.id)} onChanged=${() => {
          setAwaiting({ id: s.id, status: s.status, statusMsg: s.statusMsg || '', since: Date.now() });
          setReload(reload + 1);
        }} /></td>
        <td>${b.managed && s.status === 'ok' && s.id !== defaultId ? html`<button type="button" class="qv-button secondary"
          data-default=${s.id} onClick=${() => change({ defaultStorage: s.id }, t('backup.defaultSet'))}>${t('backup.makeDefault')}</button>` : null}
          <button type="button" class="qv-icon-button" data-remove=${s.id} aria-label=${t('backup.removeStorage', { name: s.description || s.path || '' })}
          onClick=${() => setRemoving(s)}><span class="mdi mdi-delete" aria-hidden="true"></span></button></td></tr>`)}
        ${list.length ? null : html`<tr><td colspan="6" class="qv-empty">${t('backup.noStorage')}</td></tr>`}</tbody>
    </table>
    ${adding ? html`<${NewStorage} server=${server} onCancel=${() => setAdding(false)}
      onDone=${() => { toast(t('backup.storageCreated'), 'success'); setAdding(false); setReload(reload + 1); }} />`
      : html`<div class="qv-actions"><button type="button" class="qv-button" data-new-storage=${server} onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('backup.newStorage', { server })}</button></div>`}
    ${removing ? html`<${ConfirmedRemoval} title=${t('backup.removeStorage', { name: removing.description || removing.path || '' })}
      remove=${confirm => rest.del(base + '/storage/' + encodeURIComponent(removing.id), confirm ? { confirm: 'true' } : undefined)}
      labels=${{ backups: t('backup.jobs'), servers: t('backup.defaultOf') }}
      onDone=${() => { toast(t('backup.storageRemoved'), 'success'); setRemoving(null); setReload(reload + 1); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </div>`;
}

function Storages() {
  const [servers, setServers] = useState(null);
  useEffect(() => { rest.get('servers', { count: 100, sort: 'id,asc' }).then(setServers); }, []);
  return html`<section class="qv-card" aria-labelledby="backup-storages-title" id="backup-storages" data-ready=${servers ? '1' : null}>
    <h2 id="backup-storages-title">${t('backup.storages')}</h2>
    ${!servers ? html`<div aria-busy="true"></div>` : !servers.ok ? html`<${Refusal} result=${servers} />`
      : (servers.data || []).map(s => html`<${ServerStorages} key=${s.id} server=${s.id} />`)}
  </section>`;
}

export function Backup() {
  return html`<main class="qv-main" id="backup">
    <h1>${t('nav.backup')}</h1>
    <${Jobs} />
    <${Schedules} />
    <${Storages} />
  </main>`;
}

export function BackupJob({ params }) {
  const [result, setResult] = useState(null);
  const [restores, setRestores] = useState(null);
  const [reload, setReload] = useState(0);
  const [removing, setRemoving] = useState(false);
  const path = 'backup/jobs/' + encodeURIComponent(params.kind) + '/' + encodeURIComponent(params.id);
  const busy = !!(result && result.ok && underWay(result.data)) ||
    !!(restores && restores.ok && (restores.data || []).some(x => underWay(restoreOf(x))));
  const tick = useFollow(busy);
  useEffect(() => {
    rest.get(path).then(setResult);
    rest.get(path + '/restores').then(setRestores);
  }, [params.kind, params.id, reload, changes.value, tick]);
  const early = pageState('backup-job', result);
  if (early) return early;
  const j = result.data || {};
  // What is restored: the object itself, or for a mailbox or a database
  // another one of the same contract the person names.
  const fields = params.kind === 'web' ? [] : [{ name: 'destination', label: t('backup.destination'), maxlength: 255,
    hint: t('backup.destinationHint.' + params.kind) }];
  return html`<main class="qv-main" id="backup-job" data-id=${params.id} data-status=${j.status || ''}>
    <h1>${t('backup.jobTitle', { name: j.objectName || '' })}</h1>
    <section class="qv-card" aria-labelledby="backup-job-facts">
      <h2 id="backup-job-facts">${t('domains.facts')}</h2>
      <dl class="qv-facts">
        <dt>${t('mail.kind')}</dt><dd>${t('backup.kind.' + j.type)}</dd>
        <dt>${t('field.status')}</dt><dd id="backup-job-state">${jobState(j)}</dd>
        <dt>${t('backup.size')}</dt><dd>${bytes(j.size)} / ${bytes(j.archiveSize)}</dd>
        <dt>${t('backup.started')}</dt><dd>${when(j.started)}</dd>
        <dt>${t('backup.finishedAt')}</dt><dd>${when(j.finished)}</dd>
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="backup-restores">
      <h2 id="backup-restores">${t('backup.restores')}</h2>
      ${restores && restores.ok ? html`<table class="qv-table" id="restore-list"><thead><tr>
          <th scope="col">${t('field.created')}</th><th scope="col">${t('field.status')}</th><th scope="col">${t('backup.finishedAt')}</th></tr></thead>
        <tbody>${(restores.data || []).map(x => html`<tr data-key=${x.id}><td>${when(x.created)}</td><td>${jobState(restoreOf(x))}</td><td>${when(x.finished)}</td></tr>`)}
          ${(restores.data || []).length ? null : html`<tr><td colspan="3" class="qv-empty">${t('backup.noRestore')}</td></tr>`}</tbody></table>`
        : html`<${Refusal} result=${restores} />`}
      <h3>${t('backup.restore')}</h3>
      ${params.kind === 'web' ? html`<p class="qv-note" id="restore-what">${t('backup.restoreWeb')}</p>` : null}
      <${Form} id="restore-form" fields=${fields} submitLabel=${t('backup.restoreAction')}
        onSubmit=${v => rest.post(path, v.destination ? { destination: v.destination } : {})}
        onDone=${() => { toast(t('backup.restoreQueued'), 'success'); setReload(reload + 1); }} />
    </section>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/backup')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="backup-job-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('backup.removeJob', { name: j.objectName || '' })}
      remove=${() => rest.del(path)}
      onDone=${() => { toast(t('backup.jobRemoved'), 'success'); navigate('/backup'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}
