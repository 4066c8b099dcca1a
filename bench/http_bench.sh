#!/usr/bin/env bash
# Our HTTP server against nginx on this machine, measured with wrk in one
# run. Rows, each printed with requests per second, p99 latency and the
# ratios to nginx:
#   tiny       a tiny routed GET, keep-alive                  goal rps >= 1.0, p99 <= 1.2x
#   static1k   a 1 KB static file, keep-alive                 goal rps >= 0.9
#   https      the tiny GET over TLS 1.3 (AES-128-GCM, X25519),
#              keep-alive, the same certificate for both      goal rps >= 1.0
#   newconn    the tiny GET on a new connection per request   goal rps >= 0.9
#   idle10k    the same while 10,000 idle keep-alive
#              connections are open on the server             goal >= 0.9 of our own newconn rate
#   workers    the tiny GET answered by 4 job-queue workers
#              (how the panel runs its routes) against nginx
#              with 4 workers                                 goal hand-off <= 2 us CPU per request
#   loops      the tiny GET on 4 loop threads (LOOPS=4, one listener
#              each on the same port) against nginx with 4
#              workers, by requests per second and by server
#              CPU per request                                goal both >= 0.9
# The first five rows run against one nginx worker and our one loop thread.
# For the worker row the server CPU per request is taken from /proc before
# and after each turn; the hand-off is the worker route's CPU per request
# less the loop route's.
#
# A shared machine varies a lot from one second to the next, so the servers
# are measured in turns, ROUNDS times, and the medians compared; with three
# or more CPUs the servers get CPUs of their own and wrk others.
#
# Not part of CI. Installs nginx and wrk from Debian when missing; every
# server listens on loopback only and is stopped at the end.
#
# Environment: DURATION (wrk seconds per turn, default 10), ROUNDS (default
# 5), CONNECTIONS (default 50), ROWS (a space-separated subset of the rows
# above, default all), IDLE (idle connections, default 10000), SERVER_BIN
# (a server binary kept from an earlier build, to measure that one instead
# of building; with LD_LIBRARY_PATH naming its library when it needs one),
# BASE_BIN (a second server binary, an earlier build, measured in the tiny
# and worker rows' turns beside the other two on the same CPUs, so that a
# change is compared with what it changed in one run).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-50}
ROWS=${ROWS:-tiny static1k https newconn idle10k workers loops}
IDLE=${IDLE:-10000}
BUILD=${BENCH_DIR:-build-bench}

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${SERVER_BIN:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target http_bench_server -j 3 >/dev/null
  SERVER_BIN=$ROOT/$BUILD/bench/http_bench_server
fi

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

# The idle connections and their servers' ends need descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cp "$SERVER_BIN" "$WORK/http_bench_server"

mkdir -p "$WORK/htdocs/static"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$WORK/htdocs/static/file1k.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
chmod 644 "$WORK/key.pem"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
OUR_PORT=$(free_port)
OUR_TLS=$(free_port)
OUR4_PORT=$(free_port)
BASE_PORT=$(free_port)
NG_PORT=$(free_port)
NG_TLS=$(free_port)
NG4_PORT=$(free_port)

# One CPU for the single-threaded servers, four for the worker row (our
# loop and workers, nginx's workers), the rest for the load; taken from the
# CPUs this script may use, so `taskset -c 2-14 bench/http_bench.sh` keeps
# off the CPUs another measurement holds.
mapfile -t MYCPUS < <(awk '/^Cpus_allowed_list/ { n = split($2, r, ","); for (i = 1; i <= n; i++) { m = split(r[i], b, "-"); for (c = b[1]; c <= (m > 1 ? b[2] : b[1]); c++) print c } }' /proc/self/status)
CPUS=${#MYCPUS[@]}
cpu() { echo "${MYCPUS[$1]}"; }
SERVER_PIN=()
SERVER4_PIN=()
CLIENT_PIN=()
if command -v taskset >/dev/null && [ "$CPUS" -ge 3 ]; then
  SERVER_PIN=(taskset -c "$(cpu 0)")
  if [ "$CPUS" -ge 6 ]; then
    SERVER4_PIN=(taskset -c "$(cpu 1),$(cpu 2),$(cpu 3),$(cpu 4)")
    CLIENT_PIN=(taskset -c "$(IFS=,; echo "${MYCPUS[*]:5}")")
  else
    SERVER4_PIN=(taskset -c "$(IFS=,; echo "${MYCPUS[*]:0:CPUS-1}")")
    CLIENT_PIN=(taskset -c "$(cpu $((CPUS - 1)))")
  fi
fi

"${SERVER_PIN[@]}" "$WORK/http_bench_server" "$OUR_PORT" "$WORK/htdocs" 0 "$OUR_TLS" "$WORK/cert.pem" "$WORK/key.pem" &
OUR_PID=$!
PIDS+=($OUR_PID)
"${SERVER4_PIN[@]}" "$WORK/http_bench_server" "$OUR4_PORT" "$WORK/htdocs" 4 &
OUR4_PID=$!
PIDS+=($OUR4_PID)
if [ -n "${BASE_BIN:-}" ]; then
  cp "$BASE_BIN" "$WORK/http_bench_base"
  "${SERVER_PIN[@]}" "$WORK/http_bench_base" "$BASE_PORT" "$WORK/htdocs" 0 &
  BASE_PID=$!
  PIDS+=($BASE_PID)
  BASE4_PORT=$(free_port)
  "${SERVER4_PIN[@]}" "$WORK/http_bench_base" "$BASE4_PORT" "$WORK/htdocs" 4 &
  BASE4_PID=$!
  PIDS+=($BASE4_PID)
fi
OURL_PORT=$(free_port)
LOOPS=4 "${SERVER4_PIN[@]}" "$WORK/http_bench_server" "$OURL_PORT" "$WORK/htdocs" 0 &
OURL_PID=$!
PIDS+=($OURL_PID)

nginx_conf() { # file workers plain-port [tls-port]
  cat > "$1" <<CONF
worker_processes $2;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $1.pid;
error_log $1.error.log;
events { worker_connections $((IDLE + 2048)); }
http {
  access_log off;
  keepalive_requests 1000;
  keepalive_timeout 600s;
  default_type text/plain;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$3;
    ${4:+listen 127.0.0.1:$4 ssl;}
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.3;
    ssl_ecdh_curve X25519;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    location = /tiny { return 200 "hello\n"; }
    location = /worker { return 200 "hello\n"; }
    location /static/ { root $WORK/htdocs; }
  }
}
CONF
}
nginx_conf "$WORK/nginx1.conf" 1 "$NG_PORT" "$NG_TLS"
nginx_conf "$WORK/nginx4.conf" 4 "$NG4_PORT"
"${SERVER_PIN[@]}" "$NGINX" -c "$WORK/nginx1.conf" -p "$WORK" &
NG_PID=$!
PIDS+=($NG_PID)
"${SERVER4_PIN[@]}" "$NGINX" -c "$WORK/nginx4.conf" -p "$WORK" &
NG4_PID=$!
PIDS+=($NG4_PID)

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  exit 1
}
for p in "$OUR_PORT" "$OUR_TLS" "$OUR4_PORT" "$OURL_PORT" "$NG_PORT" "$NG_TLS" "$NG4_PORT"; do wait_port "$p"; done
[ -z "${BASE_PID:-}" ] || { wait_port "$BASE_PORT"; wait_port "$BASE4_PORT"; }

# The worker row's servers: the loop thread (the main one) on the first of
# their CPUs, the workers on the others. Left to the scheduler, a woken
# worker mostly lands on the CPU of the loop thread that woke it and
# preempts it, and the figure then swung between runs of one binary by a
# factor of five, with the number of such preemptions.
pin_workers() { # pid
  local cpus tid
  IFS=, read -r -a cpus <<<"${SERVER4_PIN[2]:-}"
  [ "${#cpus[@]}" -ge 2 ] || return 0
  for tid in $(ls "/proc/$1/task"); do
    if [ "$tid" = "$1" ]; then
      taskset -p -c "${cpus[0]}" "$tid" >/dev/null
    else
      taskset -p -c "$(IFS=,; echo "${cpus[*]:1}")" "$tid" >/dev/null
    fi
  done
}
pin_workers "$OUR4_PID"
[ -z "${BASE4_PID:-}" ] || pin_workers "$BASE4_PID"

# Both servers must answer each case with 200 and the same body, and the
# TLS ports must agree on version, cipher and group; otherwise the figures
# would compare different things.
python3 - "$OUR_PORT" "$NG_PORT" /tiny /static/file1k.txt <<'PY' || exit 1
import sys, urllib.request
ours, theirs, *paths = sys.argv[1:]
for path in paths:
    bodies = []
    for port in (ours, theirs):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}") as r:
            if r.status != 200:
                sys.exit(f"port {port}: {path} answered {r.status}")
            bodies.append(r.read())
    if bodies[0] != bodies[1]:
        sys.exit(f"{path}: the servers answer different bodies")
PY
python3 - "$OUR4_PORT" "$NG4_PORT" /worker <<'PY' || exit 1
import sys, urllib.request
for port in sys.argv[1:3]:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{sys.argv[3]}") as r:
        if r.status != 200 or r.read() != b"hello\n":
            sys.exit(f"port {port}: /worker answered {r.status}")
PY
# The client's key share decides the group of a TLS 1.3 handshake, and wrk
# and the check take their groups from the host's OpenSSL configuration:
# one that lists P-384 first (some do) had ours do P-384 on every handshake
# while nginx, which takes X25519 alone, asked the client again for X25519,
# and the row measured the two groups rather than the two servers. The
# client of both the check and wrk is given X25519 first (OpenSSL's own
# order), so that the row measures what it says and the check sees what
# wrk will negotiate.
cat > "$WORK/client-openssl.cnf" <<'CNF'
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
Groups = X25519:P-256:P-384:P-521
CNF
CLIENT_ENV=(env OPENSSL_CONF="$WORK/client-openssl.cnf")
tls_params() {
  "${CLIENT_ENV[@]}" openssl s_client -connect "127.0.0.1:$1" -tls1_3 -brief </dev/null 2>&1 |
    awk -F': ' '/^Protocol version|^Ciphersuite|^(Server|Peer) Temp Key/ {printf "%s ", $2}'
}
OUR_TLS_PARAMS=$(tls_params "$OUR_TLS")
NG_TLS_PARAMS=$(tls_params "$NG_TLS")
if [ "$OUR_TLS_PARAMS" != "$NG_TLS_PARAMS" ]; then
  echo "TLS differs: ours '$OUR_TLS_PARAMS', nginx '$NG_TLS_PARAMS'" >&2
  exit 1
fi

# Server CPU time in microseconds (user + system, all threads).
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000000 / hz}' "/proc/$1/stat"
}

# Thread switches of a server so far, all threads (voluntary and not).
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

# "rps p99ms requests [cpu-us-per-request switches-per-request]" of one wrk
# run; pid: the server whose CPU is counted.
measure() { # url [extra wrk args...]
  local url=$1 out rps p99 value unit reqs
  shift
  out=$("${CLIENT_ENV[@]}" "${CLIENT_PIN[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  read -r value unit < <(awk '$1 == "99%" {v=$2; sub(/[a-z]+$/, "", v); u=$2; sub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case "$unit" in
    us) p99=$(awk -v v="$value" 'BEGIN {print v / 1000}') ;;
    ms) p99=$value ;;
    s) p99=$(awk -v v="$value" 'BEGIN {print v * 1000}') ;;
    *) p99=$value ;;
  esac
  echo "$rps $p99 $reqs"
}

measure_cpu() { # pid url [wrk args...]
  local pid=$1 before after m sb sa
  shift
  sb=$(switches "$pid")
  before=$(cpu_us "$pid")
  m=$(measure "$@")
  after=$(cpu_us "$pid")
  sa=$(switches "$pid")
  awk -v m="$m" -v b="$before" -v a="$after" -v sb="$sb" -v sa="$sa" \
    'BEGIN {split(m, f, " "); printf "%s %s %s %.3f %.3f\n", f[1], f[2], f[3], (f[3] > 0 ? (a - b) / f[3] : 0), (f[3] > 0 ? (sa - sb) / f[3] : 0)}'
}

# As measure_cpu, for a server of several processes: the master and its
# workers.
measure_cpu_all() { # master-pid url [wrk args...]
  local master=$1 before=0 after=0 m p pids
  shift
  pids="$master $(ps -o pid= --ppid "$master")"
  for p in $pids; do before=$(awk -v a="$before" -v b="$(cpu_us "$p")" 'BEGIN {print a + b}'); done
  m=$(measure "$@")
  for p in $pids; do after=$(awk -v a="$after" -v b="$(cpu_us "$p")" 'BEGIN {print a + b}'); done
  awk -v m="$m" -v b="$before" -v a="$after" 'BEGIN {split(m, f, " "); printf "%s %s %s %.3f\n", f[1], f[2], f[3], (f[3] > 0 ? (a - b) / f[3] : 0)}'
}

median() {
  sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}
col() { printf '%s\n' "$@" | awk -v c="$COL" '{print $c}' | median; }

# Opens and holds IDLE keep-alive connections, each after one request, and
# prints "held"; the script ends it.
cat > "$WORK/hold_idle.py" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"hello\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"idle connection {i} closed by the server")
        data += chunk
    held.append(s)
print("held", flush=True)
while True:
    time.sleep(3600)
PY

declare -A RESULT
printf '%-9s %12s %12s %10s %10s %9s %9s\n' row "ours req/s" "nginx req/s" "ours p99ms" "ngx p99ms" "rps ratio" "p99 ratio"
report() { # row ours-samples... -- nginx-samples...
  local row=$1 ours=() theirs=() side=ours
  shift
  for s in "$@"; do
    if [ "$s" = -- ]; then side=theirs; continue; fi
    if [ $side = ours ]; then ours+=("$s"); else theirs+=("$s"); fi
  done
  local a b x y
  a=$(COL=1 col "${ours[@]}"); b=$(COL=1 col "${theirs[@]}")
  x=$(COL=2 col "${ours[@]}"); y=$(COL=2 col "${theirs[@]}")
  RESULT[$row]=$a
  awk -v c="$row" -v a="$a" -v b="$b" -v x="$x" -v y="$y" \
    'BEGIN {printf "%-9s %12.0f %12.0f %10.3f %10.3f %9.2f %9.2f\n", c, a, b, x, y, (b > 0 ? a / b : 0), (y > 0 ? x / y : 0)}'
}

run_row() { # row our-url nginx-url [wrk args...]
  local row=$1 ourl=$2 nurl=$3 ours=() theirs=()
  shift 3
  for _ in $(seq "$ROUNDS"); do
    ours+=("$(measure "$ourl" "$@")")
    theirs+=("$(measure "$nurl" "$@")")
  done
  report "$row" "${ours[@]}" -- "${theirs[@]}"
}

# "median [min-max]" of one column of samples.
spread() { # column samples...
  local c=$1
  shift
  printf '%s\n' "$@" | awk -v c="$c" '{print $c}' | sort -g |
    awk '{v[NR] = $1} END {m = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); printf "%.2f [%.2f-%.2f]", m, v[1], v[NR]}'
}
# The ratio a/b of one column, turn by turn (each turn against its neighbour
# of the same round), as "median [min-max]".
paired() { # column a-samples... -- b-samples...
  local c=$1 a=() b=() side=a i
  shift
  for s in "$@"; do
    if [ "$s" = -- ]; then side=b; continue; fi
    if [ $side = a ]; then a+=("$s"); else b+=("$s"); fi
  done
  local r=()
  for i in "${!a[@]}"; do
    r+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" -v c="$c" 'BEGIN {split(x, p, " "); split(y, q, " "); print (q[c] > 0 ? p[c] / q[c] : 0)}')")
  done
  spread 1 "${r[@]}"
}
load() { awk '{print $1, $2, $3}' /proc/loadavg; }

# A row by rate and by server CPU per request: ours and nginx (and, given
# its URL, BASE_BIN's) on the same CPU in alternated turns, each turn's
# ratios paired with its neighbour of the same round, the load beside
# them; the detail is kept in DETAIL[row] for the end.
declare -A DETAIL
cpu_row() { # row our-url nginx-url [base-url]
  local row=$1 ourl=$2 nurl=$3 burl=${4:-} ours=() theirs=() base=() load_before detail
  load_before=$(load)
  for _ in $(seq "$ROUNDS"); do
    ours+=("$(measure_cpu "$OUR_PID" "$ourl")")
    [ -z "$burl" ] || base+=("$(measure_cpu "$BASE_PID" "$burl")")
    theirs+=("$(measure_cpu_all "$NG_PID" "$nurl")")
  done
  report "$row" "${ours[@]}" -- "${theirs[@]}"
  detail="$row, $ROUNDS alternated turns of ${DURATION}s on CPU ${MYCPUS[0]} (load before $load_before, after $(load)):
  ours   req/s $(spread 1 "${ours[@]}"), CPU us/request $(spread 4 "${ours[@]}")
  nginx  req/s $(spread 1 "${theirs[@]}"), CPU us/request $(spread 4 "${theirs[@]}")
  ours/nginx by turn: rate $(paired 1 "${ours[@]}" -- "${theirs[@]}"), nginx CPU/ours CPU $(paired 4 "${theirs[@]}" -- "${ours[@]}")"
  if [ ${#base[@]} -gt 0 ]; then
    detail+="
  base   req/s $(spread 1 "${base[@]}"), CPU us/request $(spread 4 "${base[@]}")
  base/nginx by turn: rate $(paired 1 "${base[@]}" -- "${theirs[@]}"), nginx CPU/base CPU $(paired 4 "${theirs[@]}" -- "${base[@]}")
  ours/base by turn: rate $(paired 1 "${ours[@]}" -- "${base[@]}"), base CPU/ours CPU $(paired 4 "${base[@]}" -- "${ours[@]}")"
  fi
  DETAIL[$row]=$detail
}

THREADS=1
for row in $ROWS; do
  case $row in
    tiny) cpu_row tiny "http://127.0.0.1:$OUR_PORT/tiny" "http://127.0.0.1:$NG_PORT/tiny" \
      ${BASE_PID:+"http://127.0.0.1:$BASE_PORT/tiny"} ;;
    static1k) run_row static1k "http://127.0.0.1:$OUR_PORT/static/file1k.txt" "http://127.0.0.1:$NG_PORT/static/file1k.txt" ;;
    https) cpu_row https "https://127.0.0.1:$OUR_TLS/tiny" "https://127.0.0.1:$NG_TLS/tiny" ;;
    newconn) run_row newconn "http://127.0.0.1:$OUR_PORT/tiny" "http://127.0.0.1:$NG_PORT/tiny" -H "Connection: close" ;;
    idle10k)
      "${CLIENT_PIN[@]}" python3 "$WORK/hold_idle.py" "$OUR_PORT" "$IDLE" >"$WORK/idle-ours.out" &
      IDLE_OURS=$!
      "${CLIENT_PIN[@]}" python3 "$WORK/hold_idle.py" "$NG_PORT" "$IDLE" >"$WORK/idle-nginx.out" &
      IDLE_NG=$!
      PIDS+=("$IDLE_OURS" "$IDLE_NG")
      until grep -q held "$WORK/idle-ours.out" && grep -q held "$WORK/idle-nginx.out"; do
        kill -0 "$IDLE_OURS" 2>/dev/null && kill -0 "$IDLE_NG" 2>/dev/null || { echo "idle connections failed" >&2; exit 1; }
        sleep 0.5
      done
      run_row idle10k "http://127.0.0.1:$OUR_PORT/tiny" "http://127.0.0.1:$NG_PORT/tiny" -H "Connection: close"
      kill "$IDLE_OURS" "$IDLE_NG"
      wait "$IDLE_OURS" "$IDLE_NG" 2>/dev/null || true
      ;;
    workers)
      THREADS=2
      ours=() theirs=() loop=() bworker=() bloop=()
      WORKER_LOAD=$(load)
      for _ in $(seq "$ROUNDS"); do
        ours+=("$(measure_cpu "$OUR4_PID" "http://127.0.0.1:$OUR4_PORT/worker")")
        theirs+=("$(measure "http://127.0.0.1:$NG4_PORT/worker")")
        loop+=("$(measure_cpu "$OUR4_PID" "http://127.0.0.1:$OUR4_PORT/tiny")")
        if [ -n "${BASE4_PID:-}" ]; then
          bworker+=("$(measure_cpu "$BASE4_PID" "http://127.0.0.1:$BASE4_PORT/worker")")
          bloop+=("$(measure_cpu "$BASE4_PID" "http://127.0.0.1:$BASE4_PORT/tiny")")
        fi
      done
      WORKER_LOAD+=" .. $(load)"
      THREADS=1
      report workers "${ours[@]}" -- "${theirs[@]}"
      WORKER_CPU=$(COL=4 col "${ours[@]}")
      LOOP_CPU=$(COL=4 col "${loop[@]}")
      # Each worker turn against the loop turn right after it: on a shared
      # machine the two medians may come from turns of different load.
      HANDOFF_PAIRED=$(for i in "${!ours[@]}"; do
        awk -v w="${ours[$i]}" -v l="${loop[$i]}" 'BEGIN {split(w, a, " "); split(l, b, " "); print a[4] - b[4]}'
      done | median)
      WORKER_SW=$(COL=5 col "${ours[@]}")
      LOOP_SW=$(COL=5 col "${loop[@]}")
      # The hand-off of each turn, "worker-route minus loop-route CPU" as
      # one sample, and its median [range] over the rounds.
      handoffs() { # worker-samples... -- loop-samples...
        local w=() l=() side=w i
        for x in "$@"; do
          if [ "$x" = -- ]; then side=l; continue; fi
          if [ $side = w ]; then w+=("$x"); else l+=("$x"); fi
        done
        for i in "${!w[@]}"; do
          awk -v a="${w[$i]}" -v b="${l[$i]}" 'BEGIN {split(a, p, " "); split(b, q, " "); print p[4] - q[4]}'
        done
      }
      HANDOFF_SPREAD=$(spread 1 $(handoffs "${ours[@]}" -- "${loop[@]}"))
      if [ ${#bworker[@]} -gt 0 ]; then
        BASE_HANDOFF_SPREAD=$(spread 1 $(handoffs "${bworker[@]}" -- "${bloop[@]}"))
        BASE_WORKER_RATE="ours/base worker-route rate by turn $(paired 1 "${ours[@]}" -- "${bworker[@]}"), base CPU/ours CPU $(paired 4 "${bworker[@]}" -- "${ours[@]}"); thread switches per request: base $(COL=5 col "${bworker[@]}")"
      fi
      ;;
    loops)
      THREADS=4
      ours=() theirs=()
      for _ in $(seq "$ROUNDS"); do
        ours+=("$(measure_cpu "$OURL_PID" "http://127.0.0.1:$OURL_PORT/tiny")")
        theirs+=("$(measure_cpu_all "$NG4_PID" "http://127.0.0.1:$NG4_PORT/tiny")")
      done
      THREADS=1
      report loops "${ours[@]}" -- "${theirs[@]}"
      LOOPS_CPU=$(COL=4 col "${ours[@]}")
      NG4_CPU=$(COL=4 col "${theirs[@]}")
      ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
done

echo
for row in tiny https; do
  [ -z "${DETAIL[$row]:-}" ] || echo "${DETAIL[$row]}"
done
echo "TLS of both: $OUR_TLS_PARAMS"
echo "goals: tiny rps ratio >= 1.0 and p99 ratio <= 1.2; static1k >= 0.9; https >= 1.0; newconn >= 0.9"
if [ -n "${RESULT[idle10k]:-}" ] && [ -n "${RESULT[newconn]:-}" ]; then
  awk -v a="${RESULT[idle10k]}" -v b="${RESULT[newconn]}" -v n="$IDLE" \
    'BEGIN {printf "idle10k: ours with %d idle connections / ours without = %.2f (goal >= 0.9)\n", n, (b > 0 ? a / b : 0)}'
fi
if [ -n "${LOOPS_CPU:-}" ]; then
  awk -v o="$LOOPS_CPU" -v n="$NG4_CPU" \
    'BEGIN {printf "loops: server CPU per request %.2f us on 4 loops, nginx x4 %.2f us: nginx/ours %.2f (goal >= 0.9)\n", o, n, (o > 0 ? n / o : 0)}'
fi
if [ -n "${WORKER_CPU:-}" ]; then
  awk -v w="$WORKER_CPU" -v l="$LOOP_CPU" \
    'BEGIN {printf "workers: server CPU per request %.2f us on a worker, %.2f us on the loop: hand-off %.2f us (goal <= 2 us)\n", w, l, w - l}'
  awk -v p="$HANDOFF_PAIRED" -v ws="$WORKER_SW" -v ls="$LOOP_SW" \
    'BEGIN {printf "workers: hand-off of adjacent turns %.2f us (median); thread switches per request %.3f on a worker, %.3f on the loop\n", p, ws, ls}'
  echo "workers: hand-off by round, median [range] in us: ours $HANDOFF_SPREAD${BASE_HANDOFF_SPREAD:+, base $BASE_HANDOFF_SPREAD} (load $WORKER_LOAD)"
  [ -z "${BASE_WORKER_RATE:-}" ] || echo "workers: $BASE_WORKER_RATE"
fi
