-- What the Ardour scripts share about the plug-in on a track, loaded with dofile from beside
-- them: its "Output Level" found by its label and set. fail(why) ends the caller's script.
local M = {}

function M.output_level_index(plug, fail)
  for i = 0, plug:parameter_count() - 1 do
    if plug:parameter_label(i) == "Output Level" then return i end
  end
  fail("no Output Level parameter")
end

-- Sets "Output Level" on the plug-in's processor and lets the engine run some cycles; gives
-- the parameter's index and the value read back.
function M.set_output_level(proc, value, fail)
  local index = M.output_level_index(proc:to_insert():plugin(0), fail)
  ARDOUR.LuaAPI.set_processor_param(proc, index, value)
  ARDOUR.LuaAPI.usleep(300000)
  return index, ARDOUR.LuaAPI.get_processor_param(proc, index, true)
end

return M
