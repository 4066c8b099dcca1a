# Sourced by the benchmarks that measure one of our servers against nginx
# on loopback (static_file_bench.sh, transfer_bench.sh).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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

# Starts nginx with the configuration $DIR/nginx.conf (whose pid file is
# $DIR/nginx.pid) and prints the pids of its master and workers.
start_nginx() {
    nginx -c "$DIR/nginx.conf"
    for _ in $(seq 50); do [ -s "$DIR/nginx.pid" ] && break; sleep 0.1; done
    echo "$(cat "$DIR/nginx.pid") $(ps -o pid= --ppid "$(cat "$DIR/nginx.pid")" | tr '\n' ' ')"
}
