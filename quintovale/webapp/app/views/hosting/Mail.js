// Mail: the mailboxes and forward addresses of the contracts a person may
// see (/mailboxes), a new one, and one mailbox's page with its quota,
// aliases, forwards, sending limit, greylisting, spam filter, autoresponder,
// a new password and what a mail client needs to be set up. A change is stored by the panel at once and reaches
// the mail server through its agent: until the agent has answered the
// mailbox shows as pending, with the agent's text when it failed.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime, endOfDayInZone, dayInZone } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { prefix } from '../../lib/page.js';
import { List } from '../../components/List.js';
import { Form } from '../../components/Form.js';
import { ConfirmedRemoval } from '../../components/Confirm.js';
import { changes } from '../../lib/live.js';
import { toast } from '../../lib/store.js';
import { navigate, route } from '../../lib/router.js';
import { objectState, link, pageState, meter } from '../../components/ObjectState.js';
import { lines, nest } from '../../lib/forms.js';
import { waiting, useWhileWaiting, listScope, customerOf, actingQuery, pageRest } from '../../lib/objects.js';

function address(m) {
  return m.name + '@' + m.domain;
}

// Another customer's mailbox opens acting as that customer's main user.
function mailLink(m) {
  return link('/mail/' + encodeURIComponent(address(m)), address(m), actingQuery(m));
}

function kind(m) {
  return m.mailbox ? t('mail.kind.mailbox') : t('mail.kind.forward');
}

// The answer gives the use in KiB and the quota in MB; the bar compares
// both in MB, rounded up to a hundredth so that a few small mails still
// show as use.
function usedMb(m) {
  const kib = Number(m.size) || 0;
  return Math.ceil(kib / 1024 * 100) / 100;
}

function quota(m) {
  if (!m.mailbox) return '';
  return meter(usedMb(m), m.quotaSize, t('mail.quota'));
}

// The modes of the client's automatic configuration, the server's order.
const AUTO_CONFIG = ['imap-pop3', 'pop3-imap', 'imap-only', 'pop3-only', 'disabled'];

// A default of -1 is the mail server's "no limit".
function perHourDefault(limit) {
  return limit.default === -1 ? t('mail.perHourNone') : t('mail.perHourDefault', { value: limit.default ?? '' });
}

function NewMailbox({ onDone, onCancel }) {
  const [offer, setOffer] = useState(null);
  useEffect(() => { rest.get('mailboxes', { show: 'new' }).then(setOffer); }, []);
  if (!offer) return html`<div aria-busy="true"></div>`;
  const domains = (offer.ok && offer.data && offer.data.domains) || [];
  // The domains offered are those whose mail service is managed; a domain
  // of a contract whose mail server the panel does not manage yet is typed.
  const domainField = domains.length
    ? { name: 'domain', label: t('field.domain'), type: 'select', required: true,
        options: domains.map(d => ({ value: d.name, label: d.name + (d.disabled ? ' (' + t('mail.suspended') + ')' : '') })) }
    : { name: 'domain', label: t('field.domain'), required: true, maxlength: 255, hint: t('mail.noManagedDomain') };
  const fields = [
    { name: 'name', label: t('mail.localPart'), required: true, maxlength: 64 },
    domainField,
    { name: 'mailbox', label: t('mail.isMailbox'), type: 'checkbox' },
    { name: 'password', label: t('field.password'), type: 'password' },
    { name: 'quotaSize', label: t('mail.quotaSize'), type: 'number', min: 0 },
    { name: 'forward.addresses', label: t('mail.forwards'), type: 'textarea', hint: t('mail.onePerLine') },
  ];
  async function submit(v) {
    const body = { name: v.name, domain: v.domain, mailbox: !!v.mailbox };
    if (v.password) body.password = v.password;
    if (v.mailbox && v.quotaSize !== null && v.quotaSize !== undefined) body.quotaSize = v.quotaSize;
    const targets = lines(v['forward.addresses']);
    if (targets.length) body.forward = { enabled: true, addresses: targets };
    return rest.post('mailboxes', body);
  }
  return html`<section class="qv-card" aria-labelledby="mailbox-new-title">
    <h2 id="mailbox-new-title">${t('mail.new')}</h2>
    <${Form} id="mailbox-form" fields=${fields} initial=${{ mailbox: true, quotaSize: 100, domain: domains.length ? domains[0].name : '' }}
      submitLabel=${t('action.create')} onSubmit=${submit} onDone=${(r, sent) => onDone(sent)} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </section>`;
}

export function Mail() {
  const [adding, setAdding] = useState(false);
  const [reload, setReload] = useState(0);
  const [busy, setBusy] = useState(false);
  const tick = useWhileWaiting(busy);
  const scope = listScope();
  const columns = [
    { key: 'address', title: t('mail.address'), sort: 'address', render: mailLink },
    { key: 'account', title: t('domains.contract'), sort: 'account', render: m => m.account || '' },
    ...(scope ? [{ key: 'customer', title: t('field.customer'), render: customerOf }] : []),
    { key: 'kind', title: t('mail.kind'), render: kind },
    { key: 'quota', title: t('mail.quota'), sort: 'quota', render: quota },
    { key: 'status', title: t('field.status'), render: m => objectState(m.status) },
  ];
  return html`<main class="qv-main" id="mail">
    <h1>${t('nav.mail')}</h1>
    ${adding ? html`<${NewMailbox} onCancel=${() => setAdding(false)} onDone=${sent => {
      toast(t('mail.created', { address: sent.name + '@' + sent.domain }), 'success');
      setAdding(false); setReload(reload + 1);
    }} />` : null}
    <${List} id="mailbox-list" search=${route.value.query.search} path="mailboxes" params=${scope} columns=${columns} rowKey=${address} live=${true} reload=${reload + tick}
      onRows=${rows => setBusy(rows.some(m => waiting(m.status)))}
      defaultSort=${{ key: 'address', desc: false }}
      actions=${adding ? null : html`<button type="button" class="qv-button" id="mailbox-new" onClick=${() => setAdding(true)}>
        <span class="mdi mdi-plus" aria-hidden="true"></span> ${t('mail.new')}</button>`} />
  </main>`;
}

// The ports are the mail services' standard ones, as the clients'
// automatic configuration announces them.
function ClientSettings({ m }) {
  const s = m.mailserver;
  if (!s) return null;
  const addr = address(m);
  const profile = s.autoConfig && m.autoConfig && m.autoConfig !== 'disabled';
  const rows = [
    ['IMAP', s.inbound, '993 (SSL/TLS), 143 (STARTTLS)'],
    ['POP3', s.inbound, '995 (SSL/TLS), 110 (STARTTLS)'],
    ['SMTP', s.outbound, '587 (STARTTLS), 465 (SSL/TLS)'],
  ];
  return html`<section class="qv-card" aria-labelledby="mail-client">
    <h2 id="mail-client">${t('mail.client')}</h2>
    <table class="qv-table" id="mail-client-settings">
      <thead><tr><th scope="col">${t('mail.protocol')}</th><th scope="col">${t('servers.hostname')}</th>
        <th scope="col">${t('mail.ports')}</th></tr></thead>
      <tbody>${rows.map(([p, host, ports]) => html`<tr data-protocol=${p}><th scope="row">${p}</th><td>${host || ''}</td><td>${ports}</td></tr>`)}</tbody>
    </table>
    <dl class="qv-facts">
      <dt>${t('field.login')}</dt><dd id="mail-client-login">${addr}</dd>
      ${s.webmail ? html`<dt>${t('mail.webmail')}</dt><dd><a href=${/^https?:\/\//i.test(s.webmail) ? s.webmail : null} rel="noopener noreferrer" target="_blank">${s.webmail}</a></dd>` : null}
    </dl>
    ${profile
      ? html`<p><a class="qv-button secondary" id="mail-profile" download
          href=${prefix + '/app/mobileconfig/' + encodeURIComponent(addr)}>
          <span class="mdi mdi-download" aria-hidden="true"></span> ${t('mail.profile')}</a></p>`
      : html`<p class="qv-notice" id="mail-profile-off">${t('mail.profileOff')}</p>`}
  </section>`;
}

const EDIT = ['description', 'quotaSize', 'aliases', 'forward.enabled', 'forward.addresses', 'limit.perHour', 'autoConfig',
  'greylisting', 'spamfilter.enabled', 'spamfilter.warnThreshold', 'spamfilter.rejectThreshold', 'spamfilter.allowList',
  'spamfilter.denyList', 'autoreply.enabled', 'autoreply.subject', 'autoreply.text', 'autoreply.end'];
// The fields kept as lines of a textarea and sent as lists.
const LISTS = ['aliases', 'forward.addresses', 'spamfilter.allowList', 'spamfilter.denyList'];

// What the mail server offers beside delivery: greylisting and the spam
// filter where its agent runs them, the autoresponder unless the panel has
// it off. A mailbox keeps its autoresponder in its own mail store, so a
// forward has none.
function offers(m) {
  const s = m.mailserver || {};
  return { greylisting: s.greylisting === true, spamfilter: s.spamfilter === true,
    autoreply: !!m.mailbox && s.autoresponder !== false };
}

// The form's values of the filters: the end of an autoresponder is the day
// in the person's zone, lists are lines.
function filterInitial(m) {
  const spam = m.spamfilter || {};
  const reply = m.autoreply || {};
  return {
    greylisting: !!m.greylisting, 'spamfilter.enabled': !!spam.enabled,
    'spamfilter.warnThreshold': spam.warnThreshold ?? null, 'spamfilter.rejectThreshold': spam.rejectThreshold ?? null,
    'spamfilter.allowList': (spam.allowList || []).join('\n'), 'spamfilter.denyList': (spam.denyList || []).join('\n'),
    'autoreply.enabled': !!reply.enabled, 'autoreply.subject': reply.subject ?? '', 'autoreply.text': reply.text ?? '',
    'autoreply.end': dayInZone(reply.end),
  };
}

function filterFields(m) {
  const o = offers(m);
  return [
    ...(o.greylisting ? [{ name: 'greylisting', label: t('mail.greylisting'), type: 'checkbox', hint: t('mail.greylistingHint') }] : []),
    ...(o.spamfilter ? [
      { name: 'spam', type: 'section', label: t('mail.spamSection') },
      { name: 'spamfilter.enabled', label: t('mail.spamOn'), type: 'checkbox' },
      { name: 'spamfilter.warnThreshold', label: t('mail.spamWarn'), type: 'number', min: 0, hint: t('mail.spamWarnHint') },
      { name: 'spamfilter.rejectThreshold', label: t('mail.spamReject'), type: 'number', min: 0, hint: t('mail.spamRejectHint') },
      { name: 'spamfilter.allowList', label: t('mail.spamAllow'), type: 'textarea', hint: t('mail.spamListHint') },
      { name: 'spamfilter.denyList', label: t('mail.spamDeny'), type: 'textarea', hint: t('mail.spamListHint') },
    ] : []),
    ...(o.autoreply ? [
      { name: 'reply', type: 'section', label: t('mail.autoreplySection') },
      { name: 'autoreply.enabled', label: t('mail.autoreplyOn'), type: 'checkbox' },
      { name: 'autoreply.subject', label: t('mail.autoreplySubject'), maxlength: 128 },
      { name: 'autoreply.text', label: t('mail.autoreplyText'), type: 'textarea' },
      { name: 'autoreply.end', label: t('mail.autoreplyEnd'), type: 'date', hint: t('mail.autoreplyEndHint') },
    ] : []),
  ];
}

// The facts of the filters for the mailbox's page.
function FilterFacts({ m }) {
  const o = offers(m);
  const spam = m.spamfilter || {};
  const reply = m.autoreply || {};
  return html`
    ${o.greylisting ? html`<dt>${t('mail.greylisting')}</dt><dd id="mailbox-greylisting">${m.greylisting ? t('domains.on') : t('domains.off')}</dd>` : null}
    ${o.spamfilter ? html`<dt>${t('mail.spamSection')}</dt><dd id="mailbox-spam">${spam.enabled
      ? t('mail.spamLevels', { warn: spam.warnThreshold ?? '', reject: spam.rejectThreshold ?? '' }) : t('domains.off')}${
      spam.enabled && spam.subjectPrefix ? html`<br />${t('mail.spamPrefix', { prefix: spam.subjectPrefix })}` : null}</dd>` : null}
    ${o.autoreply ? html`<dt>${t('mail.autoreplySection')}</dt><dd id="mailbox-autoreply">${!reply.enabled ? t('domains.off')
      : reply.end ? t('mail.autoreplyUntil', { end: formatTime(reply.end) }) : t('domains.on')}</dd>` : null}`;
}

export function MailboxDetail({ params }) {
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  const [removing, setRemoving] = useState(false);
  const path = 'mailboxes/' + encodeURIComponent(params.address);
  const rest = pageRest();
  const tick = useWhileWaiting(!!(result && result.ok && result.data && waiting(result.data.status)));
  useEffect(() => { rest.get(path, { show: 'domains,mailserver' }).then(setResult); }, [params.address, reload, changes.value, tick]);
  const early = pageState('mailbox', result);
  if (early) return early;
  const m = result.data || {};
  const addr = address(m);
  const forward = m.forward || {};
  const limit = m.limit || null;
  const initial = {
    description: m.description ?? '', quotaSize: m.quotaSize ?? 0, aliases: (m.aliases || []).join('\n'),
    'forward.enabled': !!forward.enabled, 'forward.addresses': (forward.addresses || []).join('\n'),
    'limit.perHour': limit ? limit.perHour ?? null : null, autoConfig: m.autoConfig || 'disabled', password: '',
    ...filterInitial(m),
  };
  const offersProfile = !!(m.mailserver && m.mailserver.autoConfig);
  const fields = [
    { name: 'description', label: t('mail.description'), maxlength: 255 },
    ...(m.mailbox ? [{ name: 'quotaSize', label: t('mail.quotaSize'), type: 'number', min: 0,
      hint: m.quotaMax !== undefined && m.quotaMax >= 0 ? t('mail.quotaMax', { max: m.quotaMax }) : null }] : []),
    { name: 'aliases', label: t('mail.aliases'), type: 'textarea', hint: t('mail.aliasesHint') },
    { name: 'forward.enabled', label: t('mail.forwardOn'), type: 'checkbox' },
    { name: 'forward.addresses', label: t('mail.forwards'), type: 'textarea',
      hint: t('mail.forwardLimit', { limit: forward.limit ?? '' }) },
    ...(limit && limit.editable ? [{ name: 'limit.perHour', label: t('mail.perHour'), type: 'number', min: 0,
      hint: perHourDefault(limit) }] : []),
    ...(m.mailbox && offersProfile ? [{ name: 'autoConfig', label: t('mail.autoConfig'), type: 'select',
      options: AUTO_CONFIG.map(v => ({ value: v, label: t('mail.autoConfig.' + v) })) }] : []),
    ...(m.mailbox ? [{ name: 'password', label: t('mail.newPassword'), type: 'password', hint: t('mail.passwordHint') }] : []),
    ...filterFields(m),
  ];
  // The form starts afresh from each answer (its key is what it shows), so
  // that a second change compares with what is stored, not with the first.
  async function save(v) {
    const flat = {};
    const values = { ...v };
    const before = { ...initial };
    for (const name of LISTS) {
      values[name] = lines(v[name]);
      before[name] = lines(initial[name]);
    }
    for (const name of EDIT) {
      if (!fields.some(f => f.name === name)) continue;
      if (JSON.stringify(values[name] ?? null) !== JSON.stringify(before[name] ?? null)) flat[name] = values[name];
    }
    if ('autoreply.end' in flat) flat['autoreply.end'] = endOfDayInZone(flat['autoreply.end']);
    if (v.password) flat.password = v.password;
    if (!Object.keys(flat).length) return { ok: true };
    return rest.patch(path, nest(flat));
  }
  const used = usedMb(m);
  return html`<main class="qv-main" id="mailbox" data-address=${addr} data-status=${m.status || ''}>
    <h1>${addr}</h1>
    <section class="qv-card" aria-labelledby="mailbox-facts">
      <h2 id="mailbox-facts">${t('domains.facts')}</h2>
      <dl class="qv-facts">
        <dt>${t('domains.contract')}</dt><dd>${m.account || ''}</dd>
        <dt>${t('mail.kind')}</dt><dd>${kind(m)}</dd>
        ${m.description ? html`<dt>${t('mail.description')}</dt><dd id="mailbox-description">${m.description}</dd>` : null}
        <dt>${t('field.status')}</dt><dd id="mailbox-state">${objectState(m.status) || t('state.done')}</dd>
        ${m.mailbox ? html`<dt>${t('mail.quota')}</dt><dd id="mailbox-quota">${meter(used, m.quotaSize, t('mail.quota'))}</dd>` : null}
        ${m.count !== undefined ? html`<dt>${t('mail.messages')}</dt><dd>${m.count}</dd>` : null}
        <dt>${t('mail.sendingLimit')}</dt><dd id="mailbox-limit">${!limit ? t('mail.limitOff')
          : limit.perHour !== undefined ? t('mail.perHourValue', { value: limit.perHour }) : perHourDefault(limit)}${
          limit && limit.blocked ? html` <span class="qv-badge failed">${t('mail.blocked')}</span>` : null}</dd>
        ${(m.aliases || []).length ? html`<dt>${t('mail.aliases')}</dt><dd id="mailbox-aliases">${m.aliases.join(', ')}</dd>` : null}
        ${forward.enabled ? html`<dt>${t('mail.forwards')}</dt><dd id="mailbox-forwards">${(forward.addresses || []).join(', ')}</dd>` : null}
        <${FilterFacts} m=${m} />
      </dl>
    </section>
    <section class="qv-card" aria-labelledby="mailbox-change">
      <h2 id="mailbox-change">${t('mail.change')}</h2>
      <${Form} key=${JSON.stringify(initial)} id="mailbox-edit" fields=${fields} initial=${initial} onSubmit=${save}
        onDone=${() => { toast(t('state.saved'), 'success'); setReload(reload + 1); }} />
    </section>
    <${ClientSettings} m=${m} />
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" onClick=${() => navigate('/mail')}>${t('action.back')}</button>
      <button type="button" class="qv-button danger" id="mailbox-remove" onClick=${() => setRemoving(true)}>${t('action.remove')}</button>
    </div>
    ${removing ? html`<${ConfirmedRemoval} title=${t('mail.remove', { address: addr })}
      remove=${() => rest.del(path)}
      onDone=${() => { toast(t('mail.removed', { address: addr }), 'success'); navigate('/mail'); }}
      onCancel=${() => setRemoving(false)} />` : null}
  </main>`;
}

