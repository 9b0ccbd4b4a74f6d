#!/usr/bin/env bash
# Runs a test program under a fresh virtual display, in a new process group (the browser's
# child processes join it), and ends that whole group afterwards.
set -uo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is missing (Debian package xvfb)" >&2
  exit 1
fi
setsid xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@" &
pid=$!
wait "$pid"
rc=$?
kill -TERM -- "-$pid" 2>/dev/null
exit "$rc"
