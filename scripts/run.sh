#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the standalone program. Without a
# display it runs under a virtual one (xvfb-run), which it says first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release"
program="$root/build/release/standalone/quillvane-guitar"
if [ ! -x "$program" ]; then
  echo "run: built, but $program is missing" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (\$DISPLAY is empty); starting under a virtual X display with xvfb-run"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$@"
fi
exec "$program" "$@"
