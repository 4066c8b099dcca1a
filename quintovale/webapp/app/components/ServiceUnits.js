// The systemd units of one of a server's services, as its route lists them
// ("services": name, title, unit, status): each unit's state, the last
// lines of its journal on demand, and start, stop and restart. The agent
// answers each; the unit's new state arrives as a pushed change.
import { useState } from 'preact/hooks';
import { html } from '../lib/html.js';
import { t } from '../lib/i18n.js';
import { rest } from '../lib/api.js';
import { toast } from '../lib/store.js';
import { Pending } from './Pending.js';
import { Refusal } from './Refusal.js';

const STATES = ['invalid', 'active', 'reloading', 'inactive', 'failed', 'activating', 'deactivating', 'unknown'];
const STATE_CLASS = { active: 'done', failed: 'failed', reloading: 'pending', activating: 'pending', deactivating: 'pending' };

function UnitRow({ base, unit, mayControl }) {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [log, setLog] = useState(null);
  const path = base + '/services/' + encodeURIComponent(unit.name);
  async function control(action) {
    setBusy(action);
    setError(null);
    const r = await rest.patch(path + '/status', { action });
    setBusy(null);
    if (r.ok) toast(t('units.done', { action: t('units.' + action), unit: unit.title || unit.name }), 'success');
    else setError(r.error);
  }
  async function readLog() {
    setBusy('log');
    setError(null);
    const r = await rest.get(path + '/log', { lines: 50 });
    setBusy(null);
    if (r.ok) setLog(Array.isArray(r.data) ? r.data : []);
    else setError(r.error);
  }
  const state = unit.status || 'unknown';
  return html`<li class="qv-unit" data-unit=${unit.name} data-state=${state}>
    <span class="qv-unit-name">${unit.title || unit.name}</span>
    <span class=${'qv-badge ' + (STATE_CLASS[state] || 'pending')}>${t('units.state.' + (STATES.includes(state) ? state : 'unknown'))}</span>
    ${busy ? html`<${Pending} state="pending" />` : null}
    <span class="qv-actions">
      <button type="button" class="qv-button secondary" disabled=${!!busy} onClick=${readLog}
        aria-label=${t('units.logOf', { unit: unit.title || unit.name })}>${t('units.log')}</button>
      ${mayControl ? ['start', 'stop', 'restart'].map(a => html`<button type="button" class="qv-button secondary"
        disabled=${!!busy} data-action=${a} onClick=${() => control(a)}
        aria-label=${t('units.actionOf', { action: t('units.' + a), unit: unit.title || unit.name })}>${t('units.' + a)}</button>`) : null}
    </span>
    ${error ? html`<${Refusal} error=${error} />` : null}
    ${log ? html`<pre class="qv-log" aria-label=${t('units.logOf', { unit: unit.title || unit.name })}>${log.length ? log.join('\n') : t('units.noLog')}</pre>` : null}
  </li>`;
}

export function ServiceUnits({ base, units, mayControl }) {
  if (!Array.isArray(units) || !units.length) return null;
  return html`<ul class="qv-units">${units.map(u => html`<${UnitRow} key=${u.name} base=${base} unit=${u} mayControl=${mayControl} />`)}</ul>`;
}
