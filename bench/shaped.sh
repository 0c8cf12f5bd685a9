#!/usr/bin/env bash
# Figures on a shaped link, against iperf3 on the same link: `tarvik
# server` (and iperf3 -s) in one network namespace, the clients in another,
# and between them a bridge in a third whose two ports are shaped with
# `tc tbf` to the rate, time-limited runs. (Shaped on the hosts' own
# interfaces, a full queue refuses packets to the sender's TCP, which then
# waits for a retransmission timeout: about one upload in three read 6-7 %
# low, the same in tests/truth/shaped_test.cpp.) Prints each tarvik figure beside iperf3's receiver
# figure and the payload limit of the link (1448 payload bytes per 1514 on
# the wire), and the difference to iperf3 (target within 1 %).
#
#   sudo bash bench/shaped.sh            (RATES="10 100" SECONDS_PER_RUN=5)
#
# Needs root (ip netns, tc), iperf3, python3. Builds nothing; removes the
# namespaces at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tarvik="${TARVIK_BIN:-$root/build/cmd/tarvik/tarvik}"
rates="${RATES:-10 100}"
secs="${SECONDS_PER_RUN:-5}"
((EUID == 0)) || { echo "needs root (network namespaces and tc)" >&2; exit 1; }
for tool in ip tc iperf3 python3; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ns_s="tarvik-s-$$"
ns_c="tarvik-c-$$"
ns_l="tarvik-l-$$"
teardown() {
  for n in "$ns_s" "$ns_c" "$ns_l"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  cleanup
}
trap teardown EXIT

ip netns add "$ns_s"
ip netns add "$ns_c"
ip netns add "$ns_l"
# veth-ls faces the server and veth-lc the client; each shapes what goes
# out towards its host.
ip link add veth-s netns "$ns_s" type veth peer name veth-ls netns "$ns_l"
ip link add veth-c netns "$ns_c" type veth peer name veth-lc netns "$ns_l"
ip -n "$ns_l" link add br0 type bridge
ip -n "$ns_l" link set veth-ls master br0 up
ip -n "$ns_l" link set veth-lc master br0 up
ip -n "$ns_l" link set br0 up
ip -n "$ns_s" addr add 10.77.0.1/24 dev veth-s
ip -n "$ns_c" addr add 10.77.0.2/24 dev veth-c
for n in "$ns_s" "$ns_c"; do ip -n "$n" link set lo up; done
ip -n "$ns_s" link set veth-s up
ip -n "$ns_c" link set veth-c up
# No offloads: the shaper sees packets as the wire would.
ip netns exec "$ns_s" ethtool -K veth-s tso off gso off gro off >/dev/null 2>&1 || true
ip netns exec "$ns_c" ethtool -K veth-c tso off gso off gro off >/dev/null 2>&1 || true
for d in veth-ls veth-lc; do ip netns exec "$ns_l" ethtool -K "$d" tso off gso off gro off >/dev/null 2>&1 || true; done

S() { ip netns exec "$ns_s" "$@"; }
C() { ip netns exec "$ns_c" "$@"; }

shape() { # rate in Mbit/s, both ways
  for d in veth-ls veth-lc; do
    ip netns exec "$ns_l" tc qdisc replace dev "$d" root tbf rate "${1}mbit" burst 32kbit latency 100ms
  done
}

S iperf3 -s -B 10.77.0.1 -p 5201 -D
S "$tarvik" -nocolor server -a 10.77.0.1 -p 8080 -m 60 >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 8443 -m 60 -self >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 8081 -m 60 -h2c >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 8444 -m 60 -http3 >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 9000 -m 60 -P tcp >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 9001 -m 60 -P quic >/dev/null 2>&1 &
S "$tarvik" -nocolor server -a 10.77.0.1 -p 9002 -m 60 -P quic2 >/dev/null 2>&1 &
sleep 1

# The rate tarvik reports for one time-limited run, in Mbit/s, then the
# rate on the wire (the bytes the shaper let out towards the receiver over
# the same duration, as the bridge port counts them: without the 14-byte
# Ethernet header, so a full 10 Mbit/s link reads 9.88 and TCP rows about
# 96.8 % payload) and the share of those bytes that was payload: a low
# figure with a full wire is protocol overhead, with an idle wire the
# transport did not fill the link; neither is a counting error.
tx_bytes() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_bytes"; }
tarvik_rate() { # rx|tx command...
  local key=$1 ns=$ns_l dev=veth-lc
  shift
  [[ $key == tx ]] && dev=veth-ls
  local before after
  before=$(tx_bytes "$ns" "$dev")
  C "$tarvik" -nocolor -text "" -json "$work/r.json" "$@" >/dev/null 2>&1 || true
  after=$(tx_bytes "$ns" "$dev")
  python3 -c "
import json
r = json.load(open('$work/r.json'))['Results'][0]
payload, secs = r['${key}bytes'], r['duration'] / 1e9
print(payload * 8 / secs / 1e6, ($after - $before) * 8 / secs / 1e6, payload / max(1, $after - $before))"
}
iperf_rate() { # extra options
  C iperf3 -c 10.77.0.1 -p 5201 -t "$secs" -J "$@" >"$work/i.json"
  python3 -c "import json; print(json.load(open('$work/i.json'))['end']['sum_received']['bits_per_second']/1e6)"
}

echo "shaped link (tbf both ways), $secs s per run"
printf "%-8s %-32s %10s %10s %8s %10s %8s\n" rate row tarvik iperf3 diff wire payload
for rate in $rates; do
  shape "$rate"
  down=$(iperf_rate -R)
  up=$(iperf_rate)
  limit=$(python3 -c "print($rate*1448/1514)")
  # QUIC: 1,452-byte UDP payloads (path MTU discovery on a 1,500-byte
  # link) carry about 1,409 stream bytes (a 16-byte connection ID, a 2-byte
  # packet number, a 16-byte AEAD tag, the STREAM frame's header) in 1,494
  # bytes on the wire; its rows are compared with iperf3's figure scaled by
  # the two limits.
  qlimit=$(python3 -c "print($rate*1409/1494)")
  printf "%-8s %-32s %10s %10.2f\n" "${rate}M" "payload limit" "" "$limit"
  printf "%-8s %-32s %10s %10.2f\n" "${rate}M" "payload limit, QUIC" "" "$qlimit"
  qdown=$(python3 -c "print($down*$qlimit/$limit)")
  qup=$(python3 -c "print($up*$qlimit/$limit)")
  row() { # label rx|tx reference command...
    local label=$1 key=$2 ref=$3
    shift 3
    local got
    got=$(tarvik_rate "$key" "$@")
    python3 -c "
g, w, share = map(float, '$got'.split()); r = $ref
print(f'%-8s %-32s %10.2f %10.2f %+7.2f%% %10.2f %7.2f%%' % ('${rate}M', '$label', g, r, (g/r-1)*100, w, share*100))"
  }
  row "get HTTP/1.1" rx "$down" get -m "$secs" http://10.77.0.1:8080/10G
  row "put HTTP/1.1" tx "$up" put -m "$secs" http://10.77.0.1:8080/ 10G
  row "get HTTPS/1.1" rx "$down" get -m "$secs" -k https://10.77.0.1:8443/10G
  row "put HTTPS/1.1" tx "$up" put -m "$secs" -k https://10.77.0.1:8443/ 10G
  row "get h2c" rx "$down" get -h2c -m "$secs" http://10.77.0.1:8081/10G
  row "put h2c" tx "$up" put -h2c -m "$secs" http://10.77.0.1:8081/ 10G
  row "get HTTP/2 TLS" rx "$down" get -http2 -k -m "$secs" https://10.77.0.1:8443/10G
  row "put HTTP/2 TLS" tx "$up" put -http2 -k -m "$secs" https://10.77.0.1:8443/ 10G
  row "get HTTP/3 (vs iperf3 x QUIC)" rx "$qdown" get -http3 -k -m "$secs" https://10.77.0.1:8444/10G
  row "put HTTP/3 (vs iperf3 x QUIC)" tx "$qup" put -http3 -k -m "$secs" https://10.77.0.1:8444/ 10G
  row "get tcp" rx "$down" get -m "$secs" -size 10G tcp://10.77.0.1:9000/
  row "put tcp" tx "$up" put -m "$secs" tcp://10.77.0.1:9000/ 10G
  row "get quic (vs iperf3 x QUIC)" rx "$qdown" get -k -m "$secs" -size 10G quic://10.77.0.1:9001/
  row "put quic (vs iperf3 x QUIC)" tx "$qup" put -k -m "$secs" quic://10.77.0.1:9001/ 10G
  row "get quic2 (vs iperf3 x QUIC)" rx "$qdown" get -k -m "$secs" -size 10G quic2://10.77.0.1:9002/
  row "put quic2 (vs iperf3 x QUIC)" tx "$qup" put -k -m "$secs" quic2://10.77.0.1:9002/ 10G
done
