/*
 * Mutes or lowers the signal while its filtered level is low, or in swell mode fades each note in.
 * Each block starts with BeginBlock, which repairs broken state and copies the coefficients into a
 * Snapshot. Per sample, SideChain derives a detection level, AttackSeen looks for new notes in
 * swell mode, and UpdateChannelGain turns both into a gain that multiplies the unfiltered input.
 * The learning probe is fed the same envelope that is compared with the threshold, so its floor is
 * on the threshold's scale. Per-channel state lives in two-entry arrays; linked and mono
 * processing use entry 0 for the gain.
 */
#include "effects/amp/dynamics/NoiseGateEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

const char* const kLinkLabels[] = {"Independent", "Linked"};
const char* const kModeLabels[] = {"Gate", "Swell"};

// The order must match kRows, because SetParameter uses the row number both for the range lookup
// and in its switch.
enum Row { kThreshold, kAttack, kHold, kRelease, kHysteresis, kRange, kStereoLink, kMode, kSwell };

const ParameterTableRow kRows[9] = {
    {"threshold", "Threshold", -60, -80, 0, "dB", "", false, 0},
    {"attack", "Attack", 1, 0.1, 50, "ms", "", false, 0},
    {"hold", "Hold", 50, 0, 500, "ms", "", false, 0},
    {"release", "Release", 50, 1, 500, "ms", "", false, 0},
    {"hysteresis", "Hysteresis", 4, 0, 24, "dB", "", true, 0},
    {"range", "Range", -80, -90, 0, "dB", "", true, 0},
    {"stereoLink", "Stereo Link", 1, 0, 1, "", "", true, 1, kLinkLabels, 2},
    {"mode", "Mode", 0, 0, 1, "enum", "", false, 1, kModeLabels, 2},
    {"swell", "Swell", 800, 50, 4000, "ms", "Swell", false, 0, nullptr, 0, 1},
};

// Second names for four parameters: SetParameter and GetParameter accept them, and Parameters adds
// them to the descriptors.
constexpr ParameterAlias kAliases[] = {
    {"thresholdDb", "threshold"}, {"attackMs", "attack"}, {"holdMs", "hold"}, {"releaseMs", "release"}};

const FactoryPresetRecord kPresets[] = {
    {"standard-gate", "Standard Gate", {}},
    {"soft-reduction", "Soft Reduction", {{"attack", 2}, {"hold", 100}, {"release", 200}, {"hysteresis", 6}, {"range", -18}}},
    {"high-gain-tight", "High-Gain Tight", {{"attack", 0.5}, {"hold", 20}, {"release", 25}, {"hysteresis", 6}}},
    {"staccato-chug",
     "Staccato Chug",
     {{"attack", 0.2}, {"hold", 5}, {"release", 10}, {"hysteresis", 8}, {"range", -90}}},
    {"natural-decay",
     "Natural Decay",
     {{"attack", 2}, {"hold", 150}, {"release", 300}, {"hysteresis", 10}, {"range", -60}}},
    {"ambient-friendly",
     "Ambient Friendly",
     {{"attack", 5}, {"hold", 250}, {"release", 500}, {"hysteresis", 12}, {"range", -30}}},
    {"volume-swell",
     "Volume Swell",
     {{"hold", 80}, {"release", 250}, {"hysteresis", 10}, {"mode", 1}, {"swell", 600}}},
    {"slow-swell", "Slow Swell", {{"hold", 150}, {"release", 500}, {"hysteresis", 12}, {"mode", 1}, {"swell", 1100}}},
};

inline bool Finite(float v) noexcept { return std::isfinite(v); }

} // namespace

// Derives coefficients, detectors and probe lengths from the inherited default rate, so they are
// set even before Prepare is called.
NoiseGateEffect::NoiseGateEffect() {
    UpdateCoefficients();
    for (AttackDetector& d : detector_) d.Prepare(sampleRate, 0.035);
    probe_.Prepare(sampleRate);
}

void NoiseGateEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    if (row == kNoParameterRow || !std::isfinite(value)) return;
    // Out-of-range values are pulled to the nearest limit: a threshold of -100 becomes -80.
    // Non-finite values have already been dropped, leaving the old setting.
    const float v = static_cast<float>(std::clamp(value, kRows[row].min, kRows[row].max));
    switch (row) {
    case kThreshold: threshold_ = v; break;
    case kAttack: attack_ = v; break;
    case kHold: hold_ = v; break;
    case kRelease: release_ = v; break;
    case kHysteresis: hysteresis_ = v; break;
    case kRange: range_ = v; break;
    case kStereoLink: stereoLink_ = v; break;
    case kMode: mode_ = v >= 0.5f ? 1 : 0; break;
    case kSwell: swell_ = v; break;
    default: break;
    }
    UpdateCoefficients();
}

double NoiseGateEffect::GetParameter(const std::string& id) const {
    switch (FindParameterRow(kRows, kAliases, id)) {
    case kThreshold: return threshold_;
    case kAttack: return attack_;
    case kHold: return hold_;
    case kRelease: return release_;
    case kHysteresis: return hysteresis_;
    case kRange: return range_;
    case kStereoLink: return stereoLink_;
    case kMode: return mode_;
    case kSwell: return swell_;
    default: return 0.0;
    }
}

void NoiseGateEffect::UpdateCoefficients() noexcept {
    const double fs = sampleRate;
    if (!(fs > 0.0)) return;
    // One-pole coefficient that covers about 63 % of the distance in the given time. At 48000 Hz,
    // 1 ms gives 1 - exp(-1/48), about 0.0206. The lower limit of 0.001 ms keeps the divisor from
    // being zero.
    const auto timeCoefficient = [fs](double ms) {
        return static_cast<float>(1.0 - std::exp(-1.0 / (std::max(ms, 0.001) * 0.001 * fs)));
    };
    gainAttack_ = timeCoefficient(attack_);
    gainRelease_ = timeCoefficient(release_);
    // In the same one-pole form, this is a rise time constant of 0.2 ms, and the next line a fall
    // of 3 ms.
    envelopeAttack_ = static_cast<float>(1.0 - std::exp(-5000.0 / fs));
    envelopeRelease_ = static_cast<float>(1.0 - std::exp(-333.3333333333333 / fs));
    envelopeHoldLength_ = static_cast<int>(0.02 * fs);
    highPass_ = static_cast<float>(1.0 - std::exp(-753.9822368615503 / fs));
    // The corner is 5000 Hz unless 0.45 of the rate is lower; at 8000 Hz it becomes 3600 Hz.
    lowPass_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(0.45 * fs, 5000.0) / fs));
    openLevel_ = static_cast<float>(std::pow(10.0, 0.05 * threshold_));
    // Lies below the opening level by the hysteresis. A threshold of -60 dB with 4 dB opens above
    // 0.001 and stays open above about 0.00063.
    closeLevel_ = static_cast<float>(std::pow(10.0, 0.05 * (static_cast<double>(threshold_) - hysteresis_)));
    rangeGain_ = static_cast<float>(std::pow(10.0, static_cast<double>(range_ * 0.05f)));
    holdLength_ = static_cast<int>(hold_ * 0.001 * fs);
    // Linear step per sample that takes the swell level from 0 to 1 in the swell time: 800 ms at
    // 48000 Hz gives 1/38400.
    swellStep_ = static_cast<float>(1000.0 / (static_cast<double>(swell_) * fs));
    swellDip_ = static_cast<float>(1.0 - std::exp(-500.0 / fs));
}

void NoiseGateEffect::Prepare(double rate, int maxBlock) {
    // An invalid rate or block size leaves the previous setup and the running state untouched; a
    // NaN rate also fails this test.
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    UpdateCoefficients();
    for (AttackDetector& d : detector_) d.Prepare(rate, 0.035);
    probe_.Prepare(rate);
    Reset();
}

void NoiseGateEffect::Reset() {
    for (int c = 0; c < 2; ++c) {
        envelope_[c] = 0.0f;
        envelopeHold_[c] = 0;
        // Starts from silence rather than from the range gain, so the first samples fade up to
        // whichever target applies.
        gain_[c] = 0.0f;
        highPassState_[c] = 0.0f;
        lowPassState_[c] = 0.0f;
        holdCounter_[c] = 0;
        open_[c] = false;
        swellLevel_[c] = 0.0f;
        dipping_[c] = false;
        blanking_[c] = 0;
        detector_[c].Reset();
    }
    // Makes the next block in swell mode run the entry steps of BeginBlock again, which restart
    // the attack blanking.
    previousSwell_ = false;
}

NoiseGateEffect::Snapshot NoiseGateEffect::BeginBlock() noexcept {
    // One non-finite value in either channel resets both, since such a value would otherwise stay
    // in the recursive filters and gains indefinitely.
    for (int c = 0; c < 2; ++c)
        if (!Finite(envelope_[c]) || !Finite(gain_[c]) || !Finite(highPassState_[c]) || !Finite(lowPassState_[c]) ||
            !Finite(swellLevel_[c])) {
            Reset();
            break;
        }
    // Linking is switched off under dual mono, whatever the parameter says, so each channel then
    // keeps its own gain.
    Snapshot s{gainAttack_, gainRelease_, envelopeAttack_, envelopeRelease_, envelopeHoldLength_,
               highPass_,   lowPass_,     openLevel_,      closeLevel_,      rangeGain_,
               holdLength_, stereoLink_ >= 0.5f && !dualMono_, mode_ >= 1, swellStep_, swellDip_};
    if (s.swell && !previousSwell_) {
        for (int c = 0; c < 2; ++c) {
            // Attack reports are ignored for the first 45 ms of swell mode, 2160 samples at 48000
            // Hz.
            blanking_[c] = static_cast<int>(std::lround(0.045 * sampleRate));
            // Inverts the swell gain formula in UpdateChannelGain so that the gain does not jump
            // on entry. With a range gain of 0.1 and a current gain of 0.325, share is 0.25 and
            // the level 0.5, which maps back to 0.325. The small minimum covers a range of 0 dB,
            // where the divisor would be zero.
            const float share = (gain_[c] - s.rangeGain) / std::max(1.0f - s.rangeGain, 1e-6f);
            swellLevel_[c] = std::sqrt(std::clamp(share, 0.0f, 1.0f));
            dipping_[c] = false;
            detector_[c].Reset();
        }
    }
    previousSwell_ = s.swell;
    return s;
}

float NoiseGateEffect::SideChain(int c, float x, const Snapshot& s) noexcept {
    float& h = highPassState_[c];
    float& b = lowPassState_[c];
    // h follows the low frequencies, so x - h is the high-passed input; the next line low-passes
    // that. The result serves detection only and never reaches the output.
    h = h + (x - h) * s.highPass;
    b = b + ((x - h) - b) * s.lowPass;
    return std::fabs(b);
}

bool NoiseGateEffect::AttackSeen(int c, float x) noexcept {
    // Runs even during blanking so the detector keeps following the signal; only its report is
    // withheld.
    const bool report = detector_[c].ProcessSample(x);
    if (blanking_[c] > 0) {
        --blanking_[c];
        return false;
    }
    return report;
}

float NoiseGateEffect::UpdateChannelGain(float level, int c, bool attackSeen, const Snapshot& s) noexcept {
    float& env = envelope_[c];
    if (level > env) {
        env += (level - env) * s.envelopeAttack;
        envelopeHold_[c] = s.envelopeHold;
    } else if (level > 0.89f * env) {
        envelopeHold_[c] = s.envelopeHold;
    } else if (envelopeHold_[c] < 1) {
        env += (level - env) * s.envelopeRelease;
    } else {
        --envelopeHold_[c];
    }

    // Opening needs the higher level, staying open only the lower one. Below the lower level the
    // counter runs down first: a hold of 2400 closes the gate on the 2401st such sample in a row,
    // and a hold of 0 on the first.
    if (env > s.openLevel) {
        open_[c] = true;
        holdCounter_[c] = s.hold;
    } else if (open_[c]) {
        if (env > s.closeLevel) holdCounter_[c] = s.hold;
        else if (holdCounter_[c] < 1) open_[c] = false;
        else --holdCounter_[c];
    }

    float& g = gain_[c];
    if (!s.swell) {
        const float target = open_[c] ? 1.0f : s.rangeGain;
        // A rising gain uses the attack coefficient and a falling one the release, so the gain
        // never steps when the gate changes state.
        g += (target - g) * (target > g ? s.gainAttack : s.gainRelease);
        return g;
    }
    float& level01 = swellLevel_[c];
    // A new note during a swell first pulls the level down and then lets it rise again. At or
    // below 0.3 the swell simply continues.
    if (attackSeen && open_[c] && level01 > 0.3f) dipping_[c] = true;
    if (dipping_[c]) {
        level01 -= level01 * s.swellDip;
        // The dip ends at 0.03; from full level at a time constant of 2 ms that takes about 7 ms.
        dipping_[c] = level01 > 0.03f;
    } else if (open_[c]) {
        level01 = std::min(level01 + s.swellStep, 1.0f);
    } else {
        level01 -= level01 * s.gainRelease;
    }
    // Squaring makes the linear ramp start gently: level 0.5 is a quarter of the way from range
    // gain to unity. Writing gain_ here lets gate mode carry on from the current gain.
    g = s.rangeGain + (1.0f - s.rangeGain) * level01 * level01;
    return g;
}

void NoiseGateEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    ScopedFlushDenormals flush;
    const Snapshot s = BeginBlock();
    // Kept for the whole block, so EndBlock still publishes the level in the block where the
    // measurement finishes; Feed ignores the values after that point.
    const bool measuring = probe_.BeginBlock();
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    for (int i = 0; i < n; ++i) {
        float l = inL ? inL[i] : 0.0f;
        if (!Finite(l)) l = 0.0f;
        // Without a right input the left sample, already cleared of non-finite values, feeds both
        // channels.
        float r = inR ? inR[i] : l;
        if (!Finite(r)) r = 0.0f;
        const float levelL = SideChain(0, l, s);
        const float levelR = SideChain(1, r, s);
        if (s.linked) {
            const bool attack = s.swell && AttackSeen(0, (l + r) * 0.5f);
            // The louder channel decides and both get the same gain, which preserves the stereo
            // balance. Channel 1's envelope and gain stand still meanwhile, although its filters
            // keep running.
            const float g = UpdateChannelGain(std::max(levelL, levelR), 0, attack, s);
            if (outL) outL[i] = g * l;
            if (outR) outR[i] = g * r;
            if (measuring) probe_.Feed(envelope_[0]);
        } else {
            const bool attackL = s.swell && AttackSeen(0, l);
            const bool attackR = s.swell && AttackSeen(1, r);
            const float gl = UpdateChannelGain(levelL, 0, attackL, s);
            const float gr = UpdateChannelGain(levelR, 1, attackR, s);
            if (outL) outL[i] = gl * l;
            if (outR) outR[i] = gr * r;
            // Takes the louder of the two envelopes, so the measured floor covers both channels.
            if (measuring) probe_.Feed(std::max(envelope_[0], envelope_[1]));
        }
    }
    if (measuring) probe_.EndBlock();
}

void NoiseGateEffect::ProcessMono(const float* input, float* output, int n) {
    if (output == nullptr || n <= 0) return;
    // A missing input writes silence and returns before BeginBlock, so neither the gate state nor
    // the probe advances.
    if (input == nullptr) {
        std::fill(output, output + n, 0.0f);
        return;
    }
    ScopedFlushDenormals flush;
    const Snapshot s = BeginBlock();
    const bool measuring = probe_.BeginBlock();
    for (int i = 0; i < n; ++i) {
        float x = input[i];
        if (!Finite(x)) x = 0.0f;
        const float level = SideChain(0, x, s);
        const bool attack = s.swell && AttackSeen(0, x);
        output[i] = UpdateChannelGain(level, 0, attack, s) * x;
        if (measuring) probe_.Feed(envelope_[0]);
    }
    if (measuring) probe_.EndBlock();
}

std::vector<EffectParameterDescriptor> NoiseGateEffect::Parameters() {
    std::vector<EffectParameterDescriptor> list = CollectParameterDescriptors(kRows);
    for (const ParameterAlias& a : kAliases)
        for (EffectParameterDescriptor& d : list)
            if (d.key == a.key) d.aliases.emplace_back(a.alias);
    return list;
}

std::vector<FactoryPreset> NoiseGateEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets, {"threshold", "stereoLink"});
}

EffectTypeDescriptor MakeNoiseGateTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = NoiseGateEffect::kUuid;
    d.typeIds = {NoiseGateEffect::kTypeId, "gate_noise"};
    d.name = "Noise Gate";
    d.category = "dynamics";
    d.description = "Noise gate with hysteresis, hold and a smoothed gain ramp";
    d.parameters = NoiseGateEffect::Parameters();
    // Must follow the parameters line, because the presets are built from the finished parameter
    // list.
    d.presets = NoiseGateEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterNoiseGateEffect() {
    const EffectTypeDescriptor d = MakeNoiseGateTypeDescriptor();
    // Registers under the type's uuid, with a factory that creates a fresh gate for each call.
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new NoiseGateEffect()); });
}

} // namespace tonewell
