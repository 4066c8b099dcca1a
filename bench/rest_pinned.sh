#!/bin/bash
# Runs one benchmark of rest_bench several times pinned to the same CPUs and
# prints, per counter, the median and the range of the runs with the
# machine's load beside each run. With QV_BENCH_BASELINE set, the earlier
# build's service runs in the same rounds on the same CPUs, its lanes taking
# turns with this build's block by block ("base_" counters).
#
#   bench/rest_pinned.sh <build dir> <benchmark regex> [runs] [cpus]
#   QV_BENCH_BASELINE=/tmp/base bench/rest_pinned.sh build-rel BM_AccountGet 5 2-5
set -euo pipefail
build=${1:?build dir}
filter=${2:?benchmark regex}
runs=${3:-3}
cpus=${4:-2-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((i = 1; i <= runs; i++)); do
  echo "run $i: loadavg $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  taskset -c "$cpus" "$build/bench/rest_bench" --benchmark_filter="$filter" --benchmark_format=json \
    > "$out/run$i.json" 2> "$out/run$i.err" || { cat "$out/run$i.err" >&2; exit 1; }
done
python3 - "$out" "$runs" "$cpus" <<'EOF'
import json, statistics, sys
out, runs, cpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]
counters = {}
for i in range(1, runs + 1):
    for b in json.load(open(f"{out}/run{i}.json"))["benchmarks"]:
        for k, v in b.items():
            if isinstance(v, (int, float)) and k not in ("iterations", "real_time", "cpu_time", "repetitions",
                                                         "repetition_index", "threads", "family_index",
                                                         "per_family_instance_index"):
                counters.setdefault((b["name"], k), []).append(v)
print(f"{runs} runs pinned to CPUs {cpus}: median [min, max]")
for (name, k), values in sorted(counters.items()):
    print(f"{name} {k}: {statistics.median(values):.4g} [{min(values):.4g}, {max(values):.4g}]")
EOF
