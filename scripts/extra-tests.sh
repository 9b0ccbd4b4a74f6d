#!/usr/bin/env bash
# Test trees beyond release and ASan/UBSan: ThreadSanitizer for the threaded suites and
# brief fuzzing runs. Each runs when its script exists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -x "$root/scripts/tsan-tests.sh" ]; then
  echo "== tsan"
  "$root/scripts/tsan-tests.sh"
fi
if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== fuzz"
  "$root/scripts/fuzz.sh"
fi
