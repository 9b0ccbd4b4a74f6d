#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs CTest in the
# release tree (every suite, the benchmarks run once each), the ThreadSanitizer tree (threaded
# suites), a brief fuzzing run, and last the AddressSanitizer + UndefinedBehaviorSanitizer
# tree (every suite). At the end, pass or fail, it prints the time of each stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/common.sh"

export TONEWELL_STAGE_TIMES="$root/build/stage-times.tsv"
mkdir -p "$root/build"
: > "$TONEWELL_STAGE_TIMES"
run_start=$SECONDS
print_times() {
  local status=$?
  echo
  echo "== stage times (seconds, $(nproc) cores)"
  awk -F'\t' '{printf "  %6d  %-18s %s\n", $1, $2, $3}' "$TONEWELL_STAGE_TIMES"
  printf '  %6d  %-18s %s\n' $(( SECONDS - run_start )) "whole run" "$([ $status -eq 0 ] && echo ok || echo failed)"
}
trap print_times EXIT

timed "setup" "$root/scripts/setup.sh"

run_tests() {
  local name="$1"; shift
  local dir="$root/build/$name"
  echo "== $name: test${*:+ (under $*)}"
  if ! (cd "$dir" && "$@" ctest --output-on-failure -j "$test_jobs" --timeout 600 --no-tests=error); then
    "$root/scripts/show-failures.sh" "$dir"
    return 1
  fi
}

echo "== release: build"
"$root/scripts/build.sh" "$root/build/release"
echo "== release: built, $(du -sh "$root/build/release" | cut -f1) here, $(df -h --output=avail "$root" | tail -1 | tr -d ' ') left on the disk"
timed "release test" run_tests release

echo "== tsan"
"$root/scripts/tsan-tests.sh"
echo "== fuzz"
"$root/scripts/fuzz.sh"

# The ASan tree needs about 9 GB. On a short disk the trees that have passed make room (they
# are built again, mostly from the compiler cache, next time); of the release tree only the
# JUCE library the ASan tree links is kept.
free_gb=$(df -BG --output=avail "$root" | tail -1 | tr -dc '0-9')
if [ "${free_gb:-0}" -lt 12 ]; then
  echo "== only ${free_gb} GB left on the disk: removing the TSan and fuzzing trees and most of the release tree, which passed"
  rm -rf "$root/build/tsan" "$root/build/fuzz"
  find "$root/build/release" -mindepth 1 -maxdepth 1 ! -name CMakeFiles ! -name 'libtonewell_juce_modules.a' -exec rm -rf {} +
  find "$root/build/release/CMakeFiles" -mindepth 1 -maxdepth 1 ! -name 'tonewell_juce_modules.dir' -exec rm -rf {} +
fi
echo "== asan: build"
"${sanitizer_runner[@]}" "$root/scripts/build.sh" "$root/build/asan" -DTONEWELL_SANITIZE=address,undefined \
  -DTONEWELL_BUILD_BENCHMARKS=OFF -DTONEWELL_JUCE_FROM="$root/build/release"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/support/lsan-suppressions.txt:print_suppressions=0" \
  timed "asan test" run_tests asan "${sanitizer_runner[@]}"
