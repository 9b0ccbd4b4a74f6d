-- Run by ardour-session.sh inside ardour7-lua, once per phase, each in its own process:
-- "save" makes a session with the plug-in on a track, sets "Output Level" to 0.25, saves
-- and closes it; "load" opens the saved session and reads the value back; "resave" opens
-- the session, lets it play for two seconds and saves it again (the caller reads what the
-- plug-in stored). Ardour 7's Lua
-- session cannot close a second session in one process (its graph threads never join), so
-- the reload runs in a fresh process, as a user reopening the project would.
-- Arguments come through the environment: QV_SESSION_DIR, QV_PHASE.
local dir = os.getenv("QV_SESSION_DIR")
local phase = os.getenv("QV_PHASE")
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)

local function fail(why) print("ardour-session: FAIL " .. why); os.exit(1) end

local plugin = dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "ardour-plugin.lua")

if phase == "save" then
  local s = create_session(dir, "quillvane", 48000)
  if s == nil then fail("no session") end
  local tracks = s:new_audio_track(2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local proc = ARDOUR.LuaAPI.new_plugin(s, "Quillvane Guitar", ARDOUR.PluginType.VST3, "")
  if proc:isnil() then fail("the plug-in was not found") end
  tracks:front():add_processor_by_index(proc, 0, nil, true)
  local index, value = plugin.set_output_level(proc, 0.25, fail)
  print(string.format("ardour-session: set Output Level (parameter %d) = %.3f", index, value))
  s:save_state("", false, false, false, false, false)
  close_session()
  print("ardour-session: saved")
  os.exit(0)
elseif phase == "load" then
  local again = load_session(dir, "quillvane")
  if again == nil then fail("the saved session did not load") end
  local route = again:route_by_name("Guitar")
  if route:isnil() then fail("the track is gone") end
  local restored = route:nth_plugin(0)
  if restored:isnil() then fail("the plug-in is gone") end
  ARDOUR.LuaAPI.usleep(300000)
  local value = ARDOUR.LuaAPI.get_processor_param(restored, plugin.output_level_index(restored:to_insert():plugin(0), fail), true)
  print(string.format("ardour-session: reloaded Output Level = %.3f", value))
  close_session()
  if math.abs(value - 0.25) > 1e-4 then fail("Output Level came back as " .. value) end
  print("ardour-session: PASS")
  os.exit(0)
elseif phase == "resave" then
  local again = load_session(dir, "quillvane")
  if again == nil then fail("the edited session did not load") end
  ARDOUR.LuaAPI.usleep(2000000)
  again:save_state("", false, false, false, false, false)
  close_session()
  print("ardour-session: resaved")
  os.exit(0)
end
fail("unknown phase " .. tostring(phase))
