#!/bin/sh
# The state directory of a local development run (`make run`):
#   dev-state.sh <source dir> <build dir> <state dir> <HTTPS port>
# writes the configurations of the panel and of its companion daemons
# (qvpolicyd, qvlogparse) into the state directory and copies the Lua
# scripts there; run-dev.sh then starts them. The host the agent manages
# lies under QV_LUA_ROOT ("/" unless set), as for the agent's scripts: the
# policy socket goes into that root's Postfix queue directory when there is
# one, qvlogparse reads its Postfix log and writes the statistics the
# agent reports.
set -e
SRC=$1
BUILD=$2
STATE=$3
PORT=$4
if [ -z "$SRC" ] || [ -z "$BUILD" ] || [ -z "$STATE" ] || [ -z "$PORT" ]; then
    echo "usage: $0 <source dir> <build dir> <state dir> <HTTPS port>" >&2
    exit 64
fi
ROOT=${QV_LUA_ROOT:-/}
ROOT=${ROOT%/}

mkdir -p "$STATE/run" "$STATE/log" "$STATE/db" "$STATE/lua" "$STATE/policyd"
# The companion daemons' PID files lie where the agent reads their state on
# a host without systemd: the run directory of the root it manages.
mkdir -p "$ROOT/run"

# Everything placed into a configuration goes through sed: a name with the
# separator or a line break would change the file's meaning.
for value in "$SRC" "$BUILD" "$STATE" "$PORT" "$ROOT"; do
    case $value in
    *'|'* | *'&'* | *'\'* | *'
'*)
        echo "$0: unusable character in '$value'" >&2
        exit 64
        ;;
    esac
done

sed -e "s|@STATE@|$STATE|g" -e "s|@PORT@|$PORT|g" \
    -e "s|@LIBDIR@|$BUILD/drivers|g" \
    -e "s|@RESDIR@|$BUILD/quintovale/res|g" \
    -e "s|@QVTERMDIR@|$BUILD/qvterm|g" \
    -e "s|@TLSDIR@|$BUILD/certwright|g" \
    "$SRC/quintovale/conf/dev.conf.in" > "$STATE/quintovale.conf"
cp "$SRC"/quintovale/lua/*.lua "$STATE/lua/"

# Postfix runs smtpd chrooted in its queue directory and finds the policy
# service in its private part; a host without Postfix gets the socket in
# the state directory.
if [ -d "$ROOT/var/spool/postfix/private" ]; then
    policy_socket=$ROOT/var/spool/postfix/private/qvpolicyd
else
    policy_socket=$STATE/run/qvpolicyd.sock
fi
if getent passwd postfix >/dev/null; then
    postfix_user=postfix
    postfix_group=postfix
else
    postfix_user=root
    postfix_group=root
fi
postdrop_group=$postfix_group
if getent group postdrop >/dev/null; then
    postdrop_group=postdrop
fi
sed -e "s|@STATE@|$STATE|g" -e "s|@LIBDIR@|$BUILD/drivers|g" \
    -e "s|@POLICY_SOCKET@|$policy_socket|g" \
    -e "s|@POSTFIX_USER@|$postfix_user|g" -e "s|@POSTFIX_GROUP@|$postfix_group|g" \
    -e "s|@POSTDROP_GROUP@|$postdrop_group|g" -e "s|@RUN_DIR@|$ROOT/run|g" \
    "$SRC/quintovale/conf/dev-qvpolicyd.conf.in" > "$STATE/qvpolicyd.conf"

mkdir -p "$ROOT/var/lib/quintovale"
sed -e "s|@STATE@|$STATE|g" -e "s|@MAIL_LOG@|$ROOT/var/log/mail.log|g" -e "s|@RUN_DIR@|$ROOT/run|g" \
    -e "s|@STATS_DIR@|$ROOT/var/lib/quintovale|g" \
    "$SRC/quintovale/conf/dev-qvlogparse.conf.in" > "$STATE/qvlogparse.conf"
