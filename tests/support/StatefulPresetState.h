#pragma once

// Host states whose presets keep state from block to block, built from an instance's own
// saved state: a compressor's envelope, a chorus LFO, a modulated delay line and a room
// reverb's tail in the first preset; a tremolo LFO, a phaser and a tape delay in a second
// mixer slot. Whatever a restore, a reset or a block split got wrong in any of them stays
// audible for seconds. Shared by the adapter, VST3 and CLAP hosting tests.

#include <string>

#include <nlohmann/json.hpp>

namespace tonewell::test {

inline nlohmann::json StatefulNode(const char* id, const char* type, nlohmann::json params)
{
    return {{"id", id}, {"type", type}, {"enabled", true}, {"params", std::move(params)}};
}

// A preset graph of the nodes in order, input to output.
inline nlohmann::json StatefulPreset(const char* id, const char* name, const nlohmann::json& nodes)
{
    nlohmann::json edges = nlohmann::json::array();
    std::string from = "__input__";
    for (const auto& node : nodes) {
        edges.push_back({{"from", from}, {"to", node["id"]}});
        from = node["id"].get<std::string>();
    }
    edges.push_back({{"from", from}, {"to", "__output__"}});
    return {{"id", id}, {"name", name}, {"graph", {{"nodes", nodes}, {"edges", edges}}}};
}

// One preset ("stateful") with the compressor, chorus, delay and reverb; with twoSlots a
// second mixer slot ("swirl": tremolo, phaser, tape delay) carried in the state, each slot
// with a mix and a pan of its own. masterGain is the mixer's.
inline std::string StatefulPresetState(const std::string& savedState, bool twoSlots = false, double masterGain = 0.8)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    const nlohmann::json first = StatefulPreset(
        "stateful", "Stateful",
        {StatefulNode("comp", "compressor_opto", {{"threshold", -30}, {"ratio", 4}, {"attack", 8}, {"release", 180}, {"makeup", 6}}),
         StatefulNode("chorus", "chorus", {{"rate", 0.9}, {"depth", 3}, {"delay", 10}, {"feedback", 0.15}, {"mix", 0.4}}),
         StatefulNode("delay", "delay_digital",
                      {{"time", 140}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 6000}, {"lowCut", 120},
                       {"modRate", 0.7}, {"modDepth", 2}}),
         StatefulNode("room", "reverb_room", {{"decay", 0.7}, {"size", 0.6}, {"damping", 0.4}, {"preDelay", 12}, {"mix", 0.3}})});
    state["presetId"] = "stateful";
    state["preset"] = first;
    nlohmann::json mixer = {{"masterGain", masterGain}, {"mixGainDb", -2.0}};
    if (twoSlots) {
        const nlohmann::json second = StatefulPreset(
            "swirl", "Swirl",
            {StatefulNode("trem", "tremolo", {{"mode", 0}, {"rate", 4.5}, {"depth", 0.6}, {"shape", 0.3}, {"mix", 1}}),
             StatefulNode("phaser", "phaser", {{"rate", 0.4}, {"depth", 0.7}, {"feedback", 0.3}, {"mix", 0.5}}),
             StatefulNode("tape", "delay_tape", {{"time", 260}, {"feedback", 0.4}, {"mix", 0.3}, {"wow", 0.3}, {"flutter", 0.2}})});
        mixer["activePresetIds"] = {"stateful", "swirl"};
        mixer["presets"] = {{"stateful", {{"name", "Stateful"}, {"mix", 0.8}, {"pan", -0.3}}},
                            {"swirl", {{"name", "Swirl"}, {"mix", 0.6}, {"pan", 0.4}}}};
        mixer["presetData"] = {{"swirl", second}};
    } else {
        mixer["activePresetIds"] = {"stateful"};
        mixer["presets"] = {{"stateful", {{"name", "Stateful"}, {"mix", 1.0}, {"pan", 0.0}}}};
        mixer["presetData"] = nlohmann::json::object();
    }
    state["mixer"] = mixer;
    return state.dump();
}

} // namespace tonewell::test
