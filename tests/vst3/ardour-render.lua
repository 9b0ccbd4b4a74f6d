-- Run by ardour_render_test.py inside ardour7-lua, once per phase, each in its own process,
-- on a session ardour7-new_session made (48 kHz):
-- "record" adds a track with QV_INPUTS inputs (1: the usual mono guitar track, 2: stereo)
-- and two outputs, puts the plug-in on it, records a take of QV_SECONDS seconds on the
-- silent Dummy engine (the caller then replaces the take's files with its clip: Lua cannot
-- import a file), saves and closes; "set-level" reopens the session, sets the plug-in's
-- "Output Level" to QV_LEVEL and saves it; "preset" sets it to QV_LEVEL, saves that as the
-- user preset QV_PRESET in Ardour's own preset list, sets it back to what it read first,
-- loads the preset from the list and saves the session; "bypass" automates the plug-in's
-- Bypass on at QV_BYPASS_ON and off at QV_BYPASS_OFF (samples after the take's start) and
-- saves the session with the lane playing.
-- Arguments come through the environment: QV_SESSION_DIR, QV_SESSION_NAME, QV_PHASE,
-- QV_INPUTS, QV_SECONDS, QV_LEVEL, QV_PRESET, QV_BYPASS_ON, QV_BYPASS_OFF. Lines for the
-- caller start with "ardour-render:".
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
elseif phase == "preset" then
  local route = s:route_by_name("Guitar")
  if route:isnil() then fail("the track is gone") end
  local proc = route:nth_plugin(0)
  if proc:isnil() then fail("the plug-in is gone") end
  local plug = proc:to_insert():plugin(0)
  local index = plugin.output_level_index(plug, fail)
  local before = ARDOUR.LuaAPI.get_processor_param(proc, index, true)
  local _, set = plugin.set_output_level(proc, tonumber(os.getenv("QV_LEVEL")), fail)
  local name = os.getenv("QV_PRESET")
  plug:save_preset(name)
  local _, back = plugin.set_output_level(proc, before, fail)
  print(string.format("ardour-render: Output Level %.3f saved as the preset \"%s\", then set back to %.3f",
                      set, name, back))
  local preset = plug:preset_by_label(name)
  if preset == nil then fail("the preset list has no \"" .. name .. "\"") end
  print("ardour-render: loading the preset")
  if not plug:load_preset(preset) then fail("the preset did not load") end
  ARDOUR.LuaAPI.usleep(300000)
  print(string.format("ardour-render: Output Level = %.3f after the preset loaded",
                      ARDOUR.LuaAPI.get_processor_param(proc, index, true)))
elseif phase == "bypass" then
  local route = s:route_by_name("Guitar")
  if route:isnil() then fail("the track is gone") end
  local proc = route:nth_plugin(0)
  if proc:isnil() then fail("the plug-in is gone") end
  local plug = proc:to_insert():plugin(0)
  local port = -1
  for i = 0, plug:parameter_count() - 1 do
    if plug:parameter_label(i) == "Bypass" then port = i end
  end
  if port < 0 then fail("the plug-in offers Ardour no Bypass") end
  local start = -1
  for r in route:to_track():playlist():region_list():iter() do
    if r:length():samples() > 0 then start = r:position():samples() end
  end
  if start < 0 then fail("the take is gone") end
  local control = proc:to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, port), false)
  if control:isnil() then fail("Bypass has no automation lane") end
  local lane = control:alist()
  local on = start + tonumber(os.getenv("QV_BYPASS_ON"))
  local off = start + tonumber(os.getenv("QV_BYPASS_OFF"))
  lane:add(Temporal.timepos_t(0), 0, false, false)
  lane:add(Temporal.timepos_t(on), 1, false, false)
  lane:add(Temporal.timepos_t(off), 0, false, false)
  control:set_automation_state(ARDOUR.AutoState.Play)
  print(string.format("ardour-render: Bypass (parameter %d, \"%s\") on at %d, off at %d", port,
                      plug:parameter_label(port), on, off))
else
  fail("unknown phase " .. tostring(phase))
end
s:save_state("", false, false, false, false, false)
close_session()
print("ardour-render: saved")
os.exit(0)
