#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the main program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release"
demo="$root/build/release/tools/quillvane-graph-demo"
if [ -x "$demo" ]; then
  exec "$demo" "$@"
fi
echo "run: built; no runnable program yet"
