#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (unit, end-to-end, peers).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 "$@"

# The test of streams reset as their deadlines fire, the lifetime tests
# of the base helpers and the QUIC server on several loops (its endings),
# again under AddressSanitizer: a second, small build of only their targets
# and what they link.
asan="${ASAN_BUILD_DIR:-$root/build-asan}"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$asan" -j"$(nproc)" --target http_deadline_reset_test base_core_test quic_loops_test
"$asan/tests/http/http_deadline_reset_test"
"$asan/tests/base/base_core_test"
# Leaks are not checked there: a loop destroyed with connections still open
# (as at exit) leaves each endpoint and its connections holding each other.
ASAN_OPTIONS=detect_leaks=0 "$asan/tests/quic/quic_loops_test"
