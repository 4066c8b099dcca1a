// The newsletter: one mail to the contacts of the caller's customers. The
// form starts from the sender of the caller's panel mails (GET massmail);
// "check recipients" only counts them, a test mail goes to one address, and
// sending asks first, naming the count a fresh count gave, so that nobody
// mails every customer by one stray click.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest, request } from '../../lib/api.js';
import { lines } from '../../lib/forms.js';
import { Field } from '../../components/Form.js';
import { Confirm } from '../../components/Confirm.js';
import { Refusal } from '../../components/Refusal.js';

const AUDIENCES = ['contracting', 'users', 'both'];

function fields() {
  const servers = kind => ({ name: 'filter.' + kind, label: t('newsletter.only.' + kind), type: 'textarea',
    hint: t('newsletter.serversHint') });
  return [
    { name: 'section-sender', label: t('newsletter.sender'), type: 'section' },
    { name: 'senderName', label: t('newsletter.senderName'), required: true, autocomplete: 'name', maxlength: 255 },
    { name: 'senderAddress', label: t('newsletter.senderAddress'), type: 'email', required: true, autocomplete: 'email',
      maxlength: 255 },
    { name: 'section-content', label: t('newsletter.content'), type: 'section' },
    { name: 'subject', label: t('newsletter.subject'), required: true, maxlength: 255, hint: t('newsletter.subjectHint') },
    { name: 'message', label: t('newsletter.message'), type: 'textarea', required: true, hint: t('newsletter.messageHint') },
    { name: 'section-recipients', label: t('newsletter.recipients'), type: 'section' },
    { name: 'audience', label: t('newsletter.audience'), type: 'select',
      options: AUDIENCES.map(a => ({ value: a, label: t('newsletter.audience.' + a) })) },
    { name: 'filter.includeResellerCust', label: t('newsletter.includeResellerCust'), type: 'checkbox' },
    { name: 'filter.includeLockedDisabled', label: t('newsletter.includeLockedDisabled'), type: 'checkbox' },
    servers('webserver'), servers('mailserver'), servers('dbserver'),
    { name: 'section-test', label: t('newsletter.testMail'), type: 'section' },
    { name: 'recipient.address', label: t('newsletter.testAddress'), type: 'email', autocomplete: 'email', maxlength: 250,
      hint: t('newsletter.testHint') },
  ];
}

// What the resource reads: the recipients as its two flags, the server
// filters as lists; a test mail names only its address, so that the panel
// takes it as one (neither flag set).
function body(values, test) {
  const filter = {
    includeResellerCust: !!values['filter.includeResellerCust'],
    includeLockedDisabled: !!values['filter.includeLockedDisabled'],
  };
  for (const kind of ['webserver', 'mailserver', 'dbserver']) {
    const ids = lines(values['filter.' + kind]);
    if (ids.length) filter[kind] = ids;
  }
  const audience = values.audience || 'contracting';
  const recipient = test ? { address: values['recipient.address'] || '' } : {
    allContractingParties: audience !== 'users',
    allOtherUsers: audience !== 'contracting',
  };
  return { senderName: values.senderName || '', senderAddress: values.senderAddress || '', subject: values.subject || '',
    message: values.message || '', recipient, filter: test ? {} : filter };
}

// The flags the resource sets on a refusal of its recipient choice belong
// to the one field the person chose them with.
function placed(fields) {
  const out = {};
  for (const [key, texts] of Object.entries(fields || {})) {
    const at = key === 'recipient.allContractingParties' || key === 'recipient.allOtherUsers' ? 'audience' : key;
    out[at] = [...(out[at] || []), ...texts];
  }
  return out;
}

function send(values, { test = false, confirm = false } = {}) {
  return request('POST', '/api/v1/massmail', { body: body(values, test), query: confirm ? { confirm: 'true' } : {} });
}

// A test mail over SMTP is answered when the transfer ends: a 400 that
// carries "sent" is the mail server's refusal, not a refusal of the form.
function testFailure(r) {
  if (r.status === 408) return t('newsletter.testTimeout');
  if (r.status === 400 && r.body && r.body.data && r.body.data.sent === true) return t('newsletter.testRefused');
  return null;
}

function recipientsOf(r) {
  return r && r.data && typeof r.data.recipients === 'number' ? r.data.recipients : null;
}

export function Newsletter() {
  const [defaults, setDefaults] = useState(null);
  const [values, setValues] = useState(null);
  const [error, setError] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(null);

  useEffect(() => {
    rest.get('massmail').then(r => {
      setDefaults(r);
      setValues({ senderName: (r.ok && r.data && r.data.senderName) || '',
        senderAddress: (r.ok && r.data && r.data.senderAddress) || '', audience: 'contracting' });
    });
  }, []);

  async function act(what) {
    setBusy(true);
    setError(null);
    setOutcome(null);
    const test = what === 'test';
    const r = await send(values, { test, confirm: test });
    setBusy(false);
    if (!r.ok) {
      const failed = test ? testFailure(r) : null;
      if (failed) setOutcome({ kind: 'error', text: failed });
      else setError(r);
      return;
    }
    const count = recipientsOf(r);
    if (test) setOutcome({ kind: 'done', text: t('newsletter.testSent', { address: values['recipient.address'] }) });
    else if (what === 'preview') setOutcome({ kind: 'info', text: t('newsletter.wouldReach', { count: count ?? 0 }) });
    else setAsking({ count: count ?? 0 });
  }

  async function confirmed() {
    setBusy(true);
    const r = await send(values, { confirm: true });
    setBusy(false);
    setAsking(null);
    if (!r.ok) {
      setError(r);
      return;
    }
    const count = recipientsOf(r) ?? 0;
    // Every mail is queued; only the report to the sender did not go.
    if (r.data && r.data.reportSent === false) setOutcome({ kind: 'info', text: t('newsletter.sentNoReport', { count }) });
    else setOutcome({ kind: 'done', text: t('newsletter.sent', { count }) });
  }

  if (!defaults) return html`<main class="qv-main" id="newsletter"><h1>${t('nav.newsletter')}</h1><div aria-busy="true"></div></main>`;
  if (!defaults.ok)
    return html`<main class="qv-main" id="newsletter" data-ready="1"><h1>${t('nav.newsletter')}</h1>
      <${Refusal} result=${defaults} id="newsletter-refused" /></main>`;

  const all = fields();
  const errors = placed(error && error.error && error.error.fields);
  const unplaced = Object.keys(errors).filter(k => !all.some(f => f.name === k));
  const showText = error && (!Object.keys(errors).length || unplaced.length);
  return html`<main class="qv-main" id="newsletter" data-ready="1">
    <h1>${t('nav.newsletter')}</h1>
    <p class="qv-hint">${t('newsletter.intro')}</p>
    <form class="qv-form qv-card" id="newsletter-form" novalidate onSubmit=${e => { e.preventDefault(); act('preview'); }}>
      ${all.map(f => html`<${Field} key=${f.name} field=${f} formId="newsletter" value=${values[f.name]} errors=${errors[f.name]}
        onInput=${v => setValues({ ...values, [f.name]: v })} />`)}
      ${showText ? html`<${Refusal} id="newsletter-error" status=${error.status}
        error=${unplaced.length ? null : error.error} text=${unplaced.map(k => errors[k].join(' ')).join(' ')} />` : null}
      ${outcome ? html`<p class=${outcome.kind === 'error' ? 'qv-error' : 'qv-notice'} id="newsletter-outcome"
        role=${outcome.kind === 'error' ? 'alert' : 'status'} data-kind=${outcome.kind}>${outcome.text}</p>` : null}
      <div class="qv-actions qv-wrap">
        <button type="button" class="qv-button secondary" id="newsletter-test" disabled=${busy} onClick=${() => act('test')}>
          ${t('newsletter.sendTest')}</button>
        <button type="submit" class="qv-button secondary" id="newsletter-preview" disabled=${busy}>${t('newsletter.preview')}</button>
        <button type="button" class="qv-button" id="newsletter-send" disabled=${busy} onClick=${() => act('send')}>
          ${t('newsletter.send')}</button>
      </div>
    </form>
    ${asking ? html`<${Confirm} title=${t('newsletter.confirmTitle')} busy=${busy}
      text=${t('newsletter.confirmText', { count: asking.count, subject: values.subject })}
      confirmLabel=${t('newsletter.send')} onConfirm=${confirmed} onCancel=${() => setAsking(null)} />` : null}
  </main>`;
}
