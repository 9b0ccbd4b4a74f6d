-- Run by ardour_render_test.py inside ardour7-lua, once per phase, each in its own process,
-- on a session ardour7-new_session made (48 kHz):
-- "record" adds a track with QV_INPUTS inputs (1: the usual mono guitar track, 2: stereo)
-- and two outputs, puts the plug-in on it, records a take of QV_SECONDS seconds on the
-- silent Dummy engine (the caller then replaces the take's files with its clip: Lua cannot
-- import a file), saves and closes; "set-level" reopens the session, sets the plug-in's
-- "Output Level" to QV_LEVEL and saves it.
-- Arguments come through the environment: QV_SESSION_DIR, QV_SESSION_NAME, QV_PHASE,
-- QV_INPUTS, QV_SECONDS, QV_LEVEL. Lines for the caller start with "ardour-render:".
local dir = os.getenv("QV_SESSION_DIR")
local name = os.getenv("QV_SESSION_NAME")
local phase = os.getenv("QV_PHASE")

local function fail(why) print("ardour-render: FAIL " .. why); os.exit(1) end

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
if AudioEngine:start(false) ~= 0 then fail("the Dummy engine did not start") end

local s = load_session(dir, name)
if s == nil then fail("the session did not load") end

local plugin = dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "ardour-plugin.lua")

if phase == "record" then
  local inputs = tonumber(os.getenv("QV_INPUTS"))
  local seconds = tonumber(os.getenv("QV_SECONDS"))
  local track = s:new_audio_track(inputs, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                  ARDOUR.TrackMode.Normal, true):front()
  local proc = ARDOUR.LuaAPI.new_plugin(s, "Quillvane Guitar", ARDOUR.PluginType.VST3, "")
  if proc:isnil() then fail("Ardour does not know Quillvane Guitar") end
  if not track:add_processor_by_index(proc, 0, nil, true) then fail("the plug-in was not added") end
  track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
  s:maybe_enable_record(false)
  s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
  s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(500000)
  -- An engine cycle missed while recording may leave an empty region beside the take.
  local regions = 0
  for r in track:playlist():region_list():iter() do
    if r:length():samples() > 0 then
      regions = regions + 1
      print(string.format("ardour-render: took %d samples on %d channel(s) at %d",
                          r:length():samples(), r:to_audioregion():n_channels(), r:position():samples()))
    end
  end
  if regions ~= 1 then fail("the take made " .. regions .. " regions") end
elseif phase == "set-level" then
  local route = s:route_by_name("Guitar")
  if route:isnil() then fail("the track is gone") end
  local proc = route:nth_plugin(0)
  if proc:isnil() then fail("the plug-in is gone") end
  local _, value = plugin.set_output_level(proc, tonumber(os.getenv("QV_LEVEL")), fail)
  print(string.format("ardour-render: Output Level = %.3f", value))
else
  fail("unknown phase " .. tostring(phase))
end
s:save_state("", false, false, false, false, false)
close_session()
print("ardour-render: saved")
os.exit(0)
