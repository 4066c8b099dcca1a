// The web space's subdomains and their web modes; a host's certificate
// ordered through one of the contract's TLS products (listed by their
// names), and its state in words.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t, formatTime } from '../../../lib/i18n.js';
import { Form } from '../../../components/Form.js';
import { ConfirmedRemoval } from '../../../components/Confirm.js';
import { changes } from '../../../lib/live.js';
import { toast } from '../../../lib/store.js';
import { href, follow } from '../../../lib/router.js';
import { rest, failure, hostName } from './parts.js';

const WEB_TYPES = ['webspace', 'redirect_301', 'redirect_302', 'proxy'];

function webOf(h) {
  return h.web && typeof h.web === 'object' ? h.web : {};
}

// The host part of a 400 answer under the form's own field names; a
// contract without TLS is refused at the certificate, which the form asks
// for as a product.
function hostFields(r) {
  if (!r.ok) r.error.fields = Object.fromEntries(Object.entries(r.error.fields).map(([k, v]) =>
    [k === 'ipGroup.name' ? 'ipGroup' : k === 'web.tlsCertificate' ? 'tlsProduct' : k.replace(/^web\./, ''), v]));
  return r;
}

// The host's certificate in words, from its answer with the TLS choices:
// an order under way or failed comes first (the host keeps serving its
// old certificate meanwhile), then the certificate it serves, or none.
export function certificateState(data) {
  const job = ((data && data.tlsJobs) || [])[0];
  const cert = data && data.web && typeof data.web.tlsCertificate === 'object' ? data.web.tlsCertificate : null;
  const failed = job ? (job.status === 'error' ? job.message || '' : null)
    : cert && cert.order && cert.order.status === 'error' ? cert.order.message || '' : null;
  if (failed !== null)
    return { state: 'failed', text: failed ? t('webspace.tls.failedWhy', { why: failed }) : t('webspace.tls.failed') };
  // A job that waits says why (the web server's configuration it needs).
  if (job && job.message) return { state: 'pending', text: t('webspace.tls.orderingWhy', { why: job.message }) };
  if (job || (cert && cert.disabled)) return { state: 'pending', text: t('webspace.tls.ordering') };
  if (!cert) return { state: 'none', text: t('webspace.tls.none') };
  return { state: 'issued', text: cert.validTo ? t('webspace.tls.issuedUntil', { date: formatTime(cert.validTo, true) }) : t('webspace.tls.issued') };
}

// The contract's products a certificate can be ordered through, as the
// host's page lists them.
function productOptions(tls) {
  const products = (tls && tls.ok && tls.data && tls.data.tlsProducts) || [];
  return products.filter(p => p && p.id).map(p => ({ value: p.id, label: p.name || t('webspace.tls.unnamed') }));
}

function hostPath(domain, host) {
  return 'domains/' + encodeURIComponent(domain) + (host ? '/' + encodeURIComponent(host) : '');
}

export function Subdomains({ account }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  // The TLS choices: of the host being changed (with its certificate's
  // state), else of the first domain (the products are the contract's).
  const [tls, setTls] = useState(null);
  useEffect(() => {
    rest.get('domains', { account: account.name, show: 'subdomains' }).then(setResult);
  }, [account.name, reload, changes.value]);
  const firstDomain = result && result.ok && (result.data || [])[0] ? (result.data[0].domain || result.data[0].name) : '';
  const tlsOf = editing ? hostPath(editing.domain, editing.host.host) : adding && firstDomain ? hostPath(firstDomain) : '';
  useEffect(() => {
    // Closed, the answer goes: a host opened again is not shown as it was.
    if (!tlsOf) { setTls(null); return; }
    rest.get(tlsOf, { show: 'tls' }).then(r => setTls({ of: tlsOf, r }));
  }, [tlsOf, reload, changes.value]);
  // An answer about another host than the one open now is not shown.
  const tlsNow = tls && tls.of === tlsOf ? tls.r : null;
  if (!result) return html`<div aria-busy="true"></div>`;
  if (!result.ok) return failure(result.error);
  const hosts = [];
  for (const d of result.data || []) for (const h of d.subdomains || []) hosts.push({ domain: d.domain || d.name, host: h });
  // A host is served from one of the contract's IP groups.
  const groups = (account.ipGroups || []).map(g => (g && typeof g === 'object' ? g.name : g)).filter(Boolean);
  const domains = (result.data || []).map(d => d.domain || d.name);
  function save(values) {
    const { domain, host } = editing;
    const body = { web: { enabled: !!values.enabled, type: values.type, target: values.target ?? '' } };
    if (values.ipGroup) body.ipGroup = { name: values.ipGroup };
    if (values.tlsProduct) body.web.tlsProduct = values.tlsProduct;
    return rest.patch(hostPath(domain, host.host), body).then(hostFields);
  }
  // A new host below one of the contract's domains; its name is sent as
  // typed, the route checks it.
  function create(values) {
    const body = { host: (values.host || '').trim(), web: { enabled: !!values.enabled, type: values.type, target: values.target ?? '' } };
    if (values.ipGroup) body.ipGroup = { name: values.ipGroup };
    if (values.tlsProduct) body.web.tlsProduct = values.tlsProduct;
    return rest.post(hostPath(values.domain), body).then(hostFields);
  }
  const webFields = [
    { name: 'enabled', type: 'checkbox', label: t('webspace.webOn') },
    { name: 'type', type: 'select', label: t('webspace.webMode'), options: WEB_TYPES.map(v => ({ value: v, label: t('webspace.web.' + v) })) },
    { name: 'target', label: t('webspace.target'), maxlength: 255, hint: t('webspace.targetHint') },
    { name: 'ipGroup', type: 'select', label: t('webspace.ipGroup'), hint: groups.length ? null : t('webspace.noIpGroup'),
      options: [{ value: '', label: '—' }, ...groups.map(g => ({ value: g, label: g }))] },
  ];
  // Offered only where the contract has a product; none chosen orders
  // nothing.
  const products = productOptions(tlsNow);
  if (products.length)
    webFields.push({ name: 'tlsProduct', type: 'select', label: t('webspace.tls.product'), hint: t('webspace.tls.productHint'),
      options: [{ value: '', label: t('webspace.tls.noOrder') }, ...products] });
  const certState = editing && tlsNow && tlsNow.ok ? certificateState(tlsNow.data) : null;
  const newDomain = '/domains';
  const newDomainQuery = { new: '1', account: account.name };
  return html`<section class="qv-card" aria-labelledby="subdomains-title">
    <h2 id="subdomains-title">${t('webspace.tab.subdomains')}</h2>
    <table class="qv-table" id="subdomain-list">
      <thead><tr><th scope="col">${t('webspace.host')}</th><th scope="col">${t('webspace.webMode')}</th>
        <th scope="col">${t('webspace.target')}</th><th scope="col">${t('field.actions')}</th></tr></thead>
      <tbody>
        ${hosts.map(x => {
          const w = webOf(x.host);
          const fqdn = hostName(x.host, x.domain);
          return html`<tr data-host=${fqdn}>
            <td>${fqdn}</td>
            <td>${w.enabled === false ? t('domains.off') : w.type ? t('webspace.web.' + w.type) : t('domains.off')}</td>
            <td>${w.target ?? w.dest ?? ''}</td>
            <td><span class="qv-row-actions"><button type="button" class="qv-icon-button" data-edit=${fqdn} aria-label=${t('webspace.changeHost', { host: fqdn })}
              onClick=${() => { setAdding(false); setEditing(x); }}><span class="mdi mdi-pencil" aria-hidden="true"></span></button>
              ${x.host.host ? html`<button type="button" class="qv-icon-button" data-remove=${fqdn}
                aria-label=${t('webspace.removeHost', { host: fqdn })} onClick=${() => setRemoving(x)}>
                <span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}</span></td></tr>`;
        })}
        ${hosts.length ? null : html`<tr><td colspan="4" class="qv-empty">${t('webspace.noHosts')}</td></tr>`}
      </tbody>
    </table>
    ${adding || editing ? null : html`<div class="qv-actions">
      ${domains.length ? html`<button type="button" class="qv-button" id="subdomain-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('webspace.newHost')}</button>` : null}
      <a class="qv-button secondary" id="subdomain-new-domain" href=${href(newDomain, newDomainQuery)}
        onClick=${e => follow(e, newDomain, newDomainQuery)}>${t('domains.new')}</a>
    </div>`}
    ${adding ? html`<section class="qv-card" aria-labelledby="subdomain-new-heading">
      <h3 id="subdomain-new-heading">${t('webspace.newHost')}</h3>
      <${Form} id="subdomain-new-form" submitLabel=${t('action.create')}
        fields=${[
          { name: 'host', label: t('webspace.host'), maxlength: 250, required: true, autocomplete: 'off', hint: t('webspace.hostHint') },
          { name: 'domain', type: 'select', label: t('field.domain'), options: domains.map(d => ({ value: d, label: d })) },
          ...webFields,
        ]}
        initial=${{ host: '', domain: domains[0], enabled: true, type: 'webspace', target: '', ipGroup: groups[0] || '', tlsProduct: '' }}
        onSubmit=${create} onDone=${(r, sent) => {
          toast(t('webspace.hostCreated', { host: (sent.host || '').trim() + '.' + sent.domain }), 'success');
          setAdding(false);
          setReload(reload + 1);
        }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id="subdomain-new-cancel"
        onClick=${() => setAdding(false)}>${t('action.cancel')}</button></div>
    </section>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('webspace.removeHost', { host: hostName(removing.host, removing.domain) })}
      remove=${confirm => rest.del(hostPath(removing.domain, removing.host.host), confirm ? { confirm: 'true' } : undefined)}
      onDone=${() => {
        toast(t('webspace.removed', { name: hostName(removing.host, removing.domain) }), 'success');
        setRemoving(null);
        setReload(reload + 1);
      }}
      onCancel=${() => setRemoving(null)} />` : null}
    ${editing ? html`<section class="qv-card" aria-labelledby="subdomain-form-heading">
      <h3 id="subdomain-form-heading">${hostName(editing.host, editing.domain)}</h3>
      ${certState ? html`<dl class="qv-facts"><dt>${t('webspace.tls.state')}</dt>
        <dd id="subdomain-tls-state" data-tls-state=${certState.state}>${certState.text}</dd></dl>` : null}
      <${Form} id="subdomain-form" key=${hostName(editing.host, editing.domain)}
        fields=${webFields}
        initial=${{ enabled: webOf(editing.host).enabled === true, type: webOf(editing.host).type || 'webspace',
          target: webOf(editing.host).target ?? '', ipGroup: (editing.host.ipGroup && editing.host.ipGroup.name) || groups[0] || '',
          tlsProduct: '' }}
        onSubmit=${save} onDone=${() => { toast(t('state.saved'), 'success'); setEditing(null); setReload(reload + 1); }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id="subdomain-form-cancel"
        onClick=${() => setEditing(null)}>${t('action.cancel')}</button></div>
    </section>` : null}
  </section>`;
}
