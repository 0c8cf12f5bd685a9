#!/usr/bin/env bash
# HTTP/3 on loopback: tarvik's client and server against the ngtcp2 example
# tools (gtlsclient, gtlsserver: HTTP/3 over ngtcp2 and nghttp3 with
# GnuTLS), 1 GiB per stream, 1 and 4 streams, runs alternating. Each
# measured command is a whole process timed with GNU time; a row prints
# both throughputs (bytes moved / wall time, median of the runs), the ratio
# and the CPU seconds per GB of the measured client.
#
#   pair rows:    tarvik get/put against tarvik server -http3, and gtlsclient
#                 against gtlsserver (target >= 3)
#   client rows:  tarvik get and gtlsclient, both from gtlsserver (>= 2)
#   server rows:  gtlsclient from tarvik server and from gtlsserver (>= 2)
#   packet size:  the tarvik pair with -mtu 1400 against the default
#                 (packets grow to 1452 by path MTU discovery): no target,
#                 it shows the packet size's share.
# Then the peak RSS of a 4-stream 1 GiB HTTP/3 run, client and server in
# one process (target < 96 MB).
#
#   bash bench/http3.sh
#   TARVIK_BIN=build-x/cmd/tarvik/tarvik RUNS=5 bash bench/http3.sh
#
# Needs gtlsserver, gtlsclient (Debian ngtcp2-server, ngtcp2-client),
# python3 and GNU time. Builds nothing. Exits non-zero only when a run could
# not be done, not when a ratio misses its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
size=1073741824

for tool in gtlsserver gtlsclient python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

machine_lines
echo "tarvik:  $tarvik"
echo "peers:   $(dpkg-query -W -f='ngtcp2 examples ${Version}' ngtcp2-client 2>/dev/null || echo 'ngtcp2 examples')"
echo "runs per row: $runs, alternating"
echo

make_www "$root" "$size"
head -c "$size" /dev/zero >"$work/up.bin"

udp_port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

gs=$(udp_port)
gtlsserver -q -d "$work/www" 127.0.0.1 "$gs" "$work/localhost.key" "$work/localhost.pem" >/dev/null 2>&1 &
pids+=($!)

# tarvik server -http3 on a port of the system's choice; prints the port.
start_tarvik() {
  local log="$work/tarvik-$RANDOM.log"
  "$tarvik" -nocolor server -a 127.0.0.1 -p 0 -m 120 -http3 "$@" >/dev/null 2>"$log" &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    if grep -q "listening on" "$log"; then
      grep -o 'listening on https://[^ ]*' "$log" | head -1 | sed 's/.*://'
      return 0
    fi
    sleep 0.05
  done
  echo "tarvik server did not start: $(cat "$log")" >&2
  return 1
}
t3=$(start_tarvik)
t3mtu=$(start_tarvik -mtu 1400)
sleep 0.3

G=$size
T="$tarvik -nocolor -text /dev/null"
GC="gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close"
gurl="https://127.0.0.1:$gs/1G"
turl="https://localhost:$t3/1G"

echo "== pairs (tarvik get/put + tarvik server against gtlsclient + gtlsserver)"
row "download, 1 stream" 3 $G client \
  $T get -http3 -self "$turl" -- $GC 127.0.0.1 "$gs" "$gurl"
row "download, 4 streams" 3 $((4 * G)) client \
  $T get -http3 -self -n 4 "$turl" -- $GC 127.0.0.1 "$gs" "$gurl" "$gurl" "$gurl" "$gurl"
row "upload, 1 stream" 3 $G client \
  $T put -http3 -self "https://localhost:$t3/" 1G -- $GC -m POST -d "$work/up.bin" 127.0.0.1 "$gs" "$gurl"
echo
echo "== client (tarvik get and gtlsclient from gtlsserver)"
row "download from gtlsserver, 1 stream" 2 $G client \
  $T get -http3 -self "https://localhost:$gs/1G" -- $GC 127.0.0.1 "$gs" "$gurl"
echo
echo "== server (gtlsclient from tarvik server and from gtlsserver)"
row "gtlsclient download, 1 stream" 2 $G server \
  $GC 127.0.0.1 "$t3" "https://127.0.0.1:$t3/1G" -- $GC 127.0.0.1 "$gs" "$gurl"
echo
echo "== packet size (tarvik pair: -mtu 1400 against the default)"
row "download, 1 stream, -mtu 1400 | default" 0 $G client \
  $T get -http3 -self -mtu 1400 "https://localhost:$t3mtu/1G" -- $T get -http3 -self "$turl"
echo
echo "== memory"
/usr/bin/time -f "%M" -o "$work/rss" $T server -http3 -id s get -http3 -self -n 4 tarvik://s/1G >/dev/null 2>&1
python3 -c "
kb = int(open('$work/rss').read().split()[-1])
print(f'4 streams x 1 GiB, client and server in one process: peak RSS {kb / 1024:.1f} MB (< 96 MB)', 'ok' if kb < 96 * 1024 else 'above target')"
