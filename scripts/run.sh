#!/usr/bin/env bash
# Sets up, builds and runs the main job: a local measurement.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tarvik
"$build/cmd/tarvik/tarvik" -version
# What the tool is for: every protocol measured on this machine, one after
# the other (each preset is a server and a client in one process), 2 GB
# downloads, one table per protocol.
"$build/cmd/tarvik/tarvik" -nocolor bench -s 2g h1cg then bench -s 2g h2cg then bench -s 2g h1g \
  then bench -s 2g h2g then bench -s 2g h3g then bench -s 2g tg then bench -s 2g tsg \
  then bench -s 2g qg then bench -s 2g qgg
