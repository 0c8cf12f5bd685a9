#!/usr/bin/env bash
# HTTP/2 on loopback: tarvik's client and server against h2load, curl,
# nghttpd and nginx in the same run, 1 GiB per stream, with 1 and 4 streams,
# runs alternating. Each measured command is a whole process timed with GNU
# time; a row prints both tools' throughput (bytes moved / wall time, median
# of the runs), the ratio tarvik/peer (target >= 1.2 for HTTP/2 rows, >= 1.5
# for the TLS pairs) and the CPU seconds per GB of the measured side.
#
#   client rows: the client is measured, both clients fetch from one server.
#   server rows: the server is measured; one client (h2load or curl) fetches
#                from tarvik and from the peer server, and its wall time is
#                compared.
#   TLS pairs:   tarvik get against tarvik server, against curl against nginx
#                (HTTP/1.1 and HTTP/2 over TLS 1.3, one stream).
# Then the RSS of `tarvik server -h2c` holding 1,000 idle HTTP/2 connections
# (target < 64 MB).
#
#   bash bench/http2.sh
#   TARVIK_BIN=build-x/cmd/tarvik/tarvik RUNS=5 bash bench/http2.sh
#
# Needs curl, nginx, h2load, nghttpd, python3 and GNU time. Builds nothing.
# Exits non-zero only when a run could not be done, not when a ratio misses
# its target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
runs="${RUNS:-3}"
size=1073741824
ca="$root/lib/tls/certs/root.pem"

for tool in curl nginx h2load nghttpd python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

machine_lines
echo "tarvik:  $tarvik"
echo "peers:   $(h2load --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2), nginx $(nginx -v 2>&1 | cut -d/ -f2)"
echo "runs per row: $runs, alternating"
echo

make_www "$root" "$size"

# Servers: nghttpd (h2c), nginx (HTTP/2 and HTTP/1.1 over TLS), tarvik in
# both modes and over TLS with HTTP/1.1 and HTTP/2.
ngd=$(free_port)
nghttpd --no-tls -d "$work/www" "$ngd" >/dev/null 2>&1 &
pids+=($!)
nx=$(free_port)
nx1=$(free_port)
user=""
((EUID == 0)) && user="user root;"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 2048; }
http {
  access_log off;
  sendfile on;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$nx ssl http2;
    listen 127.0.0.1:$nx1 ssl;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" -g "daemon off; $user" 2>"$work/nginx/logs/stderr" &
pids+=($!)

start_tarvik() { # port options...
  local port=$1
  shift
  "$tarvik" -nocolor server -a 127.0.0.1 -p "$port" -m 120 "$@" >/dev/null 2>"$work/tarvik-$port.log" &
  pids+=($!)
}
th2c=$(free_port); start_tarvik "$th2c" -h2c
th2=$(free_port); start_tarvik "$th2" -http2
th1=$(free_port); start_tarvik "$th1" -self
for p in "$ngd" "$nx" "$nx1" "$th2c" "$th2" "$th1"; do wait_port "$p"; done

G=$size
T="$tarvik -nocolor -text /dev/null"
echo "== client (tarvik get/put against the peer client, same server)"
row "h2c 1 stream, nghttpd:      tarvik get -h2c | h2load" 1.2 $G client \
  $T get -h2c "http://127.0.0.1:$ngd/1G" -- h2load -n 1 -c 1 "http://127.0.0.1:$ngd/1G"
row "h2c 4 streams, nghttpd:     tarvik get -h2c -n 4 | h2load -c 4" 1.2 $((4 * G)) client \
  $T get -h2c -n 4 "http://127.0.0.1:$ngd/1G" -- h2load -n 4 -c 4 "http://127.0.0.1:$ngd/1G"
row "h2c 1 stream, tarvik server: tarvik get -h2c | h2load" 1.2 $G client \
  $T get -h2c "http://127.0.0.1:$th2c/1G" -- h2load -n 1 -c 1 "http://127.0.0.1:$th2c/1G"
row "h2c 4 streams, tarvik server: tarvik get -h2c -n 4 | h2load -c 4" 1.2 $((4 * G)) client \
  $T get -h2c -n 4 "http://127.0.0.1:$th2c/1G" -- h2load -n 4 -c 4 "http://127.0.0.1:$th2c/1G"
row "h2 TLS 1 stream, nginx:     tarvik get -http2 | curl --http2" 1.2 $G client \
  $T get -http2 -self "https://localhost:$nx/1G" -- curl -s --http2 --cacert "$ca" -o /dev/null "https://localhost:$nx/1G"
row "h2 TLS 1 stream, tarvik:    tarvik get -http2 | curl --http2" 1.2 $G client \
  $T get -http2 -self "https://localhost:$th2/1G" -- curl -s --http2 --cacert "$ca" -o /dev/null "https://localhost:$th2/1G"
head -c "$size" /dev/zero >"$work/up.bin"
row "h2 TLS upload, tarvik:      tarvik put -http2 | curl --http2 -T" 1.2 $G client \
  $T put -http2 -self "https://localhost:$th2/" 1G -- curl -s --http2 --cacert "$ca" -o /dev/null -T "$work/up.bin" "https://localhost:$th2/"
row "h2c upload, tarvik:         tarvik put -h2c | curl --http2-prior-knowledge -T" 1.2 $G client \
  $T put -h2c "http://127.0.0.1:$th2c/" 1G -- curl -s --http2-prior-knowledge -o /dev/null -T "$work/up.bin" "http://127.0.0.1:$th2c/"
echo
echo "== server (one client against tarvik server and against the peer server)"
row "h2load -c 1 -n 2:  tarvik server -h2c | nghttpd" 1.2 $((2 * G)) server \
  h2load -n 2 -c 1 "http://127.0.0.1:$th2c/1G" -- h2load -n 2 -c 1 "http://127.0.0.1:$ngd/1G"
row "h2load -c 4 -n 8:  tarvik server -h2c | nghttpd" 1.2 $((8 * G)) server \
  h2load -n 8 -c 4 "http://127.0.0.1:$th2c/1G" -- h2load -n 8 -c 4 "http://127.0.0.1:$ngd/1G"
row "curl --http2-prior-knowledge: tarvik server -h2c | nghttpd" 1.2 $G server \
  curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$th2c/1G" -- curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$ngd/1G"
row "h2load TLS -c 1 -n 2: tarvik server -http2 | nginx" 1.2 $((2 * G)) server \
  h2load -n 2 -c 1 "https://127.0.0.1:$th2/1G" -- h2load -n 2 -c 1 "https://127.0.0.1:$nx/1G"
echo
echo "== TLS pairs (tarvik get + tarvik server against curl + nginx, one stream)"
row "HTTPS/1.1: tarvik | curl+nginx" 1.5 $G client \
  $T get -http1.1 -self "https://localhost:$th1/1G" -- curl -s --http1.1 --cacert "$ca" -o /dev/null "https://localhost:$nx1/1G"
row "HTTP/2 over TLS: tarvik | curl+nginx" 1.5 $G client \
  $T get -http2 -self "https://localhost:$th2/1G" -- curl -s --http2 --cacert "$ca" -o /dev/null "https://localhost:$nx/1G"
echo
echo "== memory"
pid=$(pgrep -f -- "-p $th2c -m 120 -h2c" | head -1)
python3 - "$th2c" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
before = rss()
socks = []
preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(preface)
    socks.append(s)
time.sleep(2)
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += s.recv(65536) != b""
    except BlockingIOError:
        alive += 1
after = rss()
mark = "ok" if after < 64 else "above target"
print(f"1000 idle HTTP/2 connections: RSS {before:.1f} MB before, {after:.1f} MB with them ({alive} open; < 64 MB) {mark}")
PY
