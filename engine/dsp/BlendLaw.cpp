/*
 * Turns readiness and the blend setting into one position x, scales each slot by its level,
 * polarity and share, then derives a gain that offsets the energy change where the two responses
 * overlap. The compensation reads x and the polarities but not the levels, so it does not undo a
 * level change.
 */
#include "engine/dsp/BlendLaw.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

BlendGains ComputeBlendLawGains(const BlendLawSettings& settings, bool readyA, bool readyB,
                                const BlendCorrelation& correlation, double offsetSamples) noexcept {
    double x = 0.0;
    // With one slot ready, its full level is used whatever the blend says; with neither, x stays
    // 0.
    if (readyA && readyB) {
        x = std::isfinite(settings.blend) ? std::clamp(settings.blend, 0.0, 1.0) : 0.0;
    } else if (readyB) {
        x = 1.0;
    }
    BlendGains gains;
    gains.gainA = settings.levelA * (1.0 - x) * (settings.invertA ? -1.0 : 1.0);
    gains.gainB = settings.levelB * x * (settings.invertB ? -1.0 : 1.0);
    gains.compensation = ComputeBlendLawCompensation(settings, readyA && readyB, x, correlation, offsetSamples);
    return gains;
}

double ComputeBlendLawCompensation(const BlendLawSettings& settings, bool bothReady, double x,
                                   const BlendCorrelation& correlation, double offsetSamples) noexcept {
    if (!settings.autoGainComp || !bothReady) {
        return 1.0;
    }
    const double y = 1.0 - x;
    const auto lag = static_cast<double>(correlation.maxLag);
    const std::size_t entries = correlation.correlation.size();
    if (entries == 0 || entries < 2 * static_cast<std::size_t>(std::max(correlation.maxLag, 0)) + 1 ||
        correlation.energyA <= 0.0 || correlation.energyB <= 0.0) {
        // Without usable correlation data the responses count as uncorrelated with equal energy: x
        // = 0.5 gives 1/√0.5 ≈ 1.41.
        return 1.0 / std::sqrt(std::max(x * x + y * y, 1e-8));
    }
    const double offset = std::isfinite(offsetSamples) ? offsetSamples : 0.0;
    // Lag 0 sits in the middle of the table: with maxLag 4, an offset of 1.25 reads a quarter of
    // the way from entry 5 to entry 6.
    const double p = std::clamp(offset, -lag, lag) + lag;
    const auto i = static_cast<std::size_t>(std::floor(p));
    const double f = p - static_cast<double>(i);
    const std::size_t last = 2 * static_cast<std::size_t>(correlation.maxLag);
    const double ci = correlation.correlation[i];
    const double c = ci + f * (correlation.correlation[std::min(i + 1, last)] - ci);
    const double cross = (settings.invertA == settings.invertB ? 2.0 : -2.0) * x * y;
    const double power = y * y * correlation.energyA + x * x * correlation.energyB + cross * c;
    const double target = y * correlation.energyA + x * correlation.energyB;
    // Identical responses of opposite polarity at x = 0.5 give power 0; the floor avoids a
    // division by zero and the gain stops at 2.
    return std::min(std::sqrt(target / std::max(power, 1e-12 * target)), 2.0);
}

} // namespace tonewell
