#!/usr/bin/env bash
# Many small requests: wrk against `tarvik server` and against nginx (2
# workers, serving a file of the same size from tmpfs), same machine, same
# run, alternating. Prints requests/s, time-outs, p99 and maximum latency of
# each, the ratio tarvik/nginx of the rates, and tarvik's peak RSS during its
# runs, and the CPU time each server spends per request (target: at least
# nginx's rate, no time-outs, p99 under 50 ms at 1,000 connections, RSS
# under 64 MB). On a machine of more than two cores both servers are pinned
# to the same two (SERVER_CPUS, default 0,1; tarvik then runs two event
# loops) and wrk to the others, so that each server has what nginx's two
# workers have.
# Then HTTP/2: `h2load -n 100000 -c 100 -m 10` /1k against `tarvik server
# -h2c` and nghttpd (two threads), and over TLS against `tarvik server
# -http2 -self` and the same nginx, each row with the rate of both, the
# ratio (target >= 1.0) and the CPU time per request of each server.
# Then HTTP/3, which h2load cannot speak here: build/bench/h3_requests
# (H3_REQUESTS_BIN) as the client, 100 connections with 10 requests on their
# way on each, against `tarvik server -http3 -self`, printed beside the
# HTTP/2 rows (no peer server: its rate and CPU time per request).
# H2_REQUESTS changes the request count of those rows.
#   bench/many_clients.sh [path/to/tarvik] [runs] [connections...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${1:-$root/build/cmd/tarvik/tarvik}"
runs="${2:-2}"
shift $(($# > 2 ? 2 : $#))
conns=("${@:-1000 100}")
[[ ${#conns[@]} -eq 1 ]] && read -ra conns <<<"${conns[0]}"
duration="${DURATION:-10}"
source "$root/bench/common.sh"
for tool in wrk h2load nghttpd nginx; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

head -c 1000 /dev/zero > "$work/1k"
cp "$root/lib/tls/certs/localhost.pem" "$root/lib/tls/certs/localhost.key" "$work/"
np=$(free_port); tp=$(free_port); nsp=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 2;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$np backlog=4096;
    listen 127.0.0.1:$nsp ssl http2 backlog=4096;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    ssl_protocols TLSv1.3;
    root $work;
  }
}
CONF
server_cpus="${SERVER_CPUS:-0,1}"
pin_server=() pin_client=()
if (($(nproc) > 2)); then
  pin_server=(taskset -c "$server_cpus")
  pin_client=(taskset -c "2-$(($(nproc) - 1))")
fi
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' &
npid=$!
pids+=($npid)
"${pin_server[@]}" "$tarvik" server -p "$tp" 2>/dev/null &
tpid=$!
pids+=($tpid)
sleep 1

# Peak RSS of the tarvik server, sampled every 100 ms while wrk runs.
peak_rss() {
  local peak=0 rss
  while kill -0 "$1" 2>/dev/null && [[ -e "$work/sampling" ]]; do
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$tpid/status" 2>/dev/null || echo 0)
    ((rss > peak)) && peak=$rss
    sleep 0.1
  done
  echo "$peak"
}

# CPU time (user and system, in clock ticks) of a process and its children.
cputicks() {
  local sum=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

# wrk's figures: requests/s, time-outs, p99 and max latency in ms, and the
# server's CPU microseconds per request.
measure() { # url connections server-pid
  local out t0 t1
  t0=$(cputicks "$3")
  out=$("${pin_client[@]}" wrk -t2 -c"$2" -d"$duration" --latency "$1" 2>&1)
  t1=$(cputicks "$3")
  python3 - "$out" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
out, ticks, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def ms(text):
    v, unit = float(re.match(r"([\d.]+)(\w+)", text).group(1)), re.match(r"[\d.]+(\w+)", text).group(1)
    return v * {"us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}[unit]
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"timeout (\d+)", out)
timeouts = int(m.group(1)) if m else 0
p99 = ms(re.search(r"99%\s+(\S+)", out).group(1))
mx = ms(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
requests = int(re.search(r"(\d+) requests in", out).group(1))
print(f"{rate:.0f} {timeouts} {p99:.1f} {mx:.1f} {ticks * 1e6 / hz / requests:.1f}")
PY
}

for c in "${conns[@]}"; do
  tr=0; nr=0; tt=0; nt=0; tp99=0; np99=0; tmax=0; nmax=0; rss=0; tcpu=0; ncpu=0
  for ((i = 0; i < runs; i++)); do
    touch "$work/sampling"
    peak_rss "$tpid" > "$work/rss" &
    sampler=$!
    read -r r t p m u < <(measure "http://127.0.0.1:$tp/1k" "$c" "$tpid")
    tcpu=$(python3 -c "print($tcpu + $u)")
    rm -f "$work/sampling"; wait "$sampler"
    r2=$(cat "$work/rss"); ((r2 > rss)) && rss=$r2
    tr=$(python3 -c "print($tr + $r)"); tt=$((tt + t))
    tp99=$(python3 -c "print(max($tp99, $p))"); tmax=$(python3 -c "print(max($tmax, $m))")
    read -r r t p m u < <(measure "http://127.0.0.1:$np/1k" "$c" "$npid")
    ncpu=$(python3 -c "print($ncpu + $u)")
    nr=$(python3 -c "print($nr + $r)"); nt=$((nt + t))
    np99=$(python3 -c "print(max($np99, $p))"); nmax=$(python3 -c "print(max($nmax, $m))")
  done
  python3 -c "
tr, nr = $tr / $runs, $nr / $runs
print(f'wrk -c$c /1k   tarvik {tr:8.0f} req/s  timeouts $tt  p99 {$tp99:7.1f} ms  max {$tmax:7.1f} ms  CPU {$tcpu/$runs:5.1f} us/request  peak RSS {$rss/1024:5.1f} MiB')
print(f'{\"\":14s} nginx  {nr:8.0f} req/s  timeouts $nt  p99 {$np99:7.1f} ms  max {$nmax:7.1f} ms  CPU {$ncpu/$runs:5.1f} us/request')
print(f'{\"\":14s} ratio  {tr/nr:5.2f}')"
done

# HTTP/2: h2load's rate and the server's CPU microseconds per request.
h2measure() { # url server-pid
  local out t0 t1 n="${H2_REQUESTS:-100000}"
  t0=$(cputicks "$2")
  out=$("${pin_client[@]}" h2load -n "$n" -c 100 -m 10 -t 2 "$1" 2>&1)
  t1=$(cputicks "$2")
  python3 - "$out" "$((t1 - t0))" "$(getconf CLK_TCK)" "$n" <<'PY'
import re, sys
out, ticks, hz, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
ok = int(re.search(r"(\d+) succeeded", out).group(1))
print(f"{rate:.0f} {n - ok} {ticks * 1e6 / hz / n:.1f}")
PY
}

h2row() { # label tarvik-url tarvik-pid peer-name peer-url peer-pid
  local tr=0 nr=0 tf=0 nf=0 tc=0 nc=0 r f c
  for ((i = 0; i < runs; i++)); do
    read -r r f c < <(h2measure "$2" "$3")
    tr=$(python3 -c "print($tr + $r)"); tf=$((tf + f)); tc=$(python3 -c "print($tc + $c)")
    read -r r f c < <(h2measure "$5" "$6")
    nr=$(python3 -c "print($nr + $r)"); nf=$((nf + f)); nc=$(python3 -c "print($nc + $c)")
  done
  python3 -c "
tr, nr = $tr / $runs, $nr / $runs
print(f'$1  tarvik {tr:8.0f} req/s  failed $tf  CPU {$tc/$runs:5.1f} us/request')
print(f'{\"\":22s} $4 {nr:8.0f} req/s  failed $nf  CPU {$nc/$runs:5.1f} us/request')
print(f'{\"\":22s} ratio  {tr/nr:5.2f}')"
}

hp=$(free_port); sp=$(free_port); gp=$(free_port)
"${pin_server[@]}" "$tarvik" server -h2c -p "$hp" 2>/dev/null &
hpid=$!
pids+=($hpid)
"${pin_server[@]}" "$tarvik" server -http2 -self -p "$sp" 2>/dev/null &
spid=$!
pids+=($spid)
"${pin_server[@]}" nghttpd --no-tls -n 2 -d "$work" "$gp" >/dev/null 2>&1 &
gpid=$!
pids+=($gpid)
wait_port "$hp"; wait_port "$sp"; wait_port "$gp"
h2row "h2load h2c /1k      " "http://127.0.0.1:$hp/1k" "$hpid" "nghttpd" "http://127.0.0.1:$gp/1k" "$gpid"
h2row "h2load h2 (TLS) /1k " "https://127.0.0.1:$sp/1k" "$spid" "nginx  " "https://127.0.0.1:$nsp/1k" "$npid"

h3bin="${H3_REQUESTS_BIN:-$root/build/bench/h3_requests}"
if [[ -x "$h3bin" ]]; then
  qp=$(free_port)
  "${pin_server[@]}" "$tarvik" server -http3 -self -p "$qp" 2>/dev/null &
  qpid=$!
  pids+=($qpid)
  sleep 1
  rate=0; cpu=0; failed=0
  for ((i = 0; i < runs; i++)); do
    out=$("${pin_client[@]}" "$h3bin" -url "https://127.0.0.1:$qp/1k" -n "${H2_REQUESTS:-100000}" -c 100 -m 10 -t 2 \
      -server-pid "$qpid") || true
    read -r r c f < <(python3 -c "
import re, sys
t = sys.argv[1]
g = lambda k: re.search(k + r'=([\d.]+)', t).group(1)
print(g('rate'), g('server_cpu_us_per_request'), g('failed'))" "$out")
    rate=$(python3 -c "print($rate + $r)"); cpu=$(python3 -c "print($cpu + $c)"); failed=$((failed + f))
  done
  python3 -c "print(f'h3_requests h3 /1k    tarvik {$rate / $runs:8.0f} req/s  failed $failed  CPU {$cpu / $runs:5.1f} us/request (100 connections x 10 streams)')"
else
  echo "h3 row left out: $h3bin is not built"
fi
