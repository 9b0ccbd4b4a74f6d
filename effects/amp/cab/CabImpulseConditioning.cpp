/*
 * Shapes a cabinet impulse and loads it into a pair of convolvers. CommonLeadingSilence finds,
 * through FindImpulseOnset, the time both slots can lose; PrepareCabSlot takes such a time in
 * options.trimSeconds and works on copies of the samples. Its order matters: cap and fade at the
 * impulse's own rate, convert the rate, cut the lead in engine samples, normalise, then load. The
 * stereo and mono branches follow the same steps, the mono one capping through CapMonoImpulse.
 */
#include "effects/amp/cab/CabImpulseConditioning.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/cab/ImpulseResponseResampler.h"

namespace tonewell {
namespace {

// Counting NaN and infinity as 0 keeps one bad sample from becoming the peak and lifting the onset
// threshold beyond reach.
float Magnitude(float v) noexcept { return std::isfinite(v) ? std::fabs(v) : 0.0f; }

// Removes the first min(len − 1, count) samples; a copy always keeps one sample.
void CutLead(std::vector<float>& samples, std::uint64_t count) {
    // Without this return, size() − 1 would wrap on an empty list. With 10 samples and a count of
    // 20, nine are removed.
    if (samples.empty()) return;
    const std::uint64_t cut = std::min<std::uint64_t>(samples.size() - 1, count);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut));
}

double UnitEnergyGain(double energy, double engineRate) {
    // The negated test also catches a NaN energy. Near-silent impulses keep their level instead of
    // getting a huge gain.
    if (!(energy > 1e-12)) return 1.0;
    // The target energy is 48000 / engineRate, because the same response at 96 kHz has twice the
    // samples at half the height and so half the energy. An energy of 4 gives a gain of 0.5 at 48
    // kHz and about 0.354 at 96 kHz.
    return (engineRate > 0.0 ? std::sqrt(48000.0 / engineRate) : 1.0) / std::sqrt(energy);
}

void Scale(std::vector<float>& samples, float gain) {
    for (float& s : samples) s *= gain;
}

double SumOfSquares(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return sum;
}

} // namespace

std::optional<std::uint64_t> FindImpulseOnset(const std::vector<float>& left, const std::vector<float>& right) {
    float peak = 0.0f;
    for (const float v : left) peak = std::max(peak, Magnitude(v));
    for (const float v : right) peak = std::max(peak, Magnitude(v));
    if (!(peak > 0.0f)) return std::nullopt;
    const float threshold = 0.01f * peak;
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The channels may differ in length, so the index is checked against both before reading.
        if ((i < left.size() && Magnitude(left[i]) >= threshold) || (i < right.size() && Magnitude(right[i]) >= threshold))
            return i;
    }
    return std::nullopt;
}

double CommonLeadingSilence(const CabImpulseOptions& options, const std::vector<float>& leftA,
                            const std::vector<float>& rightA, double rateA, const std::vector<float>& leftB,
                            const std::vector<float>& rightB, double rateB) {
    if (!options.trimLeadingSilence) return 0.0;
    // Onsets are compared in seconds because the slots may have different rates: sample 480 at 48
    // kHz is 10 ms, sample 441 at 88.2 kHz is 5 ms, and the result is 5 ms. A slot without an
    // onset or a positive rate has no say.
    std::optional<double> a, b;
    if (const auto onset = FindImpulseOnset(leftA, rightA); onset && rateA > 0.0)
        a = static_cast<double>(*onset) / rateA;
    if (const auto onset = FindImpulseOnset(leftB, rightB); onset && rateB > 0.0)
        b = static_cast<double>(*onset) / rateB;
    if (a && b) return std::min(*a, *b);
    if (a) return *a;
    if (b) return *b;
    return 0.0;
}

std::uint64_t QualityLengthCap(std::int32_t quality, double rate) {
    double seconds = 0.0;
    switch (quality) {
    case 0: seconds = 0.01; break;
    case 1: seconds = 0.043; break;
    case 2: seconds = 0.17; break;
    default: return 0;
    }
    const double samples = rate * seconds;
    // Truncates to whole samples: quality 0 at 48 kHz gives 480. A zero, negative or non-finite
    // rate gives 0, which callers read as no cap.
    return samples > 0.0 && std::isfinite(samples) ? static_cast<std::uint64_t>(samples) : 0;
}

std::uint64_t EnergyTailLength(const std::vector<float>& left, const std::vector<float>& right, float fraction) {
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) return 0;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
    if (total < 1e-10) return n;
    const double threshold = total * (1.0 - static_cast<double>(fraction));
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        running += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
        // The 256 counts from the index where the threshold is met: reached at i = 1000 of 5000
        // samples, the length is 1256, so 255 samples follow it.
        if (running >= threshold) return std::min<std::uint64_t>(n, i + 256);
    }
    return n;
}

void FadeOutTail(std::vector<float>& samples) {
    if (samples.size() < 65) return;
    const std::size_t start = samples.size() - 64;
    // The factor runs from 63/63 = 1 on the first faded sample to exactly 0 on the last, so the
    // cut end makes no step.
    for (std::size_t k = 0; k < 64; ++k) samples[start + k] *= static_cast<float>(63 - k) / 63.0f;
}

std::vector<float> CapMonoImpulse(const std::vector<float>& impulse, double impulseRate, std::int32_t quality,
                                  double /*engineRate*/, std::uint64_t trimIr) {
    if (impulse.empty()) return {};
    const std::uint64_t cap = quality == 3 ? 0 : QualityLengthCap(quality, impulseRate);
    if (cap == 0) return impulse;
    // The lead is still in the impulse here and is cut later, so it is added to the cap; otherwise
    // trimming would shorten the part that is heard. At 48 kHz, quality 0 and trimIr 96 give 576.
    const std::uint64_t limit = trimIr + cap;
    const std::uint64_t length = impulse.size();
    // An impulse within the limit returns here unfaded, so the energy tail shortens only those
    // that exceed the cap.
    if (limit == 0 || limit >= length) return impulse;
    const double total = SumOfSquares(impulse);
    std::uint64_t tail = length;
    if (total >= 1e-10) {
        const double threshold = total * static_cast<double>(0.999f);
        double running = 0.0;
        for (std::uint64_t i = 0; i < length; ++i) {
            running += static_cast<double>(impulse[i]) * impulse[i];
            if (running >= threshold) {
                tail = std::min<std::uint64_t>(length, i + 256);
                break;
            }
        }
    }
    const std::uint64_t newLength = std::min({length, limit, tail});
    std::vector<float> copy(impulse.begin(), impulse.begin() + static_cast<std::ptrdiff_t>(newLength));
    FadeOutTail(copy);
    return copy;
}

void ResetConvolverPair(PartitionedConvolver& left, PartitionedConvolver& right) {
    left = PartitionedConvolver();
    right = PartitionedConvolver();
}

bool PrepareCabSlot(const CabImpulseOptions& options, const std::vector<float>& left, const std::vector<float>& right,
                    bool stereo, double impulseRate, PartitionedConvolver& convolverLeft,
                    PartitionedConvolver& convolverRight, ProcessedImpulse* processedOut) {
    // Returns before either convolver is touched, so they keep what they held.
    if (left.empty() || options.maxBlockSize == 0) return false;
    const double engineRate = options.sampleRate;
    const double rate = impulseRate > 0.0 ? impulseRate : engineRate;

    // Four samples before the detected onset are kept.
    std::uint64_t lead = 0;
    if (options.trimSeconds > 0.0 && engineRate > 0.0) {
        // The 1e-6 keeps a product that rounds to just under a whole number from losing a sample.
        // With 0.002 s at 48 kHz, c is 96 and lead 92.
        const double c = std::floor(options.trimSeconds * engineRate + 1e-6);
        lead = c > 4.0 ? static_cast<std::uint64_t>(c) - 4 : 0;
    }
    // The same lead in samples at the impulse's rate, needed for the cap: 92 at an engine rate of
    // 48 kHz becomes 84 at 44.1 kHz.
    const std::uint64_t trimIr =
        engineRate > 0.0 ? static_cast<std::uint64_t>(static_cast<double>(lead) * rate / engineRate) : 0;
    // Rates within 1 Hz of each other count as equal and are not converted.
    const bool resample = std::fabs(rate - engineRate) > 1.0;

    if (stereo && !right.empty()) {
        const std::size_t n = std::min(left.size(), right.size());
        std::vector<float> l(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<float> r(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint64_t cap = options.quality == 3 ? 0 : QualityLengthCap(options.quality, rate);
        if (cap != 0) {
            const std::uint64_t limit = trimIr + cap;
            if (limit != 0 && limit < n) {
                // One length, taken from the energy of both channels, keeps the pair equally long.
                const std::uint64_t length = std::min<std::uint64_t>({n, limit, EnergyTailLength(l, r, 0.001f)});
                l.resize(length);
                r.resize(length);
                FadeOutTail(l);
                FadeOutTail(r);
            }
        }
        bool ok = !l.empty() && !r.empty();
        if (ok && resample)
            ok = ResampleImpulseResponse(l, rate, engineRate) && ResampleImpulseResponse(r, rate, engineRate);
        if (ok) {
            // Has to follow the rate conversion, as lead counts engine samples.
            CutLead(l, lead);
            CutLead(r, lead);
            if (options.normalize) {
                // One gain from the mean energy of both channels keeps their balance: energies of
                // 1.5 and 0.5 average 1, a gain of 1 at 48 kHz.
                const float g = static_cast<float>(UnitEnergyGain((SumOfSquares(l) + SumOfSquares(r)) * 0.5, engineRate));
                Scale(l, g);
                Scale(r, g);
            }
            ok = convolverLeft.SetImpulse(l) && convolverRight.SetImpulse(r);
        }
        // The left convolver may already hold its new impulse when the right one refuses, so both
        // are emptied together.
        if (!ok) {
            ResetConvolverPair(convolverLeft, convolverRight);
            return false;
        }
        if (processedOut != nullptr) *processedOut = ProcessedImpulse{std::move(l), std::move(r)};
        return true;
    }

    std::vector<float> copy = CapMonoImpulse(left, rate, options.quality, engineRate, trimIr);
    if (copy.empty()) return false;
    bool ok = !resample || ResampleImpulseResponse(copy, rate, engineRate);
    if (ok) {
        CutLead(copy, lead);
        if (options.normalize) Scale(copy, static_cast<float>(UnitEnergyGain(SumOfSquares(copy), engineRate)));
        ok = convolverLeft.SetImpulse(copy) && convolverRight.SetImpulse(copy);
    }
    if (!ok) {
        ResetConvolverPair(convolverLeft, convolverRight);
        return false;
    }
    // The empty second list marks the result as mono, although both convolvers were loaded.
    if (processedOut != nullptr) *processedOut = ProcessedImpulse{std::move(copy), {}};
    return true;
}

} // namespace tonewell
