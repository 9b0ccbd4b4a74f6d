/*
 * Runs a stereo reverb as four variants over one engine: two pre-delay rings feed eight comb lines
 * per side, then four allpasses, a low-pass, a high-pass and, for spring sounds, two band-passes.
 * Prepare sizes the rings and must come before Process has any effect; until then the input is
 * passed through. SetParameter stores clean values, and UpdateCoefficients turns them and the
 * character tuning into the targets in t_. Process glides its own running copies of most of these
 * towards the targets, so a change while sound plays does not jump.
 */
#include "effects/fx/reverb/ReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/reverb/ReverbCommon.h"
#include "engine/dsp/InterpolatedDelayRead.h"
#include "engine/dsp/BandPassDesign.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Indexed by the character number, which is also the index into kTunings, so the order here has to
// match that table.
constexpr const char* kCharacterLabels[] = {"Room", "Chamber", "Spring"};

// Page order of "reverb_advanced"; every variant clamps by these ranges.
const ParameterTableRow kAdvancedRows[] = {
    {"character", "Character", 0, 0, 2, "enum", "Common", false, 1, kCharacterLabels, 3},
    {"decay", "Decay", 0.64, 0, 1, "amount", "Common", false, 0},
    {"size", "Size", 0.55, 0, 1, "amount", "Common", false, 0},
    {"mix", "Mix", 0.24, 0, 1, "amount", "Common", false, 0},
    {"damping", "Damping", 0.46, 0, 1, "amount", "Common", false, 0},
    {"preDelay", "Pre Delay", 16, 0, 220, "ms", "Common", false, 0},
    {"tone", "Tone", 0.62, 0, 1, "amount", "Common", false, 0},
    {"width", "Width", 1.0, 0, 1.2, "amount", "Common", false, 0},
    {"diffusion", "Diffusion", 0.7, 0, 1, "amount", "Advanced", true, 0},
    {"lowCut", "Low Cut", 140, 20, 1200, "Hz", "Advanced", true, 0, nullptr, 0, 1},
    {"highCut", "High Cut", 12000, 1000, 20000, "Hz", "Advanced", true, 0, nullptr, 0, 1},
    {"modRate", "Mod Rate", 0.45, 0.02, 8, "Hz", "Advanced", true, 0},
    {"modDepth", "Mod Depth", 0.18, 0, 1, "amount", "Advanced", true, 0},
    {"ducking", "Ducking", 0.08, 0, 1, "amount", "Advanced", true, 0},
    {"drive", "Drive", 0, 0, 1, "amount", "Advanced", true, 0},
};
// Storage index of each advanced row (character has none).
constexpr std::size_t kNoStorage = ReverbEffect::kParamCount;
// Runs parallel to kAdvancedRows: the page order differs from the storage order, so SetParameter
// and GetParameter find a row by id and take its slot from here.
constexpr std::size_t kAdvancedStorage[] = {
    kNoStorage,           ReverbEffect::kDecay,    ReverbEffect::kSize,     ReverbEffect::kMix,
    ReverbEffect::kDamping, ReverbEffect::kPreDelay, ReverbEffect::kTone,   ReverbEffect::kWidth,
    ReverbEffect::kDiffusion, ReverbEffect::kLowCut, ReverbEffect::kHighCut, ReverbEffect::kModRate,
    ReverbEffect::kModDepth, ReverbEffect::kDucking, ReverbEffect::kDrive,
};
// Only the lengths are compared, so a row that moves in one table has to be moved by hand in the
// other.
static_assert(std::size(kAdvancedStorage) == std::size(kAdvancedRows));

// The defaults repeat the Room line of kVariantDefaults, which is what the constructor loads, so
// the two have to change together. SetParameter clamps by kAdvancedRows, not by this table.
const ParameterTableRow kRoomRows[] = {
    {"decay", "Decay", 0.46, 0, 1, "amount", "", false, 0},
    {"size", "Size", 0.42, 0, 1, "amount", "", false, 0},
    {"damping", "Damping", 0.56, 0, 1, "amount", "", false, 0},
    {"preDelay", "Pre Delay", 8, 0, 220, "ms", "", false, 0},
    {"mix", "Mix", 0.22, 0, 1, "amount", "", false, 0},
};
// Same rule as for the Room rows: the defaults mirror the Chamber line of kVariantDefaults.
const ParameterTableRow kChamberRows[] = {
    {"decay", "Decay", 0.6, 0, 1, "amount", "", false, 0},
    {"size", "Size", 0.56, 0, 1, "amount", "", false, 0},
    {"tone", "Tone", 0.52, 0, 1, "amount", "", false, 0},
    {"preDelay", "Pre Delay", 15, 0, 220, "ms", "", false, 0},
    {"mix", "Mix", 0.24, 0, 1, "amount", "", false, 0},
};

// Variant defaults in storage order: Room, Chamber, Spring, Advanced.
constexpr double kVariantDefaults[4][ReverbEffect::kParamCount] = {
    {0.46, 0.42, 0.56, 0.54, 8, 170, 9800, 0.5, 0.88, 0.5, 0.07, 0.08, 0, 0.22},
    {0.6, 0.56, 0.66, 0.7, 15, 140, 7600, 0.52, 0.84, 0.26, 0.18, 0.1, 0, 0.24},
    {0.34, 0.28, 0.34, 0.48, 3, 180, 6400, 0.52, 0.68, 0.9, 0.08, 0.06, 0.1, 0.14},
    {0.64, 0.55, 0.46, 0.7, 16, 140, 12000, 0.62, 1.0, 0.45, 0.18, 0.08, 0, 0.24},
};

// Delay times are in milliseconds. Left and right lines differ slightly in length so the two sides
// do not ring alike. Prepare sizes the Advanced rings from the Chamber entry, so a longer delay in
// another entry would break that sizing.
const ReverbEffect::CharacterTuning kTunings[3] = {
    {// Room
     {19.7, 22.1, 24.9, 27.8, 30.5, 33.2, 35.7, 38.1},
     {20.3, 22.8, 25.4, 28.5, 31.3, 33.9, 36.4, 39.2},
     {1.92, 2.72, 3.64, 4.88},
     {2.08, 2.92, 3.92, 5.16},
     {5, 9, 14, 20},
     {0.40f, 0.25f, 0.19f, 0.13f},
     0.95, 0.52, 0.56, 0.3, 0.4, 0.58, 0.96, 0.25, 2.2, 0.42, 1.0, 0.12, 0.44},
    {// Chamber
     {26.7, 29.8, 33.4, 36.9, 39.8, 43.6, 47.5, 50.9},
     {27.4, 30.6, 34.1, 37.6, 40.7, 44.4, 48.3, 51.8},
     {2.44, 3.64, 5.12, 6.88},
     {2.72, 3.92, 5.4, 7.16},
     {8, 13, 21, 31},
     {0.38f, 0.24f, 0.17f, 0.12f},
     1.1, 0.52, 0.68, 0.42, 0.26, 0.5, 0.86, 0.5, 3.5, 0.26, 0.74, 0.08, 0.34},
    {// Spring
     {18.2, 20.7, 24.3, 27.0, 30.1, 32.8, 35.5, 38.4},
     {18.7, 21.4, 24.8, 27.7, 30.7, 33.2, 36.1, 39.1},
     {1.24, 2.08, 2.92, 3.88},
     {1.44, 2.32, 3.16, 4.04},
     {4, 7, 11, 16},
     {0.45f, 0.27f, 0.17f, 0.11f},
     0.9, 0.28, 0.52, 0.32, 0.18, 0.46, 0.7, 0.4, 2.5, 0.38, 0.9, 0.08, 0.32},
};

// Phase offsets in radians. One oscillator serves all lines, and these offsets make each comb
// swing at its own point of the cycle.
constexpr double kReverbCombPhases[8] = {0, 0.73, 1.41, 2.19, 2.94, 3.67, 4.28, 5.11};
constexpr double kAllpassPhases[4] = {0.37, 1.83, 3.12, 4.71};
// Signs of the four taps in the input of comb k.
constexpr float kTapSigns[8][4] = {
    {+1, +1, +1, +1}, {-1, +1, -1, +1}, {+1, -1, -1, +1}, {-1, -1, +1, +1},
    {+1, +1, +1, -1}, {-1, +1, -1, -1}, {+1, -1, -1, -1}, {-1, -1, +1, -1},
};

// Whole samples in `ms`, rounded down but at least 1: 19.7 ms at 48 kHz is 945.6 and gives 945,
// while a pre-delay of 0 ms gives 1.
int ReverbSamples(double fs, double ms) {
    const double v = std::trunc(fs * ms / 1000.0);
    return v < 1.0 ? 1 : static_cast<int>(v);
}

// Ring length for a nominal delay: 2.3 times the delay plus 3 ms, which leaves room for the size
// scale and the modulation swing. 19.7 ms at 48 kHz gives 2318 samples for a nominal 945.
std::size_t ReverbRingSamples(double fs, double ms) {
    const double v = std::trunc((0.0023 * ms + 0.003) * fs);
    return v < 1.0 ? 1 : static_cast<std::size_t>(v);
}

// Equals dt / (RC + dt) with dt = 1/fs1 and RC = 1/(2π·fc), the step of a one-pole low-pass. 1 kHz
// at 48 kHz gives about 0.116; a higher cutoff moves it towards 1.
float OnePoleLowPass(double fs1, double fc) { return static_cast<float>(1.0 / ((1.0 / (2.0 * std::numbers::pi * fc) + 1.0 / fs1) * fs1)); }
// Equals RC / (RC + dt), the matching one-pole high-pass factor. 170 Hz at 48 kHz gives about
// 0.978; a higher cutoff lowers it.
float OnePoleHighPass(double fs1, double fc) {
    return static_cast<float>((1.0 / (2.0 * std::numbers::pi)) / ((1.0 / (2.0 * std::numbers::pi * fc) + 1.0 / fs1) * fc));
}

} // namespace

// Loads only the parameter values; coefficients and rings wait for Prepare, because both depend on
// the sample rate.
ReverbEffect::ReverbEffect(int variant) : variant_(variant) { ApplyVariantDefaults(variant); }

std::span<const ParameterTableRow> ReverbEffect::AdvancedParameterTable() noexcept { return kAdvancedRows; }
std::span<const ParameterTableRow> ReverbEffect::RoomParameterTable() noexcept { return kRoomRows; }
std::span<const ParameterTableRow> ReverbEffect::ChamberParameterTable() noexcept { return kChamberRows; }

// A number other than 1 or 2 falls back to Room, so the index stays inside kTunings.
const ReverbEffect::CharacterTuning& ReverbEffect::LoadCharacterTuning(int character) noexcept {
    return character == 1 || character == 2 ? kTunings[character] : kTunings[0];
}

void ReverbEffect::ApplyVariantDefaults(int variant) noexcept {
    const int v = variant >= 0 && variant <= 3 ? variant : 0;
    for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = kVariantDefaults[v][i];
}

std::string ReverbEffect::GetTypeId() const {
    switch (variant_) {
    case kChamber: return "reverb_chamber";
    case kSpring: return "reverb_spring";
    case kAdvanced: return "reverb_advanced";
    default: return "reverb_room";
    }
}

// The three fixed variants use their own number as the character, which works because variants and
// characters share the order Room, Chamber, Spring.
const ReverbEffect::CharacterTuning& ReverbEffect::TuningInForce() const noexcept {
    return LoadCharacterTuning(variant_ == kAdvanced ? character_ : variant_);
}

// Ids and ranges come from the Advanced table for every variant, so a Room also accepts ids its
// own page does not list. Unknown ids, rejected values and unchanged values leave the state as it
// was.
void ReverbEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kAdvancedRows, id);
    if (row == kNoParameterRow) return;
    double clean = 0.0;
    if (!CleanParameterValue(kAdvancedRows[row], value, clean)) return;
    const std::size_t slot = kAdvancedStorage[row];
    if (slot == kNoStorage) {
        if (variant_ != kAdvanced) return;
        const int c = static_cast<int>(clean); // already whole: the row has step 1
        if (c == character_) return;
        character_ = c;
        // The comb and allpass base lengths switch at once, so the old ring contents would be read
        // at the wrong distances; the tail is cleared instead. Reset leaves the gliding values
        // alone, so feedback, size and taps still move smoothly to the new tuning.
        Reset();
        UpdateCoefficients();
        return;
    }
    if (clean == values_[slot]) return;
    values_[slot] = clean;
    // These four have no derived value in t_; Process reads them from values_ at the start of each
    // block.
    if (slot != kWidth && slot != kDucking && slot != kDrive && slot != kMix) UpdateCoefficients();
}

double ReverbEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kAdvancedRows, id);
    if (row == kNoParameterRow) return 0.0;
    const std::size_t slot = kAdvancedStorage[row];
    return slot == kNoStorage ? static_cast<double>(character_) : values_[slot];
}

void ReverbEffect::DesignBandPass(double centreHz, double q, BiquadCoefficients& out) const noexcept {
    out = DesignBandPassBiquad(sampleRate, centreHz, q);
}

// Recomputes every target in t_ from the values, the tuning in force and the sample rate, without
// touching the running copies. It reads the pre-delay ring's size, so Prepare allocates that ring
// first.
void ReverbEffect::UpdateCoefficients() noexcept {
    const CharacterTuning& T = TuningInForce();
    const double fs = sampleRate;
    const double fs1 = std::max(fs, 1.0);
    const std::size_t P = preRing_[0].size();
    const int cap = P == 0 ? 1 : static_cast<int>(P) - 1;

    double combSumMs = 0.0;
    for (int j = 0; j < 8; ++j) {
        // Stored without the size factor: Process multiplies by the gliding sizeScale_, so a size
        // change stretches the lines gradually.
        t_.combLeft[j] = static_cast<float>(ReverbSamples(fs, T.combLeft[j]));
        t_.combRight[j] = static_cast<float>(ReverbSamples(fs, T.combRight[j]));
        combSumMs += T.combLeft[j] + T.combRight[j];
    }
    for (int j = 0; j < 4; ++j) {
        t_.allpassLeft[j] = static_cast<float>(ReverbSamples(fs, T.allpassLeft[j]));
        t_.allpassRight[j] = static_cast<float>(ReverbSamples(fs, T.allpassRight[j]));
    }
    const double size = values_[kSize];
    t_.sizeScale = static_cast<float>(T.sizeBase + T.sizeSpan * size);

    // Size stretches the early taps by 0.9 to 1.3, and right taps sit 0.9 ms and more behind the
    // left ones. With size 0.42, v is 1.068, so a 5 ms tap at 48 kHz lands at 256 samples on the
    // left and 302 on the right.
    const double v = 0.9 + 0.4 * size;
    for (int i = 0; i < 4; ++i) {
        const double left = std::trunc(v * T.taps[i] * fs / 1000.0);
        const double right = std::trunc(v * (T.taps[i] + (0.9 + 0.7 * i)) * fs / 1000.0);
        t_.tapLeft[i] = std::min(cap, std::max(1, static_cast<int>(left)));
        t_.tapRight[i] = std::min(cap, std::max(1, static_cast<int>(right)));
        t_.tapGain[i] = T.tapGains[i] * static_cast<float>(T.earlyLevel);
    }
    t_.preDelay = std::min(cap, ReverbSamples(fs, values_[kPreDelay]));

    const double d = std::clamp(values_[kDecay], 0.0, 1.0);
    const double m = variant_ == kAdvanced ? 2.5 : 1.0;
    // Decay 0 gives shortestRt60 and decay 1 gives longestRt60, or 2.5 times that in the Advanced
    // variant; between them the time grows by ratio rather than by equal steps.
    t_.rt60 = T.shortestRt60 * std::pow(m * T.longestRt60 / T.shortestRt60, std::pow(d, 1.0 / T.decayCurveExponent));
    // Gain per pass that loses 60 dB in rt60 seconds: 10^(−3·T/rt60), with T the mean of the 16
    // comb delays. The constant is 3/(16·1000), since combSumMs is a sum in ms. Room sums to 469.8
    // ms, so a size scale of 1 and an rt60 of 1 s give about 0.816. The upper clamp keeps the loop
    // below unity.
    t_.feedback = static_cast<float>(
        std::clamp(std::pow(10.0, -0.0001875 * t_.sizeScale * combSumMs / t_.rt60), 0.3, 0.985));

    // Weight of the old state in the comb low-pass, so larger is darker: raising tone lowers it
    // and raising damping lifts it. The limit below 1 keeps the filter following its input.
    t_.damping = static_cast<float>(std::clamp(
        0.26 * (1.0 - values_[kTone]) + 0.62 * values_[kDamping] + 0.02 + 0.08 * T.dampingBias, 0.02, 0.96));
    // Has to stay below 1 in magnitude, or the recursive allpasses would not die away.
    t_.allpassGain =
        static_cast<float>(std::clamp(0.25 + 0.36 * values_[kDiffusion] + 0.08 * T.diffusionBias, 0.2, 0.7));
    // By variant, not by character.
    t_.outputScale = variant_ == kChamber                            ? 0.6485f
                     : (variant_ == kSpring || variant_ == kAdvanced) ? 0.5914390683f
                                                                      : 0.4091758728f;

    // Angle the shared oscillator turns per sample. Process only needs its sine and cosine, so no
    // trigonometric call is made for each sample.
    const double w = 2.0 * std::numbers::pi * std::clamp(values_[kModRate], 0.02, 8.0) / fs1;
    t_.modSin = static_cast<float>(std::sin(w));
    t_.modCos = static_cast<float>(std::cos(w));
    // Swing as a fraction of the delay. Depth 0 keeps a faint 0.0002, and depth 1 reaches at most
    // 0.0002 + 0.004·1.5 = 0.0062.
    const double md = values_[kModDepth];
    t_.modDepth = static_cast<float>(
        std::clamp(0.0002 + 0.004 * md * std::clamp(T.modulationBias + 0.8 * md, 0.0, 1.5), 0.0, 0.02));

    // Tone scales the high cut by 0.65 to 1.35; at tone 0.5 the factor is 1 and the cutoff is the
    // high cut itself.
    const double fc = std::clamp((0.65 + 0.7 * values_[kTone]) * values_[kHighCut], 1000.0, 20000.0);
    t_.lowPass = OnePoleLowPass(fs1, fc);
    t_.highPass = OnePoleHighPass(fs1, std::clamp(values_[kLowCut], 20.0, 1200.0));

    // Share of the early taps in the comb input. The same share is taken from the direct
    // pre-delayed signal, which gets part of it back through directWeight.
    const double a = std::clamp(T.earlyBlend + 0.12 * values_[kDiffusion], T.blendLower, T.blendUpper);
    t_.directGain = static_cast<float>(1.0 - a + a * T.directWeight);
    for (int i = 0; i < 4; ++i) t_.blendedTapGain[i] = static_cast<float>(a) * t_.tapGain[i];

    // Time constants of the ducking envelope: about 6 ms rising and 110 ms falling.
    t_.envelopeRise = static_cast<float>(1.0 - std::exp(-166.667 / fs1));
    t_.envelopeFall = static_cast<float>(1.0 - std::exp(-9.0909 / fs1));

    t_.springColour = variant_ == kSpring || (variant_ == kAdvanced && character_ == 2);
    if (t_.springColour) DesignSpringBands(values_[kTone], t_.band1, t_.band2);
}

// Both centres rise with tone, the second staying at 1.75 times the first: 700 and 1225 Hz at tone
// 0, 2500 and 4375 Hz at tone 1.
void ReverbEffect::DesignSpringBands(double tone, BiquadCoefficients& band1, BiquadCoefficients& band2) const noexcept {
    DesignBandPass(700.0 + 1800.0 * tone, 0.75 + 0.6 * tone, band1);
    DesignBandPass(std::clamp(1225.0 + 3150.0 * tone, 1200.0, 6500.0), 0.5 + 0.3 * tone, band2);
}

// Puts the running values straight on their targets, so playback does not start with a glide. It
// copies from t_, so UpdateCoefficients has to run first. Clearing springLive_ makes the next
// spring block load its bands afresh.
void ReverbEffect::SnapGlides() noexcept {
    feedback_ = t_.feedback;
    damping_ = t_.damping;
    allpassGain_ = t_.allpassGain;
    lowPass_ = t_.lowPass;
    highPass_ = t_.highPass;
    sizeScale_ = t_.sizeScale;
    sizeGlide_.Jump(t_.sizeScale);
    mix_ = static_cast<float>(values_[kMix]);
    width_ = static_cast<float>(values_[kWidth]);
    mixGlide_.Jump(values_[kMix]);
    duckingGlide_.Jump(values_[kDucking]);
    driveGlide_.Jump(values_[kDrive]);
    modDepthGlide_.Jump(t_.modDepth);
    preDelayGlide_.Jump(t_.preDelay);
    for (int k = 0; k < 4; ++k) {
        tapGlides_[0][k].Jump(t_.tapLeft[k]);
        tapGlides_[1][k].Jump(t_.tapRight[k]);
    }
    springLive_ = false;
}

// Allocates the rings, so it does not belong on the audio thread. A rate or block size that is not
// positive leaves the previous state untouched.
void ReverbEffect::Prepare(double rate, int maxBlock) {
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    // 0.27 s holds the longest read: 220 ms of pre-delay plus the last right Chamber tap at full
    // size, 1.3·(31 + 3.0) = 44.2 ms, together 264.2 ms.
    const double pre = std::trunc(0.27 * rate);
    for (auto& ring : preRing_) ring.assign(pre < 1.0 ? 1 : static_cast<std::size_t>(pre), 0.0f);
    // The Advanced variant can switch to any character: the chamber tuning is the
    // longest in every slot.
    const CharacterTuning& sizing = LoadCharacterTuning(variant_ == kAdvanced ? kChamber : variant_);
    for (int j = 0; j < 8; ++j) {
        combRing_[j].assign(ReverbRingSamples(rate, sizing.combLeft[j]), 0.0f);
        combRing_[8 + j].assign(ReverbRingSamples(rate, sizing.combRight[j]), 0.0f);
    }
    for (int j = 0; j < 4; ++j) {
        allpassRing_[j].assign(ReverbRingSamples(rate, sizing.allpassLeft[j]), 0.0f);
        allpassRing_[4 + j].assign(ReverbRingSamples(rate, sizing.allpassRight[j]), 0.0f);
    }
    UpdateCoefficients();
    Reset();
    for (int j = 0; j < 8; ++j) {
        // Stored as a sine and cosine pair so that Process can add the offset to the oscillator
        // angle with two multiplications.
        combPhase_[j][0] = static_cast<float>(std::sin(kReverbCombPhases[j]));
        combPhase_[j][1] = static_cast<float>(std::cos(kReverbCombPhases[j]));
    }
    for (int j = 0; j < 4; ++j) {
        allpassPhase_[j][0] = static_cast<float>(std::sin(kAllpassPhases[j]));
        allpassPhase_[j][1] = static_cast<float>(std::cos(kAllpassPhases[j]));
    }
    const double fs1 = std::max(rate, 1.0);
    // Smoothing steps with time constants of 15 ms for k_ and 200 ms for ks_. Size gets the slow
    // one because it moves the read positions, and a fast move is heard as a pitch bend.
    k_ = static_cast<float>(1.0 - std::exp(-66.667 / fs1));
    ks_ = static_cast<float>(1.0 - std::exp(-5.0 / fs1));
    const int glide = GlideSamples(0.01, fs1);
    for (LinearGlide* g : {&mixGlide_, &duckingGlide_, &driveGlide_, &modDepthGlide_, &preDelayGlide_, &sizeGlide_})
        g->SetLength(glide);
    for (auto& side : tapGlides_)
        for (LinearGlide& g : side) g.SetLength(glide);
    springTone_.SetTime(0.01, fs1);
    SnapGlides();
    for (int s = 0; s < 2; ++s) {
        band1_[s].Reset();
        band2_[s].Reset();
    }
    pendingReset_ = false;
}

// Clears the sound and its filter states but keeps parameters, targets, gliding values and ring
// sizes. It allocates nothing, so Process can call it.
void ReverbEffect::Reset() {
    for (auto& ring : preRing_) std::fill(ring.begin(), ring.end(), 0.0f);
    preWrite_ = 0;
    for (int j = 0; j < 16; ++j) {
        std::fill(combRing_[j].begin(), combRing_[j].end(), 0.0f);
        combWrite_[j] = 0;
        combState_[j] = 0.0f;
    }
    for (int j = 0; j < 8; ++j) {
        std::fill(allpassRing_[j].begin(), allpassRing_[j].end(), 0.0f);
        allpassWrite_[j] = 0;
    }
    for (int s = 0; s < 2; ++s) {
        lpState_[s] = lpPrevious_[s] = hpState_[s] = 0.0f;
        band1_[s].Reset();
        band2_[s].Reset();
    }
    envelope_ = 0.0f;
    // Angle 0, the starting point from which SeekRotation counts.
    oscSin_ = 0.0f;
    oscCos_ = 1.0f;
    chunk_.Reset();
    transport_.Forget();
}

void ReverbEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    const int n = std::min(numSamples, maxBlockSize);
    if (preRing_[0].empty() || combRing_[0].empty()) {
        CopyStereoBlock(inputs, outputs, n);
        return;
    }
    if (PassWhileBypassed(enabled, pendingReset_, inputs, outputs, n, [this] { Reset(); })) return;
    ScopedFlushDenormals noDenormals;

    // The tank keeps listening while the mix is down: a mix only blends what it plays
    // with the input. (Frozen at zero mix and cleared as the mix came up, a sweep from 0
    // played the tank filling from empty, its modes ringing around the tone, 30 to 50 dB
    // under it.)
    const float mixTarget = static_cast<float>(values_[kMix]);
    const float widthTarget = static_cast<float>(values_[kWidth]);
    mixGlide_.Aim(mixTarget);
    duckingGlide_.Aim(values_[kDucking]);
    driveGlide_.Aim(values_[kDrive]);
    modDepthGlide_.Aim(t_.modDepth);
    preDelayGlide_.Aim(t_.preDelay);
    sizeGlide_.Aim(t_.sizeScale);
    for (int k = 0; k < 4; ++k) {
        tapGlides_[0][k].Aim(t_.tapLeft[k]);
        tapGlides_[1][k].Aim(t_.tapRight[k]);
    }
    if (!t_.springColour) {
        springLive_ = false;
    } else {
        // On the first spring block the bands start at the current tone, so they do not glide in
        // from a tone held before the spring sound was chosen.
        if (!springLive_) {
            springTone_.Jump(values_[kTone]);
            band1Now_ = t_.band1;
            band2Now_ = t_.band2;
            springLive_ = true;
        }
        springTone_.Aim(values_[kTone]);
    }
    const std::size_t P = preRing_[0].size();
    // Interpolation also reads one sample further back, and RingIndexBehind needs a delay below P,
    // so P − 2 is the last usable position.
    const double lastPosition = std::max(static_cast<double>(P) - 2.0, 0.0);
    // Sets the oscillator to where `at` turns from its start would leave it, so the modulation
    // follows the reported position rather than the time spent running.
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        SeekRotation(oscSin_, oscCos_, t_.modSin, t_.modCos, at);
    }

    for (int i = 0; i < n; ++i) {
        // Both channels are read before either output is written for this sample, so the output
        // buffers may be the input buffers.
        const float dryL = DryInput(inputs, 0, i);
        const float dryR = DryInput(inputs, 1, i);

        feedback_ += k_ * (t_.feedback - feedback_);
        damping_ += k_ * (t_.damping - damping_);
        allpassGain_ += k_ * (t_.allpassGain - allpassGain_);
        mix_ += k_ * (static_cast<float>(mixGlide_.Next()) - mix_);
        // Settled at zero: the input passes exactly.
        if (mixTarget <= 0.0f && mix_ <= 0.0001f) mix_ = 0.0f;
        width_ += k_ * (widthTarget - width_);
        lowPass_ += k_ * (t_.lowPass - lowPass_);
        highPass_ += k_ * (t_.highPass - highPass_);
        sizeScale_ += ks_ * (static_cast<float>(sizeGlide_.Next()) - sizeScale_);
        // The order of the tests matters: springTone_ only advances on samples where Tick is true
        // and the spring is live, and the bands are redesigned only when it moved.
        if (chunk_.Tick() && springLive_ && springTone_.Step())
            DesignSpringBands(springTone_.value, band1Now_, band2Now_);

        const float level = 0.5f * (std::fabs(dryL) + std::fabs(dryR));
        envelope_ += (envelope_ < level ? t_.envelopeRise : t_.envelopeFall) * (level - envelope_);
        const auto ducking = static_cast<float>(duckingGlide_.Next());
        // The envelope follows the dry input, and ducking is complete from about 0.71 upwards.
        // With ducking 0.08 and an envelope of 0.5, the wet gain is 1 − 0.08·0.7 = 0.944.
        const float duck = 1.0f - ducking * std::clamp(1.4f * envelope_, 0.0f, 1.0f);
        const auto drive = static_cast<float>(driveGlide_.Next());
        // The same curve as DrivenSoftClipWithSlope with slope 5, with gain, norm and blend worked
        // out once here because 16 comb inputs use them in this sample.
        const float driveGain = 1.0f + 5.0f * drive;
        const float driveNorm = drive > 0.0f ? PadeTanh(driveGain) : 1.0f;
        const float driveBlend = std::fmin(10.0f * drive, 1.0f);
        const auto D = static_cast<float>(modDepthGlide_.Next());
        // The pre-delay and taps between two whole samples while they glide (never past
        // the ring's end).
        const double preDelay = std::clamp(preDelayGlide_.Next(), 0.0, lastPosition);
        double tapAt[2][4];
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k) tapAt[s][k] = std::min(preDelay + tapGlides_[s][k].Next(), lastPosition);

        // Pre-delay and early taps.
        preRing_[0][preWrite_] = 0.75f * dryL + 0.25f * dryR;
        preRing_[1][preWrite_] = 0.25f * dryL + 0.75f * dryR;
        float pre[2];
        float taps[2][4];
        for (int s = 0; s < 2; ++s) {
            const std::vector<float>& ring = preRing_[s];
            // Blends two neighbouring samples: position 10.25 takes three quarters of the sample
            // 10 back and one quarter of the one 11 back.
            const auto read = [&](double position) {
                const auto at = static_cast<std::size_t>(position);
                const auto f = static_cast<float>(position - static_cast<double>(at));
                const float a = ring[RingIndexBehind(preWrite_, at, P)];
                if (f == 0.0f) return a;
                return a + f * (ring[RingIndexBehind(preWrite_, at + 1, P)] - a);
            };
            pre[s] = read(preDelay);
            for (int k = 0; k < 4; ++k) taps[s][k] = read(tapAt[s][k]) * t_.blendedTapGain[k];
        }
        preWrite_ = preWrite_ + 1 == P ? 0 : preWrite_ + 1;

        // The angle before this sample's turn, shared by all comb and allpass lines below.
        const float s0 = oscSin_, c0 = oscCos_;
        {
            const float sn = s0 * t_.modCos + c0 * t_.modSin;
            const float cn = c0 * t_.modCos - s0 * t_.modSin;
            // One correction step towards 1/radius. Rounding would otherwise let the pair slowly
            // grow or shrink: a squared radius of 1.002 gives a factor of 0.999.
            const float g = 1.5f - 0.5f * (sn * sn + cn * cn);
            oscSin_ = sn * g;
            oscCos_ = cn * g;
        }

        // Comb reads.
        float damped[2][8];
        // The undamped sum goes on to the allpasses, while the damped sum is only used in the
        // feedback mix.
        float rawSum[2] = {0.0f, 0.0f};
        float dampedSum[2] = {0.0f, 0.0f};
        // Every comb is read before any is written, since each write mixes the outputs of all
        // eight lines on both sides.
        for (int j = 0; j < 8; ++j) {
            // sin(angle + offset) by the addition formula.
            const float m = s0 * combPhase_[j][1] + c0 * combPhase_[j][0];
            for (int s = 0; s < 2; ++s) {
                const int line = s * 8 + j;
                const std::vector<float>& ring = combRing_[line];
                const float base = s == 0 ? t_.combLeft[j] : t_.combRight[j];
                // The sides swing in opposite directions, which keeps their movement apart.
                const float swing = s == 0 ? std::fmax(0.85f, 1.0f + m * D) : std::fmax(0.85f, 1.0f - m * D);
                const float delay =
                    std::clamp(sizeScale_ * base * swing, 1.0f, static_cast<float>(ring.size()) - 2.0f);
                const float raw = ReadInterpolatedDelay(ring, combWrite_[line], delay);
                const float value = FlushReverbState(raw + damping_ * (combState_[line] - raw));
                combState_[line] = value;
                damped[s][j] = value;
                rawSum[s] += raw;
                dampedSum[s] += value;
            }
        }

        // Comb writes: Householder mix per side, 12 % cross-talk, early taps by sign.
        for (int k = 0; k < 8; ++k) {
            // 0.25 is 2/8 for eight lines, which makes the mix energy-preserving, so feedback_
            // sets the decay. The cross-talk weights add up to 1 for equal sides; a left-right
            // difference is scaled by 0.88 − 0.12 = 0.76 on each pass and fades sooner.
            const float hL = damped[0][k] - 0.25f * dampedSum[0];
            const float hR = damped[1][k] - 0.25f * dampedSum[1];
            const float term[2] = {0.88f * hL + 0.12f * hR, 0.88f * hR + 0.12f * hL};
            for (int s = 0; s < 2; ++s) {
                float u = t_.directGain * pre[s];
                for (int tp = 0; tp < 4; ++tp) u += kTapSigns[k][tp] * taps[s][tp];
                if (drive > 0.0f) u += driveBlend * (PadeTanh(driveGain * u) / driveNorm - u);
                const int line = s * 8 + k;
                std::vector<float>& ring = combRing_[line];
                // Drive shaped only the new input u; the recirculating part stays linear, so drive
                // does not alter the decay time.
                ring[combWrite_[line]] = FlushReverbState(u + feedback_ * term[s]);
                combWrite_[line] = combWrite_[line] + 1 == ring.size() ? 0 : combWrite_[line] + 1;
            }
        }

        float wet[2];
        for (int s = 0; s < 2; ++s) {
            float x = t_.outputScale * rawSum[s];
            for (int k = 0; k < 4; ++k) {
                const float m = s0 * allpassPhase_[k][1] + c0 * allpassPhase_[k][0];
                const int line = s * 4 + k;
                std::vector<float>& ring = allpassRing_[line];
                const float base = s == 0 ? t_.allpassLeft[k] : t_.allpassRight[k];
                const float swing = s == 0 ? std::fmax(0.9f, 1.0f + m * 0.6f * D) : std::fmax(0.9f, 1.0f - m * 0.6f * D);
                const float delay =
                    std::clamp(sizeScale_ * base * swing, 1.0f, static_cast<float>(ring.size()) - 2.0f);
                const float d = ReadInterpolatedDelay(ring, allpassWrite_[line], delay);
                // With the write below, this forms a Schroeder allpass: it smears echoes in time
                // but, at a steady delay, leaves the level of each frequency unchanged. The ring
                // stores x plus the fed-back output, so y has to be computed first.
                const float y = d - allpassGain_ * x;
                ring[allpassWrite_[line]] = x + allpassGain_ * y;
                allpassWrite_[line] = allpassWrite_[line] + 1 == ring.size() ? 0 : allpassWrite_[line] + 1;
                x = y;
            }
            lpState_[s] = FlushReverbState(lpState_[s] + lowPass_ * (x - lpState_[s]));
            // Needs the low-pass value of the previous sample, so lpPrevious_ is updated only
            // afterwards.
            hpState_[s] = FlushReverbState(highPass_ * (hpState_[s] + lpState_[s] - lpPrevious_[s]));
            lpPrevious_[s] = lpState_[s];
            float w = hpState_[s];
            if (t_.springColour) {
                const double b1 = band1_[s].Process(band1Now_, w);
                const double b2 = band2_[s].Process(band2Now_, w);
                // The weights add up to 1; each band's filter memory is kept per side, while the
                // coefficients are shared.
                w = static_cast<float>(0.45 * w + 0.4 * b1 + 0.15 * b2);
            }
            wet[s] = w;
        }

        // Width scales only the side part: 0 makes the wet signal mono and 1 leaves it as it is.
        // Wet values 0.6 and 0.2 give mid 0.4 and side 0.2, so width 1.2 yields 0.64 and 0.16.
        const float mid = 0.5f * (wet[0] + wet[1]);
        const float side = 0.5f * (wet[0] - wet[1]);
        // Ducking lowers only the wet part; the dry share depends on the mix alone.
        const float gain = mix_ * duck;
        const bool dryOnly = mix_ == 0.0f;
        if (outputs[0] != nullptr) outputs[0][i] = dryOnly ? dryL : (1.0f - mix_) * dryL + gain * (mid + width_ * side);
        if (outputs[1] != nullptr) outputs[1][i] = dryOnly ? dryR : (1.0f - mix_) * dryR + gain * (mid - width_ * side);
    }
    // A NaN or infinity in the recursive lines would keep circulating. It reaches the low-pass
    // states, and one bad side makes the sum non-finite, so a single test per block covers both.
    if (!std::isfinite(lpState_[0] + lpState_[1])) Reset();
}

} // namespace tonewell
