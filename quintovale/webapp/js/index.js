// The application page: header with the user and the logout, the
// navigation tree of the user's rights, the dashboard, and the user's
// security keys.
import { QV, prefix, call, errorText, el, field, bytesFromBase64, base64FromBytes, base64UrlFromBytes } from './api.js';

const app = document.getElementById('app');
const id = QV.id;

const TITLES = {
  management: 'Management', hosting: 'Hosting', servers: 'Servers',
  dashboard: 'Dashboard', settings: 'Settings', users: 'Users', customers: 'Customers', newsletter: 'Newsletter',
  reports: 'Reports', accounts: 'Hosting accounts', webspace: 'Web spaces', domains: 'Domains',
  databases: 'Databases', mail: 'E-mail', templates: 'Hosting plans', tlsCertificates: 'TLS certificates',
  phpSettings: 'PHP settings', backup: 'Backup', dnsManagement: 'DNS templates',
};
const STEPS = {
  services: 'Manage a service on a server', templates: 'Create a hosting plan',
  email: 'Set the sender of panel mails', tlsProvider: 'Add a TLS account', tlsCert: 'Use a trusted panel certificate',
};

function navigation() {
  const nav = el('nav', { class: 'qv-nav', id: 'nav' });
  for (const group of QV.nav || []) {
    const name = group.group ? (TITLES[group.group] || group.group) : group.title;
    nav.append(el('h2', { 'data-group': group.group || '', text: name }));
    for (const item of group.items || []) {
      const link = el('a', { href: prefix + item.link + (item.link.includes('?') ? '&' : '?') + 'id=' + encodeURIComponent(id),
        'data-item': item.title, class: item.link === '/' ? 'active' : null },
        el('span', { class: 'mdi ' + item.icon, 'aria-hidden': 'true' }),
        TITLES[item.title] || item.title);
      nav.append(link);
    }
  }
  return nav;
}

async function logout() {
  const answer = await call('POST', 'logout', { id });
  const exit = answer.body && answer.body.data && answer.body.data.exitUrl;
  location.assign(exit || prefix + '/login');
}

function header() {
  const user = QV.user || {};
  return el('header', { class: 'qv-header' },
    el('span', { class: 'qv-brand' }, 'Quintovale'),
    el('span', { class: 'qv-user' },
      el('span', { class: 'mdi mdi-account-circle', 'aria-hidden': 'true' }),
      el('span', { id: 'user-name', text: user.name || user.login }),
      user.admin ? el('span', { id: 'acting', text: '(' + user.admin.login + ')' }) : null,
      el('button', { class: 'qv-button', id: 'logout', type: 'button', onclick: logout },
        el('span', { class: 'mdi mdi-logout', 'aria-hidden': 'true' }), ' Log out')));
}

function dashboardCards(data) {
  const cards = [];
  if (data.getStarted) {
    const list = el('ul', { class: 'qv-checklist' });
    for (const [key, text] of Object.entries(STEPS)) {
      const done = !!data.getStarted[key];
      list.append(el('li', { 'data-step': key, class: done ? 'done' : null },
        el('span', { class: 'mdi ' + (done ? 'mdi-checkbox-marked-circle' : 'mdi-checkbox-blank-circle-outline') }),
        text));
    }
    cards.push(el('section', { class: 'qv-card', id: 'get-started' }, el('h2', { text: 'Getting started' }), list));
  }
  if (data.server) {
    cards.push(el('section', { class: 'qv-card', id: 'server' }, el('h2', { text: 'Your server' }),
      el('pre', { class: 'qv-mono', text: JSON.stringify(data.server, null, 2) })));
  }
  if (data.log) {
    const table = el('table', { class: 'qv-table' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Time' }), el('th', { text: 'User' }), el('th', { text: 'Event' }))));
    const body = el('tbody');
    for (const entry of data.log)
      body.append(el('tr', {}, el('td', { text: entry.timestamp || entry.ts || '' }), el('td', { text: entry.user || '' }),
        el('td', { text: entry.message || '' })));
    if (!data.log.length) body.append(el('tr', {}, el('td', { colspan: 3, text: 'No events yet.' })));
    table.append(body);
    cards.push(el('section', { class: 'qv-card', id: 'event-log' }, el('h2', { text: 'Recent events' }), table));
  }
  return cards;
}

// The user's security keys: list, register, delete.
function securityKeys() {
  const section = el('section', { class: 'qv-card', id: 'security-keys' }, el('h2', { text: 'Security keys' }));
  const list = el('ul', { id: 'key-list', class: 'qv-checklist' });
  const error = el('div', { class: 'qv-error', id: 'key-error', role: 'alert' });
  const name = field('Name of the key', { id: 'key-name', maxlength: 64 });
  const password = field('Your password', { id: 'key-password', type: 'password', autocomplete: 'current-password' });
  const add = el('button', { class: 'qv-button', id: 'key-add', type: 'submit' }, 'Register a security key');

  async function refresh() {
    const answer = await call('GET', 'auth/webauthn', undefined, id);
    if (answer.status !== 200) { error.textContent = errorText(answer); return; }
    list.replaceChildren();
    for (const key of answer.body.data) {
      const del = el('button', { class: 'qv-button secondary', type: 'button', 'data-key': key.id }, 'Delete');
      del.addEventListener('click', async () => {
        const r = await call('PATCH', 'auth/webauthn', { password: password.input.value, del: [key.id] }, id);
        if (r.status !== 200) error.textContent = errorText(r); else refresh();
      });
      list.append(el('li', { class: 'qv-key', 'data-name': key.name },
        el('span', { class: 'mdi mdi-key-variant' }), key.name, del));
    }
    if (!answer.body.data.length) list.append(el('li', { id: 'no-keys', text: 'No security key registered.' }));
  }

  const form = el('form', { id: 'key-form', onsubmit: async e => {
    e.preventDefault();
    error.textContent = '';
    const body = { name: name.input.value, password: password.input.value };
    const first = await call('POST', 'auth/webauthn', body, id);
    if (first.status !== 200) { error.textContent = errorText(first); return; }
    const challenge = first.body.data;
    let credential;
    try {
      credential = await navigator.credentials.create({ publicKey: {
        challenge: bytesFromBase64(challenge.challenge),
        rp: { name: 'Quintovale', id: location.hostname },
        user: { id: bytesFromBase64(challenge.userId), name: (QV.user || {}).login || 'user',
          displayName: (QV.user || {}).name || 'user' },
        pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
        authenticatorSelection: { residentKey: 'preferred', userVerification: 'preferred' },
        attestation: 'none', timeout: 60000 } });
    } catch (err) {
      error.textContent = 'The security key did not answer.';
      return;
    }
    body.credentials = {
      type: credential.type,
      rawId: base64UrlFromBytes(credential.rawId),
      clientDataJSON: base64FromBytes(credential.response.clientDataJSON),
      attestationObject: base64FromBytes(credential.response.attestationObject),
      attachment: credential.authenticatorAttachment || 'cross-platform',
    };
    const second = await call('POST', 'auth/webauthn', body, id);
    if (second.status !== 200) { error.textContent = errorText(second); return; }
    name.input.value = '';
    refresh();
  } }, name.node, password.node, error, add);
  const required = el('input', { type: 'checkbox', id: 'key-required' });
  const save = el('button', { class: 'qv-button secondary', id: 'key-save', type: 'button' }, 'Save');
  save.addEventListener('click', async () => {
    error.textContent = '';
    const r = await call('PATCH', 'auth/webauthn', { password: password.input.value, required: required.checked }, id);
    if (r.status !== 200) error.textContent = errorText(r);
    else error.replaceChildren(el('span', { class: 'qv-notice', id: 'key-saved', text: 'Saved.' }));
  });
  const settings = el('div', { class: 'qv-actions' },
    el('label', { for: 'key-required' }, required, ' Require a security key at login'), save);
  section.append(list, form, settings);
  refresh();
  return section;
}

async function main() {
  const content = el('main', { class: 'qv-main', id: 'dashboard' }, el('h1', { text: 'Dashboard' }));
  app.replaceChildren(el('div', { class: 'qv-shell' }, header(), navigation(), content));
  const answer = await call('GET', 'dashboard', undefined, id);
  if (answer.status !== 200) {
    content.append(el('div', { class: 'qv-error', id: 'error', text: errorText(answer) }));
    return;
  }
  content.append(...dashboardCards(answer.body.data || {}));
  if ((QV.perm || []).includes('password')) content.append(securityKeys());
  content.setAttribute('data-ready', '1');
}

main();
