#!/usr/bin/env bash
# Start-up cost of tarvik (built-in certificates parsed, 4 MiB payload
# filled, options parsed) against the start-up of curl and iperf3, timed by
# hyperfine in the same run. Target: tarvik -version under 20 ms.
#   bench/startup.sh [path/to/tarvik]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${1:-$root/build/cmd/tarvik/tarvik}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

hyperfine -N --warmup 20 --runs 200 --export-json "$out/r.json" \
  -n "tarvik -version" "$tarvik -version" \
  -n "tarvik -test then" "$tarvik -test then" \
  -n "curl --version" "curl --version" \
  -n "iperf3 --version" "iperf3 --version" >/dev/null 2>&1

python3 - "$out/r.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
peer = r["curl --version"]["mean"]
for name, x in r.items():
    print(f"{name:22s} mean {x['mean']*1e3:7.2f} ms  median {x['median']*1e3:7.2f} ms  "
          f"max {x['max']*1e3:7.2f} ms  ratio/curl {x['mean']/peer:5.2f}")
worst = max(r["tarvik -version"]["median"], r["tarvik -test then"]["median"]) * 1e3
print(f"tarvik start-up median {worst:.2f} ms: {'OK' if worst < 20 else 'OVER'} (target 20 ms)")
PY
