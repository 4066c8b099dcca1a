// The picture of the site the web space serves on its main domain: the
// newest one the panel took, and a button that has a new one taken. The
// panel renders it in the background and tells the page over the live
// connection when it is there, or why it could not be taken.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t, formatTime } from '../../../lib/i18n.js';
import { url } from '../../../lib/api.js';
import { QV } from '../../../lib/page.js';
import { onPush } from '../../../lib/live.js';
import { rest, failure } from './parts.js';

// The panel's own reasons in the person's language; a renderer's or a
// rendering service's own words are quoted as they came.
const REASONS = {
  'the site has no address on its web server': 'webspace.screenshot.reason.noAddress',
  'the main domain has no web space': 'webspace.screenshot.reason.noWebspace',
};

function reasonOf(text) {
  if (REASONS[text]) return t(REASONS[text]);
  const fetch = /^Failed to fetch(?:: (.*))?$/s.exec(text || '');
  if (fetch)
    return html`${t('webspace.screenshot.reason.fetch')}${fetch[1] ? html` <span lang="en">(${fetch[1]})</span>` : null}`;
  return text ? html`<span lang="en">${text}</span>` : null;
}

export function Screenshot({ account }) {
  const [shot, setShot] = useState(account.screenshot || null);
  const [state, setState] = useState('idle');
  const [error, setError] = useState(null);
  const [failed, setFailed] = useState(null);
  useEffect(() => setShot(account.screenshot || null), [account.name, account.screenshot && account.screenshot.name]);
  useEffect(() => onPush('/app/screenshot/fetched', data => {
    if (!data || data.account !== account.name || typeof data.filename !== 'string') return;
    setShot({ name: data.filename, fetched: new Date().toISOString() });
    setFailed(null);
    setState('idle');
  }), [account.name]);
  useEffect(() => onPush('/app/screenshot/failed', data => {
    if (!data || data.account !== account.name) return;
    setFailed({ reason: typeof data.reason === 'string' ? data.reason : '' });
    setState('idle');
  }), [account.name]);
  const primary = account.primaryDomain;
  if ((QV.flags || []).includes('no-screenshots') || !primary || !primary.link) return null;
  const take = async () => {
    setError(null);
    setFailed(null);
    setState('taking');
    const r = await rest.get('accounts/' + encodeURIComponent(account.name) + '/screenshot');
    if (!r.ok) {
      setState('idle');
      setError(r.error);
    }
  };
  return html`<section class="qv-card" id="webspace-screenshot" aria-labelledby="webspace-screenshot-title">
    <h2 id="webspace-screenshot-title">${t('webspace.screenshot.title')}</h2>
    ${shot ? html`<figure class="qv-screenshot">
        <img id="webspace-screenshot-image" width="1280" height="800"
          src=${url('/api/v1/accounts/' + encodeURIComponent(account.name) + '/screenshot/' + encodeURIComponent(shot.name))}
          alt=${t('webspace.screenshot.alt', { host: primary.name })} />
        <figcaption class="qv-hint" id="webspace-screenshot-time">${t('webspace.screenshot.taken', { time: formatTime(shot.fetched) })}</figcaption>
      </figure>`
      : html`<p class="qv-hint" id="webspace-screenshot-none">${t('webspace.screenshot.none')}</p>`}
    ${error ? failure(error) : null}
    ${failed ? html`<p class="qv-field-error" id="webspace-screenshot-failed" role="alert">${t('webspace.screenshot.failed')}${' '}${reasonOf(failed.reason)}</p>` : null}
    <p>
      <button type="button" id="webspace-screenshot-take" onClick=${take} disabled=${state === 'taking'}
        aria-describedby="webspace-screenshot-state">${t('webspace.screenshot.take')}</button>
      <span class="qv-hint" id="webspace-screenshot-state" role="status">${state === 'taking' ? t('webspace.screenshot.taking') : ''}</span>
    </p>
  </section>`;
}
