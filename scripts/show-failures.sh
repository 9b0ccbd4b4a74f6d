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
  awk -v n="$name" '
    { t = "Testing: " n }
    !on && length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { on = 1 }
    on { print }
    on && index($0, "\"" n "\" end time") { exit }' "$log" | tail -n 60
done < "$failed"
