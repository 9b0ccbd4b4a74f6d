#!/usr/bin/env bash
# Usage: tests/support/module-tls-alignment.sh <module>...
# Fails when a loadable module's thread-locals are aligned to 16 bytes or less, which the leak
# checker can misread at exit (platform/LeakCheckTlsAlignment.cpp says how). A module without
# thread-locals has nothing to misread.
set -euo pipefail
status=0
for module in "$@"; do
  align=$(readelf -lW "$module" | awk '$1 == "TLS" {print $NF}')
  if [ -z "$align" ]; then
    echo "$module: no thread-locals"
  elif (( align < 32 )); then
    echo "FAIL $module: thread-locals aligned to $align bytes"
    status=1
  else
    echo "$module: thread-locals aligned to $align bytes"
  fi
done
exit "$status"
