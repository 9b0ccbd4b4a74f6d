/*
 * Turns each incoming block into a gated, pitch-shifted arpeggio over the dry signal, and holds
 * the parameter table, presets and registration for it. SetParameter stores values and, where
 * needed, rebuilds the interval sequence or the step increment that Process reads. Process then
 * runs per sample: trigger, envelope, shifter, wet fade, mix, and last the step clock, which picks
 * the next interval and hands it to the shifter through Retune. A transport start or jump and an
 * opening pitch trigger both move the sequence by resetting the same step phase, index and
 * interval. Prepare has to run before audio is altered; until then Process copies input to output.
 */
#include "effects/fx/synth/AutoArpEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Indexed by the stepRate value, so the order must match the beat table in StepBeats.
const char* const kStepRateLabels[] = {"1/4 Note",    "1/8 Note",     "1/16 Note",   "1/32 Note",
                                       "1/8 Triplet", "1/16 Triplet", "1/32 Triplet"};
const char* const kPatternLabels[] = {"Major Triad", "Minor Triad", "Power Chord", "Octaves", "Custom", "Random"};
const char* const kDirectionLabels[] = {"Up", "Down", "Up-Down"};
// numSteps runs from 2 to 8, so the first label stands for the value 2, not 0.
const char* const kStepCountLabels[] = {"2", "3", "4", "5", "6", "7", "8"};
const char* const kPitchModeLabels[] = {"Always", "Above", "Below"};

// Positions in kRows, which SetParameter switches on. The gap after kStep0 leaves room for the
// eight step rows, 7 to 14, putting kPitchModeRow at 15 and kMix at 17.
enum Row : std::size_t {
    kStepRate,
    kPatternRow,
    kDirectionRow,
    kNumSteps,
    kGate,
    kAttack,
    kRelease,
    kStep0,
    kPitchModeRow = kStep0 + 8,
    kPitchThreshold,
    kMix,
};

const ParameterTableRow kRows[] = {
    {"stepRate", "Step Rate", 1, 0, 6, "enum", "timing", false, 1, kStepRateLabels, 7},
    {"pattern", "Pattern", 0, 0, 5, "enum", "pattern", false, 1, kPatternLabels, 6},
    {"direction", "Direction", 0, 0, 2, "enum", "pattern", false, 1, kDirectionLabels, 3},
    {"numSteps", "Steps", 4, 2, 8, "enum", "pattern", false, 1, kStepCountLabels, 7},
    {"gate", "Gate", 0.8, 0.05, 1, "", "envelope", false, 0},
    {"attack", "Attack", 0.05, 0, 0.5, "", "envelope", false, 0},
    {"release", "Release", 0.08, 0, 0.5, "", "envelope", false, 0},
    {"step0", "Step 1", 0, -24, 24, "st", "steps", true, 1},
    {"step1", "Step 2", 4, -24, 24, "st", "steps", true, 1},
    {"step2", "Step 3", 7, -24, 24, "st", "steps", true, 1},
    {"step3", "Step 4", 12, -24, 24, "st", "steps", true, 1},
    {"step4", "Step 5", 0, -24, 24, "st", "steps", true, 1},
    {"step5", "Step 6", 0, -24, 24, "st", "steps", true, 1},
    {"step6", "Step 7", 0, -24, 24, "st", "steps", true, 1},
    {"step7", "Step 8", 0, -24, 24, "st", "steps", true, 1},
    {"pitchMode", "Pitch Trigger", 0, 0, 2, "enum", "trigger", false, 1, kPitchModeLabels, 3},
    {"pitchThreshold", "Pitch", 330, 50, 2000, "Hz", "trigger", false, 0},
    {"mix", "Mix", 0.8, 0, 1, "", "", false, 0},
};
// Checks the number of rows only. Swapping two rows still compiles but sends their values to the
// wrong members, so kRows and Row must be changed together.
static_assert(std::size(kRows) == AutoArpEffect::kParameterCount);

// The pitch trigger belongs to the player's playing, not to a pattern: no preset sets it.
const FactoryPresetRecord kPresets[] = {
    {"major-arp", "Major Arp", {}},
    {"minor-up-down",
     "Minor Up-Down",
     {{"stepRate", 4}, {"pattern", 1}, {"direction", 2}, {"gate", 0.7}, {"attack", 0.1}, {"release", 0.1},
      {"step1", 3}}},
    {"power-fifths",
     "Power Fifths",
     {{"stepRate", 4}, {"pattern", 2}, {"direction", 1}, {"numSteps", 3}, {"gate", 0.55}, {"attack", 0.1},
      {"release", 0.1}, {"step1", 7}, {"step2", 12}, {"step3", 0}, {"mix", 0.9}}},
    {"octave-bounce",
     "Octave Bounce",
     {{"pattern", 4}, {"gate", 0.6}, {"attack", 0.1}, {"release", 0.1}, {"step0", -12}, {"step1", 0}, {"step2", 12},
      {"step3", 0}}},
    {"sus4-arp", "Sus4 Arp", {{"pattern", 4}, {"gate", 0.85}, {"attack", 0.1}, {"release", 0.15}, {"step1", 5}}},
    {"minor-seventh",
     "Minor 7th",
     {{"pattern", 4}, {"numSteps", 8}, {"gate", 0.75}, {"attack", 0.1}, {"release", 0.12}, {"step0", 0},
      {"step1", 3}, {"step2", 7}, {"step3", 10}, {"step4", 12}, {"step5", 10}, {"step6", 7}, {"step7", 3}}},
    {"fifths-ladder",
     "Fifths Ladder",
     {{"pattern", 4}, {"direction", 1}, {"gate", 0.65}, {"attack", 0.1}, {"release", 0.1}, {"step0", -12},
      {"step1", -5}, {"step2", 0}, {"step3", 7}}},
    {"octave-swells",
     "Octave Swells",
     {{"stepRate", 0}, {"pattern", 3}, {"numSteps", 2}, {"gate", 0.85}, {"attack", 0.3}, {"release", 0.15},
      {"step1", 12}, {"step2", 0}, {"step3", 0}, {"mix", 0.6}}},
};

// Semitone offsets of the fixed patterns. They are copied whole, so numSteps has no effect on
// them; it only counts for Custom and Random.
constexpr int kMajorTriadSteps[] = {0, 4, 7, 12};
constexpr int kMinorTriadSteps[] = {0, 3, 7, 12};
constexpr int kPowerChordSteps[] = {0, 7, 12};
constexpr int kOctaveSteps[] = {0, 12};

// Shared by Prepare and FollowTransport, so random patterns repeat from one run to the next.
constexpr std::uint32_t kPrepareSeed = 10793445u;
// A window whose mean power is below this (−50.5 dB) holds no note worth following.
constexpr double kTriggerEnergyFloor = 9e-6;

// "step0".."step7" → 0..7; −1 for anything else.
int StepNumber(std::string_view id) noexcept {
    // The exact length keeps "stepRate" and "step" out, and the digit range rejects "step8".
    if (id.size() != 5 || id.substr(0, 4) != "step" || id[4] < '0' || id[4] > '7') return -1;
    return id[4] - '0';
}

} // namespace

// Fills the sequence at once, so its length is at least 1 and entry 0 is valid even before
// Prepare.
AutoArpEffect::AutoArpEffect() { RebuildPattern(); }

std::span<const ParameterTableRow> AutoArpEffect::ParameterTable() noexcept { return kRows; }

double AutoArpEffect::StepBeats(int stepRate) noexcept {
    // Triplet steps divide a beat by three, six or twelve: three 1/8 triplets of 1/3 beat fill one
    // quarter note.
    constexpr double kBeats[] = {1.0, 0.5, 0.25, 0.125, 1.0 / 3.0, 1.0 / 6.0, 1.0 / 12.0};
    return kBeats[std::clamp(stepRate, 0, 6)];
}

void AutoArpEffect::UpdateStepIncrement() noexcept {
    // Samples per step: at 120 bpm, 1/8 notes and 48 kHz, 60 / 120 × 0.5 × 48000 = 12000, so the
    // phase grows by 1/12000 per sample. The floor of one sample keeps the increment at 1 or less,
    // so a sample never crosses more than one step boundary.
    const double samples = 60.0 / std::max(tempo_, 1.0) * StepBeats(stepRate_) * std::max(sampleRate, 1.0);
    stepIncrement_ = 1.0 / std::max(samples, 1.0);
}

void AutoArpEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "bpm") {
        tempo_ = std::clamp(value, 30.0, 300.0);
        UpdateStepIncrement();
        return;
    }
    const std::size_t row = FindParameterRow(kRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, clean)) return;
    const int whole = static_cast<int>(std::lround(clean));
    switch (row) {
    case kStepRate:
        stepRate_ = whole;
        UpdateStepIncrement();
        return;
    case kPatternRow:
        pattern_ = whole;
        RebuildPattern();
        return;
    case kDirectionRow:
        direction_ = whole;
        RebuildPattern();
        return;
    case kNumSteps:
        numSteps_ = whole;
        RebuildPattern();
        return;
    case kGate:
        gate_ = static_cast<float>(clean);
        return;
    case kAttack:
        attack_ = static_cast<float>(clean);
        return;
    case kRelease:
        release_ = static_cast<float>(clean);
        return;
    case kPitchModeRow:
        // Sending the same mode again leaves a running trigger alone; only a real change arms the
        // reset, which Process carries out.
        if (whole != pitchMode_) {
            pitchMode_ = whole;
            // A trigger that starts listening begins with a clean slate.
            triggerArmed_ = true;
        }
        return;
    case kPitchThreshold:
        pitchThreshold_ = clean;
        return;
    case kMix:
        mix_ = clean;
        return;
    default:
        // Only the step rows reach this point, so the subtraction gives 0 to 7: row 10, "step3",
        // lands in steps_[3]. Under another pattern the value is just stored and is heard once
        // Custom is chosen.
        steps_[row - kStep0] = whole;
        if (pattern_ == kCustom) RebuildPattern();
        return;
    }
}

double AutoArpEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_;
    if (const int step = StepNumber(id); step >= 0) return steps_[static_cast<std::size_t>(step)];
    if (id == "stepRate") return stepRate_;
    if (id == "numSteps") return numSteps_;
    if (id == "pattern") return pattern_;
    if (id == "direction") return direction_;
    if (id == "pitchMode") return pitchMode_;
    if (id == "gate") return gate_;
    if (id == "attack") return attack_;
    if (id == "release") return release_;
    if (id == "mix") return mix_;
    if (id == "pitchThreshold") return pitchThreshold_;
    return 0.0;
}

std::vector<FactoryPreset> AutoArpEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets, {"pitchMode", "pitchThreshold"});
}

// ---- sequence -------------------------------------------------------------------------

void AutoArpEffect::Retune(int interval) noexcept {
    // A rest keeps the previous target, so the shifted path holds its pitch while Process fades it
    // out.
    if (interval == 0) return;
    shifter_.targetSemitones = interval;
    shifter_.glide = false;
}

void AutoArpEffect::RebuildPattern() noexcept {
    // Random sets both flags: each step then draws its position as well as a fresh interval.
    randomOrder_ = randomValues_ = pattern_ == kRandom;
    int values[8] = {};
    int count = 0;
    const auto copy = [&](std::span<const int> row) {
        for (const int v : row) values[count++] = v;
    };
    switch (pattern_) {
    case kRandom:
        // The remainder is 0 to 24, so the interval lies in −12 to 12: a draw of 37 leaves 12 and
        // gives 0.
        for (; count < std::min(numSteps_, 8); ++count) values[count] = static_cast<int>(random_() % 25u) - 12;
        break;
    case kCustom:
        for (; count < std::min(numSteps_, 8); ++count) values[count] = steps_[static_cast<std::size_t>(count)];
        break;
    case kMinorTriad:
        copy(kMinorTriadSteps);
        break;
    case kPowerChord:
        copy(kPowerChordSteps);
        break;
    case kOctaves:
        copy(kOctaveSteps);
        break;
    default:
        copy(kMajorTriadSteps);
        break;
    }
    length_ = 0;
    // Random ignores the direction, since its order is drawn step by step.
    if (pattern_ != kRandom && direction_ == kDown) {
        for (int i = count - 1; i >= 0; --i) sequence_[static_cast<std::size_t>(length_++)] = values[i];
    } else {
        // Up-Down adds the inner values in reverse: 0 4 7 12 becomes 0 4 7 12 7 4. Eight values
        // give 14 entries, exactly kMaxSequence, while two values have no inner ones and stay 0
        // 12.
        for (int i = 0; i < count; ++i) sequence_[static_cast<std::size_t>(length_++)] = values[i];
        if (pattern_ != kRandom && direction_ == kUpDown)
            for (int i = count - 2; i >= 1; --i) sequence_[static_cast<std::size_t>(length_++)] = values[i];
    }
    // The step index is taken modulo this length, so it must never be zero.
    if (length_ == 0) sequence_[static_cast<std::size_t>(length_++)] = 0;
    // Wraps the position instead of restarting, so an edit while playing keeps the step phase:
    // index 5 in a new sequence of 4 becomes 1.
    stepIndex_ %= length_;
    currentInterval_ = sequence_[static_cast<std::size_t>(stepIndex_)];
    Retune(currentInterval_);
}

void AutoArpEffect::FollowTransport(std::int64_t position) noexcept {
    const std::int64_t steps = TransportFollower::WholeCycles(0.0, stepIncrement_, position);
    stepPhase_ = TransportFollower::Cycles(0.0, stepIncrement_, position);
    const std::int64_t length = std::max(length_, 1);
    // C++ remainders keep the sign, so the second modulo brings positions before zero into range:
    // step −1 of 4 becomes 3.
    stepIndex_ = static_cast<int>(((steps % length) + length) % length);
    if (randomOrder_ || randomValues_) {
        // A random pattern cannot be played forward from 0 in a block: it draws afresh
        // from the step's own seed, so each position plays the same draws.
        random_.seed(kPrepareSeed + static_cast<std::uint32_t>(steps));
        // Draws index first, then interval, in the same order as the step clock in Process.
        if (randomOrder_) stepIndex_ = static_cast<int>(random_() % static_cast<std::uint32_t>(length_));
        if (randomValues_) sequence_[static_cast<std::size_t>(stepIndex_)] = static_cast<int>(random_() % 25u) - 12;
    }
    currentInterval_ = sequence_[static_cast<std::size_t>(stepIndex_)];
    // The voice starts on the step afresh, fading in as it does after Reset.
    shifter_.Reset();
    // With the path marked inactive, the next non-zero step makes Process call JumpTo and fade in
    // from zero.
    wetFade_ = 0.0f;
    wetActive_ = false;
    Retune(currentInterval_);
}

void AutoArpEffect::RestartSequence() noexcept {
    stepPhase_ = 0.0;
    stepIndex_ = 0;
    currentInterval_ = sequence_[0];
    Retune(currentInterval_);
}

// ---- lifecycle ------------------------------------------------------------------------

void AutoArpEffect::Prepare(double rate, int block) {
    // Written as a negation so that a NaN rate is refused too. A refused call leaves the earlier
    // setup untouched.
    if (!(rate > 0.0) || block <= 0) return;
    sampleRate = rate;
    maxBlockSize = block;
    shifter_.Prepare(rate);
    // Wet fade per sample for a 5 ms ramp: 240 samples at 48 kHz.
    wetStep_ = static_cast<float>(1.0 / std::max(0.005 * rate, 1.0));
    mixGlide_.SetLength(GlideSamples(0.01, rate));
    mixPrimed_ = false;
    prepared_ = true;
    // Must come before RebuildPattern, which draws from this generator when the pattern is Random.
    random_.seed(kPrepareSeed);
    detector_.Prepare(rate);
    // About 42.7 ms, which is 2048 samples at 48 kHz.
    windowLength_ = std::max(static_cast<int>(std::lround(0.042666666666666665 * rate)), 1);
    triggerArmed_ = true;
    RebuildPattern();
    UpdateStepIncrement();
    // Runs last because it needs the prepared shifter and detector and takes its interval from the
    // rebuilt sequence.
    Reset();
}

void AutoArpEffect::ResetTrigger() noexcept {
    triggerOpen_ = pitchMode_ == kAlways;
    windowEnergy_ = 0.0;
    windowCounter_ = 0;
    lastHz_ = heldHz_ = smoothedHz_ = 0.0;
    decisionCount_ = 0;
    detector_.Reset();
    // Read after the detector's reset, so that the reset itself is not mistaken for a new
    // analysis.
    lastResultCount_ = detector_.AnalysisCount();
}

void AutoArpEffect::Reset() {
    // Makes the next block start directly at the set mix rather than glide to it.
    mixPrimed_ = false;
    stepPhase_ = 0.0;
    stepIndex_ = 0;
    // The sequence and the random generator are kept; only the position in the sequence goes back
    // to the start.
    currentInterval_ = sequence_[0];
    if (prepared_) shifter_.Reset();
    wetFade_ = 0.0f;
    wetActive_ = false;
    ResetTrigger();
    transport_.Forget();
}

void AutoArpEffect::RunTrigger(float sample) noexcept {
    detector_.PushSample(sample);
    windowEnergy_ += static_cast<double>(sample) * sample;
    // A changed count marks a new analysis. An invalid one leaves lastHz_ at the last good pitch,
    // which the window's end then uses.
    if (detector_.AnalysisCount() != lastResultCount_) {
        lastResultCount_ = detector_.AnalysisCount();
        if (detector_.Valid() && detector_.LastPitch() > 0.0) lastHz_ = detector_.LastPitch();
    }
    if (++windowCounter_ < windowLength_) return;

    // Compares the summed energy with floor × length, which equals testing the mean power without
    // a division.
    if (windowEnergy_ >= kTriggerEnergyFloor * windowLength_) {
        heldHz_ = lastHz_;
        // A steady 440 Hz note starting from 0 smooths to 264, 369.6 and 411.8 Hz. In Above mode
        // at 330 Hz the second and third windows count, so the sequence starts at the end of the
        // third.
        smoothedHz_ = heldHz_ > 0.0 ? 0.4 * smoothedHz_ + 0.6 * heldHz_ : 0.8 * smoothedHz_;
    } else {
        heldHz_ = 0.0;
        smoothedHz_ *= 0.8;
    }
    // The 20 Hz limit keeps silence from passing as a low note in Below mode. A smoothed 200 Hz
    // decays by 0.8 per quiet window, reaching 21.5 after ten and 17.2 after eleven, where the
    // windows begin to count as off.
    const bool on = pitchMode_ == kAbove ? smoothedHz_ > pitchThreshold_
                                         : smoothedHz_ > 20.0 && smoothedHz_ < pitchThreshold_;
    if (on) {
        // The counter holds the current run: positive for windows in a row that match, negative
        // for those that do not. A match after −3 goes straight to 1.
        decisionCount_ = std::max(1, decisionCount_ + 1);
        // Restarts only when the trigger was closed, so a held note does not keep jumping back to
        // the first step.
        if (decisionCount_ > 1 && !triggerOpen_) {
            RestartSequence();
            triggerOpen_ = true;
        }
    } else {
        decisionCount_ = decisionCount_ < 0 ? decisionCount_ - 1 : -1;
        // Short dropouts are bridged: a single matching window among the misses starts this count
        // over.
        if (decisionCount_ <= -5) triggerOpen_ = false;
    }
    windowEnergy_ = 0.0;
    windowCounter_ = 0;
}

float AutoArpEffect::StepEnvelope(double p) const noexcept {
    const double a = attack_, g = gate_;
    // The release must fit in what the gate leaves of the step: gate 0.95 with release 0.08 gets
    // only 0.05.
    const double r = std::min(std::max(1.0 - g, 0.0), static_cast<double>(release_));
    // With an attack of 0 this test fails for every phase from 0 up, so the division by zero is
    // never reached.
    if (p < a) return static_cast<float>(p / a);
    if (p < g) return 1.0f;
    // With gate 0.8 and release 0.08, phase 0.84 gives 0.5 and the level is 0 from 0.88 to the end
    // of the step.
    if (r > 0.0 && p < g + r) return static_cast<float>(1.0 - (p - g) / r);
    return 0.0f;
}

void AutoArpEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0) return;
    const float* inLeft = inputs[0];
    const float* inRight = inputs[1];
    float* outLeft = outputs[0];
    float* outRight = outputs[1];
    if (!prepared_) {
        for (int i = 0; i < numSamples; ++i) {
            if (outLeft != nullptr) outLeft[i] = inLeft != nullptr ? inLeft[i] : 0.0f;
            if (outRight != nullptr) outRight[i] = inRight != nullptr ? inRight[i] : 0.0f;
        }
        return;
    }
    const ScopedFlushDenormals flush;
    // The trigger listens to the left input alone. Without that input it is not run and keeps its
    // last open or closed state.
    const bool trigger = pitchMode_ != kAlways && inLeft != nullptr;
    // An armed reset waits here while the mode is Always and takes effect in the first block that
    // listens again.
    if (trigger && triggerArmed_) {
        ResetTrigger();
        triggerArmed_ = false;
    }
    mixGlide_.Aim(mix_);
    if (!mixPrimed_) {
        mixGlide_.Jump(mix_);
        mixPrimed_ = true;
    }
    // Begin stands first in the condition, so it is called on every block, even when a pitch
    // trigger makes the position irrelevant.
    if (std::int64_t at = 0; transport_.Begin(numSamples, at) && pitchMode_ == kAlways) FollowTransport(at);

    for (int i = 0; i < numSamples; ++i) {
        const auto mix = static_cast<float>(mixGlide_.Next());
        float xl = inLeft != nullptr ? inLeft[i] : 0.0f;
        float xr = inRight != nullptr ? inRight[i] : 0.0f;
        // A NaN or infinity would otherwise enter the shifter's history and the trigger's energy
        // sum, and outlast this sample.
        if (!std::isfinite(xl)) xl = 0.0f;
        if (!std::isfinite(xr)) xr = 0.0f;
        if (trigger) RunTrigger(xl);

        // While the trigger is closed the dry signal passes at full level, whatever the mix, and
        // the step clock stands still. RunTrigger comes first, so the sample that opens the
        // trigger already plays step one.
        if (pitchMode_ != kAlways && !triggerOpen_) {
            wetFade_ = 0.0f;
            wetActive_ = false;
            // Keeps the history filled, so that JumpTo has recent material to search as soon as
            // the trigger opens.
            shifter_.PushInput(xl, xr);
            if (outLeft != nullptr) outLeft[i] = xl;
            if (outRight != nullptr) outRight[i] = xr;
            continue;
        }

        const float envelope = StepEnvelope(stepPhase_);
        shifter_.PushInput(xl, xr);
        // Entered only from an idle path, whose fade is 0, so the head can jump unheard. Between
        // two non-zero steps the path stays active and Retune alone changes the pitch.
        if (currentInterval_ != 0 && !wetActive_) {
            shifter_.JumpTo(currentInterval_);
            wetActive_ = true;
        }
        float yl = xl, yr = xr;
        if (wetActive_) {
            float wl = 0.0f, wr = 0.0f;
            shifter_.Process(wl, wr);
            // A linear blend from the unshifted input to the shifted one, which hides the start
            // and end of the shifted path.
            yl = xl + wetFade_ * (wl - xl);
            yr = xr + wetFade_ * (wr - xr);
            if (currentInterval_ != 0) {
                wetFade_ = std::min(wetFade_ + wetStep_, 1.0f);
            } else {
                wetFade_ = std::max(wetFade_ - wetStep_, 0.0f);
                // Once faded out, the shifter is no longer read, and the next non-zero step enters
                // through JumpTo again.
                if (wetFade_ <= 0.0f) wetActive_ = false;
            }
        }
        // The envelope shapes only the mix share, so at mix 0.8 the dry signal stays at 0.2
        // between gates. Unshifted steps are gated as well.
        if (outLeft != nullptr) outLeft[i] = yl * envelope * mix + xl * (1.0f - mix);
        if (outRight != nullptr) outRight[i] = yr * envelope * mix + xr * (1.0f - mix);

        stepPhase_ += stepIncrement_;
        if (stepPhase_ >= 1.0) {
            // Keeps the fraction beyond the boundary, so step lengths that are not whole samples
            // do not drift against the tempo.
            stepPhase_ -= std::floor(stepPhase_);
            // The modulo relies on length_ being at least 1, which RebuildPattern ensures.
            stepIndex_ = randomOrder_ ? static_cast<int>(random_() % static_cast<std::uint32_t>(length_))
                                      : (stepIndex_ + 1) % length_;
            if (randomValues_)
                sequence_[static_cast<std::size_t>(stepIndex_)] = static_cast<int>(random_() % 25u) - 12;
            currentInterval_ = sequence_[static_cast<std::size_t>(stepIndex_)];
            Retune(currentInterval_);
        }
    }
}

// ---- registration ---------------------------------------------------------------------

EffectTypeDescriptor MakeAutoArpTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = AutoArpEffect::kUuid;
    d.name = "Auto Arpeggiator";
    d.category = "modulation";
    d.description =
        "BPM-synced rhythmic arpeggiator. Cycles through interval patterns by pitch-shifting the signal each step.";
    d.receivesTempo = true;
    d.typeIds = {AutoArpEffect::kTypeId};
    d.parameters = CollectParameterDescriptors(kRows);
    // Built from d.parameters, so the line above has to fill them first.
    d.presets = AutoArpEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterAutoArpEffect() {
    const EffectTypeDescriptor d = MakeAutoArpTypeDescriptor();
    // The factory makes a new effect on each call, so instances share no playing state.
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new AutoArpEffect()); });
}

} // namespace tonewell
