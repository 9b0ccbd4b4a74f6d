/*
 * Passes two channels through unchanged and measures the input for level, stereo, loudness and
 * spectrum readouts. Prepare sizes the rings and designs the weighting filters for the rate, then
 * Reset clears the accumulated state. Process copies the audio first and leaves early when the
 * input is missing or nearly silent. Otherwise it updates channel activity, the stereo detector
 * and the meters, then runs UpdateLoudness and UpdateSpectrum, and sets hasData last.
 */
#include "effects/fx/InputAnalyzerEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <optional>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/UtilityTypeDescriptors.h"
#include "engine/dsp/DspLevels.h"
#include "engine/loudness/GatedLoudness.h"

namespace tonewell {

namespace {

constexpr double kPi = 3.14159265358979323846;
// ln(1000) / 63: 64 bins from 20 Hz to 20 kHz in equal ratios.
constexpr double kBinStep = 0.10964690919019264;
// Edges in Hz, which must ascend because BandOf stops at the first upper edge above the frequency.
// A frequency on an inner edge belongs to the band above it: 100 Hz is in band 1.
constexpr std::array<double, InputAnalyzerEffect::kBands + 1> kBandEdges = {
    20,   100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720,
    2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};

// Compared with a block's sample peak; 1e-7 is -140 dB relative to full scale.
constexpr double kActivityFloor = 1e-7;
// Keeps logarithms and one division away from zero. Against an amplitude it means -180 dB, against
// a mean square -90 dB.
constexpr double kLevelFloor = 1e-9;

// One NaN would otherwise stay in the running sums, followers and filters until Reset.
inline double Measured(float x) { return std::isfinite(x) ? static_cast<double>(x) : 0.0; }

// One-pole meter ballistics: rise time while below the input, fall time otherwise.
inline double Follow(double y, double x, double dt, double riseSeconds, double fallSeconds) {
    if (!std::isfinite(x) || x < 0.0)
        x = 0.0;
    const double tau = y < x ? riseSeconds : fallSeconds;
    // Exact exponential step for a block of dt seconds, so the speed does not depend on the block
    // size. From 0 towards 1 with dt equal to tau, the result is about 0.632.
    return x + (y - x) * std::exp(-dt / tau);
}

inline double ToLufs(double meanSquare) {
    // A mean square of 1 gives -0.691 LUFS; ComputeIntegratedLoudness undoes the same offset.
    return meanSquare > kLevelFloor ? -0.691 + 10.0 * std::log10(meanSquare) : InputAnalyzerEffect::kNoValue;
}

// Band of a bin frequency, or -1 outside 20 Hz .. 15.5 kHz.
int BandOf(double hz) {
    if (hz < kBandEdges.front() || hz > kBandEdges.back())
        return -1;
    for (int b = 0; b < InputAnalyzerEffect::kBands; ++b) {
        if (hz < kBandEdges[static_cast<std::size_t>(b) + 1])
            return b;
    }
    // Reached by the topmost edge itself, which the last band includes.
    return InputAnalyzerEffect::kBands - 1;
}

} // namespace

double InputAnalyzerEffect::SpectrumBinHz(int k) noexcept { return 20.0 * std::exp(k * kBinStep); }

double InputAnalyzerEffect::BandEdgeHz(int b) noexcept {
    return kBandEdges[static_cast<std::size_t>(std::clamp(b, 0, kBands))];
}

InputAnalyzerEffect::InputAnalyzerEffect() = default;

double InputAnalyzerEffect::NominalLevelDbfs() noexcept {
    return DspLevels::ClampNominalLevelDbfs(DspLevels::NominalOperatingLevelDbfs().load(std::memory_order_relaxed));
}

void InputAnalyzerEffect::Prepare(double rate, int blockSize) {
    // Unusable arguments leave the previous setup and its running state untouched.
    if (!std::isfinite(rate) || rate <= 0.0 || blockSize <= 0)
        return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    holdSamples_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(2.0 * rate));
    // At 48 kHz the windows are 19200 samples (400 ms) and 144000 samples (3 s), with a hop of
    // 4800 samples (100 ms).
    momentaryWindow_ = std::max<std::int64_t>(1, std::llround(0.4 * rate));
    shortTermWindow_ = std::max<std::int64_t>(1, std::llround(3.0 * rate));
    loudnessHop_ = std::max<std::int64_t>(1, std::llround(0.1 * rate));
    // The rings hold one value per sample and are allocated here, so that Process only has to
    // write into them.
    momentaryRing_.assign(static_cast<std::size_t>(momentaryWindow_), 0.0);
    shortTermRing_.assign(static_cast<std::size_t>(shortTermWindow_), 0.0);
    windowed_.assign(static_cast<std::size_t>(blockSize), 0.0f);
    DesignKWeighting(weightLeft_, rate);
    DesignKWeighting(weightRight_, rate);
    Reset();
}

void InputAnalyzerEffect::Reset() {
    readouts_ = Readouts();
    sampleCounter_ = 0;
    // Zero means never active. That is unambiguous because Process advances sampleCounter_ before
    // storing it.
    lastActive_ = {0, 0};
    powerLeft_ = powerRight_ = powerDifference_ = 0.0;
    stereoHold_ = 0;
    stereoDetector_ = false;
    peakFollower_ = rmsFollower_ = 0.0;
    weightLeft_.ClearState();
    weightRight_.ClearState();
    std::fill(momentaryRing_.begin(), momentaryRing_.end(), 0.0);
    std::fill(shortTermRing_.begin(), shortTermRing_.end(), 0.0);
    momentarySum_ = shortTermSum_ = 0.0;
    momentaryFill_ = shortTermFill_ = 0;
    momentaryPos_ = shortTermPos_ = 0;
    loudnessSamples_ = 0;
    // The first hop waits for a full momentary window, so no partly filled reading enters the
    // history.
    nextHop_ = momentaryWindow_;
    history_.fill(0.0);
    historyCount_ = 0;
    historyPos_ = 0;
}

void InputAnalyzerEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    // Without outputs nothing is measured either, and the readouts keep their last state.
    if (!outputs)
        return;
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    if (n > 0) {
        for (int c = 0; c < 2; ++c) {
            if (!outputs[c])
                continue;
            if (in[c])
                std::copy_n(in[c], n, outputs[c]);
            else
                std::fill_n(outputs[c], n, 0.0f);
        }
    }

    const float* left = in[0];
    const float* right = in[1];
    // Missing input also clears the stereo detector, unlike the near-silent case further down,
    // which keeps it.
    if ((!left && !right) || n <= 0) {
        readouts_.activeChannels = 0;
        readouts_.stereo = false;
        stereoDetector_ = false;
        stereoHold_ = 0;
        readouts_.hasData = false;
        return;
    }

    double sumSquares[2] = {0.0, 0.0};
    double peak[2] = {0.0, 0.0};
    double sumDifference = 0.0;
    for (int c = 0; c < 2; ++c) {
        if (!in[c])
            continue;
        for (int i = 0; i < n; ++i) {
            const double x = Measured(in[c][i]);
            sumSquares[c] += x * x;
            peak[c] = std::max(peak[c], std::fabs(x));
        }
    }
    if (left && right) {
        for (int i = 0; i < n; ++i) {
            const double d = Measured(left[i]) - Measured(right[i]);
            sumDifference += d * d;
        }
    }
    const bool active[2] = {left && peak[0] > kActivityFloor, right && peak[1] > kActivityFloor};
    if (!active[0] && !active[1]) {
        // A near-silent block changes just these three readouts. The sample counter, meters,
        // loudness rings and spectrum stand still, so the activity and stereo hold times count
        // audible blocks only.
        readouts_.activeChannels = 0;
        readouts_.stereo = false;
        readouts_.hasData = false;
        return;
    }

    // Activity over the last two seconds.
    sampleCounter_ += n;
    bool recent[2] = {false, false};
    int recentCount = 0;
    for (int c = 0; c < 2; ++c) {
        if (active[c])
            lastActive_[static_cast<std::size_t>(c)] = sampleCounter_;
        const std::int64_t t = lastActive_[static_cast<std::size_t>(c)];
        // At 48 kHz the hold is 96000 samples: a channel last active at count 48000 stops being
        // recent when the counter reaches 144000.
        recent[c] = t != 0 && sampleCounter_ - t < holdSamples_;
        recentCount += recent[c] ? 1 : 0;
    }
    readouts_.activeChannels = recentCount;

    // True stereo: the L - R power against the louder channel, smoothed over 150 ms.
    if (left && right) {
        // The factor is 1 / 0.15 s. Since the exponent scales with n, long and short blocks smooth
        // at the same speed; 480 samples at 48 kHz keep about 0.936 of the old power.
        const double c = std::exp(-6.666666666666667 * n / sampleRate);
        powerLeft_ = c * powerLeft_ + (1.0 - c) * sumSquares[0] / n;
        powerRight_ = c * powerRight_ + (1.0 - c) * sumSquares[1] / n;
        powerDifference_ = c * powerDifference_ + (1.0 - c) * sumDifference / n;
        const double m = std::sqrt(std::max(powerLeft_, powerRight_));
        // Relative to the louder channel: identical channels give 0, a signal on one channel gives
        // 1, and equal channels of opposite polarity give 2.
        const double d = m > kLevelFloor ? std::sqrt(powerDifference_) / m : 0.0;
        // Two thresholds stop the result from flickering. A ratio above 0.05 switches stereo on at
        // once; between 0.02 and 0.05 the state is kept and the hold restarts; only two seconds at
        // or below 0.02 switch it off.
        if (d > 0.05) {
            stereoDetector_ = true;
            stereoHold_ = 0;
        } else if (stereoDetector_) {
            if (d > 0.02) {
                stereoHold_ = 0;
            } else {
                stereoHold_ += n;
                if (stereoHold_ >= holdSamples_) {
                    stereoDetector_ = false;
                    stereoHold_ = 0;
                }
            }
        }
        // The detector alone is not enough, since a signal on one channel also gives a large
        // difference; both channels must have been active recently.
        readouts_.stereo = stereoDetector_ && recent[0] && recent[1];
    } else {
        stereoDetector_ = false;
        stereoHold_ = 0;
        readouts_.stereo = false;
    }

    // Meters.
    const int activeCount = (active[0] ? 1 : 0) + (active[1] ? 1 : 0);
    // Only active channels count in the sum and the divisor, so a signal on one channel does not
    // read 3 dB lower for the silent one beside it.
    const double activeSum = (active[0] ? sumSquares[0] : 0.0) + (active[1] ? sumSquares[1] : 0.0);
    const double rms = std::sqrt(activeSum / (static_cast<double>(activeCount) * n));
    const double dt = n / sampleRate;
    peakFollower_ = Follow(peakFollower_, std::max(peak[0], peak[1]), dt, 0.02, 0.3);
    rmsFollower_ = Follow(rmsFollower_, rms, dt, 0.06, 0.35);

    const double r = rmsFollower_ > kLevelFloor ? 20.0 * std::log10(rmsFollower_) : -120.0;
    // Distance in dB from the nominal operating level. At 0 the readouts show +4 dBu, +1.79 dBV
    // and about 1.228 V.
    const double e = r - NominalLevelDbfs();
    readouts_.levelDbu = e + 4.0;
    readouts_.levelDbv = e + 1.79;
    readouts_.levelVolts = std::max(0.0, 0.775 * std::pow(10.0, (e + 4.0) / 20.0));
    readouts_.peakPercent = std::clamp(100.0 * peakFollower_, 0.0, 100.0);
    readouts_.rmsPercent = std::clamp(100.0 * rmsFollower_, 0.0, 100.0);

    UpdateLoudness(left, right, n);
    UpdateSpectrum(left, right, active[0], active[1], n);

    readouts_.lastAnalysisMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    readouts_.hasData = true;
}

void InputAnalyzerEffect::UpdateLoudness(const float* left, const float* right, int n) noexcept {
    // Not prepared: no rings to fill.
    if (momentaryRing_.size() != static_cast<std::size_t>(momentaryWindow_) ||
        shortTermRing_.size() != static_cast<std::size_t>(shortTermWindow_) || momentaryRing_.empty())
        return;
    const std::size_t w4 = momentaryRing_.size();
    const std::size_t w3 = shortTermRing_.size();
    for (int i = 0; i < n; ++i) {
        // A missing channel feeds zeros, so its filter keeps running and its old state decays.
        const double yl = weightLeft_.Process(left ? Measured(left[i]) : 0.0);
        const double yr = weightRight_.Process(right ? Measured(right[i]) : 0.0);
        const double z = yl * yl + yr * yr;

        // Once the ring is full, the oldest value leaves the sum before its slot is overwritten.
        // This order keeps the sum equal to the ring's contents without adding up the whole window
        // for each sample.
        if (momentaryFill_ == momentaryWindow_)
            momentarySum_ -= momentaryRing_[momentaryPos_];
        else
            ++momentaryFill_;
        momentaryRing_[momentaryPos_] = z;
        momentarySum_ += z;
        if (++momentaryPos_ == w4)
            momentaryPos_ = 0;

        if (shortTermFill_ == shortTermWindow_)
            shortTermSum_ -= shortTermRing_[shortTermPos_];
        else
            ++shortTermFill_;
        shortTermRing_[shortTermPos_] = z;
        shortTermSum_ += z;
        if (++shortTermPos_ == w3)
            shortTermPos_ = 0;

        ++loudnessSamples_;
        // The readings only matter at a hop and at the end of the block, so the
        // logarithms are taken there rather than after every sample.
        const bool hop = loudnessSamples_ == nextHop_;
        // Nothing is published until the momentary window is full. The short-term sum is divided
        // by its whole three-second length, so slots not yet filled count as silence.
        if (momentaryFill_ == momentaryWindow_ && (hop || i == n - 1)) {
            readouts_.momentaryLufs = ToLufs(momentarySum_ / static_cast<double>(momentaryWindow_));
            readouts_.shortTermLufs = ToLufs(shortTermSum_ / static_cast<double>(shortTermWindow_));
            readouts_.loudnessValid = true;
        }
        if (hop) {
            const double m = readouts_.momentaryLufs;
            // Readings at the floor carry no value and stay out of the history.
            if (m != kNoValue && std::isfinite(m)) {
                history_[static_cast<std::size_t>(historyPos_)] = m;
                // When the history is full, the newest reading replaces the oldest.
                historyPos_ = (historyPos_ + 1) % kHistoryCapacity;
                historyCount_ = std::min(historyCount_ + 1, kHistoryCapacity);
            }
            ComputeIntegratedLoudness();
            // Advancing by a fixed hop keeps the spacing independent of block boundaries: 19200,
            // 24000, 28800 and so on at 48 kHz.
            nextHop_ += loudnessHop_;
        }
    }
}

// Reads the first historyCount_ entries, which are the valid ones because the history fills from
// index 0 before it wraps. Each reading is turned back from LUFS into power before gating, the
// inverse of ToLufs: -23 LUFS becomes about 0.00588. Without a gated result the readout is
// kNoValue.
void InputAnalyzerEffect::ComputeIntegratedLoudness() noexcept {
    std::size_t count = 0;
    for (int i = 0; i < historyCount_; ++i) {
        const double v = history_[static_cast<std::size_t>(i)];
        if (std::isfinite(v) && v != kNoValue)
            gatePowers_[count++] = std::pow(10.0, (v + 0.691) / 10.0);
    }
    const std::optional<double> integrated = GatedLoudness(gatePowers_.data(), count);
    readouts_.integratedLufs = integrated ? *integrated : kNoValue;
}

// Measures each bin with its own Goertzel resonator instead of an FFT, which allows
// logarithmically spaced bins and any block length. The work grows with bins times samples. Bins
// are then grouped into bands, and both are smoothed from block to block.
void InputAnalyzerEffect::UpdateSpectrum(const float* left, const float* right, bool leftActive,
                                         bool rightActive, int n) noexcept {
    const int N = n < 2 ? 1 : n;
    auto source = [&](int j) -> double {
        // Two active channels are averaged, so opposite polarity cancels. A single active channel
        // is used alone, as averaging in the silent one would halve it.
        if (leftActive)
            return rightActive ? 0.5 * (Measured(left[j]) + Measured(right[j])) : Measured(left[j]);
        return rightActive ? Measured(right[j]) : 0.0;
    };
    // Hann window, which fades the block's ends to reduce leakage between bins.
    auto window = [N](int j) { return 0.5 - 0.5 * std::cos(2.0 * kPi * j / N); };
    // Windowing once up front avoids repeating the cosine for every bin.
    const bool buffered = windowed_.size() >= static_cast<std::size_t>(n);
    if (buffered) {
        for (int j = 0; j < n; ++j)
            windowed_[static_cast<std::size_t>(j)] = static_cast<float>(source(j) * window(j));
    }

    std::array<double, kBands> bandEnergy{};
    std::array<int, kBands> bandCount{};
    const double fs = std::max(sampleRate, 1.0);
    for (int k = 0; k < kSpectrumBins; ++k) {
        const double f = SpectrumBinHz(k);
        const double coef = 2.0 * std::cos(2.0 * kPi * f / fs);
        double s1 = 0.0;
        double s2 = 0.0;
        for (int j = 0; j < n; ++j) {
            // A block longer than the prepared size is windowed on the fly.
            const double x = buffered ? windowed_[static_cast<std::size_t>(j)] : source(j) * window(j);
            // Two-term recursion tuned to f by coef; s1 and s2 must start at zero for each bin.
            const double s = x + coef * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Rounding can push the power slightly below zero, which the square root must not see.
        const double m = std::sqrt(std::max(s1 * s1 + s2 * s2 - coef * s1 * s2, 0.0));
        // Scaled by the length alone: a full-scale sine on a bin well above 0 Hz gives about 0.25,
        // or -12 dB, because the window's mean and the sine's split into two frequencies each
        // halve it.
        const double a = m / N;
        const double level = std::clamp(a > kLevelFloor ? 20.0 * std::log10(a) : -120.0, -120.0, 0.0);
        float& bin = readouts_.spectrum[static_cast<std::size_t>(k)];
        // Smoothed per block, so shorter blocks settle faster in time. From -120 with a new level
        // of -20, one block moves the bin to -92.
        bin = static_cast<float>(0.72 * bin + 0.28 * level);
        const int b = BandOf(f);
        if (b >= 0) {
            bandCount[static_cast<std::size_t>(b)] += 1;
            // Summed as power and later divided by the bin count, so a band with many bins, such
            // as the fifteen from 20 to 100 Hz, does not read higher for that.
            bandEnergy[static_cast<std::size_t>(b)] += a * a;
        }
    }
    for (int b = 0; b < kBands; ++b) {
        const auto i = static_cast<std::size_t>(b);
        double level = -120.0;
        if (bandCount[i] > 0) {
            const double v = std::sqrt(bandEnergy[i] / bandCount[i]);
            if (v > kLevelFloor)
                level = 20.0 * std::log10(v);
        }
        // Bands have a higher floor than bins; an empty or silent band moves towards -96.
        level = std::clamp(level, -96.0, 0.0);
        readouts_.bands[i] = static_cast<float>(0.68 * readouts_.bands[i] + 0.32 * level);
    }
}

void RegisterInputAnalyzerEffect() {
    const EffectTypeDescriptor descriptor = MakeInputAnalyzerTypeDescriptor();
    EffectRegistry::Instance().Register(descriptor.uuid, descriptor, [] {
        // No object when memory runs out; the registry's caller handles the empty result.
        return std::unique_ptr<EffectProcessor>(new (std::nothrow) InputAnalyzerEffect());
    });
}

} // namespace tonewell
