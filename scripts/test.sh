#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs CTest in the
# release tree, the ThreadSanitizer tree (threaded suites), a brief fuzzing run, and
# last the AddressSanitizer + UndefinedBehaviorSanitizer tree (all suites).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${TONEWELL_JOBS:-$(nproc)}"
# Sanitizer test processes take up to about 1.5 GB each: no more at once than three quarters
# of memory holds (at two thirds, fifteen of them filled 23 GB and one was killed).
mem_gb=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
test_jobs=$(( mem_gb / 2 ))
[ "$test_jobs" -ge 1 ] || test_jobs=1
[ "$test_jobs" -le "$jobs" ] || test_jobs=$jobs

"$root/scripts/setup.sh"

# GCC 12's sanitizer runtimes now and then meet their own shadow memory when the kernel
# randomises mmap with more than 28 bits; their test processes then run under `setarch -R`
# (no address randomisation for that process tree only, no root needed). The build too: the
# test discovery runs every test binary while the tree builds.
sanitizer_runner=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
if [ "$rnd_bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  sanitizer_runner=(setarch "$(uname -m)" -R)
fi

run_tree() {
  local name="$1"; shift
  local dir="$root/build/$name"
  local runner=()
  [ "$name" = release ] || runner=("${sanitizer_runner[@]}")
  echo "== $name: build"
  "${runner[@]}" "$root/scripts/build.sh" "$dir" "$@"
  echo "== $name: built, $(du -sh "$dir" | cut -f1) here, $(df -h --output=avail "$root" | tail -1 | tr -d ' ') left on the disk"
  echo "== $name: test${runner:+ (under ${runner[*]})}"
  if ! (cd "$dir" && "${runner[@]}" ctest --output-on-failure -j "$test_jobs" --timeout 600 --no-tests=error); then
    "$root/scripts/show-failures.sh" "$dir"
    return 1
  fi
}

run_tree release
"$root/scripts/extra-tests.sh"
# The ASan tree needs about 7 GB. On a short disk the trees that have passed make room: they
# are built again, mostly from the compiler cache, next time.
free_gb=$(df -BG --output=avail "$root" | tail -1 | tr -dc '0-9')
if [ "${free_gb:-0}" -lt 12 ]; then
  echo "== only ${free_gb} GB left on the disk: removing the release, TSan and fuzzing trees, which passed"
  rm -rf "$root/build/release" "$root/build/tsan" "$root/build/fuzz"
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/support/lsan-suppressions.txt:print_suppressions=0" \
  run_tree asan -DTONEWELL_SANITIZE=address,undefined -DTONEWELL_BUILD_BENCHMARKS=OFF
