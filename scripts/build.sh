#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
# TONEWELL_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/common.sh"
dir="${1:-$root/build/release}"
shift || true
name="$(basename "$dir")"
timed "$name configure" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror_args[@]}" "$@" >/dev/null
targets=()
for t in ${TONEWELL_TARGETS:-}; do targets+=(--target "$t"); done
timed "$name build" cmake --build "$dir" -j "$jobs" "${targets[@]}"
