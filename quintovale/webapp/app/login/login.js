// The login page: password login with its second steps (one-time password,
// security key, confirmation of another open session), passkey login, and
// the password-reset pages below /login/reset.
import { QV, prefix, call, errorText, el, field, securityKeyAssertion, bytesFromBase64, base64FromBytes,
  base64UrlFromBytes, loadTexts, t } from './api.js';
import { applyTheme } from '../lib/theme.js';

const app = document.getElementById('app');
applyTheme(QV.colors);
const lang = QV.lang || (navigator.language || 'en').slice(0, 2).toLowerCase();
const DEVICE_COOKIE = 'qv.deviceCookie';

function frame(title, ...content) {
  const card = el('div', { class: 'qv-card' },
    QV.logo ? el('img', { class: 'qv-logo', src: prefix + '/static/' + QV.logo, alt: '' }) : null,
    QV.notification ? el('div', { class: 'qv-banner', id: 'notification', text: QV.notification }) : null,
    QV.mode === 2 ? el('div', { class: 'qv-banner', id: 'maintenance', text: t('login.maintenance') }) : null,
    el('h1', { text: title }),
    ...content);
  app.replaceChildren(el('main', { class: 'qv-login' }, card));
}

function links() {
  const urls = QV.urls || {};
  return el('div', { class: 'qv-links' },
    el('a', { id: 'forgot', href: urls.pwrecover || prefix + '/login/reset' }, t('login.forgot')),
    urls.help ? el('a', { href: urls.help, rel: 'noopener' }, t('login.help')) : null,
    urls.privacy ? el('a', { href: urls.privacy, rel: 'noopener' }, t('login.privacy')) : null);
}

// Why the last session ended, when this page follows its end: what the
// application kept of the refusal (with the address of the login that took
// over, which only that same user's page is told), else the word of the
// panel's redirect. Said once.
const ENDED = 'qv.sessionEnded';
const ENDED_WORDS = ['login', 'administrator', 'timeout', 'logout'];

function endedNotice() {
  let why = null;
  try { why = JSON.parse(sessionStorage.getItem(ENDED) || 'null'); } catch (e) { why = null; }
  sessionStorage.removeItem(ENDED);
  if (!why || typeof why !== 'object') why = { reason: new URLSearchParams(location.search).get('ended') };
  if (!ENDED_WORDS.includes(why.reason)) return null;
  const address = typeof why.address === 'string' && /^[0-9A-Fa-f:.]{2,45}$/.test(why.address) ? why.address : '';
  const text = why.reason === 'login' && address ? t('login.ended.loginFrom', { address })
    : t('login.ended.' + why.reason);
  return el('div', { class: 'qv-banner', id: 'session-ended', role: 'status', text });
}

function enterApplication(id) {
  location.assign(prefix + '/?id=' + encodeURIComponent(id));
}

function loginPage() {
  const login = field(t('login.login'), { id: 'login', name: 'login', autocomplete: 'username webauthn', required: true });
  const password = field(t('login.password'), { id: 'password', name: 'password', type: 'password',
    autocomplete: 'current-password' });
  const otp = field(t('login.otp'), { id: 'otp', name: 'otp', inputmode: 'numeric', autocomplete: 'one-time-code',
    maxlength: 8 });
  otp.node.hidden = true;
  const error = el('div', { class: 'qv-error', id: 'error', role: 'alert' });
  const notice = el('div', { class: 'qv-notice', id: 'notice' });
  const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, t('login.submit'));
  const passkey = el('button', { class: 'qv-button secondary', id: 'passkey', type: 'button' }, t('login.passkey'));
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
    await handle(answer);
  }

  async function handle(answer) {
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
        submit.textContent = t('login.proceed');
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
        notice.textContent = t('login.otpHint');
      }
      if (ask.webauthn) {
        notice.textContent = t('login.keyHint');
        try {
          auth.webauthn = await securityKeyAssertion(ask.webauthn);
        } catch (e) {
          error.textContent = t('login.keySilent');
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
      error.textContent = t('login.keySilent');
      return;
    }
    const passkeyAnswer = {
      rawId: base64UrlFromBytes(credential.rawId),
      authenticatorData: base64FromBytes(credential.response.authenticatorData),
      clientDataJSON: base64FromBytes(credential.response.clientDataJSON),
      signature: base64FromBytes(credential.response.signature),
      userHandle: base64FromBytes(credential.response.userHandle || new ArrayBuffer(0)),
    };
    await handle(await call('POST', 'login', { login: '', lang, auth: { passkey: passkeyAnswer } }));
  }

  const form = el('form', { id: 'login-form', novalidate: true, onsubmit: e => { e.preventDefault(); attempt(); } },
    login.node, password.node, otp.node, notice, error,
    el('div', { class: 'qv-actions' }, submit, window.PublicKeyCredential ? passkey : null));
  passkey.addEventListener('click', passkeyLogin);
  frame('Quintovale', endedNotice(), QV.onboarding ? el('p', { class: 'qv-notice', id: 'onboarding' },
    t('login.notSetUp') + ' ',
    el('a', { id: 'onboarding-start', href: prefix + '/login/onboarding' }, t('login.setUp'))) : null, form, links());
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
    const login = field(t('login.login'), { id: 'login', name: 'login', autocomplete: 'username' });
    const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, t('login.reset.send'));
    const form = el('form', { id: 'reset-form', onsubmit: async e => {
      e.preventDefault();
      error.textContent = '';
      const answer = await call('POST', 'login/reset', { login: login.input.value, lang });
      if (answer.status === 200) {
        notice.textContent = t('login.reset.sent');
        submit.disabled = true;
      } else {
        error.textContent = errorText(answer);
      }
    } }, login.node, notice, error, submit);
    frame(t('login.reset.title'), form);
    return;
  }

  const password = field(t('login.reset.password'), { id: 'password', type: 'password', autocomplete: 'new-password' });
  const otp = field(t('login.otp'), { id: 'otp', inputmode: 'numeric', autocomplete: 'one-time-code' });
  otp.node.hidden = true;
  const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, t('login.reset.submit'));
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
        error.textContent = t('login.keySilent');
        return;
      }
    }
    const answer = await call('POST', 'login/reset', body, id);
    if (answer.status === 200) {
      if (id) { enterApplication(id); return; }
      notice.textContent = t('login.reset.done');
      form.replaceChildren(notice, el('a', { href: prefix + '/login', id: 'to-login' }, t('login.submit')));
    } else {
      error.textContent = errorText(answer);
    }
  } }, password.node, otp.node, notice, error, submit);
  frame(id ? t('login.reset.expired') : t('login.reset.new'), form);
}

// /login/onboarding: the first-run dialog of a fresh panel. The browser
// gets a code that root confirms on the server's command line; only then
// does the panel accept the dialog, which gives the administrator its login
// and password and turns this session into the administrator's.
function onboardingPage() {
  const error = el('div', { class: 'qv-error', id: 'error', role: 'alert' });
  const notice = el('div', { class: 'qv-notice', id: 'notice', role: 'status' });
  const code = el('code', { class: 'qv-code', id: 'onboarding-code' });
  const step = el('section', { id: 'onboarding-confirm' },
    el('p', { text: t('login.setup.prove') }),
    el('pre', { text: 'quintovale --init' }),
    el('p', { text: t('login.setup.enter') }), code);
  let session = null;
  let socket = null;
  const errors = {};

  function named(name, label, attrs) {
    const f = field(label, Object.assign({ id: 'onboarding-' + name, name }, attrs));
    const message = el('div', { class: 'qv-field-error', id: 'onboarding-' + name + '-error', role: 'alert' });
    message.hidden = true;
    f.node.append(message);
    errors[name] = { input: f.input, message };
    return f;
  }
  function check(name, label) {
    const input = el('input', { type: 'checkbox', id: 'onboarding-' + name, name });
    errors[name] = { input, message: el('div', { class: 'qv-field-error', id: 'onboarding-' + name + '-error' }) };
    errors[name].message.hidden = true;
    return { node: el('div', { class: 'qv-field check' }, input, el('label', { for: input.id }, label),
      errors[name].message), input };
  }
  const login = named('login', t('login.setup.login'), { autocomplete: 'username', required: true,
    maxlength: 64 });
  login.input.value = 'admin';
  const password = named('password', t('login.password'), { type: 'password', autocomplete: 'new-password', required: true,
    maxlength: 256 });
  const repeat = named('repeat', t('login.setup.repeat'), { type: 'password', autocomplete: 'new-password',
    required: true, maxlength: 256 });
  const firstName = named('firstName', t('login.setup.firstName'), { autocomplete: 'given-name', maxlength: 128 });
  const lastName = named('lastName', t('login.setup.lastName'), { autocomplete: 'family-name', maxlength: 128 });
  const email = named('email', t('login.setup.email'), { type: 'email', autocomplete: 'email', maxlength: 255 });
  // One-time codes from the start: the secret is drawn here, shown once,
  // and stored only when a code the authenticator made from it fits.
  const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let otpSecret = '';
  const otpOn = check('otp', t('login.setup.otp'));
  const otpSecretText = el('code', { class: 'qv-code', id: 'onboarding-otp-secret' });
  const otpCode = named('otpCode', t('login.setup.otpCode'), { inputmode: 'numeric',
    autocomplete: 'one-time-code', maxlength: 6 });
  const otpDescription = named('otpDescription', t('login.setup.otpDescription'), { maxlength: 50 });
  const otpPart = el('div', { id: 'onboarding-otp-part' },
    el('p', { text: t('login.setup.otpSecret') }), otpSecretText, otpCode.node, otpDescription.node);
  otpPart.hidden = true;
  otpOn.input.addEventListener('change', () => {
    if (otpOn.input.checked && !otpSecret) {
      otpSecret = Array.from(crypto.getRandomValues(new Uint8Array(16)), b => BASE32[b & 31]).join('');
      otpSecretText.textContent = otpSecret;
    }
    otpPart.hidden = !otpOn.input.checked;
  });
  const crash = check('allowCrashReports', t('login.setup.crash'));
  const info = check('allowServerInfo', t('login.setup.info'));
  const submit = el('button', { class: 'qv-button', id: 'submit', type: 'submit' }, t('login.setup.save'));

  function showErrors(detail) {
    for (const { input, message } of Object.values(errors)) {
      message.hidden = true;
      message.textContent = '';
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
    let placed = false;
    for (const [name, text] of Object.entries(detail || {})) {
      const target = errors[name];
      if (!target || typeof text !== 'string' && !Array.isArray(text)) continue;
      target.message.textContent = [].concat(text).join(' ');
      target.message.hidden = false;
      target.input.setAttribute('aria-invalid', 'true');
      target.input.setAttribute('aria-describedby', target.message.id);
      placed = true;
    }
    return placed;
  }

  const form = el('form', { id: 'onboarding-form', novalidate: true, onsubmit: async e => {
    e.preventDefault();
    error.textContent = '';
    showErrors({});
    const secret = password.input.value;
    const again = repeat.input.value;
    // No page keeps a password it sent.
    password.input.value = '';
    repeat.input.value = '';
    if (secret !== again) {
      showErrors({ repeat: t('login.setup.differ') });
      return;
    }
    const body = { id: session, login: login.input.value, password: secret, firstName: firstName.input.value,
      lastName: lastName.input.value, allowCrashReports: crash.input.checked, allowServerInfo: info.input.checked };
    if (email.input.value) body.email = email.input.value;
    submit.disabled = true;
    if (otpOn.input.checked) {
      const tried = await call('POST', 'onboarding/otp', { id: session, secret: otpSecret, code: otpCode.input.value },
        session);
      if (!(tried.status === 200 && tried.body && tried.body.success === true)) {
        submit.disabled = false;
        if (tried.status === 200) showErrors({ otpCode: t('login.setup.codeMismatch') });
        else error.textContent = errorText(tried);
        return;
      }
      body.otp = { enabled: true, secret: otpSecret, description: otpDescription.input.value };
    }
    const answer = await call('POST', 'onboarding/save', body, session);
    submit.disabled = false;
    if (answer.status === 200 && answer.body && answer.body.success) {
      if (socket) socket.close();
      enterApplication(session);
      return;
    }
    const b = answer.body || {};
    let detail = b.detail && typeof b.detail === 'object' ? b.detail : b.errors;
    // The one-time code's members are the dialog's "otp" group.
    if (detail && typeof detail === 'object' && detail.otp && typeof detail.otp === 'object') {
      detail = Object.assign({}, detail);
      if (detail.otp.description) detail.otpDescription = detail.otp.description;
      if (detail.otp.secret || detail.otp.enabled) detail.otpCode = detail.otp.secret || detail.otp.enabled;
      delete detail.otp;
    }
    if (answer.status === 400 && detail && typeof detail === 'object' && showErrors(detail)) return;
    error.textContent = errorText(answer);
  } }, login.node, password.node, repeat.node, firstName.node, lastName.node, email.node, otpOn.node, otpPart,
  crash.node, info.node,
  error, el('div', { class: 'qv-actions' }, submit));
  form.hidden = true;

  function confirmed() {
    step.hidden = true;
    form.hidden = false;
    notice.textContent = t('login.setup.confirmed');
    login.input.focus();
  }

  // The confirmation arrives as a push on the session's WebSocket; should
  // it not come through, the person may go on, and the panel refuses the
  // save of an unconfirmed session.
  const proceed = el('button', { class: 'qv-button secondary', id: 'onboarding-proceed', type: 'button',
    onclick: confirmed }, t('login.setup.entered'));
  step.append(el('div', { class: 'qv-actions' }, proceed));

  frame(t('login.setUp'), notice, step, form);
  call('POST', 'onboarding/session', { lang }).then(answer => {
    const data = answer.body && answer.body.data;
    // The panel decides whether it is still to be set up: the page's own
    // flag may be older than a password set meanwhile.
    if (answer.status !== 200 || !data || typeof data.id !== 'string') {
      step.hidden = true;
      notice.replaceChildren(el('p', { id: 'onboarding-refused', text: errorText(answer) }),
        el('a', { href: prefix + '/login', id: 'to-login' }, t('login.submit')));
      return;
    }
    session = data.id;
    code.textContent = String(data.code);
    step.setAttribute('data-ready', '1');
    if (typeof WebSocket === 'undefined') return;
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + prefix + '/app/ws?id=' + encodeURIComponent(session), 'qvws1');
    socket.onmessage = event => {
      let message;
      try { message = JSON.parse(event.data); } catch (err) { return; }
      if (message && message.cmd === '/onboarding/confirm') confirmed();
    };
  });
}

// The page's texts come first: every page below draws with them.
loadTexts(lang).then(() => {
  if (location.pathname.startsWith(prefix + '/login/reset')) resetPage();
  else if (location.pathname.startsWith(prefix + '/login/onboarding')) onboardingPage();
  else loginPage();
});
