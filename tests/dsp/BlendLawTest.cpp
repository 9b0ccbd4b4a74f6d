/*
 * Checks the two gains and the compensation factor that hold the energy of a blend of two
 * responses steady. Analyse turns two responses into a record of energies and correlations, and
 * ComputeBlendLawGains combines that record with the settings, the readiness of both sides and an
 * offset in samples. Some tests use noise and measure the energy themselves, while others fill in
 * the record by hand so that the result can be worked out on paper.
 */
#include "engine/dsp/BlendLaw.h"
#include "engine/dsp/CrossCorrelation.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A fixed seed makes runs repeatable, but the standard leaves the distribution's algorithm open,
// so the values can differ between standard libraries. Tests should therefore compare with
// computed results and not with stored samples.
std::vector<float> Noise(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = scale * dist(rng);
    return v;
}

BlendCorrelation Analyse(const std::vector<float>& a, const std::vector<float>& b) {
    return ComputeBlendCorrelation({a, {}}, {b, {}}, 48000.0);
}

// The levels differ so that swapped sides show up. The gains are (1 - blend) * 0.8 and blend *
// 1.25, so a blend of 0.5 gives 0.4 and 0.625, and the compensation is reported apart from them.
BlendLawSettings Settings(double blend, bool invertA = false, bool invertB = false, bool autoGain = true) {
    BlendLawSettings s;
    s.blend = blend;
    s.levelA = 0.8;
    s.levelB = 1.25;
    s.invertA = invertA;
    s.invertB = invertB;
    s.autoGainComp = autoGain;
    return s;
}

TEST(BlendLaw, IdenticalResponsesNeedNoCompensation) {
    const auto a = Noise(2000, 1);
    const auto g = ComputeBlendLawGains(Settings(0.5), true, true, Analyse(a, a), 0.0);
    EXPECT_NEAR(g.compensation, 1.0, 1e-5);
    EXPECT_NEAR(g.gainA, 0.4, 1e-12);
    EXPECT_NEAR(g.gainB, 0.625, 1e-12);
}

TEST(BlendLaw, CancellingResponsesAreCappedAtTwo) {
    const auto a = Noise(2000, 2);
    auto b = a;
    for (auto& x : b) x = -x;
    // The halves cancel, so the blended energy is 0 and the wanted boost has no bound. The cap has
    // to step in and give exactly 2.
    EXPECT_EQ(ComputeBlendLawGains(Settings(0.5), true, true, Analyse(a, b), 0.0).compensation, 2.0);
}

TEST(BlendLaw, UnrelatedEqualEnergyResponsesGetSquareRootOfTwo) {
    BlendCorrelation r;
    r.energyA = r.energyB = 3.0;
    r.maxLag = 4;
    // Nine entries cover the lags -4 to 4. With no correlation the blend has energy (0.25 + 0.25)
    // * 3 = 1.5 against a target of 3, and the square root of that ratio is √2.
    r.correlation.assign(9, 0.0);
    EXPECT_NEAR(ComputeBlendLawGains(Settings(0.5), true, true, r, 0.0).compensation, std::sqrt(2.0), 1e-12);
}

TEST(BlendLaw, CompensatedBlendKeepsInterpolatedEnergy) {
    // Build the blended response the cabinet plays ((1-x) A +- x B delayed by k)
    // and measure its energy directly: compensation^2 * energy must equal the
    // interpolated energy (unless the cap of 2 applies).
    const auto a = Noise(1500, 3);
    auto b = Noise(1500, 4, 0.7f);
    // The shared part gives the cross term real weight. With unrelated noise a wrong sign or lag
    // would hardly change the energy.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] += 0.6f * a[i]; // partly alike
    const auto record = Analyse(a, b);
    struct Case {
        double x;
        int k;
        bool invA, invB;
    };
    for (const Case& c : {Case{0.5, 0, false, false}, Case{0.3, 0, false, true}, Case{0.8, 5, false, false},
                          Case{0.5, -12, true, true}, Case{0.1, 200, true, false}, Case{0.65, -481, false, false}}) {
        const double signA = c.invA ? -1.0 : 1.0, signB = c.invB ? -1.0 : 1.0;
        // The start at 500 leaves room for the most negative shift, -481, and the spare 1000
        // samples also cover the shift of 200 at the far end.
        std::vector<double> z(a.size() + b.size() + 1000, 0.0);
        const int base = 500;
        for (std::size_t i = 0; i < a.size(); ++i) z[base + i] += signA * (1.0 - c.x) * a[i];
        for (std::size_t i = 0; i < b.size(); ++i) z[static_cast<std::size_t>(base + c.k + static_cast<int>(i))] += signB * c.x * b[i];
        double energy = 0.0;
        for (double v : z) energy += v * v;
        // Levels are left out of both energies, although Settings sets them to 0.8 and 1.25: the
        // compensation must not depend on them.
        const double target = (1.0 - c.x) * record.energyA + c.x * record.energyB;
        const auto g = ComputeBlendLawGains(Settings(c.x, c.invA, c.invB), true, true, record, c.k);
        const double expected = std::min(std::sqrt(target / energy), 2.0);
        EXPECT_NEAR(g.compensation, expected, 1e-4 * expected) << "x " << c.x << " k " << c.k;
    }
}

TEST(BlendLaw, OffsetInterpolatesAndClampsToTheTable) {
    BlendCorrelation r;
    r.energyA = 1.0;
    r.energyB = 1.0;
    r.maxLag = 2;
    // An offset reads the table at offset + maxLag, so 0 finds 0.3. An offset of 0.25 lies between
    // two entries and gives 0.3 + 0.25 * 0.1 = 0.325, and offsets beyond ±2 take the end entry.
    r.correlation = {0.1, 0.2, 0.3, 0.4, 0.5};
    auto comp = [&](double c) { // x = 0.5, equal polarity: P = 0.5 + 0.5 c, T = 1
        return std::sqrt(1.0 / (0.5 + 0.5 * c));
    };
    const auto s = Settings(0.5);
    struct OffsetCase {
        double offset;
        double correlation;
    };
    for (const OffsetCase& c : {OffsetCase{0.0, 0.3}, OffsetCase{0.25, 0.325}, OffsetCase{-1.5, 0.15},
                                OffsetCase{2.0, 0.5}, OffsetCase{7.0, 0.5}, OffsetCase{-1e6, 0.1}}) {
        EXPECT_NEAR(ComputeBlendLawCompensation(s, true, 0.5, r, c.offset), comp(c.correlation), 1e-12)
            << c.offset;
    }
}

TEST(BlendLaw, ReadinessAndSwitchesChooseTheSimpleCases) {
    const auto a = Noise(500, 5);
    const auto record = Analyse(a, Noise(500, 6));
    struct Case {
        const char* name;
        BlendLawSettings settings;
        bool readyA, readyB;
        const BlendCorrelation* correlation;
        double gainA, gainB, compensation;
    };
    // A default-constructed record counts as no analysis. The compensation then comes from the
    // blend alone, as for unrelated responses of equal energy: about 1.265 at 0.75.
    const BlendCorrelation empty;
    const double evenSplit = 1.0 / std::sqrt(0.25 * 0.25 + 0.75 * 0.75);
    // With one side ready, that side plays at its full level and the blend is ignored: onlyB has a
    // blend of 0.3 but a gain of 1.25. Polarity still applies. Blends outside 0..1 are clamped, so
    // 3.0 acts as 1.
    const std::vector<Case> cases = {
        {"onlyB", Settings(0.3), false, true, &record, 0.0, 1.25, 1.0},
        {"onlyBInverted", Settings(0.3, false, true), false, true, &record, -0.0, -1.25, 1.0},
        {"onlyA", Settings(0.7, true), true, false, &record, -0.8, 0.0, 1.0},
        {"autoGainOff", Settings(0.5, false, false, false), true, true, &record, 0.4, 0.625, 1.0},
        {"noAnalysis", Settings(0.75), true, true, &empty, 0.2, 0.9375, evenSplit},
        {"blendClampedHigh", Settings(3.0, false, false, false), true, true, &record, 0.0, 1.25, 1.0},
        {"blendClampedLow", Settings(-1.0, false, false, false), true, true, &record, 0.8, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        BlendGains g;
        {
            test::AllocationGuard guard;
            g = ComputeBlendLawGains(c.settings, c.readyA, c.readyB, *c.correlation, 3.0);
        }
        EXPECT_NEAR(g.gainA, c.gainA, 1e-12) << c.name;
        EXPECT_NEAR(g.gainB, c.gainB, 1e-12) << c.name;
        EXPECT_NEAR(g.compensation, c.compensation, 1e-12) << c.name;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
