#!/usr/bin/env bash
# Two builds of tarvik side by side on every bench preset (a speed-test
# server and a client of one protocol in the same process, over loopback):
# the download rate of each, runs alternating between the builds so that a
# busy machine loads both alike; medians of the rounds and the ratio B/A.
#   [PRESETS="h3g qg"] bench/presets_vs.sh path/to/tarvik-A path/to/tarvik-B [rounds] [size]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
a="$1" b="$2" rounds="${3:-5}" size="${4:-2g}"
read -r -a presets <<<"${PRESETS:-h1cg h2cg h1g h2g h3g tg tsg qg qgg}"

machine_lines
for p in "${presets[@]}"; do
  for ((i = 0; i < rounds; i++)); do
    for side in a b; do
      bin="${!side}"
      "$bin" -nocolor -json "$work/$p.$side.$i.json" bench -s "$size" "$p" >/dev/null 2>&1 || true
    done
  done
done

python3 - "$work" "$rounds" "${presets[@]}" <<'PY'
import json, statistics, sys
work, rounds, presets = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def rate(path):
    try:
        r = json.load(open(path))["Results"]
        return r[0]["rxbps"] / 1e9 if r and r[0]["rxbps"] > 0 else None
    except (OSError, ValueError, KeyError, IndexError):
        return None
print(f"{'preset':8s} {'A Gbit/s':>9s} {'B Gbit/s':>9s} {'B/A':>6s}  (medians of {rounds})")
for p in presets:
    med = {}
    for side in "ab":
        got = [x for x in (rate(f"{work}/{p}.{side}.{i}.json") for i in range(rounds)) if x is not None]
        med[side] = statistics.median(got) if got else None
    if None in med.values():
        print(f"{p:8s} {'failed':>9s}")
        continue
    print(f"{p:8s} {med['a']:9.2f} {med['b']:9.2f} {med['b'] / med['a']:6.2f}")
PY
