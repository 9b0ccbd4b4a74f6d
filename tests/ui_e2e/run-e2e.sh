#!/usr/bin/env bash
# CTest entry of the browser test: skips (exit 77) only when node or Chromium is missing;
# installs playwright-core from the lock file into the build tree; runs the test in a
# process group of its own and ends the whole group afterwards.
# Arguments: <harness program> <source root> <work folder in the build tree> [scenario .mjs]
set -uo pipefail
harness="$1"; source_root="$2"; work="$3"; scenario="${4:-page-drives-controller.e2e.mjs}"
here="$(cd "$(dirname "$0")" && pwd)"
chromium="${QUILLVANE_CHROMIUM:-/usr/bin/chromium}"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIP: node/npm not installed (Debian packages nodejs, npm); browser test not run"
  exit 77
fi
if [ ! -x "$chromium" ]; then
  echo "SKIP: $chromium not found (Debian package chromium); browser test not run"
  exit 77
fi

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts) || { echo "npm ci failed"; exit 1; }
fi

# setsid: the test, the harness and the browser share one new process group.
setsid env QUILLVANE_E2E_HARNESS="$harness" QUILLVANE_E2E_RESOURCE_ROOT="$source_root" \
  QUILLVANE_E2E_WORK="$work" QUILLVANE_E2E_MODULES="$work/node_modules" QUILLVANE_CHROMIUM="$chromium" \
  node "$here/$scenario" &
pid=$!
wait "$pid"
rc=$?
kill -TERM -- "-$pid" 2>/dev/null
sleep 0.5
kill -KILL -- "-$pid" 2>/dev/null
exit "$rc"
