#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a
# Debian 12 machine, then fetches the npm web assets. Idempotent and quiet
# when everything is already present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libnghttp3-dev libgnutls28-dev libc-ares-dev libgoogle-perftools-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  # peers used by the end-to-end tests and the benchmarks
  curl nginx wrk nghttp2-client nghttp2-server ngtcp2-client ngtcp2-server
  openssl iperf3 socat python3 iproute2 procps iputils-ping
  # the report's and the stream's published schemas are checked with it
  python3-jsonschema
  # the cipher probe's end-to-end tests compare against it
  sslscan
  # the Debian package (cpack, dpkg-shlibdeps) and its test: lintian, the
  # manual page reader, systemd-analyze
  dpkg-dev file lintian man-db systemd
  # scrapes `server -metrics` in the monitoring test
  prometheus
  # scripts/fuzz.sh (libFuzzer)
  clang libclang-rt-dev
  # web assets; the browser tests drive Debian's chromium headless
  nodejs npm chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  # node and npm may come from another source than Debian: accept them as they are
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# nginx, iperf3 and prometheus may start services on install; the tests start their own
# instances on system-chosen ports, so the packaged ones are not needed.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# web/: ECharts and jQuery built into the program; web/ui/: esbuild, which
# bundles the web interface at build time; tests/browser/: the
# browser tests' driver (playwright-core, pointed at the system's chromium).
for dir in "$root/web" "$root/web/ui" "$root/tests/browser"; do
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    echo "setup: fetching npm packages of ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
