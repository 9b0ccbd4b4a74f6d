-- Run by ardour-session.sh inside ardour7-lua: a session with the plug-in on a track,
-- "Output Level" set to 0.25, saved, closed, loaded again and read back.
-- Arguments come through the environment: QV_SESSION_DIR.
local dir = os.getenv("QV_SESSION_DIR")
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)

local function fail(why) print("ardour-session: FAIL " .. why); os.exit(1) end

local s = create_session(dir, "quillvane", 48000)
if s == nil then fail("no session") end
local tracks = s:new_audio_track(2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local proc = ARDOUR.LuaAPI.new_plugin(s, "Quillvane Guitar", ARDOUR.PluginType.VST3, "")
if proc:isnil() then fail("the plug-in was not found") end
tracks:front():add_processor_by_index(proc, 0, nil, true)
local plug = proc:to_insert():plugin(0)
local index = -1
for i = 0, plug:parameter_count() - 1 do
  if plug:parameter_label(i) == "Output Level" then index = i end
end
if index < 0 then fail("no Output Level parameter") end
ARDOUR.LuaAPI.set_processor_param(proc, index, 0.25)
ARDOUR.LuaAPI.usleep(300000) -- let the engine run some cycles
print(string.format("ardour-session: set Output Level (parameter %d) = %.3f", index, ARDOUR.LuaAPI.get_processor_param(proc, index, true)))
s:save_state("", false, false, false, false, false)
close_session()

local again = load_session(dir, "quillvane")
if again == nil then fail("the saved session did not load") end
local route = again:route_by_name("Guitar")
if route:isnil() then fail("the track is gone") end
local restored = route:nth_plugin(0)
if restored:isnil() then fail("the plug-in is gone") end
ARDOUR.LuaAPI.usleep(300000)
local value = ARDOUR.LuaAPI.get_processor_param(restored, index, true)
print(string.format("ardour-session: reloaded Output Level = %.3f", value))
close_session()
if math.abs(value - 0.25) > 1e-4 then fail("Output Level came back as " .. value) end
print("ardour-session: PASS")
os.exit(0)
