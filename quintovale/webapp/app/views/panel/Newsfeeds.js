// The news feeds of the caller's customer account in the settings view:
// listed with the outcome of their last fetch, added, changed, fetched now
// and removed. A fetch runs in the background: after asking for one the
// row is read again until its outcome changes, so that the person sees
// whether it worked without reloading the page.
import { useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t, formatTime } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { Collection } from '../../components/Collection.js';
import { toast } from '../../lib/store.js';

// The shortest refresh interval the panel takes, in seconds.
const MIN_REFRESH = 900;
// How long the view follows one fetch; the panel bounds a fetch well below.
const FOLLOW_MS = 60000;

const feedPath = name => 'newsfeed/' + encodeURIComponent(name);
const outcome = f => (f ? [f.lastUpdate || '', f.lastError || ''].join('|') : '');

// The panel records why a fetch failed in its own terms; the person reads
// what it means, with the recorded text kept behind "Details".
const REASONS = [
  [/^(Failed to parse Newsfeed JSON|Invalid JSON received)/, 'newsfeeds.reason.notAFeed'],
  [/^Answer larger than/, 'newsfeeds.reason.tooLarge'],
  [/^[1-5][0-9]{2}:/, 'newsfeeds.reason.status'],
  // ("Internal fetch error": what a panel before stored, without the reason)
  [/^(Fetch failed|Internal fetch error)/, 'newsfeeds.reason.unreachable'],
  [/^(No address set|Only https:\/\/)/, 'newsfeeds.reason.address'],
];

function reason(text) {
  const found = REASONS.find(([pattern]) => pattern.test(text || ''));
  return t(found ? found[1] : 'newsfeeds.reason.other', { status: String(text || '').slice(0, 3) });
}

function FeedState({ feed }) {
  // The later of the two events is the one that holds.
  const failed = feed.lastError && (!feed.lastUpdate || feed.lastError >= feed.lastUpdate);
  if (failed)
    return html`<span class="qv-state failed" data-state="failed">${t('newsfeeds.failed', { time: formatTime(feed.lastError) })}
      <span class="qv-app-reason" data-reason="1">${reason(feed.lastErrorMsg)}</span>
      ${feed.lastErrorMsg ? html`<details><summary>${t('newsfeeds.details')}</summary>
        <small class="qv-cmdline">${feed.lastErrorMsg}</small></details>` : null}</span>`;
  if (feed.lastUpdate)
    return html`<span class="qv-state" data-state="fetched">${t('newsfeeds.fetched', { time: formatTime(feed.lastUpdate) })}</span>`;
  return html`<span class="qv-state" data-state="never">${t('newsfeeds.never')}</span>`;
}

function RefreshButton({ feed, onFetched }) {
  const [busy, setBusy] = useState(false);
  async function refresh() {
    setBusy(true);
    const before = outcome(feed);
    // The route reads no body but wants one, as every PATCH.
    const r = await rest.patch(feedPath(feed.name) + '/refresh', {});
    if (!r.ok) {
      setBusy(false);
      toast(r.error.text, 'error');
      return;
    }
    toast(t('newsfeeds.refreshing', { name: feed.name }), 'info');
    const until = Date.now() + FOLLOW_MS;
    while (Date.now() < until) {
      await new Promise(resolve => setTimeout(resolve, 1000));
      const now = await rest.get(feedPath(feed.name));
      if (!now.ok || outcome(now.data) !== before) break;
    }
    setBusy(false);
    onFetched();
  }
  return html`<button type="button" class="qv-icon-button" data-refresh=${feed.name} disabled=${busy}
    aria-busy=${busy ? 'true' : null} aria-label=${t('newsfeeds.refresh', { name: feed.name })} onClick=${refresh}>
    <span class="mdi mdi-refresh" aria-hidden="true"></span></button>`;
}

export function Newsfeeds() {
  // A fetch's outcome changes no list the page is told of: the table is
  // drawn anew once it is known.
  const [seq, setSeq] = useState(0);
  const fields = () => [
    { name: 'name', label: t('newsfeeds.name'), required: true, maxlength: 50 },
    { name: 'url', label: t('newsfeeds.url'), type: 'url', required: true, hint: t('newsfeeds.urlHint') },
    { name: 'refreshInterval', label: t('newsfeeds.interval'), type: 'number', min: MIN_REFRESH,
      hint: t('newsfeeds.intervalHint', { min: MIN_REFRESH }) },
    { name: 'enabled', label: t('newsfeeds.enabled'), type: 'checkbox' },
  ];
  const send = v => ({ name: v.name, url: v.url, enabled: !!v.enabled,
    ...(v.refreshInterval !== null && v.refreshInterval !== undefined ? { refreshInterval: v.refreshInterval } : {}) });
  return html`<div id="newsfeeds" data-seq=${seq}><${Collection} key=${seq} id="newsfeeds" title=${t('newsfeeds.title')}
    path="newsfeed" rowKey=${f => f.name} newLabel=${t('newsfeeds.new')} createdText=${t('newsfeeds.created')}
    columns=${[
      { key: 'name', title: t('newsfeeds.name') },
      { key: 'url', title: t('newsfeeds.url'), render: f => html`<span class="qv-cmdline">${f.url}</span>` },
      { key: 'enabled', title: t('newsfeeds.enabled'), render: f => (f.enabled ? t('newsfeeds.on') : t('newsfeeds.off')) },
      { key: 'state', title: t('newsfeeds.state'), render: f => html`<${FeedState} feed=${f} />` },
      { key: 'refresh', title: html`<span class="qv-visually-hidden">${t('newsfeeds.refreshColumn')}</span>`,
        render: f => html`<${RefreshButton} feed=${f} onFetched=${() => setSeq(s => s + 1)} />` },
    ]}
    fields=${fields}
    initial=${f => (f ? { name: f.name, url: f.url, refreshInterval: f.refreshInterval, enabled: f.enabled }
      : { refreshInterval: MIN_REFRESH, enabled: true })}
    create=${v => rest.post('newsfeed', send(v))}
    update=${(f, v) => rest.patch(feedPath(f.name), send(v))}
    remove=${f => rest.del(feedPath(f.name))}
    removeTitle=${f => t('newsfeeds.removeTitle', { name: f.name })}
    onChanged=${() => {}} /></div>`;
}
