#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs CTest in the
# release tree (every suite, the benchmarks run once each), the AddressSanitizer +
# UndefinedBehaviorSanitizer tree (every suite), the ThreadSanitizer tree (threaded suites)
# and a brief fuzzing run. At the end, pass or fail, it prints the time of each stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/common.sh"

export TONEWELL_STAGE_TIMES="$root/build/stage-times.tsv"
# Every tree here is built with our code's warnings as errors (release, ASan, TSan, fuzz): a
# warning fails the run. A build by hand leaves them warnings.
export TONEWELL_WARNINGS_AS_ERRORS=ON
mkdir -p "$root/build"
: > "$TONEWELL_STAGE_TIMES"
run_start=$SECONDS
print_times() {
  local status=$1
  echo
  echo "== stage times (seconds, $(nproc) cores; * built beside the tests before it)"
  awk -F'\t' '{printf "  %6d  %-20s %s\n", $1, $2, $3}' "$TONEWELL_STAGE_TIMES"
  printf '  %6d  %-20s %s\n' $(( SECONDS - run_start )) "whole run" "$([ "$status" -eq 0 ] && echo ok || echo failed)"
}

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

# While one tree runs its tests, the next tree compiles beside it at the lowest CPU priority:
# the tests come first (their browser and host scenarios mostly wait on real time), and the
# compiler takes what they leave, though the tests still run somewhat slower beside it, as
# cores share their physical cores. Each such build runs in its own process
# group with its output in build/<tree>-build.log, printed when it fails; a failing or
# interrupted run stops it.
background=()
stop_background() {
  local pid
  for pid in "${background[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap 'status=$?; stop_background; print_times $status' EXIT
# build_beside <log> <command...>: starts the command in the background; its pid is in $beside.
# A new session is a new scheduling group where the kernel groups by session (autogroup), and
# such a group shares the CPU with the tests' group as an equal whatever its processes' nice
# values: the group itself is set to the lowest priority.
build_beside() {
  local log="$1"; shift
  TONEWELL_STAGE_NOTE=" *" setsid --wait bash -c \
    '{ [ ! -w /proc/self/autogroup ] || echo 19 > /proc/self/autogroup; } 2>/dev/null; exec nice -n 19 "$@"' _ "$@" \
    > "$log" 2>&1 &
  beside=$!
  background+=("$beside")
}
# await_build <pid> <log> <what>: waits for a build started by build_beside.
await_build() {
  if ! wait "$1"; then
    echo "== $3 failed; the end of its log ($2):"
    tail -n 60 "$2"
    return 1
  fi
  echo "== $3: built"
}

echo "== release: build"
"$root/scripts/build.sh" "$root/build/release"
echo "== release: built, $(du -sh "$root/build/release" | cut -f1) here, $(df -h --output=avail "$root" | tail -1 | tr -d ' ') left on the disk"

asan_build=("${sanitizer_runner[@]}" "$root/scripts/build.sh" "$root/build/asan" -DTONEWELL_SANITIZE=address,undefined
  -DTONEWELL_BUILD_BENCHMARKS=OFF -DTONEWELL_JUCE_FROM="$root/build/release")
# The ASan tree needs about 9 GB. On a short disk it waits for the release tests, and the trees
# that passed make room (they are built again, mostly from the compiler cache, next time); of
# the release tree only the JUCE library the ASan tree links is kept.
free_gb=$(df -BG --output=avail "$root" | tail -1 | tr -dc '0-9')
if [ "${free_gb:-0}" -lt 12 ]; then
  timed "release test" run_tests release
  echo "== only ${free_gb} GB left on the disk: removing most of the release tree, which passed"
  find "$root/build/release" -mindepth 1 -maxdepth 1 ! -name CMakeFiles ! -name 'libtonewell_juce_modules.a' -exec rm -rf {} +
  find "$root/build/release/CMakeFiles" -mindepth 1 -maxdepth 1 ! -name 'tonewell_juce_modules.dir' -exec rm -rf {} +
  echo "== asan: build"
  "${asan_build[@]}"
else
  echo "== asan: build (beside the release tests)"
  build_beside "$root/build/asan-build.log" "${asan_build[@]}"
  timed "release test" run_tests release
  await_build "$beside" "$root/build/asan-build.log" "asan"
fi

echo "== tsan: build (beside the asan tests)"
build_beside "$root/build/tsan-build.log" "$root/scripts/tsan-tests.sh" --build-only
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/support/lsan-suppressions.txt:print_suppressions=0" \
  timed "asan test" run_tests asan "${sanitizer_runner[@]}"
await_build "$beside" "$root/build/tsan-build.log" "tsan"

echo "== fuzz: build (beside the tsan tests)"
build_beside "$root/build/fuzz-build.log" "$root/scripts/fuzz.sh" --build-only
echo "== tsan: test"
"$root/scripts/tsan-tests.sh" --test-only
await_build "$beside" "$root/build/fuzz-build.log" "fuzz"
echo "== fuzz: run"
"$root/scripts/fuzz.sh" --run-only
