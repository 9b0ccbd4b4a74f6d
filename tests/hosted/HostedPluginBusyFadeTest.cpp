// The hosted node while its plug-in is busy, with a plug-in that halves the signal (the
// in-process stand-in, and the "Test Hosted Gain" bundle): work that announces itself (a
// state going in) has the audio thread fade the plug-in out to the input and back in
// around it; a lock taken without notice leaves the output continuous. Either way no
// sample steps further from the last than the signal itself does, with the plug-in
// heard or passed by. Blocks run under the allocation guard with the stand-in; JUCE's
// hosting of a real bundle allocates in its own block processing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosted/JuceHostedPluginEffect.h"
#include "tests/hosted/HostedNodeTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
constexpr double kToneHz = 100.0;
constexpr float kAmplitude = 0.25f;

float Sine(long long i) {
    return kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / kRate));
}

double MaxStep(const std::vector<float>& x) {
    double largest = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return largest;
}

enum class Plugin { StandIn, Bundle };

class HostedBusyFade : public test::HostedNodeFixture, public ::testing::WithParamInterface<Plugin> {
protected:
    void SetUp() override {
        if (GetParam() == Plugin::Bundle) {
            TONEWELL_NEED_FIXTURE_PLUGINS();
            ASSERT_TRUE(node.LoadPluginFromPath(test::GainBundle()));
        } else {
            auto fake = std::make_unique<test::StagingFakePlugin>(2, 0.5f);
            const juce::PluginDescription description = fake->Description();
            node.InstallInstanceForTesting(std::move(fake), description);
        }
        node.Prepare(kRate, kBlock);
    }

    // One block of the sine from sample `at`; the left output is appended to out.
    void Block(long long at, std::vector<float>& out) {
        std::vector<float> in(kBlock), left(kBlock), right(kBlock);
        for (int i = 0; i < kBlock; ++i) in[static_cast<std::size_t>(i)] = Sine(at + i);
        const float* inputs[2] = {in.data(), in.data()};
        float* outputs[2] = {left.data(), right.data()};
        if (GetParam() == Plugin::StandIn) {
            test::AllocationGuard guard;
            node.Process(inputs, outputs, kBlock);
        } else {
            node.Process(inputs, outputs, kBlock);
        }
        out.insert(out.end(), left.begin(), left.end());
    }

    // The signal's own largest step: the sine itself (what passes), which is twice what the
    // plug-in makes of it.
    static double OwnStep() {
        double largest = 0.0;
        for (long long i = 1; i < 48000; ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(Sine(i)) - Sine(i - 1)));
        return largest;
    }

    JuceHostedPluginEffect node;
};

TEST_P(HostedBusyFade, LockTakenWithoutNoticeLeavesTheOutputContinuous) {
    std::vector<float> out;
    long long at = 0;
    for (int b = 0; b < 40; ++b, at += kBlock) Block(at, out);
    // Held over many blocks at a crest of the sine, where the plug-in's half is furthest
    // from the input, then let go at another.
    node.GetInstanceLock().enter();
    for (int b = 0; b < 60; ++b, at += kBlock) Block(at, out);
    node.GetInstanceLock().exit();
    for (int b = 0; b < 60; ++b, at += kBlock) Block(at, out);

    EXPECT_LE(MaxStep(out), OwnStep() * 1.05);
    EXPECT_EQ(node.UnannouncedBusyBlocks(), 60u);
    // Long after the hold the plug-in is heard as before: half the input.
    EXPECT_NEAR(out.back(), 0.5f * Sine(at - 1), 1e-6);
    // Late in the hold only the input is left.
    const std::size_t late = static_cast<std::size_t>(99 * kBlock - 1);
    EXPECT_FLOAT_EQ(out[late], Sine(static_cast<long long>(late)));
}

TEST_P(HostedBusyFade, AnnouncedWorkFadesThePluginOutAndBackIn) {
    const std::string state = node.GetConfig("pluginStateBase64");
    ASSERT_FALSE(state.empty());
    // The audio thread plays in real time; this (the message) thread applies the state,
    // which holds the plug-in, twice while it plays.
    std::vector<float> out;
    out.reserve(48000);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        long long at = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load() && at + kBlock <= 48000) {
            Block(at, out);
            at += kBlock;
            blocks.fetch_add(1);
            next += std::chrono::microseconds(1333);
            std::this_thread::sleep_until(next);
        }
    });
    const auto waitBlocks = [&](int count) {
        const int target = blocks.load() + count;
        while (blocks.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitBlocks(100);
    node.ApplyPluginStateBase64(state);
    waitBlocks(100);
    node.ApplyPluginStateBase64(state);
    waitBlocks(100);
    stop = true;
    audio.join();

    EXPECT_LE(MaxStep(out), OwnStep() * 1.05);
    EXPECT_EQ(node.UnannouncedBusyBlocks(), 0u) << "the work waited for the fade";
    EXPECT_FALSE(node.IsQuietForWork());
    // Both times the output went over to the input for a while and came back.
    int passes = 0;
    bool passing = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float in = Sine(static_cast<long long>(i));
        const bool dry = std::fabs(in) > 0.05f && out[i] == in;
        if (dry && !passing) ++passes;
        if (std::fabs(in) > 0.05f) passing = dry;
    }
    EXPECT_EQ(passes, 2);
}

INSTANTIATE_TEST_SUITE_P(Plugins, HostedBusyFade, ::testing::Values(Plugin::StandIn, Plugin::Bundle),
                         [](const ::testing::TestParamInfo<Plugin>& info) {
                             return std::string(info.param == Plugin::StandIn ? "StandIn" : "TestHostedGain");
                         });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
