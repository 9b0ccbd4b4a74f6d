/*
 * Removes hum and hiss from one channel. While active, an adaptive harmonic bank predicts the hum
 * and a smoothed share of it is subtracted; the rest goes through an expander that lowers its mid
 * and high bands near their noise floors. BeginBlock turns the tracked floors into scale factors,
 * ProcessSample applies them and collects block minima and an adaptation weight, and EndBlock
 * feeds these to the floor trackers, the fundamental tracking and the 50/60 Hz choice. Each block
 * needs the three in that order, after Prepare and ResetAll.
 */
#include "effects/amp/dynamics/NoiseReductionCore.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "effects/amp/dynamics/DynamicsMath.h"

namespace tonewell {
namespace {

constexpr NoiseReductionPickupRow kPickups[] = {
    {4800.0, 2000.0, 5000.0}, // single coil
    {1200.0, 2000.0, 5000.0}, // humbucker
    {600.0, 2500.0, 6000.0},  // active
    {2400.0, 1200.0, 3500.0}, // bass
};

// The probes skip the sixth harmonic: 6·50 Hz = 5·60 Hz would feed both probes alike.
constexpr std::array<int, 6> kProbeHarmonicList = {1, 2, 3, 4, 5, 7};

// Half of 1/(2π): the phase drift in radians per second becomes Hz, and only half of it is applied
// as a correction.
constexpr double kInvFourPi = 0.07957747154594767;

// The deviation is taken from the mean already updated with this value. The smallest variance
// stays in blockMinimum until EndBlock hands it to a tracker.
void Track(float value, float& mean, float& variance, float& blockMinimum, const NoiseReductionSettings& s) noexcept {
    mean = dynamics::FlushTinyFloat(mean + (value - mean) * s.meanCoefficient);
    const float d = value - mean;
    variance = dynamics::FlushTinyFloat(variance + (d * d - variance) * s.varianceCoefficient);
    blockMinimum = std::min(blockMinimum, variance);
}

} // namespace

const NoiseReductionPickupRow& NoiseReductionPickup(int row) noexcept { return kPickups[std::clamp(row, 0, 3)]; }

// ---- noise floor tracker ---------------------------------------------------------------

void NoiseFloorTracker::Clear() noexcept {
    std::fill(std::begin(minima), std::end(minima), 1e30);
    current = 1e30;
    samplesInWindow = 0;
    ringIndex = 0;
}

// A window closes only at a block end: with a length of 24000 and blocks of 512 it closes after 47
// blocks, at 24064 samples. Its minimum replaces the oldest of ten, so a falling floor counts at
// once but a rising one only after the old minima have left the ring.
void NoiseFloorTracker::Feed(double blockMinimum, int samples) noexcept {
    current = std::min(current, blockMinimum);
    samplesInWindow += samples;
    if (samplesInWindow >= windowLength) {
        minima[ringIndex] = current;
        current = 1e30;
        samplesInWindow = 0;
        ringIndex = (ringIndex + 1) % 10;
    }
}

double NoiseFloorTracker::Floor() const noexcept {
    double m = current;
    for (const double v : minima) m = std::min(m, v);
    return std::clamp(m, 1e-14, ceiling);
}

// ringIndex is the next slot to write, so adding 9 modulo 10 gives the last one written. That
// covers the moment after a window closes, when current is 1e30 again.
bool NoiseFloorTracker::HasValue() const noexcept { return current < 1e30 || minima[(ringIndex + 9) % 10] < 1e30; }

// ---- band expander ---------------------------------------------------------------------

void BandExpander::Clear() noexcept {
    for (BiquadState& st : sections) st.Reset();
    midFast = highFast = midSlow = highSlow = 0.0f;
    midGain = highGain = 1.0f;
    midTracker.Clear();
    highTracker.Clear();
    midBlockMinimum = highBlockMinimum = 1e30f;
    valid = false;
}

// u is the band power divided by 2q times its floor, where q is the threshold as a power ratio.
// Between 1/q and 1 the gain is u to the power exponent, which meets floorGain and unity at the
// ends. With q = 10, floorGain 0.178 and exponent 0.75, u = 0.316 gives about 0.42. The early
// returns also keep zero away from log2.
float BandExpander::GainLaw(float u, const NoiseReductionSettings& s) noexcept {
    if (u >= 1.0f) return 1.0f;
    if (u <= s.inverseRatio) return s.floorGain;
    return std::max(s.floorGain, std::exp2(std::log2(u) * s.exponent));
}

float BandExpander::ProcessSample(float o, const NoiseReductionSettings& s) noexcept {
    const double in = o;
    const float low = static_cast<float>(sections[1].Process(s.crossover[1], sections[0].Process(s.crossover[0], in)));
    const float top = static_cast<float>(sections[3].Process(s.crossover[3], sections[2].Process(s.crossover[2], in)));
    // Bands made by subtraction add up to the input again despite the phase shift of the low-pass
    // filters, so unity gains leave the signal unchanged.
    const float mid = top - low;
    const float high = o - top;
    midFast = dynamics::FlushTinyFloat(midFast + (mid * mid - midFast) * s.fastVarianceCoefficient);
    highFast = dynamics::FlushTinyFloat(highFast + (high * high - highFast) * s.fastVarianceCoefficient);
    midSlow = dynamics::FlushTinyFloat(midSlow + (mid * mid - midSlow) * s.slowVarianceCoefficient);
    highSlow = dynamics::FlushTinyFloat(highSlow + (high * high - highSlow) * s.slowVarianceCoefficient);
    midBlockMinimum = std::min(midBlockMinimum, midSlow);
    highBlockMinimum = std::min(highBlockMinimum, highSlow);
    const float midTarget = valid ? GainLaw(midFast * midScale, s) : 1.0f;
    const float highTarget = valid ? GainLaw(highFast * highScale, s) : 1.0f;
    // A rising gain uses the attack coefficient, a falling one the release. The snap lets a gain
    // reach exactly 1, which the shortcut below tests for.
    const auto follow = [&s](float& gain, float target) {
        gain += (target - gain) * (target > gain ? s.gainAttackCoefficient : s.gainReleaseCoefficient);
        if (std::fabs(target - gain) < 1e-6f) gain = target;
    };
    follow(midGain, midTarget);
    follow(highGain, highTarget);
    if (midGain >= 1.0f && highGain >= 1.0f) return o;
    return low + mid * midGain + high * highGain;
}

// ---- core ------------------------------------------------------------------------------

void NoiseReductionCore::Prepare(const NoiseReductionSettings& s) noexcept {
    const int window = std::max(1, static_cast<int>(0.5 * s.sampleRate));
    residualTracker_.ceiling = inputTracker_.ceiling = 1e-4;
    expander_.midTracker.ceiling = expander_.highTracker.ceiling = 1e-5;
    for (NoiseFloorTracker* t : {&residualTracker_, &inputTracker_, &expander_.midTracker, &expander_.highTracker}) {
        t->windowLength = window;
        t->Clear();
    }
    expander_.Clear();
}

void NoiseReductionCore::ResetProbes() noexcept {
    probe50_.Reset();
    probe60_.Reset();
}

void NoiseReductionCore::ClearDetection() noexcept {
    energy50_ = energy60_ = detectionWeight_ = 0.0;
    detectionSamples_ = 0;
}

void NoiseReductionCore::RetuneMain(const NoiseReductionSettings& s) noexcept {
    const double highest = NoiseReductionPickup(s.pickupRow).highestHarmonicHz;
    // The nominal frequency sets the count, so a drifting fundamental doesn't change it: 4800 Hz
    // gives 96 harmonics at 50 Hz and 80 at 60 Hz. The 1e-9 stops rounding from losing a harmonic.
    const auto limit = static_cast<std::size_t>(std::min(96.0, std::trunc(highest / NominalHz() + 1e-9)));
    main_.Retune(fundamental_, limit, s.sampleRate);
}

void NoiseReductionCore::ResetAll(const NoiseReductionSettings& s) noexcept {
    main_.Reset();
    ResetProbes();
    smoothedHumAmount = 0.0f;
    residualMean_ = residualVariance_ = inputMean_ = inputVariance_ = 0.0f;
    mainsMode_ = s.mainsSetting == 2 ? 2 : 1;
    fundamental_ = NominalHz();
    residualTracker_.Clear();
    inputTracker_.Clear();
    expander_.Clear();
    trackingWeight_ = 0.0;
    trackingSamples_ = 0;
    ClearDetection();
    adaptationWeight_ = 0.0;
    warmUp_ = s.warmUpLength;
    RetuneMain(s);
    probe50_.RetuneHarmonics(50.0, kProbeHarmonicList, s.sampleRate);
    probe60_.RetuneHarmonics(60.0, kProbeHarmonicList, s.sampleRate);
}

// The learned weights belong to the old frequency, so the bank and the tracking sums start over;
// statistics, floors and detection energies are kept.
void NoiseReductionCore::SwitchMode(int mode, const NoiseReductionSettings& s) noexcept {
    mainsMode_ = mode;
    fundamental_ = NominalHz();
    main_.Reset();
    trackingWeight_ = 0.0;
    trackingSamples_ = 0;
    RetuneMain(s);
}

void NoiseReductionCore::ApplyMainsSetting(const NoiseReductionSettings& s) noexcept {
    if (s.mainsSetting != 0 && mainsMode_ != s.mainsSetting) SwitchMode(s.mainsSetting == 2 ? 2 : 1, s);
}

void NoiseReductionCore::BeginBlock(const NoiseReductionSettings& s) noexcept {
    // The trackers change only at block ends, so one division per block is enough. The ratio in
    // ProcessSample is 1 when the residual variance is 4 times its floor, or the input variance
    // twice its floor.
    residualScale_ = static_cast<float>(0.25 / residualTracker_.Floor());
    inputScale_ = static_cast<float>(0.5 / inputTracker_.Floor());
    residualBlockMinimum_ = inputBlockMinimum_ = 1e30f;
    adaptationWeight_ = 0.0;
    expander_.midScale = static_cast<float>(1.0 / (expander_.midTracker.Floor() * s.ratioDoubled));
    expander_.highScale = static_cast<float>(1.0 / (expander_.highTracker.Floor() * s.ratioDoubled));
    expander_.valid = expander_.midTracker.HasValue() && expander_.highTracker.HasValue();
    expander_.midBlockMinimum = expander_.highBlockMinimum = 1e30f;
}

float NoiseReductionCore::ProcessSample(float input, const NoiseReductionSettings& s) noexcept {
    const float x = dynamics::Sanitize(input);
    const bool probing = s.active && s.autoMains;
    const float c = s.active ? main_.Synthesize() : 0.0f;
    const float a = probing ? probe50_.Synthesize() : 0.0f;
    const float b = probing ? probe60_.Synthesize() : 0.0f;
    // The error uses the full estimate, not the smoothed hum amount, so the bank learns the whole
    // hum even when only part of it is removed.
    const float e = x - c;
    Track(e, residualMean_, residualVariance_, residualBlockMinimum_, s);
    Track(x, inputMean_, inputVariance_, inputBlockMinimum_, s);
    float o = x;
    if (s.active) {
        // The step shrinks with the square of the signal-to-floor ratio: the model
        // learns between notes and holds still under them.
        const float r = std::min(residualVariance_ * residualScale_, inputVariance_ * inputScale_);
        // r = 1 halves the step and r = 10 leaves 1/101 of it; from about r = 32 the banks stop
        // adapting but still synthesize.
        const float g = 1.0f + r * r;
        const float share = 1.0f / g;
        adaptationWeight_ += share;
        if (share > 0.001f) {
            main_.Adapt(s.lmsStep / g * e);
            if (probing) {
                // The probes learn from the input, not the residual, where the main bank has
                // already taken hum away.
                probe50_.Adapt(s.probeLmsStep / g * (x - a));
                probe60_.Adapt(s.probeLmsStep / g * (x - b));
            }
        }
        smoothedHumAmount = dynamics::FlushTinyFloat(smoothedHumAmount +
                                                     (s.humTarget - smoothedHumAmount) * s.humAmountCoefficient);
        o = x - c * smoothedHumAmount;
    }
    const float t = expander_.ProcessSample(o, s);
    return s.listen ? x - t : t;
}

void NoiseReductionCore::TrackFundamental(int samples, const NoiseReductionSettings& s) noexcept {
    trackingSamples_ += samples;
    trackingWeight_ += adaptationWeight_;
    if (trackingSamples_ < s.trackingPeriod) return;
    const double floor = residualTracker_.Floor();
    if (trackingWeight_ >= 0.6 * trackingSamples_) {
        double s1 = 0.0, s2 = 0.0;
        const float* wr = main_.WeightRe();
        const float* wi = main_.WeightIm();
        const float* pr = main_.PreviousRe();
        const float* pi = main_.PreviousIm();
        const float* h = main_.Harmonic();
        for (std::size_t k = 0; k < main_.Count(); ++k) {
            const double cross = static_cast<double>(wr[k]) * pi[k] - static_cast<double>(pr[k]) * wi[k];
            const double dot = static_cast<double>(wi[k]) * pi[k] + static_cast<double>(pr[k]) * wr[k];
            const double r = std::sqrt(cross * cross + dot * dot);
            // r is the product of the old and new weight magnitudes. Weak weights give no usable
            // angle, and near ±π the direction of rotation is ambiguous.
            if (r <= floor * s.lmsStep * 10.0) continue;
            const double phi = std::atan2(cross, dot);
            if (std::fabs(phi) > 2.5) continue;
            s1 += r * h[k] * phi;
            s2 += r * h[k] * h[k];
        }
        const double dt = trackingSamples_ / s.sampleRate;
        if (s2 > 1e-24 && dt > 0.0) {
            const double nominal = NominalHz();
            const double f = std::clamp(fundamental_ + kInvFourPi * s1 / (dt * s2), nominal - 0.5, nominal + 0.5);
            if (f != fundamental_) {
                fundamental_ = f;
                RetuneMain(s);
            }
        }
    }
    // This runs after a rejected period too, so that the next angle spans one period only and
    // matches dt.
    main_.RememberWeights();
    trackingWeight_ = 0.0;
    trackingSamples_ = 0;
}

// Probe powers are averaged by adaptation weight, so blocks under loud notes count little. The
// other frequency must be more than 4 times stronger: in 50 Hz mode, averages of 1e-8 and 3e-8
// change nothing, while 1e-8 and 5e-8 switch to 60 Hz.
void NoiseReductionCore::DecideMains(int samples, const NoiseReductionSettings& s) noexcept {
    energy50_ += adaptationWeight_ * probe50_.WeightPower();
    energy60_ += adaptationWeight_ * probe60_.WeightPower();
    detectionSamples_ += samples;
    detectionWeight_ += adaptationWeight_;
    if (detectionSamples_ < s.autoMainsPeriod) return;
    if (detectionWeight_ > 0.0) {
        const double e50 = energy50_ / detectionWeight_;
        const double e60 = energy60_ / detectionWeight_;
        if (mainsMode_ == 1 && e60 > 4.0 * e50 && e60 > 1e-10) {
            SwitchMode(2, s);
        } else if (mainsMode_ == 2 && e50 > 4.0 * e60 && e50 > 1e-10) {
            SwitchMode(1, s);
        }
    }
    energy50_ *= 0.5;
    energy60_ *= 0.5;
    detectionWeight_ *= 0.5;
    detectionSamples_ = 0;
}

bool NoiseReductionCore::Healthy() const noexcept {
    const auto bankOk = [](double power) { return std::isfinite(power) && power < 1e6; };
    return std::isfinite(residualVariance_) && std::isfinite(inputVariance_) && std::isfinite(expander_.midFast) &&
           std::isfinite(expander_.highFast) && std::isfinite(expander_.sections[1].s1) &&
           std::isfinite(expander_.sections[3].s1) && bankOk(main_.WeightPower()) &&
           bankOk(probe50_.WeightPower()) && bankOk(probe60_.WeightPower());
}

void NoiseReductionCore::EndBlock(int samples, const NoiseReductionSettings& s) noexcept {
    // The variances climb from 0 after a reset. Feeding them now would record a floor far too low,
    // which would stay in the ring for about five seconds.
    if (warmUp_ > 0) {
        warmUp_ -= samples;
    } else {
        expander_.midTracker.Feed(expander_.midBlockMinimum, samples);
        expander_.highTracker.Feed(expander_.highBlockMinimum, samples);
        residualTracker_.Feed(residualBlockMinimum_, samples);
        inputTracker_.Feed(inputBlockMinimum_, samples);
    }
    if (s.active) {
        TrackFundamental(samples, s);
        if (s.autoMains) DecideMains(samples, s);
        main_.Renormalize();
        probe50_.Renormalize();
        probe60_.Renormalize();
    }
    if (!Healthy()) {
        // ResetAll zeroes the amount, and the cancelling would then fade in again from nothing.
        const float amount = smoothedHumAmount;
        ResetAll(s);
        smoothedHumAmount = amount;
    }
}

} // namespace tonewell
