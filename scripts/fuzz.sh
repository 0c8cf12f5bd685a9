#!/usr/bin/env bash
# Fuzzes the layer-4 request reader (tests/fuzz/l4_message_fuzz.cpp) with
# libFuzzer for a while: builds the target with Debian's clang (the address
# sanitizer and the signed-overflow and shift checks; clang 14 cannot build
# the coroutines with the whole undefined-behaviour sanitizer beside
# libFuzzer), seeds it with valid requests, and runs it. Not part of CI.
#
#   bash scripts/fuzz.sh            # 60 seconds
#   SECONDS_TO_RUN=600 bash scripts/fuzz.sh
#
# Needs clang and libclang-rt-dev (scripts/setup.sh installs them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${FUZZ_DIR:-$root/build/fuzz}"
seconds="${SECONDS_TO_RUN:-60}"
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,signed-integer-overflow,shift -fno-sanitize-recover=all \
  -DBOOST_ASIO_NO_DEPRECATED -I"$root/lib" -I"$root" \
  "$root/tests/fuzz/l4_message_fuzz.cpp" "$root/tarvik/l4/message.cpp" \
  "$root/lib/base/error.cpp" "$root/lib/base/text.cpp" \
  -o "$out/l4_message_fuzz" -lpthread

# Seeds: requests as the client writes them (the first byte picks the read
# size), one with an unknown field, one cut short.
python3 - "$out/corpus" <<'PY'
import sys
d = sys.argv[1]

def uint(u):
    if u < 128: return bytes([u])
    b = u.to_bytes((u.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b
def sint(i): return uint(i << 1 if i >= 0 else ((-i - 1) << 1) | 1)
def s(t): return uint(len(t)) + t
def msg(body): return uint(len(body)) + body
def definition(fields):
    body = sint(-64) + b"\x03\x01\x01" + s(b"L4Message") + b"\x01" + sint(64) + b"\x00\x01" + uint(len(fields))
    for name, typ in fields: body += b"\x01" + s(name) + b"\x01" + sint(typ) + b"\x00"
    return msg(body + b"\x00\x00")
std = [(b"Cookie", 6), (b"Size", 2), (b"Command", 6)]
cookie = b"TARVIK-COOKIE-1"
seeds = {
    "get": definition(std) + msg(sint(64) + b"\x01" + s(cookie) + b"\x01" + sint(1000) + b"\x01" + s(b"GET") + b"\x00"),
    "put": definition(std) + msg(sint(64) + b"\x01" + s(cookie) + b"\x01" + sint(10**10) + b"\x01" + s(b"PUT") + b"\x00") + b"payload",
    "extra": definition([(b"Note", 6)] + std) + msg(sint(64) + b"\x01" + s(b"hi") + b"\x01" + s(cookie) + b"\x02" + s(b"GET") + b"\x00"),
    "short": definition(std)[:30],
}
for i, (name, data) in enumerate(seeds.items()):
    open(f"{d}/{name}", "wb").write(bytes([i * 3]) + data)
PY

"$out/l4_message_fuzz" -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 "$out/corpus"
