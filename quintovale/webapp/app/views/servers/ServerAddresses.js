// Which of a server's found IP addresses each web server listens on, and the
// NAT address of each found address. A web server's addresses are its own
// ones plus those the panel lists as "otherIps"; one that another web server
// of the server holds is shown but cannot be taken (the panel would leave it
// where it is). The change goes as the whole list, as the route replaces it,
// and waits for the agent when the web server is managed.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { Pending } from '../../components/Pending.js';
import { Form } from '../../components/Form.js';
import { toast } from '../../lib/store.js';
import { Refusal } from '../../components/Refusal.js';

// The panel answers a change it cannot make without the agent with its
// plain 503; on a server whose agent is not connected that is the reason,
// said in the person's language; otherwise the panel's own text says why.
function refusalLead(result, connected) {
  const s = result.status;
  return s === 409 ? t('servers.agentRefused') : s === 408 ? t('servers.agentTimeout')
    : s === 503 && !connected ? t('webAddresses.notConnected') : '';
}

function WebServerAddresses({ base, name, connected, onChanged }) {
  const path = base + '/web/' + encodeURIComponent(name);
  const [result, setResult] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    let stale = false;
    rest.get(path).then(r => {
      if (stale) return;
      setResult(r);
      if (r.ok) setChosen(((r.data && r.data.ips) || []).map(ip => ip.address));
    });
    return () => { stale = true; };
  }, [path, reload]);
  const id = 'webips-' + name;
  if (!result) return html`<div data-webserver=${name} aria-busy="true"></div>`;
  if (!result.ok) return html`<div data-webserver=${name}><${Refusal} result=${result} /></div>`;
  const own = (result.data.ips || []).map(ip => ({ ...ip, available: true, own: true }));
  const others = (result.data.otherIps || []).filter(ip => !own.some(o => o.address === ip.address));
  const all = [...own, ...others];
  const picked = chosen || [];
  async function save(e) {
    e.preventDefault();
    setBusy(true);
    setAnswer(null);
    // In the order the addresses are listed, so the body does not depend on
    // the order of the clicks.
    const ips = all.map(ip => ip.address).filter(a => picked.includes(a));
    const r = await rest.patch(path, { ips });
    setBusy(false);
    if (r.ok) {
      toast(t('webAddresses.saved', { name }), 'success');
      setReload(reload + 1);
      onChanged();
      return;
    }
    setAnswer(r);
  }
  const fieldText = answer && answer.error.fields && answer.error.fields.ips ? answer.error.fields.ips.join(' ') : null;
  const errId = id + '-error';
  return html`<form class="qv-form" id=${id} data-webserver=${name} onSubmit=${save} novalidate
      data-busy=${busy ? '1' : null}>
    <fieldset aria-describedby=${answer ? errId : null} aria-invalid=${fieldText ? 'true' : null}>
      <legend>${t('webAddresses.of', { name })}</legend>
      ${all.length ? all.map(ip => {
        const box = id + '-' + ip.address.replace(/[^0-9a-fA-F]/g, '_');
        const taken = !ip.own && ip.available === false;
        return html`<div class="qv-field check" data-address=${ip.address} data-taken=${taken ? '1' : null}>
          <label for=${box}>${ip.address}${ip.interface ? ' (' + ip.interface + ')' : ''}</label>
          <input type="checkbox" id=${box} name="ips" value=${ip.address} disabled=${taken || busy}
            checked=${picked.includes(ip.address)} aria-describedby=${taken ? box + '-taken' : null}
            onChange=${e => setChosen(e.target.checked ? [...picked, ip.address] : picked.filter(a => a !== ip.address))} />
          ${taken ? html`<small class="qv-hint" id=${box + '-taken'}>${t('webAddresses.taken')}</small>` : null}
        </div>`;
      }) : html`<p class="qv-notice">${t('webAddresses.none')}</p>`}
    </fieldset>
    ${answer ? html`<div class=${fieldText ? 'qv-field-error' : 'qv-error'} role="alert" id=${errId} data-status=${answer.status}>${
      fieldText || [refusalLead(answer, connected), answer.error.text].filter(Boolean).join(' ')}</div>` : null}
    <div class="qv-actions">
      ${busy ? html`<${Pending} state="pending" />` : null}
      <button type="submit" class="qv-button" disabled=${busy || !all.length}>${t('action.save')}</button>
    </div>
  </form>`;
}

export function WebAddresses({ base, webservers, connected, onChanged }) {
  return html`<section class="qv-card" aria-labelledby="server-webips" id="webaddresses">
    <h2 id="server-webips">${t('webAddresses.title')}</h2>
    ${connected ? null : html`<p class="qv-notice" id="webaddresses-offline">${t('webAddresses.offline')}</p>`}
    ${webservers.length ? webservers.map(w => html`<${WebServerAddresses} key=${w.name} base=${base} name=${w.name}
      connected=${connected} onChanged=${onChanged} />`) : html`<p class="qv-notice">${t('ipGroups.noWebServer')}</p>`}
  </section>`;
}

// The NAT address of one found address: the address the outside world
// reaches it by, used in DNS instead of the address itself.
export function NatForm({ base, address, onDone, onCancel }) {
  return html`<div class="qv-card" id="nat-editor" data-address=${address.address}>
    <h3>${t('webAddresses.natOf', { address: address.address })}</h3>
    <${Form} key=${address.address} id="nat-form" initial=${{ natAddress: address.natAddress || '' }}
      fields=${[{ name: 'natAddress', label: t('webAddresses.nat'), maxlength: 45, hint: t('webAddresses.natHint') }]}
      onSubmit=${v => rest.patch(base + '/ips/' + encodeURIComponent(address.address), { natAddress: (v.natAddress || '').trim() })}
      onDone=${() => { toast(t('state.saved'), 'success'); onDone(); }} />
    <div class="qv-actions"><button type="button" class="qv-button secondary" onClick=${onCancel}>${t('action.cancel')}</button></div>
  </div>`;
}
