#!/bin/sh
# A local development run: run-dev.sh <program> <configuration> <database>
# [<build dir>]. The first start makes the database; while the administrator
# has no password yet it is set the way `--pwreset` does (QVINITPW, else
# asked on the terminal); then the service runs in the foreground until
# Ctrl-C.
#
# With a build directory (as `make run` calls it) the companion daemons the
# agent serves through its local service socket run beside the service,
# each with its configuration in the configuration's directory (written by
# dev-state.sh) and its output in log/: qvpolicyd (sending limits),
# qvbackup (backups), qvlogparse (the mail statistics) and, where Postfix is
# installed, qvsam (the spam filter's milter, in Postfix's private
# directory, asking spamd on its Debian default address). Ctrl-C, a TERM or
# HUP for this script, or the service ending for any reason ends them all.
set -e
QV=$1
CONF=$2
DB=$3
BUILD=$4

admin_without_password() {
    python3 - "$DB" <<'PY'
import os, sqlite3, sys
if not os.path.exists(sys.argv[1]):
    sys.exit(0)
try:
    row = sqlite3.connect(sys.argv[1]).execute("SELECT U_PASSWORD FROM USERS WHERE U_ID=1").fetchone()
except sqlite3.Error:
    sys.exit(0)
sys.exit(0 if row is None or not row[0] else 1)
PY
}

if admin_without_password; then
    "$QV" -c "$CONF" >/dev/null
    "$QV" -c "$CONF" -k stop >/dev/null
    "$QV" -c "$CONF" --pwreset
fi
if [ -z "$BUILD" ]; then
    exec "$QV" -c "$CONF" -f
fi

# Absolute: qvbackup takes absolute paths only.
STATE=$(cd "$(dirname "$CONF")" && pwd)
LOGDIR=$STATE/log
# The agent's local service socket, as the configuration names it.
SOCKET=$(sed -n 's/^[[:space:]]*qvcp_local[[:space:]]*=[[:space:]]*socket:\(.*[^[:space:]]\)[[:space:]]*$/\1/p' \
    "$CONF" | head -n 1)

pids=
# Started in the background of a script, a program would ignore SIGINT and
# SIGQUIT: it gets their default back, so that Ctrl-C reaches it.
start() {
    name=$1
    shift
    env --default-signal=INT,QUIT "$@" </dev/null >>"$LOGDIR/$name.out" 2>&1 &
    pids="$pids $!"
}
panel=
stop_all() {
    for p in $pids; do
        kill -TERM "$p" 2>/dev/null || :
    done
    for p in $pids; do
        wait "$p" 2>/dev/null || :
    done
}
# Ctrl-C reaches every program of the terminal's process group itself; the
# script waits for the service to end. A TERM or HUP is passed on to it.
trap ':' INT
trap '[ -n "$panel" ] && kill -TERM "$panel" 2>/dev/null || :' TERM HUP

env --default-signal=INT,QUIT "$QV" -c "$CONF" -f &
panel=$!
# From here on a failing step must not end the script before the service:
# the daemons started by then would be left behind.
set +e

# qvpolicyd works as the user the agent takes the service "policy" from.
if ! getent passwd quintovale >/dev/null; then
    echo "run-dev.sh: adding the system user quintovale for qvpolicyd"
    useradd -r -M -U -d /nonexistent -s /usr/sbin/nologin quintovale
fi
if chown quintovale:quintovale "$STATE/policyd" && runuser -u quintovale -- test -w "$STATE/policyd"; then
    start qvpolicyd "$BUILD/qvpolicyd/qvpolicyd" -d -f "$STATE/qvpolicyd.conf"
else
    echo "run-dev.sh: qvpolicyd not started: the user quintovale cannot write $STATE/policyd" \
        "(the checkout must be reachable for it)" >&2
fi
# Its key files and its log in the state directory: a backup daemon of the
# host (or of another checkout) beside it keeps its own.
# The root the agent manages: each daemon's PID file lies in its run
# directory, where the agent reads the daemon's state when no systemd runs
# the host (as the installed units place them).
ROOT=${QV_LUA_ROOT:-/}
ROOT=${ROOT%/}
mkdir -p "$ROOT/run/qvbackup"
start qvbackup "$BUILD/qvbackup/qvbackup" -f -l "$SOCKET" -p "$ROOT/run/qvbackup/qvbackup.pid" \
    -r "$STATE/run/qvbackup" -L "$LOGDIR/qvbackup.log"
start qvlogparse "$BUILD/qvlogparse/qvlogparse" -d -c "$STATE/qvlogparse.conf"
# Where the agent's scripts look for it: Postfix's private directory under
# the root they manage, which only Postfix's user may enter.
if [ -d "$ROOT/var/spool/postfix/private" ] && getent passwd postfix >/dev/null; then
    install -d -o postfix -g postfix -m 0755 "$ROOT/run/qvsam"
    start qvsam runuser -u postfix -- "$BUILD/qvsam/qvsam" \
        --socket "unix:$ROOT/var/spool/postfix/private/qvsam" --spamd inet:127.0.0.1:783 \
        --settings "$ROOT/etc/postfix/quintovale/spamfilter" --pidfile "$ROOT/run/qvsam/qvsam.pid"
else
    echo "run-dev.sh: qvsam not started: no Postfix here (the spam filter stays refused)" >&2
fi

status=0
while :; do
    wait "$panel"
    status=$?
    kill -0 "$panel" 2>/dev/null || break
done
stop_all
exit "$status"
