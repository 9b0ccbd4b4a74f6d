#!/usr/bin/env bash
# Opens the VST3 plug-in's editor inside Ardour 7 (a GTK 2 host) under a private virtual
# display and saves a screenshot of it. Everything runs in a throw-away HOME: a session is
# created headless, a track with Quillvane Guitar is added through Ardour's Lua interpreter,
# Ardour's GUI opens the session on its silent "None (Dummy)" audio engine, the mixer strip's
# plug-in entry is double-clicked, and the script waits for the page to be painted.
#
# Usage: scripts/ardour-editor.sh [build-dir] [screenshot.png]
# Needs only what scripts/setup.sh installs (ardour, xvfb, xdotool, x11-apps, netpbm).
# Exit code 0 when the page was painted into Ardour's plug-in window.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
shot="${2:-$build/artefacts/ardour-editor.png}"
bundle="$build/vst3/QuillvaneGuitar.vst3"

for tool in ardour ardour7-new_session ardour7-lua Xvfb xdotool xwd xwdtopnm pnmtopng python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ardour-editor: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done
[ -f "$bundle/Contents/x86_64-linux/QuillvaneGuitar.so" ] || { echo "ardour-editor: no $bundle; build first" >&2; exit 2; }

work="$(mktemp -d /tmp/ardour-editor-XXXXXX)"
xvfb_pid=""
ardour_pid=""
cleanup() {
  [ -n "$ardour_pid" ] && kill -KILL "$ardour_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private user: nothing of the caller's Ardour, plug-ins or Quillvane data is read or written.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$work/run" VST3_PATH="$HOME/.vst3"
unset LD_PRELOAD
mkdir -p "$VST3_PATH" "$XDG_CONFIG_HOME/ardour7" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp -r "$bundle" "$VST3_PATH/"
# Ardour trusts its plug-in index only when it is newer than the bundle; an old bundle date
# keeps the index made below valid whatever the clock's sub-second part.
find "$VST3_PATH" -exec touch -h -d "2020-01-01 00:00:00" {} +

# The virtual display, 1920x1080.
exec {fd}<> <(:)
# -noreset: by default the server resets when its last client leaves and refuses whoever
# connects meanwhile.
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
disown "$xvfb_pid"
read -r -t 20 -u "$fd" number || { echo "ardour-editor: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"

log() { echo "ardour-editor: $*"; }

# Ardour's plug-in index for the bundle (its scanner loads the plug-in once, without editor).
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -v -f "$VST3_PATH/QuillvaneGuitar.vst3" \
  >"$work/scan.log" 2>&1 || { echo "ardour-editor: Ardour could not index the plug-in" >&2; tail -n 20 "$work/scan.log" >&2; exit 1; }

# The session and the track with the plug-in, headless.
ardour7-new_session -s 48000 "$work/session" Quill >/dev/null 2>&1
cat > "$work/add-plugin.lua" <<EOF
backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
assert(AudioEngine:start(false) == 0, "no audio engine")
Session = load_session("$work/session", "Quill")
assert(Session, "the session did not load")
local track = Session:new_audio_track(1, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, "Quillvane Guitar", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Ardour does not know Quillvane Guitar")
assert(track:add_processor_by_index(plugin, 0, nil, true), "the plug-in was not added")
Session:save_state("", false, false, false, false, false)
print("plug-in added")
close_session()
EOF
ardour7-lua "$work/add-plugin.lua" >"$work/lua.log" 2>&1 || true
grep -q "plug-in added" "$work/lua.log" || {
  echo "ardour-editor: could not add the plug-in" >&2
  tail -n 20 "$work/lua.log" "$work/scan.log" >&2
  exit 1
}
log "session with Quillvane Guitar on a track"

# First start done already, the silent engine shown and started without asking.
touch "$XDG_CONFIG_HOME/ardour7/.a7"
cat > "$XDG_CONFIG_HOME/ardour7/config" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device=""
               sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0"
               lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
EOF

ardour -n -a "$work/session/Quill.ardour" >"$work/ardour.log" 2>&1 &
ardour_pid=$!
disown "$ardour_pid"

wait_for_window() { # name pattern, seconds
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && return 0
    kill -0 "$ardour_pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
wait_for_window "Quill - Ardour" 90 || {
  echo "ardour-editor: Ardour's window did not open" >&2
  tail -n 20 "$work/ardour.log" >&2
  exit 1
}
sleep 3
# A session saved by the headless run may make Ardour say the device changed: confirm it.
xdotool key Return
sleep 1
log "Ardour is up"

# The mixer, then a double click on the first plug-in entry of the first strip (found by the
# green enable light at its left).
xdotool key alt+m
sleep 3
locate_entry() {
  xwd -root -silent | xwdtopnm 2>/dev/null | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    start = pos
    while not data[pos:pos + 1].isspace(): pos += 1
    fields.append(data[start:pos])
pos += 1
width, size = int(fields[1]), 2 if int(fields[3]) > 255 else 1
def pixel(x, y):
    i = pos + 3 * size * (y * width + x)
    return [data[i + k * size] for k in range(3)]
for y in range(100, 600):
    for x in range(200, 420):
        r, g, b = pixel(x, y)
        if g > 180 and r < 100 and b < 120:
            print(x + 50, y)
            sys.exit(0)
sys.exit(1)'
}
entry="$(locate_entry)" || { echo "ardour-editor: no plug-in entry in the mixer strip" >&2; exit 1; }
read -r ex ey <<<"$entry"
xdotool mousemove "$ex" "$ey" click --repeat 2 --delay 80 1
log "opened the plug-in's editor (double click at $ex,$ey)"

startup_log="$XDG_DATA_HOME/Quillvane Guitar/logs/quillvane-startup.log"
end=$((SECONDS + 60))
until grep -q "\[Editor\] ready to show after" "$startup_log" 2>/dev/null; do
  [ $SECONDS -lt $end ] || { echo "ardour-editor: the editor's page never became ready" >&2; tail -n 20 "$startup_log" >&2 || true; exit 1; }
  kill -0 "$ardour_pid" 2>/dev/null || { echo "ardour-editor: Ardour ended" >&2; tail -n 20 "$work/ardour.log" >&2; exit 1; }
  sleep 0.5
done
sleep 3
mkdir -p "$(dirname "$shot")"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shot"
log "screenshot: $shot"

# The page's panels (#1a1a22) on screen mean the page itself is painted.
if xwd -root -silent | xwdtopnm 2>/dev/null | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    start = pos
    while not data[pos:pos + 1].isspace(): pos += 1
    fields.append(data[start:pos])
pos += 1
size = 2 if int(fields[3]) > 255 else 1
pixels = data[pos:]
step = 3 * size
panel = sum(1 for i in range(0, len(pixels) - step, step * 7)
            if (pixels[i], pixels[i + size], pixels[i + 2 * size]) == (0x1a, 0x1a, 0x22))
sys.exit(0 if panel > 1000 else 1)'; then
  log "the page is painted in Ardour's plug-in window"
else
  echo "ardour-editor: the editor opened but the page is not painted" >&2
  exit 1
fi
if grep -q "GTK+ 2.x symbols detected" "$work/ardour.log"; then
  echo "ardour-editor: GTK 3 met GTK 2 in Ardour's process" >&2
  exit 1
fi

# Killed like a crashing host, Ardour takes the web view program along.
helper="$(pgrep -P "$(pgrep -P "$ardour_pid" -f ardour-7 || echo "$ardour_pid")" quillvane-webv || true)"
[ -n "$helper" ] || helper="$(pgrep -f "$VST3_PATH/QuillvaneGuitar.vst3/Contents/x86_64-linux/quillvane-webview" || true)"
[ -n "$helper" ] || { echo "ardour-editor: no web view program found under Ardour" >&2; exit 1; }
pkill -KILL -P "$ardour_pid" 2>/dev/null || true
kill -KILL "$ardour_pid" 2>/dev/null || true
ardour_pid=""
sleep 2
state="$(ps -o stat= -p "$helper" 2>/dev/null || true)"
case "$state" in
  ""|Z*) log "the web view program ended with Ardour" ;;
  *) echo "ardour-editor: the web view program ($helper) outlived Ardour by 2 s" >&2; exit 1 ;;
esac
