#!/usr/bin/env bash
# The layer-4 protocol on loopback against peers that move raw bytes, every
# pair in two processes, runs alternating, all rows measured in one run:
#
#   TCP:   `tarvik server -P tcp` with `tarvik get|put -P tcp` for 5 s, 1 and
#          4 streams, against iperf3 -R (the server sends) and iperf3 (the
#          client sends) for 5 s (target >= 1.5).
#   TLS:   the same over TLS 1.3 (-self) for 5 s, against our own HTTPS/1.1
#          download (`tarvik server -self` + `tarvik get https://.../30G`)
#          and against socat OPENSSL-LISTEN sending /dev/zero to socat
#          OPENSSL piped into dd (target >= 1.5 against socat).
#   QUIC:  `-P quic` and `-P quic2`, 1 GiB download, against gtlsclient
#          downloading a 1 GiB file from gtlsserver (target >= 3).
#   RSS:   peak RSS of `tarvik server -P tcp -id s get -P tcp -n 4 -size 4G
#          tarvik://s/` in one process (target < 64 MB).
#
# Each row prints the median Gbit/s of the runs (the receiver's figure:
# tarvik's JSON report, iperf3's sum_received, dd's byte count, the file
# size over gtlsclient's time), the CPU seconds per GB of both processes
# together, and the ratio to the row's peer.
#
#   bash bench/layer4.sh
#   RUNS=5 TARVIK_BIN=build-x/cmd/tarvik/tarvik bash bench/layer4.sh
#
# Needs iperf3, socat, gtlsserver, gtlsclient, python3 and GNU time. Builds
# nothing. Exits non-zero only when a run could not be done, not when a
# ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
secs=5

for tool in iperf3 socat gtlsserver gtlsclient python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

machine_lines
echo "peers:   $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(socat -V | grep -m1 'socat version' | cut -d' ' -f2-3)," \
  "$(dpkg-query -W -f='ngtcp2 examples ${Version}' ngtcp2-client 2>/dev/null || echo 'ngtcp2 examples')"
echo "runs per row: $runs, alternating"
echo

make_www "$root" 1073741824
key="$work/localhost.key"
cert="$work/localhost.pem"

# CPU seconds (user + system, waited-for children included: socat serves
# in a child) of a running process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14+$15+$16+$17)/hz}' "/proc/$1/stat"; }
udp_port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# A peer server in the background; its pid in $spid.
#   start log command...
start() {
  local log=$1
  shift
  "$@" >/dev/null 2>"$log" &
  spid=$!
  pids+=("$spid")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# `tarvik server` on a port of the system's choice: its URL in $surl (the
# shared start_server, with a time limit of 60 s a transfer).
start_tarvik() { TARVIK_SERVER_MAX=60 start_server "$@"; }

# The figures of a tarvik client run: "gbps bytes", from its JSON report
# (bytes of all streams over the longest stream).
tarvik_figures() {
  python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["Results"]
if not r: sys.exit("no result")
b = sum(x["rxbytes"] + x["txbytes"] for x in r)
t = max(x["duration"] for x in r) / 1e9
print(f"{b * 8 / t / 1e9:.2f} {b}")
EOF
}

# One measured pair: the client command runs under GNU time while the
# server (pid $spid) runs; prints "gbps cpu_s_per_gb".
#   measure figures_function client command...
measure() {
  local figures=$1
  shift
  local s0 s1 out
  s0=$(cpu_of "$spid")
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  sleep 0.2 # the server's end of the connection (a socat child) is reaped
  s1=$(cpu_of "$spid" 2>/dev/null || echo "$s0")
  if ! out=$($figures); then
    echo "run failed: $*" >&2
    tail -5 "$work/err" >&2
    exit 1
  fi
  python3 - "$out" "$s0" "$s1" "$(tail -1 "$work/time")" <<'EOF'
import sys
gbps, nbytes = sys.argv[1].split()
s0, s1 = float(sys.argv[2]), float(sys.argv[3])
cu, cs = map(float, sys.argv[4].split())
print(f"{gbps} {(s1 - s0 + cu + cs) / (int(nbytes) / 1e9):.2f}")
EOF
}

fig_tarvik() { tarvik_figures "$work/r.json"; }
fig_iperf() {
  python3 -c '
import json,sys
e = json.load(open(sys.argv[1]))["end"]["sum_received"]
bps, n = e["bits_per_second"], e["bytes"]
print(f"{bps / 1e9:.2f} {n}")' "$work/out"
}
fig_dd() {
  # dd: "N bytes (...) copied, T s, ..."
  python3 -c '
import re,sys
m = re.search(r"^(\d+) bytes.*copied, ([0-9.]+) s", open(sys.argv[1]).read(), re.M)
print(f"{int(m.group(1)) * 8 / float(m.group(2)) / 1e9:.2f} {m.group(1)}")' "$work/err"
}
fig_gtls() {
  python3 -c '
import sys
t = float(open(sys.argv[1]).read().split()[0])
print(f"{1073741824 * 8 / t / 1e9:.2f} 1073741824")' "$work/wall"
}

# --- the rows: each a tarvik command pair and its peer pair ---------------

tarvik_tcp() { # get|put streams [tls]
  local tls=()
  [[ ${3:-} == tls ]] && tls=(-self)
  start_tarvik -P tcp "${tls[@]}"
  if [[ $1 == get ]]; then
    measure fig_tarvik "$tarvik" -nocolor -json "$work/r.json" get "${tls[@]}" -n "$2" -m "$secs" -size 1T "$surl/"
  else
    measure fig_tarvik "$tarvik" -nocolor -json "$work/r.json" put "${tls[@]}" -n "$2" -m "$secs" "$surl/" 1T
  fi
  stop "$spid"
}
iperf() { # get|put streams
  local port reverse=()
  port=$(free_port)
  [[ $1 == get ]] && reverse=(-R)
  # A server that stays (not -1): its CPU is read before it is stopped.
  start "$work/iperf.log" iperf3 -s -p "$port" -B 127.0.0.1
  sleep 0.3
  measure fig_iperf iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -P "$2" "${reverse[@]}" -J
  stop "$spid"
}
https_get() {
  start_tarvik -self
  measure fig_tarvik "$tarvik" -nocolor -json "$work/r.json" get -self -m "$secs" "$surl/30G"
  stop "$spid"
}
socat_get() {
  local port
  port=$(free_port)
  start "$work/socat.log" socat -b 262144 -u OPEN:/dev/zero \
    "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,cert=$cert,key=$key,verify=0"
  sleep 0.3
  measure fig_dd bash -c "timeout -s INT $secs socat -b 262144 -u OPENSSL:127.0.0.1:$port,verify=0 STDOUT |
    dd of=/dev/null bs=256k iflag=fullblock"
  stop "$spid"
}
tarvik_quic() { # quic|quic2
  start_tarvik -P "$1"
  measure fig_tarvik "$tarvik" -nocolor -json "$work/r.json" get -k -size 1G "$surl/"
  stop "$spid"
}
gtls_get() {
  local port
  port=$(udp_port)
  start "$work/gtls.log" gtlsserver -q -d "$work/www" 127.0.0.1 "$port" "$key" "$cert"
  sleep 0.3
  measure fig_gtls bash -c "t0=\$(date +%s.%N); gtlsclient -q --no-quic-dump --no-http-dump \
    --exit-on-all-streams-close 127.0.0.1 $port https://127.0.0.1:$port/1G >/dev/null 2>&1;
    python3 -c 'import sys,time; print(time.time() - float(sys.argv[1]))' \$t0 >$work/wall"
  stop "$spid"
}

declare -a rows=(
  "TCP get, 1 stream|tarvik_tcp get 1|iperf get 1|iperf3 -R"
  "TCP get, 4 streams|tarvik_tcp get 4|iperf get 4|iperf3 -R -P 4"
  "TCP put, 1 stream|tarvik_tcp put 1|iperf put 1|iperf3"
  "TCP put, 4 streams|tarvik_tcp put 4|iperf put 4|iperf3 -P 4"
  "TLS get, 1 stream|tarvik_tcp get 1 tls|https_get|tarvik HTTPS/1.1 get"
  "TLS get, 1 stream (socat)|tarvik_tcp get 1 tls|socat_get|socat OPENSSL | dd"
  "QUIC get 1 GiB (-P quic)|tarvik_quic quic|gtls_get|gtlsclient<-gtlsserver"
  "QUIC get 1 GiB (-P quic2)|tarvik_quic quic2|gtls_get|gtlsclient<-gtlsserver"
)

declare -A og oc pg pc
for ((r = 0; r < runs; r++)); do
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ ours peer _ <<<"${rows[$i]}"
    # shellcheck disable=SC2086
    read -r a b <<<"$($ours)"
    og[$i]+="$a "
    oc[$i]+="$b "
    # shellcheck disable=SC2086
    read -r a b <<<"$($peer)"
    pg[$i]+="$a "
    pc[$i]+="$b "
  done
done


printf "%-30s %9s %9s  %-24s %9s %9s %7s\n" "row" "Gbit/s" "CPU s/GB" "peer" "Gbit/s" "CPU s/GB" "ratio"
for i in "${!rows[@]}"; do
  IFS='|' read -r name _ _ label <<<"${rows[$i]}"
  # shellcheck disable=SC2086
  a=$(median ${og[$i]})
  # shellcheck disable=SC2086
  b=$(median ${pg[$i]})
  # shellcheck disable=SC2086
  printf "%-30s %9s %9s  %-24s %9s %9s %7s\n" "$name" "$a" "$(median ${oc[$i]})" "$label" "$b" \
    "$(median ${pc[$i]})" "$(python3 -c "print(f'{$a / $b:.2f}')")"
done

# Peak memory of one process that is server and four clients.
/usr/bin/time -f "%M" -o "$work/rss" "$tarvik" -nocolor -text "" server -P tcp -id s get -P tcp -n 4 -size 4G \
  tarvik://s/ >/dev/null 2>&1
echo
echo "peak RSS, tarvik server -P tcp -id s get -P tcp -n 4 -size 4G tarvik://s/: $(($(cat "$work/rss") / 1024)) MiB"
