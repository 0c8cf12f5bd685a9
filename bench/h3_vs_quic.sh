#!/usr/bin/env bash
# HTTP/3 against the QUIC engine it runs on: one-stream transfers between a
# tarvik server and a tarvik client in two processes, runs alternating, all
# rows measured in one run:
#
#   HTTP/3: `tarvik server -http3` with `tarvik get -http3 -self .../<size>`
#           (download) and `tarvik put -http3 -self ... <size>` (upload);
#   QUIC2:  `tarvik server -P quic2` with `tarvik get -k -P quic2 -size
#           <size>` and `tarvik put -k -P quic2 ... <size>` (the layer-4
#           protocol: raw bytes over one QUIC stream, same engine, same
#           congestion controller).
#
# Each row prints the median Gbit/s of the runs (the client's JSON report:
# bytes over the transfer's time, what the receiving side got), the CPU
# seconds per GB of both processes together, and the ratio HTTP/3 / QUIC2
# (target >= 0.9 for both directions).
#
#   bash bench/h3_vs_quic.sh
#   RUNS=5 SIZE=4G TARVIK_BIN=build-x/cmd/tarvik/tarvik bash bench/h3_vs_quic.sh
#
# Needs python3. Builds nothing. Exits non-zero only when a run could not be
# done, not when a ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
size="${SIZE:-2G}"
target=0.9

command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

machine_lines
echo "tarvik:  $tarvik"
echo "size:    $size per run, 1 stream; runs per row: $runs, alternating"
echo

# CPU seconds (user + system) of a running process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14+$15)/hz}' "/proc/$1/stat"; }

# One client run while the server runs: prints "gbps cpu_s_per_gb" (CPU of
# both processes); exits when the run failed or moved less than asked.
#   measure client-args...
measure() {
  local s0 s1
  rm -f "$work/r.json"
  s0=$(cpu_of "$spid")
  /usr/bin/time -f "%U %S" -o "$work/time" "$tarvik" -nocolor -text "" -json "$work/r.json" "$@" \
    >"$work/out" 2>"$work/err" || true
  s1=$(cpu_of "$spid" 2>/dev/null || echo "$s0")
  if ! python3 - "$work/r.json" "$s0" "$s1" "$(tail -1 "$work/time")" "$size" <<'EOF'; then
import json, sys
r = json.load(open(sys.argv[1]))["Results"]
if not r: sys.exit("no result")
x = r[0]
if x.get("error"): sys.exit(f"error: {x['error']}")
b = x["rxbytes"] + x["txbytes"]
t = x["duration"] / 1e9
s0, s1 = float(sys.argv[2]), float(sys.argv[3])
cu, cs = map(float, sys.argv[4].split())
units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
want = sys.argv[5].upper().rstrip("B")
want = int(float(want.rstrip("KMGT")) * units[want[-1] if want[-1] in units else ""])
if b < want: sys.exit(f"moved {b} bytes of {want}")
print(f"{b * 8 / t / 1e9:.2f} {(s1 - s0 + cu + cs) / (b / 1e9):.2f}")
EOF
    echo "run failed: $*" >&2
    tail -5 "$work/err" >&2
    exit 1
  fi
}

h3_down() {
  start_server -http3
  measure get -http3 -self "${surl/127.0.0.1/localhost}/$size"
  stop_server
}
h3_up() {
  start_server -http3
  measure put -http3 -self "${surl/127.0.0.1/localhost}/" "$size"
  stop_server
}
q2_down() {
  start_server -P quic2
  measure get -k -P quic2 -size "$size" "$surl/"
  stop_server
}
q2_up() {
  start_server -P quic2
  measure put -k -P quic2 "$surl/" "$size"
  stop_server
}

# label|HTTP/3 run|QUIC2 run
declare -a rows=(
  "download, 1 stream|h3_down|q2_down"
  "upload, 1 stream|h3_up|q2_up"
)

declare -A hg hc qg qc
for ((r = 0; r < runs; r++)); do
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ h q <<<"${rows[$i]}"
    read -r a b <<<"$($h)"
    hg[$i]+="$a "
    hc[$i]+="$b "
    read -r a b <<<"$($q)"
    qg[$i]+="$a "
    qc[$i]+="$b "
  done
done

printf "%-20s %16s %10s %16s %10s %8s\n" "row" "HTTP/3 Gbit/s" "CPU s/GB" "QUIC2 Gbit/s" "CPU s/GB" "ratio"
for i in "${!rows[@]}"; do
  IFS='|' read -r name _ _ <<<"${rows[$i]}"
  # shellcheck disable=SC2086
  a=$(median ${hg[$i]})
  # shellcheck disable=SC2086
  b=$(median ${qg[$i]})
  # shellcheck disable=SC2086
  printf "%-20s %16s %10s %16s %10s %8s\n" "$name" "$a" "$(median ${hc[$i]})" "$b" "$(median ${qc[$i]})" \
    "$(python3 -c "r = $a / $b; print(f'{r:.2f} ' + ('ok' if r >= $target else 'below $target'))")"
done
echo "runs (Gbit/s): $(for i in "${!rows[@]}"; do echo -n "[${rows[$i]%%|*}: h3 ${hg[$i]}/ quic2 ${qg[$i]}] "; done)"
