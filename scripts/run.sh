#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
"$build/cmd/tarvik/tarvik" -version all
"$build/cmd/tarvik/tarvik" -info
