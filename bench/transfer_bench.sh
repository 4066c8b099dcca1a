#!/usr/bin/env bash
# A file download through the agent and the panel's transfer relay against
# curl of the same file from nginx, on loopback, in one run:
#   relay   curl -> panel (HTTP) <- TLS data port <- agent program (the real
#           quintovale service, logged in to the panel peer of the tests,
#           tests/peers/transfer_panel.cpp, which runs the panel's own
#           TransferConnection and parked requests)
#   nginx   curl -> nginx, one worker, sendfile on, the same file
#   scp     scp of the same file over loopback to this machine, when an
#           ssh server is running here (reference only)
# Each is timed ROUNDS times in turns; the medians and the ratio of the
# relay's throughput to nginx's are printed (goal >= 0.5), with the CPU
# time per MB of each side (the panel peer and every agent process, the
# nginx master and worker) and the machine's load.
#
# Not part of CI. Needs a build with tests (the panel peer) in BUILD
# (default ./build, Release recommended), runs as root, listens on loopback
# only and stops everything it started at the end.
#
# Environment: BUILD, SIZE_MB (default 200), ROUNDS (default 5).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
SIZE_MB=${SIZE_MB:-200}
ROUNDS=${ROUNDS:-5}
QV=$BUILD/quintovale/quintovale
PEER=$BUILD/quintovale/tests/qv_transfer_panel
[ -x "$QV" ] && [ -x "$PEER" ] || { echo "build quintovale and qv_transfer_panel first (in $BUILD)" >&2; exit 1; }
command -v nginx > /dev/null || { apt-get install -y nginx-light > /dev/null || apt-get install -y nginx > /dev/null; }

DIR=$(mktemp -d /tmp/qvtransferbench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
    [ -f "$DIR/run/quintovale.pid" ] && kill -TERM "$(cat "$DIR/run/quintovale.pid")" 2> /dev/null || true
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    [ -f "$DIR/nginx.pid" ] && kill -TERM "$(cat "$DIR/nginx.pid")" 2> /dev/null || true
    sleep 1
    rm -rf "$DIR"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_pair() {
    while :; do
        p=$(free_port)
        if python3 -c "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1',$p+1))" 2> /dev/null; then
            echo "$p"
            return
        fi
    done
}

# The web space and its file.
mkdir -p "$DIR/web/tmp" "$DIR/db" "$DIR/run" "$DIR/lua" "$DIR/pki"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$DIR/web/file.bin"
chown -R nobody:nogroup "$DIR/web" "$DIR/db"
cp -r "$ROOT"/quintovale/lua/. "$DIR/lua/"

# A CA, the panel's and the agent's certificates.
cd "$DIR/pki"
ossl() { openssl "$@" > /dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem
ossl x509 -in ca.pem -outform DER -out ca.der
for n in panel web1; do
    ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=$n -keyout $n.key -out $n.csr
    ossl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out $n.crt
    cat $n.crt $n.key > $n.pem
done
cd "$ROOT"

# The panel peer and the agent program logged in to it over TLS.
CONTROL=$(port_pair)
"$PEER" "$CONTROL" "$DIR/pki/panel.pem" "$DIR/pki/ca.der" > "$DIR/peer.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$DIR/peer.out" && break; sleep 0.1; done
HTTP=$(sed -n 's/^ready //p' "$DIR/peer.out")
cat > "$DIR/quintovale.conf" << EOF
base_path = $DIR
pid_file = $DIR/run/quintovale.pid
log_file = $DIR/quintovale.log
log_level = info
library_path = $BUILD/drivers
user = nobody
group = nogroup
db_driver = sqlite
db_name = $DIR/db/panel.db
db_options = create
http_socket = 127.0.0.1:$(free_port)
http_access_log = access.log
http_ssl_socket =
qvcp_socket =
qvcp_local = socket:$DIR/run/quintovale.sock
server = 127.0.0.1:$CONTROL
host_id = web1
qvcp_ssl_certificate = $DIR/pki/web1.pem
qvcp_ssl_ca = $DIR/pki/ca.pem
EOF
# What the agent's scripts write for the host goes below a root of its own.
mkdir -p "$DIR/root"
QV_LUA_PATH=$DIR/lua QV_LUA_ROOT=$DIR/root QVINITPW='bench password 1' "$QV" -c "$DIR/quintovale.conf" > "$DIR/start.out" 2>&1 ||
    { cat "$DIR/start.out"; exit 1; }
for _ in $(seq 300); do grep -q '^agent' "$DIR/peer.out" && break; sleep 0.1; done
grep -q '^agent' "$DIR/peer.out" || { echo "the agent did not log in"; tail -20 "$DIR/quintovale.log"; exit 1; }

# nginx with one worker serving the same file.
NGINX_PORT=$(free_port)
cat > "$DIR/nginx.conf" << EOF
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    server { listen 127.0.0.1:$NGINX_PORT; root $DIR/web; }
}
EOF
nginx -c "$DIR/nginx.conf"

RELAY_URL="http://127.0.0.1:$HTTP/download?user=nobody&base=$DIR/web&path=file.bin"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/file.bin"
speed() { curl -s -o /dev/null --max-time 300 -w '%{speed_download}' "$1"; }
SUM=$(sha256sum "$DIR/web/file.bin" | cut -c1-64)
[ "$(curl -s "$RELAY_URL" | sha256sum | cut -c1-64)" = "$SUM" ] || { echo "relay digest differs"; exit 1; }

SSH=""
if command -v scp > /dev/null && ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o ConnectTimeout=2 127.0.0.1 true 2> /dev/null; then
    SSH=1
fi

# CPU seconds (user + system) of a set of processes, for the CPU per MB
# of each side: the load of a shared machine slows both sides' rates, but
# changes their work per byte much less.
cpu_of() {
    local ticks=0 p
    for p in "$@"; do
        [ -r "/proc/$p/stat" ] || continue
        ticks=$((ticks + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
    done
    python3 -c "print($ticks / $(getconf CLK_TCK))"
}
AGENT_PIDS=("${PIDS[0]}" "$(cat "$DIR/run/quintovale.pid")")
AGENT_PIDS+=($(ps -o pid= --ppid "$(cat "$DIR/run/quintovale.pid")"))
NGINX_PIDS=($(cat "$DIR/nginx.pid") $(ps -o pid= --ppid "$(cat "$DIR/nginx.pid")"))
relay_cpu=0; nginx_cpu=0; panel_cpu=0

relay=(); nginx=(); scp=()
for r in $(seq "$ROUNDS"); do
    before=$(cpu_of "${AGENT_PIDS[@]}")
    panel_before=$(cpu_of "${PIDS[0]}")
    relay+=("$(speed "$RELAY_URL")")
    relay_cpu=$(python3 -c "print($relay_cpu + $(cpu_of "${AGENT_PIDS[@]}") - $before)")
    panel_cpu=$(python3 -c "print($panel_cpu + $(cpu_of "${PIDS[0]}") - $panel_before)")
    before=$(cpu_of "${NGINX_PIDS[@]}")
    nginx+=("$(speed "$NGINX_URL")")
    nginx_cpu=$(python3 -c "print($nginx_cpu + $(cpu_of "${NGINX_PIDS[@]}") - $before)")
    if [ -n "$SSH" ]; then
        start=$(date +%s.%N)
        scp -q -o BatchMode=yes 127.0.0.1:"$DIR/web/file.bin" /dev/null
        end=$(date +%s.%N)
        scp+=("$(python3 -c "print($SIZE_MB*1048576/($end-$start))")")
    fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
R=$(median "${relay[@]}")
N=$(median "${nginx[@]}")
printf 'file %d MB, %d rounds, medians\n' "$SIZE_MB" "$ROUNDS"
printf '  relay (panel + agent, TLS data port)  %8.1f MB/s\n' "$(python3 -c "print($R/1048576)")"
printf '  nginx (sendfile)                      %8.1f MB/s\n' "$(python3 -c "print($N/1048576)")"
if [ -n "$SSH" ]; then
    S=$(median "${scp[@]}")
    printf '  scp over loopback (reference)         %8.1f MB/s\n' "$(python3 -c "print($S/1048576)")"
else
    printf '  scp over loopback                     (no ssh server here: skipped)\n'
fi
printf 'ratio relay/nginx: %.2f (goal >= 0.5)\n' "$(python3 -c "print($R/$N)")"
MB=$((SIZE_MB * ROUNDS))
printf 'CPU per MB: relay %.2f ms (panel %.2f, agent %.2f), nginx %.2f ms (%.1fx)\n' \
    "$(python3 -c "print($relay_cpu * 1000 / $MB)")" "$(python3 -c "print($panel_cpu * 1000 / $MB)")" \
    "$(python3 -c "print(($relay_cpu - $panel_cpu) * 1000 / $MB)")" "$(python3 -c "print($nginx_cpu * 1000 / $MB)")" \
    "$(python3 -c "print($relay_cpu / max($nginx_cpu, 1e-9))")"
uptime
