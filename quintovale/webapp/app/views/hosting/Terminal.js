// The terminal of a web space: xterm.js over a WebSocket of its own to
// /app/ws, speaking the panel's terminal commands. The shell runs on the
// web space's server as the web space's user; what it writes arrives as
// bytes and is handed to xterm unchanged, what is typed goes out as text.
// The terminal follows the size of its box, which follows the window.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Terminal as XTerm } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import xtermCss from '@xterm/xterm/css/xterm.css';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { QV, prefix } from '../../lib/page.js';
import { href, follow } from '../../lib/router.js';
import { Refusal } from '../../components/Refusal.js';

// xterm's own rules, once per page, under the page's style nonce.
let styled = false;
function addStyles() {
  if (styled) return;
  styled = true;
  const style = document.createElement('style');
  style.nonce = QV.cspNonce || '';
  style.textContent = xtermCss;
  document.head.appendChild(style);
}

// xterm makes two <style> elements of its own while it opens; the page's
// style-src admits them only with its nonce, so they get it as they are
// made. Nothing else is made during the open.
function openWithNonce(term, element) {
  const create = document.createElement;
  document.createElement = function (name, options) {
    const made = create.call(document, name, options);
    if (String(name).toLowerCase() === 'style') made.nonce = QV.cspNonce || '';
    return made;
  };
  try {
    term.open(element);
  } finally {
    document.createElement = create;
  }
}

function dataOf(message) {
  if (typeof message.data !== 'string') return message.data;
  try { return JSON.parse(message.data); } catch (e) { return message.data; }
}

export function Terminal({ params }) {
  const account = params.name;
  const name = 'webspace-' + account;
  const box = useRef(null);
  const [state, setState] = useState({ step: 'connecting' });

  useEffect(() => {
    addStyles();
    const term = new XTerm({ convertEol: false, cursorBlink: true, scrollback: 2000, fontFamily: 'monospace' });
    const fit = new FitAddon();
    term.loadAddon(fit);
    openWithNonce(term, box.current);
    try { fit.fit(); } catch (e) { /* not laid out yet */ }
    let id = null;
    let ended = false;
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + prefix + '/app/ws?id=' + encodeURIComponent(QV.id || ''), 'qvws1');
    const send = (cmd, data) => { if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ cmd, data })); };
    const sendSize = () => { if (id !== null) send('/term/' + name + '/' + id + '/resize', { cols: term.cols, rows: term.rows }); };
    ws.onopen = () => send('/term/' + name + '/new', { context: 'webspace', name: account });
    ws.onmessage = event => {
      let message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (!message || typeof message.cmd !== 'string') return;
      if (message.cmd === '/term/' + name + '/new/response') {
        const data = dataOf(message) || {};
        if (data.success && data.id !== undefined) {
          id = String(data.id);
          setState({ step: 'open' });
          sendSize();
          term.focus();
        } else {
          ended = true;
          setState({ step: 'failed', text: typeof data.detail === 'string' ? data.detail : t('term.failed') });
        }
        return;
      }
      if (id === null) return;
      if (message.cmd === '/term/' + name + '/' + id + '/output') {
        const data = dataOf(message);
        if (Array.isArray(data)) term.write(Uint8Array.from(data));
        else if (typeof data === 'string') term.write(data);
      } else if (message.cmd === '/term/' + name + '/' + id + '/closed') {
        ended = true;
        setState({ step: 'closed' });
      }
    };
    ws.onclose = () => {
      if (!ended) setState({ step: 'failed', text: t('term.lost') });
      ended = true;
    };
    const typed = term.onData(data => { if (id !== null && !ended) send('/term/' + name + '/' + id + '/input', data); });
    const resized = term.onResize(sendSize);
    const onWindow = () => { try { fit.fit(); } catch (e) { /* hidden */ } };
    window.addEventListener('resize', onWindow);
    return () => {
      window.removeEventListener('resize', onWindow);
      typed.dispose();
      resized.dispose();
      if (id !== null && !ended) send('/term/' + name + '/' + id + '/close', {});
      ended = true;
      ws.close();
      term.dispose();
    };
  }, [account]);

  return html`<main class="qv-main" id="terminal" data-account=${account} data-step=${state.step}>
    <h1>${t('term.title', { name: account })}</h1>
    ${state.step === 'connecting' ? html`<p role="status">${t('term.connecting')}</p>` : null}
    ${state.step === 'failed' ? html`<${Refusal} text=${state.text} id="terminal-error" />` : null}
    ${state.step === 'closed' ? html`<p class="qv-notice" role="status" id="terminal-closed">${t('term.closed')}</p>` : null}
    <div class="qv-terminal" id="terminal-box" ref=${box}></div>
    <div class="qv-actions">
      <a class="qv-button secondary" href=${href('/accounts/' + encodeURIComponent(account))}
        onClick=${e => follow(e, '/accounts/' + encodeURIComponent(account))}>${t('action.back')}</a>
    </div>
  </main>`;
}
