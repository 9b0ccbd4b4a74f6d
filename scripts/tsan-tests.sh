#!/usr/bin/env bash
# Builds the threaded test suites with ThreadSanitizer and runs them.
# Usage: scripts/tsan-tests.sh [--build-only|--test-only] [build-dir]
#   (default build/tsan; TSAN_BUILD_DIR also works). The whole test run builds this tree
#   while the tree before it runs its tests, then runs these: hence the two halves.
#
# TSan of GCC 12 cannot map its shadow memory when the kernel randomises mmap with
# more than 28 bits (vm.mmap_rnd_bits); the tests then die with "unexpected memory
# mapping". In that case they, and the build, whose test discovery runs every test binary,
# run under `setarch -R` (no address randomisation for that process tree), which needs no
# root and changes nothing system-wide.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/common.sh"
phase=all
case "${1:-}" in
  --build-only) phase=build; shift ;;
  --test-only) phase=test; shift ;;
esac
dir="${1:-${TSAN_BUILD_DIR:-$root/build/tsan}}"

# The threaded suites: each binary runs whole (every test is labelled with its binary). Only
# they and what they link are built.
targets=(workers_tests engine_tests mixer_tests composite_tests controller_tests wasm_runtime_test custom_effects_test)
label="^($(IFS='|'; echo "${targets[*]}"))\$"

runner=("${sanitizer_runner[@]}")
[ ${#runner[@]} -eq 0 ] || echo "tsan-tests: building and running under setarch -R (kernel mmap randomisation too wide for TSan)"

if [ "$phase" != test ]; then
  timed "tsan configure" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONEWELL_SANITIZE=thread -DTONEWELL_BUILD_BENCHMARKS=OFF "${werror_args[@]}" >/dev/null
  timed "tsan build" "${runner[@]}" cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
fi
[ "$phase" != build ] || exit 0

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

# Probe: does a TSan binary start on this kernel as it is?
probe="$dir/tests/workers/workers_tests"
if [ ${#runner[@]} -eq 0 ] && ! "$probe" --gtest_list_tests >/dev/null 2>"$dir/tsan-probe.log"; then
  if grep -q "unexpected memory mapping\|FATAL: ThreadSanitizer" "$dir/tsan-probe.log" \
     && setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "tsan-tests: running under setarch -R (kernel mmap randomisation too wide for TSan)"
    runner=(setarch "$(uname -m)" -R)
  else
    cat "$dir/tsan-probe.log" >&2
    echo "tsan-tests: a TSan test binary does not start" >&2
    exit 1
  fi
fi

if ! timed "tsan test" "${runner[@]}" ctest --test-dir "$dir" -L "$label" -j "$test_jobs" --output-on-failure \
  --timeout 300 --no-tests=error; then
  "$root/scripts/show-failures.sh" "$dir"
  exit 1
fi
