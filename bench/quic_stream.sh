#!/usr/bin/env bash
# QUIC on loopback: 1 GiB over one stream between our client and server
# endpoints (build/bench/quic_bench: two event loops on two threads of one
# process), with GSO on and off and two packet sizes, and for reference the
# ngtcp2 example pair (gtlsclient downloading a 1 GiB file from gtlsserver,
# HTTP/3, two processes), runs alternating. Each row prints the median
# throughput of the runs and the CPU seconds per GB: ours per side as the
# bench measures its threads, the pair's for both processes together (GNU
# time). The last column is the ratio to the example pair (target >= 3).
# The one-thread row runs both endpoints on one event loop (its CPU is all in
# the server column).
#
#   bash bench/quic_stream.sh
#   RUNS=5 QUIC_BENCH=build-x/bench/quic_bench bash bench/quic_stream.sh
#
# Needs gtlsserver, gtlsclient (Debian ngtcp2-server, ngtcp2-client),
# python3 and GNU time. Builds nothing. Exits non-zero only when a run could
# not be done, not when a ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${QUIC_BENCH:-$root/build/bench/quic_bench}"
runs="${RUNS:-3}"
size=1073741824

for tool in gtlsserver gtlsclient python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$bench" ]] || { echo "no quic_bench at $bench (set QUIC_BENCH)" >&2; exit 1; }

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

# GSO on/off switches GRO on/off too (receive offload is the other half of
# the same batching); one row keeps GSO and drops GRO alone.
declare -a rows=(
  "download, GSO on, packets up to 1452 (PMTUD)|"
  "download, GSO on, 1200-byte packets|-mtu 1200"
  "download, GSO on, 1452-byte packets|-mtu 1452"
  "download, GSO on, GRO off, 1452|-mtu 1452 -gro 0"
  "download, GSO off, 1200-byte packets|-mtu 1200 -gso 0 -gro 0"
  "download, GSO off, 1452-byte packets|-mtu 1452 -gso 0 -gro 0"
  "download, GSO on, 1452, BBRv2|-mtu 1452 -cc bbr2"
  "download, GSO on, 1452, one thread|-mtu 1452 -onethread"
  "upload, GSO on, 1452-byte packets|-mtu 1452 -up"
)

declare -A g s c
pg=() pc=()
for ((r = 0; r < runs; r++)); do
  read -r a b <<<"$(pair_run down)"
  pg+=("$a")
  pc+=("$b")
  for i in "${!rows[@]}"; do
    args="${rows[$i]#*|}"
    # shellcheck disable=SC2086
    read -r a b d <<<"$(ours_run $args)"
    g[$i]+="$a "
    s[$i]+="$b "
    c[$i]+="$d "
  done
done

pair=$(median "${pg[@]}")
printf "%-48s %8s %14s %14s %8s\n" "row" "Gbit/s" "server s/GB" "client s/GB" "x pair"
printf "%-48s %8s %14s %14s %8s\n" "gtlsclient <- gtlsserver (HTTP/3, 1 GiB file)" "$pair" "$(median "${pc[@]}") (both)" "" "1.00"
for i in "${!rows[@]}"; do
  # shellcheck disable=SC2086
  mg=$(median ${g[$i]})
  # shellcheck disable=SC2086
  printf "%-48s %8s %14s %14s %8s\n" "${rows[$i]%%|*}" "$mg" "$(median ${s[$i]})" "$(median ${c[$i]})" \
    "$(python3 -c "print(f'{$mg / $pair:.2f}')")"
done
