// Parameters of the built-in amplifier: the table, the setters and what they redesign,
// the power-drive compensation, the factory presets and the registry record.

#include <cmath>
#include <memory>
#include <numbers>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "engine/dsp/BiquadDesign.h"

namespace tonewell {
namespace {

// Turns parameter ids and values into stored targets, filter designs and a registry record.
// SetParameter looks up the row, cleans the value, stores it and calls the designs that depend on
// it. The designs read the stored members, so Prepare can rerun them for a new rate, and they
// write targets only, leaving current coefficients and signal memories to the audio path. Controls
// that enter the power tube's level estimate also rerun UpdatePowerDriveCompensation. One row
// table serves lookup, value cleaning, presets and the descriptor.
enum Row : std::size_t {
    kVoice,
    kGain,
    kCharacter,
    kBright,
    kPreEmphasis,
    kStageCount,
    kStageGain,
    kBass,
    kMiddle,
    kTreble,
    kContour,
    kPresence,
    kOutput,
    kPowerDrive,
    kSag,
    kBias,
    kDepth,
    kResonance,
    kDamping,
};

// Indexed by Row, so the order must match the enum; a swapped pair would send values to each
// other's case. The numbers after the name are default, minimum and maximum. The defaults are
// repeated in the member initialisers of the header, which a new effect uses until SetParameter is
// called, so both must change together.
const ParameterTableRow kRows[BuiltinAmpEffect::kParameterCount] = {
    {"voice", "Voice", 0, 0, 1, "toggle", "Input", false, 0},
    {"gain", "Gain", 0.45, 0, 1, "amount", "Input", false, 0},
    {"character", "Character", 0.5, 0, 1, "amount", "Input", false, 0},
    {"bright", "Bright", 0, 0, 1, "toggle", "Input", false, 0},
    {"preEmphasis", "Pre Emphasis", 0, 0, 1, "amount", "Input", true, 0},
    {"stageCount", "Preamp Stages", 2, 1, 4, "amount", "Input", false, 1},
    {"stageGain", "Input Trim", 0, -24, 24, "dB", "Input", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"middle", "Middle", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"treble", "Treble", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"contour", "Contour", 0.2, 0, 1, "amount", "Tone", false, 0},
    {"presence", "Presence", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"output", "Output", 0, -24, 24, "dB", "Output", false, 0},
    {"powerDrive", "Power Drive", 0, 0, 1, "amount", "Power", true, 0},
    {"sag", "Sag", 0, 0, 1, "amount", "Power", true, 0},
    {"bias", "Bias", 0, -1, 1, "amount", "Power", true, 0},
    {"depth", "Depth", 0.4, 0, 1, "amount", "Power", true, 0},
    {"resonance", "Resonance", 0.4, 0, 1, "amount", "Power", true, 0},
    {"damping", "Damping", 0.5, 0, 1, "amount", "Power", true, 0},
};

// Older layouts had one trim per preamp stage; all of them now set the one input trim.
constexpr ParameterAlias kAliases[] = {
    {"stage1Gain", "stageGain"}, {"stage2Gain", "stageGain"}, {"stage3Gain", "stageGain"},
    {"stage4Gain", "stageGain"}, {"stage5Gain", "stageGain"}, {"stage6Gain", "stageGain"},
};

// Values that differ from the defaults (stageGain and output in dB).
const FactoryPresetRecord kPresets[] = {
    {"clean-channel", "Clean Channel", {}},
    {"edge-of-breakup",
     "Edge of Breakup",
     {{"voice", 0},      {"gain", 0.7},     {"character", 0.4}, {"bright", 1},     {"bass", 0.45},
      {"middle", 0.6},   {"treble", 0.55},  {"contour", 0.1},   {"presence", 0.55}, {"output", -0.5},
      {"powerDrive", 0.35}, {"sag", 0.3},   {"bias", 0.15},     {"depth", 0.35},   {"resonance", 0.35},
      {"damping", 0.4}}},
    {"classic-crunch",
     "Classic Crunch",
     {{"voice", 0},       {"gain", 0.9},      {"character", 0.45}, {"bright", 1},     {"preEmphasis", 0.2},
      {"stageCount", 3},  {"stageGain", 3},   {"bass", 0.45},      {"middle", 0.65},  {"treble", 0.6},
      {"contour", 0.1},   {"presence", 0.6},  {"output", -1},      {"powerDrive", 0.4}, {"sag", 0.3},
      {"bias", 0.1},      {"depth", 0.35},    {"resonance", 0.4},  {"damping", 0.45}}},
    {"tight-modern-rhythm",
     "Tight Modern Rhythm",
     {{"voice", 1},       {"gain", 0.75},     {"character", 0.8}, {"preEmphasis", 0.2}, {"stageCount", 3},
      {"bass", 0.35},     {"middle", 0.45},   {"treble", 0.6},    {"contour", 0.5},     {"presence", 0.6},
      {"output", 0},      {"powerDrive", 0.15}, {"sag", 0.3},     {"depth", 0.6},       {"resonance", 0.5},
      {"damping", 0.45}}},
    {"tight-djent",
     "Tight Djent",
     {{"voice", 1},      {"gain", 0.85},     {"character", 1},  {"stageCount", 4}, {"bass", 0.25},
      {"middle", 0.45},  {"treble", 0.55},   {"contour", 0.5},  {"presence", 0.55}, {"output", -0.2},
      {"depth", 0.45},   {"resonance", 0.55}, {"damping", 0.4}}},
    {"scooped-thrash",
     "Scooped Thrash",
     {{"voice", 1},      {"gain", 0.9},      {"character", 0.7}, {"bright", 1},     {"stageCount", 3},
      {"bass", 0.55},    {"middle", 0.3},    {"treble", 0.65},   {"contour", 0.75}, {"presence", 0.65},
      {"output", 0},     {"powerDrive", 0.2}, {"sag", 0.3},      {"depth", 0.65},   {"resonance", 0.55},
      {"damping", 0.4}}},
    {"vintage-high-gain",
     "Vintage High Gain",
     {{"voice", 1},       {"gain", 0.78},     {"character", 0.25}, {"bright", 1},    {"preEmphasis", 0.15},
      {"stageCount", 3},  {"bass", 0.55},     {"middle", 0.6},     {"presence", 0.45}, {"output", -0.1},
      {"powerDrive", 0.4}, {"sag", 0.55},     {"bias", 0.25},      {"depth", 0.5},   {"damping", 0.6}}},
    {"singing-lead",
     "Singing Lead",
     {{"voice", 1},      {"gain", 0.88},     {"preEmphasis", 0.25}, {"stageCount", 4}, {"bass", 0.45},
      {"middle", 0.7},   {"treble", 0.55},   {"contour", 0.05},     {"output", 0},     {"powerDrive", 0.35},
      {"sag", 0.7},      {"bias", 0.1},      {"damping", 0.55}}},
};

// Cookbook high-pass with Q 0.707 (1 / (2·0.707) = 0.70721357850070721).
BiquadCoefficients DesignHighPassQ0707(double frequencyHz, double rate) noexcept {
    // The upper limit stays below half the rate. The lower one is normally 1 Hz but drops to the
    // upper limit at tiny rates, because std::clamp requires its bounds in order.
    const double upper = 0.49 * rate;
    const double lower = upper < 1.0 ? upper : 1.0;
    const double f = std::clamp(frequencyHz, lower, upper);
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) * 0.70721357850070721;
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    // Everything is divided by a0, so a0 is implicitly 1 in the result. The b terms sum to zero,
    // which blocks DC completely.
    c.b0 = (1.0 + cw) / 2.0 / a0;
    c.b1 = -(1.0 + cw) / a0;
    c.b2 = c.b0;
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

// Current coefficients and states stay as they are, so a change during playback glides instead of
// jumping. Clearing settled marks that the glide has work to do again.
void SetTarget(BuiltinAmpEffect::FilterSlot& slot, const BiquadCoefficients& c) noexcept {
    slot.target = c;
    slot.settled = false;
}

// The factor is log2(10) / 20, making this 10^(-levelDb / 20): the inverse gain, so +6 dB gives
// about 0.501.
float GainForLevelDb(float levelDb) noexcept { return std::exp2(-0.1660964f * levelDb); }

} // namespace

std::span<const ParameterTableRow> BuiltinAmpEffect::ParameterTable() noexcept { return kRows; }

// An unknown id becomes 19, one past the last row, so callers must test it before indexing kRows.
std::size_t BuiltinAmpEffect::ParameterIndex(std::string_view id) noexcept {
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    return row == kNoParameterRow ? kUnknownParameter : row;
}

void BuiltinAmpEffect::SetParameter(const std::string& id, double value) {
    const std::size_t i = ParameterIndex(id);
    double v = 0.0;
    // The order matters: the unknown test short-circuits before kRows[19] could be read. A
    // rejected value leaves the effect untouched.
    if (i == kUnknownParameter || !CleanParameterValue(kRows[i], value, v)) return;
    // Cases that break go on to the compensation update at the end, since it reads exactly those
    // values: voice, gain, character, stage count, trim, power drive, sag and bias. Cases that
    // return do not enter the estimate. A new control read there must break too.
    switch (i) {
    case kVoice: voice_ = v >= 0.5 ? 1.0f : 0.0f; break;
    case kGain: gain_ = static_cast<float>(v); break;
    case kCharacter:
        // Character shapes four filter groups, redesigned here; the tube curves follow its
        // smoothed copy in UpdateControls.
        character_ = static_cast<float>(v);
        DesignCouplingFilters();
        DesignInputHighPass();
        DesignInputShelf();
        DesignCharacterPeak();
        break;
    case kBright:
        bright_ = v >= 0.5 ? 1.0f : 0.0f;
        DesignInputShelf();
        return;
    case kPreEmphasis:
        preEmphasis_ = static_cast<float>(v);
        DesignInputShelf();
        return;
    case kStageCount: stageCount_ = std::clamp(static_cast<int>(v), 1, 4); break;
    case kStageGain:
        // Kept in dB for GetParameter and the level estimate, and as a factor for the audio path.
        trimDb_ = v;
        trimGain_ = static_cast<float>(std::pow(10.0, v / 20.0));
        break;
    case kBass: bass_ = v; DesignToneStack(); return;
    case kMiddle: middle_ = v; DesignToneStack(); return;
    case kTreble: treble_ = v; DesignToneStack(); return;
    case kContour: contour_ = v; DesignToneStack(); return;
    case kPresence: presence_ = v; DesignToneStack(); return;
    case kOutput:
        outputDb_ = v;
        outputGain_ = static_cast<float>(std::pow(10.0, v / 20.0));
        return;
    case kPowerDrive: powerDrive_ = static_cast<float>(v); break;
    case kSag: sag_ = static_cast<float>(v); break;
    case kBias: bias_ = static_cast<float>(v); break;
    case kDepth: depth_ = static_cast<float>(v); DesignPowerFilters(); return;
    case kResonance: resonance_ = static_cast<float>(v); DesignPowerFilters(); return;
    case kDamping: damping_ = static_cast<float>(v); DesignPowerFilters(); return;
    default: return;
    }
    UpdatePowerDriveCompensation();
}

// Values held as float come back widened, so a gain set to 0.45 reads about 0.44999999; compare
// with a tolerance. An older stage id returns the shared input trim.
double BuiltinAmpEffect::GetParameter(const std::string& id) const {
    switch (ParameterIndex(id)) {
    case kVoice: return voice_;
    case kGain: return gain_;
    case kCharacter: return character_;
    case kBright: return bright_;
    case kPreEmphasis: return preEmphasis_;
    case kStageCount: return stageCount_;
    case kStageGain: return trimDb_;
    case kBass: return bass_;
    case kMiddle: return middle_;
    case kTreble: return treble_;
    case kContour: return contour_;
    case kPresence: return presence_;
    case kOutput: return outputDb_;
    case kPowerDrive: return powerDrive_;
    case kSag: return sag_;
    case kBias: return bias_;
    case kDepth: return depth_;
    case kResonance: return resonance_;
    case kDamping: return damping_;
    default: return 0.0;
    }
}

// ---- designs (targets only; the glide and the states are the audio path's) -----------

void BuiltinAmpEffect::DesignCouplingFilters() noexcept {
    const double rate = oversampledRate_;
    if (!(rate > 0.0)) return;
    constexpr double kHighPassHz[4] = {19.0, 35.0, 50.0, 60.0};
    constexpr double kLowPassHz[4] = {6000.0, 4500.0, 3500.0, 3000.0};
    const double c = character_;
    for (int k = 0; k < 4; ++k) {
        // Both corners rise with character. At 0.5 each multiplier is 2, so the first filter runs
        // from 38 Hz to 12 kHz; the cap at 0.45 of the rate keeps them below half of it.
        const double fh = std::min(kHighPassHz[k] * (1.0 + 2.4 * c - 0.8 * c * c), 0.45 * rate);
        const double fl = std::min(kLowPassHz[k] * (1.1 + 2.3 * c - c * c), 0.45 * rate);
        // The two coefficients run in opposite directions: hp nears 1 as its corner falls, while
        // lp nears 0. At 192 kHz, 38 Hz gives hp of about 0.99876 and 12 kHz gives lp of about
        // 0.325.
        coupling_[k].hpTarget = static_cast<float>(std::exp(-2.0 * std::numbers::pi * fh / rate));
        coupling_[k].lpTarget = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * fl / rate));
        coupling_[k].settled = false;
    }
}

void BuiltinAmpEffect::DesignInputHighPass() noexcept {
    if (!(rate_ > 0.0)) return;
    const double c = character_;
    // The corner is 45 Hz at character 0, 60 Hz at 0.5 and 90 Hz at 1.
    SetTarget(slots_[0], DesignHighPassQ0707(60.0 * (0.75 + c * (0.25 + 0.5 * c)), oversampledRate_));
}

void BuiltinAmpEffect::DesignInputShelf() noexcept {
    if (!(rate_ > 0.0)) return;
    // The three contributions add up in one shelf: 0 dB at the defaults, from -4 dB up to 3 + 6 +
    // 4 = 13 dB.
    const float gainDb = (bright_ > 0.5f ? 3.0f : 0.0f) + 6.0f * preEmphasis_ + 8.0f * (character_ - 0.5f);
    SetTarget(slots_[1], DesignHighShelf(2500.0, 0.8, gainDb, oversampledRate_));
}

void BuiltinAmpEffect::DesignToneStack() noexcept {
    if (!(rate_ > 0.0)) return;
    const double r = oversampledRate_;
    SetTarget(slots_[2], DesignLowShelf(120.0, 0.8, 18.0 * (bass_ - 0.5), r));
    SetTarget(slots_[3], DesignPeakingEQ(750.0, 0.9, 18.0 * (middle_ - 0.5), r));
    SetTarget(slots_[4], DesignPeakingEQ(600.0, 0.7, -12.0 * contour_, r));
    SetTarget(slots_[5], DesignHighShelf(3500.0, 0.9, 18.0 * (treble_ - 0.5), r));
    SetTarget(slots_[7], DesignPeakingEQ(4000.0, 1.2, 12.0 * (presence_ - 0.5), r));
}

void BuiltinAmpEffect::DesignCharacterPeak() noexcept {
    if (!(rate_ > 0.0)) return;
    // Flat at character 0.5, 4 dB down at 0 and 4 dB up at 1.
    SetTarget(slots_[6], DesignPeakingEQ(1800.0, 0.8, 8.0f * (character_ - 0.5f), oversampledRate_));
}

// Depth and resonance both act around 120 Hz, so their boosts add up there, each by at most 6 dB.
// Damping only cuts the highs, 3 dB at its default.
void BuiltinAmpEffect::DesignPowerFilters() noexcept {
    if (!(rate_ > 0.0)) return;
    const double r = oversampledRate_;
    SetTarget(slots_[8], DesignLowShelf(120.0, 0.9, 6.0f * depth_, r));
    SetTarget(slots_[9], DesignPeakingEQ(120.0, 1.0, 6.0f * resonance_, r));
    SetTarget(slots_[10], DesignHighShelf(3500.0, 0.9, -6.0f * damping_, r));
}

// No parameter moves this corner, so only Prepare calls it.
void BuiltinAmpEffect::DesignDcBlocker() noexcept {
    if (!(rate_ > 0.0)) return;
    SetTarget(slots_[11], DesignHighPassQ0707(25.0, oversampledRate_));
}

// ---- level model --------------------------------------------------------------------

float BuiltinAmpEffect::MeasurePowerStageGain(const TubeShaping& r, float powerDrive, float sag,
                                              float inputLevelDb) noexcept {
    const float amplitude = std::exp2(0.1660964f * inputLevelDb);
    // Sag raises the tube's drive with the amplitude; the shaped signal is divided by the same q
    // below.
    const float q = 1.0f + 0.6f * sag * amplitude;
    float out[16];
    float inputPower = 0.0f;
    float mean = 0.0f;
    // Sixteen steps of pi / 8 cover exactly one period, so the average of out is its DC part. The
    // offset of pi / 16 keeps the samples symmetric and off the zero crossings.
    for (int i = 0; i < 16; ++i) {
        const float s = static_cast<float>(std::sin(i * std::numbers::pi / 8.0 + std::numbers::pi / 16.0));
        const float in = s * amplitude;
        const float v = (in * q + r.powerBias) * r.powerDriveFactor;
        // Power drive blends dry and shaped signal: at 0 out equals in and the result is 0 dB, at
        // 1 only the tube is heard.
        out[i] = in + powerDrive * ((AmpShape(r, v) - r.powerOffset) * (1.0f / q) * r.powerNormaliser - in);
        inputPower += in * in;
        mean += out[i] * 0.0625f;
    }
    float acPower = 0.0f;
    // The mean is removed because bias adds DC, which would otherwise count as gain.
    for (const float o : out) acPower += (o - mean) * (o - mean);
    if (!(inputPower > 0.0f)) return 0.0f;
    return 10.0f * std::log10(acPower / inputPower);
}

void BuiltinAmpEffect::UpdatePowerDriveCompensation() noexcept {
    if (!(powerDrive_ > 0.0f)) {
        powerCompensationTarget_ = 1.0f;
        return;
    }
    // A local record built from the target values, so tube_, which follows the smoothed ones, is
    // not disturbed in mid-glide.
    TubeShaping record;
    UpdateTubeShaping(record, character_);
    UpdatePowerShaping(record, powerDrive_, bias_);
    const int n = std::clamp(stageCount_, 1, 4);
    const float trim = static_cast<float>(trimDb_);
    const float t0 = LookupTrimLevel(0, n, gain_, trim) + BuiltinAmpVoicing::LookupLevel(0, n, character_, gain_);
    const float t1 = LookupTrimLevel(1, n, gain_, trim) + BuiltinAmpVoicing::LookupLevel(1, n, character_, gain_);
    // voice_ is stored as 0 or 1, so this picks t0 or t1.
    const float level = t0 + voice_ * (t1 - t0);
    const float gainDb = MeasurePowerStageGain(record, powerDrive_, sag_, 0.74f * level - 11.2f);
    const float target = GainForLevelDb(gainDb);
    // A vanishing AC power gives minus infinity dB and thus an infinite gain; unity is used
    // instead. UpdateControls glides to the result.
    powerCompensationTarget_ = std::isfinite(target) ? target : 1.0f;
}

// ---- presets and registration -------------------------------------------------------

std::vector<FactoryPreset> BuiltinAmpEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets);
}

EffectTypeDescriptor MakeBuiltinAmpTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = BuiltinAmpEffect::kUuid;
    d.typeIds = {BuiltinAmpEffect::kTypeId};
    d.name = "Heavy American";
    d.category = "amp";
    d.description = "High-gain amp head for use with a separate cabinet or IR";
    // Filled before the presets, which are built from these descriptors.
    d.parameters = CollectParameterDescriptors(kRows);
    d.presets = BuiltinAmpEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterBuiltinAmpEffect() {
    const EffectTypeDescriptor d = MakeBuiltinAmpTypeDescriptor();
    // The factory captures nothing, so it can outlive this call. It only constructs the effect;
    // Prepare is left to whoever asked for it.
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(std::make_unique<BuiltinAmpEffect>()); });
}

} // namespace tonewell
