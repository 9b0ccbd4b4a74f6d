#!/usr/bin/env bash
# Usage: scripts/show-failures.sh <build-dir>
# Prints the output of each test that failed in the tree's last CTest run once more, so a
# reader of the log's tail sees why, not only which.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
failed="$1/Testing/Temporary/LastTestsFailed.log"
[ -f "$log" ] && [ -f "$failed" ] || exit 0
while IFS= read -r line; do
  name="${line#*:}"
  echo "== failed: $name"
  "$(dirname "$0")/test-output.sh" "$1" "$name" | tail -n 60
done < "$failed"
