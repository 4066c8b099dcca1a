// A text file of a web space opened in place: read through the download
// route, edited in CodeMirror, written back through the upload route (the
// agent writes a temporary file and moves it over the old one, so a failed
// save leaves the old text whole). CodeMirror adds its styles as <style>
// elements; they carry the page's nonce, which the page's style-src allows.
import { useEffect, useRef, useState } from 'preact/hooks';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightSpecialChars, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { QV } from '../lib/page.js';
import { url, errorOf, actingHeaders } from '../lib/api.js';
import { pathOf, shownName } from '../lib/fspath.js';
import { Confirm } from './Confirm.js';
import { toast } from '../lib/store.js';
import { Refusal } from './Refusal.js';

async function answerError(response) {
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  return errorOf(response.status, body).text;
}

export function Editor({ account, base, names, entry, onClose, as }) {
  const host = useRef(null);
  const view = useRef(null);
  const [state, setState] = useState({ step: 'loading' });
  const [saved, setSaved] = useState('');
  const [changed, setChanged] = useState(false);
  const [asking, setAsking] = useState(false);
  const path = pathOf(names);

  useEffect(() => {
    let live = true;
    (async () => {
      let response;
      try {
        response = await fetch(url(base + '/download', { path }), { credentials: 'same-origin', headers: actingHeaders(as) });
      } catch (e) {
        if (live) setState({ step: 'failed', text: t('files.upload.dropped') });
        return;
      }
      if (!response.ok) {
        const text = await answerError(response);
        if (live) setState({ step: 'failed', text });
        return;
      }
      const bytes = await response.arrayBuffer();
      let text;
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch (e) {
        if (live) setState({ step: 'failed', text: t('files.notText') });
        return;
      }
      if (!live) return;
      setSaved(text);
      setState({ step: 'ready' });
      view.current = new EditorView({
        parent: host.current,
        state: EditorState.create({
          doc: text,
          extensions: [
            lineNumbers(), highlightSpecialChars(), history(), drawSelection(), highlightActiveLine(),
            keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
            EditorView.lineWrapping,
            EditorView.cspNonce.of(QV.cspNonce || ''),
            EditorView.contentAttributes.of({ 'aria-label': t('files.editorLabel', { name: shownName(entry.name) }) }),
            EditorView.updateListener.of(u => { if (u.docChanged) setChanged(true); }),
          ],
        }),
      });
    })();
    return () => {
      live = false;
      if (view.current) view.current.destroy();
      view.current = null;
    };
  }, [path]);

  async function save() {
    if (!view.current) return;
    const text = view.current.state.doc.toString();
    setState({ step: 'saving' });
    let response;
    try {
      response = await fetch(url(base + '/upload', { path }), {
        method: 'POST', credentials: 'same-origin', body: new Blob([text]),
        headers: { Accept: 'application/json', 'Content-Type': 'application/octet-stream', ...actingHeaders(as) },
      });
    } catch (e) {
      setState({ step: 'ready', error: t('files.upload.dropped') });
      return;
    }
    if (!response.ok) {
      setState({ step: 'ready', error: await answerError(response) });
      return;
    }
    setSaved(text);
    setChanged(view.current.state.doc.toString() !== text);
    setState({ step: 'ready' });
    toast(t('files.saved', { name: shownName(entry.name) }), 'success');
  }

  function close() {
    if (changed && view.current && view.current.state.doc.toString() !== saved) setAsking(true);
    else onClose();
  }

  return html`<main class="qv-main" id="editor" data-account=${account} data-path=${path} data-step=${state.step}
      data-changed=${changed ? '1' : null}>
    <h1>${t('files.editTitle', { name: shownName(entry.name) })}</h1>
    <p class="qv-mono">${path}</p>
    ${state.step === 'loading' ? html`<p role="status">${t('state.loading')}</p>` : null}
    ${state.step === 'failed' ? html`<${Refusal} text=${state.text} id="editor-error" />` : null}
    ${state.error ? html`<${Refusal} text=${state.error} id="editor-error" />` : null}
    <div class="qv-editor" id="editor-host" ref=${host}></div>
    <div class="qv-actions">
      <button type="button" class="qv-button secondary" id="editor-close" onClick=${close}>${t('action.close')}</button>
      <button type="button" class="qv-button" id="editor-save" disabled=${state.step !== 'ready'} onClick=${save}>${t('action.save')}</button>
    </div>
    ${asking ? html`<${Confirm} title=${t('files.unsavedTitle')} text=${t('files.unsaved', { name: shownName(entry.name) })}
      confirmLabel=${t('files.discard')} onConfirm=${onClose} onCancel=${() => setAsking(false)} />` : null}
  </main>`;
}
