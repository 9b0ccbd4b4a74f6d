#!/bin/sh
# Freezes the sets named with the tool given into a fresh folder and compares each file with
# the committed one.
# Usage: freeze-matches.sh <freeze_reference_outputs> <folder of the committed files> <set>...
set -u
tool=$1
committed=$2
shift 2
out=$(mktemp -d "${TMPDIR:-/tmp}/freeze-matches.XXXXXX") || exit 1
trap 'rm -rf "$out"' EXIT
"$tool" "$out" "$@" >/dev/null
status=$?
[ "$status" -eq 0 ] || exit "$status"
for set in "$@"; do
  if [ ! -s "$out/$set.frozen" ]; then
    echo "$set.frozen: the tool wrote nothing"
    status=1
  elif ! cmp -s "$out/$set.frozen" "$committed/$set.frozen"; then
    echo "$set.frozen: this build plays other numbers than the committed ones;" \
         "when the sound changed on purpose, freeze them again (tests/reference/README.md)"
    status=1
  fi
done
exit "$status"
