#!/usr/bin/env bash
# A large file from the library's own HTTP server (its static file route,
# bench/http_bench_server) against nginx serving the same file, plain HTTP
# and HTTPS, on loopback, in one run:
#   ours    http_bench_server of BUILD
#   base    the same server of an earlier build (BASE), when given
#   nginx   one worker, sendfile on, the same certificate for HTTPS
#
# Everything, curl included, runs pinned to the same CPUs (CPUS). Each
# round downloads the file once from each side and scheme in turn; the
# figures are the median [min-max] of the rounds' ratios to nginx's rate
# taken in the same round, each server's CPU time per MB and curl's, with
# the load beside each round.
#
# Not part of CI; the suite smoke-runs it on one small round (see
# bench/CMakeLists.txt). Needs http_bench_server built in BUILD (default
# ./build, Release recommended), runs as root (nginx), listens on loopback
# only and stops everything it started at the end.
#
# Environment: BUILD, BASE (an earlier build dir, or a copy holding
# bench/http_bench_server and libtessel/libtessel.so.0), SIZE_MB (default
# 200), ROUNDS (default 5), CPUS (default 9,10; empty: not pinned).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${BUILD:-$ROOT/build}" && pwd)
BASE=${BASE:+$(cd "$BASE" && pwd)}
SIZE_MB=${SIZE_MB:-200}
ROUNDS=${ROUNDS:-5}
CPUS=${CPUS-9,10}
if [ -n "$CPUS" ] && [ -z "${STATIC_BENCH_PINNED:-}" ]; then
    STATIC_BENCH_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi
for b in "$BUILD" ${BASE:+"$BASE"}; do
    [ -x "$b/bench/http_bench_server" ] || { echo "build http_bench_server first (in $b)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "runs as root only" >&2; exit 77; }
command -v nginx > /dev/null || { echo "nginx is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

DIR=$(mktemp -d /tmp/qvstaticbench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
    [ -f "$DIR/nginx.pid" ] && kill -TERM "$(cat "$DIR/nginx.pid")" 2> /dev/null || true
    sleep 0.5
    rm -rf "$DIR"
}
trap cleanup EXIT

. "$ROOT/bench/loopback_lib.sh"

mkdir -p "$DIR/htdocs/static"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$DIR/htdocs/static/file.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" > /dev/null 2>&1

# Sets PID_<side>, HTTP_<side> and HTTPS_<side>.
start_ours() {
    local side=$1 build=$2 plain tls
    plain=$(free_port)
    tls=$(free_port)
    LD_LIBRARY_PATH=$build/libtessel "$build/bench/http_bench_server" "$plain" "$DIR/htdocs" 0 "$tls" \
        "$DIR/cert.pem" "$DIR/key.pem" > "$DIR/$side.out" 2>&1 &
    PIDS+=($!)
    printf -v "PID_$side" %s "$!"
    for _ in $(seq 100); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$plain/static/none" || true)" != 000 ] && break
        sleep 0.1
    done
    printf -v "HTTP_$side" %s "http://127.0.0.1:$plain/static/file.bin"
    printf -v "HTTPS_$side" %s "https://127.0.0.1:$tls/static/file.bin"
}
SIDES=(ours)
start_ours ours "$BUILD"
if [ -n "$BASE" ]; then
    SIDES+=(base)
    start_ours base "$BASE"
fi

NG_PLAIN=$(free_port)
NG_TLS=$(free_port)
cat > "$DIR/nginx.conf" << NGINX
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    server {
        listen 127.0.0.1:$NG_PLAIN;
        listen 127.0.0.1:$NG_TLS ssl;
        ssl_certificate $DIR/cert.pem;
        ssl_certificate_key $DIR/key.pem;
        root $DIR/htdocs;
    }
}
NGINX
PID_nginx=$(start_nginx)
HTTP_nginx="http://127.0.0.1:$NG_PLAIN/static/file.bin"
HTTPS_nginx="https://127.0.0.1:$NG_TLS/static/file.bin"

SUM=$(sha256sum "$DIR/htdocs/static/file.bin" | cut -c1-64)
for side in "${SIDES[@]}" nginx; do
    for scheme in HTTP HTTPS; do
        url=${scheme}_$side
        [ "$(curl -sk "${!url}" | sha256sum | cut -c1-64)" = "$SUM" ] || { echo "$side $scheme: digest differs"; exit 1; }
    done
done


# One line per round, side and scheme: round, side, scheme, bytes per
# second, server CPU seconds before and after, load, curl's user and system
# seconds.
ROWS=$DIR/rows
TIMEFORMAT="%U %S"
for r in $(seq "$ROUNDS"); do
    for scheme in HTTP HTTPS; do
        for side in "${SIDES[@]}" nginx; do
            url=${scheme}_$side
            pids=PID_$side
            before=$(cpu_of ${!pids})
            { time speed=$(curl -sk -o /dev/null --max-time 300 -w '%{speed_download}' "${!url}"); } 2> "$DIR/curl.time"
            after=$(cpu_of ${!pids})
            echo "$r $side $scheme $speed $before $after $(cut -d' ' -f1 /proc/loadavg) $(cat "$DIR/curl.time")" >> "$ROWS"
        done
    done
done
python3 - "$ROWS" "$SIZE_MB" "$ROUNDS" "${CPUS:-all}" << 'PY'
import statistics, sys
rows, size, rounds, cpus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
by = {}
for line in open(rows):
    r, side, scheme, speed, before, after, load, cu, cs = line.split()
    by.setdefault((side, scheme), {})[int(r)] = (float(speed), float(after) - float(before), float(load),
                                                 float(cu) + float(cs))
def span(values, fmt):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"
loads = [v[2] for s in by.values() for v in s.values()]
print(f"file {size} MB, {rounds} rounds, CPUs {cpus}, load {min(loads):.1f}-{max(loads):.1f}: median [min-max]")
for scheme in ("HTTP", "HTTPS"):
    nginx = by[("nginx", scheme)]
    for side, label in (("ours", "ours"), ("base", "BASE"), ("nginx", "nginx (sendfile)")):
        if (side, scheme) not in by:
            continue
        runs = by[(side, scheme)]
        line = f"  {scheme:5s} {label:18s} {span([v[0] / 1048576 for v in runs.values()], '{:.1f}')} MB/s"
        line += f", server CPU {span([v[1] * 1000 / size for v in runs.values()], '{:.3f}')} ms/MB"
        line += f", curl {span([v[3] * 1000 / size for v in runs.values()], '{:.3f}')}"
        if side != "nginx":
            line += f", ratio to nginx {span([runs[r][0] / nginx[r][0] for r in runs], '{:.3f}')}"
        print(line)
    if ("base", scheme) in by:
        ours, base = by[("ours", scheme)], by[("base", scheme)]
        print(f"  {scheme:5s} ours/base rate {span([ours[r][0] / base[r][0] for r in ours], '{:.3f}')}")
PY
uptime
