/*
 * Turns the notes tracked on the guitar input into MIDI events while passing the guitar itself on
 * through a ramped gain. BeginBlock empties the queue, settles what a reset left open and applies
 * changed settings. Analyse then feeds mono chunks to the tracker, which calls back into
 * OnNoteEvent, and the Write methods there fill the queue. FinishBlock publishes the resulting
 * state. SetParameter only stores values; separate in-use copies show BeginBlock what changed and
 * let it end a note on the settings it was started with. At most one MIDI note is held at a time,
 * in heldNote_, where -1 means none.
 */
#include "effects/fx/synth/GuitarToMidiEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

const char* const kModeLabels[] = {"Notes", "Notes + Bend"};
const char* const kBendRangeLabels[] = {"2 semitones", "12 semitones", "24 semitones", "48 semitones"};
const char* const kLowestNoteLabels[] = {"E2 (standard)", "D2 (drop D)", "B1 (7-string)", "F#1 (8-string)"};

// Indexes both kGuitarToMidiRows and values_, so the order here must match the table's rows. The
// static_assert checks only their number and would not notice two swapped rows.
enum GuitarToMidiRow : std::size_t { kMode, kBendRange, kChannel, kTranspose, kThreshold, kDynamics, kLowestNote, kThru };

const ParameterTableRow kGuitarToMidiRows[] = {
    {"mode", "Mode", 1, 0, 1, "enum", "Notes", false, 1, kModeLabels, 2},
    {"bendRange", "Bend Range", 0, 0, 3, "enum", "Notes", false, 1, kBendRangeLabels, 4},
    {"channel", "MIDI Channel", 1, 1, 16, "", "Notes", false, 1},
    {"transpose", "Transpose", 0, -24, 24, "st", "Notes", false, 1},
    {"threshold", "Threshold", -50, -60, -20, "dB", "Input", false, 0},
    {"dynamics", "Dynamics", 0.7, 0, 1, "amount", "Input", false, 0},
    {"lowestNote", "Lowest Note", 1, 0, 3, "enum", "Input", false, 1, kLowestNoteLabels, 4},
    {"thru", "Guitar Thru", 1, 0, 1, "toggle", "Output", false, 1},
};
static_assert(std::size(kGuitarToMidiRows) == GuitarToMidiEffect::kParameterCount);

// Indexed by the stored choice, so the entries must stay in the order of kBendRangeLabels.
constexpr double kBendRanges[] = {2.0, 12.0, 24.0, 48.0};
// Same order as kLowestNoteLabels, each a little below the pitch it is listed for: E2 is about
// 82.4 Hz and gets 78, so a slightly flat string is still inside the range.
constexpr double kLowestFrequencies[] = {78.0, 70.0, 58.0, 45.0};
// The velocity curve pivots here: a pluck whose level maps to this value gives MIDI
// velocity 100 whatever the "dynamics" amount.
constexpr double kVelocityPivot = 0.7857142857142857;

// Rounds first and clamps after, so the result can index a table whatever finite value is stored:
// with last = 3, 1.6 gives 2 and 7 gives 3.
int RoundedIndex(double value, int last) noexcept {
    return static_cast<int>(std::clamp<long>(std::lround(value), 0, last));
}

} // namespace

GuitarToMidiEffect::GuitarToMidiEffect() {
    for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = kGuitarToMidiRows[i].defaultValue;
    tracker_.SetThreshold(thresholdInUse_);
    UpdateConfig();
}

std::span<const ParameterTableRow> GuitarToMidiEffect::ParameterTable() noexcept { return kGuitarToMidiRows; }

std::size_t GuitarToMidiEffect::ParameterIndex(std::string_view id) noexcept {
    const std::size_t row = FindParameterRow(kGuitarToMidiRows, id);
    return row == kNoParameterRow ? kParameterCount : row;
}

// Keeps the old value when the id is unknown or the row refuses the new one. Nothing is sent from
// here: BeginBlock compares most rows with their in-use copies, while thru is read for each sample
// and dynamics at each note on.
void GuitarToMidiEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = ParameterIndex(id);
    double clean = 0.0;
    if (row >= kParameterCount || !CleanParameterValue(kGuitarToMidiRows[row], value, clean)) return;
    values_[row] = clean;
}

double GuitarToMidiEffect::GetParameter(const std::string& id) const {
    const std::size_t row = ParameterIndex(id);
    if (row < kParameterCount) return values_[row];
    // The published readout: the page asks from the message thread while blocks run.
    if (id == "currentNote") return queue_.readout.Read().note;
    if (id == "currentBend") return queue_.readout.Read().bend;
    return 0.0;
}

double GuitarToMidiEffect::LowestNoteFrequency(double lowestNote) noexcept {
    return kLowestFrequencies[RoundedIndex(lowestNote, 3)];
}

// With a range of 2 semitones, 0.5 gives 2048. A full +2 gives 8192, one more than a bend can
// hold, and is cut to 8191. The first test is negated so that a NaN also lands on a valid value.
std::int32_t GuitarToMidiEffect::PitchBendValue(double semitones) const noexcept {
    const double v = std::round(semitones * 8192.0 / bendRange_);
    if (!(v > -8192.0)) return -8192;
    if (v > 8191.0) return 8191;
    return static_cast<std::int32_t>(v);
}

// Replaces the settings the held note was started with, so a caller that still has to end that
// note must do so, or save its channel, before calling this. Channels are 1 to 16 in the table and
// 0 to 15 from here on.
void GuitarToMidiEffect::UpdateConfig() noexcept {
    bendEnabled_ = std::lround(values_[kMode]) == 1;
    bendRange_ = kBendRanges[RoundedIndex(values_[kBendRange], 3)];
    channelInUse_ = static_cast<std::int32_t>(std::clamp<long>(std::lround(values_[kChannel]), 1, 16)) - 1;
    transposeInUse_ = static_cast<std::int32_t>(std::lround(values_[kTranspose]));
    queue_.channel = static_cast<std::uint8_t>(channelInUse_);
}

// ---- lifecycle ----------------------------------------------------------------------

void GuitarToMidiEffect::Prepare(double rate, int block) {
    // The negated comparison also rejects a NaN rate.
    if (!(rate > 0.0) || block <= 0) return;
    sampleRate = rate;
    maxBlockSize = block;
    analysis_.assign(static_cast<std::size_t>(block), 0.0f);
    // Gain change per sample for a 5 ms ramp: at 48 kHz it takes 240 samples to go from 0 to 1.
    // The lower limit of 1 keeps the step from exceeding the whole range at very low rates.
    thruStep_ = 1.0 / std::max(0.005 * rate, 1.0);
    thresholdInUse_ = values_[kThreshold];
    tracker_.SetThreshold(thresholdInUse_);
    tracker_.SetLowestFrequency(LowestNoteFrequency(values_[kLowestNote]));
    tracker_.Prepare(rate);
    prepared_ = true;
    // Last, because it resets the tracker prepared above and hands a note still held to the next
    // block.
    Reset();
}

void GuitarToMidiEffect::Reset() {
    // The instrument still holds what was sent; the next block takes it back.
    if (heldNote_ >= 0) {
        // The channel is saved before UpdateConfig below can change it. A second Reset before the
        // next block finds heldNote_ at -1 and so leaves these pending values intact.
        pendingOffNote_ = heldNote_;
        pendingOffChannel_ = channelInUse_;
    }
    if (queue_.lastBend != 0) {
        pendingBendReset_ = true;
        pendingOffChannel_ = channelInUse_;
    }
    tracker_.Reset();
    queue_.count = 0;
    heldNote_ = -1;
    heldVelocity_ = 0;
    queue_.lastBend = 0;
    UpdateConfig();
    thruTarget_ = values_[kThru] >= 0.5 ? 1.0f : 0.0f;
    // Jumps straight to the target, with no fade after a reset.
    thruGain_ = thruTarget_;
    // Publishes the cleared state at once, so the page doesn't show the old note until the next
    // block.
    FinishBlock();
}

void GuitarToMidiEffect::BeginBlock() noexcept {
    queue_.count = 0;
    if (!prepared_) return;

    if (pendingOffNote_ >= 0 || pendingBendReset_) {
        // The queue stamps events with its current channel, so it is switched to the one the old
        // note was sent on and put back afterwards.
        queue_.channel = static_cast<std::uint8_t>(pendingOffChannel_);
        if (pendingOffNote_ >= 0) queue_.PushNoteOff(pendingOffNote_, 0);
        if (pendingBendReset_) queue_.PushPitchBend(0, 0);
        queue_.channel = static_cast<std::uint8_t>(channelInUse_);
        pendingOffNote_ = -1;
        pendingBendReset_ = false;
    }

    if (values_[kThreshold] != thresholdInUse_) {
        thresholdInUse_ = values_[kThreshold];
        tracker_.SetThreshold(thresholdInUse_);
    }

    const double lowest = LowestNoteFrequency(values_[kLowestNote]);
    if (lowest != tracker_.LowestFrequency()) {
        // The tracker resets itself when its lowest frequency changes and drops its note without
        // an event. The note off therefore has to be written here, first.
        WriteNoteOff(0);
        tracker_.SetLowestFrequency(lowest);
    }

    const bool bend = std::lround(values_[kMode]) == 1;
    const double range = kBendRanges[RoundedIndex(values_[kBendRange], 3)];
    const std::int32_t channel =
        static_cast<std::int32_t>(std::clamp<long>(std::lround(values_[kChannel]), 1, 16)) - 1;
    const std::int32_t transpose = static_cast<std::int32_t>(std::lround(values_[kTranspose]));
    if (bend == bendEnabled_ && range == bendRange_ && channel == channelInUse_ && transpose == transposeInUse_)
        return;

    // End what sounds on the old settings, then play the tracked note on the new ones.
    WriteNoteOff(0);
    if (queue_.lastBend != 0) queue_.PushPitchBend(0, 0);
    UpdateConfig();
    // CurrentNote is the tracked pitch before transposing, so WriteNoteOn applies the new
    // transpose to it. With 64.0 tracked and transpose going from 0 to 12, the block starts with
    // note off 64 and note on 76.
    if (tracker_.NoteActive()) WriteNoteOn(tracker_.CurrentNote(), tracker_.Velocity(), 0);
}

void GuitarToMidiEffect::FinishBlock() noexcept {
    queue_.currentNote = heldNote_;
    // WriteNoteOff leaves heldVelocity_ as it was, so the velocity is shown as 0 here when no note
    // is held.
    queue_.currentVelocity = static_cast<std::uint8_t>(heldNote_ >= 0 ? heldVelocity_ : 0);
    queue_.currentChannel = static_cast<std::uint8_t>(channelInUse_);
    queue_.currentBend = static_cast<std::int16_t>(std::clamp(queue_.lastBend, -8192, 8191));
    const NodeMidiReadout::State state{queue_.currentNote, queue_.currentVelocity, queue_.currentChannel,
                                       queue_.currentBend};
    // Publishes only a changed state, so blocks in which nothing happens leave the readout
    // untouched.
    if (!(queue_.readout.Read() == state)) queue_.readout.Publish(state);
}

// Advances the ramp by one sample, so it must be called once per frame and its result shared by
// both channels. The min and max stop it exactly on the target.
float GuitarToMidiEffect::NextThruGain() noexcept {
    thruTarget_ = values_[kThru] >= 0.5 ? 1.0f : 0.0f;
    const float step = static_cast<float>(thruStep_);
    if (thruGain_ < thruTarget_) {
        thruGain_ = std::min(thruGain_ + step, thruTarget_);
    } else if (thruGain_ > thruTarget_) {
        thruGain_ = std::max(thruGain_ - step, thruTarget_);
    }
    return thruGain_;
}

// The tracker counts from the start of the chunk and adds baseOffset to each event. In a
// 1200-sample block with a prepared size of 512, index 10 of the third chunk becomes offset 1034.
void GuitarToMidiEffect::Analyse(const float* mono, int count, int offset) noexcept {
    baseOffset = offset;
    tracker_.Run(mono, count, *this);
}

// A non-null inputs or outputs must have two entries, either of which may be null. Each chunk is
// analysed before its output is written, so the tracker sees the guitar at full level even when
// input and output share memory and thru is off.
void GuitarToMidiEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (numSamples <= 0) return;
    const ScopedFlushDenormals flush;
    BeginBlock();
    const float* left = inputs != nullptr ? inputs[0] : nullptr;
    const float* right = inputs != nullptr ? inputs[1] : nullptr;
    float* outLeft = outputs != nullptr ? outputs[0] : nullptr;
    float* outRight = outputs != nullptr ? outputs[1] : nullptr;
    // Before Prepare there is no analysis buffer, so the block runs as one chunk that only applies
    // the thru gain.
    const int chunk = prepared_ && !analysis_.empty() ? static_cast<int>(analysis_.size()) : numSamples;
    for (int start = 0; start < numSamples; start += chunk) {
        const int length = std::min(chunk, numSamples - start);
        if (prepared_) {
            float* mono = analysis_.data();
            for (int i = 0; i < length; ++i) {
                const int k = start + i;
                if (left != nullptr && right != nullptr) {
                    // The average keeps a signal present on both sides at its own level, so the
                    // threshold means the same as for a mono input.
                    mono[i] = (left[k] + right[k]) * 0.5f;
                } else if (left != nullptr) {
                    mono[i] = left[k];
                } else {
                    mono[i] = right != nullptr ? 0.5f * right[k] : 0.0f;
                }
            }
            Analyse(mono, length, start);
        }
        for (int i = start; i < start + length; ++i) {
            const float g = NextThruGain();
            if (outLeft != nullptr) outLeft[i] = left != nullptr ? left[i] * g : 0.0f;
            if (outRight != nullptr) outRight[i] = right != nullptr ? right[i] * g : 0.0f;
        }
    }
    FinishBlock();
}

void GuitarToMidiEffect::ProcessMono(const float* input, float* output, int numSamples) {
    if (numSamples <= 0) return;
    const ScopedFlushDenormals flush;
    BeginBlock();
    const int chunk = prepared_ && !analysis_.empty() ? static_cast<int>(analysis_.size()) : numSamples;
    for (int start = 0; start < numSamples; start += chunk) {
        const int length = std::min(chunk, numSamples - start);
        if (prepared_) {
            if (input != nullptr) {
                std::copy(input + start, input + start + length, analysis_.begin());
            } else {
                // A missing input is analysed as silence, which lets the tracker run on and end a
                // sounding note.
                std::fill(analysis_.begin(), analysis_.begin() + length, 0.0f);
            }
            Analyse(analysis_.data(), length, start);
        }
        for (int i = start; i < start + length; ++i) {
            const float g = NextThruGain();
            if (output != nullptr) output[i] = input != nullptr ? input[i] * g : 0.0f;
        }
    }
    FinishBlock();
}

// ---- note events --------------------------------------------------------------------

void GuitarToMidiEffect::OnNoteEvent(NoteEventKind kind, int sampleIndex, double note, float velocity) noexcept {
    switch (kind) {
    case NoteEventKind::NoteOn:
        WriteNoteOn(note, velocity, sampleIndex);
        break;
    case NoteEventKind::NoteChange:
        // The last argument separates a jump to another note from a glide: true asks for a new
        // MIDI note as soon as the rounded number differs, false lets the bend or the dead zone
        // absorb the move first.
        WriteNoteChange(note, sampleIndex, true);
        break;
    case NoteEventKind::PitchUpdate:
        WriteNoteChange(note, sampleIndex, false);
        break;
    case NoteEventKind::NoteOff:
        WriteNoteOff(sampleIndex);
        break;
    }
}

void GuitarToMidiEffect::WriteBend(std::int32_t value, int offset) noexcept { queue_.PushPitchBend(value, offset); }

// Clearing heldNote_ makes a repeated call do nothing, so each note on gets one note off.
void GuitarToMidiEffect::WriteNoteOff(int offset) noexcept {
    if (heldNote_ < 0) return;
    queue_.PushNoteOff(heldNote_, offset);
    heldNote_ = -1;
}

// Ends the held note first, since the tracker reports a new pluck without a note off for the old
// one. A pitch outside 0 to 127 leaves nothing held, and later pitch updates are then ignored
// until the next note on.
void GuitarToMidiEffect::WriteNoteOn(double note, float velocity, int offset) noexcept {
    WriteNoteOff(offset);
    const double x = transposeInUse_ + note;
    const long n = std::lround(x);
    if (n < 0 || n > 127) return;
    const double v = std::clamp(static_cast<double>(velocity), 0.0, 1.0);
    // Dynamics scales the distance from the pivot: at 0 every pluck gives 100, at 0.7 a full-level
    // one gives 119 and the softest 31. The + 1 below keeps the result off 0, which MIDI reads as
    // a note off.
    const double curve = kVelocityPivot + (v - kVelocityPivot) * values_[kDynamics];
    const std::int32_t midiVelocity = static_cast<std::int32_t>(std::clamp<long>(std::lround(curve * 126.0) + 1, 1, 127));
    if (bendEnabled_) {
        const std::int32_t bend = PitchBendValue(x - static_cast<double>(n));
        // Written ahead of the note on so the note starts in tune. A tracked 64.2 at a range of 2
        // becomes bend 819, then note 64.
        if (bend != queue_.lastBend) WriteBend(bend, offset);
    }
    queue_.PushNoteOn(static_cast<std::int32_t>(n), midiVelocity, offset);
    heldNote_ = static_cast<std::int32_t>(n);
    heldVelocity_ = midiVelocity;
}

void GuitarToMidiEffect::WriteNoteChange(double note, int offset, bool retrigger) noexcept {
    if (heldNote_ < 0) return;
    const double x = transposeInUse_ + note;
    const long n = std::lround(x);
    // Measured from the held MIDI note, not from the last update, so many small steps of a slide
    // add up.
    const double away = std::fabs(x - heldNote_);
    if (bendEnabled_) {
        // With 64 held and a range of 2, a glide to 66.2 is still bent, cut to full scale, while
        // 66.4 starts note 66 with a bend of 1638. The extra 0.3 stops a vibrato at the edge of
        // the range from retriggering.
        if (n == heldNote_ || (!retrigger && away <= bendRange_ + 0.3)) {
            const std::int32_t bend = PitchBendValue(x - heldNote_);
            // One cent at the range in use.
            const long step = std::max<long>(1, std::lround(81.92 / bendRange_));
            if (std::abs(static_cast<long>(bend) - queue_.lastBend) >= step) WriteBend(bend, offset);
            return;
        }
    } else if (n == heldNote_ || (!retrigger && away <= 0.7)) {
        return;
    }
    if (n < 0 || n > 127) {
        WriteNoteOff(offset);
        return;
    }
    // Legato: the new note starts before the old one ends.
    if (bendEnabled_) WriteBend(PitchBendValue(x - static_cast<double>(n)), offset);
    const std::int32_t old = heldNote_;
    // Reuses the velocity of the last pluck, since a slide or hammer-on has no onset level here.
    // The returns above guarantee that n differs from the old note, so the note off below can't
    // silence the new one.
    queue_.PushNoteOn(static_cast<std::int32_t>(n), heldVelocity_, offset);
    heldNote_ = static_cast<std::int32_t>(n);
    queue_.PushNoteOff(old, offset);
}

// ---- registration -------------------------------------------------------------------

EffectTypeDescriptor MakeGuitarToMidiTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = GuitarToMidiEffect::kUuid;
    d.name = "Guitar to MIDI";
    d.category = "synth";
    d.description =
        "Plays single notes into a virtual instrument. Put a Plugin Host with an instrument after it in the chain";
    d.typeIds = {GuitarToMidiEffect::kTypeId};
    // Built from the same table that SetParameter checks against, so the published ranges and the
    // accepted ones can't drift apart.
    d.parameters = CollectParameterDescriptors(kGuitarToMidiRows);
    return d;
}

void RegisterGuitarToMidiEffect() {
    const EffectTypeDescriptor d = MakeGuitarToMidiTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new GuitarToMidiEffect()); });
}

} // namespace tonewell
