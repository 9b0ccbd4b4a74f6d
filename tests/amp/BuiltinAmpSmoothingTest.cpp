#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/amp/AmpTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// At a rate where the amp does not resample, the output gain is the last factor of the
// signal path: the ratio of a switched output to an unswitched one is the smoothed gain
// itself, sample by sample.
TEST(AmpSmoothing, OutputLevelFollowsATenMillisecondOnePole) {
    const double rate = 192000.0;
    const std::size_t change = 19200; // a chunk boundary
    const std::size_t n = change + static_cast<std::size_t>(0.06 * rate) / 64 * 64;
    const Signal x = MultiTone(rate, n, 0.05);
    auto reference = MakeAmp(rate);
    auto amp = MakeAmp(rate);
    ASSERT_EQ(amp->OversamplingFactor(), 1);
    const Signal y0 = RunStereo(*reference, x, 64);
    Signal y(n);
    for (std::size_t k = 0; k < n; k += 64) {
        if (k == change) amp->SetParameter("output", -12.0);
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {y.data() + k, nullptr};
        amp->Process(ins, outs, 64);
    }
    for (std::size_t i = 0; i < change; ++i) ASSERT_EQ(y[i], y0[i]) << i;
    const double target = std::pow(10.0, -12.0 / 20.0);
    const double p = std::exp(-100.0 / rate);
    std::size_t checked = 0;
    for (std::size_t k = 0; change + k < n; ++k) {
        const std::size_t i = change + k;
        if (std::fabs(y0[i]) < 1e-3f) continue;
        const double expected = target + (1.0 - target) * std::pow(p, static_cast<double>(k + 1));
        ASSERT_NEAR(y[i] / y0[i], expected, 2e-4) << "sample " << k << " after the change";
        ++checked;
    }
    EXPECT_GT(checked, n / 2 - change / 2);
    // One time constant is 10 ms: e^-1 of the way left to go.
    const double at10ms = (std::pow(p, 0.01 * rate) * (1.0 - target)) / (1.0 - target);
    EXPECT_NEAR(at10ms, std::exp(-1.0), 1e-3);
}

enum class Law { Free, OnePole10ms, Glide5ms, Fade20ms };

struct ChangeCase {
    const char* name;
    const char* key;
    double from, to;
    Law law;
    double amplitude = 0.03;
    std::vector<Setting> base = {};
    // How close to the new setting's output it ends. The coupling filters glide in single
    // precision and stop once a step no longer moves them, a few ulps/ε short of their
    // targets: after a character change the corners sit up to ~0.5 % off.
    double arrival = 1e-3;
};

std::ostream& operator<<(std::ostream& os, const ChangeCase& c) { return os << c.name; }

// How far a switched output has gone from the old setting's output towards the new
// setting's, over a 1 ms window around t: the projection of (y − old) on (new − old).
// 0 before the change, 1 once it has fully arrived.
struct ChangeProfile {
    std::size_t change;
    Signal switched, before, after;

    double ProgressAt(double seconds) const {
        const std::size_t w = static_cast<std::size_t>(0.001 * kRate);
        const std::size_t start = change + static_cast<std::size_t>(seconds * kRate) - w / 2;
        double num = 0.0, den = 0.0;
        for (std::size_t i = start; i < start + w; ++i) {
            const double d = static_cast<double>(after[i]) - before[i];
            num += (static_cast<double>(switched[i]) - before[i]) * d;
            den += d * d;
        }
        return num / den;
    }
};

ChangeProfile Profile(const ChangeCase& c) {
    ChangeProfile p;
    p.change = static_cast<std::size_t>(0.3 * kRate) / 64 * 64;
    const std::size_t n = p.change + static_cast<std::size_t>(0.35 * kRate) / 64 * 64;
    const Signal x = MultiTone(kRate, n, c.amplitude);
    const auto make = [&](double value) {
        auto amp = std::make_unique<BuiltinAmpEffect>();
        for (const auto& [key, v] : c.base) amp->SetParameter(key, v);
        amp->SetParameter(c.key, value);
        amp->Prepare(kRate, 64);
        return amp;
    };
    auto before = make(c.from), after = make(c.to), switched = make(c.from);
    p.before = RunStereo(*before, x, 64);
    p.after = RunStereo(*after, x, 64);
    p.switched.resize(n);
    for (std::size_t k = 0; k < n; k += 64) {
        if (k == p.change) switched->SetParameter(c.key, c.to);
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {p.switched.data() + k, nullptr};
        switched->Process(ins, outs, 64);
    }
    return p;
}

class AmpParameterChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(AmpParameterChange, GlidesAtItsStatedPaceAndArrives) {
    const ChangeCase& c = GetParam();
    const ChangeProfile p = Profile(c);
    // No step: half a millisecond in, the change has barely begun (an abrupt switch
    // would read 1 here).
    EXPECT_LT(std::fabs(p.ProgressAt(0.0005)), 0.06);
    // It arrives, and stays there.
    EXPECT_NEAR(p.ProgressAt(0.1), 1.0, 0.03);
    double residue = 0.0, change = 0.0;
    for (std::size_t i = p.change + static_cast<std::size_t>(0.25 * kRate); i < p.switched.size(); ++i) {
        residue += std::pow(static_cast<double>(p.switched[i]) - p.after[i], 2.0);
        change += std::pow(static_cast<double>(p.after[i]) - p.before[i], 2.0);
    }
    EXPECT_LT(std::sqrt(residue / change), c.arrival);

    const auto expectAt = [&](double ms, double model) {
        EXPECT_NEAR(p.ProgressAt(ms * 0.001), model, 0.12) << "at " << ms << " ms";
    };
    switch (c.law) {
    case Law::OnePole10ms:
        for (const double ms : {5.0, 10.0, 20.0}) expectAt(ms, 1.0 - std::exp(-ms / 10.0));
        break;
    case Law::Glide5ms:
        for (const double ms : {5.0, 10.0, 20.0}) expectAt(ms, 1.0 - std::exp(-ms / 5.0));
        break;
    case Law::Fade20ms:
        for (const double ms : {5.0, 10.0}) {
            const double e = ms / 20.0;
            expectAt(ms, (3.0 - 2.0 * e) * e * e);
        }
        expectAt(21.0, 1.0);
        break;
    case Law::Free: break;
    }
}

const std::vector<Setting> kPowered = {{"powerDrive", 0.6}};

INSTANTIATE_TEST_SUITE_P(
    Parameters, AmpParameterChange,
    ::testing::Values(ChangeCase{"Output", "output", 0, -12, Law::OnePole10ms},
                      ChangeCase{"InputTrim", "stageGain", 0, 12, Law::Free, 0.003},
                      ChangeCase{"InputTrimByAlias", "stage2Gain", 0, -12, Law::Free},
                      ChangeCase{"Gain", "gain", 0.45, 0.9, Law::Free},
                      ChangeCase{"Voice", "voice", 0, 1, Law::Free},
                      ChangeCase{"Character", "character", 0.5, 1, Law::Free, 0.03, {}, 1e-2},
                      ChangeCase{"CharacterDown", "character", 0.5, 0, Law::Free, 0.03, {}, 1e-2},
                      ChangeCase{"Bright", "bright", 0, 1, Law::Glide5ms},
                      ChangeCase{"PreEmphasis", "preEmphasis", 0, 1, Law::Glide5ms},
                      ChangeCase{"StagesUp", "stageCount", 2, 3, Law::Fade20ms},
                      ChangeCase{"StagesDown", "stageCount", 2, 1, Law::Free},
                      ChangeCase{"StagesUpByTwo", "stageCount", 2, 4, Law::Free},
                      ChangeCase{"Bass", "bass", 0.5, 1, Law::Free},
                      ChangeCase{"Middle", "middle", 0.5, 0, Law::Glide5ms},
                      ChangeCase{"Treble", "treble", 0.5, 1, Law::Glide5ms},
                      ChangeCase{"Contour", "contour", 0.2, 1, Law::Glide5ms},
                      ChangeCase{"Presence", "presence", 0.5, 1, Law::Glide5ms},
                      ChangeCase{"PowerDrive", "powerDrive", 0, 1, Law::Free},
                      ChangeCase{"Sag", "sag", 0, 1, Law::Free, 0.3, kPowered},
                      ChangeCase{"Bias", "bias", 0, 1, Law::Free, 0.3, kPowered},
                      ChangeCase{"Depth", "depth", 0.4, 1, Law::Free},
                      ChangeCase{"Resonance", "resonance", 0.4, 1, Law::Free},
                      ChangeCase{"Damping", "damping", 0.5, 0, Law::Glide5ms}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
