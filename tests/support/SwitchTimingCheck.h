#pragma once

// What a switch just made must have set up in the mixer's list: the newest instance fades in
// after the delay the latencies give, the outgoing ones fade (or hold) from the same sample,
// and what they hear reaches silence where the fade ends.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mixer/PresetInstance.h"
#include "tests/support/SwitchJudge.h"

namespace tonewell::test {

inline void ExpectSwitchTiming(const std::vector<std::unique_ptr<PresetInstance>>& instances, int outgoingLatency,
                               double rate) {
    ASSERT_GE(instances.size(), 2u);
    const PresetInstance& incoming = *instances.back();
    const ExpectedSwitchTiming t = SwitchTimingFor(incoming.executor.GetLatencySamples(), outgoingLatency, rate);
    EXPECT_EQ(incoming.handOverState, PresetInstance::FadingIn);
    EXPECT_EQ(incoming.startDelay, t.delay) << "the fade-in does not start at the switch's delay";
    EXPECT_EQ(incoming.fadeLength, t.fade);
    EXPECT_EQ(incoming.GainAfter(t.delay, 1), 0.0f);
    EXPECT_GT(incoming.GainAfter(t.delay + 1, 1), 0.0f);
    int outgoing = 0;
    for (const auto& p : instances) {
        if (p.get() == &incoming || p->IsLive() || p->IsFadedOut()) continue;
        ++outgoing;
        EXPECT_EQ(p->startDelay, t.delay);
        if (p->handOverState == PresetInstance::Holding) {
            EXPECT_EQ(p->inputFadeLength, t.fade);
            EXPECT_EQ(p->InputGainAfter(t.delay + t.fade), 0.0f) << "the outgoing preset still hears the input";
        } else {
            EXPECT_EQ(p->GainAfter(t.delay + t.fade, 1), 0.0f) << "the outgoing preset is still heard";
        }
    }
    EXPECT_GE(outgoing, 1) << "no preset fades out";
}

} // namespace tonewell::test
