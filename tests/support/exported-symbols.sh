#!/usr/bin/env bash
# Usage: exported-symbols.sh <loadable module> <symbol>...
# Passes when the module's dynamic symbol table defines exactly the given symbols: a plug-in
# exports its entry points and nothing else, so a host's own libraries (or another plug-in's
# copy of the same code) can never be bound to ours, nor ours to theirs.
set -euo pipefail
module="$1"; shift
# Bound symbols only: GNU ld's link-time optimisation leaves some symbols the version script
# made local in the dynamic table, where no one can bind to them.
actual=$(readelf --dyn-syms -W "$module" | awk '$5 != "LOCAL" && $7 != "UND" && $8 != "" && $1 ~ /^[0-9]+:$/ {print $8}' \
  | sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "$module exports:"
  echo "$actual" | sed 's/^/  /'
  echo "where only these were expected:"
  echo "$expected" | sed 's/^/  /'
  exit 1
fi
echo "$module exports only: $(echo $expected)"
