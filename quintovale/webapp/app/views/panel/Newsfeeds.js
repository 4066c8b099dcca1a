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

// The panel records why a fetch failed in its own terms. The person reads
// it in the row itself, as plainly as a success: each text the panel
// writes in its own words, in the person's language, with what it carries
// from outside (the transfer's reason, the server's status line, the
// reader's complaint) as recorded; any other text as it stands.
const REASONS = [
  [/^Fetch failed: ([^]*)$/, 'newsfeeds.reason.unreachable', m => ({ why: m[1] })],
  // What a panel before stored, without the transfer's reason.
  [/^Internal fetch error$/, 'newsfeeds.reason.unrecorded'],
  [/^Failed to parse Newsfeed JSON: ([^]*)$/, 'newsfeeds.reason.notAFeed', m => ({ why: m[1] })],
  [/^Invalid JSON received$/, 'newsfeeds.reason.badEntry'],
  [/^Answer larger than ([0-9]+) bytes$/, 'newsfeeds.reason.tooLarge', m => ({ bytes: m[1] })],
  [/^([1-5][0-9]{2}): ?([^]*)$/, 'newsfeeds.reason.status', m => ({ line: m[2] ? m[1] + ' ' + m[2] : m[1] })],
  [/^No address set$/, 'newsfeeds.reason.noAddress'],
  [/^Only https:\/\/ addresses are fetched$/, 'newsfeeds.reason.https'],
  [/^Internal database error$/, 'newsfeeds.reason.database'],
];

// The column holds at most 255 characters; a longer text is not the panel's.
function reason(stored) {
  const text = String(stored || '').slice(0, 255);
  for (const [pattern, key, values] of REASONS) {
    const m = pattern.exec(text);
    if (m) return t(key, values ? values(m) : {});
  }
  return text ? t('newsfeeds.reason.other', { why: text }) : t('newsfeeds.reason.none');
}

function FeedState({ feed }) {
  // The later of the two events is the one that holds.
  const failed = feed.lastError && (!feed.lastUpdate || feed.lastError >= feed.lastUpdate);
  if (failed)
    return html`<span class="qv-state failed" data-state="failed">${t('newsfeeds.failed', { time: formatTime(feed.lastError) })}
      <span class="qv-app-reason" data-reason="1">${reason(feed.lastErrorMsg)}</span></span>`;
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
    formNote=${f => html`<p class="qv-note" id="newsfeeds-form-state">${t('newsfeeds.state')}: <${FeedState} feed=${f} /></p>`}
    onChanged=${() => {}} /></div>`;
}
