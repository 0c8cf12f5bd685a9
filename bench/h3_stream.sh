#!/usr/bin/env bash
# HTTP/3 on loopback: 1 GiB downloaded and uploaded in one request between
# our client and server (build/bench/h3_bench: ListenHTTP3 and H3Transport on
# two event loops on two threads of one process), and for reference the
# ngtcp2 example pair (gtlsclient downloading a 1 GiB file from gtlsserver,
# and uploading one to it, two processes), runs alternating. Each row prints
# the median throughput and CPU seconds per GB: ours per side as the bench
# measures its threads, the pair's for both processes together (GNU time).
# The last column is the ratio to the example pair's row of the same
# direction (target >= 3).
#
#   bash bench/h3_stream.sh
#   RUNS=5 H3_BENCH=build-x/bench/h3_bench bash bench/h3_stream.sh
#
# Needs gtlsserver, gtlsclient (Debian ngtcp2-server, ngtcp2-client),
# python3 and GNU time. Builds nothing. Exits non-zero only when a run could
# not be done, not when a ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${H3_BENCH:-$root/build/bench/h3_bench}"
runs="${RUNS:-3}"
size=1073741824

for tool in gtlsserver gtlsclient python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$bench" ]] || { echo "no h3_bench at $bench (set H3_BENCH)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

machine_lines
echo "peers:   $(dpkg-query -W -f='ngtcp2 examples ${Version}' ngtcp2-client 2>/dev/null || echo 'ngtcp2 examples')"
echo "runs per row: $runs, alternating"
echo

make_www "$root" "$size"

# One run of ours: "gbps server_cpu client_cpu".
ours_run() {
  "$bench" -size "$size" "$@" 2>/dev/null | python3 -c '
import sys
f = dict(kv.split("=") for kv in sys.stdin.read().split() if "=" in kv)
print(f["gbps"], f["cpu_server_s_per_gb"], f["cpu_client_s_per_gb"])'
}

# label|direction|h3_bench options
declare -a rows=(
  "download, BBRv2 (the engine of HTTP/3)|down|"
  "download, CUBIC|down|-cc cubic"
  "download, 1200-byte packets|down|-mtu 1200"
  "upload, BBRv2|up|-up"
)

declare -A g s c
declare -A pg pc
for ((r = 0; r < runs; r++)); do
  for dir in down up; do
    read -r a b <<<"$(pair_run "$dir")"
    pg[$dir]+="$a "
    pc[$dir]+="$b "
  done
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ _ args <<<"${rows[$i]}"
    # shellcheck disable=SC2086
    read -r a b d <<<"$(ours_run $args)"
    g[$i]+="$a "
    s[$i]+="$b "
    c[$i]+="$d "
  done
done

printf "%-48s %8s %14s %14s %8s\n" "row" "Gbit/s" "server s/GB" "client s/GB" "x pair"
for dir in down up; do
  # shellcheck disable=SC2086
  printf "%-48s %8s %14s %14s %8s\n" "gtlsclient - gtlsserver, $dir (1 GiB file)" "$(median ${pg[$dir]})" \
    "$(median ${pc[$dir]}) (both)" "" "1.00"
done
for i in "${!rows[@]}"; do
  IFS='|' read -r label dir _ <<<"${rows[$i]}"
  # shellcheck disable=SC2086
  mg=$(median ${g[$i]})
  # shellcheck disable=SC2086
  pair=$(median ${pg[$dir]})
  # shellcheck disable=SC2086
  printf "%-48s %8s %14s %14s %8s\n" "$label" "$mg" "$(median ${s[$i]})" "$(median ${c[$i]})" \
    "$(python3 -c "print(f'{$mg / $pair:.2f}')")"
done
