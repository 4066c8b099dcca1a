// The panel's pushes over /app/ws (sub-protocol "qvws1"): a service or an
// agent changed its state, or the caller's rights changed. Views that show
// such state read `changes` and fetch again when it moves; the menu is
// rebuilt from /app/perm when the rights changed.
import { signal } from '@preact/signals';
import { QV, prefix } from './page.js';
import { refreshNavigation } from './store.js';

// Grows with every state push; a view that depends on agents' answers
// lists it among its effects' inputs.
export const changes = signal(0);
export const connected = signal(false);

let socket = null;
let delay = 1000;

function open() {
  if (!QV.id || typeof WebSocket === 'undefined') return;
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = new WebSocket(scheme + location.host + prefix + '/app/ws?id=' + encodeURIComponent(QV.id), 'qvws1');
  socket.onopen = () => { connected.value = true; delay = 1000; };
  socket.onmessage = event => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (!message || typeof message.cmd !== 'string') return;
    if (message.cmd === '/app/perm') refreshNavigation();
    else if (message.cmd === '/service/status/change' || message.cmd === '/server/status/change') changes.value += 1;
  };
  socket.onclose = () => {
    connected.value = false;
    socket = null;
    // Back off up to a minute: a panel that restarts is not hammered.
    setTimeout(open, delay);
    delay = Math.min(delay * 2, 60000);
  };
}

export function startLive() {
  if (!socket) open();
}
