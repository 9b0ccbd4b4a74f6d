/*
 * Renders one stereo sample at a time for whichever machine is selected. Configure turns a
 * settings snapshot into lengths, gains and glide targets; ProcessSample advances the glides,
 * picks the machine's signal path, and passes its result through FinishOutput. Prepare must come
 * first, since Configure scales nearly everything by the stored rate. The row index and settings
 * are shared by all paths, so Configure stores both before it calls any helper that reads them.
 * Reset silences the state but keeps the configuration, while Seek moves only modulator phases.
 */
#include "effects/fx/reverb/VerbalEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <numeric>

#include "effects/fx/reverb/ReverbCommon.h"
#include "engine/dsp/EqSectionAliases.h"
#include "engine/dsp/PassFilterDesign.h"
#include "engine/dsp/SaturationCurves.h"

namespace tonewell {
namespace {

constexpr double kVerbalEngineTwoPi = 2.0 * std::numbers::pi;

bool Is(int machine, VerbalMachine m) noexcept { return machine == static_cast<int>(m); }

} // namespace

VerbalEngine::VerbalEngine() {
    row_ = VerbalVoicingRowFor(settings_);
    for (BiquadCoefficients& c : section_) c = BiquadCoefficients{};
}

void VerbalEngine::Prepare(double sampleRate) {
    fs_ = sampleRate;
    // The rings hold 1.72 s plus 20 samples, 82580 at 48 kHz. Configure caps the user's pre-delay
    // at 1.5 s, so about 0.22 s is left for the row's offset and for early taps reading the same
    // rings.
    const int pre = static_cast<int>(std::trunc(1.72 * sampleRate)) + 20;
    preL_.Resize(std::max(16, pre));
    preR_.Resize(std::max(16, pre));
    tank_.Prepare(sampleRate);
    diffuser_.Prepare(sampleRate, 80.0);
    bloom_.Prepare(sampleRate, 240.0);
    spring_.Prepare(sampleRate);
    tape_.Prepare(sampleRate);
    shapes_.Prepare(sampleRate);
    shimmer_.Prepare(sampleRate);
    const int glide = GlideSamples(0.01, sampleRate);
    diffusion_.SetLength(glide);
    for (ChunkGlide* g : {&roomSize_, &listenerX_, &listenerY_}) g->SetTime(0.01, sampleRate);
    bloom_.SetLengthGlide(glide);
    // The smoother's time constant is 1/16.667 s, or 60 ms. The step limit of half a sample per
    // sample bounds the pitch bend heard while the pre-delay moves.
    preGlide_.coefficient = 1.0 - std::exp(-16.667 / sampleRate);
    preGlide_.maxStep = 0.5;
    // This section depends on the sample rate alone, so it is designed here; Configure redesigns
    // the other three.
    section_[0] = DesignHighPassSection(25.0, 0.7071067811865475, sampleRate); // limited below 0.49·fs
    const double w = 2.701769682087222 / sampleRate; // 0.43 Hz
    reflStepSin_ = static_cast<float>(std::sin(w));
    reflStepCos_ = static_cast<float>(std::cos(w));
    // Configuring with reset gives every glide a defined value before Reset clears the audio
    // state.
    Configure(settings_, true);
    Reset();
}

void VerbalEngine::Configure(const VerbalSettings& s, bool reset) noexcept {
    settings_ = s;
    row_ = VerbalVoicingRowFor(s);
    const VerbalMachineVoicing& T = VerbalVoicingRow(row_);
    const double fs = fs_;
    const int machine = s.machine;

    // Tank lengths: geometric from the row's first to last delay with a little jitter,
    // each raised until it shares no divisor with the earlier ones, then interleaved.
    int lengths[VerbalTank::kLines];
    const double q = T.tankLastMs / T.tankFirstMs;
    for (int j = 0; j < VerbalTank::kLines; ++j) {
        const double ms = T.tankFirstMs * std::pow(q, j / 15.0);
        // The exponent j/15 runs from 0 to 1, so the first line sits on the row's first delay (sin
        // 0 adds no jitter) and the last within 3 % of its last delay.
        int length = static_cast<int>(std::round((1.0 + 0.03 * std::sin(2.3 * j)) * ms * 0.001 * fs));
        // After each increment the check restarts from the first line, because the new length may
        // clash with one already passed. With 1000 taken, 1002 shares the divisor 2 and becomes
        // 1003, which shares none.
        for (bool clash = true; clash;) {
            clash = false;
            for (int k = 0; k < j; ++k)
                if (std::gcd(std::abs(length), std::abs(lengths[k])) > 1) {
                    ++length;
                    clash = true;
                    break;
                }
        }
        lengths[j] = length;
    }
    // 7 and 16 share no divisor, so each length is used exactly once, in the order 0, 7, 14, 5,
    // 12, 3 and so on; adjacent lines get clearly different delays.
    for (int n = 0; n < VerbalTank::kLines; ++n) lineLength_[n] = lengths[(7 * n) % 16];
    tank_.SetDelays(lineLength_, reset);

    // Reflections ignores the decay setting: size 0 to 1 gives 0.3 to 0.65 s. For the others the
    // clamp comes before decayScale, so the final time may lie outside the row's limits.
    const double rt = Is(machine, VerbalMachine::kReflections)
                          ? std::max(0.05, 0.3 + 0.35 * s.size)
                          : std::max(0.05, std::clamp(s.decay, T.decayMinS, T.decayMaxS) * T.decayScale);
    // Low-end 0 gives 0.55 times the decay and 1 gives 1.25 times.
    const double lowMultiplier = std::max(0.05, 0.55 * std::pow(2.2727272727272725, s.lowEnd));
    const double h0 = T.highRatioAtTone0;
    // Tone 0 gives the row's ratio and tone 1 gives exactly 1. With a ratio of 0.25, tone 0.5
    // lands on 0.5.
    const double highMultiplier = std::max(0.02, h0 * std::pow(1.0 / h0, s.tone));
    tank_.SetBandSplit(220.0, T.highCrossoverHz);
    tank_.SetDecay(rt, lowMultiplier, highMultiplier, reset);

    modDepth_ = (0.001 * s.mod * s.mod + 0.001 * T.modDepthBaseMs) * fs;
    modRate_ = (0.6 + 0.8 * s.mod) * T.modRateBaseHz;
    // Uses the last hold amount, because ProcessSample sets the depth again only when hold
    // changes; without it, a parameter edit during a held tail would bring back the full depth.
    tank_.SetModulation((1.0 - 0.7 * lastHold_) * modDepth_, modRate_);

    if (reset)
        diffusion_.Jump(s.diffusion);
    else
        diffusion_.Aim(s.diffusion);
    // Takes the glide's present value, not its target; ProcessSample supplies the remaining steps.
    diffuser_.SetGain(DiffuserGain(diffusion_.value));
    diffuser_.Configure(T.diffuserStages, T.diffuserFirstMs, T.diffuserLastMs, fs);
    const bool cloud = Is(machine, VerbalMachine::kCloud);
    // Only Cloud modulates this diffuser. Depth stops growing at mod 0.67 (about 48 samples at 48
    // kHz); beyond that the rate argument rises instead, from 0.25 to 1.57 at mod 1.
    diffuser_.SetModulation(cloud ? static_cast<float>(std::min(s.mod, 0.67) * 0.0015 * fs) : 0.0f,
                            0.25 + 4.0 * std::max(0.0, s.mod - 0.67), fs);

    // At bloomLength 1 the delays reach 28.8 and 168 ms, inside the 240 ms given to this diffuser
    // in Prepare.
    bloom_.Configure(8, 4.8 + 24.0 * s.bloomLength, 28.0 + 140.0 * s.bloomLength, fs, reset);
    bloom_.SetGain(0.7f);
    bloom_.SetModulation(static_cast<float>(s.mod * 0.0003 * fs), 0.31, fs);
    bloomFeedback_ = static_cast<float>(0.88 * s.bloomFeedback);

    // The seed depends only on the machine and the size choices, so moving another control leaves
    // it unchanged. Machine 2 with a size sum of 1 gives 62 + 2021 + 7 = 2090.
    const auto seed = static_cast<std::uint32_t>(31 * machine + 2021 + 7 * (s.roomSize + s.hallSize));
    early_.GenerateScattered(T.earlyTapCount, 0.5, std::max(T.earlySpanMs, 1.0), T.earlyDecayDb, seed, fs);
    if (Is(machine, VerbalMachine::kReflections)) {
        // On entering Reflections from another machine the glides still hold old positions, so
        // they jump instead of sweeping the room from there.
        const bool snap = reset || !roomPlaced_;
        if (snap) {
            roomSize_.Jump(s.size);
            listenerX_.Jump(s.listenerX);
            listenerY_.Jump(s.listenerY);
        } else {
            roomSize_.Aim(s.size);
            listenerX_.Aim(s.listenerX);
            listenerY_.Aim(s.listenerY);
        }
        PlaceRoomImages();
        roomPlaced_ = true;
    } else {
        roomPlaced_ = false;
    }
    lateLowPass_ = static_cast<float>(VerbalOnePole(fs, 1500.0 * std::pow(8.0, s.tone)));
    reflectionDepth_ = static_cast<float>(s.mod * 0.0006 * fs);

    preGlide_.target = (0.001 * std::clamp(s.preDelay, 0.0, 1500.0) + 0.001 * T.preDelayOffsetMs) * fs;

    spring_.Configure(std::clamp(s.decay, 0.8, 10.0), s.tone, s.lowEnd, s.mod, s.dwell, s.springs + 1);
    choir_.Configure(s.vowel, s.resonance, s.mod);
    shimmer_.Configure(s.shift1, s.shift2, s.shimmerAmount, s.shimmerMode);
    tape_.Configure(s.echoTime, s.echoFeedback, s.heads, s.spacing, s.tone, s.lowEnd, s.mod, reset);
    // Must follow the assignment of the target above, or the pre-delay would snap to the previous
    // setting.
    if (reset) preGlide_.value = preGlide_.target;
    shapes_.Configure(s.shape, s.shapeTime, s.modSpeed, s.mod, reset);
    shapes_.SetFeedback(static_cast<float>(0.85 * s.shapeFeedback));

    // The shelf gain runs from -9 dB at low-end 0 through flat at 0.75 to +3 dB at 1.
    section_[1] = DesignLowShelfBiquad(180.0, 0.7071067811865476, 12.0 * s.lowEnd - 9.0, fs);
    section_[2] = Is(machine, VerbalMachine::kHall) ? DesignPeakingBiquad(650.0, 0.7, (s.midEq - 0.5) * 16.0, fs)
                                                    : BiquadCoefficients{};
    // Tone moves the corner by equal ratios: between 4000 and 16000 Hz, 0.5 gives 8000. The clamp
    // keeps it below half the sample rate.
    const double lp = T.toneLowPassAtTone0Hz * std::pow(T.toneLowPassAtTone1Hz / T.toneLowPassAtTone0Hz, s.tone);
    section_[3] = DesignLowPassSection(std::clamp(lp, 1.0, 0.49 * fs), 0.6, fs);
    trim_ = static_cast<float>(std::pow(10.0, 0.05 * T.outputTrimDb));
}

void VerbalEngine::PlaceRoomImages() noexcept {
    constexpr double kShapes[3] = {1.0, 0.6180469715698392, 1.618};
    const VerbalSettings& s = settings_;
    // Size and listener position come from the glides, so this can be called again mid-move; shape
    // and tone are read straight from the settings. Size 0 to 1 maps to 100 to 1000.
    early_.GenerateRoomImages(100.0 * std::pow(10.0, std::clamp(roomSize_.value, 0.0, 1.0)),
                              kShapes[std::clamp(s.roomShape, 0, 2)], listenerX_.value, listenerY_.value,
                              0.45 - 0.33 * s.tone, fs_);
}

// Diffusion matters only for Room (0.15 to 0.75) and for Cloud, Tape Echo and Nonlinear (0 to
// 0.72); the other machines keep their row's gain.
float VerbalEngine::DiffuserGain(double diffusion) const noexcept {
    const int machine = settings_.machine;
    double gain = VerbalVoicingRow(row_).diffuserGain;
    if (Is(machine, VerbalMachine::kRoom))
        gain = 0.15 + 0.6 * diffusion;
    else if (Is(machine, VerbalMachine::kCloud) || Is(machine, VerbalMachine::kTapeEcho) ||
             Is(machine, VerbalMachine::kNonlinear))
        gain = 0.72 * diffusion;
    return static_cast<float>(std::clamp(gain, 0.0, 0.8));
}

// The last hold amount is deliberately kept apart from the cleared state: it records the depth
// last sent to the tank. Room images are laid again only if a glide was cut short, as otherwise
// they already match.
void VerbalEngine::Reset() noexcept {
    chunk_.Reset();
    if (roomSize_.Gliding() || listenerX_.Gliding() || listenerY_.Gliding()) {
        for (ChunkGlide* g : {&roomSize_, &listenerX_, &listenerY_}) g->Jump(g->target);
        if (Is(settings_.machine, VerbalMachine::kReflections)) PlaceRoomImages();
    }
    if (diffusion_.Gliding()) {
        diffusion_.Jump(diffusion_.target);
        diffuser_.SetGain(DiffuserGain(diffusion_.value));
    }
    preL_.Clear();
    preR_.Clear();
    preGlide_.value = preGlide_.target;
    diffuser_.Reset();
    bloom_.Reset();
    tank_.Reset();
    spring_.Reset();
    choir_.Reset();
    shimmer_.Reset();
    tape_.Reset();
    shapes_.Reset();
    bloomKept_[0] = bloomKept_[1] = 0.0f;
    lateState_[0] = lateState_[1] = 0.0f;
    reflSin_ = 0.0f;
    // The oscillator must restart as a unit vector; with sine and cosine both zero the rotation
    // would stay at zero.
    reflCos_ = 1.0f;
    for (auto& channel : state_)
        for (BiquadState& st : channel) st.Reset();
    outputLevel_ = 0.0f;
}

void VerbalEngine::Seek(std::int64_t samples) noexcept {
    diffuser_.Seek(samples);
    bloom_.Seek(samples);
    tank_.Seek(samples);
    spring_.Seek(samples);
    choir_.Seek(samples, fs_);
    shimmer_.Seek(samples);
    tape_.Seek(samples);
    shapes_.Seek(samples);
    SeekRotation(reflSin_, reflCos_, reflStepSin_, reflStepCos_, samples);
}

void VerbalEngine::UpdateChoirFormants(int blockLength) noexcept { choir_.UpdateFormants(blockLength, fs_); }

void VerbalEngine::ProcessSample(float left, float right, float gate, float hold, float& outLeft,
                                 float& outRight) noexcept {
    const float h = std::clamp(hold, 0.0f, 1.0f);
    if (h != lastHold_) {
        lastHold_ = h;
        tank_.SetModulation((1.0 - 0.7 * h) * modDepth_, modRate_);
    }
    const float a = left * gate;
    const float b = right * gate;
    // Rings and pre-delay glide advance for every machine, including Tape Echo and Nonlinear,
    // which take the gated input directly.
    preL_.Write(a);
    preR_.Write(b);
    const double p = preGlide_.Step();
    const VerbalMachineVoicing& T = VerbalVoicingRow(row_);
    const int machine = settings_.machine;
    float wetL = 0.0f, wetR = 0.0f;
    if (diffusion_.Gliding()) diffuser_.SetGain(DiffuserGain(diffusion_.Next()));
    const bool chunkStart = chunk_.Tick();

    if (Is(machine, VerbalMachine::kSpring)) {
        spring_.Process(preL_.ReadCubic(p), preR_.ReadCubic(p), h, wetL, wetR);
    } else if (Is(machine, VerbalMachine::kTapeEcho)) {
        float l = 0.0f, r = 0.0f;
        tape_.Process(a, b, h, l, r);
        // The dry echo is saved before the diffuser overwrites l and r. Diffusion 0 gives dry 1
        // and tank share 0.25; diffusion 1 gives 0.45 and 1.
        const float dry = static_cast<float>(1.0 - 0.55 * diffusion_.value);
        const float dryL = dry * l, dryR = dry * r;
        diffuser_.Process(l, r);
        float tl = 0.0f, tr = 0.0f;
        tank_.Process(l, r, h, tl, tr);
        const float share = static_cast<float>(0.25 + 0.75 * diffusion_.value);
        wetL = dryL + share * tl;
        wetR = dryR + share * tr;
    } else if (Is(machine, VerbalMachine::kNonlinear)) {
        float l = 0.0f, r = 0.0f;
        shapes_.Process(a, b, l, r);
        diffuser_.Process(l, r);
        float tl = 0.0f, tr = 0.0f;
        tank_.Process(l, r, h, tl, tr);
        const float late = static_cast<float>(settings_.lateLevel);
        wetL = l + late * tl;
        wetR = r + late * tr;
    } else if (Is(machine, VerbalMachine::kReflections)) {
        if (chunkStart) {
            bool moved = false;
            // Step is on the left of the || so that all three glides advance; the other way round,
            // the first one moving would stall the rest.
            for (ChunkGlide* g : {&roomSize_, &listenerX_, &listenerY_}) moved = g->Step() || moved;
            if (moved) PlaceRoomImages();
        }
        const float sn = reflSin_ * reflStepCos_ + reflCos_ * reflStepSin_;
        const float cn = reflCos_ * reflStepCos_ - reflSin_ * reflStepSin_;
        // One correction step pulls the rotated pair back to length 1 without a square root: a
        // squared length of 1.0002 gives a factor of 0.9999.
        const float g = 1.5f - 0.5f * (sn * sn + cn * cn);
        reflSin_ = sn * g;
        reflCos_ = cn * g;
        float eL = 0.0f, eR = 0.0f, lateL = 0.0f, lateR = 0.0f;
        // The 1 + sine offset runs from 0 to 2, so modulation only ever lengthens the delay and
        // never reads ahead of p.
        early_.Render(preL_, preR_, p + reflectionDepth_ * (1.0f + reflSin_), true, eL, eR, lateL, lateR);
        lateState_[0] = FlushVoiceState(lateState_[0] + lateLowPass_ * (lateL - lateState_[0]));
        lateState_[1] = FlushVoiceState(lateState_[1] + lateLowPass_ * (lateR - lateState_[1]));
        float tl = 0.0f, tr = 0.0f;
        tank_.Process(lateState_[0], lateState_[1], h, tl, tr);
        wetL = lateState_[0] + eL + 0.6f * tl;
        wetR = lateState_[1] + eR + 0.6f * tr;
    } else {
        const float mL = preL_.ReadCubic(p);
        const float mR = preR_.ReadCubic(p);
        float eL = 0.0f, eR = 0.0f, unusedL = 0.0f, unusedR = 0.0f;
        early_.Render(preL_, preR_, p, false, eL, eR, unusedL, unusedR);
        float xL = mL + T.earlyIntoTank * eL;
        float xR = mR + T.earlyIntoTank * eR;
        if (Is(machine, VerbalMachine::kBloom)) {
            // Feedback crosses sides and uses the previous sample's kept values, which are
            // replaced only after the bloom stage has run.
            xL += bloomFeedback_ * bloomKept_[1];
            xR += bloomFeedback_ * bloomKept_[0];
            bloom_.Process(xL, xR);
            bloomKept_[1] = SoftClipAbove(xR, 0.6f, 1.0f);
            bloomKept_[0] = SoftClipAbove(xL, 0.6f, 1.0f);
        } else {
            diffuser_.Process(xL, xR);
            if (Is(machine, VerbalMachine::kShimmer)) shimmer_.Process(xL, xR, 1.0f - h);
        }
        float tl = 0.0f, tr = 0.0f;
        tank_.Process(xL, xR, h, tl, tr);
        // Stored after the tank has run, so the shimmer stage can use this output from the next
        // sample on.
        if (Is(machine, VerbalMachine::kShimmer)) shimmer_.KeepTankOutput(tl, tr);
        wetL = tl + T.earlyToOutput * eL;
        wetR = tr + T.earlyToOutput * eR;
        // The choir comes after the early reflections are added, so it filters them along with the
        // tail.
        if (Is(machine, VerbalMachine::kChoir)) {
            wetL = choir_.Process(0, wetL);
            wetR = choir_.Process(1, wetR);
        }
    }
    FinishOutput(wetL, wetR);
    outLeft = wetL;
    outRight = wetR;
}

void VerbalEngine::FinishOutput(float& left, float& right) noexcept {
    double l = left, r = right;
    for (int i = 0; i < kOutputSections; ++i) {
        l = state_[0][i].Process(section_[i], l);
        r = state_[1][i].Process(section_[i], r);
    }
    left = static_cast<float>(l) * trim_;
    right = static_cast<float>(r) * trim_;
    outputLevel_ = std::fabs(left) + std::fabs(right);
}

} // namespace tonewell
