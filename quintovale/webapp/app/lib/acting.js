// Acting as a customer's user: a second session (POST /app/usersession)
// opened in this tab. The administrator's own session stays valid; its id is
// kept in this tab's session storage so that "back" returns to it.
import { app, ApiError } from './api.js';
import { t } from './i18n.js';
import { QV, prefix } from './page.js';
import { stopLive } from './live.js';

const KEY = 'qv.returnTo';

export async function actAs(login) {
  const r = await app.post('usersession', { user: login });
  if (!r.ok) return r;
  const id = r.body && r.body.id;
  // A user without the right to the panel's pages would be sent to the
  // login page, and this tab would lose the administrator's session: asked
  // first, and the unusable session ended at once.
  const page = await fetch(prefix + '/?id=' + encodeURIComponent(id), { credentials: 'same-origin', redirect: 'manual' });
  if (page.type === 'opaqueredirect' || !page.ok) {
    await app.post('logout', { id });
    return { ok: false, status: 401, error: new ApiError(401, t('acting.notPermitted', { user: login })) };
  }
  sessionStorage.setItem(KEY, QV.id);
  location.assign(prefix + '/?id=' + encodeURIComponent(id));
  return r;
}

// Ends the acting session and returns to the one it was opened from.
export async function actBack() {
  const back = sessionStorage.getItem(KEY);
  stopLive();
  await app.post('logout', { id: QV.id });
  sessionStorage.removeItem(KEY);
  location.assign(back ? prefix + '/?id=' + encodeURIComponent(back) : prefix + '/login');
}
