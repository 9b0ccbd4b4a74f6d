// A state loaded as Ardour loads a preset from its own list: the component's setState,
// then the controller's setComponentState, both from the host's thread while it holds a
// lock that its restartComponent takes too. Whatever the load changed (latency, parameter
// values) reaches the host after the call that made it has returned, from the plug-in's
// message thread; nothing is told from inside a call, where such a host would wait for
// ever. Driven through the SDK's interfaces alone (RawVst3Host.h).

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/vst3/RawVst3Host.h"
#include "tests/vst3/Vst3TestSupport.h"

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::test::vst3;
using Clock = std::chrono::steady_clock;

constexpr auto kArrival = std::chrono::seconds(20);

// The instance's own state with one preset: input -> the built-in amplifier -> output, which
// reports the latency of its oversampling.
std::vector<char> AmpPresetState(const std::vector<char>& saved)
{
    const std::string text(saved.begin(), saved.end());
    nlohmann::json state = nlohmann::json::parse(text.substr(0, text.find('\0')));
    state.erase("mixer");
    state["presetId"] = "amp-preset";
    state["preset"] = {{"id", "amp-preset"},
                       {"name", "Amp"},
                       {"graph",
                        {{"nodes", {{{"id", "a"}, {"type", "amp_builtin"}}}},
                         {"edges", {{{"from", "__input__"}, {"to", "a"}}, {{"from", "a"}, {"to", "__output__"}}}}}}};
    state["globalSignalChain"]["outputGain"] = -12.0;
    const std::string bytes = state.dump();
    return std::vector<char>(bytes.begin(), bytes.end());
}

TEST(Vst3StateLoad, WhatALoadChangedReachesTheHostAfterTheCallFromTheMessageThread)
{
    RawVst3Module module;
    std::string error;
    ASSERT_TRUE(module.Load(TEST_VST3_LIBRARY_PATH, &error)) << error;
    RawVst3Processor plugin;
    ASSERT_TRUE(plugin.Create(*module.Factory(), &error)) << error;
    LockingComponentHandler handler;
    RawVst3Controller controller;
    ASSERT_TRUE(controller.Create(*module.Factory(), plugin.Component(), &handler, &error)) << error;
    ASSERT_EQ(plugin.Setup(kRate, kBlock, true), Steinberg::kResultOk);
    plugin.ActivateAudioBus(Steinberg::Vst::kInput, true);
    plugin.ActivateAudioBus(Steinberg::Vst::kOutput, true);
    ASSERT_EQ(plugin.Arrange(2, 2), Steinberg::kResultTrue);
    plugin.Start();
    ASSERT_EQ(plugin.LatencySamples(), 0u) << "the preset a fresh instance plays adds no latency";
    const Steinberg::Vst::ParamID outputLevel = controller.FindParameter("Output Level");
    ASSERT_NE(outputLevel, Steinberg::Vst::kNoParamId);
    EXPECT_NEAR(controller.Controller().getParamNormalized(outputLevel), 2.0 / 3.0, 1e-6)
        << "Output Level at start does not read the trim's 0 dB";

    const std::vector<char> preset = AmpPresetState(plugin.SaveState());
    // As Ardour loads a preset: the component, then the controller, the same bytes.
    const Steinberg::tresult loaded = handler.HostCall([&] { return plugin.LoadState(preset); });
    handler.HostCall([&] { return controller.SetComponentState(preset); });
    EXPECT_EQ(loaded, Steinberg::kResultTrue);

    const auto restarts = handler.WaitForFlags(Steinberg::Vst::kLatencyChanged | Steinberg::Vst::kParamValuesChanged, kArrival);
    Steinberg::int32 seen = 0;
    for (const auto& r : restarts) {
        EXPECT_FALSE(r.insideTheCall) << "restartComponent(" << r.flags << ") came from inside the host's state call";
        EXPECT_FALSE(r.waitedOut) << "restartComponent(" << r.flags
                                  << ") came while the host's state call waited for the plug-in";
        seen |= r.flags;
    }
    EXPECT_NE(seen & Steinberg::Vst::kLatencyChanged, 0) << "the host never heard of the new latency";
    EXPECT_NE(seen & Steinberg::Vst::kParamValuesChanged, 0) << "the host never heard of the new parameter values";
    EXPECT_GT(plugin.LatencySamples(), 0u) << "the loaded amplifier's latency";
    // The restored output trim (-12 dB of -40 .. +20 dB) is what the host reads.
    const auto deadline = Clock::now() + kArrival;
    while (std::abs(controller.Controller().getParamNormalized(outputLevel) - 28.0 / 60.0) > 1e-6
           && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NEAR(controller.Controller().getParamNormalized(outputLevel), 28.0 / 60.0, 1e-6)
        << "Output Level does not read the restored trim";
    EXPECT_FALSE(handler.DirtyMarkedInside()) << "the dirty mark came while the host was in its state call";
    EXPECT_FALSE(handler.EditedInside()) << "a parameter edit came while the host was in its state call";
    plugin.Stop();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
