// The standalone program's preset-switch tail lasts its bars at the metronome's tempo as
// the switch starts, not at the tempo the settings were applied at: a preset whose delay
// repeats a tone is held for one bar after a switch to a plain preset, then fades out over
// a quarter second.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/SwitchTailPresets.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

struct TempoCase {
    const char* name;
    double bpm;  // the metronome's tempo from just before the switch
};

void PrintTo(const TempoCase& c, std::ostream* os) { *os << c.name; }

class StandaloneSwitchTail : public StartedControllerFixture<>, public ::testing::WithParamInterface<TempoCase> {
protected:
    void SetUp() override {
        host.standalone = true;
        StartController({.sampleRate = kRate, .blockSize = kBlock, .emptyMixer = true});
        // The settings are applied at the metronome's 120 bpm.
        Send({{"type", "setMetronome"}, {"bpm", 120}, {"enabled", false}});
        Send({{"type", "setSetting"}, {"key", "audio.presetSwitch.tailBars"}, {"value", 1}});
        host.TakeSent();
    }

    // Blocks of a 300 Hz tone (or silence) through the controller, the output kept.
    void Play(int blocks, float amplitude) {
        std::vector<float> l(kBlock), r(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i)
                l[i] = r[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * (played_ + i) / kRate));
            StereoBlock io{l.data(), r.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            left_.insert(left_.end(), l.begin(), l.end());
            right_.insert(right_.end(), r.begin(), r.end());
            played_ += kBlock;
        }
    }

    long long played_ = 0;
    std::vector<float> left_, right_;
};

TEST_P(StandaloneSwitchTail, LastsItsBarsAtTheMetronomeTempoOfTheSwitch) {
    const TempoCase& tc = GetParam();
    Send({{"type", "loadPreset"}, {"preset", RepeatingEchoPreset()}});
    ASSERT_EQ(c->ActivePresetId(), "echo");
    Play(48, 0.25f);
    Send({{"type", "setMetronome"}, {"bpm", tc.bpm}});
    Play(2, 0.25f);
    const long long switchAt = played_;
    Send({{"type", "loadPreset"}, {"preset", PlainPreset()}});
    ASSERT_EQ(c->ActivePresetId(), "plain");
    Play(static_cast<int>(8.0 * kRate / kBlock), 0.0f);

    const double bar = 4.0 * 60.0 / tc.bpm;
    const double tail = static_cast<double>(LastAudibleSample(left_, right_) - switchAt) / kRate;
    // The hold, then the quarter-second fade-out (its last millisecond below the floor).
    EXPECT_GT(tail, bar + 0.2) << "held for " << tail << " s";
    EXPECT_LT(tail, bar + 0.26) << "held for " << tail << " s";
}

INSTANTIATE_TEST_SUITE_P(Tempos, StandaloneSwitchTail,
                         ::testing::Values(TempoCase{"SlowerThanWhenSet", 60.0}, TempoCase{"FasterThanWhenSet", 200.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
