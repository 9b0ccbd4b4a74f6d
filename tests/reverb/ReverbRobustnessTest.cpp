// Bad input and extreme settings: non-finite samples, every parameter at its extreme,
// unusual rates, missing channels, unprepared nodes and oversized blocks.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

struct TypeCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

std::vector<TypeCase> Types() {
    const auto verbal = [](const std::string& name, Settings s) {
        return TypeCase{name, [] { return std::make_unique<VerbalEffect>(); }, std::move(s)};
    };
    std::vector<TypeCase> out = {
        {"room", [] { return std::make_unique<ReverbEffect>(0); }, {}},
        {"chamber", [] { return std::make_unique<ReverbEffect>(1); }, {}},
        {"advanced_spring", [] { return std::make_unique<ReverbEffect>(3); }, {{"character", 2}, {"drive", 0.5}}},
        {"spring", [] { return std::make_unique<SpringReverbEffect>(); }, {}},
        {"ambient_shimmer", [] { return std::make_unique<AmbientReverbEffect>(); }, {{"shimmer", 1}}},
    };
    const char* names[] = {"room", "hall", "plate", "spring", "swell", "bloom", "cloud", "choir", "shimmer", "tape_echo",
                           "nonlinear", "reflections"};
    for (int m = 0; m < 12; ++m) out.push_back(verbal(std::string("verbal_") + names[m], {{"machine", m}}));
    return out;
}

class ReverbInput : public ::testing::TestWithParam<TypeCase> {};

// NaN and infinite samples count as silence: the output stays finite, and the reverb
// still answers the next sound as if they had never come.
TEST_P(ReverbInput, NonFiniteSamplesAreReadAsSilence) {
    const TypeCase& c = GetParam();
    auto fx = Prepared(c.make, c.settings);
    auto clean = Prepared(c.make, c.settings);
    std::vector<float> bad = Noise(kBlock * 8, 51);
    std::vector<float> zeroed = bad;
    for (std::size_t i = 0; i < bad.size(); i += 7) {
        bad[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                            : (i % 3 == 1 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        zeroed[i] = 0.0f;
    }
    const Stereo out = RunMono(*fx, bad);
    const Stereo expected = RunMono(*clean, zeroed);
    ASSERT_TRUE(AllFinite(out.left) && AllFinite(out.right)) << c.name;
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        ASSERT_EQ(out.left[i], expected.left[i]) << c.name << " " << i;
        ASSERT_EQ(out.right[i], expected.right[i]) << c.name << " " << i;
    }
}

// Every parameter at its maximum: ten seconds of loud noise, then silence. The output
// stays finite and within a sane ceiling (the gains allow +12 dB of output and up to
// +9.5 dB of machine trim, and a 100 s tail piles up its input), and once the input
// stops the tail only falls: the network is stable however the controls are set.
// A held tail keeps what it has (and what the machine's own echo lines still feed it for
// a few seconds), so there only the last five silent seconds are held to that.
void ExpectBoundedTail(const TypeCase& c, const std::vector<std::string>& maxima, bool held) {
    auto fx = c.make();
    for (const std::string& key : maxima) fx->SetParameter(key, 1e9);
    for (const auto& [id, value] : c.settings) fx->SetParameter(id, value);
    fx->Prepare(kRate, kBlock);
    const std::size_t second = static_cast<std::size_t>(kRate);
    float peak = 0.0f;
    std::vector<double> silentEnergy;
    for (unsigned s = 0; s < 20; ++s) {
        const Stereo out = RunMono(*fx, Noise(second, 60 + s, s < 10 ? 0.99f : 0.0f));
        ASSERT_TRUE(AllFinite(out.left) && AllFinite(out.right)) << c.name << " second " << s;
        peak = std::max({peak, Peak(out.left), Peak(out.right)});
        if (s >= 10) silentEnergy.push_back(Rms(out.left, 0, second) + Rms(out.right, 0, second));
    }
    EXPECT_LT(peak, 64.0f) << c.name;
    const std::size_t from = held ? 5 : 0;
    for (std::size_t s = from + 1; s < silentEnergy.size(); ++s)
        EXPECT_LE(silentEnergy[s], 1.5 * silentEnergy[from]) << c.name << " silent second " << s;
    if (!held) {
        EXPECT_LT(silentEnergy.back(), silentEnergy.front()) << c.name << " never decays";
    }
}

TEST_P(ReverbInput, TailStaysBoundedAtMaximumSettings) {
    ExpectBoundedTail(GetParam(), {"decay", "size", "space", "diffusion", "damping", "tone", "width", "mix", "drive",
                                   "shimmer", "shimmerAmount", "echoFeedback", "shapeFeedback", "bloomFeedback",
                                   "bloomLength", "mod", "modDepth", "lowEnd", "midEq", "outputGain", "resonance",
                                   "dwell", "springs", "heads", "shapeTime", "echoTime", "ducking"},
                      false);
}

// The same with the tail held (hold or freeze on) while the loud input plays.
TEST_P(ReverbInput, HeldTailAtMaximumSettingsStaysBounded) {
    ExpectBoundedTail(GetParam(), {"decay", "mix", "shimmer", "shimmerAmount", "echoFeedback", "shapeFeedback",
                                   "bloomFeedback", "hold", "freeze", "outputGain"},
                      true);
}

// The pass-through of an unprepared node: the input, sample for sample, with a missing
// right input taken from the left.
TEST_P(ReverbInput, UnpreparedNodePassesItsInputThrough) {
    const TypeCase& c = GetParam();
    auto fx = c.make();
    for (const auto& [id, value] : c.settings) fx->SetParameter(id, value);
    const std::vector<float> left = Noise(512, 52), right = Noise(512, 53);
    std::vector<float> outL(512), outR(512);
    float* out[2] = {outL.data(), outR.data()};
    const float* stereo[2] = {left.data(), right.data()};
    {
        AllocationGuard guard;
        fx->Process(stereo, out, 512);
    }
    EXPECT_EQ(outL, left);
    EXPECT_EQ(outR, right);
    const float* mono[2] = {left.data(), nullptr};
    fx->Process(mono, out, 512);
    EXPECT_EQ(outR, left);
}

// A block longer than the prepared maximum is cut: the samples past it stay untouched.
TEST_P(ReverbInput, BlockLongerThanPreparedLeavesTheRestAlone) {
    const TypeCase& c = GetParam();
    auto fx = Prepared(c.make, c.settings, kRate, 64);
    const std::vector<float> x = Noise(100, 54);
    std::vector<float> outL(100, 7.0f), outR(100, 7.0f);
    const float* in[2] = {x.data(), x.data()};
    float* out[2] = {outL.data(), outR.data()};
    fx->Process(in, out, 100);
    for (int i = 64; i < 100; ++i) {
        EXPECT_EQ(outL[i], 7.0f) << i;
        EXPECT_EQ(outR[i], 7.0f) << i;
    }
    // A missing output channel is skipped, the other one still written.
    std::vector<float> only(64, 7.0f);
    float* half[2] = {only.data(), nullptr};
    fx->Process(in, half, 64);
    EXPECT_TRUE(AllFinite(only));
}

INSTANTIATE_TEST_SUITE_P(All, ReverbInput, ::testing::ValuesIn(Types()),
                         [](const auto& info) { return info.param.name; });

struct RateCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings;
    double rate;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class ReverbRates : public ::testing::TestWithParam<RateCase> {};

// From 8 kHz to 192 kHz every reverb prepares, stays finite (the resonators' centres,
// up to 6.5 kHz, above the Nyquist rate of the lowest ones) and follows the common rules.
TEST_P(ReverbRates, RunsAtTheRate) {
    const RateCase& c = GetParam();
    ConformanceOptions options;
    options.sampleRate = c.rate;
    options.maxBlock = 256;
    ExpectCommonEffectRules(c.make, {}, c.settings, options);
    auto fx = Prepared(c.make, c.settings, c.rate, 256);
    const Stereo out = RunMono(*fx, Noise(static_cast<std::size_t>(c.rate), 55));
    EXPECT_TRUE(AllFinite(out.left) && AllFinite(out.right));
    EXPECT_GT(Rms(out.left, out.left.size() / 2, out.left.size()), 1e-4);
}

std::vector<RateCase> Rates() {
    std::vector<RateCase> out;
    for (const double rate : {8000.0, 22050.0, 96000.0, 192000.0}) {
        const std::string r = std::to_string(static_cast<int>(rate));
        out.push_back({"room_" + r, [] { return std::make_unique<ReverbEffect>(0); }, {}, rate});
        out.push_back({"advanced_spring_" + r, [] { return std::make_unique<ReverbEffect>(3); },
                       {{"character", 2}, {"tone", 1}}, rate});
        out.push_back({"spring_" + r, [] { return std::make_unique<SpringReverbEffect>(); }, {{"tone", 1}}, rate});
        out.push_back({"ambient_" + r, [] { return std::make_unique<AmbientReverbEffect>(); }, {{"shimmer", 1}}, rate});
        out.push_back({"verbal_hall_" + r, [] { return std::make_unique<VerbalEffect>(); }, {}, rate});
        out.push_back({"verbal_spring_" + r, [] { return std::make_unique<VerbalEffect>(); }, {{"machine", 3}}, rate});
        out.push_back({"verbal_tape_" + r, [] { return std::make_unique<VerbalEffect>(); }, {{"machine", 9}}, rate});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, ReverbRates, ::testing::ValuesIn(Rates()),
                         [](const auto& info) { return info.param.name; });

// Reset forgets the tail for the algorithmic, ambient and spring reverbs at settings
// away from their defaults too.
class ReverbLifecycle : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ReverbLifecycle, FollowsTheCommonEffectRules) {
    const TypeCase& c = GetParam();
    std::vector<std::pair<std::string, double>> settings(c.settings.begin(), c.settings.end());
    ExpectCommonEffectRules(c.make, {}, settings);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReverbLifecycle,
    ::testing::Values(TypeCase{"advanced_spring_driven", [] { return std::make_unique<ReverbEffect>(3); },
                               {{"character", 2}, {"drive", 1}, {"ducking", 1}, {"modDepth", 1}}},
                      TypeCase{"ambient_shimmer_frozen", [] { return std::make_unique<AmbientReverbEffect>(); },
                               {{"shimmer", 1}, {"freeze", 1}, {"shimmerPitch", 2}}},
                      TypeCase{"ambient_octave_down", [] { return std::make_unique<AmbientReverbEffect>(); },
                               {{"shimmer", 0.7}, {"shimmerPitch", 3}, {"space", 1}}},
                      TypeCase{"spring_full_drive", [] { return std::make_unique<SpringReverbEffect>(); },
                               {{"drive", 1}, {"decay", 1}, {"tone", 0}}}),
    [](const auto& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
