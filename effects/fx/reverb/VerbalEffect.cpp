/*
 * Runs a stereo reverb that can change machine without cutting its tail, by keeping two engines
 * and swapping their roles. Parameter values live in an array ordered like the row table; a change
 * only marks them dirty, and the next Process turns them into engine settings and gain targets
 * before it touches audio. Each sample then glides the gains, shapes the swell, runs the active
 * engine, adds the old one while it rings out, and blends dry with wet. Prepare must succeed
 * first, since until then Process just copies its input.
 */
#include "effects/fx/reverb/VerbalEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/fx/reverb/ReverbCommon.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kMachineLabels[] = {"Room",  "Hall",   "Plate",    "Spring",    "Swell",     "Bloom",
                                          "Cloud", "Choir", "Shimmer", "Tape Echo", "Nonlinear", "Reflections"};
constexpr const char* kHoldModeLabels[] = {"Infinite", "Freeze"};
constexpr const char* kRoomSizeLabels[] = {"Studio", "Club"};
constexpr const char* kHallSizeLabels[] = {"Concert", "Arena"};
constexpr const char* kPlateSizeLabels[] = {"Small", "Large"};
constexpr const char* kDwellLabels[] = {"Clean", "Combo", "Tube", "Overdrive"};
constexpr const char* kSpringsLabels[] = {"1", "2", "3"};
constexpr const char* kSwellLabels[] = {"Wet", "Dry"};
constexpr const char* kVowelLabels[] = {"Aah-Ooh", "Aah", "Aah-Oh", "Oh", "Ooh-Oh", "Ooh", "Random"};
constexpr const char* kResonanceLabels[] = {"Mild", "Medium", "High"};
constexpr const char* kShimmerModeLabels[] = {"Input", "Regen", "Input + Regen"};
constexpr const char* kShift1Labels[] = {"-Oct", "-M7", "-m7", "-M6",  "-m6", "-P5",      "-Tritone", "-P4", "-M3", "-m3",
                                         "-M2",  "-m2", "-10c", "+10c", "+m2", "+M2",      "+m3",      "+M3", "+P4", "+Tritone",
                                         "+P5",  "+m6", "+M6", "+m7",  "+M7", "+Oct",     "+Oct+5th", "+2 Oct"};
// The same intervals as for the first shift with "Off" put in front, so an index here is one
// higher: "+Oct" is 25 there and 26 here.
constexpr const char* kShift2Labels[] = {"Off", "-Oct", "-M7", "-m7", "-M6",  "-m6", "-P5",      "-Tritone", "-P4", "-M3",
                                         "-m3", "-M2",  "-m2", "-10c", "+10c", "+m2", "+M2",      "+m3",      "+M3", "+P4",
                                         "+Tritone", "+P5", "+m6", "+M6", "+m7", "+M7", "+Oct", "+Oct+5th", "+2 Oct"};
constexpr const char* kHeadsLabels[] = {"3", "4", "6"};
constexpr const char* kSpacingLabels[] = {"Even", "Uneven"};
constexpr const char* kShapeLabels[] = {"Swoosh", "Reverse", "Ramp", "Gate", "Gauss", "Bounce"};
constexpr const char* kRoomShapeLabels[] = {"Square", "Rectangle", "Oblong"};

// The lists below hold positions in kMachineLabels and tie a row to the machines it applies to.
// kShownPreDelay leaves out 9 and 10, Tape Echo and Nonlinear. Inserting a label in the middle
// shifts the meaning of each later number.
constexpr std::int32_t kShownDecay[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr std::int32_t kShownPreDelay[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11};
constexpr std::int32_t kShownLowEnd[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11};
constexpr std::int32_t kShownRoom[] = {0};
constexpr std::int32_t kShownHall[] = {1};
constexpr std::int32_t kShownPlate[] = {2};
constexpr std::int32_t kShownSpring[] = {3};
constexpr std::int32_t kShownSwell[] = {4};
constexpr std::int32_t kShownBloom[] = {5};
constexpr std::int32_t kShownDiffusion[] = {0, 6, 9, 10};
constexpr std::int32_t kShownChoir[] = {7};
constexpr std::int32_t kShownShimmer[] = {8};
constexpr std::int32_t kShownTape[] = {9};
constexpr std::int32_t kShownNonlinear[] = {10};
constexpr std::int32_t kShownReflections[] = {11};

// Each macro fills several neighbouring columns of a row, taking the length from the array itself
// so that it cannot drift from the contents.
#define TW_LABELS(a) a, std::size(a)
#define TW_SHOWN(a) "machine", a, std::size(a)

// Row order is a contract: values_ is indexed by it and BuildSettings uses literal positions. The
// three numbers after the label are default, minimum and maximum, and a labelled row's maximum is
// its label count minus one, as with 11 for twelve machines.
const ParameterTableRow kVerbalRows[] = {
    {"machine", "Machine", 1, 0, 11, "enum", "Reverb", false, 1, TW_LABELS(kMachineLabels)},
    {"decay", "Decay", 3, 0.2, 60, "s", "Reverb", false, 0, nullptr, 0, 1, TW_SHOWN(kShownDecay)},
    {"preDelay", "Pre-Delay", 20, 1, 1500, "ms", "Reverb", false, 0, nullptr, 0, 1, TW_SHOWN(kShownPreDelay)},
    {"tone", "Tone", 0.6, 0, 1, "amount", "Reverb", false, 0},
    {"mod", "Mod", 0.4, 0, 1, "amount", "Reverb", false, 0},
    {"lowEnd", "Low End", 0.5, 0, 1, "amount", "Reverb", false, 0, nullptr, 0, 0, TW_SHOWN(kShownLowEnd)},
    {"mix", "Mix", 0.35, 0, 1, "amount", "Reverb", false, 0},
    {"hold", "Hold", 0, 0, 1, "toggle", "Hold", false, 1},
    {"holdMode", "Hold Mode", 0, 0, 1, "enum", "Hold", false, 1, TW_LABELS(kHoldModeLabels)},
    {"roomSize", "Size", 0, 0, 1, "enum", "Machine", false, 1, TW_LABELS(kRoomSizeLabels), 0, TW_SHOWN(kShownRoom)},
    {"hallSize", "Size", 0, 0, 1, "enum", "Machine", false, 1, TW_LABELS(kHallSizeLabels), 0, TW_SHOWN(kShownHall)},
    {"midEq", "Mid EQ", 0.5, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownHall)},
    {"plateSize", "Size", 1, 0, 1, "enum", "Machine", false, 1, TW_LABELS(kPlateSizeLabels), 0, TW_SHOWN(kShownPlate)},
    {"dwell", "Dwell", 1, 0, 3, "enum", "Machine", false, 1, TW_LABELS(kDwellLabels), 0, TW_SHOWN(kShownSpring)},
    {"springs", "Springs", 1, 0, 2, "enum", "Machine", false, 1, TW_LABELS(kSpringsLabels), 0, TW_SHOWN(kShownSpring)},
    {"riseTime", "Rise Time", 0.6, 0.08, 4, "s", "Machine", false, 0, nullptr, 0, 1, TW_SHOWN(kShownSwell)},
    {"swellMode", "Swell", 0, 0, 1, "enum", "Machine", false, 1, TW_LABELS(kSwellLabels), 0, TW_SHOWN(kShownSwell)},
    {"bloomLength", "Length", 0.3, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownBloom)},
    {"bloomFeedback", "Feedback", 0.1, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownBloom)},
    {"diffusion", "Diffusion", 0.6, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownDiffusion)},
    {"vowel", "Vowel", 0, 0, 6, "enum", "Machine", false, 1, TW_LABELS(kVowelLabels), 0, TW_SHOWN(kShownChoir)},
    {"resonance", "Resonance", 1, 0, 2, "enum", "Machine", false, 1, TW_LABELS(kResonanceLabels), 0, TW_SHOWN(kShownChoir)},
    {"shimmerMode", "Mode", 1, 0, 2, "enum", "Machine", false, 1, TW_LABELS(kShimmerModeLabels), 0, TW_SHOWN(kShownShimmer)},
    {"shift1", "Shift 1", 25, 0, 27, "enum", "Machine", false, 1, TW_LABELS(kShift1Labels), 0, TW_SHOWN(kShownShimmer)},
    {"shift2", "Shift 2", 0, 0, 28, "enum", "Machine", false, 1, TW_LABELS(kShift2Labels), 0, TW_SHOWN(kShownShimmer)},
    {"shimmerAmount", "Amount", 0.6, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownShimmer)},
    {"echoTime", "Echo Time", 400, 200, 1500, "ms", "Machine", false, 0, nullptr, 0, 1, TW_SHOWN(kShownTape)},
    {"echoFeedback", "Feedback", 0.5, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownTape)},
    {"heads", "Heads", 0, 0, 2, "enum", "Machine", false, 1, TW_LABELS(kHeadsLabels), 0, TW_SHOWN(kShownTape)},
    {"spacing", "Spacing", 0, 0, 1, "enum", "Machine", false, 1, TW_LABELS(kSpacingLabels), 0, TW_SHOWN(kShownTape)},
    {"shapeTime", "Time", 800, 50, 2000, "ms", "Machine", false, 0, nullptr, 0, 1, TW_SHOWN(kShownNonlinear)},
    {"shape", "Shape", 1, 0, 5, "enum", "Machine", false, 1, TW_LABELS(kShapeLabels), 0, TW_SHOWN(kShownNonlinear)},
    {"shapeFeedback", "Feedback", 0, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownNonlinear)},
    {"lateLevel", "Late Level", 0.45, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownNonlinear)},
    {"modSpeed", "Mod Speed", 0.5, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownNonlinear)},
    {"size", "Room Size", 1, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownReflections)},
    {"roomShape", "Room Shape", 2, 0, 2, "enum", "Machine", false, 1, TW_LABELS(kRoomShapeLabels), 0, TW_SHOWN(kShownReflections)},
    {"listenerX", "Position L-R", 0.33, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownReflections)},
    {"listenerY", "Position F-B", 0, 0, 1, "amount", "Machine", false, 0, nullptr, 0, 0, TW_SHOWN(kShownReflections)},
    {"outputGain", "Output", 0, -12, 12, "dB", "Reverb", true, 0},
};
// This catches a missing or extra row but not two rows that have changed places.
static_assert(std::size(kVerbalRows) == VerbalEffect::kParamCount);

#undef TW_LABELS
#undef TW_SHOWN

int Rounded(double v) noexcept { return static_cast<int>(std::round(v)); }

// Points of the mix curve between 0.1 and 0.9 (mix, dB).
constexpr float kMixPoints[5][2] = {{0.1f, -24.0f}, {0.3f, -15.0f}, {0.5f, -10.0f}, {0.7f, -4.7f}, {0.9f, 0.0f}};

// One-pole coefficient with a time constant of ms milliseconds; 1 ms at 48 kHz gives about 0.021.
float EnvelopeCoefficient(double ms, double fs) { return static_cast<float>(1.0 - std::exp(-1000.0 / (ms * fs))); }

} // namespace

VerbalEffect::VerbalEffect() {
    for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = kVerbalRows[i].defaultValue;
}

std::span<const ParameterTableRow> VerbalEffect::ParameterTable() noexcept { return kVerbalRows; }

void VerbalEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kVerbalRows, id);
    double clean = 0.0;
    // An unknown id, a value the cleaning refuses and an unchanged value all leave the state
    // alone, so repeated automation of one value does not trigger a reconfiguration.
    if (row == kNoParameterRow || !CleanParameterValue(kVerbalRows[row], value, clean) || clean == values_[row]) return;
    values_[row] = clean;
    // The work waits for the next block, so many changes between two blocks cost a single
    // ApplySettings.
    dirty_ = true;
}

double VerbalEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kVerbalRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

// Copies the values the engines need. Positions 6, 7, 8, 15, 16 and 39 are missing on purpose:
// mix, hold, hold mode, rise time, swell mode and output gain are handled in this class.
VerbalSettings VerbalEffect::BuildSettings() const noexcept {
    const auto& v = values_;
    VerbalSettings s;
    s.machine = static_cast<int>(std::trunc(v[0]));
    s.decay = v[1];
    s.preDelay = v[2];
    s.tone = v[3];
    s.mod = v[4];
    s.lowEnd = v[5];
    s.roomSize = Rounded(v[9]);
    s.hallSize = Rounded(v[10]);
    s.midEq = v[11];
    s.plateSize = Rounded(v[12]);
    s.dwell = Rounded(v[13]);
    s.springs = Rounded(v[14]);
    s.bloomLength = v[17];
    s.bloomFeedback = v[18];
    s.diffusion = v[19];
    s.vowel = Rounded(v[20]);
    s.resonance = Rounded(v[21]);
    s.shimmerMode = Rounded(v[22]);
    s.shift1 = Rounded(v[23]);
    s.shift2 = Rounded(v[24]);
    s.shimmerAmount = v[25];
    s.echoTime = v[26];
    s.echoFeedback = v[27];
    s.heads = Rounded(v[28]);
    s.spacing = Rounded(v[29]);
    s.shapeTime = v[30];
    s.shape = Rounded(v[31]);
    s.shapeFeedback = v[32];
    s.lateLevel = v[33];
    s.modSpeed = v[34];
    s.size = v[35];
    s.roomShape = Rounded(v[36]);
    s.listenerX = v[37];
    s.listenerY = v[38];
    return s;
}

void VerbalEffect::ApplySettings(bool reset) noexcept {
    // Values set before Prepare are kept in values_ and take effect when Prepare calls this
    // itself.
    if (!prepared_) return;
    const VerbalSettings s = BuildSettings();
    if (reset) {
        engines_[active_].Configure(s, true);
        engines_[1 - active_].Configure(s, true);
    } else if (s.machine == engines_[active_].Machine() || fading_) {
        engines_[active_].Configure(s, false);
    } else {
        // The old engine keeps its tail and rings out on silence.
        fading_ = true;
        active_ = 1 - active_;
        // The engine taking over may still hold sound from its last turn, so it is cleared before
        // its settings are snapped in.
        engines_[active_].Reset();
        engines_[active_].Configure(s, true);
    }
    // Ramp increment per sample: a rise of 0.6 s at 48 kHz takes 28800 steps. The floor of 10 ms
    // bounds the step.
    rampStep_ = static_cast<float>(1.0 / (std::max(values_[kRiseTime], 0.01) * sampleRate));
    const bool hold = values_[kHold] >= 0.5;
    gains_[kMixGain].target = static_cast<float>(values_[kMix]);
    gains_[kOutputLevel].target = static_cast<float>(std::pow(10.0, values_[kOutputGain] / 20.0));
    gains_[kHoldAmount].target = hold ? 1.0f : 0.0f;
    // Only the second hold mode, Freeze, shuts the input. In Infinite new sound keeps entering the
    // held tail, and with hold off the gate is open in either mode.
    gains_[kInputGate].target = hold && values_[kHoldMode] >= 0.5 ? 0.0f : 1.0f;
    if (s.machine == static_cast<int>(VerbalMachine::kReflections)) {
        const auto x = static_cast<float>(values_[kListenerX]);
        const auto y = static_cast<float>(values_[kListenerY]);
        // Moving back lowers the dry sound by up to a quarter. The y terms below also shrink the
        // left-right difference, which is (0.6 - 1.2·x)·(1 - 0.4·y) before r. At x = 0.33, y = 0
        // the gains are about 0.80 and 0.60; at x = 0.5 they are equal.
        const float r = 1.0f - 0.25f * y;
        gains_[kDryLeft].target = r * ((1.0f - 0.6f * x) + y * (0.24f * x - 0.12f));
        gains_[kDryRight].target = r * ((0.4f + 0.6f * x) + y * (0.12f - 0.24f * x));
    } else {
        gains_[kDryLeft].target = gains_[kDryRight].target = 1.0f;
    }
    if (reset)
        for (Smoothed& g : gains_) g.current = g.target;
}

// Returns the wet gain and sets the dry gain. Up to 0.9 the dry sound stays at full level while
// the wet rises; above that the wet stays at 1 and the dry falls to zero.
float VerbalEffect::MixCurve(float m, float& dryFactor) noexcept {
    dryFactor = 1.0f;
    if (m > 0.9f) {
        // A mix of 0.95 halves the dry sound. The fmax stops rounding near 1 from turning the gain
        // slightly negative and inverting the signal.
        dryFactor = std::fmax(0.0f, 10.0f - 10.0f * m);
        return 1.0f;
    }
    if (m == 0.9f) return 1.0f;
    if (m <= 0.0f) return 0.0f;
    // A straight line to silence, because a dB scale never gets there. At 0.1 it reaches 0.0631,
    // the same as the -24 dB of the first point, so the curve has no step.
    if (m < 0.1f) return m * 0.630957246f;
    int k = 0;
    while (k < 3 && m >= kMixPoints[k + 1][0]) ++k;
    // Interpolation is linear in dB. A mix of 0.35 falls in the second segment with t = 0.25,
    // giving -13.75 dB or a gain of about 0.205.
    const float t = (m - kMixPoints[k][0]) / (kMixPoints[k + 1][0] - kMixPoints[k][0]);
    const float db = kMixPoints[k][1] + t * (kMixPoints[k + 1][1] - kMixPoints[k][1]);
    return std::pow(10.0f, db / 20.0f);
}

void VerbalEffect::Prepare(double rate, int maxBlock) {
    // Written as a negation so that a NaN rate is rejected too. A refused call leaves the earlier
    // setup as it was.
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    for (VerbalEngine& e : engines_) e.Prepare(rate);
    fastAttack_ = EnvelopeCoefficient(1.0, rate);
    fastRelease_ = EnvelopeCoefficient(25.0, rate);
    slowAttack_ = EnvelopeCoefficient(40.0, rate);
    slowRelease_ = EnvelopeCoefficient(400.0, rate);
    const double fs1 = std::max(rate, 1.0);
    const auto k20 = static_cast<float>(1.0 - std::exp(-50.0 / fs1));
    const auto k30 = static_cast<float>(1.0 - std::exp(-33.333 / fs1));
    // One entry per gain in index order, with time constants of 20 ms for k20 and 30 ms for k30.
    // Reordering the gain indices means reordering this list.
    const float coefficients[kGainCount] = {k20, k20, k30, k20, k30, k30};
    for (int i = 0; i < kGainCount; ++i) gains_[i].coefficient = coefficients[i];
    fast_ = slow_ = 0.0f;
    holdOff_ = 0;
    ramp_ = 1.0f;
    // This has to be set before ApplySettings, which returns at once on an unprepared effect.
    // Clearing dirty_ is right because that call takes in every pending value.
    prepared_ = true;
    dirty_ = false;
    ApplySettings(true);
    Reset();
}

void VerbalEffect::Reset() {
    for (VerbalEngine& e : engines_) e.Reset();
    fast_ = slow_ = 0.0f;
    holdOff_ = 0;
    fading_ = false;
    // A ramp of 1 is fully open, so the swell machine passes sound at once until an onset restarts
    // it.
    ramp_ = 1.0f;
    for (Smoothed& g : gains_) g.current = g.target;
    transport_.Forget();
}

void VerbalEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    // No more than the prepared block size is handled; samples beyond it in a longer call are not
    // written.
    const int n = std::min(numSamples, maxBlockSize);
    if (!prepared_) {
        CopyStereoBlock(inputs, outputs, n);
        return;
    }
    if (PassWhileBypassed(enabled, pendingReset_, inputs, outputs, n, [this] { Reset(); })) return;
    ScopedFlushDenormals noDenormals;
    // Must run before the two references below are taken, since applying settings can swap which
    // engine is active.
    if (dirty_) {
        dirty_ = false;
        ApplySettings(false);
    }
    VerbalEngine& active = engines_[active_];
    VerbalEngine& other = engines_[1 - active_];
    // Both engines are moved, so that one still ringing out keeps in step with the active one.
    if (std::int64_t at = 0; transport_.Begin(n, at))
        for (VerbalEngine& e : engines_) e.Seek(at);
    constexpr int kChoir = static_cast<int>(VerbalMachine::kChoir);
    if (active.Machine() == kChoir) active.UpdateChoirFormants(n);
    if (fading_ && other.Machine() == kChoir) other.UpdateChoirFormants(n);

    const bool swell = active.Machine() == static_cast<int>(VerbalMachine::kSwell);
    const bool dryMode = values_[kSwellMode] >= 0.5;
    const int holdOffLength = static_cast<int>(std::trunc(0.06 * sampleRate));
    // Loudest sample of the old engine in this block, used after the loop to decide whether its
    // tail is over.
    float fadingPeak = 0.0f;

    for (int i = 0; i < n; ++i) {
        // Both inputs are read before either output is written, which lets an output share its
        // buffer with an input.
        const float left = DryInput(inputs, 0, i);
        const float right = DryInput(inputs, 1, i);
        for (Smoothed& g : gains_) {
            g.current += g.coefficient * (g.target - g.current);
            // Single precision stalls a glide towards 1 about 1e-4 short: a hold would
            // never fully hold. Land on the target instead.
            if (std::fabs(g.target - g.current) < 1e-4f) g.current = g.target;
        }

        float a = 1.0f, b = 1.0f;
        if (swell) {
            const float x = std::fabs(0.5f * (left + right));
            // Two followers track the mono level, one rising in 1 ms and falling in 25 ms, the
            // other in 40 and 400 ms. A sudden attack lifts the fast one well ahead of the slow
            // one, whereas a steady tone brings them together.
            fast_ = FlushVoiceState(fast_ + (x > fast_ ? fastAttack_ : fastRelease_) * (x - fast_));
            slow_ = FlushVoiceState(slow_ + (x > slow_ ? slowAttack_ : slowRelease_) * (x - slow_));
            if (holdOff_ > 0) {
                --holdOff_;
            } else if (fast_ > 2.8f * slow_ + 0.0001f && fast_ > 0.003f) {
                ramp_ = 0.0f;
                holdOff_ = holdOffLength;
            }
            ramp_ = std::fmin(1.0f, ramp_ + rampStep_);
            // Smoothstep, flat at both ends so the swell starts and lands without a corner: a ramp
            // of 0.25 gives 0.156 and 0.5 gives 0.5.
            const float s = (3.0f - 2.0f * ramp_) * ramp_ * ramp_;
            // In the Dry mode the ramp scales the input, hence both the dry sound and what feeds
            // the reverb. In the Wet mode it scales only the reverb's output.
            if (dryMode)
                a = s;
            else
                b = s;
        }

        float wetL = 0.0f, wetR = 0.0f;
        active.ProcessSample(a * left, a * right, gains_[kInputGate].current, gains_[kHoldAmount].current, wetL, wetR);
        if (fading_) {
            float fl = 0.0f, fr = 0.0f;
            // Silence with the gate shut and no hold lets the old tail decay even if it was being
            // held when the machine changed.
            other.ProcessSample(0.0f, 0.0f, 0.0f, 0.0f, fl, fr);
            wetL += fl;
            wetR += fr;
            fadingPeak = std::fmax(fadingPeak, std::fabs(fl) + std::fabs(fr));
        }

        // The curve costs a power; the mix only moves while it glides.
        if (gains_[kMixGain].current != curveMix_) {
            curveMix_ = gains_[kMixGain].current;
            curveWet_ = MixCurve(curveMix_, curveDry_);
        }
        const float dry = a * curveDry_;
        // Output gain belongs to the wet path alone, so it shifts the balance against the dry
        // sound as well as the level.
        const float wet = curveWet_ * b * gains_[kOutputLevel].current;
        if (outputs[0] != nullptr) outputs[0][i] = gains_[kDryLeft].current * dry * left + wet * wetL;
        if (outputs[1] != nullptr) outputs[1][i] = gains_[kDryRight].current * dry * right + wet * wetR;
    }

    // The old engine is retired only when its block peak and its internal levels are all below
    // 1e-6, about -120 dB. A NaN level fails the comparison, so fading_ stays set and the next
    // check still covers that engine.
    if (fading_ && fadingPeak < 1e-6f && other.OutputLevel() + other.TankOutputLevel() < 1e-6f) fading_ = false;
    const bool broken = !std::isfinite(active.OutputLevel()) || !std::isfinite(active.TankOutputLevel()) ||
                        (fading_ && (!std::isfinite(other.OutputLevel()) || !std::isfinite(other.TankOutputLevel())));
    // A NaN or infinity inside a feedback loop would circulate for good, so both engines are
    // cleared. This comes after the block is written and helps from the next one on.
    if (broken) Reset();
}

} // namespace tonewell
