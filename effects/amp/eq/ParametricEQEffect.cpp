/*
 * Runs a stereo signal through four biquad bands in series, with settings that reach the filters
 * by way of a glide. The setters store targets in bands_; for each chunk, Process has StepGlides
 * move every band towards its targets and redesign the section when the glide reports a change,
 * then filters both channels with the result. Prepare must store the sample rate before Reset
 * designs the sections, and an instance that was not prepared resets itself in its first Process.
 * Parameter ids find their band by arithmetic on the row number in kRows.
 */
#include "effects/amp/eq/ParametricEQEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// Label order follows the stored value: GetParameter reports 0 for a shelf and 1 for a bell, so
// the shelf has to stay first.
const char* const kShapeLabels[] = {"Shelf", "Bell"};

// Rows 0..11 are gain, frequency and Q of the four bands in order; 12 and 13 the shapes.
const ParameterTableRow kRows[14] = {
    {"lowGain", "Low Gain", 0, -12, 12, "dB", "Low", false, 0},
    {"lowFreq", "Low Freq", 100, 20, 500, "Hz", "Low", false, 1},
    {"lowQ", "Low Q", 0.707, 0.1, 10, "amount", "Low", false, 0},
    {"lowMidGain", "Low-Mid Gain", 0, -12, 12, "dB", "Low Mid", false, 0},
    {"lowMidFreq", "Low-Mid Freq", 400, 100, 2000, "Hz", "Low Mid", false, 1},
    {"lowMidQ", "Low-Mid Q", 1, 0.1, 10, "amount", "Low Mid", false, 0},
    {"highMidGain", "High-Mid Gain", 0, -12, 12, "dB", "High Mid", false, 0},
    {"highMidFreq", "High-Mid Freq", 2000, 500, 8000, "Hz", "High Mid", false, 1},
    {"highMidQ", "High-Mid Q", 1, 0.1, 10, "amount", "High Mid", false, 0},
    {"highGain", "High Gain", 0, -12, 12, "dB", "High", false, 0},
    {"highFreq", "High Freq", 8000, 2000, 16000, "Hz", "High", false, 1},
    {"highQ", "High Q", 0.707, 0.1, 10, "amount", "High", false, 0},
    {"lowShape", "Low Shape", 0, 0, 1, "enum", "Low", false, 1, kShapeLabels, 2},
    {"highShape", "High Shape", 0, 0, 1, "enum", "High", false, 1, kShapeLabels, 2},
};

// Keys repeat ids from kRows and the values stay inside those rows' ranges; no preset names
// lowShape or highShape.
const FactoryPresetRecord kPresets[] = {
    {"flat", "Flat", {}},
    {"mud-cut", "Mud Cut", {{"lowMidGain", -4}, {"lowMidFreq", 300}, {"lowMidQ", 1.2}}},
    {"fizz-tamer",
     "Fizz Tamer",
     {{"highMidGain", -4}, {"highMidFreq", 6000}, {"highMidQ", 2}, {"highGain", -5}, {"highFreq", 9000}}},
    {"mid-hump",
     "Mid Hump",
     {{"lowGain", -3},
      {"lowFreq", 120},
      {"lowMidGain", 5},
      {"lowMidFreq", 720},
      {"lowMidQ", 0.8},
      {"highGain", -2},
      {"highFreq", 6000}}},
    {"scoop",
     "Scoop",
     {{"lowGain", 2}, {"lowMidGain", -5}, {"lowMidFreq", 500}, {"lowMidQ", 0.7}, {"highGain", 2}, {"highFreq", 4000}}},
    {"presence-lift",
     "Presence Lift",
     {{"highMidGain", 3}, {"highMidFreq", 3000}, {"highGain", 2}, {"highFreq", 8000}}},
    {"tight-low-end",
     "Tight Low End",
     {{"lowGain", -6}, {"lowFreq", 150}, {"lowMidGain", 1.5}, {"lowMidFreq", 900}, {"lowMidQ", 0.8}}},
    {"glassy-clean",
     "Glassy Clean",
     {{"lowMidGain", -2},
      {"lowMidFreq", 250},
      {"highMidGain", 2},
      {"highMidFreq", 2500},
      {"highMidQ", 0.8},
      {"highGain", 4},
      {"highFreq", 6000}}},
};

} // namespace

// Starts every band on the table defaults with its glide already landed. The sections are not
// designed yet: primed_ is still false, so Prepare or the first Process does that through Reset.
ParametricEQEffect::ParametricEQEffect() {
    for (int i = 0; i < kBands; ++i) {
        Band& b = bands_[i];
        b.gain = kRows[3 * i].defaultValue;
        b.frequency = kRows[3 * i + 1].defaultValue;
        b.q = kRows[3 * i + 2].defaultValue;
        // Has to agree with the default of rows 12 and 13, where 0 means shelf.
        b.shelf = i == kLow || i == kHigh;
        b.current = WantedShape(i);
        b.glide.Snap(b.gain, b.frequency, b.q);
    }
}

std::span<const ParameterTableRow> ParametricEQEffect::ParameterTable() noexcept { return kRows; }

void ParametricEQEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    // std::clamp hands a NaN straight through, and a NaN target could never compare equal to its
    // glide, so non-finite values stop here.
    if (row == kNoParameterRow || !std::isfinite(value)) return;
    if (row >= 12) {
        bands_[row == 12 ? kLow : kHigh].shelf = std::clamp(value, 0.0, 1.0) < 0.5;
        return;
    }
    // Three rows per band: "highMidQ" is row 8, so 8 / 3 = 2 picks kHighMid and 8 % 3 = 2 picks Q.
    Band& b = bands_[row / 3];
    // Limited to the row's range; frequencies are not moved onto whole hertz.
    const double v = std::clamp(value, kRows[row].min, kRows[row].max);
    switch (row % 3) {
    case 0: b.gain = v; break;
    case 1: b.frequency = v; break;
    default: b.q = v; break;
    }
}

// Reports the target, not the value the glide has reached, so a setting reads back at once even
// while the sound is still moving.
double ParametricEQEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kRows, id);
    if (row == kNoParameterRow) return 0.0;
    if (row >= 12) return bands_[row == 12 ? kLow : kHigh].shelf ? 0.0 : 1.0;
    const Band& b = bands_[row / 3];
    switch (row % 3) {
    case 0: return b.gain;
    case 1: return b.frequency;
    default: return b.q;
    }
}

ParametricEQEffect::Shape ParametricEQEffect::WantedShape(int index) const noexcept {
    if (index == kLow && bands_[index].shelf) return Shape::LowShelf;
    if (index == kHigh && bands_[index].shelf) return Shape::HighShelf;
    return Shape::Bell;
}

void ParametricEQEffect::DesignBand(eq::Section& out, Shape shape, double gainDb, double frequency, double q,
                                    double rate) noexcept {
    // Written as a negated comparison so that a NaN gain also ends in the identity.
    if (!(std::fabs(gainDb) >= 0.001)) {
        out.SetIdentity();
        return;
    }
    // Square root of the linear gain: +12 dB gives a = 1.995, and the bell reaches a * a = 3.98 at
    // its centre.
    const double a = std::pow(10.0, gainDb / 40.0);
    // Keeps the design below half the sample rate. At 48000 Hz the limit is 23520 Hz and no band
    // reaches it; at 22050 Hz it is 10804.5 Hz, which holds back a high band set to 16000.
    const double fmax = std::max(0.49 * rate, 20.0);
    const double w = 2.0 * std::numbers::pi * std::min(frequency, fmax) / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double cs = std::cos(w);
    double a0, b0, b1, b2, a1, a2;
    if (shape == Shape::Bell) {
        a0 = 1.0 + alpha / a;
        b0 = (1.0 + alpha * a) / a0;
        b1 = -2.0 * cs / a0;
        b2 = (1.0 - alpha * a) / a0;
        a1 = b1;
        a2 = (1.0 - alpha / a) / a0;
    } else {
        const double beta = 2.0 * std::sqrt(a) * alpha;
        if (shape == Shape::LowShelf) {
            a0 = (a + 1.0) + (a - 1.0) * cs + beta;
            b0 = a * ((a + 1.0) - (a - 1.0) * cs + beta) / a0;
            b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cs) / a0;
            b2 = a * ((a + 1.0) - (a - 1.0) * cs - beta) / a0;
            a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cs) / a0;
            a2 = ((a + 1.0) + (a - 1.0) * cs - beta) / a0;
        } else {
            // Mirror image of the low shelf: cs changes sign throughout, and b1 and a1 are negated
            // as well. A change to one branch needs its counterpart in the other.
            a0 = (a + 1.0) - (a - 1.0) * cs + beta;
            b0 = a * ((a + 1.0) + (a - 1.0) * cs + beta) / a0;
            b1 = -2.0 * ((a * a - a) + (a * a + a) * cs) / a0;
            b2 = a * ((a + 1.0) + (a - 1.0) * cs - beta) / a0;
            a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cs) / a0;
            a2 = ((a + 1.0) - (a - 1.0) * cs - beta) / a0;
        }
    }
    // A q of 0 makes alpha infinite and a rate of 0 makes the sine NaN; both show up in a0.
    if (!std::isfinite(a0) || std::fabs(a0) < 1e-9) {
        out.SetIdentity();
        return;
    }
    // Tested after narrowing, since a finite double can overflow a float. Nothing is written to
    // out until all five pass, so it never holds half a design.
    const float f[5] = {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2),
                        static_cast<float>(a1), static_cast<float>(a2)};
    for (const float v : f)
        if (!std::isfinite(v)) {
            out.SetIdentity();
            return;
        }
    out.b0 = f[0];
    out.b1 = f[1];
    out.b2 = f[2];
    out.a1 = f[3];
    out.a2 = f[4];
    out.identity = false;
}

void ParametricEQEffect::SnapAll() noexcept {
    for (int i = 0; i < kBands; ++i) {
        Band& b = bands_[i];
        b.current = WantedShape(i);
        // The glide lands first because the design below reads its values, not the targets.
        b.glide.Snap(b.gain, b.frequency, b.q);
        DesignBand(b.section, b.current, b.glide.gain, b.glide.frequency, b.glide.q, sampleRate);
    }
}

// Advances each band by one chunk. Turning a +6 dB low shelf into a bell first glides the gain to
// 0; the step that finds it there switches current and aims at +6 again. If the old shape is
// chosen again on the way down, the gain simply turns back without a switch.
void ParametricEQEffect::StepGlides() noexcept {
    for (int i = 0; i < kBands; ++i) {
        Band& b = bands_[i];
        const Shape wanted = WantedShape(i);
        // A shape change passes through 0 dB, where both shapes are the identity.
        if (wanted != b.current && b.glide.gain == 0.0) b.current = wanted;
        // While the shapes differ the stored gain is left alone and only the glide's target
        // becomes 0. The switch above compares exactly, so it depends on the glide landing on 0.0
        // itself.
        const double gainTarget = wanted == b.current ? b.gain : 0.0;
        if (b.glide.Step(gainTarget, b.frequency, b.q, glideCoefficient_))
            DesignBand(b.section, b.current, b.glide.gain, b.glide.frequency, b.glide.q, sampleRate);
    }
}

// The shape is compared too: a band at 0 dB whose shape has just changed has equal numbers but
// still counts as gliding until the next StepGlides.
bool ParametricEQEffect::IsGliding() const noexcept {
    for (int i = 0; i < kBands; ++i) {
        const Band& b = bands_[i];
        if (b.current != WantedShape(i) || b.glide.gain != b.gain || b.glide.frequency != b.frequency ||
            b.glide.q != b.q)
            return true;
    }
    return false;
}

void ParametricEQEffect::Prepare(double rate, int maxBlock) {
    // The negated test also rejects a NaN rate. A rejected call leaves the previous rate,
    // coefficients and history in place.
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    glideCoefficient_ = eq::BandGlide::Coefficient(rate);
    // Comes last because SnapAll designs every section with the sampleRate stored above.
    Reset();
}

void ParametricEQEffect::Reset() {
    for (Band& b : bands_) b.section.Clear();
    SnapAll();
    primed_ = true;
}

void ParametricEQEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n <= 0) return;
    ScopedFlushDenormals flush;
    // A non-null array must hold two pointers; either pointer may itself be null.
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs ? outputs[0] : nullptr, outputs ? outputs[1] : nullptr};
    if (!primed_) Reset();
    for (int start = 0; start < n; start += eq::BandGlide::kChunk) {
        // A call with n = 40 runs chunks of 16, 16 and 8.
        const int m = std::min(eq::BandGlide::kChunk, n - start);
        StepGlides();
        // Both channels are read into this copy before either output is written, so the outputs
        // may be the input buffers themselves, even with left and right exchanged.
        float buffer[2][eq::BandGlide::kChunk];
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < m; ++k) {
                // A missing input counts as silence, so the bands still run and their tails ring
                // out. Non-finite samples become 0 before they can enter a filter history.
                const float v = in[side] ? in[side][start + k] : 0.0f;
                buffer[side][k] = std::isfinite(v) ? v : 0.0f;
            }
        for (int j = 0; j < kBands; ++j) {
            eq::Section& s = bands_[j].section;
            // Only the side that blew up restarts, from its own input.
            const auto restart = [&s](int side, float v) {
                // Leaves the history of a band that has just passed v through unchanged: newest
                // input and output equal, the older pair silent.
                s.x1[side] = v;
                s.x2[side] = 0.0f;
                s.y1[side] = v;
                s.y2[side] = 0.0f;
            };
            // The bands work on the same buffer, each taking what the one before it left.
            // Coefficients are shared by the two sides, histories are indexed by side.
            for (int side = 0; side < 2; ++side) s.Run(side, buffer[side], m, restart);
        }
        for (int side = 0; side < 2; ++side)
            if (out[side]) std::copy(buffer[side], buffer[side] + m, out[side] + start);
    }
}

std::vector<FactoryPreset> ParametricEQEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets);
}

EffectTypeDescriptor MakeParametricEQTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = ParametricEQEffect::kUuid;
    d.typeIds = {ParametricEQEffect::kTypeId};
    d.name = "Parametric EQ";
    d.category = "eq";
    d.description = "4-band parametric equalizer";
    d.workWeight = 3;
    d.parameters = CollectParameterDescriptors(ParametricEQEffect::ParameterTable());
    // Built from d.parameters, so the line above has to run first.
    d.presets = ParametricEQEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterParametricEQEffect() {
    const EffectTypeDescriptor d = MakeParametricEQTypeDescriptor();
    // Stored under the UUID; Register turns kTypeId into an alias, so either name creates the
    // effect.
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new ParametricEQEffect()); });
}

} // namespace tonewell
