// The web space's SSH keys.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { Collection } from '../../../components/Collection.js';
import { rest } from './parts.js';

function keyType(k) {
  return String(k.key || '').split(' ')[0];
}

function keyShort(k) {
  const body = String(k.key || '').split(' ')[1] || '';
  return body.length > 24 ? body.slice(0, 12) + '…' + body.slice(-12) : body;
}

export function Ssh({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/ssh';
  if (!account.shell || account.shell === 'no')
    return html`<section class="qv-card"><h2>${t('webspace.tab.ssh')}</h2><p class="qv-notice" role="status" id="ssh-no-shell">${t('webspace.ssh.noShell')}</p></section>`;
  const columns = [
    { key: 'identifier', title: t('webspace.ssh.ident') },
    { key: 'type', title: t('webspace.ssh.type'), render: keyType },
    { key: 'key', title: t('webspace.ssh.key'), render: k => html`<code>${keyShort(k)}</code>` },
    { key: 'comment', title: t('webspace.ssh.comment'), render: k => k.comment ?? '' },
  ];
  const fields = () => [
    { name: 'key', type: 'textarea', label: t('webspace.ssh.key'), required: true, hint: t('webspace.ssh.keyHint') },
    { name: 'comment', label: t('webspace.ssh.comment'), maxlength: 1024 },
  ];
  // A pasted line "type base64 comment" keeps its comment unless one is given.
  const body = v => {
    const parts = String(v.key || '').trim().split(/\s+/);
    const out = { key: parts.slice(0, 2).join(' ') };
    const comment = (v.comment || '').trim() || parts.slice(2).join(' ');
    if (comment) out.comment = comment;
    return out;
  };
  // The panel answers a key's change once the agent wrote it: its toast
  // says it is done, not that the server still carries it out.
  return html`<${Collection} id="ssh" title=${t('webspace.tab.ssh')} path=${base} api=${rest} columns=${columns}
    rowKey=${k => k.identifier} fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.ssh.new')}
    createdText=${t('webspace.carriedOut')}
    initial=${k => (k ? { key: k.key, comment: k.comment || '' } : { key: '', comment: '' })}
    create=${v => rest.post(base, body(v))}
    update=${(k, v) => rest.patch(base + '/' + encodeURIComponent(k.identifier), body(v))}
    remove=${k => rest.del(base + '/' + encodeURIComponent(k.identifier))}
    removeTitle=${k => t('webspace.ssh.remove', { comment: k.comment || k.identifier })} />`;
}
