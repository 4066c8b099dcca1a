// The web space's log files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { streamText } from '../../../lib/api.js';
import { rest, failure, actingLogin } from './parts.js';

// The route follows a log as it grows, starting the given number of bytes
// before its end (at the next line). The page keeps the newest part only.
const LOG_TAIL = 64 * 1024;
const LOG_KEEP = 256 * 1024;

export function Logs({ account }) {
  const base = 'webspace/' + encodeURIComponent(account.name);
  const [files, setFiles] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [text, setText] = useState('');
  const [error, setError] = useState(null);
  const [live, setLive] = useState(false);
  const started = useRef(false);
  useEffect(() => { rest.get(base + '/log/files').then(setFiles); }, [account.name]);

  useEffect(() => {
    if (!live || !chosen) return undefined;
    const stop = new AbortController();
    // The first opening shows the log's end; a later one goes on from
    // where the file is now, after what is shown.
    const offset = started.current ? 0 : LOG_TAIL;
    started.current = true;
    setError(null);
    // The names are relative to the web space's "logs" directory; the
    // route takes the path below the web space.
    streamText(base + '/log/stream', { path: 'logs/' + chosen, offset }, piece => {
      if (piece) setText(old => (old + piece).slice(-LOG_KEEP));
    }, stop.signal, actingLogin()).then(r => {
      if (stop.signal.aborted) return;
      if (!r.ok) setError(r.error);
      setLive(false);
    });
    return () => stop.abort();
  }, [live, chosen]);

  function open(name) {
    started.current = false;
    setText('');
    setError(null);
    setChosen(name);
    setLive(true);
  }

  const names = files && files.ok && Array.isArray(files.data) ? files.data : [];
  return html`<section class="qv-card" aria-labelledby="logs-title">
    <h2 id="logs-title">${t('webspace.tab.logs')}</h2>
    ${files && !files.ok ? failure(files.error) : null}
    <ul class="qv-log-files" id="log-files" data-count=${files ? names.length : null}>
      ${names.map(n => html`<li><button type="button" class=${'qv-button secondary' + (n === chosen ? ' active' : '')}
        data-log=${n} aria-pressed=${n === chosen ? 'true' : 'false'} onClick=${() => open(n)}>${n}</button></li>`)}
      ${files && files.ok && !names.length ? html`<li class="qv-empty">${t('webspace.logs.none')}</li>` : null}
    </ul>
    ${chosen ? html`<div class="qv-log">
      <div class="qv-list-bar">
        <strong>${chosen}</strong>
        <label class="qv-field check"><input type="checkbox" id="log-follow" checked=${live}
          onChange=${e => setLive(e.target.checked)} /> ${t('webspace.logs.follow')}</label>
      </div>
      ${error ? failure(error) : null}
      <pre class="qv-log-text" id="log-view" tabindex="0" data-live=${live ? '1' : '0'}
        aria-label=${t('webspace.logs.content', { name: chosen })}>${text}</pre>
    </div>` : null}
  </section>`;
}
