/*
 * Mixes up to four pitch-shifted voices with a delayed dry signal, shifting by fixed semitones or
 * by scale steps from a tracked note. Process reads the settings once per block through
 * UpdateControls. Then, sample by sample, it feeds the tracker (Scale mode), whose callbacks set
 * the held note, the mute and the restart flags before ProcessVoice renders the voices. Their sum
 * passes one stereo high-cut filter, and the dry path waits for the shifters' common latency so
 * both line up. Until Prepare has succeeded, Process passes the input through; after Reset, the
 * next block jumps to its settings instead of smoothing towards them.
 */
#include "effects/fx/pitch/HarmonizerEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchLowpass.h"
#include "effects/fx/pitch/ScaleTables.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// Label order is behaviour: UpdateControls tests index 0 for Scale here, and index 0 for Clean in
// the tracking labels below.
const char* const kModeLabels[] = {"Scale", "Fixed"};
const char* const kTrackingLabels[] = {"Clean", "Fast"};
// Same order as the kLowest frequencies in UpdateControls; change both together.
const char* const kLowestNoteLabels[] = {"E2 (standard)", "D2 (drop D)", "B1 (7-string)", "F#1 (8-string)"};
// Values count scale steps, not semitones, and start at -14, so label index = value + 14: 2 is
// "3rd Up" (index 16), -5 is "6th Down" (index 9), and an octave is 7.
const char* const kIntervalLabels[] = {
    "2 Octaves Down", "14th Down", "13th Down", "12th Down", "11th Down", "10th Down", "9th Down", "Octave Down",
    "7th Down",       "6th Down",  "5th Down",  "4th Down",  "3rd Down",  "2nd Down",  "Unison",   "2nd Up",
    "3rd Up",         "4th Up",    "5th Up",    "6th Up",    "7th Up",    "Octave Up", "9th Up",   "10th Up",
    "11th Up",        "12th Up",   "13th Up",   "14th Up",   "2 Octaves Up"};

// The seven rows of one voice, in the order of VoiceField. The voice number is pasted into the ids
// ("voice1On"); the on, interval and semitones arguments are that voice's defaults.
#define TONEWELL_HARMONY_VOICE_ROWS(n, group, on, interval, semitones)                                    \
    {"voice" #n "On", "On", on, 0, 1, "toggle", group, false, 1},                                            \
        {"voice" #n "Interval", "Interval", interval, -14, 14, "enum", group, false, 1, kIntervalLabels, 29}, \
        {"voice" #n "Semitones", "Semitones", semitones, -24, 24, "st", group, false, 1},                   \
        {"voice" #n "Level", "Level", 0, -40, 6, "dB", group, false, 0},                                     \
        {"voice" #n "Pan", "Pan", 0, -1, 1, "", group, false, 0},                                            \
        {"voice" #n "Detune", "Detune", 0, -50, 50, "cents", group, true, 0},                                \
        {"voice" #n "Delay", "Delay", 0, 0, 100, "ms", group, true, 0}

// Row order is the index scheme of the enum Row: 0 to 5 for the harmony settings, 6 to 33 for four
// voices of seven rows, 34 to 38 for the output.
const ParameterTableRow kRowsTable[] = {
    {"mode", "Mode", 0, 0, 1, "enum", "Harmony", false, 1, kModeLabels, 2},
    {"key", "Key", 0, 0, 11, "enum", "Harmony", false, 1, kKeyLabels, 12},
    {"scale", "Scale", 0, 0, 9, "enum", "Harmony", false, 1, kScaleLabels, 10},
    {"tracking", "Tracking", 0, 0, 1, "enum", "Harmony", false, 1, kTrackingLabels, 2},
    {"glide", "Glide", 0, 0, 500, "ms", "Harmony", true, 0},
    {"lowestNote", "Lowest Note", 1, 0, 3, "enum", "Harmony", true, 1, kLowestNoteLabels, 4},
    TONEWELL_HARMONY_VOICE_ROWS(1, "Voice 1", 1, 2, 4),
    TONEWELL_HARMONY_VOICE_ROWS(2, "Voice 2", 0, 4, 7),
    TONEWELL_HARMONY_VOICE_ROWS(3, "Voice 3", 0, -7, -12),
    TONEWELL_HARMONY_VOICE_ROWS(4, "Voice 4", 0, 7, 12),
    {"dry", "Dry", 1, 0, 1, "amount", "Output", false, 0},
    {"harmonyLevel", "Harmony", 0, -24, 6, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
    {"highCut", "High Cut", 20000, 1000, 20000, "Hz", "Output", false, 0, nullptr, 0, 1},
    {"humanize", "Humanize", 0, 0, 1, "amount", "Output", true, 0},
};
#undef TONEWELL_HARMONY_VOICE_ROWS
// Checks the count alone (6 + 28 + 5); swapping two rows still compiles, so keep the enums in step
// by hand.
static_assert(sizeof(kRowsTable) / sizeof(kRowsTable[0]) == HarmonizerEffect::kRows);

// kDry is set by hand to 6 + 4 * 7 = 34 to skip the voice rows. A new voice field or a new row
// ahead of the voices moves it.
enum Row : std::size_t { kMode = 0, kKey, kScale, kTracking, kGlide, kLowestNote, kDry = 34, kHarmonyLevel, kMix, kHighCut, kHumanize };
enum VoiceField : int { kOn = 0, kInterval, kSemitones, kLevel, kPan, kDetune, kDelay };

// An entry names just the values it sets. "third-up" is empty because the table's defaults already
// have voice 1 on at interval 2, in Scale mode.
const FactoryPresetRecord kPresets[] = {
    {"third-up", "3rd Up", {}},
    {"twin-leads", "Twin Leads",
     {{"scale", 1}, {"voice1Level", -2}, {"voice1Pan", 0.6}, {"voice1Detune", 4}, {"voice1Delay", 12}, {"humanize", 0.3}}},
    {"thirds-and-fifths", "Thirds and Fifths",
     {{"voice1Level", -3}, {"voice1Pan", -0.5}, {"voice2On", 1}, {"voice2Level", -4}, {"voice2Pan", 0.5}}},
    {"neo-classical", "Neo-Classical",
     {{"scale", 2}, {"voice1Level", -3}, {"voice1Pan", -0.4}, {"voice1Delay", 8}, {"voice2On", 1}, {"voice2Interval", 4},
      {"voice2Level", -5}, {"voice2Pan", 0.4}, {"voice2Delay", 15}}},
    {"country-sixths", "Country Sixths", {{"glide", 30}, {"voice1Interval", -5}, {"voice1Level", -2}}},
    {"choir", "Choir",
     {{"voice1Interval", 2}, {"voice1Level", -6}, {"voice1Pan", -0.6}, {"voice1Delay", 14}, {"voice2On", 1},
      {"voice2Level", -7}, {"voice2Pan", 0.6}, {"voice2Delay", 22}, {"voice3On", 1}, {"voice3Interval", -7},
      {"voice3Level", -8}, {"voice3Delay", 6}, {"voice4On", 1}, {"voice4Interval", 7}, {"voice4Level", -12},
      {"voice4Delay", 30}, {"highCut", 7000}, {"humanize", 0.7}}},
    {"octave-stack", "Octave Stack",
     {{"mode", 1}, {"voice1Semitones", -12}, {"voice1Level", -3}, {"voice2On", 1}, {"voice2Semitones", 12},
      {"voice2Level", -8}, {"highCut", 9000}}},
    {"power-fifths", "Power Fifths",
     {{"mode", 1}, {"voice1Semitones", 7}, {"voice1Level", -4}, {"voice2On", 1}, {"voice2Semitones", -12},
      {"voice2Level", -4}}},
    {"double-tracked", "Double Tracked",
     {{"mode", 1}, {"voice1Semitones", 0}, {"voice1Level", -2}, {"voice1Pan", 1}, {"voice1Detune", 7}, {"voice1Delay", 24},
      {"voice2On", 1}, {"voice2Semitones", 0}, {"voice2Level", -2}, {"voice2Pan", -1}, {"voice2Detune", -7},
      {"voice2Delay", 33}, {"dry", 0.8}, {"humanize", 0.5}}},
};

// Turns enum values stored as doubles into indices; halves round away from zero.
int LNearest(double x) noexcept { return static_cast<int>(std::lround(x)); }
// Linear move by at most one step that stops exactly on the target, so the gate really reaches 0,
// which ProcessVoice tests for.
float Toward(float value, float target, float step) noexcept {
    return value < target ? std::min(target, value + step) : std::max(target, value - step);
}
// Advances the state and returns it as a signed number over the full 32-bit range. A zero state
// would stay zero for good, so seeds must be non-zero.
std::int32_t XorShift(std::uint32_t& x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<std::int32_t>(x);
}
// One-pole coefficient per sample for a time constant in ms: 100 ms at 48000 Hz gives 1 -
// exp(-1/4800), about 0.00021. Zero or less gives 1, the whole way in one step, and avoids the
// division by zero.
double GlideCoefficient(double ms, double rate) noexcept { return ms > 0.0 ? 1.0 - std::exp(-1000.0 / (ms * rate)) : 1.0; }

} // namespace

HarmonizerEffect::HarmonizerEffect() : values_(kRowsTable) {}

std::span<const ParameterTableRow> HarmonizerEffect::ParameterTable() noexcept { return kRowsTable; }

std::vector<FactoryPreset> HarmonizerEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    // The key and the lowest note belong to the player's setup: presets keep them.
    return BuildFactoryPresets(parameters, kPresets, {"key", "lowestNote"});
}

std::string HarmonizerEffect::GetGroup() const { return PitchEffectGroup(); }

// A bad rate or block size returns before anything is touched, so an earlier valid setup stays in
// force.
void HarmonizerEffect::Prepare(double rate, int maxBlock) {
    if (!(rate > 0.0) || maxBlock < 1) return;
    rate_ = rate;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    maxBlock_ = maxBlock;
    tracker_.Prepare(rate, trackerMinimum_);
    tracker_.SetWindowSeconds(0.035);
    // No valid index matches -1, so the next UpdateControls looks at the lowest note again.
    lastLowestIndex_ = -1;
    // Room for the longest read: 100 ms of Delay plus up to 3 ms of humanize drift, with 12 spare
    // samples around the cubic read. Raising either range means raising 0.103.
    const int ring = std::max(static_cast<int>(std::ceil(0.103 * rate)) + 12, 16);
    for (int v = 0; v < kVoices; ++v) {
        HarmonyVoice& voice = voices_[static_cast<std::size_t>(v)];
        voice.shifter.Prepare(rate);
        voice.shifter.SetWindowSeconds(0.04);
        voice.left.Resize(ring);
        voice.right.Resize(ring);
        voice.glide.coefficient = GlideCoefficient(Value(kGlide), rate);
        voice.delay.coefficient = 1.0 - std::exp(-50.0 / rate);
        voice.delay.maxStep = 0.5;
        voice.delayAim.SetLength(GlideSamples(0.01, rate));
        voice.humanizePitch.coefficient = 1.0 - std::exp(-4.0 / rate);
        voice.humanizeDelay.coefficient = 1.0 - std::exp(-4.0 / rate);
        voice.humanizeDelay.maxStep = 0.004;
        // Different non-zero seeds (17, 7936, 15855, 23774) keep the voices from wandering in
        // step.
        voice.seed = static_cast<std::uint32_t>(v) * 7919u + 17u;
    }
    // One latency for voices of either direction: the longer, upward one.
    latency_ = voices_[0].shifter.AttackLatency(true);
    // With equal latencies the voices line up with each other and a single dry delay serves them
    // all. The shifters have to be prepared before the latency is asked for.
    for (HarmonyVoice& voice : voices_) voice.shifter.SetAttackLatency(latency_);
    dry_.Setup(latency_, 0, maxBlock);
    // Gate steps for full fades of 5, 2 and 1 ms: 1/240, 1/96 and 1/48 at 48000 Hz. The floor of
    // one sample keeps a step from exceeding 1.
    slowStep_ = static_cast<float>(1.0 / std::max(0.005 * rate, 1.0));
    mediumStep_ = static_cast<float>(1.0 / std::max(0.002 * rate, 1.0));
    fastStep_ = static_cast<float>(1.0 / std::max(0.001 * rate, 1.0));
    // 20 ms time constant, shared by the level, pan, width, dry and wet gains.
    smoothing_ = static_cast<float>(1.0 - std::exp(-50.0 / rate));
    reentryOffset_ = 0.003 * rate;
    humanizeInterval_ = std::max(LNearest(0.35 * rate), 1);
    // Has to be set before Reset, which returns at once while it is false.
    prepared_ = true;
    Reset();
}

void HarmonizerEffect::Reset() {
    if (!prepared_) return;
    tracker_.Reset();
    heldNote_ = -1;
    mute_ = false;
    dry_.Clear();
    hcL1_ = hcL2_ = hcR1_ = hcR2_ = 0.0;
    // Makes the next UpdateControls copy the targets into the smoothed gains, pans, delays and
    // filter, so nothing glides in from before the reset.
    initialised_ = false;
    for (HarmonyVoice& voice : voices_) {
        voice.shifter.Reset();
        voice.left.Clear();
        voice.right.Clear();
        voice.active = voice.restartPending = false;
        voice.restartAge = 0.0;
        voice.gate = 0.0f;
        // Back to the seed, so the random sequence repeats after each reset; the zero countdown
        // below draws new targets on the voice's first running sample.
        voice.random = voice.seed;
        voice.countdown = 0.0;
        voice.humanizeDelay.value = voice.humanizeDelay.target = 0.0;
        voice.humanizePitch.value = voice.humanizePitch.target = 0.0;
        voice.pitch = voice.glide.value;
    }
}

void HarmonizerEffect::SetParameter(const std::string& id, double value) { values_.Set(id, value); }

// Besides the table ids, "note" gives the held note (-1 for none) and "voice1Shift" to
// "voice4Shift" the shift last rendered, including detune and humanize.
double HarmonizerEffect::GetParameter(const std::string& id) const {
    if (id == "note") return heldNote_;
    if (id.size() == 11 && id.starts_with("voice") && id.ends_with("Shift") && id[5] >= '1' && id[5] <= '4')
        return voices_[static_cast<std::size_t>(id[5] - '1')].pitch;
    return values_.Get(id);
}

// Shift in semitones for one voice. In Scale mode the interval is added to the note's scale degree
// and the difference of the two row entries is taken. With a row 0 2 4 5 7 9 11, key 0 and note
// 64: r = 4, d = 2; interval 2 gives t = 4 and 7 - 4 = 3 semitones.
double HarmonizerEffect::VoiceShift(int v) const noexcept {
    const HarmonyVoice& voice = voices_[static_cast<std::size_t>(v)];
    if (!scaleMode_) return VoiceValue(v, kSemitones);
    // With no note the last target stays, so a voice fading out does not change pitch.
    if (heldNote_ < 0) return voice.glide.target;
    int r = (heldNote_ - key_) % 12;
    if (r < 0) r += 12;
    const int d = NearestScaleDegree(scale_, r);
    const int t = LNearest(VoiceValue(v, kInterval)) + d;
    // Floor, not truncation, keeps the row index in 0 to 6 for negative steps: in the example
    // above, interval -5 gives t = -3, o = -1, index 4, and 7 - 4 - 12 = -9 semitones.
    const int o = static_cast<int>(std::floor(t / 7.0));
    const ScaleDegrees& row = ScaleRow(scale_);
    return row[static_cast<std::size_t>(t - 7 * o)] - row[static_cast<std::size_t>(d)] + 12 * o;
}

void HarmonizerEffect::UpdateVoiceTargets(bool jump) noexcept {
    for (int v = 0; v < kVoices; ++v) {
        HarmonyVoice& voice = voices_[static_cast<std::size_t>(v)];
        voice.glide.target = VoiceShift(v);
        if (jump) voice.glide.value = voice.glide.target;
    }
}

// Marks enabled voices that are silent to start again from the attack, onsetAge samples ago. A
// voice still sounding is left alone, since moving its read position would be audible.
void HarmonizerEffect::ArmVoiceRestart(double onsetAge) noexcept {
    for (HarmonyVoice& voice : voices_) {
        if (voice.on && (voice.gate <= 0.0f || !voice.active)) {
            voice.restartPending = true;
            voice.restartAge = onsetAge;
        }
    }
}

// In Clean tracking an attack closes the voices while the new pitch is uncertain; OnFirstNote or
// OnSettled opens them again. In Fast tracking they keep sounding at the old shift.
void HarmonizerEffect::OnAttack() noexcept { mute_ = cleanTracking_ && heldNote_ >= 0; }

void HarmonizerEffect::OnFirstNote(int note, double onsetAge) noexcept {
    // Read before heldNote_ and mute_ are overwritten below. The targets are then jumped to, as a
    // freshly attacked note should not slide from the previous one.
    const bool restart = heldNote_ < 0 || mute_;
    heldNote_ = note;
    mute_ = false;
    UpdateVoiceTargets(true);
    if (restart) ArmVoiceRestart(onsetAge);
}

// The attack ended on the note already held: the shifts stay valid, so it lifts the mute and
// restarts the voices. Without a mute there is nothing to do.
void HarmonizerEffect::OnSettled(double onsetAge) noexcept {
    if (!mute_) return;
    mute_ = false;
    ArmVoiceRestart(onsetAge);
}

// A change without a restart: the voices glide to the new shift. If no note was held they jump,
// then open through the ordinary 5 ms start in ProcessVoice.
void HarmonizerEffect::OnNoteChange(int note) noexcept {
    const bool jump = heldNote_ < 0;
    heldNote_ = note;
    UpdateVoiceTargets(jump);
}

void HarmonizerEffect::UpdateControls(int n) noexcept {
    const bool scaleMode = LNearest(Value(kMode)) == 0;
    // The tracker gets no input in Fixed mode, so its state is stale on the way back to Scale; the
    // voices stay closed until it reports a note.
    if (scaleMode && !scaleMode_) {
        tracker_.Reset();
        heldNote_ = -1;
        mute_ = false;
    }
    scaleMode_ = scaleMode;
    cleanTracking_ = LNearest(Value(kTracking)) == 0;
    key_ = std::clamp(LNearest(Value(kKey)), 0, 11);
    scale_ = std::clamp(LNearest(Value(kScale)), 0, 9);
    if (key_ != tracker_.Key() || scale_ != tracker_.Scale()) {
        tracker_.SetKeyAndScale(key_, scale_);
        // Moves the held note into the new scale at once, so the harmony follows a key change
        // without waiting for the next note.
        if (heldNote_ >= 0) heldNote_ = SnapToScale(heldNote_, key_, scale_);
    }
    const int lowest = LNearest(Value(kLowestNote));
    if (lowest != lastLowestIndex_) {
        lastLowestIndex_ = lowest;
        // Each limit lies a little below the note in its label, such as 78 Hz for E2 at about 82.4
        // Hz, leaving room for flat tuning.
        static constexpr double kLowest[4] = {78.0, 70.0, 58.0, 45.0};
        double f = kLowest[std::clamp(lowest, 0, 3)];
        f = std::isfinite(f) ? std::clamp(f, 45.0, 500.0) : 45.0;
        if (f != trackerMinimum_) {
            trackerMinimum_ = f;
            tracker_.SetMinimumFrequency(f);
            if (scaleMode_) heldNote_ = -1;
        }
    }
    humanize_ = Value(kHumanize);
    const double glideCoefficient = GlideCoefficient(std::max(Value(kGlide), 0.0), rate_);
    for (int v = 0; v < kVoices; ++v) {
        HarmonyVoice& voice = voices_[static_cast<std::size_t>(v)];
        voice.on = VoiceValue(v, kOn) >= 0.5;
        voice.detune = VoiceValue(v, kDetune) * 0.01;
        voice.levelTarget = static_cast<float>(std::pow(10.0, 0.05 * VoiceValue(v, kLevel)));
        voice.delayAim.Aim(VoiceValue(v, kDelay) * 0.001 * rate_);
        voice.glide.coefficient = glideCoefficient;
        const double pan = VoiceValue(v, kPan);
        // Equal-power pan scaled to unity at the centre: pan 0 gives 1 and 1, pan 1 gives 0 and
        // about 1.414.
        const double theta = (pan + 1.0) * std::numbers::pi * 0.25;
        voice.panLeftTarget = static_cast<float>(std::numbers::sqrt2 * std::cos(theta));
        voice.panRightTarget = static_cast<float>(std::numbers::sqrt2 * std::sin(theta));
        // Narrows the stereo side signal as the pan moves out; at a hard pan it is 0, otherwise
        // the side part would leak into the far channel.
        voice.widthTarget = static_cast<float>(1.0 - std::fabs(pan));
        voice.glide.target = VoiceShift(v);
        // A silent voice follows its target directly, so it does not start with a glide from an
        // old pitch.
        if (!voice.active) voice.glide.value = voice.glide.target;
        if (!initialised_) {
            voice.level = voice.levelTarget;
            voice.panLeft = voice.panLeftTarget;
            voice.panRight = voice.panRightTarget;
            voice.width = voice.widthTarget;
            voice.delayAim.Jump(voice.delayAim.target);
            voice.delay.value = voice.delay.target = voice.delayAim.target;
        }
    }
    dryTarget_ = static_cast<float>(Value(kDry));
    // Mix scales the harmony alone; the dry signal has its own gain and stays at mix 0.
    wetTarget_ = static_cast<float>(std::pow(10.0, 0.05 * Value(kHarmonyLevel)) * Value(kMix));
    const double cut = Value(kHighCut);
    // Near the top no lowpass is designed. The second bound matters at low rates: 0.45 * 32000 =
    // 14400 Hz, but 19845 Hz at 44100, where 19500 decides first.
    if (cut >= 19500.0 || cut >= 0.45 * rate_) highCutTarget_ = BiquadCoefficients{};
    else highCutTarget_ = DesignPitchLowpass(std::clamp(cut, 1.0, 0.49 * rate_), 1.0 / std::numbers::sqrt2, rate_);
    if (!initialised_) {
        highCut_ = highCutTarget_;
        dryGain_ = dryTarget_;
        wetGain_ = wetTarget_;
        initialised_ = true;
    }
    const double inv = 1.0 / std::max(n, 1);
    // Per-sample increments that carry the filter to its new coefficients in a straight line over
    // the block, so moving High Cut does not click.
    highCutStep_ = {(highCutTarget_.b0 - highCut_.b0) * inv, (highCutTarget_.b1 - highCut_.b1) * inv,
                    (highCutTarget_.b2 - highCut_.b2) * inv, (highCutTarget_.a1 - highCut_.a1) * inv,
                    (highCutTarget_.a2 - highCut_.a2) * inv};
}

void HarmonizerEffect::ProcessVoice(HarmonyVoice& voice, float inL, float inR, float& sumL, float& sumR) noexcept {
    // Fed even when the voice is silent, so that a restart can jump back to input from before it
    // opened.
    voice.shifter.PushInput(inL, inR);
    const bool open = voice.on && !(scaleMode_ && (heldNote_ < 0 || mute_));
    if (!open && !voice.active) {
        voice.restartPending = false;
        // Zeros push old harmony out of the delay rings, so it is not heard when the voice next
        // opens.
        voice.left.Write(0.0f);
        voice.right.Write(0.0f);
        return;
    }
    if (--voice.countdown <= 0.0) {
        const std::int32_t r1 = XorShift(voice.random), r2 = XorShift(voice.random), r3 = XorShift(voice.random);
        // Next draw after 0.5 to 1.5 times the interval: 8400 to 25200 samples at 48000 Hz.
        voice.countdown = std::trunc((1.0 + r1 * 0x1p-32) * humanizeInterval_);
        voice.humanizePitch.target = r2 * 0x1p-31 * humanize_;
        // Between 0 and 3 ms at full humanize. It is never negative, so a voice with zero Delay
        // does not read ahead of the ring.
        voice.humanizeDelay.target = (humanize_ + r3 * 0x1p-31 * humanize_) * 0.0015 * rate_;
    }
    const double drift = voice.humanizeDelay.Step();
    const double wander = voice.humanizePitch.Step();
    const double glided = voice.glide.Step();
    // All in semitones: 0.08 limits the pitch wander to 8 cents either way at full humanize.
    const double shift = glided + voice.detune + 0.08 * wander;
    voice.pitch = shift;
    if (!voice.active || voice.restartPending) {
        voice.shifter.targetSemitones = shift;
        voice.shifter.glide = false;
        if (!voice.restartPending) {
            voice.shifter.ApplyShiftNow();
            voice.fadeInStep = slowStep_;
        } else {
            // Start reading at the attack so the harmony begins with the played note: on
            // the delayed dry attack when there is time left to reach it (the head then
            // meets the attack `latency_` after it was played), else a little before it.
            const double age = voice.restartAge;
            // While the dry attack is still latency_ - age samples away, the head covers that many
            // times the pitch ratio. With latency 1000, age 400 and +12 semitones, lead = 600 * 2
            // = 1200: it starts 1600 back and reaches the attack 600 samples later. An age past
            // the latency makes lead negative, and the 3 ms offset takes over.
            const double lead = (latency_ - age) * std::exp2(shift / 12.0);
            voice.shifter.JumpTo(age + (lead >= reentryOffset_ ? lead : reentryOffset_));
            voice.fadeInStep = fastStep_;
        }
        voice.active = true;
        voice.restartPending = false;
        voice.gate = 0.0f;
    } else {
        voice.shifter.targetSemitones = shift;
        voice.shifter.glide = true;
    }
    float wl = 0.0f, wr = 0.0f;
    voice.shifter.Process(wl, wr);
    voice.left.Write(wl);
    voice.right.Write(wr);
    voice.delay.target = voice.delayAim.Next();
    const double d = voice.delay.Step() + drift;
    const float l = voice.left.ReadCubic(d), r = voice.right.ReadCubic(d);
    voice.level += smoothing_ * (voice.levelTarget - voice.level);
    voice.panLeft += smoothing_ * (voice.panLeftTarget - voice.panLeft);
    voice.panRight += smoothing_ * (voice.panRightTarget - voice.panRight);
    voice.width += smoothing_ * (voice.widthTarget - voice.width);
    // Mid and side: at pan 0 and full width the two sums below give back l and r unchanged.
    const float m = (l + r) * 0.5f, s = (l - r) * 0.5f * voice.width;
    // The gate acts after the delay ring, so closing a voice also cuts its delayed tail.
    const float g = voice.level * voice.gate;
    sumL += (m * voice.panLeft + s) * g;
    sumR += (m * voice.panRight - s) * g;
    if (open) {
        voice.gate = Toward(voice.gate, 1.0f, voice.fadeInStep);
    } else {
        // A mute closes faster (2 ms) than switching off or losing the note (5 ms), to clear the
        // old pitch quickly at a new attack. At 0 the voice goes inactive and the next call takes
        // the early return.
        voice.gate = Toward(voice.gate, 0.0f, mute_ ? mediumStep_ : slowStep_);
        if (voice.gate <= 0.0f) voice.active = false;
    }
}

void HarmonizerEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    const float* inL = inputs[0];
    // A missing right input is replaced by the left one, so mono input reaches both sides.
    const float* inR = inputs[1] ? inputs[1] : inputs[0];
    if (!prepared_) {
        for (int i = 0; i < n; ++i) {
            if (outputs[0]) outputs[0][i] = inL ? inL[i] : 0.0f;
            if (outputs[1]) outputs[1][i] = inR ? inR[i] : 0.0f;
        }
        return;
    }
    ScopedFlushDenormals flush;
    n = std::min(n, maxBlock_);
    // Runs ahead of the loop because the filter steps and voice targets it sets are used from the
    // first sample on.
    UpdateControls(n);
    for (int i = 0; i < n; ++i) {
        float l = inL ? inL[i] : 0.0f;
        float r = inR ? inR[i] : 0.0f;
        // A single NaN or infinity would otherwise stay in the filter state and the delay rings.
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        // Ahead of the voices, so a note or a restart reported at this sample already applies to
        // it.
        if (scaleMode_) tracker_.Process((l + r) * 0.5f, *this);
        float sumL = 0.0f, sumR = 0.0f;
        for (HarmonyVoice& voice : voices_) ProcessVoice(voice, l, r, sumL, sumR);
        highCut_.b0 += highCutStep_.b0;
        highCut_.b1 += highCutStep_.b1;
        highCut_.b2 += highCutStep_.b2;
        highCut_.a1 += highCutStep_.a1;
        highCut_.a2 += highCutStep_.a2;
        // Second-order filter in transposed form with two states per channel; the coefficients
        // move first, so the last sample of the block runs on the target set.
        const double yl = highCut_.b0 * sumL + hcL1_;
        hcL1_ = highCut_.b1 * sumL - highCut_.a1 * yl + hcL2_;
        hcL2_ = highCut_.b2 * sumL - highCut_.a2 * yl;
        const double yr = highCut_.b0 * sumR + hcR1_;
        hcR1_ = highCut_.b1 * sumR - highCut_.a1 * yr + hcR2_;
        hcR2_ = highCut_.b2 * sumR - highCut_.a2 * yr;
        dryGain_ += smoothing_ * (dryTarget_ - dryGain_);
        wetGain_ += smoothing_ * (wetTarget_ - wetGain_);
        float dl = 0.0f, dr = 0.0f;
        dry_.WriteAndRead(l, r, dl, dr);
        const float outL = dryGain_ * dl + wetGain_ * static_cast<float>(yl);
        const float outR = dryGain_ * dr + wetGain_ * static_cast<float>(yr);
        if (outputs[0]) outputs[0][i] = outL;
        if (outputs[1]) outputs[1][i] = outR;
    }
    // If one state is no longer finite, all four are cleared, as left and right share
    // coefficients; tiny values go to 0 so a decaying tail does not linger as denormals.
    for (double* s : {&hcL1_, &hcL2_, &hcR1_, &hcR2_}) {
        if (!std::isfinite(*s)) {
            hcL1_ = hcL2_ = hcR1_ = hcR2_ = 0.0;
            break;
        }
        if (std::fabs(*s) < kDenormalFloor) *s = 0.0;
    }
    // Replaces the summed steps with the exact target, so rounding does not build up from block to
    // block.
    highCut_ = highCutTarget_;
}

void RegisterHarmonizerEffect() {
    EffectTypeDescriptor d;
    d.uuid = HarmonizerEffect::kUuid;
    d.typeIds = {HarmonizerEffect::kTypeId};
    d.name = "Harmonizer";
    d.category = "pitch";
    d.description = "Up to four harmony voices: in a key and scale, a 3rd or a 6th that follows the notes you play, or "
                    "fixed intervals that work on chords. Per-voice level, pan, detune and delay.";
    d.parameters = CollectParameterDescriptors(HarmonizerEffect::ParameterTable());
    // Needs d.parameters, so it comes after the line that fills them.
    d.presets = HarmonizerEffect::FactoryPresets(d.parameters);
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(std::make_unique<HarmonizerEffect>()); });
}

} // namespace tonewell
