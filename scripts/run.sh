#!/usr/bin/env bash
# Sets up, builds and runs the main job: a local measurement.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
"$build/cmd/tarvik/tarvik" -version
# A real measurement on this machine: a speed-test server and two parallel
# downloads of 1 GiB from it, in one process, reported as a table.
"$build/cmd/tarvik/tarvik" server -id s1 get -n 2 tarvik://s1/1G
