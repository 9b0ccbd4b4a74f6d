/*
 * Runs stereo audio through two cross-fed banks of three recirculating delay lines and blends the
 * result with the dry signal. Prepare sizes the rings and must come before Process, which
 * otherwise copies its input. SetParameter stores a value and recomputes the targets in t_;
 * Process then moves its own smoothed copies towards them sample by sample, so a control change
 * arrives gradually. Within a sample, the input passes a high-pass, soft clip, drip ring and
 * dispersion chain, then joins what the springs return, and that return also feeds the resonators
 * and output mix.
 */
#include "effects/fx/reverb/SpringReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/reverb/ReverbCommon.h"
#include "effects/fx/reverb/ReverbLanes.h"
#include "engine/dsp/InterpolatedDelayRead.h"
#include "engine/dsp/SaturationCurves.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Row order must follow the Param enum, because the index FindParameterRow returns is used
// directly on values_ and compared with kDrive. The assertion below checks only the number of
// rows, not their order.
const ParameterTableRow kSpringReverbRows[] = {
    {"decay", "Decay", 0.42, 0, 1, "amount", "spring", false, 0},
    {"tone", "Tone", 0.52, 0, 1, "amount", "spring", false, 0},
    {"drive", "Drive", 0.18, 0, 1, "amount", "spring", false, 0},
    {"mix", "Mix", 0.18, 0, 1, "amount", "spring", false, 0},
};
static_assert(std::size(kSpringReverbRows) == SpringReverbEffect::kParamCount);

// Indexed by side, then line, in milliseconds at size scale 1. Every delay on the second side is a
// little longer than its partner on the first, so the sides' echoes do not coincide. Prepare
// allots 1.35 times these lengths plus a margin, which covers the upper clamp of sizeScale.
constexpr double kSpringMs[2][3] = {{26.8, 38.7, 52.1}, {28.3, 40.4, 54.2}};
constexpr double kDispersionMs[2][6] = {{1.3, 2.1, 3.1, 3.4, 4.6, 5.2}, {1.5, 2.4, 3.4, 3.7, 4.9, 5.6}};
constexpr float kResonatorLevel = 1.5771708f;

// Cuts to whole samples but returns at least 1, so a ring is never empty once prepared: 18 ms at
// 44100 Hz is 793.8, giving 793.
std::size_t SpringReverbRingSamples(double fs, double seconds) {
    const double v = std::trunc(seconds * fs);
    return v < 1.0 ? 1 : static_cast<std::size_t>(v);
}

inline std::size_t SpringReverbAdvance(std::size_t index, std::size_t length) noexcept {
    return index + 1 == length ? 0 : index + 1;
}

} // namespace

SpringReverbEffect::SpringReverbEffect() {
    for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = kSpringReverbRows[i].defaultValue;
}

std::span<const ParameterTableRow> SpringReverbEffect::ParameterTable() noexcept { return kSpringReverbRows; }

void SpringReverbEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kSpringReverbRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kSpringReverbRows[row], value, clean) || clean == values_[row]) return;
    values_[row] = clean;
    UpdateCoefficients();
    if (row == kDrive) AimDriveGlides();
}

double SpringReverbEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kSpringReverbRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

// Needs sampleRate, the pre-delay ring and resonanceDrive_ to be current: the ring caps the drip
// and DesignResonators reads the glided drive. Besides filling t_ it aims the size glide and
// redesigns the playing resonators, so a tone change reaches those at once.
void SpringReverbEffect::UpdateCoefficients() noexcept {
    const double fs = sampleRate;
    const double fs1 = std::max(fs, 1.0);
    const double tone = values_[kTone];
    const double drive = values_[kDrive];
    // The drip runs from 1.5 ms at no drive to 5 ms at full drive. At 48 kHz the default drive of
    // 0.18 gives 102.24, cut to 102 samples.
    const double dripRaw = std::trunc((0.0015 + 0.0035 * drive) * fs);
    int drip = dripRaw < 1.0 ? 1 : static_cast<int>(dripRaw);
    if (!preRing_[0].empty()) drip = std::min(drip, static_cast<int>(preRing_[0].size()) - 1);
    t_.dripDelay = std::max(drip, 1);
    t_.sizeScale = static_cast<float>(std::clamp(0.88 + 0.3 * tone - 0.05 * drive, 0.82, 1.35));
    const double d = values_[kDecay];
    // More decay shrinks the exponent and so raises the feedback; a larger size scale lowers it.
    // With the defaults, 6^-0.42 is about 0.471 and the size scale 1.027, so the power is about
    // 0.765 and the result about 0.845. Full decay with a small size scale can reach the 1.02
    // ceiling; Process multiplies by at most 0.9, which keeps a line's own return at or below
    // 0.918 before DriveLines.
    t_.feedback = static_cast<float>(
        std::clamp((std::pow(10.0, -0.2405 * t_.sizeScale * std::pow(6.0, -d)) - 0.038) * 1.1627906976744187, 0.2,
                   1.02));
    t_.damping = static_cast<float>(std::clamp(0.22 + 0.42 * tone, 0.18, 0.66));
    t_.toneCoefficient = static_cast<float>(std::clamp(0.06 + 0.22 * tone, 0.06, 0.28));
    const double rc = 1.0 / (2.0 * std::numbers::pi * std::clamp(130.0 + 220.0 * tone, 120.0, 380.0));
    // One-pole high-pass coefficient rc / (rc + dt), with a corner from 130 Hz to 350 Hz as tone
    // rises. lineHighPass has the same form with a fixed rc.
    t_.inputHighPass = static_cast<float>(rc / (rc + 1.0 / fs1));
    t_.lineHighPass = static_cast<float>(0.005305164769729845 / (1.0 / fs1 + 0.005305164769729845));
    t_.resonator1 = DesignBandPass(fs, 1100.0 + 1700.0 * tone, 0.85 + 0.5 * drive);
    t_.resonator2 = DesignBandPass(fs, std::clamp(2035.0 + 3145.0 * tone, 2000.0, 6200.0), 0.65 + 0.35 * drive);
    // Time constants are the reciprocals of the rates: 2.5 ms for the attack and about 45 ms for
    // the release.
    t_.envelopeAttack = static_cast<float>(1.0 - std::exp(-400.0 / fs1));
    t_.envelopeRelease = static_cast<float>(1.0 - std::exp(-22.222 / fs1));
    sizeGlide_.Aim(t_.sizeScale);
    DesignResonators();
}

void SpringReverbEffect::AimDriveGlides() noexcept {
    const double drive = values_[kDrive];
    resonanceDrive_.Aim(drive);
    // While the drive moves, the drip heads for its delay before the cut to whole samples
    // (whole-sample targets would move it in uneven steps); once there it settles on the
    // whole sample (Process).
    double exact = std::max((0.0015 + 0.0035 * drive) * sampleRate, 1.0);
    if (!preRing_[0].empty()) exact = std::min(exact, static_cast<double>(preRing_[0].size() - 1));
    dripGlide_.Aim(exact);
}

void SpringReverbEffect::DesignResonators() noexcept {
    // The same designs as the targets', with the drive where its glide has got to (the
    // target itself once it has arrived, so a held drive plays the targets' bits).
    const double fs = sampleRate;
    const double tone = values_[kTone];
    const double drive = resonanceDrive_.value;
    resonator_[0] = DesignBandPass(fs, 1100.0 + 1700.0 * tone, 0.85 + 0.5 * drive);
    resonator_[1] = DesignBandPass(fs, std::clamp(2035.0 + 3145.0 * tone, 2000.0, 6200.0), 0.65 + 0.35 * drive);
}

void SpringReverbEffect::ClearChirpStates() noexcept {
    for (auto& stage : chirp_)
        for (auto& slot : stage) std::fill(std::begin(slot), std::end(slot), 0.0f);
    chirpSlot_ = 0;
}

void SpringReverbEffect::Prepare(double rate, int maxBlock) {
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    for (auto& ring : preRing_) ring.assign(SpringReverbRingSamples(rate, 18 * 0.001), 0.0f);
    for (int s = 0; s < 2; ++s) {
        for (int j = 0; j < 6; ++j)
            dispersionRing_[s * 6 + j].assign(SpringReverbRingSamples(rate, 0.00135 * kDispersionMs[s][j] + 0.004), 0.0f);
        for (int k = 0; k < 3; ++k)
            springRing_[s * 3 + k].assign(SpringReverbRingSamples(rate, 0.00135 * kSpringMs[s][k] + 0.012), 0.0f);
    }
    const double fs1 = std::max(rate, 1.0);
    // Per-sample smoothing factors with time constants of about 15 ms for k_ and 120 ms for ks_.
    // The size scale takes the slower one because it moves the read points of all the dispersion
    // and spring lines, which bends their pitch.
    k_ = static_cast<float>(1.0 - std::exp(-66.667 / fs1));
    ks_ = static_cast<float>(1.0 - std::exp(-8.3333 / fs1));
    // Slots grow with the rate so that one trip round them lasts about the same time: 4 at 48 kHz
    // and 8 at 96 kHz, both 83 microseconds. The upper limit equals kMaxChirpSlots, the size of
    // the array.
    chirpSlots_ = static_cast<int>(std::clamp(std::round(rate / 12000.0), 1.0, 16.0));
    // Puts chirpSlot_ back to 0 as the slot count may have shrunk; Process wraps on equality
    // alone, so an index already beyond the new count would run on past it.
    ClearChirpStates();
    const int glide = GlideSamples(kDriveGlideSeconds, fs1);
    dripGlide_.SetLength(glide);
    sizeGlide_.SetLength(glide);
    resonanceDrive_.SetTime(kDriveGlideSeconds, fs1);
    // Must come before UpdateCoefficients, which designs the resonators from this glide's value.
    resonanceDrive_.Jump(values_[kDrive]);
    UpdateCoefficients();
    // From here the glides and smoothed values jump to the fresh targets, so playback starts
    // settled instead of sweeping in from the previous rate or settings.
    dripGlide_.Jump(t_.dripDelay);
    sizeGlide_.Jump(t_.sizeScale);
    feedback_ = t_.feedback;
    damping_ = t_.damping;
    toneCoefficient_ = t_.toneCoefficient;
    sizeScale_ = t_.sizeScale;
    mix_ = static_cast<float>(values_[kMix]);
    drive_ = static_cast<float>(values_[kDrive]);
    Reset();
}

void SpringReverbEffect::Reset() {
    for (auto& ring : preRing_) std::fill(ring.begin(), ring.end(), 0.0f);
    preWrite_ = 0;
    for (int j = 0; j < 12; ++j) {
        std::fill(dispersionRing_[j].begin(), dispersionRing_[j].end(), 0.0f);
        dispersionWrite_[j] = 0;
    }
    for (int k = 0; k < 6; ++k) {
        std::fill(springRing_[k].begin(), springRing_[k].end(), 0.0f);
        springWrite_[k] = 0;
    }
    std::fill(std::begin(springDamp_), std::end(springDamp_), 0.0f);
    std::fill(std::begin(springHighPass_), std::end(springHighPass_), 0.0f);
    std::fill(std::begin(springPrevious_), std::end(springPrevious_), 0.0f);
    ClearChirpStates();
    for (auto& side : resonatorState_)
        for (auto& r : side) r[0] = r[1] = 0.0f;
    envelope_ = 0.0f;
    for (int s = 0; s < 2; ++s) inputPrevious_[s] = inputHighPass_[s] = tone_[s] = 0.0f;
    chunk_.Reset();
}

void SpringReverbEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    const int n = std::min(numSamples, maxBlockSize);
    // Covers a call before any successful Prepare; the ring length minus one below would wrap
    // round if the ring were empty.
    if (preRing_[0].empty() || springRing_[0].empty()) {
        CopyStereoBlock(inputs, outputs, n);
        return;
    }
    if (PassWhileBypassed(enabled, pendingReset_, inputs, outputs, n, [this] { Reset(); })) return;
    ScopedFlushDenormals noDenormals;

    const float mixTarget = static_cast<float>(values_[kMix]);
    const float driveTarget = static_cast<float>(values_[kDrive]);
    const std::size_t P = preRing_[0].size();
    const double lastDrip = static_cast<double>(P - 1);
    const float msToSamples = static_cast<float>(sampleRate / 1000.0);
    // Line k: input share a, cross-feed b, feedback share c (single precision by design).
    float a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = 0.48f - 0.08f * static_cast<float>(k);
        b[k] = 0.03f + 0.008f * static_cast<float>(k);
        c[k] = 0.9f - 0.04f * static_cast<float>(k);
    }

    for (int i = 0; i < n; ++i) {
        const float dry[2] = {DryInput(inputs, 0, i), DryInput(inputs, 1, i)};

        damping_ += k_ * (t_.damping - damping_);
        feedback_ += k_ * (t_.feedback - feedback_);
        toneCoefficient_ += k_ * (t_.toneCoefficient - toneCoefficient_);
        mix_ += k_ * (mixTarget - mix_);
        drive_ += k_ * (driveTarget - drive_);
        sizeScale_ += ks_ * (static_cast<float>(sizeGlide_.Next()) - sizeScale_);
        // Tick runs on every sample, while Step runs only when a chunk is due, and the filters are
        // redesigned only if Step reports movement.
        if (chunk_.Tick() && resonanceDrive_.Step()) DesignResonators();

        float h[2];
        for (int s = 0; s < 2; ++s) {
            h[s] = FlushReverbState(t_.inputHighPass * (inputHighPass_[s] + dry[s] - inputPrevious_[s]));
            inputHighPass_[s] = h[s];
            inputPrevious_[s] = dry[s];
        }
        // One envelope follows the louder side and serves both, so the ring stays balanced between
        // them.
        const float level = std::fmax(std::fabs(h[0]), std::fabs(h[1]));
        envelope_ += (envelope_ < level ? t_.envelopeAttack : t_.envelopeRelease) * (level - envelope_);

        const float sum = h[0] + h[1];
        const float diff = h[0] - h[1];
        // Narrows the stereo image before clipping: a signal of 1 on the left alone sends 0.675 to
        // the left ring and 0.325 to the right.
        preRing_[0][preWrite_] = DrivenSoftClip(0.5f * sum + 0.175f * diff, drive_);
        preRing_[1][preWrite_] = DrivenSoftClip(0.5f * sum - 0.175f * diff, drive_);
        // Between two whole samples only while the drip glides (never past the ring's end).
        const double dripAt = std::min(dripGlide_.Next(), lastDrip);
        // The drive glide ends on a fractional delay, so a second glide takes it to the whole
        // sample: drive 0.3 at 48 kHz first reaches 122.4, then 122.
        if (!dripGlide_.Gliding() && dripAt != static_cast<double>(t_.dripDelay)) dripGlide_.Aim(t_.dripDelay);
        const auto drip = static_cast<std::size_t>(dripAt);
        const auto between = static_cast<float>(dripAt - static_cast<double>(drip));
        float x[2];
        for (int s = 0; s < 2; ++s) {
            const std::vector<float>& ring = preRing_[s];
            const float first = ring[RingIndexBehind(preWrite_, drip, P)];
            // Linear interpolation: 102.25 takes a quarter of the step from sample 102 to sample
            // 103. Skipping it for a zero fraction also means that a drip at the last position, P
            // - 1, never asks for position P.
            x[s] = between == 0.0f ? first : first + between * (ring[RingIndexBehind(preWrite_, drip + 1, P)] - first);
        }
        preWrite_ = SpringReverbAdvance(preWrite_, P);

        for (int s = 0; s < 2; ++s) {
            for (int j = 0; j < 6; ++j) {
                const int line = s * 6 + j;
                std::vector<float>& ring = dispersionRing_[line];
                const float delay = std::clamp(
                    std::fmax(1.0f, sizeScale_ * static_cast<float>(kDispersionMs[s][j]) * msToSamples), 1.0f,
                    static_cast<float>(ring.size()) - 2.0f);
                const float read = ReadInterpolatedDelay(ring, dispersionWrite_[line], delay);
                // Schroeder all-pass with gain 0.58, each stage feeding the next through x[s]. The
                // read comes before the write because both use the same ring position. From rest,
                // an input of 1 gives -0.58 at once and stores 0.6636, which comes out after the
                // delay.
                const float y = read - 0.58f * x[s];
                ring[dispersionWrite_[line]] = x[s] + 0.58f * y;
                dispersionWrite_[line] = SpringReverbAdvance(dispersionWrite_[line], ring.size());
                x[s] = y;
            }
        }

        // The six lines side by side after their reads (lanes 6 and 7 stay silent).
        alignas(32) float chirped[8] = {};
        for (int line = 0; line < 6; ++line) {
            const int s = line / 3;
            const int k = line % 3;
            const std::vector<float>& ring = springRing_[line];
            const float delay =
                std::clamp(std::fmax(1.0f, sizeScale_ * static_cast<float>(kSpringMs[s][k]) * msToSamples), 1.0f,
                           static_cast<float>(ring.size()) - 2.0f);
            chirped[line] = ReadInterpolatedDelay(ring, springWrite_[line], delay);
        }
        SpringLines({springDamp_, springHighPass_, springPrevious_, chirp_, chirpSlot_, damping_, t_.lineHighPass},
                    chirped);
        chirpSlot_ = chirpSlot_ + 1 == chirpSlots_ ? 0 : chirpSlot_ + 1;

        const float lineDrive = 1.0f + 1.6800001f * drive_;
        alignas(32) float feed[8] = {};
        // Each line receives its side's dispersed input, a little of the same-numbered line
        // opposite and its own return. From the first line to the third, input share falls from
        // 0.48 to 0.32 and feedback share from 0.9 to 0.82, while cross-feed rises from 0.03 to
        // 0.046.
        for (int k = 0; k < 3; ++k) {
            feed[k] = a[k] * x[0] + b[k] * chirped[3 + k] + c[k] * feedback_ * chirped[k];
            feed[3 + k] = a[k] * x[1] + b[k] * chirped[k] + c[k] * feedback_ * chirped[3 + k];
        }
        if (drive_ > 0.0f) DriveLines(feed, lineDrive);
        for (int line = 0; line < 6; ++line) {
            std::vector<float>& ring = springRing_[line];
            ring[springWrite_[line]] = FlushReverbState(feed[line]);
            springWrite_[line] = SpringReverbAdvance(springWrite_[line], ring.size());
        }

        const float wetTone = toneCoefficient_;
        for (int s = 0; s < 2; ++s) {
            const float m = kResonatorLevel * (chirped[s * 3] + chirped[s * 3 + 1] + chirped[s * 3 + 2]);
            float bands[2];
            for (int r = 0; r < 2; ++r) {
                const BandPassFloat& design = resonator_[r];
                float* st = resonatorState_[s][r];
                // Transposed biquad with no b1 term. st[0] must take the old st[1] before that is
                // overwritten.
                const float y = design.b0 * m + st[0];
                st[0] = st[1] - design.a1 * y;
                st[1] = design.b2 * m - design.a2 * y;
                bands[r] = y;
            }
            // The bands are scaled by the input envelope, so the metallic ring fades once the
            // input stops while the plain spring tail carries on. Drive raises both band levels.
            const float v = (0.68f + 0.14f * wetTone) * m +
                            envelope_ * ((0.0924f + 0.15959999f * drive_) * bands[0] + (0.044f + 0.076f * drive_) * bands[1]);
            tone_[s] = FlushReverbState(tone_[s] + wetTone * (v - tone_[s]));
        }

        const float total = tone_[0] + tone_[1];
        const float difference = tone_[0] - tone_[1];
        // A null output is skipped without stopping the tank. Both dry samples were fetched before
        // either output is written, so processing in place works. The wet image is narrowed again:
        // left alone gives 0.87 left and 0.13 right.
        if (outputs[0] != nullptr)
            outputs[0][i] = FlushReverbState(mix_ * (0.5f * total + 0.37f * difference) + (1.0f - mix_) * dry[0]);
        if (outputs[1] != nullptr)
            outputs[1][i] = FlushReverbState(mix_ * (0.5f * total - 0.37f * difference) + (1.0f - mix_) * dry[1]);
    }
}

} // namespace tonewell
