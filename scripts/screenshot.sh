#!/usr/bin/env bash
# Regenerates docs/report.png (and docs/report-dark.png): a report page of
# a real local run, drawn by the browser tests' headless Chromium. Needs a
# build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TARVIK_BIN="${TARVIK_BIN:-${BUILD_DIR:-$root/build}/cmd/tarvik/tarvik}"
node "$root/tests/browser/screenshot.js" "$root/docs/report.png" light
node "$root/tests/browser/screenshot.js" "$root/docs/report-dark.png" dark
