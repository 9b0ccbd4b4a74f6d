// IR cabinet: block processing, the alignment delay and the air filter.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/amp/cab/ConvolutionPair.h"
#include "effects/amp/cab/IRCabEffect.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Left from the left input (or silence), right from the right input, else the left one.
void CopyInput(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept {
    // A missing right input repeats the left one, while a missing left input gives silence on the
    // left. Either output may be null and is then skipped.
    const float* right = inRight != nullptr ? inRight : inLeft;
    for (int i = 0; i < n; ++i) {
        if (outLeft != nullptr) outLeft[i] = inLeft != nullptr ? inLeft[i] : 0.0f;
        if (outRight != nullptr) outRight[i] = right != nullptr ? right[i] : 0.0f;
    }
}

// The same copy with every non-finite input sample read as silence.
void CopyCleanInput(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept {
    // Both outputs must be valid here, unlike in CopyInput. A single NaN let through could stay in
    // the convolvers and recursive filters long after the sample has passed.
    const float* right = inRight != nullptr ? inRight : inLeft;
    const auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    for (int i = 0; i < n; ++i) {
        outLeft[i] = inLeft != nullptr ? clean(inLeft[i]) : 0.0f;
        outRight[i] = right != nullptr ? clean(right[i]) : 0.0f;
    }
}

// The record holds bare pointers, so the convolver, the input and the output buffer must stay in
// place until the pair has run, and output needs room for n samples.
ConvolutionJobRecord Job(PartitionedConvolver& convolver, const float* input, std::vector<float>& output, int n) noexcept {
    return ConvolutionJobRecord{&convolver, input, output.data(), n};
}

struct PanGains {
    bool active = false;
    double balanceLeft = 1.0, balanceRight = 1.0; // dual mono: each side scaled
    double sumLeft = 0.5, sumRight = 0.5;         // otherwise: the two sides summed, then spread
};

PanGains MakePan(double pan, bool active) noexcept {
    PanGains g;
    g.active = active;
    if (!active) return g;
    // Maps pan -1..1 to an angle of 0..π/2, for constant power. At the centre cos and sin are both
    // about 0.707, giving balance gains of 1 and sum gains of 0.5, the same as the defaults. At
    // pan 1 the left gains are 0, the right balance gain is about 1.414 and the right sum gain
    // about 0.707.
    const double theta = (pan + 1.0) * std::numbers::pi / 4.0;
    g.balanceLeft = std::cos(theta) * std::numbers::sqrt2;
    g.balanceRight = std::sin(theta) * std::numbers::sqrt2;
    g.sumLeft = std::cos(theta) * std::sqrt(0.5);
    g.sumRight = std::sin(theta) * std::sqrt(0.5);
    return g;
}

} // namespace

// ---- alignment delay ----------------------------------------------------------------

void IRCabEffect::AlignmentDelay::Prepare(double sampleRate, int maxBlockSize) {
    // Allocates the ring and the outputs, so it belongs outside block processing. Process later
    // limits itself to the blockSize_ set here.
    blockSize_ = std::max(1, maxBlockSize);
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    // A one-pole coefficient with a time constant of 1/50 s: at 48000 Hz the remaining distance
    // shrinks to about 37 % in 960 samples.
    glide_ = std::exp(-50.0 / sampleRate_);
    aim_.SetLength(GlideSamples(0.01, sampleRate_));
    // Room for 10 ms of delay, for a whole block, which Process writes before it reads, and for
    // the neighbours the interpolation touches. At 48000 Hz with blocks of 512 this is 480 + 512 +
    // 4 = 996, rounded up to 1024. The power of two lets mask_ wrap positions with a single AND.
    const std::uint64_t needed = static_cast<std::uint64_t>(std::ceil(sampleRate_ * 0.01)) + blockSize_ + 4;
    std::uint64_t size = 1;
    while (size < needed) size <<= 1;
    ringLeft_.assign(size, 0.0f);
    ringRight_.assign(size, 0.0f);
    mask_ = size - 1;
    writePosition_ = 0;
    for (auto* out : {&outALeft_, &outARight_, &outBLeft_, &outBRight_}) out->assign(blockSize_, 0.0f);
    // Starting on the target avoids an audible sweep of the delay right after preparation.
    current_ = TargetSamples();
    aim_.Jump(current_);
}

// Silences the history without changing buffer sizes, and drops a glide in progress by landing on
// the target.
void IRCabEffect::AlignmentDelay::Reset() noexcept {
    std::fill(ringLeft_.begin(), ringLeft_.end(), 0.0f);
    std::fill(ringRight_.begin(), ringRight_.end(), 0.0f);
    writePosition_ = 0;
    current_ = TargetSamples();
    aim_.Jump(current_);
    active_ = false;
}

float IRCabEffect::AlignmentDelay::Read(const std::vector<float>& ring, std::uint64_t p, double d) const noexcept {
    // The unsigned subtraction may wrap below zero, and the mask still finds the right place: with
    // 1024 entries, p = 1 and j = 3 give index 1022.
    const auto x = [&](std::uint64_t j) { return ring[(p - j) & mask_]; };
    if (d <= 0.0) return x(0);
    const auto k = static_cast<std::uint64_t>(d);
    const double f = d - static_cast<double>(k);
    // Below one sample of delay the four-point formula would need the sample after p, so two
    // points are used: d = 0.25 gives three quarters of x(0) and one quarter of x(1).
    if (k == 0) return static_cast<float>(x(0) + f * (x(1) - x(0)));
    // Four-point Lagrange through the samples k−1 .. k+2 back.
    const double c0 = -f * (f - 1.0) * (f - 2.0) / 6.0;
    // The four weights add up to 1. At f = 0 this one is 1 and the others are 0, which returns
    // x(k) exactly; at f = 0.5 they are -0.0625, 0.5625, 0.5625 and -0.0625.
    const double c1 = (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0;
    const double c2 = -(f + 1.0) * f * (f - 2.0) / 2.0;
    const double c3 = (f + 1.0) * f * (f - 1.0) / 6.0;
    return static_cast<float>(x(k - 1) * c0 + x(k) * c1 + x(k + 1) * c2 + x(k + 2) * c3);
}

void IRCabEffect::AlignmentDelay::Process(const float* left, const float* right, int n) noexcept {
    // While active_ stays false the output buffers are not written, and the caller must take the
    // undelayed input instead.
    active_ = false;
    if (ringLeft_.empty() || n < 1) return;
    n = std::min(n, blockSize_);
    const std::uint64_t p0 = writePosition_;
    // The input is recorded even when no delay is in use, so a delay that starts later finds real
    // history in the ring rather than a gap.
    for (int i = 0; i < n; ++i) {
        ringLeft_[(p0 + i) & mask_] = left[i];
        ringRight_[(p0 + i) & mask_] = right[i];
    }
    writePosition_ = (p0 + n) & mask_;
    const double target = TargetSamples();
    aim_.Aim(target);
    // The aim is checked too, because its own glide may still be on the way. With everything at 0,
    // Read would return the input unchanged, so leaving the delay path here makes no step.
    if (current_ == 0.0 && target == 0.0 && aim_.value == 0.0) return;
    active_ = true;
    for (int i = 0; i < n; ++i) {
        // Two smoothers in a row: aim_ glides to the target, and current_ follows the aim through
        // the one-pole.
        const double old = current_, towards = aim_.Next();
        current_ = towards + glide_ * (old - towards);
        // An exponential approach would take very long to land on its target. Snapping within
        // 0.0001 samples lets current_ become exactly 0, which the early return above depends on.
        if (towards == target && std::fabs((old - target) * glide_) < 1e-4) current_ = target;
        // The sign chooses the delayed path: 3.5 delays B by 3.5 samples and leaves A alone, -3.5
        // does the reverse.
        const double dA = std::max(-current_, 0.0);
        const double dB = std::max(current_, 0.0);
        const std::uint64_t p = (p0 + i) & mask_;
        outALeft_[i] = Read(ringLeft_, p, dA);
        outBLeft_[i] = Read(ringLeft_, p, dB);
        outARight_[i] = Read(ringRight_, p, dA);
        outBRight_[i] = Read(ringRight_, p, dB);
    }
}

// ---- air ----------------------------------------------------------------------------

double IRCabEffect::ProcessAirSample(double x, int channel) noexcept {
    // Mode 0 uses the shelf, mode 1 the bell, and other values run both in series, shelf first.
    // States are kept per channel.
    if (airMode_ != 1) x = airStates_[0][channel].Process(airShelf_, x);
    if (airMode_ != 0) x = airStates_[1][channel].Process(airBell_, x);
    return x;
}

// ---- gain glides --------------------------------------------------------------------

void IRCabEffect::AimGainGlides() noexcept {
    // Switching the cabinet off is treated as a mix of 0, so it fades to the dry signal instead of
    // cutting.
    mixGlide_.Aim(cabinetOn_ ? mix_ : 0.0);
    outputGlide_.Aim(outputGain_);
    // Polarity is carried as the sign of the level, so flipping it glides through zero: from 0.8
    // to -0.8 without a jump.
    levelAGlide_.Aim(polarityA_ ? -levelA_ : levelA_);
    levelBGlide_.Aim(polarityB_ ? -levelB_ : levelB_);
    blendGlide_.Aim(blend_);
    panAGlide_.Aim(panA_);
    panBGlide_.Aim(panB_);
    panAOnGlide_.Aim(std::fabs(panA_) > 1e-6 ? 1.0 : 0.0);
    panBOnGlide_.Aim(std::fabs(panB_) > 1e-6 ? 1.0 : 0.0);
}

void IRCabEffect::JumpGainGlides() noexcept {
    // Lands on targets already set, so AimGainGlides has to run first for the current settings to
    // count.
    for (LinearGlide* g : {&mixGlide_, &outputGlide_, &levelAGlide_, &levelBGlide_, &blendGlide_, &panAGlide_,
                           &panBGlide_, &panAOnGlide_, &panBOnGlide_})
        g->Jump(g->target);
}

// Moves all nine glides n samples in one step; ProcessChunk takes the gains before and after and
// interpolates between them.
void IRCabEffect::AdvanceGainGlides(int n) noexcept {
    for (LinearGlide* g : {&mixGlide_, &outputGlide_, &levelAGlide_, &levelBGlide_, &blendGlide_, &panAGlide_,
                           &panBGlide_, &panAOnGlide_, &panBOnGlide_})
        g->Advance(n);
}

IRCabEffect::PanMatrix IRCabEffect::MakePanMatrix(double pan, double on) const noexcept {
    const PanMatrix off;
    if (!(on > 0.0)) return off;
    // In the summed case a centred pan still gives 0.5 in all four entries, a mono sum. The
    // separate on amount eases into that as the pan leaves zero: on = 0.25 mixes 0.75 of the off
    // matrix with 0.25 of the panned one.
    const PanGains g = MakePan(pan, true);
    // Dual mono scales each side; otherwise the two sides are summed and spread.
    const PanMatrix panned = dualMono_ ? PanMatrix{g.balanceLeft, 0.0, 0.0, g.balanceRight}
                                       : PanMatrix{g.sumLeft, g.sumLeft, g.sumRight, g.sumRight};
    if (on >= 1.0) return panned;
    const double keep = 1.0 - on;
    return PanMatrix{keep * off.ll + on * panned.ll, keep * off.lr + on * panned.lr, keep * off.rl + on * panned.rl,
                     keep * off.rr + on * panned.rr};
}

IRCabEffect::ChunkGains IRCabEffect::GainsFromGlides(bool split, bool readyA, bool readyB, bool crossfading,
                                                     bool fadeB) const noexcept {
    // gA and gB scale the current convolvers, pA and pB the ones fading out. In split mode the
    // blend law is not consulted and c keeps its default.
    ChunkGains g;
    const double levelA = levelAGlide_.value; // signed: the polarity is in it
    const double levelB = levelBGlide_.value;
    if (split) {
        g.gA = g.pA = levelA;
        g.gB = g.pB = levelB;
    } else {
        BlendLawSettings settings;
        settings.blend = blendGlide_.value;
        // The law applies the polarity switches itself; the glides already carry them.
        settings.levelA = polarityA_ ? -levelA : levelA;
        // The negation takes the glide's sign back out before the law applies the switch. Just
        // after inverting a level of 0.8 the glide still stands at 0.8; it goes in as -0.8 and the
        // law's inversion returns it to 0.8, so the sound does not jump.
        settings.levelB = polarityB_ ? -levelB : levelB;
        settings.invertA = polarityA_;
        settings.invertB = polarityB_;
        settings.autoGainComp = autoGainComp_;
        const double offset = alignment_.CurrentSamples();
        const BlendGains now = ComputeBlendLawGains(settings, readyA, readyB, correlation_, offset);
        g.gA = now.gainA;
        g.gB = now.gainB;
        g.c = now.compensation;
        if (crossfading) {
            const BlendGains before =
                ComputeBlendLawGains(settings, previousAReady_, previousBReady_, previousCorrelation_, offset);
            // The loop multiplies the whole sum by the current c, so the old gains are corrected
            // in advance. With an old compensation of 0.6 and c = 1.2 the ratio is 0.5, and 0.5 *
            // 1.2 restores 0.6. A c of 0 skips the division.
            const double ratio = g.c > 0.0 ? before.compensation / g.c : 1.0;
            g.pA = ratio * before.gainA;
            g.pB = ratio * before.gainB;
        }
    }
    g.panA = MakePanMatrix(panAGlide_.value, panAOnGlide_.value);
    g.panB = MakePanMatrix(panBGlide_.value, readyB || fadeB ? panBOnGlide_.value : 0.0);
    const double mix = mixGlide_.value;
    // The output gain acts on the wet signal; the dry share depends on the mix alone.
    g.wet = outputGlide_.value * mix;
    g.dry = 1.0 - mix;
    return g;
}

// ---- block --------------------------------------------------------------------------

void IRCabEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    // Without an output array or samples there is nothing to do. A missing input array yields
    // silence, and an unprepared effect passes its input through.
    if (outputs == nullptr || numSamples < 1) return;
    float* outLeft = outputs[0];
    float* outRight = outputs[1];
    if (inputs == nullptr) {
        for (int i = 0; i < numSamples; ++i) {
            if (outLeft != nullptr) outLeft[i] = 0.0f;
            if (outRight != nullptr) outRight[i] = 0.0f;
        }
        return;
    }
    const float* inLeft = inputs[0];
    const float* inRight = inputs[1];
    if (!prepared_) {
        CopyInput(inLeft, inRight, outLeft, outRight, numSamples);
        return;
    }
    ScopedFlushDenormals flush;
    // A host block longer than the prepared size is cut into chunks of that size.
    const auto offset = [](const float* p, int start) { return p != nullptr ? p + start : nullptr; };
    const auto offsetOut = [](float* p, int start) { return p != nullptr ? p + start : nullptr; };
    // With a prepared size of 512, a block of 1000 runs as 512 and then 488 samples.
    for (int start = 0; start < numSamples; start += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - start);
        ProcessChunk(offset(inLeft, start), offset(inRight, start), offsetOut(outLeft, start), offsetOut(outRight, start), n);
    }
}

void IRCabEffect::ProcessChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                               int n) noexcept {
    const bool readyA = SlotReady(Slot::A);
    const bool readyB = SlotReady(Slot::B);
    float* dryLeft = scratch_[kInLeft].data();
    float* dryRight = scratch_[kInRight].data();
    // The input is copied before an output is written, so the host may use the same buffers for
    // both. The dry signal is taken from this copy from here on.
    CopyCleanInput(inLeft, inRight, dryLeft, dryRight, n);

    AimGainGlides();
    // On the first chunk the glides land on the settings at once, so playback does not begin with
    // a sweep from initial values.
    if (!glidesPrimed_) {
        JumpGainGlides();
        glidesPrimed_ = true;
    }
    // Bypassed once the mix (which the enabled switch also takes down) has glided to 0.
    const bool mixDown = !(mixGlide_.value > 0.0) && !mixGlide_.Gliding();
    if (mixDown || (!readyA && !readyB)) {
        if (speaker_.IsActive()) speaker_.JumpToTarget();
        // Nothing of the wet path sounds: its gains and filters may take their settings at once.
        JumpGainGlides();
        for (const ChunkGlide& glide : toneGlides_)
            if (glide.Gliding()) {
                JumpToneGlides();
                break;
            }
        CopyInput(dryLeft, dryRight, outLeft, outRight, n);
        return;
    }

    const float* convLeft = dryLeft;
    const float* convRight = dryRight;
    if (speaker_.IsActive()) {
        float* drivenLeft = scratch_[kDrivenLeft].data();
        float* drivenRight = scratch_[kDrivenRight].data();
        for (int i = 0; i < n; ++i) {
            drivenLeft[i] = static_cast<float>(speaker_.ProcessSample(dryLeft[i], 0));
            drivenRight[i] = static_cast<float>(speaker_.ProcessSample(dryRight[i], 1));
            // Stepped once per frame, after both channels, so left and right are driven with the
            // same smoothed settings.
            speaker_.StepSmoothing();
        }
        convLeft = drivenLeft;
        convRight = drivenRight;
    }

    const bool split = lrSplit_ && readyA && readyB;
    alignment_.SetEnabled(readyA && readyB);
    alignment_.Process(convLeft, convRight, n);
    // Must be asked after Process, which decides for each chunk whether the delayed buffers were
    // filled.
    const bool delayed = alignment_.Active();
    const float* pathALeft = delayed ? alignment_.OutALeft() : convLeft;
    const float* pathARight = delayed ? alignment_.OutARight() : convRight;
    const float* pathBLeft = delayed ? alignment_.OutBLeft() : convLeft;
    const float* pathBRight = delayed ? alignment_.OutBRight() : convRight;

    std::vector<float>* out = &scratch_[kConvolved];
    // The output buffers start at kConvolved and are indexed by ConvolverIndex, so each convolver
    // has its own buffer and the current and previous results can be mixed below.
    const auto conv = [&](ConvolverIndex index, const float* input) { return Job(convolvers_[index], input, out[index], n); };
    if (split) {
        // IR A on the left input, IR B on the right input, each through its left convolver.
        ConvolutionPair pair{{conv(kALeft, pathALeft), conv(kBLeft, pathBRight)}};
        RunConvolutionPair(pair);
    } else {
        if (readyA) {
            ConvolutionPair pair{{conv(kALeft, pathALeft), conv(kARight, pathARight)}};
            RunConvolutionPair(pair);
        }
        if (readyB) {
            ConvolutionPair pair{{conv(kBLeft, pathBLeft), conv(kBRight, pathBRight)}};
            RunConvolutionPair(pair);
        }
    }
    // A fade needs samples left to run and at least one retired slot that could sound; fadeA and
    // fadeB then tell which slots contribute.
    const bool crossfading = crossfadeRemaining_ >= 1 && (previousAReady_ || previousBReady_);
    const bool fadeA = crossfading && previousAReady_;
    const bool fadeB = crossfading && previousBReady_;
    if (crossfading) {
        if (split) {
            // A side with nothing to fade gets a default record, which keeps the other side's
            // place in the pair.
            ConvolutionPair pair{{fadeA ? conv(kPreviousALeft, pathALeft) : ConvolutionJobRecord{},
                                  fadeB ? conv(kPreviousBLeft, pathBRight) : ConvolutionJobRecord{}}};
            RunConvolutionPair(pair);
        } else {
            if (fadeA) {
                ConvolutionPair pair{{conv(kPreviousALeft, pathALeft), conv(kPreviousARight, pathARight)}};
                RunConvolutionPair(pair);
            }
            if (fadeB) {
                ConvolutionPair pair{{conv(kPreviousBLeft, pathBLeft), conv(kPreviousBRight, pathBRight)}};
                RunConvolutionPair(pair);
            }
        }
    }

    // Gains at both ends of the chunk, interpolated per sample in the loop below.
    const ChunkGains g0 = GainsFromGlides(split, readyA, readyB, crossfading, fadeB);
    AdvanceGainGlides(n);
    const ChunkGains g1 = GainsFromGlides(split, readyA, readyB, crossfading, fadeB);
    const double step = 1.0 / n;

    const float* aLeft = out[kALeft].data();
    const float* aRight = out[kARight].data();
    const float* bLeft = out[kBLeft].data();
    const float* bRight = out[kBRight].data();
    const float* oldALeft = out[kPreviousALeft].data();
    const float* oldARight = out[kPreviousARight].data();
    const float* oldBLeft = out[kPreviousBLeft].data();
    const float* oldBRight = out[kPreviousBRight].data();
    const bool addDry = g0.dry > 1e-4 || g1.dry > 1e-4;
    const auto lerp = [](double a, double b, double t) { return a + t * (b - a); };
    const auto lerpPan = [&](const PanMatrix& a, const PanMatrix& b, double t) {
        return PanMatrix{lerp(a.ll, b.ll, t), lerp(a.lr, b.lr, t), lerp(a.rl, b.rl, t), lerp(a.rr, b.rr, t)};
    };

    // Slot A uses mic filters 0 and 1, slot B 2 and 3, two in series per channel, followed by the
    // pan matrix.
    const auto applySlot = [&](double& l, double& r, int filterBase, const PanMatrix& pan) {
        if (micEmulation_) {
            l = micStates_[filterBase + 1][0].Process(micFilters_[filterBase + 1],
                                                      micStates_[filterBase][0].Process(micFilters_[filterBase], l));
            r = micStates_[filterBase + 1][1].Process(micFilters_[filterBase + 1],
                                                      micStates_[filterBase][1].Process(micFilters_[filterBase], r));
        }
        // Held in a temporary because the right output still needs the unpanned l.
        const double panned = pan.ll * l + pan.lr * r;
        r = pan.rl * l + pan.rr * r;
        l = panned;
    };

    for (int i = 0; i < n; ++i) {
        // i restarts with each chunk, so even a chunk shorter than kChunk steps the tone glides
        // once.
        if (i % ChunkGlide::kChunk == 0) StepToneGlides();
        // Runs from 1/n to 1, so the last sample reaches g1 exactly: with n = 4 the steps are
        // 0.25, 0.5, 0.75 and 1.
        const double t = (i + 1) * step;
        const double gA = lerp(g0.gA, g1.gA, t);
        const double gB = lerp(g0.gB, g1.gB, t);
        const double c = lerp(g0.c, g1.c, t);
        const double pA = lerp(g0.pA, g1.pA, t);
        const double pB = lerp(g0.pB, g1.pB, t);
        double w = 1.0, v = 0.0;
        const bool fading = crossfading && crossfadeRemaining_ > 0;
        if (crossfading) {
            // A linear fade: with a length of 480, 480 remaining gives w = 0 and v = 1, and 120
            // remaining gives 0.75 and 0.25. If the count reaches 0 inside the chunk, the rest
            // plays at w = 1 with the old part at 0.
            w = std::clamp(static_cast<double>(crossfadeLength_ - crossfadeRemaining_) / std::max(crossfadeLength_, 1),
                           0.0, 1.0);
            v = 1.0 - w;
        }
        double L = 0.0, R = 0.0;
        if (split) {
            L = aLeft[i] * gA * w;
            R = bLeft[i] * gB * w;
            if (fadeA) L += v * oldALeft[i] * pA;
            if (fadeB) R += v * oldBLeft[i] * pB;
            if (micEmulation_) {
                L = micStates_[1][0].Process(micFilters_[1], micStates_[0][0].Process(micFilters_[0], L));
                R = micStates_[3][1].Process(micFilters_[3], micStates_[2][1].Process(micFilters_[2], R));
            }
        } else {
            // A slot may fade out without a ready successor. Its current buffers were not written
            // in this chunk, so zeros stand in for them.
            if (readyA || fadeA) {
                double l = readyA ? aLeft[i] * gA * w : 0.0;
                double r = readyA ? aRight[i] * gA * w : 0.0;
                if (fadeA) {
                    l += v * oldALeft[i] * pA;
                    r += v * oldARight[i] * pA;
                }
                // Old and new are summed before the mic filters, so one set of filter states
                // serves both and runs on through the fade.
                applySlot(l, r, 0, lerpPan(g0.panA, g1.panA, t));
                L += l;
                R += r;
            }
            if (readyB || fadeB) {
                double l = readyB ? bLeft[i] * gB * w : 0.0;
                double r = readyB ? bRight[i] * gB * w : 0.0;
                if (fadeB) {
                    l += v * oldBLeft[i] * pB;
                    r += v * oldBRight[i] * pB;
                }
                applySlot(l, r, 2, lerpPan(g0.panB, g1.panB, t));
                L += l;
                R += r;
            }
        }
        // fading was taken before the countdown, so the counter cannot drop below 0. The
        // convolvers can be reset in mid-loop because the remaining samples come from the scratch
        // buffers.
        if (fading && --crossfadeRemaining_ == 0) {
            previousAReady_ = previousBReady_ = false;
            for (int k = kPreviousALeft; k <= kPreviousBRight; ++k) convolvers_[k].Reset();
        }
        // The compensation is applied to the sum of both slots, which is why GainsFromGlides put
        // the old ratio into pA and pB.
        L *= c;
        R *= c;
        if (lowCutActive_) {
            L = cutStates_[0][0].Process(lowCut_, L);
            R = cutStates_[0][1].Process(lowCut_, R);
        }
        if (highCutActive_) {
            L = cutStates_[1][0].Process(highCut_, L);
            R = cutStates_[1][1].Process(highCut_, R);
        }
        if (airActive_) {
            L = ProcessAirSample(L, 0);
            R = ProcessAirSample(R, 1);
        }
        // Either channel going bad silences both for this sample, since the filter states are
        // cleared together.
        if (!std::isfinite(L) || !std::isfinite(R)) {
            // A blown filter state would never recover: clear it and drop the sample.
            ClearFilterStates();
            L = R = 0.0;
        }
        const float wetGain = static_cast<float>(lerp(g0.wet, g1.wet, t));
        const float dryGain = static_cast<float>(lerp(g0.dry, g1.dry, t));
        float left = static_cast<float>(L) * wetGain;
        float right = static_cast<float>(R) * wetGain;
        if (addDry) {
            left += dryGain * dryLeft[i];
            right += dryGain * dryRight[i];
        }
        if (outLeft != nullptr) outLeft[i] = left;
        if (outRight != nullptr) outRight[i] = right;
    }
}

} // namespace tonewell
