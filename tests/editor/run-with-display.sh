#!/usr/bin/env bash
# Runs a test program under a fresh virtual display, in a new process group (the browser's
# child processes join it), and ends that whole group and the display afterwards. The server
# picks a free display number itself (-displayfd), so tests started side by side never race
# for one, and what this returns is the test program's own exit status.
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is missing (Debian package xvfb)" >&2
  exit 1
fi
exec {fd}<> <(:)
# -noreset: by default the server resets when its last client leaves and refuses whoever
# connects meanwhile.
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
if ! read -r -t 30 -u "$fd" number; then
  echo "run-with-display: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
DISPLAY=":$number" setsid "$@" &
pid=$!
wait "$pid"
rc=$?
kill -TERM -- "-$pid" 2>/dev/null
kill -TERM "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit "$rc"
