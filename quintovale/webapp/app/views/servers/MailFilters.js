// The mail server's filters on a server's page: the virus scanner, spam
// filter, greylisting and sender rewriting beside Postfix, and the quota
// warnings of Dovecot. Each says what its agent found (the software and
// its version) or that nothing is installed, in which case its switch
// stays off; a switch the agent refuses (its daemon not running) shows
// the agent's own text, then and on every later visit: the stored switch
// is only what was asked for, and a filter reads as in effect only once
// the server took the configuration that has it. The filters of a service
// the panel does not manage are not offered: their configuration would
// reach no host.
import { useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { toast } from '../../lib/store.js';
import { Pending } from '../../components/Pending.js';
import { Refusal } from '../../components/Refusal.js';

// Where each filter lives in its service's answer, and how a switch is
// asked for: the SMTP filters are groups with "enabled", the quota warning
// is a flag of the IMAP service, its software Dovecot itself. The SMTP
// ones are those the panel's filter table gives a line
// (Objects/Mail/MailFilters.cpp); the object tests hold this list to it.
const FILTERS = [
  { key: 'antivirus', service: 'smtp' },
  { key: 'spamfilter', service: 'smtp' },
  { key: 'greylisting', service: 'smtp' },
  { key: 'srs', service: 'smtp' },
  { key: 'quotaWarning', service: 'imap' },
];

function filterState(f, data) {
  if (f.service === 'imap') return { on: data.quotaWarning === true, software: data.name ? data : null };
  const group = data[f.key] && typeof data[f.key] === 'object' ? data[f.key] : {};
  return { on: group.enabled === true, active: group.active === true, software: group.name ? group : null };
}

function changeOf(f, on) {
  return f.service === 'imap' ? { quotaWarning: on } : { [f.key]: { enabled: on } };
}

// What a switched-on SMTP filter does on the host: in effect, refused with
// the rest of the last change, or still on its way.
function effect(f, data, state) {
  if (f.service !== 'smtp' || !state.on) return null;
  if (state.active) return { key: 'active', text: t('mailFilters.inEffect') };
  if (data.error) return { key: 'refused', text: t('mailFilters.notInEffect') };
  return { key: 'waiting', text: t('mailFilters.waiting') };
}

function software(s) {
  return [s.name, s.version].filter(Boolean).join(' ');
}

function FilterRow({ filter, path, data, onChanged }) {
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState(null);
  const state = filterState(filter, data);
  const { on, software: found } = state;
  const shown = effect(filter, data, state);
  const label = t('mailFilters.' + filter.key);
  // A filter already on stays switchable off even when its software went
  // away: that is how a person clears the agent's complaint.
  const usable = !!found || on;
  async function toggle() {
    setBusy(true);
    setAnswer(null);
    const res = await rest.patch(path, changeOf(filter, !on));
    setBusy(false);
    if (res.ok) {
      toast(t(on ? 'mailFilters.switchedOff' : 'mailFilters.switchedOn', { filter: label }), 'success');
      onChanged();
      return;
    }
    setAnswer(res);
    // A refusal by the agent comes after the panel stored the switch: the
    // row shows what is stored beside the agent's reason.
    if (res.status === 409 || res.status === 408) onChanged();
  }
  const lead = answer && answer.status === 409 ? t('servers.agentRefused') : answer && answer.status === 408 ? t('servers.agentTimeout') : '';
  const reason = 'mail-filter-reason-' + filter.key;
  return html`<tr data-filter=${filter.key} data-on=${on ? '1' : '0'} data-found=${found ? '1' : '0'}
      data-effect=${shown ? shown.key : null}>
    <th scope="row">${label}</th>
    <td>${found
      ? html`<span class="qv-filter-software">${software(found)}</span>`
      : html`<span class="qv-note" id=${reason}>${t('mailFilters.missing')}</span>`}
      ${shown ? html` <span class=${'qv-badge ' + (shown.key === 'active' ? 'done' : shown.key === 'refused' ? 'failed' : 'pending')}
        id=${'mail-filter-effect-' + filter.key}>${shown.text}</span>` : null}
      ${busy ? html`<${Pending} state="pending" />` : null}
      ${answer ? html`<${Refusal} result=${answer} lead=${lead} id=${'mail-filter-refusal-' + filter.key} />` : null}</td>
    <td><button type="button" role="switch" class="qv-button secondary qv-switch" aria-checked=${on ? 'true' : 'false'}
        aria-label=${t('mailFilters.switch', { filter: label })} aria-describedby=${usable ? null : reason}
        disabled=${busy || !usable} onClick=${toggle}>${on ? t('mailFilters.off') : t('mailFilters.on')}</button></td>
  </tr>`;
}

// `services` are the server's services as its page loaded them
// (loadServices in Servers.js); the SMTP and IMAP ones are used here.
export function MailFilters({ services, onChanged }) {
  const of = key => services.find(s => s.key === key);
  const smtp = of('smtp');
  const imap = of('imap');
  const managed = s => !!(s && s.result.ok && s.result.data && s.result.data.managed === true);
  const rows = FILTERS.filter(f => managed(f.service === 'smtp' ? smtp : imap));
  return html`<section class="qv-card" aria-labelledby="server-mail-filters" id="mail-filters">
    <h2 id="server-mail-filters">${t('mailFilters.title')}</h2>
    ${!managed(smtp) ? html`<p class="qv-notice" id="mail-filters-smtp-off">${t('mailFilters.smtpUnmanaged')}</p>` : null}
    ${!managed(imap) ? html`<p class="qv-notice" id="mail-filters-imap-off">${t('mailFilters.imapUnmanaged')}</p>` : null}
    ${managed(smtp) && smtp.result.data.error ? html`<p class="qv-notice" role="status" id="mail-filters-smtp-refused">${
      t('mailFilters.refused', { reason: smtp.result.data.error })}</p>` : null}
    ${rows.length ? html`<table class="qv-table" id="mail-filter-list">
      <thead><tr><th scope="col">${t('mailFilters.filter')}</th><th scope="col">${t('mailFilters.software')}</th>
        <th scope="col">${t('field.actions')}</th></tr></thead>
      <tbody>${rows.map(f => {
        const s = f.service === 'smtp' ? smtp : imap;
        return html`<${FilterRow} key=${f.key} filter=${f} path=${s.path} data=${s.result.data} onChanged=${onChanged} />`;
      })}</tbody></table>` : null}
  </section>`;
}
