#!/usr/bin/env bash
# A file download through the agent and the panel's transfer relay against
# curl of the same file from nginx, on loopback, in one run:
#   relay   curl -> panel (HTTP) <- TLS data port <- agent program (the real
#           quintovale service, logged in to the panel peer of the tests,
#           tests/peers/transfer_panel.cpp, which runs the panel's own
#           TransferConnection and parked requests)
#   base    the same relay of an earlier build (BASE), when given
#   nginx   curl -> nginx, one worker, sendfile on, the same file
#   scp     scp of the same file over loopback to this machine, when an
#           ssh server is running here (reference only)
# The two legs are not alike: the relay's agent encrypts and its panel
# decrypts (TLS 1.3 between them, no kernel TLS on this kind of host),
# while nginx hands plain bytes from the page cache to the socket.
#
# Everything, curl included, runs pinned to the same CPUs (CPUS). Each
# round downloads the file once from each side in turn; the figures are
# the median [min-max] of the rounds' ratios to nginx's rate taken in the
# same round, and each side's CPU time per MB (the panel peer and every
# agent process, the nginx master and worker; the panel's and the agent's
# also apart) and curl's, with the load beside each round. curl is about
# as costly per MB as nginx itself and bounds nginx's rate on two CPUs.
#
# Not part of CI; the suite smoke-runs it on one small round (see
# bench/CMakeLists.txt). Needs a build with tests (the panel peer) in BUILD
# (default ./build, Release recommended), runs as root, listens on loopback
# only and stops everything it started at the end.
#
# Environment: BUILD, BASE (an earlier build dir, or a copy holding
# quintovale/quintovale, quintovale/tests/qv_transfer_panel, drivers/ and
# libtessel/libtessel.so.0), SIZE_MB (default 200), ROUNDS (default 5), CPUS
# (default 9,10; empty: not pinned).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${BUILD:-$ROOT/build}" && pwd)
BASE=${BASE:+$(cd "$BASE" && pwd)}
SIZE_MB=${SIZE_MB:-200}
ROUNDS=${ROUNDS:-5}
CPUS=${CPUS-9,10}
if [ -n "$CPUS" ] && [ -z "${TRANSFER_BENCH_PINNED:-}" ]; then
    TRANSFER_BENCH_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi
for b in "$BUILD" ${BASE:+"$BASE"}; do
    [ -x "$b/quintovale/quintovale" ] && [ -x "$b/quintovale/tests/qv_transfer_panel" ] ||
        { echo "build quintovale and qv_transfer_panel first (in $b)" >&2; exit 1; }
done
# The agent switches to the web space's user and nginx binds as root: the
# suite's smoke run skips elsewhere.
[ "$(id -u)" = 0 ] || { echo "runs as root only" >&2; exit 77; }
command -v nginx > /dev/null || { echo "nginx is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

DIR=$(mktemp -d /tmp/qvtransferbench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
    for f in "$DIR"/*/run/quintovale.pid; do
        [ -f "$f" ] && kill -TERM "$(cat "$f")" 2> /dev/null || true
    done
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    [ -f "$DIR/nginx.pid" ] && kill -TERM "$(cat "$DIR/nginx.pid")" 2> /dev/null || true
    sleep 1
    rm -rf "$DIR"
}
trap cleanup EXIT

. "$ROOT/bench/loopback_lib.sh"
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
mkdir -p "$DIR/web/tmp" "$DIR/pki"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$DIR/web/file.bin"
chown -R nobody:nogroup "$DIR/web"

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

# A panel peer and the agent program of one build logged in to it over
# TLS; sets URL_<side>, PEER_<side> and AGENT_<side> (the agent's pids).
start_relay() {
    local side=$1 build=$2 dir=$DIR/$1 control http
    mkdir -p "$dir/db" "$dir/run" "$dir/lua" "$dir/root"
    chown nobody:nogroup "$dir/db"
    cp -r "$ROOT"/quintovale/lua/. "$dir/lua/"
    control=$(port_pair)
    # A copy of an earlier build brings its own libtessel.
    LD_LIBRARY_PATH=$build/libtessel "$build/quintovale/tests/qv_transfer_panel" "$control" "$DIR/pki/panel.pem" "$DIR/pki/ca.der" > "$dir/peer.out" 2>&1 &
    PIDS+=($!)
    printf -v "PEER_$side" %s "$!"
    for _ in $(seq 100); do grep -q ready "$dir/peer.out" && break; sleep 0.1; done
    http=$(sed -n 's/^ready //p' "$dir/peer.out")
    cat > "$dir/quintovale.conf" << CONF
base_path = $dir
pid_file = $dir/run/quintovale.pid
log_file = $dir/quintovale.log
log_level = info
library_path = $build/drivers
user = nobody
group = nogroup
db_driver = sqlite
db_name = $dir/db/panel.db
db_options = create
http_socket = 127.0.0.1:$(free_port)
http_access_log = access.log
http_htdocs_path = htdocs
http_ssl_socket =
qvcp_socket =
qvcp_local = socket:$dir/run/quintovale.sock
server = 127.0.0.1:$control
host_id = web1
qvcp_ssl_certificate = $DIR/pki/web1.pem
qvcp_ssl_ca = $DIR/pki/ca.pem
CONF
    # What the agent's scripts write for the host goes below a root of its own.
    LD_LIBRARY_PATH=$build/libtessel QV_LUA_PATH=$dir/lua QV_LUA_ROOT=$dir/root QVINITPW='bench password 1' \
        "$build/quintovale/quintovale" \
        -c "$dir/quintovale.conf" > "$dir/start.out" 2>&1 || { cat "$dir/start.out"; exit 1; }
    for _ in $(seq 300); do grep -q '^agent' "$dir/peer.out" && break; sleep 0.1; done
    grep -q '^agent' "$dir/peer.out" || { echo "the $side agent did not log in"; tail -20 "$dir/quintovale.log"; exit 1; }
    local supervisor
    supervisor=$(cat "$dir/run/quintovale.pid")
    printf -v "AGENT_$side" %s "$supervisor $(ps -o pid= --ppid "$supervisor" | tr '\n' ' ')"
    printf -v "URL_$side" %s "http://127.0.0.1:$http/download?user=nobody&base=$DIR/web&path=file.bin"
}
SIDES=(relay)
start_relay relay "$BUILD"
if [ -n "$BASE" ]; then
    SIDES+=(base)
    start_relay base "$BASE"
fi

# nginx with one worker serving the same file.
NGINX_PORT=$(free_port)
cat > "$DIR/nginx.conf" << NGINX
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    server { listen 127.0.0.1:$NGINX_PORT; root $DIR/web; }
}
NGINX
NGINX_PIDS=$(start_nginx)
URL_nginx="http://127.0.0.1:$NGINX_PORT/file.bin"

SUM=$(sha256sum "$DIR/web/file.bin" | cut -c1-64)
for side in "${SIDES[@]}"; do
    url=URL_$side
    [ "$(curl -s "${!url}" | sha256sum | cut -c1-64)" = "$SUM" ] || { echo "$side: digest differs"; exit 1; }
done

SSH=""
if command -v scp > /dev/null && ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o ConnectTimeout=2 127.0.0.1 true 2> /dev/null; then
    SSH=1
fi

pids_of() {
    case $1 in
    nginx) echo "$NGINX_PIDS" ;;
    *) local peer=PEER_$1 agent=AGENT_$1; echo "${!peer} ${!agent}" ;;
    esac
}

# One line per round and side: round, side, bytes per second, CPU seconds
# before and after, load, the panel peer's CPU seconds before and after,
# curl's user and system seconds.
ROWS=$DIR/rows
TIMEFORMAT="%U %S"
for r in $(seq "$ROUNDS"); do
    for side in "${SIDES[@]}" nginx; do
        url=URL_$side
        peer=PEER_$side
        before=$(cpu_of $(pids_of "$side"))
        panel_before=$(cpu_of ${!peer:-})
        # curl's own CPU time too: it shares the CPUs, and every side pays it.
        { time speed=$(curl -s -o /dev/null --max-time 300 -w '%{speed_download}' "${!url}"); } 2> "$DIR/curl.time"
        after=$(cpu_of $(pids_of "$side"))
        panel_after=$(cpu_of ${!peer:-})
        echo "$r $side $speed $before $after $(cut -d' ' -f1 /proc/loadavg) $panel_before $panel_after $(cat "$DIR/curl.time")" >> "$ROWS"
    done
    if [ -n "$SSH" ]; then
        start=$(date +%s.%N)
        scp -q -o BatchMode=yes 127.0.0.1:"$DIR/web/file.bin" /dev/null
        end=$(date +%s.%N)
        echo "$r scp $(python3 -c "print($SIZE_MB*1048576/($end-$start))") 0 0 $(cut -d' ' -f1 /proc/loadavg) 0 0 0 0" >> "$ROWS"
    fi
done
python3 - "$ROWS" "$SIZE_MB" "$ROUNDS" "${CPUS:-all}" << 'PY'
import statistics, sys
rows, size, rounds, cpus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
by = {}
for line in open(rows):
    r, side, speed, before, after, load, panel_before, panel_after, curl_user, curl_sys = line.split()
    by.setdefault(side, {})[int(r)] = (float(speed), float(after) - float(before), float(load),
                                       float(panel_after) - float(panel_before), float(curl_user) + float(curl_sys))
def span(values, fmt):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"
loads = [v[2] for s in by.values() for v in s.values()]
print(f"file {size} MB, {rounds} rounds, CPUs {cpus}, load {min(loads):.1f}-{max(loads):.1f}: median [min-max]")
nginx = by["nginx"]
for side, label in (("relay", "relay (panel + agent, TLS data port)"), ("base", "relay of BASE"),
                    ("nginx", "nginx (sendfile)"), ("scp", "scp over loopback (reference)")):
    if side not in by:
        continue
    runs = by[side]
    line = f"  {label:38s} {span([v[0] / 1048576 for v in runs.values()], '{:.1f}')} MB/s"
    if side != "scp":
        line += f", CPU {span([v[1] * 1000 / size for v in runs.values()], '{:.2f}')} ms/MB"
        line += f" + curl {span([v[4] * 1000 / size for v in runs.values()], '{:.2f}')}"
    if side in ("relay", "base"):
        line += f" (panel {span([v[3] * 1000 / size for v in runs.values()], '{:.2f}')},"
        line += f" agent {span([(v[1] - v[3]) * 1000 / size for v in runs.values()], '{:.2f}')})"
        line += f", ratio to nginx {span([runs[r][0] / nginx[r][0] for r in runs], '{:.3f}')}"
    print(line)
if "base" in by:
    relay, base = by["relay"], by["base"]
    print(f"relay/base rate {span([relay[r][0] / base[r][0] for r in relay], '{:.3f}')}, "
          f"CPU per MB {span([relay[r][1] / max(base[r][1], 1e-9) for r in relay], '{:.3f}')}")
print("goal: relay/nginx >= 0.5")
PY
uptime
