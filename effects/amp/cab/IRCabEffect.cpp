// IR cabinet: parameters, filter designs, lifecycle and registration.

#include "effects/amp/cab/IRCabEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/dsp/EqSectionAliases.h"
#include "engine/dsp/PassFilterDesign.h"
#include "platform/Log.h"

namespace tonewell {
namespace {

// A label's position is the parameter value it stands for, so reordering changes what stored
// values mean. A fourth label would also need the row's maximum and count and the clamp in
// SetParameter raised.
constexpr const char* kAirModeLabels[] = {"Shelf", "Presence", "Both"};
// Each quality says how much of an IR it plays (QualityLengthCap's lengths).
constexpr const char* kQualityLabels[] = {"Economy · first 10 ms", "Standard · first 43 ms", "High · first 170 ms",
                                          "Full · whole IR"};

// Display order, not grouped: "lrSplit" sits in "IR A" and slot B lists its polarity
// first, as the page has always shown them.
const ParameterTableRow kRows[] = {
    {"mix", "Mix", 1, 0, 1, "amount", "Level", false, 0},
    {"irBlend", "IR Blend", 0, 0, 1, "blend", "Tone", false, 0},
    {"outputGain", "Output", 0, -24, 24, "dB", "Level", false, 0},
    {"lowCutHz", "Low Cut", 20, 20, 1000, "Hz", "Tone", false, 0, nullptr, 0, 1},
    {"highCutHz", "High Cut", 20000, 1000, 20000, "Hz", "Tone", false, 0, nullptr, 0, 1},
    {"air", "Air", 0, 0, 1, "amount", "Tone", false, 0},
    {"speakerDrive", "Speaker Drive", 0, 0, 1, "amount", "Tone", false, 0},
    {"airMode", "Air Mode", 0, 0, 2, "enum", "Tone", true, 1, kAirModeLabels, 3},
    {"micEmulation", "Mic Emulation", 0, 0, 1, "toggle", "Tone", true, 0},
    {"lrSplit", "L/R Split", 0, 0, 1, "toggle", "IR A", true, 0},
    {"slotAGain", "IR A Level", 0, -24, 24, "dB", "IR A", true, 0},
    {"slotAPan", "IR A Pan", 0, -1, 1, "amount", "IR A", true, 0},
    {"slotAPolarity", "IR A Invert", 0, 0, 1, "toggle", "IR A", true, 0},
    {"micRadialA", "Mic A Radial", 0, 0, 1, "amount", "IR A", true, 0},
    {"micProximityA", "Mic A Proximity", 0, 0, 1, "amount", "IR A", true, 0},
    {"slotBPolarity", "IR B Invert", 0, 0, 1, "toggle", "IR B", true, 0},
    {"slotBGain", "IR B Level", 0, -24, 24, "dB", "IR B", true, 0},
    {"slotBPan", "IR B Pan", 0, -1, 1, "amount", "IR B", true, 0},
    {"micRadialB", "Mic B Radial", 0, 0, 1, "amount", "IR B", true, 0},
    {"micProximityB", "Mic B Proximity", 0, 0, 1, "amount", "IR B", true, 0},
    {"slotBOffset", "IR B Offset", 0, -10, 10, "ms", "Alignment", true, 0},
    {"trimLeadingSilence", "Trim Leading Silence", 0, 0, 1, "toggle", "Tone", true, 0},
    {"quality", "Quality", 1, 0, 3, "enum", "Tone", true, 1, kQualityLabels, 4},
};

// Clamping in decibels bounds the gain to about 0.063 to 15.85, so a level set here is never 0 and
// GetParameter can take its logarithm; 6 dB gives about 1.995.
double DbToGain(double db) { return std::pow(10.0, std::clamp(db, -24.0, 24.0) * 0.05); }
double Switch(bool on) { return on ? 1.0 : 0.0; }

} // namespace

std::span<const ParameterTableRow> IRCabEffect::ParameterTable() noexcept { return kRows; }

IRCabEffect::IRCabEffect() {
    speaker_.SetCrossoverHz(kSpeakerCrossoverHz);
    speaker_.Prepare(48000.0);
}

IRCabEffect::~IRCabEffect() = default;

// ---- parameters ---------------------------------------------------------------------

void IRCabEffect::QueueRebuildOption(std::atomic<std::int32_t>& pending, std::int32_t current, std::int32_t wanted) {
    // -1 means no request. With quality 1 in force, asking for 3 stores 3 and notifies, asking for
    // 3 again stays quiet, and asking for 1 stores -1 and notifies once more because the request
    // was withdrawn.
    const std::int32_t next = wanted == current ? -1 : wanted;
    if (pending.exchange(next) != next) NoteDeferredRebuildPending();
}

void IRCabEffect::SetParameter(const std::string& id, double value) {
    // A non-finite value would otherwise land on a range end: ignore it instead.
    if (!std::isfinite(value)) return;
    const auto on = value > 0.5;
    if (id == "mix") {
        mix_ = std::clamp(value, 0.0, 1.0);
    } else if (id == "irBlend") {
        blend_ = std::clamp(value, 0.0, 1.0);
    } else if (id == "lowCutHz") {
        lowCutHz_ = std::clamp(value, 20.0, 1000.0);
        AimToneGlides();
    } else if (id == "highCutHz") {
        highCutHz_ = std::clamp(value, 1000.0, 20000.0);
        AimToneGlides();
    } else if (id == "slotAGain") {
        levelA_ = DbToGain(value);
    } else if (id == "slotBGain") {
        levelB_ = DbToGain(value);
    } else if (id == "slotAPan") {
        panA_ = std::clamp(value, -1.0, 1.0);
    } else if (id == "slotBPan") {
        panB_ = std::clamp(value, -1.0, 1.0);
    } else if (id == "slotBOffset") {
        alignment_.SetOffsetMs(std::clamp(value, -10.0, 10.0));
    } else if (id == "lrSplit") {
        lrSplit_ = on;
    } else if (id == "slotAPolarity") {
        polarityA_ = on;
    } else if (id == "slotBPolarity") {
        polarityB_ = on;
    } else if (id == "autoGainComp") {
        autoGainComp_ = on;
    } else if (id == "micEmulation") {
        micEmulation_ = on;
    } else if (id == "enabled") {
        cabinetOn_ = on;
    } else if (id == "normalizeIR") {
        // With an impulse ready, the option in force must keep describing the convolvers that are
        // playing, so the new value waits as a request. With none ready the value takes effect
        // directly, and clearing the request stops an older one from overriding it later.
        // trimLeadingSilence and quality follow the same pattern.
        if (IsReady()) {
            QueueRebuildOption(pendingNormalize_, normalize_ ? 1 : 0, on ? 1 : 0);
        } else {
            normalize_ = on;
            pendingNormalize_.store(-1);
        }
    } else if (id == "trimLeadingSilence") {
        if (IsReady()) {
            QueueRebuildOption(pendingTrim_, trimLeadingSilence_ ? 1 : 0, on ? 1 : 0);
        } else {
            trimLeadingSilence_ = on;
            pendingTrim_.store(-1);
        }
    } else if (id == "quality") {
        // The cast truncates after the clamp, so 2.9 selects quality 2 and 3.7 selects 3.
        const auto q = static_cast<std::int32_t>(std::clamp(value, 0.0, 3.0));
        if (IsReady()) {
            QueueRebuildOption(pendingQuality_, quality_, q);
        } else {
            quality_ = q;
            pendingQuality_.store(-1);
        }
    } else if (id == "outputGain") {
        outputGain_ = DbToGain(value);
    } else if (id == "air") {
        air_ = std::clamp(value, 0.0, 1.0);
        AimToneGlides();
    } else if (id == "speakerDrive") {
        speaker_.SetDrive(value);
    } else if (id == "airMode") {
        airMode_ = static_cast<std::int32_t>(std::clamp(value, 0.0, 2.0));
        for (auto& section : airStates_)
            for (BiquadState& s : section) s.Reset();
    } else if (id == "micRadialA") {
        micRadialA_ = std::clamp(value, 0.0, 1.0);
        AimToneGlides();
    } else if (id == "micProximityA") {
        micProximityA_ = std::clamp(value, 0.0, 1.0);
        AimToneGlides();
    } else if (id == "micRadialB") {
        micRadialB_ = std::clamp(value, 0.0, 1.0);
        AimToneGlides();
    } else if (id == "micProximityB") {
        micProximityB_ = std::clamp(value, 0.0, 1.0);
        AimToneGlides();
    }
}

double IRCabEffect::GetParameter(const std::string& id) const {
    // A waiting request is reported instead of the value in force, so a control shows what was
    // last asked for: with quality 1 playing and 3 pending this returns 3. Option values start at
    // 0, which leaves -1 free to mean none.
    const auto pendingOr = [](const std::atomic<std::int32_t>& pending, std::int32_t current) {
        const std::int32_t p = pending.load();
        return static_cast<double>(p >= 0 ? p : current);
    };
    if (id == "mix") return mix_;
    if (id == "irBlend") return blend_;
    if (id == "lowCutHz") return lowCutHz_;
    if (id == "highCutHz") return highCutHz_;
    if (id == "slotAPan") return panA_;
    if (id == "slotBPan") return panB_;
    if (id == "slotBOffset") return alignment_.OffsetMs();
    if (id == "air") return air_;
    if (id == "airMode") return airMode_;
    if (id == "micRadialA") return micRadialA_;
    if (id == "micProximityA") return micProximityA_;
    if (id == "micRadialB") return micRadialB_;
    if (id == "micProximityB") return micProximityB_;
    if (id == "speakerDrive") return speaker_.DriveTarget();
    if (id == "lrSplit") return Switch(lrSplit_);
    if (id == "slotAPolarity") return Switch(polarityA_);
    if (id == "slotBPolarity") return Switch(polarityB_);
    if (id == "autoGainComp") return Switch(autoGainComp_);
    if (id == "micEmulation") return Switch(micEmulation_);
    if (id == "enabled") return Switch(cabinetOn_);
    if (id == "slotAGain") return 20.0 * std::log10(std::max(levelA_, 1e-9));
    if (id == "slotBGain") return 20.0 * std::log10(std::max(levelB_, 1e-9));
    if (id == "outputGain") return 20.0 * std::log10(outputGain_);
    if (id == "quality") return pendingOr(pendingQuality_, quality_);
    if (id == "normalizeIR") return pendingOr(pendingNormalize_, normalize_ ? 1 : 0);
    if (id == "trimLeadingSilence") return pendingOr(pendingTrim_, trimLeadingSilence_ ? 1 : 0);
    return 0.0;
}

BlendGains IRCabEffect::ComputeBlendGains(bool readyA, bool readyB, const BlendCorrelation& correlation,
                                          double offsetSamples) const noexcept {
    // The settings are the targets, not the gliding values. Correlation and offset are arguments,
    // so a caller can evaluate the law for a set of convolvers other than the current one.
    BlendLawSettings settings;
    settings.blend = blend_;
    settings.levelA = levelA_;
    settings.levelB = levelB_;
    settings.invertA = polarityA_;
    settings.invertB = polarityB_;
    settings.autoGainComp = autoGainComp_;
    return ComputeBlendLawGains(settings, readyA, readyB, correlation, offsetSamples);
}

// ---- filter designs -----------------------------------------------------------------

BiquadCoefficients IRCabEffect::DesignToneShelf(double frequencyHz, double slope, double gainDb) const noexcept {
    // This is the square root of the linear gain, the form in which the usual shelf formula turns
    // a slope into a Q. Because a and 1/a enter as a sum, boost and cut of equal size get the same
    // Q: slope 0.7 at +12 or -12 dB gives a sum of about 2.496 and a Q of about 0.571.
    const double a = std::pow(10.0, gainDb * 0.025);
    const double q = 1.0 / std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
    return DesignHighShelfSection(frequencyHz, q, gainDb, sampleRate);
}

// One changed setting aims all seven glides again; the others simply get the target they had.
// SetParameter clamps both cutoffs to at least 20 Hz, so the logarithms are finite. In log the
// midpoint between 100 and 400 Hz is 200 Hz, not 250, which spreads a sweep evenly over octaves.
void IRCabEffect::AimToneGlides() noexcept {
    toneGlides_[kLowCutGlide].Aim(std::log(lowCutHz_));
    toneGlides_[kHighCutGlide].Aim(std::log(highCutHz_));
    toneGlides_[kAirGlide].Aim(air_);
    toneGlides_[kRadialAGlide].Aim(micRadialA_);
    toneGlides_[kProximityAGlide].Aim(micProximityA_);
    toneGlides_[kRadialBGlide].Aim(micRadialB_);
    toneGlides_[kProximityBGlide].Aim(micProximityB_);
    // Before Prepare there is nothing playing to glide from.
    if (!prepared_) JumpToneGlides();
}

// The filters are designed from the glide values, not the settings, so the jump has to come before
// the three updates.
void IRCabEffect::JumpToneGlides() noexcept {
    for (ChunkGlide& g : toneGlides_) g.Jump(g.target);
    UpdateAirFilters();
    UpdateCutFilters();
    UpdateMicFilters();
}

void IRCabEffect::StepToneGlides() noexcept {
    // Both glides step, whichever of them moved.
    const bool lowCut = toneGlides_[kLowCutGlide].Step();
    const bool highCut = toneGlides_[kHighCutGlide].Step();
    const bool cuts = lowCut || highCut;
    const bool air = toneGlides_[kAirGlide].Step();
    bool mic = false;
    // Step stands to the left of the or so that it runs for each of the four glides; the other way
    // round, the first that moved would keep the rest from stepping. The loop also needs the four
    // mic entries to stay adjacent in ToneGlide.
    for (int k = kRadialAGlide; k <= kProximityBGlide; ++k) mic = toneGlides_[static_cast<std::size_t>(k)].Step() || mic;
    if (cuts) UpdateCutFilters();
    if (air) UpdateAirFilters();
    if (mic) UpdateMicFilters();
}

void IRCabEffect::UpdateAirFilters() noexcept {
    const double a = std::clamp(toneGlides_[kAirGlide].value, 0.0, 1.0);
    // Near zero the stage is marked inactive and its old coefficients are left in place. Above
    // that both lifts scale in dB with the amount, so 0.5 gives 6 dB of shelf and 4 dB of bell.
    if (sampleRate > 0.0 && a > 1e-4) {
        airShelf_ = DesignToneShelf(7000.0, 0.7, 12.0 * a);
        airBell_ = DesignBellSection(3600.0, 1.8, 8.0 * a, sampleRate);
        airActive_ = true;
    } else {
        airActive_ = false;
    }
}

void IRCabEffect::UpdateCutFilters() noexcept {
    const double fs = sampleRate;
    if (!(fs > 0.0)) {
        lowCutActive_ = highCutActive_ = false;
        return;
    }
    const double lowCutHz = std::exp(toneGlides_[kLowCutGlide].value);
    const double highCutHz = std::exp(toneGlides_[kHighCutGlide].value);
    // The low end of the low cut and the high end of the high cut mean no filter, and the
    // half-hertz margins absorb rounding from the trip through log and exp. The high cut also
    // drops out near half the sample rate: at 32 kHz the limit is 15900 Hz, so a setting of 18000
    // is bypassed.
    lowCutActive_ = lowCutHz > 20.5;
    highCutActive_ = highCutHz < 19999.5 && highCutHz < fs / 2.0 - 100.0;
    // The floor of 20 keeps the low cut's clamp from getting an upper bound below its lower one,
    // which std::clamp doesn't allow: at a rate of 200 Hz the subtraction gives 0 and top becomes
    // 20. The min(1000, top) below does the same for the high cut.
    const double top = std::max(fs / 2.0 - 100.0, 20.0);
    // Butterworth sections: Q = 1/√2.
    constexpr double kQ = 0.7071067811865476;
    if (lowCutActive_) lowCut_ = DesignHighPassSection(std::clamp(lowCutHz, 20.0, top), kQ, fs);
    if (highCutActive_) highCut_ = DesignLowPassSection(std::clamp(highCutHz, std::min(1000.0, top), top), kQ, fs);
}

void IRCabEffect::UpdateMicFilters() noexcept {
    if (!(sampleRate > 0.0)) return;
    micFilters_[0] = DesignToneShelf(4000.0, 0.7, -12.0 * toneGlides_[kRadialAGlide].value);
    micFilters_[1] = DesignBellSection(150.0, 1.0, 6.0 * toneGlides_[kProximityAGlide].value, sampleRate);
    micFilters_[2] = DesignToneShelf(4000.0, 0.7, -12.0 * toneGlides_[kRadialBGlide].value);
    micFilters_[3] = DesignBellSection(150.0, 1.0, 6.0 * toneGlides_[kProximityBGlide].value, sampleRate);
}

void IRCabEffect::ClearFilterStates() noexcept {
    // Each group is the pair of channel states of one filter. A filter added to the class must be
    // listed here, or its old samples would survive a Reset.
    for (auto* group : {&airStates_[0], &airStates_[1], &cutStates_[0], &cutStates_[1], &micStates_[0], &micStates_[1],
                        &micStates_[2], &micStates_[3]})
        for (BiquadState& s : *group) s.Reset();
}

// ---- lifecycle ----------------------------------------------------------------------

void IRCabEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!std::isfinite(newSampleRate) || !(newSampleRate > 0.0) || newMaxBlockSize < 1) {
        LogLine("[IRCabEffect] ERROR: Prepare refused: sample rate " + std::to_string(newSampleRate) +
                " and block size " + std::to_string(newMaxBlockSize) + " must both be positive");
        return;
    }
    if (!poolUser_.HoldsUse()) poolUser_ = RealtimeWorkerPool::AddUser();
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    prepared_ = true;
    crossfadeLength_ = std::max(1, static_cast<int>(std::lround(sampleRate * kCrossfadeSeconds)));
    const int glide = GlideSamples(kGainGlideSeconds, sampleRate);
    for (LinearGlide* g : {&mixGlide_, &outputGlide_, &levelAGlide_, &levelBGlide_, &blendGlide_, &panAGlide_,
                           &panBGlide_, &panAOnGlide_, &panBOnGlide_})
        g->SetLength(glide);
    ClearFilterStates();
    for (ChunkGlide& g : toneGlides_) {
        g.SetTime(kToneGlideSeconds, sampleRate);
    }
    // prepared_ is already true here, so AimToneGlides only sets targets; the explicit jump lands
    // the glides on them and redesigns the filters for the new rate.
    AimToneGlides();
    JumpToneGlides();
    speaker_.Prepare(sampleRate);
    // Alignment shifts one impulse against the other, so it is on only when both slots hold
    // samples.
    alignment_.SetEnabled(!slotA_.left.empty() && !slotB_.left.empty());
    alignment_.Prepare(sampleRate, maxBlockSize);
    for (std::vector<float>& s : scratch_) s.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    ApplyPendingOptions();
    const bool hadA = !slotA_.left.empty();
    const bool hadB = !slotB_.left.empty();
    if (hadA && !BuildSlot(Slot::A)) NoteFailure("ERROR", "Failed to initialize convolver A for: ", pathA_);
    if (hadB && !BuildSlot(Slot::B)) NoteFailure("WARNING", "Failed to initialize convolver B for: ", pathB_);
    UpdateBlendCorrelation();
    // The new convolvers start clean; anything still fading belongs to the old rate.
    Reset();
}

void IRCabEffect::Reset() {
    // This covers all eight convolvers, so a set that was fading out is cleared too. With the
    // remaining count at 0 and both previous flags down, the fade ends here instead of resuming on
    // the next block.
    for (PartitionedConvolver& c : convolvers_) c.Reset();
    // Only the filter memories are cleared; the tone glides are not touched, so a move in progress
    // keeps its value and target.
    ClearFilterStates();
    speaker_.JumpToTarget();
    alignment_.Reset();
    crossfadeRemaining_ = 0;
    previousAReady_ = previousBReady_ = false;
    glidesPrimed_ = false;
}

// ---- registration -------------------------------------------------------------------

EffectTypeDescriptor MakeIRCabTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = IRCabEffect::kUuid;
    d.typeIds = {"cab_ir", "ir_cab"};
    d.name = "IR Cabinet";
    d.category = "cab";
    d.description = "Impulse response cabinet simulation";
    d.requiresResource = true;
    d.resourceType = "ir";
    d.workWeight = 12;
    // The index ties each entry to its slot: 0 is IR A and 1 is IR B, the same numbers
    // LoadResources reads as resourceSlotIndex.
    for (const auto& [id, name, index] : {std::tuple{"irA", "IR A", 0}, std::tuple{"irB", "IR B", 1}}) {
        ExposedResource r;
        r.resourceId = id;
        r.displayName = name;
        r.resourceType = "ir";
        r.resourceIndex = index;
        r.allowBrowseFile = true;
        d.exposedResources.push_back(std::move(r));
    }
    // These are the rows ParameterTable returns. SetParameter also takes normalizeIR, autoGainComp
    // and enabled, which have no row there.
    d.parameters = CollectParameterDescriptors(kRows);
    return d;
}

void RegisterIRCabEffect() {
    const EffectTypeDescriptor d = MakeIRCabTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new IRCabEffect()); });
}

} // namespace tonewell
