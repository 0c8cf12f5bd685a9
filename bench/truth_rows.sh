# Sourced by the scripts that print a table from the "row|" lines of a
# truth test: `truth_rows NAME GTEST-OPTIONS...` runs
# build/tests/truth/truth_NAME_test ROUNDS times (1 by default) as root and
# leaves its rows in the file $out, removed at exit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
truth_rows() {
  local test="$build/tests/truth/truth_$1_test"
  shift
  ((EUID == 0)) || { echo "needs root (network namespaces)" >&2; exit 1; }
  [[ -x $test ]] || { echo "missing $test: build the tests first" >&2; exit 1; }
  out="$(mktemp)"
  trap 'rm -f "$out"' EXIT
  for ((i = 0; i < ${ROUNDS:-1}; i++)); do
    TARVIK_BIN="${TARVIK_BIN:-$build/cmd/tarvik/tarvik}" "$test" "$@" | grep '^row|' >>"$out" || true
  done
}
