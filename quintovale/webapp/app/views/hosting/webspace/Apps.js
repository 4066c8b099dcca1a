// The web space's applications: those installed (their state while the
// agent works, the reason of a failure, removal), and the catalogue to
// install from. An installation asks the contract's web server first which
// variables its installer wants; the form is made from that answer.
//
// The agent's answers come with no push: while an installation is on its
// way the list is asked again now and then, until every one has ended.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t, formatDay } from '../../../lib/i18n.js';
import { prefix } from '../../../lib/page.js';
import { Form } from '../../../components/Form.js';
import { Confirm } from '../../../components/Confirm.js';
import { Refusal } from '../../../components/Refusal.js';
import { changes } from '../../../lib/live.js';
import { useWhileWaiting } from '../../../lib/objects.js';
import { toast } from '../../../lib/store.js';
import { rest, failure, hostName } from './parts.js';

// The installation states the panel names, as the catalogue says them.
const STATES = ['none', 'downloading', 'creating database', 'installing', 'done', 'error', 'uninstalling',
  'removing database'];
const ENDED = ['done', 'error'];
// The installer's stand-in for the host the application goes to.
const HOST_VALUE = '###DOMAIN###';

function stateKey(status) {
  return STATES.includes(status) ? 'apps.state.' + status.replace(/ /g, '_') : 'apps.state.unknown';
}

// Only web addresses become links: an installer's answer could name any
// scheme.
function webLink(address) {
  return typeof address === 'string' && /^https?:\/\//i.test(address) ? address : null;
}

function appsPath(account, name) {
  return 'accounts/' + encodeURIComponent(account) + '/apps' + (name ? '/' + encodeURIComponent(name) : '');
}

function StateBadge({ app }) {
  const status = app.status || '';
  const kind = status === 'done' ? 'done' : status === 'error' ? 'failed' : 'pending';
  const icon = status === 'done' ? 'mdi-check-circle-outline' : status === 'error' ? 'mdi-alert-circle-outline' : 'mdi-timer-sand';
  return html`<span class=${'qv-badge ' + kind} data-state=${status}>
    <span class=${'mdi ' + icon} aria-hidden="true"></span> ${t(stateKey(status))}</span>`;
}

function Installed({ apps, catalogue, onRemove }) {
  const titles = Object.fromEntries((catalogue || []).map(a => [a.id, a.title || a.name]));
  if (!apps.length) return html`<p class="qv-empty" id="apps-none">${t('apps.none')}</p>`;
  return html`<ul class="qv-config-list" id="apps-installed" aria-label=${t('apps.installed')}>
    ${apps.map(a => {
      const site = webLink(a.installUrl);
      const admin = webLink(a.adminUrl);
      const removing = a.status === 'uninstalling' || a.status === 'removing database';
      return html`<li data-app=${a.name} data-state=${a.status || ''}>
        <span>
          <strong>${a.name}</strong>${titles[a.appId] ? html` <span class="qv-hint">(${titles[a.appId]})</span>` : null}
          <br /><span>${t('apps.onHost', { host: a.domain || '' })}</span>
          <br /><${StateBadge} app=${a} />
          ${a.status === 'error' ? html`<span class="qv-app-reason" data-reason="1">${
            a.statusMsg ? t('apps.reason', { reason: a.statusMsg }) : t('apps.noReason')}</span>` : null}
        </span>
        <span class="qv-actions">
          ${site ? html`<a class="qv-button secondary" href=${site} target="_blank" rel="noopener noreferrer">${t('apps.open')}</a>` : null}
          ${admin ? html`<a class="qv-button secondary" href=${admin} target="_blank" rel="noopener noreferrer">${t('apps.admin')}</a>` : null}
          ${removing ? null : html`<button type="button" class="qv-button danger" data-remove=${a.name}
            aria-label=${t('apps.removeOne', { name: a.name })} onClick=${() => onRemove(a)}>${t('action.remove')}</button>`}
        </span>
      </li>`;
    })}
  </ul>`;
}

function Catalogue({ catalogue, onInstall }) {
  if (!catalogue.length) return html`<p class="qv-empty" id="apps-catalogue-none">${t('apps.catalogueEmpty')}</p>`;
  return html`<ul class="qv-app-catalogue" id="apps-catalogue" aria-label=${t('apps.catalogue')}>
    ${catalogue.map(a => {
      const vendor = webLink(a.vendorUrl);
      return html`<li class="qv-app-entry" data-catalogue=${a.name}>
        ${a.icon ? html`<img class="qv-app-icon" src=${prefix + '/static/' + encodeURIComponent(a.icon)} alt="" width="48" height="48" loading="lazy" />` : null}
        <div class="qv-app-text">
          <h4>${a.title || a.name} <small class="qv-hint">${t('apps.version', { version: a.version || '' })}</small></h4>
          ${a.descriptionShort ? html`<p>${a.descriptionShort}</p>` : null}
          ${a.descriptionLong && a.descriptionLong !== a.descriptionShort
            ? html`<details><summary>${t('apps.more')}</summary><p>${a.descriptionLong}</p></details>` : null}
          <p class="qv-hint">
            ${a.releaseDate ? t('apps.released', { date: formatDay(a.releaseDate) }) : null}
            ${vendor ? html` <a href=${vendor} target="_blank" rel="noopener noreferrer">${t('apps.vendor')}</a>` : null}
          </p>
        </div>
        <div class="qv-actions">
          <button type="button" class="qv-button" data-install=${a.name} aria-label=${t('apps.installOne', { title: a.title || a.name })}
            onClick=${() => onInstall(a)}>${t('apps.install')}</button>
        </div>
      </li>`;
    })}
  </ul>`;
}

// What the installer's description says of one variable, as a field.
function varField(v) {
  const type = v.type === 'password' ? 'password' : v.type === 'email' ? 'email' : 'text';
  return {
    name: 'var-' + v.name,
    type,
    label: v.title || v.name,
    hint: [v.description, v.default === HOST_VALUE ? t('apps.hostDefault') : ''].filter(Boolean).join(' ') || null,
    required: true,
    autocomplete: type === 'password' ? 'new-password' : 'off',
    maxlength: 255,
  };
}

function usableVars(vars) {
  return (Array.isArray(vars) ? vars : []).filter(v => v && typeof v === 'object' && typeof v.name === 'string' && v.name);
}

// A refusal of the installation, at its fields where it names them, in
// the person's words where the panel's answer is a state rather than a
// reason.
function installRefusal(r) {
  if (r.ok) return r;
  const e = r.error;
  if (r.status === 409) {
    e.fields = { name: [t('apps.nameTaken')] };
    e.text = t('apps.nameTaken');
  } else if (r.status === 503) {
    e.text = t('apps.limitReached');
    e.status = 409;
  } else {
    e.fields = Object.fromEntries(Object.entries(e.fields || {}).map(([k, v]) => [k.startsWith('vars.') ? 'var-' + k.slice(5) : k, v]));
  }
  return r;
}

function varsRefusal(r) {
  const why = r.status === 503 ? 'apps.serverAway' : r.status === 408 ? 'apps.varsTimeout' : r.status === 404 ? 'apps.gone' : 'apps.varsFailed';
  return html`<${Refusal} id="app-install-refused" text=${t(why)} />`;
}

function InstallForm({ account, app, hosts, onDone, onCancel }) {
  const [vars, setVars] = useState(null);
  useEffect(() => {
    let stale = false;
    rest.get('apps/' + encodeURIComponent(app.id) + '/install/' + encodeURIComponent(account.name))
      .then(r => { if (!stale) setVars(r); });
    return () => { stale = true; };
  }, [app.id, account.name]);
  const title = t('apps.installTitle', { title: app.title || app.name });
  let body;
  if (!vars) {
    body = html`<p aria-busy="true" id="app-install-asking">${t('apps.asking')}</p>`;
  } else if (!vars.ok) {
    body = varsRefusal(vars);
  } else if (!hosts.length) {
    body = html`<p class="qv-empty" id="app-install-nohost">${t('apps.noHost')}</p>`;
  } else {
    const defs = usableVars(vars.data);
    const initial = { name: '', domain: hosts[0] };
    for (const v of defs) initial['var-' + v.name] = typeof v.default === 'string' && v.default !== HOST_VALUE ? v.default : '';
    const fields = [
      { name: 'name', label: t('apps.name'), maxlength: 12, required: true, autocomplete: 'off', hint: t('apps.nameHint') },
      { name: 'domain', type: 'select', label: t('apps.host'), options: hosts.map(h => ({ value: h, label: h })) },
      ...(defs.length ? [{ name: 'settings', type: 'section', label: t('apps.settings') }] : []),
      ...defs.map(varField),
    ];
    const send = values => {
      const out = {};
      for (const v of defs) {
        const given = values['var-' + v.name] ?? '';
        out[v.name] = given === '' && v.default === HOST_VALUE ? HOST_VALUE : given;
      }
      return rest.post('apps/' + encodeURIComponent(app.id) + '/install/' + encodeURIComponent(account.name),
        { name: (values.name || '').trim(), domain: values.domain, vars: out }).then(installRefusal);
    };
    body = html`<${Form} id="app-install-form" submitLabel=${t('apps.install')} fields=${fields} initial=${initial}
      onSubmit=${send} onDone=${(r, sent) => onDone((sent.name || '').trim())} />`;
  }
  return html`<section class="qv-card" aria-labelledby="app-install-heading" id="app-install" data-app=${app.name}
      data-ready=${vars ? '1' : null}>
    <h3 id="app-install-heading">${title}</h3>
    ${body}
    <div class="qv-actions"><button type="button" class="qv-button secondary" id="app-install-cancel"
      onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Apps({ account }) {
  const [installed, setInstalled] = useState(null);
  const [catalogue, setCatalogue] = useState(null);
  const [hosts, setHosts] = useState([]);
  const [reload, setReload] = useState(0);
  const [installing, setInstalling] = useState(null);
  const [removing, setRemoving] = useState(null);
  const [removeError, setRemoveError] = useState(null);
  const [busy, setBusy] = useState(false);
  const list = installed && installed.ok && Array.isArray(installed.data) ? installed.data : [];
  const tick = useWhileWaiting(list.some(a => !ENDED.includes(a.status)));
  useEffect(() => { rest.get(appsPath(account.name)).then(setInstalled); }, [account.name, reload, changes.value, tick]);
  useEffect(() => { rest.get('apps').then(setCatalogue); }, [account.name]);
  useEffect(() => {
    rest.get('domains', { account: account.name, show: 'subdomains' }).then(r => {
      const out = [];
      if (r.ok) for (const d of r.data || []) for (const h of d.subdomains || []) out.push(hostName(h, d.domain || d.name));
      setHosts(out);
    });
  }, [account.name]);
  if (!installed || !catalogue) return html`<div aria-busy="true"></div>`;
  if (!installed.ok) return failure(installed.error);
  async function remove() {
    setBusy(true);
    const r = await rest.del(appsPath(account.name, removing.name));
    setBusy(false);
    if (!r.ok) { setRemoveError(r.error); return; }
    toast(t('apps.removing', { name: removing.name }), 'success');
    setRemoving(null);
    setRemoveError(null);
    setReload(n => n + 1);
  }
  return html`<section class="qv-card" aria-labelledby="apps-title" id="apps" data-ready="1">
    <h2 id="apps-title">${t('webspace.tab.apps')}</h2>
    <h3>${t('apps.installed')}</h3>
    <${Installed} apps=${list} catalogue=${catalogue.ok ? catalogue.data : []}
      onRemove=${a => { setRemoveError(null); setRemoving(a); }} />
    ${installing ? html`<${InstallForm} key=${installing.id} account=${account} app=${installing} hosts=${hosts}
      onCancel=${() => setInstalling(null)}
      onDone=${name => {
        toast(t('apps.started', { name }), 'success');
        setInstalling(null);
        setReload(n => n + 1);
      }} />` : html`<div class="qv-subcard">
      <h3>${t('apps.catalogue')}</h3>
      ${catalogue.ok ? html`<${Catalogue} catalogue=${catalogue.data || []} onInstall=${setInstalling} />` : failure(catalogue.error)}
    </div>`}
    ${removing ? html`<${Confirm} title=${t('apps.removeOne', { name: removing.name })}
      text=${removeError ? removeError.text : t('apps.removeText', { host: removing.domain || '' })}
      busy=${busy} onConfirm=${remove} onCancel=${() => { setRemoving(null); setRemoveError(null); }} />` : null}
  </section>`;
}
