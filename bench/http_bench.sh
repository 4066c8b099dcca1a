#!/usr/bin/env bash
# Our HTTP server against nginx on this machine: a tiny routed GET and a
# 1 KB static file, one worker each, keep-alive, measured with wrk in one
# run. Prints requests per second and p99 latency of both and their ratios.
# The target: at least 90% of nginx's rate on the tiny response.
#
# A shared machine varies a lot from one second to the next, so the two
# servers are measured in turns, ROUNDS times, and the medians compared; with
# three or more CPUs both servers share one CPU and wrk has another.
#
# Not part of CI. Installs nginx and wrk from Debian when missing; every
# server listens on loopback only and is stopped at the end.
#
# Environment: DURATION (wrk seconds per turn, default 10), ROUNDS (default
# 3), CONNECTIONS (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-50}
BUILD=${BENCH_DIR:-build-bench}

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tessel >/dev/null

WORK=$(mktemp -d)
# nginx's worker drops root and must be able to read the document root.
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

LIBDIR=$(dirname "$(find "$ROOT/$BUILD" -name 'libtessel.so*' -print -quit)")
g++ -std=c++20 -O2 -I"$ROOT/libtessel/include" bench/http_bench_server.cpp \
  -L"$LIBDIR" -Wl,-rpath,"$LIBDIR" -ltessel -lpthread -o "$WORK/http_bench_server"

mkdir -p "$WORK/htdocs/static"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$WORK/htdocs/static/file1k.txt"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
OUR_PORT=$(free_port)
NGINX_PORT=$(free_port)

SERVER_PIN=()
CLIENT_PIN=()
CPUS=$(nproc)
if command -v taskset >/dev/null && [ "$CPUS" -ge 3 ]; then
  SERVER_PIN=(taskset -c $((CPUS - 2)))
  CLIENT_PIN=(taskset -c $((CPUS - 1)))
fi

"${SERVER_PIN[@]}" "$WORK/http_bench_server" "$OUR_PORT" "$WORK/htdocs" &
PIDS+=($!)

cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000;
  default_type text/plain;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /tiny { return 200 "hello\n"; }
    location /static/ { root $WORK/htdocs; }
  }
}
CONF
"${SERVER_PIN[@]}" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" &
PIDS+=($!)

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  exit 1
}
wait_port "$OUR_PORT"
wait_port "$NGINX_PORT"

# Both servers must answer each case with 200 and the same body; otherwise
# the figures would compare an error page with the real thing.
for path in /tiny /static/file1k.txt; do
  python3 - "$OUR_PORT" "$NGINX_PORT" "$path" <<'PY' || exit 1
import sys, urllib.request
ours, theirs, path = sys.argv[1:]
bodies = []
for port in (ours, theirs):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}") as r:
        if r.status != 200:
            sys.exit(f"port {port}: {path} answered {r.status}")
        bodies.append(r.read())
if bodies[0] != bodies[1]:
    sys.exit(f"{path}: the servers answer different bodies")
PY
done

# rps and p99 in milliseconds of one wrk run.
measure() {
  local out rps p99 value unit
  out=$("${CLIENT_PIN[@]}" wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  read -r value unit < <(awk '$1 == "99%" {v=$2; sub(/[a-z]+$/, "", v); u=$2; sub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case "$unit" in
    us) p99=$(awk -v v="$value" 'BEGIN {print v / 1000}') ;;
    ms) p99=$value ;;
    s) p99=$(awk -v v="$value" 'BEGIN {print v * 1000}') ;;
    *) p99=$value ;;
  esac
  echo "$rps $p99"
}

median() {
  sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

printf '%-20s %14s %14s %12s %12s %10s %10s\n' case "ours req/s" "nginx req/s" "ours p99ms" "nginx p99ms" "rps ratio" "p99 ratio"
for path in /tiny /static/file1k.txt; do
  ours=()
  theirs=()
  for _ in $(seq "$ROUNDS"); do
    ours+=("$(measure "http://127.0.0.1:$OUR_PORT$path")")
    theirs+=("$(measure "http://127.0.0.1:$NGINX_PORT$path")")
  done
  our_rps=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
  our_p99=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
  ng_rps=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f1 | median)
  ng_p99=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2 | median)
  awk -v c="$path" -v a="$our_rps" -v b="$ng_rps" -v x="$our_p99" -v y="$ng_p99" \
    'BEGIN {printf "%-20s %14.0f %14.0f %12.3f %12.3f %10.2f %10.2f\n", c, a, b, x, y, (b > 0 ? a / b : 0), (y > 0 ? x / y : 0)}'
done
echo "target: rps ratio >= 0.90 on /tiny"
