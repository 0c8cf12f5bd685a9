#!/usr/bin/env bash
# The unsent-bytes limit of TCP sockets (TCP_NOTSENT_LOWAT) against
# loopback throughput: `tarvik server` and `tarvik get|put` of 4 GiB in two
# processes, with the limit off and at several sizes (the client sets it;
# the variable reaches the server too, which ignores it), runs
# alternating; median Gbit/s of each (wall time of the client process).
# The limit keeps a writer close to the wire, so that what an upload counts
# while it runs is near what arrived; it must not cost throughput.
#
#   bash bench/notsent_lowat.sh
#   RUNS=5 SIZES="0 262144 524288" bash bench/notsent_lowat.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-5}"
sizes="${SIZES:-0 131072 524288 1048576}"
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
machine_lines
echo "runs per cell: $runs, alternating; 0 = no limit (the default is 524288)"
echo

# One transfer with the limit at $1: prints Gbit/s.
one() {
  local lw=$1 cmd=$2 log="$work/server.log"
  TARVIK_NOTSENT_LOWAT=$lw "$tarvik" -nocolor server -a 127.0.0.1 -p 0 -m 60 >/dev/null 2>"$log" &
  local sp=$!
  pids+=($sp)
  for ((i = 0; i < 100; i++)); do grep -q 'listening on' "$log" && break; sleep 0.05; done
  local url
  url=$(grep -o 'listening on [^ ]*' "$log" | head -1 | cut -d' ' -f3)
  local s e
  s=$(date +%s.%N)
  if [[ $cmd == get ]]; then
    TARVIK_NOTSENT_LOWAT=$lw "$tarvik" -nocolor -text /dev/null get "$url/4G" >/dev/null 2>&1
  else
    TARVIK_NOTSENT_LOWAT=$lw "$tarvik" -nocolor -text /dev/null put "$url/" 4G >/dev/null 2>&1
  fi
  e=$(date +%s.%N)
  kill "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
  python3 -c "print(f'{4 * 8.589934592 / ($e - $s):.2f}')"
}

for cmd in get put; do
  declare -A got=()
  for ((r = 0; r < runs; r++)); do
    for lw in $sizes; do got[$lw]+="$(one "$lw" "$cmd") "; done
  done
  line="$cmd:"
  for lw in $sizes; do
    # shellcheck disable=SC2086
    line+="  $lw: $(python3 -c 'import statistics,sys; print(f"{statistics.median(map(float, sys.argv[1:])):.1f}")' ${got[$lw]}) Gbit/s"
  done
  echo "$line"
  unset got
done
