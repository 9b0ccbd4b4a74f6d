#!/usr/bin/env bash
# The VST3 plug-in in Ardour 7, headless: one Lua session process adds it to a track, sets
# "Output Level" to 0.25, saves and closes; a second one reopens the session and reads the
# value back. With a second bundle (a plain VST3 plug-in of another maker) the saved state
# then gets a Plugin Host node playing it, the session is opened and saved once more, and
# the node must have reported the plug-in's name: Quillvane hosts a plug-in inside Ardour.
# Exits 77 (skipped) when Ardour is not installed.
#   tests/vst3/ardour-session.sh [path/to/QuillvaneGuitar.vst3 [path/to/Other.vst3 name]]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bundle="$(cd "${1:-$here/../../build/release/vst3/QuillvaneGuitar.vst3}" && pwd)"
hosted="${2:-}"
hosted_name="${3:-}"
lua="$(command -v ardour7-lua || true)"
scanner=/usr/lib/ardour7/ardour-vst3-scanner
if [ -z "$lua" ] || [ ! -x "$scanner" ]; then
  echo "ardour-session: skipped: Ardour 7 (Debian package ardour) is not installed"
  exit 77
fi

# Without a display a JUCE plug-in (the hosted one) still tries ":0", where another test's
# virtual display may come and go: the session runs in namespaces of its own, where no
# display socket is (a private /tmp/.X11-unix, no shared abstract sockets). Where namespaces
# are refused it runs as the machine has it.
if [ "${QV_ARDOUR_ISOLATED:-}" != 1 ]; then
  isolate=(unshare --net --mount)
  [ "$(id -u)" -eq 0 ] || isolate=(unshare --user --map-root-user --net --mount)
  hide='mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix'
  if "${isolate[@]}" sh -c "$hide" 2>/dev/null; then
    QV_ARDOUR_ISOLATED=1 exec "${isolate[@]}" sh -c "$hide && exec \"\$0\" \"\$@\"" bash "$0" "$@"
  fi
  echo "ardour-session: no private namespace here; the session sees the machine's displays"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
# Headless, without any display: the plug-in opens none until its editor is asked for.
unset DISPLAY
mkdir -p "$HOME/.vst3"
ln -s "$bundle" "$HOME/.vst3/QuillvaneGuitar.vst3"
# Ardour finds VST3 plug-ins through its scan cache; its scanner needs Ardour's libraries.
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q -f "$HOME/.vst3/QuillvaneGuitar.vst3"
run_phase() {
  local phase="$1"
  set +e
  QV_SESSION_DIR="$work/session" QV_PHASE="$phase" timeout 120 "$lua" "$here/ardour-session.lua" >"$work/$phase.log" 2>&1
  local rc=$?
  set -e
  grep '^ardour-session:' "$work/$phase.log" || true
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && echo "ardour-session: FAIL the $phase phase did not finish within 120 s"
    tail -n 20 "$work/$phase.log"
    exit 1
  fi
}
run_phase save
run_phase load
[ -n "$hosted" ] || exit 0
python3 "$here/ardour-state.py" add-hosted "$work/session/quillvane.ardour" "$(cd "$hosted" && pwd)"
run_phase resave
reported="$(python3 "$here/ardour-state.py" hosted-name "$work/session/quillvane.ardour")"
echo "ardour-session: the Plugin Host node reports \"$reported\""
if [ "$reported" != "$hosted_name" ]; then
  echo "ardour-session: FAIL expected \"$hosted_name\""
  exit 1
fi
echo "ardour-session: PASS (hosted)"
exit 0
