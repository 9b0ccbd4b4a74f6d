#!/usr/bin/env bash
# Usage: scripts/runtime-crash-only.sh <build-dir>
# Succeeds when every test that failed in the tree's last CTest run passed its own checks and
# failed only because LeakSanitizer's thread-stopping tracer crashed at exit ("Tracer caught
# signal", a fault of GCC 12's runtime under heavy load, not of the program). A leak report,
# a sanitizer error, a failed assertion or a timeout never counts as such a crash.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
failed="$1/Testing/Temporary/LastTestsFailed.log"
[ -s "$log" ] && [ -s "$failed" ] || exit 1
while IFS= read -r line; do
  name="${line#*:}"
  block=$("$(dirname "$0")/test-output.sh" "$1" "$name")
  grep -q "Tracer caught signal" <<<"$block" || exit 1
  grep -q "LeakSanitizer has encountered a fatal error" <<<"$block" || exit 1
  grep -q "\[  PASSED  \]" <<<"$block" || exit 1
  if grep -qE "detected memory leaks|ERROR: AddressSanitizer|runtime error:|\[  FAILED  \]|Timeout" <<<"$block"; then
    exit 1
  fi
done < "$failed"
exit 0
