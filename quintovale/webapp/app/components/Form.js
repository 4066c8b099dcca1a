// A form of typed fields. The answer of its submit is a Result (lib/api.js):
// a 400's per-field texts are shown at their fields, anything else above
// the buttons. Secret fields (type "password") are emptied after every
// submit, answered or not, so that no view keeps a password it sent; so are
// fields marked "secret" (a private key pasted into a textarea).
//
// `fields` may be a function of the current values, for a form whose
// choices follow what the person has filled in so far (a server asked for
// only once its service is granted); a field of type "section" is a heading
// that starts a group. `readOnly` shows the values without a way to send
// them (what the caller may see but not change). `onChange` hears every edit. Fields keep their
// elements by name, so that one appearing above another (its service's
// server, asked once the first digit grants it) leaves the input being
// typed in where it is.
import { useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';

let formSeq = 0;

// Also drawn by forms with more than one action (the newsletter's preview,
// test mail and sending), which keep their own values.
export function Field({ field, value, errors, onInput, formId }) {
  const id = formId + '-' + field.name;
  if (field.type === 'section') return html`<h3 class="qv-form-section" id=${id}>${field.label}</h3>`;
  const errId = errors && errors.length ? id + '-error' : null;
  const common = { id, name: field.name, 'aria-invalid': errId ? 'true' : null, 'aria-describedby': errId,
    required: field.required || null, disabled: field.disabled || null };
  let input;
  if (field.type === 'select') {
    input = html`<select ...${common} value=${value ?? ''} onChange=${e => onInput(e.target.value)}>
      ${(field.options || []).map(o => html`<option value=${o.value}>${o.label}</option>`)}
    </select>`;
  } else if (field.type === 'checkbox') {
    input = html`<input type="checkbox" ...${common} checked=${!!value} onChange=${e => onInput(e.target.checked)} />`;
  } else if (field.type === 'textarea') {
    input = html`<textarea ...${common} rows="4" value=${value ?? ''} onInput=${e => onInput(e.target.value)}></textarea>`;
  } else {
    input = html`<input type=${field.type || 'text'} ...${common} value=${value ?? ''}
      autocomplete=${field.autocomplete || (field.type === 'password' ? 'new-password' : null)}
      maxlength=${field.maxlength || null} min=${field.min ?? null} max=${field.max ?? null}
      onInput=${e => onInput(field.type === 'number' ? (Number.isNaN(e.target.valueAsNumber) ? null : e.target.valueAsNumber) : e.target.value)} />`;
  }
  return html`<div class=${'qv-field' + (field.type === 'checkbox' ? ' check' : '')}>
    <label for=${id}>${field.label}</label>
    ${input}
    ${field.hint ? html`<small class="qv-hint">${field.hint}</small>` : null}
    ${errId ? html`<div class="qv-field-error" id=${errId} role="alert">${errors.join(' ')}</div>` : null}
  </div>`;
}

export function Form({ fields: fieldsOf, initial, submitLabel, onSubmit, onDone, onChange, id, readOnly }) {
  const [formId] = useState(() => id || 'form' + ++formSeq);
  const [values, setValues] = useState(() => ({ ...(initial || {}) }));
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const asked = typeof fieldsOf === 'function' ? fieldsOf(values) : fieldsOf;
  const fields = readOnly ? asked.map(f => ({ ...f, disabled: true, required: false })) : asked;
  function edit(name, value) {
    const next = { ...values, [name]: value };
    setValues(next);
    if (onChange) onChange(next);
  }

  async function submit(e) {
    e.preventDefault();
    if (readOnly) return;
    setBusy(true);
    setError(null);
    const sent = { ...values };
    const result = await onSubmit(sent);
    setBusy(false);
    const cleared = { ...values };
    for (const f of fields) if (f.type === 'password' || f.secret) cleared[f.name] = '';
    setValues(cleared);
    if (result && !result.ok) {
      setError(result.error);
      return;
    }
    if (onDone) onDone(result, sent);
  }

  const fieldErrors = (error && error.fields) || {};
  const unplaced = error && Object.keys(fieldErrors).filter(k => !fields.some(f => f.name === k));
  return html`<form class="qv-form" id=${formId} onSubmit=${submit} novalidate data-readonly=${readOnly ? '1' : null}>
    ${fields.map(f => html`<${Field} key=${f.name} field=${f} formId=${formId} value=${values[f.name]} errors=${fieldErrors[f.name]}
      onInput=${v => edit(f.name, v)} />`)}
    ${error && (!Object.keys(fieldErrors).length || unplaced.length)
      ? html`<div class="qv-error" role="alert" id=${formId + '-error'}>${
        unplaced.length && Object.keys(fieldErrors).length > unplaced.length ? unplaced.map(k => fieldErrors[k].join(' ')).join(' ') : error.text}</div>`
      : null}
    ${readOnly ? null : html`<div class="qv-actions">
      <button type="submit" class="qv-button" disabled=${busy}>${submitLabel || t('action.save')}</button>
    </div>`}
  </form>`;
}
