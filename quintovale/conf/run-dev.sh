#!/bin/sh
# A local development run: run-dev.sh <program> <configuration> <database>.
# The first start makes the database; while the administrator has no
# password yet it is set the way `--pwreset` does (QVINITPW, else asked on
# the terminal); then the service runs in the foreground until Ctrl-C.
set -e
QV=$1
CONF=$2
DB=$3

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
exec "$QV" -c "$CONF" -f
