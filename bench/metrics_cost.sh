#!/usr/bin/env bash
# What counting for Prometheus costs the request rate: many small requests
# (wrk -c100 /1k over HTTP/1.1, h2load -c100 -m10 /1k over h2c) against a
# server built without the counters (BASE, e.g. from the commit before
# them), the server with them, and the same with -metrics while a client
# scrapes /metrics ten times a second; same machine, same run, alternating.
# Prints each one's rate and CPU microseconds per request and the ratios to
# BASE (target: >= 0.98). Servers are pinned to SERVER_CPUS (default 0,1),
# the clients to the other cores.
#   bench/metrics_cost.sh path/to/base/tarvik [path/to/tarvik] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="${1:?the tarvik binary without the counters}"
tarvik="${2:-$root/build/cmd/tarvik/tarvik}"
runs="${3:-3}"
duration="${DURATION:-5}"
source "$root/bench/common.sh"
for tool in wrk h2load curl; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
pin_server=() pin_client=()
if (($(nproc) > 2)); then
  pin_server=(taskset -c "${SERVER_CPUS:-0,1}")
  pin_client=(taskset -c "2-$(($(nproc) - 1))")
fi

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts a server (binary, options...) on a free port: its pid and port in
# spid and sport.
start() {
  sport=$(free_port)
  "${pin_server[@]}" "$1" server -p "$sport" "${@:2}" 2>/dev/null &
  spid=$!
  pids+=($spid)
  wait_port "$sport"
}

# "rate cpu_us_per_request" of one wrk or h2load run against pid:port.
measure() { # kind pid port
  local out t0 t1 n
  t0=$(cputicks "$2")
  if [[ $1 == wrk ]]; then
    out=$("${pin_client[@]}" wrk -t2 -c100 -d"$duration" "http://127.0.0.1:$3/1k" 2>&1)
  else
    out=$("${pin_client[@]}" h2load -n 200000 -c 100 -m 10 -t 2 "http://127.0.0.1:$3/1k" 2>&1)
  fi
  t1=$(cputicks "$2")
  python3 - "$1" "$out" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
kind, out, ticks, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "wrk":
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    n = int(re.search(r"(\d+) requests in", out).group(1))
else:
    rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    n = int(re.search(r"(\d+) succeeded", out).group(1))
print(f"{rate:.0f} {ticks * 1e6 / hz / max(n, 1):.2f}")
PY
}

# A scraper at 10/s against port while the file $work/scrape exists.
scrape() {
  while [[ -e "$work/scrape" ]]; do
    curl -s -o /dev/null "http://127.0.0.1:$1/metrics" || true
    sleep 0.1
  done
}

machine_lines
for proto in wrk h2load; do
  opts=()
  [[ $proto == h2load ]] && opts=(-h2c)
  start "$base" "${opts[@]}"; bpid=$spid bport=$sport
  start "$tarvik" "${opts[@]}"; npid=$spid nport=$sport
  start "$tarvik" "${opts[@]}" -metrics; mpid=$spid mport=$sport
  declare -A rate=() cpu=()
  for name in base counted scraped; do rate[$name]=0; cpu[$name]=0; done
  for ((i = 0; i < runs; i++)); do
    for name in base counted scraped; do
      case $name in
        base) pid=$bpid port=$bport ;;
        counted) pid=$npid port=$nport ;;
        scraped) pid=$mpid port=$mport ;;
      esac
      scraper=""
      if [[ $name == scraped ]]; then
        touch "$work/scrape"; scrape "$port" & scraper=$!
      fi
      read -r r c < <(measure "$proto" "$pid" "$port")
      if [[ -n $scraper ]]; then rm -f "$work/scrape"; wait "$scraper"; fi
      rate[$name]=$(python3 -c "print(${rate[$name]} + $r)")
      cpu[$name]=$(python3 -c "print(${cpu[$name]} + $c)")
    done
  done
  python3 -c "
runs = $runs
b, n, m = ${rate[base]} / runs, ${rate[counted]} / runs, ${rate[scraped]} / runs
cb, cn, cm = ${cpu[base]} / runs, ${cpu[counted]} / runs, ${cpu[scraped]} / runs
label = '$proto' + (' h2c' if '$proto' == 'h2load' else ' http/1.1')
print(f'{label:16s} base        {b:9.0f} req/s  CPU {cb:5.2f} us/request')
print(f'{\"\":16s} counted     {n:9.0f} req/s  CPU {cn:5.2f} us/request  ratio {n / b:5.3f}')
print(f'{\"\":16s} -metrics+10 scrapes/s {m:9.0f} req/s  CPU {cm:5.2f} us/request  ratio {m / b:5.3f}')"
  kill "$bpid" "$npid" "$mpid"; wait "$bpid" "$npid" "$mpid" 2>/dev/null || true
  unset rate cpu
done
