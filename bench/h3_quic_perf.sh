#!/usr/bin/env bash
# perf profiles of one-stream downloads, HTTP/3 and QUIC2 (the pairs of
# bench/h3_vs_quic.sh), server and client each recorded on its own
# (perf record -g, DWARF call graphs), then the shared objects and the top
# symbols of each side, by samples: the same bytes moved, so the sample
# counts compare directly.
#
#   bash bench/h3_quic_perf.sh            # profiles kept in $OUT (default /tmp/h3-quic-perf)
#   SIZE=1G TOP=40 bash bench/h3_quic_perf.sh
#
# Needs perf and python3. Builds nothing. Exits non-zero only when a run
# could not be done.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
size="${SIZE:-2G}"
top="${TOP:-25}"
out="${OUT:-/tmp/h3-quic-perf}"
mkdir -p "$out"
for tool in perf python3; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done
[[ -x "$tarvik" ]] || { echo "no tarvik binary at $tarvik (set TARVIK_BIN)" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# One profiled pair: tag, server options, then the client's (URL last).
profile() {
  local tag=$1 surl="" spid ppid
  shift
  local sa=() ca=() seen=0 x
  for x in "$@"; do
    if [[ $x == -- ]]; then seen=1; continue; fi
    ((seen)) && ca+=("$x") || sa+=("$x")
  done
  start_server "${sa[@]}"
  ca=("${ca[@]//SURL/$surl}")
  ca=("${ca[@]//HURL/${surl/127.0.0.1/localhost}}")
  perf record -q -F 999 -g --call-graph dwarf,16384 -o "$out/$tag.server.data" -p "$spid" 2>/dev/null &
  ppid=$!
  sleep 0.3
  if ! perf record -q -F 999 -g --call-graph dwarf,16384 -o "$out/$tag.client.data" -- \
    "$tarvik" -nocolor -text "" -json "$work/r.json" "${ca[@]}" >/dev/null 2>&1; then
    echo "run failed: $tag" >&2
    exit 1
  fi
  kill -INT "$ppid"
  wait "$ppid" || true
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["Results"][0]; print(sys.argv[2], r["rxhbps"])' \
    "$work/r.json" "$tag"
}

machine_lines
profile h3 -http3 -- get -http3 -self "HURL/$size"
profile quic2 -P quic2 -- get -k -P quic2 -size "$size" SURL/
for side in server client; do
  for tag in h3 quic2; do
    echo
    echo "== $tag $side: shared objects, then the top symbols (self samples)"
    # head closes the pipe early: perf's SIGPIPE is no failure here.
    perf report -i "$out/$tag.$side.data" --no-children -n --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -5 || true
    perf report -i "$out/$tag.$side.data" --no-children -n --sort sym --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -"$top" || true
  done
done
