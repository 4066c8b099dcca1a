// The login page: password login with its second steps (one-time password,
// security key, confirmation of another open session), passkey login, and
// the password-reset pages below /login/reset.
import { QV, prefix, call, errorText, el, field, securityKeyAssertion, bytesFromBase64, base64FromBytes,
  base64UrlFromBytes } from './api.js';
import { applyTheme } from './theme.js';

const app = document.getElementById('app');
applyTheme(QV.colors);
const lang = QV.lang || 'en';
const DEVICE_COOKIE = 'qv.deviceCookie';

function frame(title, ...content) {
  const card = el('div', { class: 'qv-card' },
    QV.logo ? el('img', { class: 'qv-logo', src: prefix + '/static/' + QV.logo, alt: '' }) : null,
    QV.notification ? el('div', { class: 'qv-banner', id: 'notification', text: QV.notification }) : null,
    QV.mode === 2 ? el('div', { class: 'qv-banner', id: 'maintenance', text: 'Maintenance mode' }) : null,
    el('h1', { text: title }),
    ...content);
  app.replaceChildren(el('main', { class: 'qv-login' }, card));
}

function links() {
  const urls = QV.urls || {};
  return el('div', { class: 'qv-links' },
    el('a', { id: 'forgot', href: urls.pwrecover || prefix + '/login/reset' }, 'Forgot password?'),
    urls.help ? el('a', { href: urls.help, rel: 'noopener' }, 'Help') : null,
    urls.privacy ? el('a', { href: urls.privacy, rel: 'noopener' }, 'Privacy') : null);
}

function enterApplication(id) {
  location.assign(prefix + '/?id=' + encodeURIComponent(id));
}

function loginPage() {
  const login = field('Login', { id: 'login', name: 'login', autocomplete: 'username webauthn', required: true });
  const password = field('Password', { id: 'password', name: 'password', type: 'password',
    autocomplete: 'current-password' });
  const otp = field('One-time password', { id: 'otp', name: 'otp', inputmode: 'numeric', autocomplete: 'one-time-code',
    maxlength: 8 });
  otp.node.hidden = true;
  const error = el('div', { class: 'qv-error', id: 'error', role: 'alert' });
  const notice = el('div', { class: 'qv-notice', id: 'notice' });
  const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, 'Log in');
  const passkey = el('button', { class: 'qv-button secondary', id: 'passkey', type: 'button' }, 'Log in with a passkey');
  let auth = {};

  async function attempt() {
    error.textContent = '';
    submit.disabled = true;
    const body = { login: login.input.value, passwd: password.input.value, lang };
    if (!otp.node.hidden) auth.otp = otp.input.value;
    const device = localStorage.getItem(DEVICE_COOKIE);
    if (device) auth.deviceCookie = device;
    if (Object.keys(auth).length) body.auth = auth;
    const answer = await call('POST', 'login', body);
    submit.disabled = false;
    await handle(answer, body);
  }

  async function handle(answer, body) {
    const b = answer.body || {};
    if (answer.status === 200 && b.id) {
      if (b.deviceCookie) localStorage.setItem(DEVICE_COOKIE, b.deviceCookie);
      if (b.changePassword) {
        location.assign(prefix + '/login/reset?id=' + encodeURIComponent(b.id));
        return;
      }
      enterApplication(b.id);
      return;
    }
    if (answer.status === 401 && b.success === true && b.auth) {
      const ask = b.auth;
      if (ask.confirm) {
        notice.replaceChildren(el('strong', { text: ask.confirm.title }), ' ', ask.confirm.message);
        submit.textContent = 'Proceed';
        auth.confirm = true;
        return;
      }
      if (ask.deviceChallenge !== undefined) {
        auth.deviceCookie = localStorage.getItem(DEVICE_COOKIE) || '';
        return attempt();
      }
      if (ask.otp) {
        otp.node.hidden = false;
        otp.input.focus();
        notice.textContent = 'Enter the code of your authenticator app.';
      }
      if (ask.webauthn) {
        notice.textContent = 'Confirm the login with your security key.';
        try {
          auth.webauthn = await securityKeyAssertion(ask.webauthn);
        } catch (e) {
          error.textContent = 'The security key did not answer.';
          return;
        }
        return attempt();
      }
      return;
    }
    error.textContent = errorText(answer);
  }

  async function passkeyLogin() {
    error.textContent = '';
    const start = await call('POST', 'login', { login: '', lang, auth: { passkey: {} } });
    if (!(start.status === 401 && start.body && start.body.auth && start.body.auth.challenge)) {
      error.textContent = errorText(start);
      return;
    }
    let credential;
    try {
      credential = await navigator.credentials.get({ publicKey: {
        challenge: bytesFromBase64(start.body.auth.challenge), rpId: location.hostname,
        userVerification: 'preferred', timeout: 60000 } });
    } catch (e) {
      error.textContent = 'The security key did not answer.';
      return;
    }
    const passkeyAnswer = {
      rawId: base64UrlFromBytes(credential.rawId),
      authenticatorData: base64FromBytes(credential.response.authenticatorData),
      clientDataJSON: base64FromBytes(credential.response.clientDataJSON),
      signature: base64FromBytes(credential.response.signature),
      userHandle: base64FromBytes(credential.response.userHandle || new ArrayBuffer(0)),
    };
    await handle(await call('POST', 'login', { login: '', lang, auth: { passkey: passkeyAnswer } }), null);
  }

  const form = el('form', { id: 'login-form', novalidate: true, onsubmit: e => { e.preventDefault(); attempt(); } },
    login.node, password.node, otp.node, notice, error,
    el('div', { class: 'qv-actions' }, submit, window.PublicKeyCredential ? passkey : null));
  passkey.addEventListener('click', passkeyLogin);
  frame('Quintovale', QV.onboarding ? el('p', { class: 'qv-notice', id: 'onboarding',
    text: 'This panel has not been set up yet.' }) : null, form, links());
  login.input.focus();
}

// /login/reset: ask for a mail; with ?code= set a new password; with ?id=
// change an expired password of the logged-in session.
function resetPage() {
  const params = new URLSearchParams(location.search);
  const code = params.get('code');
  const id = params.get('id');
  const error = el('div', { class: 'qv-error', id: 'error', role: 'alert' });
  const notice = el('div', { class: 'qv-notice', id: 'notice' });

  if (!code && !id) {
    const login = field('Login', { id: 'login', name: 'login', autocomplete: 'username' });
    const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, 'Send reset link');
    const form = el('form', { id: 'reset-form', onsubmit: async e => {
      e.preventDefault();
      error.textContent = '';
      const answer = await call('POST', 'login/reset', { login: login.input.value, lang });
      if (answer.status === 200) {
        notice.textContent = 'If the login exists, a mail with a reset link is on its way.';
        submit.disabled = true;
      } else {
        error.textContent = errorText(answer);
      }
    } }, login.node, notice, error, submit);
    frame('Reset password', form);
    return;
  }

  const password = field('New password', { id: 'password', type: 'password', autocomplete: 'new-password' });
  const otp = field('One-time password', { id: 'otp', inputmode: 'numeric', autocomplete: 'one-time-code' });
  otp.node.hidden = true;
  const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, 'Set password');
  let keyRequest = null;
  const base = code ? { code, lang } : { lang };
  // Which second factor the change needs; the form waits for the answer.
  submit.disabled = true;
  call('POST', 'login/reset', base, id).then(answer => {
    if (answer.status !== 200) {
      error.textContent = errorText(answer);
      submit.disabled = true;
      return;
    }
    const auth = answer.body && answer.body.auth;
    if (auth && auth.otp) otp.node.hidden = false;
    if (auth && auth.webauthn) keyRequest = auth.webauthn;
    submit.disabled = false;
    form.setAttribute('data-ready', '1');
  });
  const form = el('form', { id: 'reset-form', onsubmit: async e => {
    e.preventDefault();
    error.textContent = '';
    const body = Object.assign({ password: password.input.value }, base);
    if (!otp.node.hidden) body.otp = otp.input.value;
    else if (keyRequest) {
      try { body.webauthn = await securityKeyAssertion(keyRequest); } catch (err) {
        error.textContent = 'The security key did not answer.';
        return;
      }
    }
    const answer = await call('POST', 'login/reset', body, id);
    if (answer.status === 200) {
      if (id) { enterApplication(id); return; }
      notice.textContent = 'Your password has been changed. You can log in now.';
      form.replaceChildren(notice, el('a', { href: prefix + '/login', id: 'to-login' }, 'Log in'));
    } else {
      error.textContent = errorText(answer);
    }
  } }, password.node, otp.node, notice, error, submit);
  frame(id ? 'Your password has expired' : 'Set a new password', form);
}

if (location.pathname.startsWith(prefix + '/login/reset')) resetPage();
else loginPage();
