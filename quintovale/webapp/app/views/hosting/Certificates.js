// TLS certificates (/certificates): the list with the names each covers and
// its expiry; an upload; an order from one of the customer's TLS accounts;
// and one certificate's page with its jobs and log, its replacement (an
// uploaded one) or automatic renewal (an ordered one), and its removal.
// The TLS accounts at the certificate authorities and the providers the
// panel knows are shown to those whose rights let the routes answer.
// A private key is sent once and never drawn: the certificate's answer
// carries it, the page shows only that there is one.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { toast } from '../../lib/store.js';
import { navigate } from '../../lib/router.js';
import { objectState, link, pageState } from '../../components/ObjectState.js';
import { lines } from '../../lib/forms.js';
import { Refusal } from '../../components/Refusal.js';

const DAY = 24 * 3600 * 1000;

function date(iso) {
  return formatTime(iso, true);
}

function expiry(c, now = Date.now()) {
  if (!c.validTo) return '';
  const left = Math.floor((new Date(c.validTo).getTime() - now) / DAY);
  const cls = left < 0 ? 'failed' : left < 14 ? 'pending' : 'done';
  return html`<span class=${'qv-badge ' + cls} data-days=${left}>${date(c.validTo)} · ${
    left < 0 ? t('tls.expired') : t('tls.daysLeft', { days: left })}</span>`;
}

// The newest job of an ordered certificate tells whether it is still being
// ordered; its message is the authority's answer when it failed.
function jobState(c) {
  const job = (c.jobs || [])[0];
  if (!job) return null;
  if (job.status === 'done') return null;
  if (job.status === 'error') return objectState('error', job.message || '');
  // A job that waits says why: the web server's configuration it needs.
  const note = job.message ? t('webspace.tls.orderingWhy', { why: job.message }) : job.status;
  return html`<span data-job=${job.status}>${objectState('pending')} <span class="qv-note">${note}</span></span>`;
}

// The state of a certificate as its row tells it: an ordered one without
// a certificate yet is being ordered; a failed order carries the
// authority's answer; a certificate that is there is issued.
function orderState(c) {
  if (c.order && c.order.status === 'error')
    return html`<span data-cert-state="error">${objectState('error', c.order.message || '')}</span>`;
  if (c.disabled)
    return html`<span data-cert-state="pending">${objectState('pending')}</span>`;
  return html`<span class="qv-badge done" data-cert-state="issued">${t('tls.issued')}</span>`;
}

// Only an ordered certificate carries its renewal switch (and its product).
const isOrdered = c => !!c.product || 'autoRenew' in c;
const waiting = c => !!c.disabled && isOrdered(c) && !(c.order && c.order.status === 'error');

// An account names its provider by the provider's name (a string); a
// provider object is taken too.
function providerName(a) {
  const p = a && a.provider;
  if (typeof p === 'string') return p;
  return (p && (p.name || p.description)) || '';
}

function names(c) {
  return (c.san && c.san.length ? c.san : [c.name]).filter(Boolean).join(', ');
}

function pem(text) {
  return String(text || '').trim();
}

function chainOf(text) {
  // Several certificates in one field: each BEGIN … END block is one member.
  return (String(text || '').match(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/g) || []);
}

function Upload({ onDone, onCancel, path, title, id }) {
  const fields = [
    ...(path ? [] : [{ name: 'comment', label: t('db.comment'), maxlength: 128 }]),
    { name: 'cert', label: t('tls.cert'), type: 'textarea', required: true, hint: t('tls.pemHint') },
    { name: 'key', label: t('tls.key'), type: 'textarea', required: true, secret: true, hint: t('tls.keyHint') },
    { name: 'chain', label: t('tls.chain'), type: 'textarea' },
  ];
  async function submit(v) {
    const body = { cert: pem(v.cert), key: pem(v.key) };
    const chain = chainOf(v.chain);
    if (chain.length) body.chain = chain;
    if (v.comment) body.comment = v.comment;
    return path ? rest.patch(path, body) : rest.post('tls/certs', body);
  }
  // The key is a secret: its field is emptied after each answer like a
  // password's, so it does not stay in the page.
  return html`<section class="qv-card" aria-labelledby=${id + '-title'}>
    <h2 id=${id + '-title'}>${title}</h2>
    <${Form} id=${id} fields=${fields} submitLabel=${path ? t('action.save') : t('tls.upload')}
      onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}


function Order({ accounts, onDone, onCancel }) {
  const products = accounts.flatMap(a => (a.products || []).map(p => ({ account: a, product: p })));
  const fields = [
    { name: 'product', label: t('tls.product'), type: 'select', required: true,
      options: products.map(({ account, product }) => ({ value: account.id + '|' + (product.id ?? product.code ?? product.name),
        label: (providerName(account) ? providerName(account) + ': ' : '') + (product.name || product.code || product.id) })) },
    { name: 'newCsr.commonName', label: t('tls.commonName'), required: true, maxlength: 255 },
    { name: 'newCsr.san', label: t('tls.san'), type: 'textarea', hint: t('mail.onePerLine') },
    { name: 'autoRenew', label: t('tls.autoRenew'), type: 'checkbox' },
    { name: 'skipDnsCheck', label: t('tls.skipDnsCheck'), type: 'checkbox' },
    { name: 'comment', label: t('db.comment'), maxlength: 128 },
  ];
  async function submit(v) {
    const [account, product] = String(v.product || '').split('|');
    const body = { account, product, autoRenew: !!v.autoRenew, skipDnsCheck: !!v.skipDnsCheck,
      newCsr: { commonName: v['newCsr.commonName'], san: lines(v['newCsr.san']) } };
    if (v.comment) body.comment = v.comment;
    return rest.post('tls/certs', body);
  }
  return html`<section class="qv-card" aria-labelledby="tls-order-title">
    <h2 id="tls-order-title">${t('tls.order')}</h2>
    <${Form} id="tls-order" fields=${fields} initial=${{ product: fields[0].options.length ? fields[0].options[0].value : '', autoRenew: true }}
      submitLabel=${t('tls.orderAction')} onSubmit=${submit} onDone=${onDone} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

// What the provider's module asks of a new account: an object of fields
// under "params" (name → {name, description, type, default, required}),
// turned into the form's fields; a secret (an HMAC key) is a password.
function accountInputs(provider) {
  const form = provider && provider.inputs && provider.inputs.newAccount;
  const params = form && typeof form === 'object' && form.params && typeof form.params === 'object' ? form.params : {};
  return Object.entries(params).map(([name, f]) => ({
    name, label: (f && f.name) || name, description: (f && f.description) || '', type: (f && f.type) || 'string',
    default: f && f.default, required: !!(f && f.required), secret: /hmac|secret|password/i.test(name),
  }));
}

function Accounts({ accounts, providers, onChanged }) {
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [provider, setProvider] = useState(null);
  if (!accounts.ok && !providers.ok) return null;
  const list = (accounts.ok && accounts.data) || [];
  const known = (providers.ok && providers.data) || [];
  const chosen = known.find(p => p.name === (provider || (known[0] && known[0].name)));
  const inputs = accountInputs(chosen);
  const fields = [
    { name: 'comment', label: t('db.comment'), maxlength: 128 },
    ...inputs.map(i => ({ name: 'params.' + i.name, label: i.label, required: i.required || null,
      type: i.type === 'boolean' ? 'checkbox' : i.type === 'emailList' ? 'textarea' : i.secret ? 'password' : 'text',
      hint: i.type === 'emailList' ? [i.description, t('mail.onePerLine')].filter(Boolean).join(' ') : i.description })),
  ];
  const initial = {};
  for (const i of inputs) if (i.type === 'boolean' && i.default === true) initial['params.' + i.name] = true;
  const tos = chosen && chosen.inputs && chosen.inputs.newAccount && chosen.inputs.newAccount.tos;
  async function register(v) {
    const params = {};
    for (const i of inputs) {
      const value = v['params.' + i.name];
      if (i.type === 'boolean') params[i.name] = !!value;
      else if (i.type === 'emailList') { if (lines(value).length) params[i.name] = lines(value); }
      else if (value) params[i.name] = value;
    }
    return rest.post('tls/accounts', { provider: chosen.name, ...(v.comment ? { comment: v.comment } : {}),
      ...(Object.keys(params).length ? { params } : {}) });
  }
  return html`<section class="qv-card" aria-labelledby="tls-accounts-title" id="tls-accounts">
    <h2 id="tls-accounts-title">${t('tls.accounts')}</h2>
    ${accounts.ok ? html`<table class="qv-table" id="tls-account-list">
      <thead><tr><th scope="col">${t('tls.provider')}</th><th scope="col">${t('tls.accountId')}</th>
        <th scope="col">${t('db.comment')}</th><th scope="col">${t('nav.tlsCertificates')}</th>
        <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
      <tbody>${list.map(a => html`<tr data-key=${a.id}>
        <td>${providerName(a)}</td><td>${a.accountId || ''}</td>
        <td>${a.comment || ''}</td><td>${a.certificates ?? ''}</td>
        <td><button type="button" class="qv-icon-button" data-remove=${a.id} aria-label=${t('tls.removeAccount', { id: a.accountId || a.id })}
          onClick=${() => setRemoving(a)}><span class="mdi mdi-delete" aria-hidden="true"></span></button></td></tr>`)}
        ${list.length ? null : html`<tr><td colspan="5" class="qv-empty">${t('tls.noAccount')}</td></tr>`}</tbody>
    </table>` : html`<${Refusal} result=${accounts} />`}
    <h3>${t('tls.providers')}</h3>
    ${providers.ok ? (known.length ? html`<ul id="tls-provider-list">${known.map(p => html`<li data-provider=${p.name}>
        <strong>${p.name}</strong>${p.description ? ' — ' + p.description : ''}${p.freeDV ? html` <span class="qv-badge done">${t('tls.freeDV')}</span>` : null}</li>`)}</ul>`
      : html`<p class="qv-notice" id="tls-no-provider">${t('tls.noProvider')}</p>`) : html`<${Refusal} result=${providers} />`}
    ${known.length && accounts.ok ? (adding ? html`<div>
        <div class="qv-field"><label for="tls-provider">${t('tls.provider')}</label>
          <select id="tls-provider" value=${chosen ? chosen.name : ''} onChange=${e => setProvider(e.target.value)}>
            ${known.map(p => html`<option value=${p.name}>${p.name}</option>`)}</select></div>
        ${typeof tos === 'string' && /^https?:\/\//i.test(tos) ? html`<p id="tls-tos"><a href=${tos} target="_blank" rel="noopener noreferrer">${t('tls.tos')}</a></p>` : null}
        <${Form} key=${chosen ? chosen.name : ''} id="tls-account-form" fields=${fields} initial=${initial} submitLabel=${t('tls.register')}
          onSubmit=${register} onDone=${() => { toast(t('tls.registered'), 'success'); setAdding(false); onChanged(); }} />
        <p class="qv-notice">${t('tls.registerWaits')}</p>
        <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${() => setAdding(false)}>${t('action.cancel')}</button></div>
      </div>` : html`<div class="qv-actions"><button type="button" class="qv-button" id="tls-account-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('tls.register')}</button></div>`) : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('tls.removeAccount', { id: removing.accountId || removing.id })}
      remove=${() => rest.del('tls/accounts/' + encodeURIComponent(removing.id))}
      onDone=${() => { toast(t('tls.accountRemoved'), 'success'); setRemoving(null); onChanged(); }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}

export function Certificates() {
  const [mode, setMode] = useState(null); // null, 'upload' or 'order'
  const [reload, setReload] = useState(0);
  const [accounts, setAccounts] = useState(null);
  const [providers, setProviders] = useState(null);
  useEffect(() => {
    rest.get('tls/accounts', { show: 'products' }).then(setAccounts);
    rest.get('tls/providers').then(setProviders);
  }, [reload]);
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: c => link('/certificates/' + encodeURIComponent(c.id), c.name || c.id) },
    { key: 'san', title: t('tls.names'), render: names },
    { key: 'issuer', title: t('tls.issuer'), sort: 'issuer', render: c => c.issuer || '' },
    { key: 'validTo', title: t('tls.expires'), sort: 'validTo', render: c => expiry(c) },
    { key: 'state', title: t('field.status'), render: orderState },
    { key: 'comment', title: t('db.comment'), render: c => c.comment || '' },
  ];
  const orderable = accounts && accounts.ok && (accounts.data || []).some(a => (a.products || []).length);
  const done = () => { toast(t('tls.saved'), 'success'); setMode(null); setReload(reload + 1); };
  return html`<main class="qv-main" id="certificates" data-ready=${accounts && providers ? '1' : null}>
    <h1>${t('nav.tlsCertificates')}</h1>
    ${mode === 'upload' ? html`<${Upload} id="tls-upload" title=${t('tls.upload')} onDone=${done} onCancel=${() => setMode(null)} />` : null}
    ${mode === 'order' ? html`<${Order} accounts=${accounts.data} onDone=${done} onCancel=${() => setMode(null)} />` : null}
    <${List} id="cert-list" path="tls/certs" columns=${columns} rowKey=${c => c.id} reload=${reload} live=${true}
      params=${{ show: 'automated' }} poll=${rows => rows.some(waiting)}
      defaultSort=${{ key: 'name', desc: false }}
      actions=${mode ? null : html`<span class="qv-actions">
        <button type="button" class="qv-button" id="cert-upload" onClick=${() => setMode('upload')}>
          <span class="mdi mdi-upload" aria-hidden="true"></span> ${t('tls.upload')}</button>
        ${orderable ? html`<button type="button" class="qv-button" id="cert-order" onClick=${() => setMode('order')}>
          <span class="mdi mdi-cart-outline" aria-hidden="true"></span> ${t('tls.order')}</button>` : null}</span>`} />
    ${accounts && providers && !orderable && accounts.ok ? html`<p class="qv-notice" id="cert-order-off">${t('tls.orderOff')}</p>` : null}
    ${accounts && providers ? html`<${Accounts} accounts=${accounts} providers=${providers} onChanged=${() => setReload(reload + 1)} />` : null}
  </main>`;
}

// The hosts whose web server serves the certificate: each host of the
// customer's domains that a name of the certificate falls under names the
// certificate it uses. A name under no domain of the customer is asked
// for nothing more; a zone that is not one answers 404.
function zonesOf(list) {
  const zones = new Set();
  for (const name of list) {
    const labels = String(name).replace(/^\*\./, '').split('.').filter(Boolean);
    for (let i = 0; i + 2 <= labels.length; i++) zones.add(labels.slice(i).join('.'));
  }
  return [...zones].slice(0, 20);
}

function useHosts(id, list) {
  const [hosts, setHosts] = useState(null);
  const key = list ? list.join('\n') : null;
  useEffect(() => {
    if (key === null) return undefined;
    let stale = false;
    setHosts(null);
    Promise.all(zonesOf(list).map(z => rest.get('domains/' + encodeURIComponent(z), { show: 'subdomains' }))).then(answers => {
      if (stale) return;
      const found = [];
      for (const r of answers) {
        if (!r.ok || !r.data) continue;
        const zone = r.data.domain || '';
        for (const h of r.data.subdomains || []) {
          const ref = h.web && h.web.tlsCertificate;
          if ((ref && typeof ref === 'object' ? ref.id : ref) === id) found.push(h.host ? h.host + '.' + zone : zone);
        }
      }
      setHosts([...new Set(found)]);
    });
    return () => { stale = true; };
  }, [id, key]);
  return hosts;
}

export function CertificateDetail({ params }) {
  const [result, setResult] = useState(null);
  const [log, setLog] = useState(null);
  const [reload, setReload] = useState(0);
  const [replacing, setReplacing] = useState(false);
  const [removing, setRemoving] = useState(false);
  const path = 'tls/certs/' + encodeURIComponent(params.id);
  useEffect(() => {
    rest.get(path).then(r => {
      // The answer holds the private key; it is dropped here, before
      // anything keeps the answer.
      if (r.ok && r.data) { delete r.data.key; delete r.data.password; }
      setResult(r);
    });
    rest.get(path + '/log').then(setLog);
  }, [params.id, reload]);
  // While an order runs, the page asks again: the job driver does not push.
  const c0 = result && result.ok ? result.data || {} : {};
  const running = ((c0.jobs || []).length && !['done', 'error'].includes(c0.jobs[0].status)) || waiting(c0);
  useEffect(() => {
    if (!running) return undefined;
    const timer = setTimeout(() => setReload(x => x + 1), 3000);
    return () => clearTimeout(timer);
  }, [running, reload]);
  const hosts = useHosts(params.id, result && result.ok && result.data ? names(result.data).split(', ').filter(Boolean) : null);
  const early = pageState('certificate', result);
  if (early) return early;
  const c = result.data || {};
  const ordered = isOrdered(c);
  async function autoRenew() {
    const r = await rest.patch(path, { autoRenew: !c.autoRenew });
    if (r.ok) { toast(t('state.saved'), 'success'); setReload(reload + 1); } else toast(r.error.text, 'error');
  }
  return html`<main class="qv-main" id="certificate" data-id=${params.id}>
    <h1>${c.name || params.id}</h1>
    <section class="qv-card" aria-labelledby="cert-facts">
      <h2 id="cert-facts">${t('domains.facts')}</h2>
      <dl class="qv-facts">
        <dt>${t('tls.names')}</dt><dd id="cert-names">${names(c)}</dd>
        <dt>${t('tls.usedBy')}</dt><dd id="cert-hosts" data-ready=${hosts ? '1' : null}>${
          hosts === null ? t('state.loading') : hosts.length ? hosts.join(', ') : t('tls.usedByNone')}</dd>
        <dt>${t('tls.issuer')}</dt><dd id="cert-issuer">${c.issuer || ''}</dd>
        <dt>${t('tls.validFrom')}</dt><dd>${date(c.validFrom)}</dd>
        <dt>${t('tls.expires')}</dt><dd id="cert-expiry">${expiry(c)}</dd>
        ${c.keyType ? html`<dt>${t('tls.keyType')}</dt><dd>${c.keyType}</dd>` : null}
        ${c.comment ? html`<dt>${t('db.comment')}</dt><dd id="cert-comment">${c.comment}</dd>` : null}
        <dt>${t('tls.kind')}</dt><dd>${ordered ? t('tls.ordered') : t('tls.uploaded')}</dd>
        ${ordered ? html`<dt>${t('tls.autoRenew')}</dt><dd id="cert-autorenew">${c.autoRenew ? t('domains.on') : t('domains.off')}</dd>` : null}
        ${ordered ? html`<dt>${t('field.status')}</dt><dd id="cert-state">${jobState(c) || orderState(c)}</dd>` : null}
      </dl>
    </section>
    ${(c.jobs || []).length ? html`<section class="qv-card" aria-labelledby="cert-jobs">
      <h2 id="cert-jobs">${t('tls.jobs')}</h2>
      <table class="qv-table" id="cert-job-list"><thead><tr><th scope="col">${t('tls.requested')}</th>
        <th scope="col">${t('field.status')}</th><th scope="col">${t('tls.message')}</th></tr></thead>
        <tbody>${c.jobs.map(j => html`<tr data-status=${j.status}><td>${date(j.requested)}</td><td>${j.status}</td>
          <td>${j.message || ''}</td></tr>`)}</tbody></table></section>` : null}
    <section class="qv-card" aria-labelledby="cert-log">
      <h2 id="cert-log">${t('tls.log')}</h2>
      ${log && log.ok ? html`<ul id="cert-log-list">${(log.data || []).map(e => html`<li>${date(e.timestamp)}: ${e.msg || ''}</li>`)}</ul>`
        : html`<${Refusal} result=${log} />`}
    </section>
    ${replacing ? html`<${Upload} id="tls-replace" path=${path} title=${t('tls.replace')}
      onDone=${() => { toast(t('tls.saved'), 'success'); setReplacing(false); setReload(reload + 1); }}
      onCancel=${() => setReplacing(false)} />` : null}
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/certificates')}>${t('action.back')}</button>
      ${ordered
        ? html`<button type="button" class="qv-button secondary" id="cert-renew" role="switch" aria-checked=${c.autoRenew ? 'true' : 'false'}
            onClick=${autoRenew}>${t('tls.autoRenew')}</button>`
        : replacing ? null : html`<button type="button" class="qv-button secondary" id="cert-replace" onClick=${() => setReplacing(true)}>${t('tls.replace')}</button>`}
      <button type="button" class="qv-button danger" id="cert-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('tls.remove', { name: c.name || '' })}
      remove=${() => rest.del(path)}
      onDone=${() => { toast(t('tls.removed'), 'success'); navigate('/certificates'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}

