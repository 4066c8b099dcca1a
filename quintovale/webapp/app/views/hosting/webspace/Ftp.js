// The web space's FTP accounts.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { Collection, rowState } from '../../../components/Collection.js';
import { rest } from './parts.js';

export function Ftp({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/ftp';
  const columns = [
    { key: 'login', title: t('field.login'), sort: 'login' },
    { key: 'baseDir', title: t('webspace.ftp.baseDir'), sort: 'baseDir', render: f => f.baseDir ?? '/' },
    { key: 'userType', title: t('webspace.ftp.type'), render: f => t('webspace.ftp.' + (f.userType === 'system' ? 'system' : 'virtual')) },
    { key: 'lastPasswordChange', title: t('webspace.passwordChanged'), render: f => f.lastPasswordChange || '' },
    { key: 'state', title: t('field.status'), render: rowState },
  ];
  // The system account is the web space's own user: the panel keeps it.
  const own = f => f.userType !== 'system';
  const fields = f => [
    ...(f ? [] : [{ name: 'login', label: t('field.login'), maxlength: 64, required: true,
      hint: account.ftpPrefix ? t('webspace.ftp.prefixHint', { prefix: account.ftpPrefix }) : null }]),
    { name: 'password', type: 'password', label: f ? t('webspace.newPassword') : t('field.password'), maxlength: 128, required: !f,
      hint: f ? t('webspace.passwordKeep') : null },
    { name: 'baseDir', label: t('webspace.ftp.baseDir'), maxlength: 255, hint: t('webspace.ftp.baseDirHint') },
  ];
  return html`<${Collection} id="ftp" title=${t('webspace.tab.ftp')} path=${base} api=${rest} paged=${true} columns=${columns}
    delivered=${true}
    rowKey=${f => f.login} fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.ftp.new')}
    initial=${f => ({ login: '', password: '', baseDir: f ? f.baseDir ?? '' : '/' })}
    editable=${own} removable=${own}
    create=${v => rest.post(base, { login: v.login, password: v.password, baseDir: v.baseDir })}
    update=${(f, v) => {
      const body = {};
      if (v.password) body.password = v.password;
      if (v.baseDir !== (f.baseDir ?? '')) body.baseDir = v.baseDir;
      return Object.keys(body).length ? rest.patch(base + '/' + encodeURIComponent(f.login), body) : Promise.resolve({ ok: true });
    }}
    remove=${f => rest.del(base + '/' + encodeURIComponent(f.login))}
    removeTitle=${f => t('webspace.ftp.remove', { login: f.login })} />`;
}
