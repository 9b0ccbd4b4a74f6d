/*
 * Re-voices a guitar signal through seven biquads in series and a gain, designed from a source and
 * a target pickup. A parameter change or a new sample rate goes through DesignMatchFilters, which
 * depends only on the parameters and the rate, and UpdateFilters stores the result as a ramp
 * target. The process calls advance that ramp once per frame and filter with the coefficients in
 * use. The response and readouts are recomputed from the parameters, so they show where the ramp
 * is heading.
 */
#include "effects/amp/cab/PickupMatchEffect.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string_view>

#include "engine/dsp/EqSectionAliases.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Indexes into Parameters, in the order of the rows in Tables; an entry moved in one must move in
// the other. The seven entries of a design stay together in this order because ReadPickupDesign
// reaches them as offsets 0 to 6 from the first.
enum Row : std::size_t {
    kSource,
    kTarget,
    kAmount,
    kLevelMode,
    kMaxBoost,
    kOutput,
    kSourceDesignType,
    kSourceResistance,
    kSourceGauge,
    kSourceMagnet,
    kSourceCover,
    kSourceWiring,
    kSourceCapacitanceTrim,
    kTargetDesignType,
    kTargetResistance,
    kTargetGauge,
    kTargetMagnet,
    kTargetCover,
    kTargetWiring,
    kTargetCapacitanceTrim,
    kSensing,
    kSourcePosition,
    kTargetPosition,
};

constexpr const char* kLevelLabels[] = {"Pickup Output", "Matched"};
constexpr const char* kTypeLabels[] = {"Strat-Style Single Coil", "Tele-Style Single Coil", "PAF-Style Humbucker"};
constexpr const char* kGaugeLabels[] = {"42 AWG", "43 AWG", "44 AWG"};
constexpr const char* kMagnetLabels[] = {"Alnico 2", "Alnico 3", "Alnico 5", "Ceramic"};
constexpr const char* kCoverLabels[] = {"None", "Nickel Silver", "Brass"};
constexpr const char* kWiringLabels[] = {"Series", "Parallel", "Single Coil"};
constexpr const char* kPositionLabels[] = {"From Pickup", "Neck", "Middle", "Bridge"};

// The source and target rows hold a pointer to pickupNames inside this same object, so a copy
// would still point at the original's array. GetTables therefore keeps one instance and hands out
// references.
struct Tables {
    std::array<const char*, kPickupTableSize> pickupNames{};
    std::array<ParameterTableRow, PickupMatchEffect::kParameterCount> rows{};

    Tables() {
        for (std::size_t i = 0; i < kPickupTableSize; ++i) pickupNames[i] = PickupTableRow(i).name;
        const char* const* names = pickupNames.data();
        rows = {{
            {"source", "Your Pickup", 2, 0, 257, "enum", "Pickups", false, 1, names, kPickupTableSize},
            {"target", "Sound Like", 5, 0, 257, "enum", "Pickups", false, 1, names, kPickupTableSize},
            {"amount", "Amount", 1, 0, 3, "amount", "Pickups", false, 0},
            {"levelMode", "Level", 0, 0, 1, "enum", "Output", false, 1, kLevelLabels, 2},
            {"maxBoost", "Max Treble Boost", 12, 0, 24, "dB", "Output", true, 0},
            {"output", "Output", 0, -12, 12, "dB", "Output", false, 0},
            {"sourceDesignType", "Type", 0, 0, 2, "enum", "Your Pickup Design", true, 1, kTypeLabels, 3},
            {"sourceResistance", "DC Resistance", 6.5, 3, 20, "kΩ", "Your Pickup Design", true, 0.05},
            {"sourceGauge", "Wire Gauge", 42, 42, 44, "enum", "Your Pickup Design", true, 1, kGaugeLabels, 3},
            {"sourceMagnet", "Magnet", 2, 0, 3, "enum", "Your Pickup Design", true, 1, kMagnetLabels, 4},
            {"sourceCover", "Cover", 0, 0, 2, "enum", "Your Pickup Design", true, 1, kCoverLabels, 3},
            {"sourceWiring", "Coil Wiring", 0, 0, 2, "enum", "Your Pickup Design", true, 1, kWiringLabels, 3},
            {"sourceCapacitanceTrim", "Capacitance Trim", 0, -50, 50, "%", "Your Pickup Design", true, 1},
            {"targetDesignType", "Type", 2, 0, 2, "enum", "Sound Like Design", true, 1, kTypeLabels, 3},
            {"targetResistance", "DC Resistance", 8.2, 3, 20, "kΩ", "Sound Like Design", true, 0.05},
            {"targetGauge", "Wire Gauge", 42, 42, 44, "enum", "Sound Like Design", true, 1, kGaugeLabels, 3},
            {"targetMagnet", "Magnet", 2, 0, 3, "enum", "Sound Like Design", true, 1, kMagnetLabels, 4},
            {"targetCover", "Cover", 0, 0, 2, "enum", "Sound Like Design", true, 1, kCoverLabels, 3},
            {"targetWiring", "Coil Wiring", 0, 0, 2, "enum", "Sound Like Design", true, 1, kWiringLabels, 3},
            {"targetCapacitanceTrim", "Capacitance Trim", 0, -50, 50, "%", "Sound Like Design", true, 1},
            {"sensing", "String Sensing", 1, 0, 1, "amount", "String Sensing", false, 0},
            {"sourcePosition", "Your Pickup Position", 0, 0, 3, "enum", "String Sensing", false, 1, kPositionLabels, 4},
            {"targetPosition", "Sound Like Position", 0, 0, 3, "enum", "String Sensing", false, 1, kPositionLabels, 4},
        }};
    }
};

const Tables& GetTables() {
    static const Tables tables;
    return tables;
}

// Halves away from zero.
int RoundIndex(double v) noexcept { return static_cast<int>(std::lround(v)); }

// Limits one section's gain, since the amount can triple a voicing: the −9.35 dB low shelf of
// class 2 at a factor of 3 asks for −28.05 dB and gets −18.
double SensingGain(double g) noexcept { return std::clamp(g, -18.0, 18.0); }

} // namespace

// ---- table, design and description ------------------------------------------------------

std::span<const ParameterTableRow> PickupMatchEffect::ParameterTable() noexcept { return GetTables().rows; }

PickupMatchEffect::Parameters PickupMatchEffect::DefaultParameters() noexcept {
    Parameters p{};
    const auto rows = ParameterTable();
    for (std::size_t i = 0; i < kParameterCount; ++i) p[i] = rows[i].defaultValue;
    return p;
}

// Reads seven consecutive values, so i has to be kSourceDesignType or kTargetDesignType. Units
// change here: 6.5 kΩ becomes 6500 Ω and a trim of −50 % becomes −0.5. The gauge passes unclamped
// because ModelPickupCoil limits it to 42 to 44.
PickupDesign PickupMatchEffect::ReadPickupDesign(const Parameters& p, std::size_t i) noexcept {
    PickupDesign d;
    d.type = std::clamp(RoundIndex(p[i]), 0, 2);
    d.resistance = p[i + 1] * 1000.0;
    d.gauge = RoundIndex(p[i + 2]);
    d.magnet = std::clamp(RoundIndex(p[i + 3]), 0, 3);
    d.cover = std::clamp(RoundIndex(p[i + 4]), 0, 2);
    d.wiring = std::clamp(RoundIndex(p[i + 5]), 0, 2);
    d.capacitanceTrim = p[i + 6] * 0.01;
    return d;
}

// Works on a copy of the table row, so the custom row's figures can be overwritten for one side
// without touching the shared table. Both sides may be custom with different designs.
PickupRecord PickupMatchEffect::ResolvePickup(const Parameters& p, int side) noexcept {
    const int index = std::clamp(RoundIndex(p[side == 0 ? kSource : kTarget]), 0, 257);
    PickupRecord r = PickupTableRow(static_cast<std::size_t>(index));
    if (index == kCustomPickupRow) {
        const PickupCoilModel m = ModelPickupCoil(ReadPickupDesign(p, side == 0 ? kSourceDesignType : kTargetDesignType));
        r.peakHz = m.peakHz;
        r.q = m.q;
        r.levelDb = m.levelDb;
        r.fitError = 0.0;
    }
    return r;
}

// Packs coil kind and position into an index from 0 to 8 for PickupSensingVoicing. The default
// source, a bridge single coil, gives 3·0 + 2 = 2; the default target, a bridge humbucker, gives
// 3·2 + 2 = 8.
int PickupMatchEffect::SensingClass(const Parameters& p, int side) noexcept {
    const int index = std::clamp(RoundIndex(p[side == 0 ? kSource : kTarget]), 0, 257);
    const PickupRecord& row = PickupTableRow(static_cast<std::size_t>(index));
    int kind = row.kind;
    int position = row.position;
    if (index == kCustomPickupRow) {
        const PickupDesign d = ReadPickupDesign(p, side == 0 ? kSourceDesignType : kTargetDesignType);
        kind = PickupCoilTypes()[static_cast<std::size_t>(d.type)].twoCoils ? 2 : 0;
        position = 0;
    }
    const int chosen = std::clamp(RoundIndex(p[side == 0 ? kSourcePosition : kTargetPosition]), 0, 3);
    if (chosen != 0) position = chosen;
    const int kindClass = kind == 1 ? 1 : (kind == 2 || kind == 3) ? 2 : 0;
    // With no position from the row or the parameter, a single coil counts as middle and the other
    // classes as bridge: the generic P-90 row becomes 3·1 + 2 = 5.
    if (position == 0) position = kindClass == 0 ? 2 : 3;
    return 3 * kindClass + (position - 1);
}

// Resolves both pickups, moves the resonance from source towards target by the amount, then adds
// the sensing sections. Sections it doesn't write keep their default pass-through coefficients.
// Amounts above 1 overshoot the target.
PickupMatchEffect::MatchFilterSet PickupMatchEffect::DesignMatchFilters(const Parameters& p, double sr) noexcept {
    MatchFilterSet set;
    const PickupRecord source = ResolvePickup(p, 0);
    const PickupRecord target = ResolvePickup(p, 1);
    double db = p[kOutput];
    // This return has to come before the ratios below: a row that is not included has a peak and Q
    // of 0, which would put a zero into ft / fs and qt / qs.
    if (!source.included || !target.included) {
        set.outputGain = std::pow(10.0, db / 20.0);
        return set;
    }
    const double fs = source.peakHz, qs = source.q, ls = source.levelDb;
    const double ft = target.peakHz, qt = target.q, lt = target.levelDb;
    const double a = std::clamp(p[kAmount], 0.0, 3.0);
    const double boost = std::max(p[kMaxBoost], 0.0);

    // Interpolates on a logarithmic scale. From 3217 Hz to 2343 Hz, amount 0.5 gives about 2745 Hz
    // and amount 2 about 1706 Hz. The floor stops an overshoot below 300 Hz, but gives way to a
    // pickup whose own resonance is lower. The limits on Q below widen in the same manner.
    double f = std::max(std::min({300.0, fs, ft}), fs * std::pow(ft / fs, a));
    const double q = std::clamp(qs * std::pow(qt / qs, a), std::min({0.3, qs, qt}), std::max({6.0, qs, qt}));
    const double fsLimited = std::clamp(fs, 1.0, 0.49 * sr);
    // At half the sample rate the exchange has a gain of (t2 / t1)², hence boost / 40 rather than
    // boost / 20, applied to the tangent instead of the frequency. A boost of 12 dB allows a
    // tangent ratio of about 2.
    if (f > fs) {
        // Caps the treble gain of the exchange at maxBoost dB.
        const double limit = (sr / std::numbers::pi) *
                             std::atan(std::tan(std::numbers::pi * fsLimited / sr) * std::pow(10.0, boost / 40.0));
        f = std::max(std::min(f, limit), fs);
    }
    // The Pickup Output setting carries over the level difference, scaled by the amount. From 2.1
    // dB to 9.7 dB that is +7.6 dB at amount 1; at amount 3 the 22.8 dB is held to 18. A true
    // difference above 18 dB widens the bound, so amount 1 still reproduces it in full.
    if (RoundIndex(p[kLevelMode]) == 0) {
        const double d = lt - ls;
        const double bound = std::max(std::fabs(d), 18.0);
        db += std::clamp(a * d, -bound, bound);
    }
    set.outputGain = std::pow(10.0, db / 20.0);

    // Exact comparison works because an amount of 0, or two pickups with equal figures, makes both
    // powers exactly 1; the section then stays a pass-through.
    if (!(f == fs && q == qs)) {
        // Bilinear transform, pre-warped at each resonance, of
        // (1 + s/(ωs·Qs) + s²/ωs²) / (1 + s/(ωF·Q) + s²/ωF²).
        const double fLimited = std::clamp(f, 1.0, 0.49 * sr);
        const double t1 = std::tan(std::numbers::pi * fsLimited / sr);
        const double t2 = std::tan(std::numbers::pi * fLimited / sr);
        const double ds = 1.0 / (t1 * qs), es = 1.0 / (t1 * t1);
        const double dt = 1.0 / (t2 * q), et = 1.0 / (t2 * t2);
        // Dividing by norm makes the leading denominator coefficient 1. Numerator and denominator
        // coefficients then both sum to 4 / norm, so the section has unity gain at 0 Hz and the
        // level change stays with outputGain.
        const double norm = 1.0 + dt + et;
        BiquadCoefficients& c = set.sections[0];
        c.b0 = (1.0 + ds + es) / norm;
        c.b1 = (2.0 - 2.0 * es) / norm;
        c.b2 = (1.0 - ds + es) / norm;
        c.a1 = (2.0 - 2.0 * et) / norm;
        c.a2 = (1.0 - dt + et) / norm;
    }

    const int cs = SensingClass(p, 0);
    const int ct = SensingClass(p, 1);
    const double k = std::clamp(p[kSensing], 0.0, 1.0) * a;
    if (k > 0.0 && cs != ct) {
        const SensingVoicing& ss = PickupSensingVoicing(cs);
        const SensingVoicing& st = PickupSensingVoicing(ct);
        const double net = (st.high.gainDb - ss.high.gainDb) * k;
        // Both high shelves shrink by the same factor when their net lift would pass the boost
        // limit. From class 7 (−7.54 dB) to class 2 (−2.25 dB) the lift is 5.29 dB at k = 1; a
        // limit of 3 dB gives r = 0.567.
        const double r = net > boost ? boost / net : 1.0;
        set.sections[1] = DesignLowShelfSection(st.low.frequencyHz, st.low.q, SensingGain(k * st.low.gainDb), sr);
        set.sections[2] = DesignBellSection(st.peak.frequencyHz, st.peak.q, SensingGain(k * st.peak.gainDb), sr);
        set.sections[3] = DesignHighShelfSection(st.high.frequencyHz, st.high.q, SensingGain(r * k * st.high.gainDb), sr);
        // Negated gains take the source's voicing out; in series with the target's sections, the
        // decibels add up to the difference.
        set.sections[4] = DesignLowShelfSection(ss.low.frequencyHz, ss.low.q, SensingGain(-k * ss.low.gainDb), sr);
        set.sections[5] = DesignBellSection(ss.peak.frequencyHz, ss.peak.q, SensingGain(-k * ss.peak.gainDb), sr);
        set.sections[6] = DesignHighShelfSection(ss.high.frequencyHz, ss.high.q, SensingGain(-r * k * ss.high.gainDb), sr);
    }
    return set;
}

std::string PickupMatchEffect::DescribePickupOption(const PickupRecord& row) {
    if (row.kind == 5) return "Built from its type, wire, magnet and cover, under Design";
    if (!row.included) return "Measured data not included in this build: leaves the sound unchanged";
    static const char* const kPrefix[] = {"", "Neck · ", "Middle · ", "Bridge · "};
    const char* prefix = row.position >= 1 && row.position <= 3 ? kPrefix[row.position] : "";
    char text[128];
    // Adding 0.9 dB shows levels relative to the first table row, whose −0.9 dB reads +0. The
    // bridge single coil becomes "Bridge · peak 3.2 kHz · output +3 dB".
    std::snprintf(text, sizeof text, "peak %.1f kHz · output %+.0f dB%s", row.peakHz / 1000.0, row.levelDb + 0.9,
                  row.fitError > 1.5 ? " · approximate" : "");
    return std::string(prefix) + text;
}

// Keeps table order, so entry i describes the same pickup as value i of the source and target
// parameters.
std::vector<ParameterLabelInfo> PickupMatchEffect::PickupKinds() {
    std::vector<ParameterLabelInfo> out;
    out.reserve(kPickupTableSize);
    for (std::size_t i = 0; i < kPickupTableSize; ++i) {
        const PickupRecord& row = PickupTableRow(i);
        ParameterLabelInfo info;
        switch (row.kind) {
        case 0: info.group = "Single Coil"; info.icon = "pickup-single"; break;
        case 1: info.group = "P-90"; info.icon = "pickup-p90"; break;
        case 2: info.group = "Humbucker"; info.icon = "pickup-humbucker"; break;
        case 3: info.group = "Active"; info.icon = "pickup-active"; break;
        case 5: info.group = "Custom"; info.icon = "pickup-custom"; break;
        default: info.group = "Other"; info.icon = "pickup-other"; break;
        }
        info.subgroup = row.brand;
        info.detail = DescribePickupOption(row);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<ParameterLabelInfo> PickupMatchEffect::DesignTypes() {
    std::vector<ParameterLabelInfo> out;
    for (const PickupCoilType& t : PickupCoilTypes()) {
        ParameterLabelInfo info;
        info.group = t.twoCoils ? "Humbucker" : "Single Coil";
        info.icon = t.twoCoils ? "pickup-humbucker" : "pickup-single";
        info.detail = t.detail;
        out.push_back(std::move(info));
    }
    return out;
}

FactoryPreset PickupMatchEffect::MakePreset(const std::string& id, const std::string& name, double source,
                                            double target, bool isDefault) {
    FactoryPreset preset;
    preset.id = id;
    preset.name = name;
    preset.isFactory = true;
    preset.isDefault = isDefault;
    preset.parameters = {{"source", source}, {"target", target}, {"amount", 1.0},
                         {"levelMode", 0.0}, {"maxBoost", 12.0}, {"output", 0.0}};
    for (const ParameterTableRow& row : ParameterTable()) preset.parameterOrder.emplace_back(row.key);
    return preset;
}

// ---- effect -----------------------------------------------------------------------------

PickupMatchEffect::PickupMatchEffect() : params_(DefaultParameters()) {
    // rampLength_ has to be set before UpdateFilters, which divides by it. Reset then jumps to the
    // designed filters, so the first block does not fade in from pass-through.
    rampLength_ = static_cast<int>(std::lround(0.015 * sampleRate));
    UpdateFilters();
    Reset();
}

void PickupMatchEffect::Prepare(double rate, int maxBlock) {
    if (!(rate > 0.0) || !std::isfinite(rate) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    // 15 ms is 720 frames at 48 kHz. The floor of 1 avoids a zero divisor at very low rates.
    rampLength_ = std::max(1, static_cast<int>(std::lround(0.015 * rate)));
    UpdateFilters();
    Reset();
}

void PickupMatchEffect::Reset() {
    for (auto& channel : state_)
        for (BiquadState& s : channel) s.Reset();
    current_ = target_;
    gain_ = gainTarget_;
    rampCounter_ = 0;
}

// Starts a full-length ramp from the coefficients in use, even in the middle of an earlier one, so
// the filters move on without a jump. A straight line works because the stable region for a1 and
// a2 is convex: between two stable sections the intermediate ones are stable too.
void PickupMatchEffect::UpdateFilters() noexcept {
    const MatchFilterSet set = DesignMatchFilters(params_, sampleRate);
    const double n = static_cast<double>(rampLength_);
    for (std::size_t k = 0; k < kSections; ++k) {
        target_[k] = set.sections[k];
        step_[k].b0 = (target_[k].b0 - current_[k].b0) / n;
        step_[k].b1 = (target_[k].b1 - current_[k].b1) / n;
        step_[k].b2 = (target_[k].b2 - current_[k].b2) / n;
        step_[k].a1 = (target_[k].a1 - current_[k].a1) / n;
        step_[k].a2 = (target_[k].a2 - current_[k].a2) / n;
    }
    gainTarget_ = set.outputGain;
    gainStep_ = (gainTarget_ - gain_) / n;
    rampCounter_ = rampLength_;
}

void PickupMatchEffect::StepRamps() noexcept {
    if (rampCounter_ <= 0) return;
    // The last step copies the target instead of adding, so rounding from the earlier additions
    // does not remain. A ramp of 720 makes 719 additions and one copy.
    if (--rampCounter_ == 0) {
        current_ = target_;
        gain_ = gainTarget_;
        return;
    }
    for (std::size_t k = 0; k < kSections; ++k) {
        current_[k].b0 += step_[k].b0;
        current_[k].b1 += step_[k].b1;
        current_[k].b2 += step_[k].b2;
        current_[k].a1 += step_[k].a1;
        current_[k].a2 += step_[k].a2;
    }
    gain_ += gainStep_;
}

float PickupMatchEffect::ProcessChannelSample(float x, int channel) noexcept {
    double v = std::isfinite(x) ? x : 0.0;
    BiquadState* states = state_[channel];
    for (std::size_t k = 0; k < kSections; ++k) v = states[k].Process(current_[k], v);
    v *= gain_;
    // A NaN or infinity in the recursive state would feed back into later samples, so this
    // channel's memory is cleared and one zero goes out; the other channel carries on.
    if (!std::isfinite(v)) {
        for (std::size_t k = 0; k < kSections; ++k) states[k].Reset();
        return 0.0f;
    }
    return static_cast<float>(v);
}

void PickupMatchEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    // Bypass freezes filter memory and ramp; both continue from there when the effect is enabled
    // again.
    if (!enabled_) {
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) std::copy(inputs[c], inputs[c] + n, outputs[c]);
        return;
    }
    const ScopedFlushDenormals flush;
    // Frames are the outer loop so that the ramp advances once per frame and both channels use the
    // same coefficients. A channel with a null pointer is skipped and its output left unwritten.
    for (int i = 0; i < n; ++i) {
        StepRamps();
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) outputs[c][i] = ProcessChannelSample(inputs[c][i], c);
    }
}

// Uses channel 0's filter memory and the same ramp as Process. A missing input yields silence
// here.
void PickupMatchEffect::ProcessMono(const float* input, float* output, int n) {
    if (output == nullptr || n <= 0) return;
    if (input == nullptr) {
        std::fill(output, output + n, 0.0f);
        return;
    }
    if (!enabled_) {
        std::copy(input, input + n, output);
        return;
    }
    const ScopedFlushDenormals flush;
    for (int i = 0; i < n; ++i) {
        StepRamps();
        output[i] = ProcessChannelSample(input[i], 0);
    }
}

void PickupMatchEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "enabled") {
        enabled_ = value > 0.5;
        return;
    }
    const auto rows = ParameterTable();
    const std::size_t row = FindParameterRow(rows, id);
    double v = 0.0;
    // Unknown keys, refused values and unchanged values stop here, so repeating a setting doesn't
    // redesign the filters or restart the ramp.
    if (row == kNoParameterRow || !CleanParameterValue(rows[row], value, v) || v == params_[row]) return;
    params_[row] = v;
    UpdateFilters();
}

double PickupMatchEffect::GetParameter(const std::string& id) const {
    if (id == "enabled") return enabled_ ? 1.0 : 0.0;
    const std::size_t row = FindParameterRow(ParameterTable(), id);
    return row == kNoParameterRow ? 0.0 : params_[row];
}

// Evaluates the design for the present parameters on the unit circle, ignoring ramp progress and
// the enabled switch. The caller sizes responseDb beforehand; on a mismatch it is left untouched.
// The 1e-12 floor keeps the logarithm finite at a null.
bool PickupMatchEffect::GetFrequencyResponseDb(const std::vector<double>& frequenciesHz,
                                               std::vector<double>& responseDb) const {
    if (frequenciesHz.size() != responseDb.size()) return false;
    const MatchFilterSet set = DesignMatchFilters(params_, sampleRate);
    for (std::size_t i = 0; i < frequenciesHz.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * frequenciesHz[i] / sampleRate;
        const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
        double m = 1.0;
        for (const BiquadCoefficients& c : set.sections)
            m *= std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
        responseDb[i] = 20.0 * std::log10(std::max(m, 1e-12)) + 20.0 * std::log10(set.outputGain);
    }
    return true;
}

std::vector<std::pair<std::string, double>> PickupMatchEffect::GetReadouts() const {
    std::vector<std::pair<std::string, double>> out;
    for (int side = 0; side < 2; ++side) {
        const std::string prefix = side == 0 ? "source" : "target";
        const PickupRecord r = ResolvePickup(params_, side);
        out.emplace_back(prefix + "PeakHz", r.peakHz);
        out.emplace_back(prefix + "Q", r.q);
        out.emplace_back(prefix + "LevelDb", r.levelDb);
        // The coil figures are those after wiring: a two-coil design of 8.2 kΩ wired in parallel
        // reads 2.05 kΩ.
        if (RoundIndex(params_[side == 0 ? kSource : kTarget]) == kCustomPickupRow) {
            const PickupCoilModel m = ModelPickupCoil(ReadPickupDesign(params_, side == 0 ? kSourceDesignType : kTargetDesignType));
            out.emplace_back(prefix + "WireLengthM", m.wireLengthM);
            out.emplace_back(prefix + "InductanceH", m.inductanceH);
            out.emplace_back(prefix + "ResistanceKohm", m.resistanceOhm / 1000.0);
            out.emplace_back(prefix + "CapacitancePf", m.capacitancePf);
        }
    }
    return out;
}

} // namespace tonewell
