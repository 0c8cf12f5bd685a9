#!/usr/bin/env bash
# Download throughput of `tarvik server` against nginx serving a file of the
# same size from tmpfs (sendfile on), both on loopback, read by the same curl
# command, alternating runs; in clear and over TLS. Also an upload to tarvik
# against an upload to nginx that discards the body, and the idle RSS of the
# server. Prints the ratios tarvik/nginx (target: >= 0.9 in clear, >= 1.0 over
# TLS).
#   bench/server_vs_nginx.sh [path/to/tarvik] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${1:-$root/build/cmd/tarvik/tarvik}"
runs="${2:-3}"
source "$root/bench/common.sh"

head -c 1000000000 /dev/zero > "$work/1G"
head -c 200000000 /dev/zero > "$work/200M"
cp "$root/lib/tls/certs/localhost.pem" "$root/lib/tls/certs/localhost.key" "$work/"

np=$(free_port); nps=$(free_port); tp=$(free_port); tps=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$np;
    listen 127.0.0.1:$nps ssl;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    root $work;
    client_max_body_size 0;
    location /sink { client_body_buffer_size 1m; return 200 "ok"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
"$tarvik" server -p "$tp" 2>/dev/null &
pids+=($!)
tarvik_plain=$!
"$tarvik" server -self -p "$tps" 2>/dev/null &
pids+=($!)
sleep 1

ca="$root/lib/tls/certs/root.pem"
speed() { curl -s --cacert "$ca" -o /dev/null -w '%{speed_download}' "$@"; }
upspeed() { curl -s --cacert "$ca" -o /dev/null -w '%{speed_upload}' "$@"; }

row() { # label tarvik-url nginx-url
  local t=0 n=0
  for ((i = 0; i < runs; i++)); do
    t=$(python3 -c "print($t + $(speed "$2"))")
    n=$(python3 -c "print($n + $(speed "$3"))")
  done
  python3 -c "t=$t/$runs;n=$n/$runs;print(f'{\"$1\":28s} tarvik {t*8/1e9:6.2f} Gbit/s  nginx {n*8/1e9:6.2f} Gbit/s  ratio {t/n:5.2f}')"
}
uprow() { # label tarvik-url nginx-url
  local t=0 n=0
  for ((i = 0; i < runs; i++)); do
    t=$(python3 -c "print($t + $(upspeed -T "$work/1G" "$2"))")
    n=$(python3 -c "print($n + $(upspeed -T "$work/1G" "$3"))")
  done
  python3 -c "t=$t/$runs;n=$n/$runs;print(f'{\"$1\":28s} tarvik {t*8/1e9:6.2f} Gbit/s  nginx {n*8/1e9:6.2f} Gbit/s  ratio {t/n:5.2f}')"
}

echo "runs per row: $runs (alternating tarvik / nginx)"
row "download 1 GB, clear" "http://127.0.0.1:$tp/1g" "http://127.0.0.1:$np/1G"
row "download 200 MB, clear" "http://127.0.0.1:$tp/200m" "http://127.0.0.1:$np/200M"
row "download 1 GB, TLS" "https://localhost:$tps/1g" "https://localhost:$nps/1G"
uprow "upload 1 GB, clear" "http://127.0.0.1:$tp/up" "http://127.0.0.1:$np/sink"
echo "tarvik server idle RSS: $(awk '/VmRSS/{print $2, $3}' /proc/$tarvik_plain/status)"
