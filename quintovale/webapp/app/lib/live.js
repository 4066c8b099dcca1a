// The panel's pushes over /app/ws (sub-protocol "qvws1"): a service or an
// agent changed its state, an agent carried out work on a contract the
// caller may see, the caller's rights changed, or a server's administrator
// sent a notice. Views that show such state read `changes`
// and fetch again when it moves; the menu is rebuilt from /app/perm when
// the rights changed; a notice shows as a toast.
import { signal } from '@preact/signals';
import { QV, prefix } from './page.js';
import { refreshNavigation, toast } from './store.js';
import { checkSession } from './api.js';

// Grows with every state push; a view that depends on agents' answers
// lists it among its effects' inputs.
export const changes = signal(0);
export const connected = signal(false);

let socket = null;
let workTimer = null;

function workDone() {
  if (workTimer) return;
  workTimer = setTimeout(() => { workTimer = null; changes.value += 1; }, 100);
}

let delay = 1000;
// Set once the page leaves its session on purpose (acting back): the
// connection the panel then closes is neither looked into nor opened again.
let stopped = false;
// Live streams the views asked for (by their enable command) and the
// views' handlers of the pushes, by the push's command.
const wanted = new Map();
const listeners = new Map();

function open() {
  if (stopped || !QV.id || typeof WebSocket === 'undefined') return;
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = new WebSocket(scheme + location.host + prefix + '/app/ws?id=' + encodeURIComponent(QV.id), 'qvws1');
  socket.onopen = () => {
    connected.value = true;
    delay = 1000;
    // A view that asked for a live stream asks again on a new connection:
    // the panel ends a stream with the connection that asked for it.
    for (const message of wanted.values()) socket.send(JSON.stringify(message));
  };
  socket.onmessage = event => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (!message || typeof message.cmd !== 'string') return;
    if (message.cmd === '/app/perm') refreshNavigation();
    else if (message.cmd === '/service/status/change' || message.cmd === '/server/status/change') changes.value += 1;
    // An agent's answer about a contract the caller may see was stored:
    // the lists read their rows again, so that "Pending" becomes the
    // object's state. A burst of answers (a contract's every object after
    // its agent came back) is one read, not one per answer.
    else if (message.cmd === '/app/work/done') workDone();
    // A server administrator's notice: text, shown as text.
    else if (message.cmd === '/app/notify' && message.data && typeof message.data.msg === 'string') toast(message.data.msg);
    for (const fn of listeners.get(message.cmd) || []) fn(message.data);
  };
  socket.onclose = () => {
    connected.value = false;
    socket = null;
    if (stopped) return;
    // A session that ended takes its connection with it: the page learns
    // why and leaves for the login page instead of reconnecting.
    checkSession();
    // Back off up to a minute: a panel that restarts is not hammered.
    setTimeout(open, delay);
    delay = Math.min(delay * 2, 60000);
  };
}

export function startLive() {
  if (!socket) open();
}

// Before the page ends its own session and leaves for another one: the
// panel closes the session's connection with it, which must not send this
// page to the login page ("ended in another window") on its way.
export function stopLive() {
  stopped = true;
  if (socket) socket.close();
}

// A live stream (statistics of a server, processes of a contract): the
// enable command is sent now and after every reconnection until the view
// stops it; `on` gets each push of the command and each refusal of the
// enable command (data.success false with data.detail).
export function liveStream(enable, data, disable, pushes, on) {
  const message = { cmd: enable, data };
  wanted.set(enable, message);
  const handlers = [[pushes, on], [enable, on]];
  for (const [cmd, fn] of handlers) listeners.set(cmd, [...(listeners.get(cmd) || []), fn]);
  if (socket && socket.readyState === 1) socket.send(JSON.stringify(message));
  return () => {
    wanted.delete(enable);
    for (const [cmd, fn] of handlers) listeners.set(cmd, (listeners.get(cmd) || []).filter(x => x !== fn));
    if (socket && socket.readyState === 1) socket.send(JSON.stringify({ cmd: disable, data: {} }));
  };
}

// A push the panel sends unasked (a site's new picture): `on` gets its data
// until the returned function is called.
export function onPush(cmd, on) {
  listeners.set(cmd, [...(listeners.get(cmd) || []), on]);
  return () => listeners.set(cmd, (listeners.get(cmd) || []).filter(x => x !== on));
}
