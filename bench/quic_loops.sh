#!/usr/bin/env bash
# Does a QUIC server use more than one core? `tarvik server` pinned to two
# cores (taskset), the client in another process on other cores, on
# loopback: downloads with 1 and with 4 connections (`get -n 1` / `-n 4`),
# for HTTP/3 (`server -http3`, `get -http3`), the layer-4 `quic` and `quic2`
# engines. Runs of -n 1 and -n 4 alternate; each row prints the median
# Gbit/s of each (the client's JSON report: bytes of all streams over the
# longest stream) and the ratio -n 4 / -n 1 (target >= 1.6 with two cores).
#
#   bash bench/quic_loops.sh
#   RUNS=5 SERVER_CPUS=0,1 CLIENT_CPUS=4-11 TARVIK_BIN=build-x/cmd/tarvik/tarvik bash bench/quic_loops.sh
#
# Needs python3 and taskset. Builds nothing. Exits non-zero only when a run
# could not be done, not when a ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
server_cpus="${SERVER_CPUS:-0,1}"
client_cpus="${CLIENT_CPUS:-4-11}"
per_conn="${SIZE:-2G}" # bytes each connection downloads

for tool in python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
TARVIK_PIN="taskset -c $server_cpus"

machine_lines
echo "tarvik:  $tarvik"
echo "server on CPUs $server_cpus, client on CPUs $client_cpus; $per_conn per connection; runs per row: $runs"
echo

# One client run: prints its Gbit/s; a run that failed, or that moved less
# than it was asked to, ends the script.
#   measure connections client-arguments...
measure() {
  local n=$1
  shift
  if ! taskset -c "$client_cpus" "$tarvik" -nocolor -text /dev/null -json "$work/r.json" "$@" >"$work/out" 2>"$work/err"; then
    echo "run failed: $*" >&2
    tail -5 "$work/err" >&2
    exit 1
  fi
  python3 - "$work/r.json" "$n" "$per_conn" <<'EOF' || { tail -5 "$work/err" >&2; exit 1; }
import json, sys
r = json.load(open(sys.argv[1]))["Results"]
n, size = int(sys.argv[2]), sys.argv[3]
want = int(size[:-1]) << {"K": 10, "M": 20, "G": 30}[size[-1]]
if len(r) != n or any(x.get("error") for x in r):
    sys.exit(f"expected {n} complete results, got {json.dumps(r)[:400]}")
b = sum(x["rxbytes"] for x in r)
if b < n * want:
    sys.exit(f"short: {b} bytes of {n * want}")
t = max(x["duration"] for x in r) / 1e9
print(f"{b * 8 / t / 1e9:.2f}")
EOF
}

h3_get() { # connections
  measure "$1" get -http3 -self -m 60 -n "$1" "https://localhost:${surl##*:}/$per_conn"
}
l4_get() { # connections
  measure "$1" get -k -m 60 -n "$1" -size "$per_conn" "$surl/"
}

declare -a rows=(
  "HTTP/3 get|-http3|h3_get"
  "layer-4 quic get|-P quic|l4_get"
  "layer-4 quic2 get|-P quic2|l4_get"
)


printf "%-20s %12s %12s %7s   %s\n" "row" "-n 1 Gbit/s" "-n 4 Gbit/s" "ratio" "runs (-n 1 / -n 4)"
for row in "${rows[@]}"; do
  IFS='|' read -r name server client <<<"$row"
  # shellcheck disable=SC2086
  start_server $server
  one="" four=""
  for ((r = 0; r < runs; r++)); do
    one+="$($client 1) "
    four+="$($client 4) "
  done
  stop_server
  # shellcheck disable=SC2086
  a=$(median $one)
  # shellcheck disable=SC2086
  b=$(median $four)
  printf "%-20s %12s %12s %7s   %s/ %s\n" "$name" "$a" "$b" "$(python3 -c "print(f'{$b / $a:.2f}')")" "$one" "$four"
done
