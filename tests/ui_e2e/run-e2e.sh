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
# One install of the lock file's packages serves every scenario of the tree: the first
# scenario to start installs it (in the folder above the work folders), the others wait for
# it under the same lock.
modules_home="$(dirname "$work")/e2e-node"
mkdir -p "$modules_home"
if ! flock "$modules_home/.lock" bash -c '
  set -e
  if ! cmp -s "$1/package-lock.json" "$2/package-lock.json" || [ ! -d "$2/node_modules/playwright-core" ]; then
    rm -rf "$2/node_modules"
    cp "$1/package.json" "$1/package-lock.json" "$2/"
    cd "$2" && npm ci --no-audit --no-fund --ignore-scripts
  fi' _ "$here" "$modules_home"; then
  echo "npm ci failed"
  exit 1
fi

# setsid: the test, the harness and the browser share one new process group.
setsid env QUILLVANE_E2E_HARNESS="$harness" QUILLVANE_E2E_RESOURCE_ROOT="$source_root" \
  QUILLVANE_E2E_WORK="$work" QUILLVANE_E2E_MODULES="$modules_home/node_modules" QUILLVANE_CHROMIUM="$chromium" \
  node "$here/$scenario" &
pid=$!
wait "$pid"
rc=$?
kill -TERM -- "-$pid" 2>/dev/null
sleep 0.5
kill -KILL -- "-$pid" 2>/dev/null
exit "$rc"
