#!/usr/bin/env bash
# What one small HTTP/2 request costs `tarvik server -h2c`: h2load -n N -c
# 100 -m 10 /1k against each binary given, alternating, with the server's
# CPU microseconds per request; then allocations per request (heaptrack,
# on the binary itself) and, with PERF=1, a perf profile of the first
# binary with its top symbols (build it with -fno-omit-frame-pointer, e.g.
# cmake -B build-prof -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer, for whole
# stacks: DWARF unwinding through coroutines is unreliable).
#   bench/h2_request_cost.sh [tarvik...]   (N, ROUNDS, PERF, HEAP=0)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bins=("${@:-$root/build/cmd/tarvik/tarvik}")
n="${N:-100000}"
rounds="${ROUNDS:-2}"
source "$root/bench/common.sh"
command -v h2load >/dev/null || { echo "h2load is missing (scripts/setup.sh installs it)" >&2; exit 1; }
pin_server=() pin_client=()
if (($(nproc) > 2)); then
  pin_server=(taskset -c 0,1)
  pin_client=(taskset -c "2-$(($(nproc) - 1))")
fi

# Starts a server from argv on port $1 and sets spid.
start() {
  local port=$1
  shift
  "$@" server -h2c -p "$port" >"$work/server.log" 2>&1 &
  spid=$!
  pids+=($spid)
  wait_port "$port"
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

for ((r = 0; r < rounds; r++)); do
  for bin in "${bins[@]}"; do
    port=$(free_port)
    start "$port" "${pin_server[@]}" "$bin"
    t0=$(ticks "$spid")
    out=$("${pin_client[@]}" h2load -n "$n" -c 100 -m 10 -t 2 "http://127.0.0.1:$port/1k" 2>&1)
    t1=$(ticks "$spid")
    kill "$spid"; wait "$spid" 2>/dev/null || true
    python3 - "$out" "$((t1 - t0))" "$(getconf CLK_TCK)" "$n" "$bin" <<'PY'
import re, sys
out, ticks, hz, n, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
ok = int(re.search(r"(\d+) succeeded", out).group(1))
print(f"{name}: {rate:8.0f} req/s  failed {n - ok}  CPU {ticks * 1e6 / hz / n:5.1f} us/request")
PY
  done
done

if [[ "${HEAP:-1}" == 1 ]] && command -v heaptrack >/dev/null; then
  for bin in "${bins[@]}"; do
    port=$(free_port)
    heaptrack -o "$work/heap" "$bin" server -h2c -p "$port" >"$work/heap.log" 2>&1 &
    hpid=$!
    pids+=($hpid)
    wait_port "$port"
    h2load -n 50000 -c 100 -m 10 -t 2 "http://127.0.0.1:$port/1k" >/dev/null 2>&1
    # heaptrack runs the server as its child: that one is stopped.
    kill -INT "$(pgrep -P "$hpid" -f " server -h2c " | head -1)" 2>/dev/null || kill -INT "$hpid"
    wait "$hpid" 2>/dev/null || true
    calls=$(heaptrack_print -f "$work"/heap.*zst 2>/dev/null | awk -F': ' '/^calls to allocation functions/ {print $2}' | awk '{print $1}')
    echo "$bin: $(python3 -c "print(f'{$calls / 50000:.1f}')") allocations/request (50000 requests, start-up included)"
    rm -f "$work"/heap.*
  done
fi

if [[ "${PERF:-0}" == 1 ]]; then
  port=$(free_port)
  start "$port" "${pin_server[@]}" "${bins[0]}"
  perf record -F 2000 -g -p "$spid" -o "$work/perf.data" -- sleep 3 >/dev/null 2>&1 &
  ppid=$!
  "${pin_client[@]}" h2load -n $((n * 3)) -c 100 -m 10 -t 2 "http://127.0.0.1:$port/1k" >/dev/null 2>&1 || true
  wait "$ppid" || true
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | sed 's/  */ /g' | cut -c1-150 | head -40
fi
