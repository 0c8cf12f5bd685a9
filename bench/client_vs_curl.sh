#!/usr/bin/env bash
# Throughput of the tarvik client (`get`, `put`) against curl on loopback,
# both talking to the same servers in the same run: `tarvik server` and
# nginx, in clear and over TLS 1.3, 1 GiB per stream, with 1 and 4 streams,
# runs of tarvik and curl alternating. Prints the ratio tarvik/curl of the
# throughput each tool reports (target >= 1.0 in every row).
#   tarvik: group throughput from its JSON report (bytes of all streams /
#           longest stream duration, as the text report computes it).
#   curl:   %{speed_download} / %{speed_upload} with one stream; with four,
#           four curl processes at once, total bytes / longest time_total.
# Then one process that is client and server (`tarvik server -id s1 get -n 4
# tarvik://s1/10G`) against iperf3 -P 4 (receiver sum, target >= 0.8), and the
# peak RSS of `tarvik server -id s1 get -n 4 tarvik://s1/1G` (target < 64 MB).
#
#   bash bench/client_vs_curl.sh
#   TARVIK_BIN=build-x/cmd/tarvik/tarvik RUNS=5 bash bench/client_vs_curl.sh
#
# Needs curl, nginx, iperf3, python3 and GNU time (/usr/bin/time). Builds
# nothing. Exits non-zero only when a run could not be done (a tool missing, a
# server not starting, a transfer failing or coming up short), not when a
# ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
size=1073741824 # 1G in tarvik's size grammar (binary unit)
ca="$root/lib/tls/certs/root.pem"

failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

for tool in curl nginx iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Starts `tarvik server` with the given options on a port the system picks;
# server_port then reads that port from its "listening on" line. A response
# may last 120 s instead of 10: four gigabytes over TLS take longer than 10 s.
#   start_tarvik_server log options...
start_tarvik_server() {
  local log=$1
  shift
  "$tarvik" -nocolor server -a 127.0.0.1 -p 0 -m 120 "$@" >/dev/null 2>"$log" &
  pids+=($!)
}
server_port() { # log pid
  local port=""
  for ((i = 0; i < 100; i++)); do
    port=$(grep -o 'listening on https\?://127\.0\.0\.1:[0-9]*' "$1" | head -1 | sed 's/.*://') || true
    [[ -n "$port" ]] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$port" ]] || { echo "tarvik server did not start:" >&2; cat "$1" >&2; return 1; }
  echo "$port"
}

machine_lines
echo "tarvik:  $tarvik ($("$tarvik" -version 2>/dev/null | head -1))"
echo "curl:    $(curl --version | head -1 | cut -d' ' -f1-5)"
echo "nginx:   $(nginx -v 2>&1 | cut -d/ -f2); iperf3: $(iperf3 --version | head -1 | cut -d' ' -f2)"
echo "runs per row: $runs, alternating tarvik / peer"
echo

make_www "$root" "$size"

# nginx sends the file with sendfile from tmpfs. Uploads go to a location that
# answers with `return 200`: nginx then discards the request body, that is,
# it still reads every byte from the socket (keep-alive needs it) but stores
# nothing, so the sink costs no more than the reads; proxying would add a hop
# and `dav_methods PUT` would copy the gigabyte into a file.
np=$(free_port)
nps=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10s;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$np;
    listen 127.0.0.1:$nps ssl;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /up { client_max_body_size 0; return 200 "ok\n"; }
  }
}
CONF
user=""
((EUID == 0)) && user="user root;" # workers must read the private work dir
nginx -p "$work/nginx" -c "$work/nginx.conf" -g "daemon off; $user" 2>"$work/nginx/logs/stderr" &
pids+=($!)
wait_port "$np" || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/"* >&2; exit 1; }

start_tarvik_server "$work/server.log"
tp=$(server_port "$work/server.log" "${pids[-1]}")
start_tarvik_server "$work/server-tls.log" -self
tps=$(server_port "$work/server-tls.log" "${pids[-1]}")

# One tarvik client run: prints the group throughput in bit/s and the cipher.
# Fails when a stream moved fewer bytes than asked.
#   tarvik_rate rx|tx streams expected-bytes-per-stream command...
tarvik_rate() {
  local dir=$1 streams=$2 want=$3
  shift 3
  rm -f "$work/report.json"
  if ! "$tarvik" -nocolor -text "" -json "$work/report.json" "$@" >"$work/client.out" 2>&1; then
    echo "tarvik $* ended with an error:" >&2; tail -5 "$work/client.out" >&2; return 1
  fi
  python3 - "$work/report.json" "$dir" "$streams" "$want" <<'PY' || { echo "  command: tarvik $*" >&2; tail -5 "$work/client.out" >&2; return 1; }
import json, sys
path, key, streams, want = sys.argv[1], sys.argv[2] + "bytes", int(sys.argv[3]), int(sys.argv[4])
try:
    res = json.load(open(path))["Results"]
except Exception as e:
    sys.exit(f"no JSON report: {e}")
if len(res) != streams:
    sys.exit(f"{len(res)} streams in the report, {streams} asked")
moved = [r[key] for r in res]
if want and any(b != want for b in moved):
    sys.exit(f"bytes moved per stream {moved}, {want} asked")
longest = max(r["duration"] for r in res) / 1e9
print(sum(moved) * 8 / longest, res[0]["cipher"] or "-")
PY
}

# curl run(s): prints the throughput in bit/s and the cipher. One stream: the
# speed curl reports; several: total bytes / longest time_total.
#   curl_rate download|upload streams url [curl options...]
curl_rate() {
  local mode=$1 streams=$2 url=$3 fmt
  shift 3
  if [[ $mode == download ]]; then
    fmt='%{http_code} %{size_download} %{time_total} %{speed_download}\n'
  else
    fmt='%{http_code} %{size_upload} %{time_total} %{speed_upload}\n'
    set -- -T "$work/www/1G" "$@"
  fi
  local cp=()
  for ((s = 0; s < streams; s++)); do
    curl -s -S -4 --http1.1 --cacert "$ca" -o /dev/null -w "$fmt" "$@" "$url" >"$work/curl.$s" 2>&1 &
    cp+=($!)
  done
  local rc=0
  for p in "${cp[@]}"; do wait "$p" || rc=1; done
  ((rc == 0)) || { echo "curl $* $url failed:" >&2; cat "$work"/curl.* >&2; rm -f "$work"/curl.*; return 1; }
  local cipher=-
  [[ $url == https* ]] && cipher=$(curl -s -v -4 --http1.1 --cacert "$ca" -o /dev/null -r 0-0 "${url%/*}/" 2>&1 |
    sed -n 's/^\* SSL connection using [^/]* \/ \([^ ]*\).*/\1/p' | head -1)
  python3 - "$streams" "$size" "$cipher" "$work"/curl.* <<'PY' || { rm -f "$work"/curl.*; return 1; }
import sys
streams, want, cipher = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rows = [open(f).read().split() for f in sys.argv[4:]]
for code, moved, _, _ in rows:
    if code != "200" or int(moved) != want:
        sys.exit(f"curl: status {code}, {moved} bytes moved, {want} asked")
if streams == 1:
    print(float(rows[0][3]) * 8, cipher)
else:
    print(sum(int(r[1]) for r in rows) * 8 / max(float(r[2]) for r in rows), cipher)
PY
  rm -f "$work"/curl.*
}

results="$work/results"
: >"$results"
# Appends one line to the results: label, tarvik's and the peer's
# throughputs (one per run, bit/s), target ratio, ciphers; or "failed".
record() { echo "$*" >>"$results"; }

gbit() { python3 -c "print(f'{$1/1e9:.2f}')"; }

# One row tarvik against curl: alternating runs, means, ratio.
#   client_row label get|put streams url
client_row() {
  local label=$1 verb=$2 streams=$3 url=$4 t=() c=() tc=- cc=- out
  local dir=rx mode=download targs=(get -4 -http1.1 -n "$streams" "$url")
  if [[ $verb == put ]]; then
    dir=tx mode=upload targs=(put -4 -http1.1 -n "$streams" "$url" 1G)
  fi
  [[ $url == https* ]] && targs=("${targs[0]}" -self "${targs[@]:1}")
  # Four gigabytes over TLS take longer than the default limit of 8 s per
  # command; the transfers must end by size, not by time.
  targs=(-maxtime 120s "${targs[@]}")
  for ((r = 0; r < runs; r++)); do
    if ! out=$(tarvik_rate "$dir" "$streams" "$size" "${targs[@]}"); then
      fail "$label: tarvik ${targs[*]}"; record "$label|failed|-|1.0|-"; return
    fi
    t+=("${out% *}"); tc=${out#* }
    if ! out=$(curl_rate "$mode" "$streams" "$url"); then
      fail "$label: curl"; record "$label|failed|-|1.0|-"; return
    fi
    c+=("${out% *}"); cc=${out#* }
    echo "  $label run $((r + 1)): tarvik $(gbit "${t[-1]}") curl $(gbit "${c[-1]}") Gbit/s" >&2
  done
  record "$label|${t[*]}|${c[*]}|1.0|$tc / $cc"
}

# Both servers send /1G (1 GiB) and swallow uploads to /up.
declare -A base=(
  ["tarvik clear"]="http://127.0.0.1:$tp" ["tarvik TLS"]="https://localhost:$tps"
  ["nginx clear"]="http://127.0.0.1:$np" ["nginx TLS"]="https://localhost:$nps"
)
for server in tarvik nginx; do
  for sec in clear TLS; do
    url=${base["$server $sec"]}
    for streams in 1 4; do
      s=""
      ((streams > 1)) && s=s
      client_row "get, $server, $sec, $streams stream$s" get "$streams" "$url/1G"
      client_row "put, $server, $sec, $streams stream$s" put "$streams" "$url/up"
    done
  done
done

# One tarvik process as client and server against iperf3 client and server,
# both with four streams for five seconds.
ip=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$ip" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
iperf_ok=1
wait_port "$ip" || { fail "iperf3 -s did not start"; iperf_ok=0; }
t=() c=()
label="get 10G x4, one process vs iperf3 -P 4"
for ((r = 0; r < runs && iperf_ok; r++)); do
  # The size is the upper bound; -maxtime ends the streams after 5 s as -t 5
  # does for iperf3.
  if ! out=$(tarvik_rate rx 4 0 -maxtime 5s server -id s1 get -n 4 tarvik://s1/10G); then
    fail "$label: tarvik"; iperf_ok=0; break
  fi
  t+=("${out% *}")
  if ! iperf3 -c 127.0.0.1 -p "$ip" -P 4 -t 5 -J >"$work/iperf3.json" 2>&1; then
    fail "$label: iperf3 -c"; cat "$work/iperf3.json" >&2; iperf_ok=0; break
  fi
  c+=("$(python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"])' "$work/iperf3.json")")
  echo "  $label run $((r + 1)): tarvik $(gbit "${t[-1]}") iperf3 $(gbit "${c[-1]}") Gbit/s" >&2
done
if ((iperf_ok)); then
  record "$label|${t[*]}|${c[*]}|0.8|-"
else
  record "$label|failed|-|0.8|-"
fi

# Peak resident memory of one process running a server and a 4-stream client.
rss="not measured"
if [[ -x /usr/bin/time ]]; then
  if /usr/bin/time -f %M -o "$work/rss" "$tarvik" -nocolor -text "" -maxtime 120s \
    server -id s1 get -n 4 tarvik://s1/1G >"$work/rss.out" 2>&1; then
    rss=$(python3 -c "print(f'{int(open(\"$work/rss\").read().split()[-1])/1024:.1f} MiB')")
  else
    fail "peak RSS run: tarvik server -id s1 get -n 4 tarvik://s1/1G"; tail -5 "$work/rss.out" >&2
  fi
else
  fail "GNU time (/usr/bin/time, Debian package time) is missing: no peak RSS"
fi

echo
python3 - "$results" "$rss" "$runs" <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in open(sys.argv[1]) if l.strip()]
def same(ciphers):  # "a / a" -> "a"; nothing in clear
    a, _, b = ciphers.partition(" / ")
    return "" if ciphers == "-" or a == "-" else a if a == b else ciphers
head = (f"{'what':40s} {'tarvik':>7s} {'(min-max)':>13s} {'peer':>7s} {'(min-max)':>13s} "
        f"{'ratio':>5s} {'target':>6s}")
print(f"throughput in Gbit/s, mean of {sys.argv[3]} runs; peer is curl, or iperf3 in the last row")
print(head + "  TLS cipher (tarvik / curl)")
print("-" * (len(head) + 25))
for label, t, p, target, ciphers in rows:
    if t == "failed":
        print(f"{label:40s} {'failed':>7s}")
        continue
    t = [float(x) / 1e9 for x in t.split()]
    p = [float(x) / 1e9 for x in p.split()]
    tm, pm, target = sum(t) / len(t), sum(p) / len(p), float(target)
    r = tm / pm
    mark = "ok" if r >= target else "BELOW"
    print(f"{label:40s} {tm:7.2f} {f'({min(t):.2f}-{max(t):.2f})':>13s} {pm:7.2f} "
          f"{f'({min(p):.2f}-{max(p):.2f})':>13s} {r:5.2f} {'>=' + str(target):>6s} {mark:5s}"
          f" {same(ciphers)}")
print(f"peak RSS, server and 4 x get 1G in one process: {sys.argv[2]} (target < 64 MB)")
print(f"load at the end: {open('/proc/loadavg').read().split()[0]} (other work on the machine skews the figures)")
PY
exit "$failed"
