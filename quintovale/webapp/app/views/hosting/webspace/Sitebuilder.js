// The web space's site-builder sites: each on one host of the contract,
// made, changed and removed by the site builder in the background (the
// panel answers at once and the state says what is still under way), and
// opened in the builder's editor at an address the builder hands out for
// this one visit.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { Form } from '../../../components/Form.js';
import { ConfirmedRemoval } from '../../../components/Confirm.js';
import { Refusal } from '../../../components/Refusal.js';
import { changes } from '../../../lib/live.js';
import { useWhileWaiting } from '../../../lib/objects.js';
import { toast } from '../../../lib/store.js';
import { rest, failure, hostName } from './parts.js';

// The states a site has, by the word the route answers; anything else
// reads as still under way.
const STATES = { Ok: 'ready', Creating: 'creating', Updating: 'updating', Deleting: 'deleting', Error: 'failed' };

function stateOf(site) {
  return STATES[site.status] || 'creating';
}

// Whether the contract's plan lets one more site be made.
export function mayMakeSite(account, count) {
  const sb = account.sitebuilder && typeof account.sitebuilder === 'object' ? account.sitebuilder : {};
  if (!sb.software || !sb.sites) return false;
  return Number(sb.sites) < 0 || count < Number(sb.sites);
}

function State({ site }) {
  const state = stateOf(site);
  const busy = state !== 'ready' && state !== 'failed';
  return html`<span class=${'qv-badge ' + (state === 'failed' ? 'failed' : busy ? 'pending' : 'done')} data-state=${state}>
    ${busy ? html`<span class="mdi mdi-timer-sand" aria-hidden="true"></span> ` : null}${t('sitebuilder.state.' + state)}</span>
    ${state === 'failed' && site.statusMsg ? html`<span class="qv-hint" data-reason>${site.statusMsg}</span>` : null}`;
}

export function Sitebuilder({ account }) {
  const base = 'accounts/' + encodeURIComponent(account.name) + '/buildersites';
  const [sites, setSites] = useState(null);
  const [hosts, setHosts] = useState(null);
  const [reload, setReload] = useState(0);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [opening, setOpening] = useState(null);
  const [refusal, setRefusal] = useState(null);
  // The builder's work arrives with no push of its own: while a site is
  // under way, the list is asked again now and then.
  const underWay = !!(sites && sites.ok && (sites.data || []).some(s => stateOf(s) !== 'ready' && stateOf(s) !== 'failed'));
  const tick = useWhileWaiting(underWay);
  useEffect(() => { rest.get(base).then(setSites); }, [base, reload, changes.value, tick]);
  useEffect(() => {
    rest.get('domains', { account: account.name, show: 'subdomains' }).then(setHosts);
  }, [account.name, reload]);
  if (!sites) return html`<div aria-busy="true"></div>`;
  if (!sites.ok) return failure(sites.error);
  const list = Array.isArray(sites.data) ? sites.data : [];
  const taken = new Set(list.map(s => s.domain));
  const free = [];
  if (hosts && hosts.ok)
    for (const d of hosts.data || [])
      for (const h of d.subdomains || []) {
        const name = hostName(h, d.domain || d.name);
        if (!taken.has(name)) free.push(name);
      }
  const allowed = mayMakeSite(account, list.length);

  // The editor's window is opened while the click still counts as the
  // person's own (a window opened after the answer would be blocked), and
  // sent to the address once it is known.
  async function open(site) {
    setRefusal(null);
    setOpening(site.domain);
    const win = window.open('', '_blank');
    if (win) win.opener = null;
    const r = await rest.get(base + '/' + encodeURIComponent(site.domain) + '/open');
    setOpening(null);
    const url = r.ok && r.data && typeof r.data.url === 'string' ? r.data.url : '';
    if (!/^https?:\/\//i.test(url)) {
      if (win) win.close();
      setRefusal(r.ok ? { text: t('sitebuilder.noAddress') } : { error: r.error });
      return;
    }
    if (win) win.location.href = url;
    else window.location.assign(url);
  }

  // The host must be able to serve the site: one without an IP group is
  // refused for its web settings, which this form does not show.
  function create(values) {
    return rest.post(base, { domain: values.domain }).then(r => {
      if (!r.ok && r.error.fields && Object.keys(r.error.fields).some(k => k !== 'domain'))
        r.error.fields = { domain: t('sitebuilder.hostNotServed') };
      return r;
    });
  }

  return html`<section class="qv-card" id="sitebuilder" aria-labelledby="sitebuilder-title"
      data-ready=${hosts ? '1' : null}>
    <h2 id="sitebuilder-title">${t('webspace.tab.sitebuilder')}</h2>
    <p class="qv-hint">${t('sitebuilder.intro')}</p>
    ${refusal ? html`<${Refusal} error=${refusal.error} text=${refusal.text} id="sitebuilder-refusal" />` : null}
    <ul class="qv-sites" id="sitebuilder-list" data-count=${list.length} aria-labelledby="sitebuilder-title">
      ${list.map(site => html`<li data-key=${site.domain} data-state=${stateOf(site)}>
        <span class="qv-site-host">${site.domain}</span>
        <span class="qv-site-state"><${State} site=${site} /></span>
        <span class="qv-row-actions">
          ${stateOf(site) === 'ready' ? html`<button type="button" class="qv-button secondary" data-open=${site.domain}
            disabled=${opening === site.domain} aria-label=${t('sitebuilder.openOne', { host: site.domain })}
            onClick=${() => open(site)}><span class="mdi mdi-open-in-new" aria-hidden="true"></span>
            ${' '}${t('sitebuilder.open')}</button>` : null}
          ${stateOf(site) !== 'deleting' ? html`<button type="button" class="qv-icon-button" data-remove=${site.domain}
            aria-label=${t('sitebuilder.remove', { host: site.domain })} onClick=${() => setRemoving(site)}>
            <span class="mdi mdi-delete" aria-hidden="true"></span></button>` : null}
        </span></li>`)}
      ${list.length ? null : html`<li class="qv-empty" id="sitebuilder-none">${t('sitebuilder.none')}</li>`}
    </ul>
    ${adding ? null : html`<div class="qv-actions">
      ${allowed && free.length ? html`<button type="button" class="qv-button" id="sitebuilder-new"
        onClick=${() => setAdding(true)}><span class="mdi mdi-plus" aria-hidden="true"></span> ${t('sitebuilder.new')}</button>`
        : html`<p class="qv-hint" id="sitebuilder-why">${allowed ? t('sitebuilder.noFreeHost') : t('sitebuilder.limitReached')}</p>`}
    </div>`}
    ${adding ? html`<section class="qv-card" aria-labelledby="sitebuilder-new-heading">
      <h3 id="sitebuilder-new-heading">${t('sitebuilder.new')}</h3>
      <${Form} id="sitebuilder-form" submitLabel=${t('action.create')}
        fields=${[{ name: 'domain', type: 'select', label: t('webspace.host'), hint: t('sitebuilder.hostHint'),
          options: free.map(h => ({ value: h, label: h })) }]}
        initial=${{ domain: free[0] }} onSubmit=${create}
        onDone=${(r, sent) => {
          toast(t('sitebuilder.created', { host: sent.domain }), 'success');
          setAdding(false);
          setReload(n => n + 1);
        }} />
      <div class="qv-actions"><button type="button" class="qv-button secondary" id="sitebuilder-cancel"
        onClick=${() => setAdding(false)}>${t('action.cancel')}</button></div>
    </section>` : null}
    ${removing ? html`<${ConfirmedRemoval} title=${t('sitebuilder.remove', { host: removing.domain })}
      remove=${() => rest.del(base + '/' + encodeURIComponent(removing.domain))}
      onDone=${() => {
        toast(t('sitebuilder.removed', { host: removing.domain }), 'success');
        setRemoving(null);
        setReload(n => n + 1);
      }}
      onCancel=${() => setRemoving(null)} />` : null}
  </section>`;
}
