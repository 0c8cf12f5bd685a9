#!/usr/bin/env bash
# Regenerates docs/ui.png (and docs/ui-dark.png), the README's pictures of
# the web interface, from a real `tarvik ui` in headless Chromium.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target tarvik >/dev/null
mkdir -p "$root/docs"
export TARVIK_BIN="$build/cmd/tarvik/tarvik"
node "$root/tests/browser/ui-screenshot.js" "$root/docs/ui.png" light
node "$root/tests/browser/ui-screenshot.js" "$root/docs/ui-dark.png" dark
