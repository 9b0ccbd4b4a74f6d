#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a short time
# from the hand-made seed corpus. Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
dir="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTONEWELL_FUZZ=ON -DTONEWELL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" --target nam_model_fuzz -j "${TONEWELL_JOBS:-$(nproc)}"
work="$dir/fuzz-corpus/nam_model_fuzz"
mkdir -p "$work"
cp "$root"/tests/nam/fuzz/corpus/*.json "$work"/
"$dir/tests/nam/nam_model_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$work"
