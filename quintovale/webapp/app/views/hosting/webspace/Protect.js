// The web space's protected directories and their logins.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { changes } from '../../../lib/live.js';
import { Collection, renamed } from '../../../components/Collection.js';
import { rest } from './parts.js';

export function Protect({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/protect';
  const [users, setUsers] = useState([]);
  const [seen, setSeen] = useState(0);
  useEffect(() => { rest.get(base + '/users').then(r => setUsers(r.ok && Array.isArray(r.data) ? r.data.map(u => u.user) : [])); },
    [account.name, seen, changes.value]);
  const changed = () => { setSeen(n => n + 1); onChanged(); };
  const userColumns = [
    { key: 'user', title: t('field.login') },
    { key: 'lastPasswordChange', title: t('webspace.passwordChanged'), render: u => u.lastPasswordChange || '' },
  ];
  const dirColumns = [
    { key: 'path', title: t('webspace.protect.path') },
    { key: 'title', title: t('webspace.protect.realm') },
    { key: 'users', title: t('webspace.protect.users'), render: d => (d.users || []).join(', ') },
  ];
  const userFields = u => [
    ...(u ? [] : [{ name: 'user', label: t('field.login'), maxlength: 40, required: true }]),
    { name: 'password', type: 'password', label: u ? t('webspace.newPassword') : t('field.password'), maxlength: 40, required: true },
  ];
  const dirFields = d => [
    { name: d ? 'newPath' : 'path', label: t('webspace.protect.path'), maxlength: 250, required: true, hint: t('webspace.protect.pathHint') },
    { name: 'title', label: t('webspace.protect.realm'), maxlength: 100, required: true },
    ...users.map(u => ({ name: 'user:' + u, type: 'checkbox', label: t('webspace.protect.may', { user: u }) })),
  ];
  const dirBody = (v, d) => {
    const body = { title: v.title, users: users.filter(u => v['user:' + u]) };
    if (d) { body.path = d.path; if (v.newPath !== d.path) body.newPath = v.newPath; } else body.path = v.path;
    return body;
  };
  return html`<${Collection} id="protect-user" title=${t('webspace.protect.logins')} path=${base + '/users'} api=${rest} columns=${userColumns}
      rowKey=${u => u.user} fields=${userFields} onChanged=${changed} newLabel=${t('webspace.protect.newLogin')}
      initial=${() => ({ user: '', password: '' })}
      create=${v => rest.post(base + '/users', { user: v.user, password: v.password })}
      update=${(u, v) => rest.patch(base + '/users/' + encodeURIComponent(u.user), { password: v.password })}
      remove=${u => rest.del(base + '/users/' + encodeURIComponent(u.user))}
      removeTitle=${u => t('webspace.protect.removeLogin', { user: u.user })} />
    <${Collection} id="protect-dir" title=${t('webspace.protect.dirs')} path=${base + '/directories'} api=${rest} columns=${dirColumns}
      rowKey=${d => d.path} fields=${dirFields} onChanged=${changed} newLabel=${t('webspace.protect.newDir')}
      initial=${d => ({ path: '', newPath: d ? d.path : '', title: d ? d.title : '',
        ...Object.fromEntries(users.map(u => ['user:' + u, !!(d && (d.users || []).includes(u))])) })}
      create=${v => rest.post(base + '/directories', dirBody(v, null))}
      update=${(d, v) => rest.patch(base + '/directories', dirBody(v, d)).then(r => renamed(r, { path: 'newPath' }))}
      remove=${d => rest.del(base + '/directories', { path: d.path })}
      removeTitle=${d => t('webspace.protect.removeDir', { path: d.path })} />`;
}
