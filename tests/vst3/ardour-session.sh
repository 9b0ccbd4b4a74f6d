#!/usr/bin/env bash
# The VST3 plug-in in Ardour 7, headless: a Lua session adds it to a track, sets
# "Output Level" to 0.25, saves, reloads and reads the value back. Exits 77 (skipped) when
# Ardour is not installed.
#   tests/vst3/ardour-session.sh [path/to/QuillvaneGuitar.vst3]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bundle="$(cd "${1:-$here/../../build/release/vst3/QuillvaneGuitar.vst3}" && pwd)"
lua="$(command -v ardour7-lua || true)"
scanner=/usr/lib/ardour7/ardour-vst3-scanner
if [ -z "$lua" ] || [ ! -x "$scanner" ]; then
  echo "ardour-session: skipped: Ardour 7 (Debian package ardour) is not installed"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$HOME/.vst3"
ln -s "$bundle" "$HOME/.vst3/QuillvaneGuitar.vst3"
# Ardour finds VST3 plug-ins through its scan cache; its scanner needs Ardour's libraries.
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q -f "$HOME/.vst3/QuillvaneGuitar.vst3"
QV_SESSION_DIR="$work/session" timeout 300 "$lua" "$here/ardour-session.lua" 2>&1 | grep '^ardour-session:'
exit "${PIPESTATUS[0]}"
