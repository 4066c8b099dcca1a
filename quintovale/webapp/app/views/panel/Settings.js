// The settings view: the panel's settings, mail settings and mail templates
// (PanelSettings.js), the extension programs with their configurations
// (Extensions.js), the news feeds (Newsfeeds.js) and the own menu sections
// with their links (CustomLinks.js), then those of the caller's own customer account as a
// reseller: the numbering of new customers and hosting contracts, the name
// prefixes, the colours and the logo, and for the administrator the
// notification shown on the login page. A saved colour set is applied to
// this page at once.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { app } from '../../lib/api.js';
import { prefix } from '../../lib/page.js';
import { applyTheme } from '../../lib/theme.js';
import { Form } from '../../components/Form.js';
import { toast, can } from '../../lib/store.js';
import { nest, flat, PanelGeneral, MailSettings, MailTemplates } from './PanelSettings.js';
import { Refusal } from '../../components/Refusal.js';
import { Extensions } from './Extensions.js';
import { Newsfeeds } from './Newsfeeds.js';
import { CustomLinks } from './CustomLinks.js';

// The largest logo file the panel takes, after decoding.
const MAX_LOGO = 384 * 1024;

const COLOURS = [['primaryLight', 'light.primary'], ['secondaryLight', 'light.secondary'],
  ['primaryDark', 'dark.primary'], ['secondaryDark', 'dark.secondary']];

// The page's colours from the settings' members; a colour the form left
// empty falls back to the style sheet's.
export function themeOf(colors) {
  const out = {};
  for (const [member, key] of COLOURS) if (colors && colors[member]) out[key] = colors[member];
  return out;
}

function ColourSwatches({ colors }) {
  return html`<ul class="qv-swatches" id="settings-swatches">
    ${COLOURS.map(([member]) => html`<li>
      <span class="qv-swatch" data-colour=${member}
        style=${{ background: /^#[0-9a-fA-F]{6}$/.test((colors || {})[member] || '') ? colors[member] : 'transparent' }}
        aria-hidden="true"></span>
      ${t('settings.colour.' + member)}</li>`)}
  </ul>`;
}

function readFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      // "data:<type>;base64,<data>": the endpoint takes the data alone.
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// The own logo: a PNG, and beside it an optional SVG the pages prefer.
function Logo({ settings, onSaved }) {
  const [errors, setErrors] = useState({});
  const [text, setText] = useState(null);
  const [busy, setBusy] = useState(false);
  const [png, setPng] = useState(null);
  const [svg, setSvg] = useState(null);

  async function upload(e) {
    e.preventDefault();
    setErrors({});
    setText(null);
    if (!png) {
      setErrors({ logoData: [t('settings.logoMissing')] });
      return;
    }
    const tooLarge = {};
    if (png.size > MAX_LOGO) tooLarge.logoData = [t('settings.logoTooLarge')];
    if (svg && svg.size > MAX_LOGO) tooLarge.logoDataSvg = [t('settings.logoTooLarge')];
    if (Object.keys(tooLarge).length) {
      setErrors(tooLarge);
      return;
    }
    setBusy(true);
    const body = { customLogo: true, logoData: await readFile(png) };
    if (svg) body.logoDataSvg = await readFile(svg);
    const r = await app.patch('settings', body);
    setBusy(false);
    if (!r.ok) {
      setErrors(r.error.fields);
      if (!Object.keys(r.error.fields).length) setText(r.error.text);
      return;
    }
    e.target.reset();
    setPng(null);
    setSvg(null);
    toast(t('settings.logoSaved'), 'success');
    onSaved();
  }

  async function remove() {
    const r = await app.patch('settings', { customLogo: false });
    if (!r.ok) { setText(r.error.text); return; }
    toast(t('settings.logoRemoved'), 'success');
    onSaved();
  }

  const fileField = (name, accept, label, onChange) => {
    const id = 'settings-' + name;
    const err = errors[name] && errors[name].length ? id + '-error' : null;
    return html`<div class="qv-field">
      <label for=${id}>${label}</label>
      <input type="file" id=${id} name=${name} accept=${accept} aria-invalid=${err ? 'true' : null}
        aria-describedby=${err} onChange=${e => onChange(e.target.files[0] || null)} />
      ${err ? html`<div class="qv-field-error" id=${err} role="alert">${errors[name].join(' ')}</div>` : null}
    </div>`;
  };
  const shown = settings.customLogo || settings.defaultLogo;
  return html`<section class="qv-card" aria-labelledby="settings-logo-title" id="settings-logo">
    <h2 id="settings-logo-title">${t('settings.logo')}</h2>
    ${shown ? html`<p><img class="qv-logo" id="settings-logo-image" src=${prefix + '/static/' + encodeURIComponent(shown)}
      alt=${settings.customLogo ? t('settings.logoOwn') : t('settings.logoInherited')} /></p>`
      : html`<p id="settings-logo-none">${t('settings.logoNone')}</p>`}
    <form class="qv-form" id="settings-logo-form" onSubmit=${upload} novalidate>
      ${fileField('logoData', 'image/png', t('settings.logoPng'), setPng)}
      ${fileField('logoDataSvg', 'image/svg+xml', t('settings.logoSvg'), setSvg)}
      <small class="qv-hint">${t('settings.logoHint')}</small>
      ${text ? html`<${Refusal} text=${text} id="settings-logo-error" />` : null}
      <div class="qv-actions">
        <button type="submit" class="qv-button" disabled=${busy}>${t('settings.logoUpload')}</button>
        ${settings.customLogo ? html`<button type="button" class="qv-button secondary" id="settings-logo-remove"
          onClick=${remove}>${t('settings.logoRemove')}</button>` : null}
      </div>
    </form>
  </section>`;
}

function ResellerSettings() {
  // The forms are drawn anew from every answer (their key is its version):
  // after a save they show what the panel stored.
  const [loaded, setLoaded] = useState({ settings: null, version: 0 });
  const [error, setError] = useState(null);
  const [seq, setSeq] = useState(0);
  useEffect(() => {
    app.get('settings').then(r => (r.ok ? setLoaded(l => ({ settings: r.data, version: l.version + 1 }))
      : setError(r.error)));
  }, [seq]);
  const { settings, version } = loaded;
  if (error)
    return html`<section class="qv-card" id="settings-reseller"><${Refusal} error=${error} /></section>`;
  if (!settings) return html`<section class="qv-card" id="settings-reseller" aria-busy="true"></section>`;

  const numbering = [
    { name: 'customerId.start', label: t('settings.customerStart'), type: 'number', min: 0 },
    { name: 'customerId.increment', label: t('settings.customerIncrement'), type: 'number', min: 1 },
    { name: 'customerId.random', label: t('settings.customerRandom'), type: 'checkbox' },
    { name: 'account.prefix', label: t('settings.accountPrefix'), maxlength: 10, hint: t('settings.accountPrefixHint') },
    { name: 'account.start', label: t('settings.accountStart'), type: 'number', min: 0 },
    { name: 'account.increment', label: t('settings.accountIncrement'), type: 'number', min: 1 },
    { name: 'account.random', label: t('settings.accountRandom'), type: 'checkbox' },
    { name: 'userPrefix', label: t('settings.userPrefix'), maxlength: 9 },
    { name: 'ftpAccountPrefix', label: t('settings.ftpPrefix'), maxlength: 9, hint: t('settings.ftpPrefixHint') },
    { name: 'databasePrefix', label: t('settings.dbPrefix'), maxlength: 9, hint: t('settings.dbPrefixHint') },
  ];
  const colours = COLOURS.map(([member]) => ({ name: 'colors.' + member, label: t('settings.colour.' + member),
    maxlength: 7, hint: t('settings.colourHint') }));
  const notification = [
    ...(settings.customLogo ? [{ name: 'loginLogo', label: t('settings.loginLogo'), type: 'checkbox' }] : []),
    { name: 'notification.enabled', label: t('settings.notificationEnabled'), type: 'checkbox' },
    { name: 'notification.text', label: t('settings.notificationText'), type: 'textarea' },
  ];
  const saved = () => { toast(t('state.saved'), 'success'); setSeq(seq + 1); };
  // Fields left empty are not sent: the endpoint refuses an empty colour,
  // and an unchanged one need not travel.
  const send = values => app.patch('settings', nest(Object.fromEntries(
    Object.entries(values).filter(([, v]) => v !== '' && v !== null && v !== undefined))));
  return html`<div id="settings-reseller" data-ready="1" data-version=${version}>
    <section class="qv-card" aria-labelledby="settings-numbering-title">
      <h2 id="settings-numbering-title">${t('settings.numbering')}</h2>
      <${Form} id="settings-numbering-form" fields=${numbering} key=${'n' + version}
        initial=${flat(settings, numbering.map(f => f.name))} onSubmit=${send} onDone=${saved} />
    </section>
    <section class="qv-card" aria-labelledby="settings-colours-title">
      <h2 id="settings-colours-title">${t('settings.colours')}</h2>
      <${ColourSwatches} colors=${settings.colors} />
      <${Form} id="settings-colours-form" fields=${colours} key=${'c' + version}
        initial=${flat(settings, colours.map(f => f.name))} onSubmit=${send}
        onDone=${(r, sent) => { applyTheme(themeOf(nest(sent).colors)); saved(); }} />
    </section>
    <${Logo} settings=${settings} key=${'l' + version} onSaved=${() => setSeq(seq + 1)} />
    ${settings.admin ? html`<section class="qv-card" aria-labelledby="settings-notification-title">
      <h2 id="settings-notification-title">${t('settings.loginPage')}</h2>
      <p class="qv-hint">${t('settings.notificationHint')}</p>
      <${Form} id="settings-notification-form" fields=${notification} key=${'m' + version}
        initial=${flat(settings, notification.map(f => f.name))} onSubmit=${send} onDone=${saved} />
    </section>` : null}
  </div>`;
}

export function Settings() {
  return html`<main class="qv-main" id="settings">
    <h1>${t('nav.settings')}</h1>
    <${PanelGeneral} />
    <${MailSettings} />
    <${MailTemplates} />
    ${can('quintovale') ? html`<${Extensions} />` : null}
    ${can('newsfeeds') ? html`<${Newsfeeds} />` : null}
    ${can('custom-links') ? html`<${CustomLinks} />` : null}
    <h2 class="qv-section-title">${t('settings.reseller')}</h2>
    <${ResellerSettings} />
  </main>`;
}
