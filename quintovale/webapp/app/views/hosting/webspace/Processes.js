// The web space's processes.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { Confirm } from '../../../components/Confirm.js';
import { toast } from '../../../lib/store.js';
import { rest, failure } from './parts.js';

export function Processes({ account }) {
  const base = 'webspace/' + encodeURIComponent(account.name);
  const [state, setState] = useState(null);
  const [reload, setReload] = useState(0);
  const [killing, setKilling] = useState(null);
  useEffect(() => { setState(null); rest.get(base + '/processes').then(setState); }, [account.name, reload]);
  async function kill() {
    const p = killing;
    setKilling(null);
    // The signal is sent as the web space's own user: it reaches only that
    // user's processes. The process id goes as an argument, never as text
    // of a command line.
    const r = await rest.post(base + '/exec', { cmd: 'kill', args: ['-TERM', String(Number(p.pid))], cwd: '/' });
    if (r.ok) toast(t('webspace.proc.killed', { pid: p.pid }), 'success');
    else toast(r.error.text, 'error');
    setReload(n => n + 1);
  }
  const rows = state && state.ok && Array.isArray(state.data) ? state.data : [];
  return html`<section class="qv-card" aria-labelledby="proc-title">
    <h2 id="proc-title">${t('webspace.tab.processes')}</h2>
    <div class="qv-list-bar">
      <span class="qv-count">${t('list.count', { count: rows.length })}</span>
      <button type="button" class="qv-button secondary" id="proc-refresh" onClick=${() => setReload(n => n + 1)}>
        <span class="mdi mdi-refresh" aria-hidden="true"></span> ${t('webspace.proc.refresh')}</button>
    </div>
    ${state && !state.ok ? failure(state.error) : null}
    <table class="qv-table" id="process-list" data-loading=${state ? null : '1'}>
      <thead><tr><th scope="col">PID</th><th scope="col">${t('webspace.proc.cmd')}</th><th scope="col">${t('field.user')}</th>
        <th scope="col">${t('webspace.proc.memory')}</th><th scope="col">${t('webspace.proc.cpu')}</th>
        <th scope="col"><span class="qv-visually-hidden">${t('field.actions')}</span></th></tr></thead>
      <tbody>
        ${rows.map(p => html`<tr data-pid=${p.pid}>
          <td>${p.pid}</td><td><code>${p.cmdline || p.cmd || ''}</code></td><td>${p.euser || p.ruser || ''}</td>
          <td>${p.resKb !== undefined ? t('webspace.proc.kib', { value: p.resKb }) : ''}</td>
          <td>${(p.utime ?? 0) + (p.stime ?? 0)}</td>
          <td><button type="button" class="qv-button danger" data-kill=${p.pid} aria-label=${t('webspace.proc.killOne', { pid: p.pid })}
            onClick=${() => setKilling(p)}>${t('webspace.proc.kill')}</button></td></tr>`)}
        ${state && state.ok && !rows.length ? html`<tr><td colspan="6" class="qv-empty">${t('webspace.proc.none')}</td></tr>` : null}
      </tbody>
    </table>
    ${killing ? html`<${Confirm} title=${t('webspace.proc.killOne', { pid: killing.pid })} text=${killing.cmdline || killing.cmd || ''}
      confirmLabel=${t('webspace.proc.kill')} onConfirm=${kill} onCancel=${() => setKilling(null)} />` : null}
  </section>`;
}
