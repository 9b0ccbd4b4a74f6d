/*
 * Multiplies the input by an oscillator and filters the product. Process sorts out which channels
 * are present and hands them to ProcessBlock, which turns the stored parameters into targets and
 * then works in control steps of 16 samples. At the start of a step UpdateControl moves the
 * smoothed values and sets a ramp for the carrier frequency; the sample loop follows that ramp,
 * renders the carriers and passes them to FilterChannel. Pitch, depth and tone are smoothed as
 * base-2 logarithms or octaves, so equal moves are equal musical intervals. Prepare must succeed
 * before Process writes anything.
 */
#include "effects/fx/modulation/RingModEffect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr int kControlBlock = 16;
// As the damping of the state-variable filters this gives a Butterworth response, flat up to the
// corner without a peak.
constexpr float kSqrt2 = 1.4142135f;

constexpr const char* kWaveformLabels[] = {"Sine", "Triangle", "Square"};
constexpr const char* kModeLabels[] = {"Fixed", "Tracking"};
constexpr const char* kLfoShapeLabels[] = {"Sine", "Triangle", "Square", "Random"};

// Row order must match the Row enum, since values_ is indexed by both. A label count must match
// its array and the row's range, such as 3 labels for 0 to 2.
const ParameterTableRow kRingModRows[] = {
    {"frequency", "Frequency", 440, 1, 2000, "Hz", "Carrier", false, 0, nullptr, 0, 1},
    {"waveform", "Waveform", 0, 0, 2, "enum", "Carrier", false, 1, kWaveformLabels, 3},
    {"mode", "Mode", 0, 0, 1, "enum", "Carrier", false, 1, kModeLabels, 2},
    {"interval", "Interval", 0, -24, 24, "st", "Tracking", false, 1},
    {"fine", "Fine", 0, -50, 50, "cents", "Tracking", true, 0},
    {"glide", "Glide", 15, 0, 200, "ms", "Tracking", true, 0},
    {"lfoDepth", "LFO Depth", 0, 0, 3, "oct", "LFO", false, 0},
    {"lfoRate", "LFO Rate", 1, 0.05, 20, "Hz", "LFO", false, 0},
    {"lfoShape", "LFO Shape", 0, 0, 3, "enum", "LFO", false, 1, kLfoShapeLabels, 4},
    {"syncMode", "Sync", 0, 0, 1, "enum", "LFO", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "LFO", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"tone", "Tone", 1, 0, 1, "amount", "Output", false, 0},
    {"spread", "Stereo Spread", 0, 0, 1, "amount", "Output", true, 0},
    {"level", "Level", 0, -12, 12, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// id, name, frequency, waveform, mode, interval, fine, lfoDepth, lfoRate, lfoShape, tone, spread, mix
struct PresetRow {
    const char* id;
    const char* name;
    double frequency, waveform, mode, interval, fine, lfoDepth, lfoRate, lfoShape, tone, spread, mix;
};
const PresetRow kPresetRows[] = {
    {"classic-ring", "Classic Ring", 440, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1},
    {"robot-voice", "Robot Voice", 30, 0, 0, 0, 0, 0, 1, 0, 0.85, 0, 1},
    {"bell-tones", "Bell Tones", 740, 0, 0, 0, 0, 0, 1, 0, 0.8, 0, 0.7},
    {"sci-fi-sweep", "Sci-Fi Sweep", 500, 0, 0, 0, 0, 1.5, 0.25, 0, 0.9, 0, 1},
    {"computer-chatter", "Computer Chatter", 900, 2, 0, 0, 0, 1, 8, 3, 0.6, 0, 0.9},
    {"stereo-warble", "Stereo Warble", 280, 1, 0, 0, 0, 0.3, 3, 1, 0.9, 1, 0.8},
    {"harmonic-ring", "Harmonic Ring", 440, 0, 1, 0, 0, 0, 1, 0, 0.9, 0, 0.8},
    {"sub-octave-ring", "Sub-Octave Ring", 440, 0, 1, 7, 2, 0, 1, 0, 0.7, 0, 0.8},
    {"octave-shimmer", "Octave Shimmer", 440, 0, 1, 12, 0, 0, 1, 0, 0.8, 0, 0.5},
};

// Rounding down makes this work for negative phases too: -0.25 becomes 0.75.
double WrapCycles(double p) noexcept { return p - std::floor(p); }

// Hashes the cycle number instead of keeping a generator state, so the same cycle gives the same
// value, for both channels and after a transport jump. Unsigned arithmetic makes the overflow well
// defined.
double RandomStep(int cycle) noexcept {
    std::uint32_t u = 2135587861u - static_cast<std::uint32_t>(cycle) * 1640531527u;
    u ^= u >> 16;
    u *= 2146121005u;
    u ^= u >> 15;
    u *= 2221713035u;
    u ^= u >> 16;
    // The top 24 bits, 0 to 16777215, map to -1 up to just below 1.
    return static_cast<double>(u >> 8) * (1.0 / 8388608.0) - 1.0;
}

void StateVariableCoefficients(double frequency, double fs, float out[3]) noexcept {
    // The tangent makes the corner land exactly on the requested frequency. It needs a frequency
    // below half the sample rate, which is why the tone callers cap theirs at 0.49 of the rate.
    const float g = static_cast<float>(std::tan(std::numbers::pi * frequency / fs));
    out[0] = 1.0f / (1.0f + g * (g + kSqrt2));
    out[1] = g * out[0];
    out[2] = g * out[1];
}

// One trapezoidal state-variable step; returns the band (q1) and low (q2) outputs.
inline void StateVariable(const float a[3], float& ic1, float& ic2, float x, float& band, float& low) noexcept {
    const float q3 = x - ic2;
    const float q1 = a[0] * ic1 + a[1] * q3;
    const float q2 = ic2 + a[1] * ic1 + a[2] * q3;
    // The states are updated from the outputs just computed, so q1 and q2 must both be worked out
    // from the old states first.
    ic1 = 2.0f * q1 - ic1;
    ic2 = 2.0f * q2 - ic2;
    // Tiny remains of a decaying signal are set to zero, so the states do not linger in the
    // denormal range.
    if (std::fabs(ic1) < 1e-25f) ic1 = 0.0f;
    if (std::fabs(ic2) < 1e-25f) ic2 = 0.0f;
    band = q1;
    low = q2;
}

} // namespace

RingModEffect::RingModEffect() {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kRingModRows[i].defaultValue;
    tracker_.Prepare(44100.0);
    UpdateFixedCoefficients();
}

std::span<const ParameterTableRow> RingModEffect::ParameterTable() noexcept { return kRingModRows; }

std::vector<FactoryPreset> RingModEffect::FactoryPresets() {
    std::vector<FactoryPreset> out;
    for (const PresetRow& r : kPresetRows) {
        // Settings without a column in the table are fixed here: glide 15 ms, syncMode 0 and level
        // 0 dB.
        out.push_back(timefx::MakeListedFactoryPreset(
            r.id, r.name, std::string(r.id) == "classic-ring",
            {{"frequency", r.frequency}, {"waveform", r.waveform}, {"mode", r.mode}, {"interval", r.interval},
             {"fine", r.fine}, {"glide", 15}, {"lfoDepth", r.lfoDepth}, {"lfoRate", r.lfoRate}, {"lfoShape", r.lfoShape},
             {"syncMode", 0}, {"tone", r.tone}, {"spread", r.spread}, {"level", 0}, {"mix", r.mix}}));
    }
    return out;
}

float RingModEffect::Waveform(int waveform, double t, double dt) noexcept {
    if (waveform == 2) {
        double v = t < 0.5 ? 1.0 : -1.0;
        // Replaces the hard edge by a parabola one sample wide on either side, which lowers
        // aliasing. With dt 0.01 and t 0.005, x is 0.5 and the output 1 - 0.25 = 0.75.
        const auto blep = [dt](double d) {
            if (d < dt) {
                const double x = d / dt;
                return -(1.0 - x) * (1.0 - x);
            }
            if (d > 1.0 - dt) {
                const double x = (d - 1.0) / dt;
                return (x + 1.0) * (x + 1.0);
            }
            return 0.0;
        };
        v += blep(WrapCycles(t));
        v -= blep(WrapCycles(t - 0.5));
        return static_cast<float>(v);
    }
    if (waveform == 1) {
        double v = t < 0.25 ? 4.0 * t : (t < 0.75 ? 2.0 - 4.0 * t : 4.0 * t - 4.0);
        // The triangle has corners, not jumps, so the correction is a small rounding of the peaks.
        // With dt 0.01 the top at t 0.25 drops from 1 to about 0.987.
        const auto blamp = [dt](double d) {
            double distance;
            if (d < dt) distance = d;
            else if (d > 1.0 - dt) distance = d - 1.0;
            else return 0.0;
            const double g = std::fabs(distance) / dt;
            return (4.0 / 3.0) * dt * (1.0 - g) * (1.0 - g) * (1.0 - g);
        };
        v -= blamp(WrapCycles(t - 0.25));
        v += blamp(WrapCycles(t - 0.75));
        // A triangle of peak 1 has an RMS of 1/√3, so √3 brings it to 1, level with the square and
        // the sine.
        return static_cast<float>(v * 1.7320508);
    }
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * t) * 1.4142135);
}

double RingModEffect::EffectiveRateHz() const noexcept {
    return EffectiveSyncedRate(values_[kLfoRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 0.05, 20.0);
}

void RingModEffect::UpdateFixedCoefficients() noexcept {
    const double fs = sampleRate;
    levelSmoothing_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    const int glide = GlideSamples(0.01, fs);
    levelGlide_.SetLength(glide);
    mixGlide_.SetLength(glide);
    toneGlide_.SetLength(glide);
    spreadGlide_.SetLength(glide);
    // The carrier limit is 8000 Hz at 44.1 kHz, but 5512.5 Hz at 22.05 kHz, where a quarter of the
    // rate is lower.
    ceiling_ = std::min(0.25 * fs, 8000.0);
    // At least 1, because the crossfade divides by it.
    fadeLength_ = std::max(1, static_cast<int>(0.01 * fs));
    const double g = std::tan(std::numbers::pi * 10.0 / fs);
    dcG_ = static_cast<float>(g / (1.0 + g));
    StateVariableCoefficients(20.0, fs, post_);
}

void RingModEffect::UpdateToneFilter() noexcept {
    StateVariableCoefficients(std::min(std::exp2(log2Tone_), 0.49 * sampleRate), sampleRate, tone_);
    // Cancels a move in progress, which would otherwise pull the filter away from the design just
    // set.
    toneSteps_ = 0;
}

void RingModEffect::AimToneFilter(int t) noexcept {
    float target[3];
    StateVariableCoefficients(std::min(std::exp2(log2Tone_), 0.49 * sampleRate), sampleRate, target);
    for (int k = 0; k < 3; ++k) toneStep_[k] = (target[k] - tone_[k]) / static_cast<float>(t);
    // The exact design is kept so that the last sample of the move can land on it without the
    // rounding of the added steps.
    std::copy(target, target + 3, toneDesign_);
    toneSteps_ = t;
}

void RingModEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    tracker_.Prepare(fs);
    // Reads sampleRate, so it must follow the assignment above.
    UpdateFixedCoefficients();
    prepared_ = true;
    Reset();
}

void RingModEffect::Reset() {
    tracker_.Reset();
    ch_[0] = Channel{};
    ch_[1] = Channel{};
    lfoPhase_ = 0.0;
    lfoCycle_ = 0;
    rightExtra_ = 0.0;
    fadeLeft_ = 0;
    controlLeft_ = 0;
    // Makes the next block take its targets at once through SnapControl. The stored parameters
    // survive a Reset.
    snapped_ = false;
    transport_.Forget();
}

void RingModEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    const std::size_t row = FindParameterRow(kRingModRows, id);
    double clean = 0.0;
    // An unknown id or a refused value changes nothing. An accepted one takes effect when the next
    // block reads its targets.
    if (row == kNoParameterRow || !CleanParameterValue(kRingModRows[row], value, clean)) return;
    values_[row] = clean;
}

double RingModEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    if (id == "carrierFrequency") return carrierHz_;
    if (id == "trackedFrequency") return tracker_.LastPitch();
    const std::size_t row = FindParameterRow(kRingModRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

double RingModEffect::LfoValue(int channel) const noexcept {
    double p = lfoPhase_;
    int cycle = lfoCycle_;
    if (channel == 1) {
        // Full spread puts the right LFO half a cycle ahead. On passing 1 it also takes the next
        // cycle number, so the random shape draws its new step there: phase 0.7 with spread 1
        // becomes 0.2 of the following cycle.
        p += 0.5 * spread_;
        if (p >= 1.0) {
            p -= 1.0;
            ++cycle;
        }
    }
    switch (lfoShape_) {
    case 1: return p < 0.25 ? 4.0 * p : (p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0);
    case 2: return p < 0.5 ? 1.0 : -1.0;
    case 3: return RandomStep(cycle);
    default: return std::sin(2.0 * std::numbers::pi * p);
    }
}

double RingModEffect::CarrierIncrement(double lfoValue) const noexcept {
    // Working in octaves makes the sweep even in pitch: 440 Hz with a depth of 1 runs from 220 to
    // 880 Hz. The result is in cycles per sample.
    const double f = std::clamp(std::exp2(log2Frequency_ + depth_ * lfoValue), 0.1, ceiling_);
    return f / sampleRate;
}

void RingModEffect::SnapControl() noexcept {
    spread_ = spreadTarget_;
    spreadGlide_.Jump(spreadTarget_);
    toneGlide_.Jump(toneTarget_);
    log2Frequency_ = log2Target_;
    depth_ = depthTarget_;
    log2Tone_ = toneTarget_;
    // Needs log2Tone_, set in the line before.
    UpdateToneFilter();
    level_ = levelTarget_;
    mix_ = mixTarget_;
    // A waveform chosen before the first block starts straight away, without a crossfade from the
    // earlier one.
    fadeLeft_ = 0;
    StartCarriersFromLeftPhase();
}

// The right carrier a spread's quarter-turn from the left, both on their LFO's frequency
// with no glide under way.
void RingModEffect::StartCarriersFromLeftPhase() noexcept {
    // Reads spread_, and LfoValue below does too, so callers must have it up to date.
    ch_[1].phase = WrapCycles(ch_[0].phase + 0.25 * spread_);
    for (int c = 0; c < 2; ++c) {
        ch_[c].lfo = LfoValue(c);
        ch_[c].increment = ch_[c].target = CarrierIncrement(ch_[c].lfo);
        ch_[c].ramp = 0.0;
    }
    carrierHz_ = ch_[0].increment * sampleRate;
}

void RingModEffect::FollowTransport(std::int64_t position) noexcept {
    lfoPhase_ = TransportFollower::Cycles(0.0, lfoStep_, position);
    // The cycle number comes from the position as well, so the random shape repeats the same steps
    // when the same passage is played again.
    lfoCycle_ = static_cast<int>(TransportFollower::WholeCycles(0.0, lfoStep_, position));
    // The LFO depth is left out here, because a phase can be computed from the position alone only
    // for a constant frequency.
    const double carrier = std::clamp(std::exp2(log2Frequency_), 0.1, ceiling_) / sampleRate;
    ch_[0].phase = TransportFollower::Cycles(0.0, carrier, position);
    StartCarriersFromLeftPhase();
    rightExtra_ = 0.0;
    // A control step starts here, on the carrier just set.
    controlLeft_ = 0;
}

void RingModEffect::UpdateControl(int t, bool stereo) noexcept {
    const double fs = sampleRate;
    double pitchTarget = log2Target_;
    // Fixed mode glides with a 20 ms time constant. The factor depends on t, so the speed is the
    // same at any sample rate.
    double pitchCoefficient = 1.0 - std::exp(-t * 50.0 / fs);
    const double tracked = tracker_.LastPitch();
    // Until the tracker reports a pitch, the carrier stays with the "frequency" setting.
    if (tracking_ && tracked > 0.0) {
        // An interval of 12 adds one octave, so a tracked 110 Hz gives a 220 Hz carrier.
        pitchTarget = std::log2(tracked) + octaveOffset_;
        const double glide = values_[kGlide];
        // A glide of 0 ms would divide by zero; the factor 1 lands on the pitch in one step
        // instead.
        pitchCoefficient = glide > 0.0 ? 1.0 - std::exp(-t / (glide * 0.001 * fs)) : 1.0;
    }
    const double d = 1.0 - std::exp(-t * 100.0 / fs);
    const auto glideTo = [](double& v, double target, double k, double snap) {
        v += k * (target - v);
        // An exponential approach comes ever closer without quite arriving, so the last small
        // distance is closed by hand.
        if (std::fabs(target - v) < snap) v = target;
    };
    const double spreadBefore = spread_;
    spread_ = spreadGlide_.Advance(t);
    glideTo(log2Frequency_, pitchTarget, pitchCoefficient, 1e-6);
    glideTo(depth_, depthTarget_, d, 1e-6);
    // The filter is designed anew only while the tone is moving, which saves a tangent in other
    // steps.
    if (log2Tone_ != toneGlide_.value || toneGlide_.Gliding()) {
        log2Tone_ = toneGlide_.Advance(t);
        AimToneFilter(t);
    }
    lfoPhase_ += t * lfoStep_;
    while (lfoPhase_ >= 1.0) {
        lfoPhase_ -= 1.0;
        ++lfoCycle_;
    }
    // A 1 ms time constant on the LFO value softens the jumps of the square and random shapes,
    // which would otherwise click in the carrier frequency.
    const double m = 1.0 - std::exp(-t * 1000.0 / fs);
    ch_[0].lfo += m * (LfoValue(0) - ch_[0].lfo);
    ch_[0].target = CarrierIncrement(ch_[0].lfo);
    // Spreads the frequency change evenly over the step, so the carrier moves sample by sample
    // although control runs every 16.
    ch_[0].ramp = (ch_[0].target - ch_[0].increment) / t;
    carrierHz_ = ch_[0].target * fs;
    rightExtra_ = 0.0;
    if (!stereo) {
        // The right LFO value keeps up with the left, so it does not start from an old value when
        // the spread is opened.
        ch_[1].lfo = ch_[0].lfo;
        return;
    }
    ch_[1].lfo += m * (LfoValue(1) - ch_[1].lfo);
    ch_[1].target = CarrierIncrement(ch_[1].lfo);
    ch_[1].ramp = (ch_[1].target - ch_[1].increment) / t;
    // A change of spread becomes extra phase for the right carrier. Going from 0 to 0.1 in one
    // step asks for 0.025 cycles, about 0.0016 per sample over 16 samples.
    double s = 0.25 * (spread_ - spreadBefore);
    if (spreadTarget_ == 0.0 && spread_ == 0.0) {
        double v = ch_[0].phase - ch_[1].phase;
        // Takes the shorter way round: a left phase of 0.05 and a right phase of 0.95 give 0.1,
        // not -0.9.
        v -= std::floor(v + 0.5);
        if (std::fabs(v) < 1e-7 && std::fabs(ch_[0].lfo - ch_[1].lfo) < 1e-7) {
            const double phase = ch_[0].phase;
            // Once phase and LFO agree closely enough, the right carrier becomes an exact copy of
            // the left but keeps its own filter states, which belong to its own audio. Equal
            // phases then let the next block drop the second carrier.
            ch_[1] = Channel{phase, ch_[0].increment, ch_[0].target, ch_[0].ramp, ch_[0].lfo, ch_[1].dc,
                             ch_[1].post1, ch_[1].post2, ch_[1].tone1, ch_[1].tone2};
            return;
        }
        // While the spread is zero, the remaining phase gap closes with a 50 ms time constant.
        s += v * (1.0 - std::exp(-t * 20.0 / fs));
    }
    rightExtra_ = s / t;
}

float RingModEffect::FilterChannel(Channel& ch, float x, float carrier) noexcept {
    // Both lines use the old dc, so the low-passed value must be taken before the state moves on.
    // Subtracting it from x gives the high-pass, without which DC in the input would let the bare
    // carrier through.
    const float lp = ch.dc + dcG_ * (x - ch.dc);
    ch.dc += 2.0f * dcG_ * (x - ch.dc);
    if (std::fabs(ch.dc) < 1e-25f) ch.dc = 0.0f;
    const float p = carrier * (x - lp);
    float band = 0.0f, low = 0.0f;
    StateVariable(post_, ch.post1, ch.post2, p, band, low);
    // Input minus damped band minus low is the high-pass output of the same filter step.
    const float h = p - kSqrt2 * band - low;
    StateVariable(tone_, ch.tone1, ch.tone2, h, band, low);
    // Level acts on the wet signal alone. At mix 0 the result is x itself, at mix 1 the filtered
    // product times level.
    return x + (low * level_ - x) * mix_;
}

void RingModEffect::ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept {
    const double fs = sampleRate;
    log2Target_ = std::log2(values_[kFrequency]);
    depthTarget_ = values_[kLfoDepth];
    spreadTarget_ = values_[kSpread];
    // Equal moves of the control are equal ratios: 0 gives 400 Hz, 0.5 about 3098 Hz and 1 gives
    // 24000 Hz, before the cap near half the sample rate.
    toneTarget_ = std::log2(400.0 * std::pow(60.0, values_[kTone]));
    levelTarget_ = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    mixTarget_ = static_cast<float>(values_[kMix]);
    lfoShape_ = static_cast<int>(values_[kLfoShape]);
    lfoStep_ = EffectiveRateHz() / fs;
    tracking_ = static_cast<int>(values_[kMode]) == 1;
    // In octaves: 7 semitones and 2 cents make 0.585, a ratio of about 1.5.
    octaveOffset_ = values_[kInterval] / 12.0 + values_[kFine] / 1200.0;
    // The tracker is fed in tracking mode only, so on entering it any older history is dropped.
    if (tracking_ && !wasTracking_) tracker_.Reset();
    wasTracking_ = tracking_;
    const int waveform = static_cast<int>(values_[kWaveform]);
    if (waveform != waveform_) {
        previousWaveform_ = waveform_;
        waveform_ = waveform;
        fadeLeft_ = fadeLength_;
    }
    levelGlide_.Aim(levelTarget_);
    mixGlide_.Aim(mixTarget_);
    toneGlide_.Aim(toneTarget_);
    spreadGlide_.Aim(spreadTarget_);
    // Must follow the targets above and precede the transport, whose phases are computed from the
    // snapped frequency and spread.
    if (!snapped_) {
        SnapControl();
        levelGlide_.Jump(levelTarget_);
        mixGlide_.Jump(mixTarget_);
        snapped_ = true;
    }
    if (std::int64_t at = 0; transport_.Begin(n, at)) FollowTransport(at);
    // The second carrier runs on after the spread has returned to zero, until its phase has met
    // the left one again. Stopping it earlier would make the right channel jump.
    const bool stereo = inR != nullptr && (spreadTarget_ != 0.0 || spread_ != 0.0 || ch_[1].phase != ch_[0].phase);

    // Control steps of kControlBlock samples count on across blocks: a step the block ends
    // in goes on in the next, so the host's block size does not move them.
    for (int start = 0; start < n;) {
        if (controlLeft_ == 0) {
            UpdateControl(kControlBlock, stereo);
            controlLeft_ = kControlBlock;
        }
        // A block of 40 samples takes 16, 16 and 8, and the next block begins with the 8 still
        // left.
        const int t = std::min(controlLeft_, n - start);
        for (int i = start; i < start + t; ++i) {
            level_ += levelSmoothing_ * (static_cast<float>(levelGlide_.Next()) - level_);
            mix_ += levelSmoothing_ * (static_cast<float>(mixGlide_.Next()) - mix_);
            if (std::fabs(levelTarget_ - level_) < 1e-6f) level_ = levelTarget_;
            if (std::fabs(mixTarget_ - mix_) < 1e-6f) mix_ = mixTarget_;
            if (toneSteps_ > 0) {
                // The tone filter moves sample by sample to this step's design.
                if (--toneSteps_ == 0) std::copy(toneDesign_, toneDesign_ + 3, tone_);
                else
                    for (int k = 0; k < 3; ++k) tone_[k] += toneStep_[k];
            }
            // The weight of the previous waveform, falling from 1 to 0 over the fade.
            const float fade = fadeLeft_ > 0 ? static_cast<float>(fadeLeft_) / static_cast<float>(fadeLength_) : 0.0f;
            const auto carrierOf = [&](Channel& ch, double extra) {
                // Added before use, so the last sample of a step already runs at the target
                // frequency.
                ch.increment += ch.ramp;
                // Waveform divides by this width, so it must be positive.
                const double inc = std::max(std::fabs(ch.increment), 1e-12);
                float c = Waveform(waveform_, ch.phase, inc);
                if (fade > 0.0f) c += fade * (Waveform(previousWaveform_, ch.phase, inc) - c);
                ch.phase = WrapCycles(ch.phase + ch.increment + extra);
                return c;
            };
            const float cL = carrierOf(ch_[0], 0.0);
            const float cR = stereo ? carrierOf(ch_[1], rightExtra_) : cL;
            // Counted once, after both carriers, so they share the same fade weight.
            if (fadeLeft_ > 0) --fadeLeft_;
            const float xL = timefx::Read(inL, i);
            const float yL = FilterChannel(ch_[0], xL, cL);
            if (outL != nullptr) outL[i] = timefx::Finite(yL);
            if (inR != nullptr || outR != nullptr) {
                // With one input but two outputs, the right side filters the left input through
                // its own states.
                const float xR = inR != nullptr ? timefx::Read(inR, i) : xL;
                const float yR = FilterChannel(ch_[1], xR, cR);
                if (outR != nullptr) outR[i] = timefx::Finite(yR);
            }
            if (tracking_) tracker_.PushSample(inR != nullptr ? 0.5f * (xL + timefx::Read(inR, i)) : xL);
        }
        start += t;
        controlLeft_ -= t;
        if (controlLeft_ == 0) {
            // Removes the rounding left by adding the ramp 16 times, so it cannot build up from
            // step to step.
            ch_[0].increment = ch_[0].target;
            ch_[1].increment = ch_[1].target;
        }
    }
    // Keeps the idle right carrier on the left one's phase, so a later spread opens from zero
    // distance.
    if (!stereo) ch_[1].phase = ch_[0].phase;
    // Checked once per block. The filter states of the affected channel are cleared, while the
    // carriers, the LFO and the other channel go on undisturbed.
    for (Channel& ch : ch_)
        if (!std::isfinite(ch.dc) || !std::isfinite(ch.post1) || !std::isfinite(ch.post2) || !std::isfinite(ch.tone1) ||
            !std::isfinite(ch.tone2))
            ch.dc = ch.post1 = ch.post2 = ch.tone1 = ch.tone2 = 0.0f;
}

void RingModEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0 || !prepared_) return;
    const ScopedFlushDenormals noDenormals;
    const float* inL = inputs[0] != nullptr ? inputs[0] : inputs[1];
    const float* inR = inputs[1] != nullptr ? inputs[1] : inputs[0];
    if (inL == nullptr) {
        // With no input the outputs are filled with zeros and the oscillators stand still, since
        // ProcessBlock is not reached.
        for (int c = 0; c < 2; ++c)
            if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + n, 0.0f);
        return;
    }
    // The right channel counts as present only when the block carries one of its own.
    ProcessBlock(inL, inputs[1] != nullptr && inputs[0] != nullptr ? inR : nullptr, outputs[0], outputs[1], n);
}

EffectTypeDescriptor MakeRingModTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = RingModEffect::kUuid;
    d.typeIds = {RingModEffect::kTypeId};
    d.name = "Ring Modulator";
    d.category = "modulation";
    d.description = "Multiplies the signal by a carrier oscillator for metallic, bell-like and robotic tones. Tracking "
                    "mode follows the notes you play; an LFO can sweep the carrier; Mix below 1 gives amplitude "
                    "modulation.";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kRingModRows);
    // The presets name their parameters by table id, so renaming a row means renaming it in
    // FactoryPresets too.
    d.presets = RingModEffect::FactoryPresets();
    return d;
}

void RegisterRingModEffect() {
    const EffectTypeDescriptor d = MakeRingModTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new RingModEffect()); });
}

} // namespace tonewell
