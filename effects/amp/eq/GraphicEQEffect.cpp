/*
 * Runs each channel through ten peaking sections in series, whose settings are targets that the
 * audio loop glides towards. SetParameter only writes those targets into bands_; Process cuts a
 * block into chunks of up to 16 samples, steps the glides, redesigns the sections that moved and
 * then filters. Reset skips the glide and lands everything at once, and Process calls it itself if
 * nobody has. One table of layouts feeds the constructor, the parameter defaults and the factory
 * presets, which keeps a fresh node and its catalogue entry in agreement.
 */
#include "effects/amp/eq/GraphicEQEffect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// Both arrays are filled for all ten bands even in a five-band layout: the first `bands` entries
// are switched on, and the others are where the remaining bands wait while off.
struct Layout {
    const char* id;
    const char* name;
    int bands;
    double frequency[GraphicEQEffect::kBands];
    double q[GraphicEQEffect::kBands];
};

// The Q of a peak one octave wide, which suits the ten-band general layout, where each frequency
// is double the last.
constexpr double kRoot2 = 1.4142135623730951;

// The position in this table is the value of "preset", and kDefaultPreset indexes it, so
// reordering rows changes what a stored number selects.
const Layout kLayouts[6] = {
    {"bass-5", "Bass · 5 Band", 5, {55, 120, 300, 900, 3500, 5000, 7000, 9000, 12000, 16000},
     {0.8, 1.0, 1.1, 1.0, 0.9, 1, 1, 1, 1, 1}},
    {"bass-10", "Bass · 10 Band", 10, {45, 65, 90, 120, 150, 250, 500, 900, 2000, 5000},
     {2, 2, 2, 2, 2, 1.2, 1.1, 1.0, 0.9, 0.8}},
    {"guitar-5", "Guitar · 5 Band", 5, {80, 250, 800, 5000, 10000, 12000, 14000, 16000, 18000, 19000},
     {1.0, 1.1, 1.0, 0.9, 0.8, 1, 1, 1, 1, 1}},
    {"guitar-10", "Guitar · 10 Band", 10, {70, 85, 100, 250, 400, 800, 1000, 3000, 5000, 10000},
     {1.0, 2.0, 1.4, 1.1, 1.1, 1.0, 1.0, 0.9, 0.9, 0.8}},
    {"general-5", "General Purpose · 5 Band", 5, {60, 250, 1000, 4000, 10000, 12000, 14000, 16000, 18000, 19000},
     {0.9, 1.0, 1.0, 0.9, 0.8, 1, 1, 1, 1, 1}},
    {"general-10", "General Purpose · 10 Band", 10, {31.25, 62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000},
     {kRoot2, kRoot2, kRoot2, kRoot2, kRoot2, kRoot2, kRoot2, kRoot2, kRoot2, kRoot2}},
};

// Round half away from zero, for values already limited to a sane range.
int RoundLimited(double v, double lo, double hi) noexcept {
    return static_cast<int>(std::lround(std::clamp(v, lo, hi)));
}

// A fresh node plays the default layout: the profile it names is the one its bands stand on.
const Layout& DefaultLayout() noexcept { return kLayouts[GraphicEQEffect::kDefaultPreset]; }

} // namespace

// The sections need no design here: they are born as identity, which is right for gains of 0 dB.
GraphicEQEffect::GraphicEQEffect() {
    sampleRate = 48000.0;
    const Layout& layout = DefaultLayout();
    bandCount_ = layout.bands;
    for (int i = 0; i < kBands; ++i) {
        bands_[i].on = i < layout.bands;
        bands_[i].frequency = layout.frequency[i];
        bands_[i].q = layout.q[i];
        bands_[i].glide.Snap(0.0, bands_[i].frequency, bands_[i].q);
    }
}

// Band 1 gives 31.25 Hz, band 6 gives 1000 Hz and band 10 gives 16000 Hz.
double GraphicEQEffect::DefaultFrequency(int band) noexcept { return 31.25 * std::ldexp(1.0, band - 1); }

// Splits "band10Freq" into 10 and "Freq". The suffix is not checked here, callers compare it
// themselves, and it points into id's characters, so it must not outlive id. On false, band and
// suffix are left as they were.
bool GraphicEQEffect::ParseBandId(std::string_view id, int& band, std::string_view& suffix) noexcept {
    constexpr std::string_view kPrefix = "band";
    if (id.size() <= kPrefix.size() || id.substr(0, kPrefix.size()) != kPrefix) return false;
    const char* first = id.data() + kPrefix.size();
    const char* last = id.data() + id.size();
    const char* digitsEnd = first;
    while (digitsEnd != last && *digitsEnd >= '0' && *digitsEnd <= '9') ++digitsEnd;
    if (digitsEnd == first || digitsEnd == last) return false; // no number, or no suffix
    unsigned number = 0;
    const auto [end, error] = std::from_chars(first, digitsEnd, number);
    // A digit string too long for unsigned comes back as an error rather than wrapping round to a
    // valid band; "band0Gain" and "band11Gain" fail on the range.
    if (error != std::errc() || end != digitsEnd || number < 1 || number > kBands) return false;
    band = static_cast<int>(number);
    suffix = std::string_view(digitsEnd, static_cast<std::size_t>(last - digitsEnd));
    return true;
}

void GraphicEQEffect::SetParameter(const std::string& id, double value) {
    // std::clamp lets NaN through, so without this a NaN would become a target and reach the
    // filter design.
    if (!std::isfinite(value)) return;
    if (id == "bandCount") {
        bandCount_ = RoundLimited(value, 5.0, 10.0);
        return;
    }
    if (id == "preset") {
        // Only remembered and reported back; no band changes. The limits keep the rounded number
        // inside a 32-bit int.
        preset_ = RoundLimited(value, -1e9, 1e9);
        return;
    }
    int number = 0;
    std::string_view suffix;
    if (!ParseBandId(id, number, suffix)) return;
    Band& b = bands_[number - 1];
    if (suffix == "Enabled") b.on = value >= 0.5;
    else if (suffix == "Gain") b.gain = std::clamp(value, -18.0, 18.0);
    else if (suffix == "Freq") b.frequency = std::clamp(value, 20.0, 20000.0);
    else if (suffix == "Q") b.q = std::clamp(value, 0.2, 8.0);
}

// Reports the settings, not where a glide currently stands. Unknown ids give 0.
double GraphicEQEffect::GetParameter(const std::string& id) const {
    if (id == "bandCount") return bandCount_;
    if (id == "preset") return preset_;
    int number = 0;
    std::string_view suffix;
    if (!ParseBandId(id, number, suffix)) return 0.0;
    const Band& b = bands_[number - 1];
    if (suffix == "Enabled") return b.on ? 1.0 : 0.0;
    if (suffix == "Gain") return b.gain;
    if (suffix == "Freq") return b.frequency;
    if (suffix == "Q") return b.q;
    return 0.0;
}

// The gain a band should glide to. Switching a band off or lowering the count gives 0 dB but
// leaves b.gain alone, so the band returns to its old gain later. With bandCount_ at 5, index 5
// (band 6) yields 0 even when it is on.
double GraphicEQEffect::EffectiveGain(int index) const noexcept {
    const Band& b = bands_[index];
    return (b.on && index < bandCount_) ? b.gain : 0.0;
}

void GraphicEQEffect::DesignBand(eq::Section& out, double gainDb, double frequency, double q,
                                 double rate) noexcept {
    // The negated test also sends a NaN gain to identity.
    if (!(std::fabs(gainDb) >= 0.001)) {
        out.SetIdentity();
        return;
    }
    // Keeps the centre below half the sample rate, where sin(w) stays positive and the filter
    // stable. At 32 kHz the limit is 15680 Hz, so a 16 kHz band is designed there; at 44.1 kHz it
    // is 20000 Hz.
    const double fmax = std::max(std::min(0.49 * rate, 20000.0), 20.0);
    // Divided by 40, not 20, because the gain at the centre is a squared: boosting by alpha * a
    // above and cutting by alpha / a below each give half the decibels. For +12 dB, a is about
    // 1.995 and the peak about 3.98.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * std::numbers::pi * std::min(frequency, fmax) / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    if (!std::isfinite(a0) || std::fabs(a0) < 1e-9) {
        out.SetIdentity();
        return;
    }
    out.b0 = static_cast<float>((1.0 + alpha * a) / a0);
    out.b1 = static_cast<float>(-2.0 * std::cos(w) / a0);
    out.b2 = static_cast<float>((1.0 - alpha * a) / a0);
    // In a peaking filter both middle coefficients are -2 cos(w) over a0, so one value serves
    // both.
    out.a1 = out.b1;
    out.a2 = static_cast<float>((1.0 - alpha / a) / a0);
    out.identity = false;
}

// Puts glide and coefficients on the settings without a ramp. The jump is harmless to the filters
// only with cleared histories, which is why Reset clears them first.
void GraphicEQEffect::SnapAll() noexcept {
    for (int i = 0; i < kBands; ++i) {
        Band& b = bands_[i];
        b.glide.Snap(EffectiveGain(i), b.frequency, b.q);
        DesignBand(b.section, b.glide.gain, b.glide.frequency, b.glide.q, sampleRate);
    }
}

// Steps all ten bands, also those switched off, since these still have to glide down to 0 dB.
// Settled bands return false and skip the costly redesign.
void GraphicEQEffect::StepGlides() noexcept {
    for (int i = 0; i < kBands; ++i) {
        Band& b = bands_[i];
        if (b.glide.Step(EffectiveGain(i), b.frequency, b.q, glideCoefficient_))
            DesignBand(b.section, b.glide.gain, b.glide.frequency, b.glide.q, sampleRate);
    }
}

// Compares with the settings rather than asking the glide, so it is already true after a
// SetParameter that no Process has picked up yet. Exact comparison works because the last step of
// a glide assigns the target itself.
bool GraphicEQEffect::IsGliding() const noexcept {
    for (int i = 0; i < kBands; ++i) {
        const Band& b = bands_[i];
        if (b.glide.gain != EffectiveGain(i) || b.glide.frequency != b.frequency || b.glide.q != b.q) return true;
    }
    return false;
}

void GraphicEQEffect::Prepare(double rate, int maxBlock) {
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    // The glide length in chunks: 960 samples / 16 = 60 at 48 kHz, and 55.125 rounded to 55 at
    // 44.1 kHz.
    glideCoefficient_ = eq::BandGlide::Coefficient(rate);
    Reset();
}

// Settings survive; only audio history and unfinished glides go.
void GraphicEQEffect::Reset() {
    for (Band& b : bands_) b.section.Clear();
    SnapAll();
    primed_ = true;
}

// A missing input channel is read as silence and a missing output channel is not written. Each
// chunk of both sides is copied to a local buffer before output is written, so inputs and outputs
// may be the same memory.
void GraphicEQEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n <= 0) return;
    ScopedFlushDenormals flush;
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs ? outputs[0] : nullptr, outputs ? outputs[1] : nullptr};
    // Settings made before the first block are landed on here instead of being glided to.
    if (!primed_) Reset();
    // Called when a section produces a non-finite result: that band forgets its history on that
    // side only, the sample goes on unfiltered to the next band, and all other state is kept.
    const auto zeroState = [this](int band) {
        return [this, band](int side, float) { bands_[band].section.ClearSide(side); };
    };
    for (int start = 0; start < n; start += eq::BandGlide::kChunk) {
        // A block of 100 samples makes six chunks of 16 and one of 4. The short one still takes a
        // full glide step.
        const int m = std::min(eq::BandGlide::kChunk, n - start);
        // Must come before the sections run, so that both sides of a chunk are filtered with the
        // same coefficients.
        StepGlides();
        float buffer[2][eq::BandGlide::kChunk];
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < m; ++k) {
                const float v = in[side] ? in[side][start + k] : 0.0f;
                // A NaN or infinity in the input is swapped for silence before it can enter any
                // section's history.
                buffer[side][k] = std::isfinite(v) ? v : 0.0f;
            }
        // Bands switched off or above the count are identity sections once their glide
        // has landed; those only keep their history up to date.
        for (int j = 0; j < kBands; ++j)
            for (int side = 0; side < 2; ++side) bands_[j].section.Run(side, buffer[side], m, zeroState(j));
        for (int side = 0; side < 2; ++side)
            if (out[side]) std::copy(buffer[side], buffer[side] + m, out[side] + start);
    }
}

// Two global entries plus four for each of ten bands make the 42. Defaults come from the same
// layout the constructor uses, so they describe a fresh node.
std::vector<EffectParameterDescriptor> GraphicEQEffect::Parameters() {
    std::vector<EffectParameterDescriptor> list;
    EffectParameterDescriptor preset =
        MakeParameterDescriptor("preset", "Profile", kDefaultPreset, 0, 5, "enum", "Profile", false);
    preset.step = 1;
    for (const Layout& l : kLayouts) preset.labels.emplace_back(l.name);
    list.push_back(std::move(preset));
    const Layout& layout = DefaultLayout();
    EffectParameterDescriptor count =
        MakeParameterDescriptor("bandCount", "Bands", layout.bands, 5, 10, "amount", "Profile", true);
    count.step = 1;
    list.push_back(std::move(count));
    for (int n = 1; n <= kBands; ++n) {
        const std::string key = "band" + std::to_string(n);
        const std::string group = "Band " + std::to_string(n);
        auto add = [&](const char* suffix, const char* name, double def, double lo, double hi, const char* unit,
                       double step) {
            EffectParameterDescriptor d = MakeParameterDescriptor(key + suffix, name, def, lo, hi, unit, group, true);
            d.step = step;
            list.push_back(std::move(d));
        };
        add("Enabled", "Enabled", n <= layout.bands ? 1 : 0, 0, 1, "toggle", 1);
        add("Gain", "Gain", 0, -18, 18, "dB", 0.1);
        add("Freq", "Frequency", layout.frequency[n - 1], 20, 20000, "Hz", 1);
        add("Q", "Q", layout.q[n - 1], 0.2, 8, "amount", 0.01);
    }
    return list;
}

// Each preset names every parameter, including zero gains and the bands that are off, so applying
// one leaves nothing behind from the layout before.
std::vector<FactoryPreset> GraphicEQEffect::Layouts(const std::vector<EffectParameterDescriptor>& parameters) {
    std::vector<FactoryPreset> presets;
    for (std::size_t index = 0; index < std::size(kLayouts); ++index) {
        const Layout& l = kLayouts[index];
        FactoryPreset p;
        p.id = l.id;
        p.name = l.name;
        p.isFactory = true;
        p.parameters["preset"] = static_cast<double>(index);
        p.parameters["bandCount"] = l.bands;
        for (int n = 1; n <= kBands; ++n) {
            const std::string key = "band" + std::to_string(n);
            p.parameters[key + "Enabled"] = n <= l.bands ? 1.0 : 0.0;
            p.parameters[key + "Freq"] = l.frequency[n - 1];
            p.parameters[key + "Q"] = l.q[n - 1];
            p.parameters[key + "Gain"] = 0.0;
        }
        // Listed by number because the map's order would put "band10Freq" ahead of "band1Freq"
        // ('0' sorts before 'F'). The remaining keys follow in map order, ending with "bandCount"
        // and "preset".
        for (int n = 1; n <= kBands; ++n) p.parameterOrder.push_back("band" + std::to_string(n) + "Freq");
        // The rest in ascending byte order (std::map order).
        for (const auto& [key, value] : p.parameters)
            if (!(key.size() > 4 && key.ends_with("Freq") && key.starts_with("band"))) p.parameterOrder.push_back(key);
        presets.push_back(std::move(p));
    }
    // Names the same layout as kDefaultPreset; the two must change together.
    for (FactoryPreset& p : presets) p.isDefault = p.id == "general-5";
    (void)parameters;
    return presets;
}

EffectTypeDescriptor MakeGraphicEQTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = GraphicEQEffect::kUuid;
    d.typeIds = {GraphicEQEffect::kTypeId};
    d.name = "Graphic Equalizer";
    d.category = "eq";
    d.description = "Graphic equalizer with flat 5 and 10 band layouts for Bass, Guitar, and General Purpose";
    d.parameters = GraphicEQEffect::Parameters();
    d.presets = GraphicEQEffect::Layouts(d.parameters);
    return d;
}

// The factory captures nothing and gives the caller sole ownership of a new effect.
void RegisterGraphicEQEffect() {
    const EffectTypeDescriptor d = MakeGraphicEQTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new GraphicEQEffect()); });
}

} // namespace tonewell
