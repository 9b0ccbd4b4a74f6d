/*
 * Sends audio through four all-pass filters in series, with one set of coefficients shared by both
 * channels. Process and ProcessMono sort out null buffers and hand over to ProcessChannels, which
 * refreshes the mix gains, realigns to the host's position when transport_ asks for it, then loops
 * over the samples. SetParameter only stores, so a change is heard from the next block.
 * FollowTransport repeats the control arithmetic of ProcessChannels, and the two must stay alike:
 * same order of phase, lamp, cell and coefficients, same spacing of eight samples.
 */
#include "effects/fx/modulation/VibeEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/FastSine.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// The index is the value of "mode"; UpdateMix treats anything but 0 as Vibrato.
constexpr const char* kVibeModeLabels[] = {"Chorus", "Vibrato"};

// The row order is the index into values_, so it must match the header's Row enum. The three
// numbers after each name are default, minimum and maximum; the speed limits 0.3 and 12 are
// repeated in EffectiveRateHz.
const ParameterTableRow kVibeRows[] = {
    {"mode", "Mode", 0, 0, 1, "enum", "", false, 1, kVibeModeLabels, 2},
    {"rate", "Speed", 2, 0.3, 12, "Hz", "", false, 0, nullptr, 0, 1},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"intensity", "Intensity", 0.75, 0, 1, "amount", "", false, 0},
    {"throb", "Throb", 0.5, 0, 1, "amount", "", true, 0},
    {"level", "Level", 0, -12, 12, "dB", "", false, 0},
};

// Values are in the units of kVibeRows, so mode 1 is Vibrato and level 3 is 3 dB. Ids are plain
// strings: renaming a row means renaming it here too.
const FactoryPresetRecord kVibePresets[] = {
    {"classic-vibe", "Classic Vibe", {}},
    {"slow-throb", "Slow Throb", {{"rate", 0.9}, {"intensity", 0.85}, {"throb", 0.75}}},
    {"fast-chorus", "Fast Chorus", {{"rate", 6.5}, {"intensity", 0.6}, {"throb", 0.4}, {"level", 3}}},
    {"vibrato", "Vibrato", {{"mode", 1}, {"rate", 5}, {"intensity", 0.6}}},
    {"seasick", "Seasick", {{"mode", 1}, {"rate", 1.2}, {"intensity", 1}, {"throb", 0.8}}},
    {"subtle-shimmer", "Subtle Shimmer", {{"rate", 3}, {"intensity", 0.35}, {"throb", 0.3}}},
    {"tempo-vibe", "Tempo Vibe", {{"rate", 2}, {"syncMode", 1}, {"syncDivision", 4}}},
};

// Break frequencies at photocell level 1: a 4 kΩ cell against 15 nF, 220 nF, 470 pF and
// 4.7 nF.
constexpr double kStageBaseHz[4] = {2652.5823848649225, 180.85788987715378, 84656.88462334858, 8465.68846233486};
// Chorus-mode make-up (dB) at intensity 0, 0.25, 0.5, 0.75, 1.
constexpr float kMakeupDb[5] = {0.8f, 2.3f, 4.5f, 6.0f, 6.6f};

} // namespace

VibeEffect::VibeEffect() noexcept {
    // Filled from the table so that GetParameter answers with the defaults even before Prepare.
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kVibeRows[i].defaultValue;
}

std::span<const ParameterTableRow> VibeEffect::ParameterTable() noexcept { return kVibeRows; }

std::vector<FactoryPreset> VibeEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kVibePresets, {"syncDivision"});
}

// ProcessChannels and FollowTransport both take their rate from here, so free running and
// realignment advance the phase at the same speed.
double VibeEffect::EffectiveRateHz() const noexcept {
    return EffectiveSyncedRate(values_[kRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 0.3, 12.0);
}

// Turns the photocell level into one scale for the four base frequencies, then each frequency into
// a coefficient. Level 0.12 gives a scale of 0.12^0.7, about 0.227, which puts the first stage
// near 601 Hz and the second near 41 Hz.
void VibeEffect::ComputeStageCoefficients(float light, double fs, float out[4]) noexcept {
    // The floor of 0.02 keeps the scale at about 0.065 or more, so a dark lamp cannot pull the
    // stages down to 0 Hz.
    const double p = std::pow(std::max(static_cast<double>(light), 0.02), 0.7);
    for (int k = 0; k < 4; ++k) {
        // Staying below half the sample rate keeps the tangent finite and positive. At 48 kHz the
        // limit is 21600 Hz, which the third stage reaches once the level passes about 0.14.
        const double f = std::min(std::max(p * kStageBaseHz[k], 5.0), 0.45 * fs);
        const double t = std::tan(std::numbers::pi * f / fs);
        // With t above 0 the result lies strictly between -1 and 1, which keeps the recursion
        // stable. A break at a quarter of the sample rate gives t = 1 and a coefficient of 0.
        out[k] = static_cast<float>((1.0 - t) / (1.0 + t));
    }
}

void VibeEffect::Prepare(double fs, int maxBlock) {
    // Written as a negation so that a NaN rate is refused too; a refused call leaves the earlier
    // setup in force.
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    smoothing_ = static_cast<float>(1.0 - std::exp(-50.0 / fs));
    intensityGlide_.SetLength(GlideSamples(0.01, fs));
    // Set before Reset, which computes the stage coefficients only when this is true.
    prepared_ = true;
    Reset();
}

// Writes targets only. ProcessChannels glides wet_ and dry_ towards them, while Reset and the
// first block after it copy them straight over.
void VibeEffect::UpdateMix() noexcept {
    const double level = values_[kLevel];
    if (static_cast<int>(values_[kMode]) != 0) {
        wetTarget_ = static_cast<float>(std::pow(10.0, level / 20.0));
        dryTarget_ = 0.0f;
        return;
    }
    const float i = std::clamp(static_cast<float>(values_[kIntensity]), 0.0f, 1.0f);
    // Picks the segment of kMakeupDb to interpolate in. Intensity 0.75 gives k = 3 and a fraction
    // of 0, so 6 dB. Intensity 1 would give k = 4; the limit of 3 makes it the end of the last
    // segment, 6.6 dB, instead of a read past the table.
    const int k = std::min(static_cast<int>(std::floor(4.0f * i)), 3);
    const float comp = kMakeupDb[k] + (4.0f * i - static_cast<float>(k)) * (kMakeupDb[k + 1] - kMakeupDb[k]);
    // At 6 dB of make-up and level 0, both gains are 0.5 * 1.995, close to 1.
    wetTarget_ = dryTarget_ = static_cast<float>(0.5 * std::pow(10.0, (comp + level) / 20.0));
}

void VibeEffect::Reset() {
    lamp_ = light_ = 0.12f;
    phase_ = 0.0;
    for (auto& channel : states_) std::fill(std::begin(channel), std::end(channel), 0.0f);
    // Zero makes the first sample after a reset run a control update.
    countdown_ = 0;
    // Must come before the two copies below, which take the targets it writes.
    UpdateMix();
    wet_ = wetTarget_;
    dry_ = dryTarget_;
    intensityGlide_.Jump(values_[kIntensity]);
    if (prepared_) ComputeStageCoefficients(light_, sampleRate, coefficients_);
    std::fill(std::begin(increments_), std::end(increments_), 0.0f);
    // Makes the next block snap its gains and intensity to the values in force by then, so
    // parameters set between Reset and that block do not glide in.
    seeded_ = false;
    transport_.Forget();
}

void VibeEffect::FollowTransport(std::int64_t position) noexcept {
    const double fs = sampleRate;
    const double step = EffectiveRateHz() * 8.0 / fs; // cycles per control update
    // Control updates fall on the multiples of 8 from position 0; `done` of them came
    // before this position, the last of them `into` samples ago.
    const std::int64_t done = position >= 0 ? (position + 7) / 8 : -(-position / 8);
    // Position 20 has updates at 0, 8 and 16 behind it: done = 3, into = 4. Position 16 gives done
    // = 2 and into = 0, as the update due on sample 16 itself has not run yet. Position -20 gives
    // done = -2 and into = 4, counted from -24.
    const int into = static_cast<int>(position - (done - 1) * 8) % 8;
    // The exponent is eight samples over the time constant in milliseconds, because the levels
    // move once per control update, not once per sample.
    const float lampRise = static_cast<float>(1.0 - std::exp(-8000.0 / (6.0 * fs)));
    const float lampFall = static_cast<float>(1.0 - std::exp(-8000.0 / (18.0 * fs)));
    const float cellRise = static_cast<float>(1.0 - std::exp(-8000.0 / (3.0 * fs)));
    const float cellFall = static_cast<float>(1.0 - std::exp(-8000.0 / ((10.0 + 80.0 * values_[kThrob]) * fs)));
    // The glide's end value, not its present one: the replay treats intensity as constant.
    const auto intensity = static_cast<float>(intensityGlide_.target);
    // The lamp and the cell forget where they started well within 1.5 s (their slowest
    // time constant is 90 ms), so the updates of the last 1.5 s leave them where a run
    // from position 0 would.
    const std::int64_t warmUp = static_cast<std::int64_t>(std::ceil(1.5 * fs / 8.0));
    float lamp = 0.12f, light = 0.12f, before = 0.12f;
    // At 48 kHz the replay covers at most 9000 updates. From position 0 onwards it does not reach
    // back past the first update; a negative position gets the full length.
    const std::int64_t first = position >= 0 ? std::max<std::int64_t>(done - warmUp, 0) : done - warmUp;
    for (std::int64_t k = first + 1; k <= done; ++k) {
        // Update k reads the sine at k steps, not k - 1, because ProcessChannels advances the
        // phase before it reads.
        const double cycles = static_cast<double>(k) * step;
        const float l = FastSine(static_cast<float>(cycles - std::floor(cycles)));
        const float b0 = intensity * (0.44f * l + 0.44f) + 0.12f;
        const float brightness = b0 * b0;
        lamp += (brightness - lamp) * (lamp < brightness ? lampRise : lampFall);
        // The level one update earlier is where the ramp in progress began.
        before = light;
        light += (lamp - light) * (light < lamp ? cellRise : cellFall);
    }
    phase_ = TransportFollower::Cycles(0.0, step, done);
    lamp_ = lamp;
    light_ = light;
    float to[4];
    ComputeStageCoefficients(light, fs, to);
    if (into == 0) {
        // The last update's ramp has ended; the next update falls on this sample.
        std::copy(std::begin(to), std::end(to), coefficients_);
        std::fill(std::begin(increments_), std::end(increments_), 0.0f);
        countdown_ = 0;
        return;
    }
    float from[4];
    ComputeStageCoefficients(before, fs, from);
    // A ramp takes eight steps, one per sample, and `into` of them have been played. With into = 4
    // the coefficients stand halfway and countdown_ becomes 4.
    for (int k = 0; k < 4; ++k) {
        increments_[k] = (to[k] - from[k]) * 0.125f;
        coefficients_[k] = from[k] + static_cast<float>(into) * increments_[k];
    }
    countdown_ = 8 - into;
}

void VibeEffect::SetParameter(const std::string& id, double value) {
    // Tempo has no row in the table, so it is caught before the lookup.
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    const std::size_t row = FindParameterRow(kVibeRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kVibeRows[row], value, clean)) return;
    values_[row] = clean;
}

double VibeEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    if (id == "light") return light_;
    const std::size_t row = FindParameterRow(kVibeRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

void VibeEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    if (!prepared_) {
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) std::copy(inputs[c], inputs[c] + n, outputs[c]);
        return;
    }
    // A missing channel borrows the other one's input, so a single source feeds both sides.
    const float* in[2] = {inputs[0] != nullptr ? inputs[0] : inputs[1], inputs[1] != nullptr ? inputs[1] : inputs[0]};
    ProcessChannels(in, outputs, 2, n);
}

// Only states_[0] advances here; phase, lamp and cell move just as in stereo. A null input gives
// silence, whereas an effect not yet prepared passes the input through.
void VibeEffect::ProcessMono(const float* input, float* output, int n) {
    if (output == nullptr || n <= 0) return;
    if (input == nullptr) {
        std::fill(output, output + n, 0.0f);
        return;
    }
    if (!prepared_) {
        std::copy(input, input + n, output);
        return;
    }
    const float* in[1] = {input};
    float* out[1] = {output};
    ProcessChannels(in, out, 1, n);
}

void VibeEffect::ProcessChannels(const float* const* in, float* const* out, int channels, int n) noexcept {
    const ScopedFlushDenormals noDenormals;
    UpdateMix();
    if (!seeded_) {
        wet_ = wetTarget_;
        dry_ = dryTarget_;
        intensityGlide_.Jump(values_[kIntensity]);
        fromWet_ = wetTarget_;
        fromDry_ = dryTarget_;
        seeded_ = true;
    }
    // Comes before the transport check below, because FollowTransport reads this glide's target.
    intensityGlide_.Aim(values_[kIntensity]);
    const double fs = sampleRate;
    const double rate = EffectiveRateHz();
    const float lampRise = static_cast<float>(1.0 - std::exp(-8000.0 / (6.0 * fs)));
    const float lampFall = static_cast<float>(1.0 - std::exp(-8000.0 / (18.0 * fs)));
    const float cellRise = static_cast<float>(1.0 - std::exp(-8000.0 / (3.0 * fs)));
    const float cellFall = static_cast<float>(1.0 - std::exp(-8000.0 / ((10.0 + 80.0 * values_[kThrob]) * fs)));
    if (std::int64_t at = 0; transport_.Begin(n, at)) FollowTransport(at);

    for (int i = 0; i < n; ++i) {
        // Advanced on every sample although only control updates use it, so that the glide's
        // length holds in samples.
        const auto intensity = static_cast<float>(intensityGlide_.Next());
        if (countdown_ < 1) {
            phase_ += rate * 8.0 / fs;
            phase_ -= std::floor(phase_);
            const float l = FastSine(static_cast<float>(phase_));
            // The sine swings b0 between 0.12 and 0.12 + 0.88 * intensity. Squared at full
            // intensity, that is a brightness from 0.0144 to 1.
            const float b0 = intensity * (0.44f * l + 0.44f) + 0.12f;
            const float brightness = b0 * b0;
            lamp_ += (brightness - lamp_) * (lamp_ < brightness ? lampRise : lampFall);
            light_ += (lamp_ - light_) * (light_ < lamp_ ? cellRise : cellFall);
            float next[4];
            ComputeStageCoefficients(light_, fs, next);
            // Measured from where the coefficients really stand, so rounding in the ramps does not
            // build up.
            for (int k = 0; k < 4; ++k) increments_[k] = (next[k] - coefficients_[k]) * 0.125f;
            countdown_ = 8;
        }
        --countdown_;
        for (int k = 0; k < 4; ++k) coefficients_[k] += increments_[k];
        const float along = static_cast<float>(i + 1) / static_cast<float>(n);
        wet_ += smoothing_ * (fromWet_ + (wetTarget_ - fromWet_) * along - wet_);
        dry_ += smoothing_ * (fromDry_ + (dryTarget_ - fromDry_) * along - dry_);
        for (int c = 0; c < channels; ++c) {
            const float x = timefx::Read(in[c], i);
            float v = x;
            for (int k = 0; k < 4; ++k) {
                float& s = states_[c][k];
                // y needs the old state and the new state needs y, so the order is fixed. The
                // stage leaves the level of each frequency alone and turns only its phase: nothing
                // at 0 Hz, a full inversion at half the sample rate.
                const float y = s - coefficients_[k] * v;
                s = v + coefficients_[k] * y;
                if (std::fabs(s) < 1e-25f) s = 0.0f;
                v = y;
            }
            if (out[c] != nullptr) out[c][i] = timefx::Finite(v * wet_ + x * dry_);
        }
    }
    fromWet_ = wetTarget_;
    fromDry_ = dryTarget_;
    // The stages feed back into themselves, so a NaN or infinity would never leave. One bad value
    // clears both channels; phase, lamp and cell carry on.
    for (const auto& channel : states_)
        for (const float s : channel)
            if (!std::isfinite(s)) {
                for (auto& c : states_) std::fill(std::begin(c), std::end(c), 0.0f);
                return;
            }
}

EffectTypeDescriptor MakeVibeTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = VibeEffect::kUuid;
    d.typeIds = {VibeEffect::kTypeId};
    d.name = "Vibe";
    d.category = "modulation";
    d.description = "Photocell vibe in the Uni-Vibe style: four unequal phase stages swept by a lamp, for the throbbing "
                    "chorus and vibrato of late-60s records";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kVibeRows);
    // Reads d.parameters, which must be filled in first.
    d.presets = VibeEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterVibeEffect() {
    const EffectTypeDescriptor d = MakeVibeTypeDescriptor();
    // The lambda makes a fresh instance at the table's defaults, which still needs Prepare.
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new VibeEffect()); });
}

} // namespace tonewell
