#!/usr/bin/env bash
# Usage: scripts/test-output.sh <build-dir> <test name>
# Prints what the named test wrote in the tree's last CTest run (LastTest.log).
set -euo pipefail
awk -v n="$2" '
  { t = "Testing: " n }
  !on && length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { on = 1 }
  on { print }
  on && index($0, "\"" n "\" end time") { exit }' "$1/Testing/Temporary/LastTest.log"
