// A Plugin Host node inside the CLAP deliverable, through the test host: a restored state
// whose preset plays another maker's VST3 plug-in ("Test Hosted Gain", gain 0.5 by
// default) loads it, sounds through it, and the node's report of the plug-in reaches the
// state the host saves.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/LoadedClapFixture.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr const char* kId = "com.quillvane.guitar";
constexpr uint32_t kFrames = 256;

// The bundle folder around the test plug-in's library (Contents/x86_64-linux/*.so).
std::string GainBundle()
{
    return std::filesystem::path(TEST_HOSTED_GAIN_LIBRARY_PATH).parent_path().parent_path().parent_path().string();
}

std::string HostedPresetState(const std::string& savedState, const std::string& bundle)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "hosted-preset";
    nlohmann::json resource = nlohmann::json::object();
    resource["resourceType"] = "plugin";
    resource["filePath"] = bundle;
    nlohmann::json node = nlohmann::json::object();
    node["id"] = "host";
    node["type"] = "plugin_host";
    node["resources"] = nlohmann::json::array({resource});
    nlohmann::json graph = nlohmann::json::object();
    graph["nodes"] = nlohmann::json::array({node});
    graph["edges"] = nlohmann::json::array({nlohmann::json{{"from", "__input__"}, {"to", "host"}},
                                            nlohmann::json{{"from", "host"}, {"to", "__output__"}}});
    state["preset"] = nlohmann::json{{"id", "hosted-preset"}, {"name", "Hosted"}, {"graph", graph}};
    return state.dump();
}

// The name in the config of the node "host", wherever the saved preset keeps its graph
// (its own graph or its scenes').
std::string FindReportedName(const nlohmann::json& j)
{
    if (j.is_object()) {
        if (j.value("id", "") == "host" && j.contains("config") && j["config"].is_object())
            return j["config"].value("pluginName", "");
        for (const auto& item : j.items())
            if (std::string name = FindReportedName(item.value()); !name.empty()) return name;
    } else if (j.is_array()) {
        for (const auto& item : j)
            if (std::string name = FindReportedName(item); !name.empty()) return name;
    }
    return {};
}

std::string ReportedPluginName(const clap_plugin_t* p)
{
    const auto bytes = ClapTestHost::SaveState(p, 1 << 20);
    if (!bytes) return {};
    const auto state = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (state.is_discarded() || !state.contains("preset")) return {};
    return FindReportedName(state["preset"]);
}

class QuillvaneClapHostedPlugin : public LoadedClapFixture {};

TEST_F(QuillvaneClapHostedPlugin, APluginHostNodePlaysTheChosenPluginAndItsNameReachesTheSavedState)
{
    const clap_plugin_t* p = host_.CreatePlugin(kId);
    ASSERT_NE(p, nullptr);
    plugins_.push_back(p);
    ASSERT_TRUE(p->activate(p, 48000.0, 1, kFrames));
    ASSERT_TRUE(p->start_processing(p));

    const auto fresh = ClapTestHost::SaveState(p, 1 << 20);
    ASSERT_TRUE(fresh.has_value());
    const std::string text = HostedPresetState(std::string(fresh->begin(), fresh->end()), GainBundle());
    ASSERT_TRUE(ClapTestHost::LoadState(p, std::vector<uint8_t>(text.begin(), text.end()), 4096));

    // The node loads its plug-in on the main thread; blocks keep coming meanwhile, as a
    // host's audio thread would send them.
    ClapStereoBlock block(kFrames);
    ClapInputEvents in;
    ClapOutputEvents out(64);
    const auto signal = [](int c, uint32_t i) { return static_cast<float>((c == 0 ? 0.5 : -0.25) * std::sin(0.01 * (i + 1))); };
    const auto play = [&] {
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < block.frames; ++i) block.in[c][i] = signal(c, i);
        auto proc = block.Make(in.List(), out.List());
        return p->process(p, &proc);
    };
    std::string name;
    const bool reported = host_.RunMainLoopUntil(
        [&] {
            EXPECT_NE(play(), CLAP_PROCESS_ERROR);
            name = ReportedPluginName(p);
            return !name.empty();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(reported) << "the node never reported its plug-in";
    EXPECT_EQ(name, "Test Hosted Gain");

    // Settled: the plug-in's own gain of 0.5 on the preset's centre-panned output.
    for (int b = 0; b < 20; ++b) ASSERT_NE(play(), CLAP_PROCESS_ERROR);
    const double factor = 0.5 * GainPresetFactor(0.0);
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < block.frames; ++i)
            ASSERT_NEAR(block.out[c][i], signal(c, i) * factor, 1e-4) << "channel " << c << " sample " << i;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
