# Sourced by the benchmark scripts: a scratch folder in tmpfs, removed at exit
# together with every process whose pid is added to `pids`; free ports; the
# temp paths nginx needs inside the scratch folder.
work="$(mktemp -d /dev/shm/tarvik-bench.XXXXXX)"
pids=()
alive() {
  local p
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
# Stops what the script started, by pid; what ignores SIGTERM for 5 s gets
# SIGKILL.
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for ((i = 0; i < 50; i++)); do alive || break; sleep 0.1; done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# nginx and iperf3 cannot report a port they were given as 0: ask the system
# for a free one just before starting them.
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Waits until something accepts on 127.0.0.1:port (5 s at most).
wait_port() {
  for ((i = 0; i < 100; i++)); do
    python3 -c "import socket;socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# The lines of an nginx http block that keep its temp files in $work/nginx.
nginx_temp_paths() {
  local t
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/nginx;"; done
}

# The first lines of every report: when, on what, how loaded.
machine_lines() {
  echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "kernel:  $(uname -r)"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
}

# $work/www/1G of the given size, nginx's folders and the localhost
# certificate and key in $work (root: the source tree).
#   make_www root size
make_www() {
  mkdir -p "$work/www" "$work/nginx/logs"
  head -c "$2" /dev/zero >"$work/www/1G"
  cp "$1/lib/tls/certs/localhost.pem" "$1/lib/tls/certs/localhost.key" "$work/"
}

# One transfer of $size bytes by the ngtcp2 example pair (HTTP/3, two
# processes, after make_www): down, gtlsclient GETs the file from
# gtlsserver; up, it PUTs the file (answered with one byte once it is all
# in). Prints "gbps cpu_s_per_gb", the CPU of both processes together.
#   pair_run down|up
pair_run() {
  local port args
  port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  gtlsserver -q -d "$work/www" 127.0.0.1 "$port" "$work/localhost.key" "$work/localhost.pem" >/dev/null 2>&1 &
  local spid=$!
  pids+=("$spid")
  sleep 0.3
  if [[ $1 == up ]]; then
    args=(-m PUT -d "$work/www/1G" "https://127.0.0.1:$port/1")
  else
    args=("https://127.0.0.1:$port/1G")
  fi
  local t0 t1 st0 st1
  st0=$(awk '{print $14+$15}' "/proc/$spid/stat")
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
    127.0.0.1 "$port" "${args[@]}" >/dev/null 2>&1
  t1=$(date +%s.%N)
  st1=$(awk '{print $14+$15}' "/proc/$spid/stat")
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  python3 - "$t0" "$t1" "$st0" "$st1" "$(cat "$work/time")" "$size" <<'EOF'
import os, sys
t0, t1, st0, st1 = map(float, sys.argv[1:5])
cu, cs = map(float, sys.argv[5].split())
size = int(sys.argv[6])
hz = os.sysconf("SC_CLK_TCK")
cpu = cu + cs + (st1 - st0) / hz
print(f"{size * 8 / (t1 - t0) / 1e9:.2f} {cpu / (size / 1e9):.2f}")
EOF
}

# The median of the numbers given, two decimals.
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.2f}")' "$@"; }

# Runs a command under GNU time; fails when it fails. Prints "wall cpu".
timed() {
  if ! /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/out" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$work/out" >&2
    return 1
  fi
  # h2load reports failures in its output, not its status.
  if grep -q "succeeded" "$work/out" && ! grep -Eq " 0 failed, 0 errored" "$work/out"; then
    echo "failed requests: $*" >&2
    grep -E "requests:" "$work/out" >&2
    return 1
  fi
  awk '{print $1, $2 + $3}' "$work/time"
}

# One row: alternating runs of the two commands (separated by "--"), $runs
# each; prints throughputs, ratio and CPU per GB of the measured side
# (tarvik's and the peer's).
#   row label target bytes measured(client|server) tarvik-command... -- peer-command...
row() {
  local label=$1 target=$2 bytes=$3 measured=$4
  shift 4
  local a=() b=() seen=0
  for x in "$@"; do
    if [[ $x == -- ]]; then seen=1; continue; fi
    ((seen)) && b+=("$x") || a+=("$x")
  done
  local ta=() tb=()
  for ((r = 0; r < runs; r++)); do
    ta+=("$(timed "${a[@]}")") || return 1
    tb+=("$(timed "${b[@]}")") || return 1
  done
  python3 - "$label" "$target" "$bytes" "$measured" "${ta[@]}" -- "${tb[@]}" <<'PY'
import statistics, sys
label, target, nbytes, measured = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rest = sys.argv[5:]
cut = rest.index("--")
def parse(xs):
    return [tuple(map(float, x.split())) for x in xs]
a, b = parse(rest[:cut]), parse(rest[cut + 1:])
wa = statistics.median(w for w, _ in a); wb = statistics.median(w for w, _ in b)
ca = statistics.median(c for _, c in a); cb = statistics.median(c for _, c in b)
ga, gb = nbytes * 8 / wa / 1e9, nbytes * 8 / wb / 1e9
gb_moved = nbytes / 1e9
ratio = ga / gb
mark = "ok" if ratio >= target else "below target"
cpu = f"cpu/GB {ca / gb_moved:.2f} s vs {cb / gb_moved:.2f} s" if measured == "client" else "cpu of the client"
print(f"{label:<58} {ga:6.2f} vs {gb:6.2f} Gbit/s  ratio {ratio:4.2f} (>= {target}) {mark}; {cpu}")
PY
}

# Starts `tarvik server` on a free port of 127.0.0.1 with the arguments
# given (after TARVIK_PIN, a command such as `taskset -c 0,1`, when set;
# each transfer limited to TARVIK_SERVER_MAX seconds, 120 unless set) and
# waits for its URL: spid and surl are set; a server that does not start
# ends the script with its log. stop_server stops it.
#   start_server server-arguments...
start_server() {
  local log="$work/server.log"
  rm -f "$log"
  ${TARVIK_PIN:-} "$tarvik" -nocolor server -a 127.0.0.1 -p 0 -m "${TARVIK_SERVER_MAX:-120}" "$@" >/dev/null 2>"$log" &
  spid=$!
  pids+=("$spid")
  surl=""
  for ((i = 0; i < 100; i++)); do
    surl=$(grep -so '(URL = [a-z0-9]*://[0-9.:]*)\|listening on https\?://[0-9.:]*' "$log" | head -1 |
      sed 's/^(URL = //; s/)$//; s/^listening on //') || true
    [[ -n "$surl" ]] && return 0
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  echo "tarvik server did not start:" >&2
  cat "$log" >&2
  exit 1
}
stop_server() {
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
}
