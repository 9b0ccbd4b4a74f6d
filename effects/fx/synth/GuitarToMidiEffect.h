#pragma once

// "guitar_to_midi" ("Guitar to MIDI"): plays single notes into a virtual instrument. The
// note tracker follows the notes played on the input; this effect writes them as MIDI
// note on, note off and (in "Notes + Bend") pitch bend on the chosen channel, at the
// sample where they happen. The graph executor hands the block of events to the
// MIDI-accepting nodes after this one and to the deliverable's MIDI output. The guitar
// passes through unchanged while "thru" is on and fades out over 5 ms when it is off.
//
// Settings that change the notes (mode, bend range, channel, transpose) take effect at
// the next block: the sounding note is ended on the old settings (with a bend back to
// centre) and sent again on the new ones, so an instrument never keeps a hanging note.
// A reset (the executor resets a producer that skipped a block, e.g. while bypassed)
// likewise ends the note it was holding, in the first block after the reset. A block
// holds 32 events; a flood (long host blocks, a fast vibrato in "Notes + Bend") may lose
// bends or a new note, never a note off: the queue keeps room for the held notes' offs.
//
// Threads: Prepare allocates (analysis buffer, tracker rings). Process, ProcessMono,
// Reset, SetParameter, GetParameter and GetMidiOutput never allocate, lock or free;
// processing flushes denormals on the calling thread (the tracker's filters are
// recursive). Parameters are applied by the next block's configuration step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/synth/NoteTracker.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/GuitarToMidiEventQueue.h"

namespace tonewell {

class GuitarToMidiEffect final : public EffectProcessor, private NoteEventSink {
public:
    static constexpr const char* kTypeId = "guitar_to_midi";
    static constexpr const char* kUuid = "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33";
    static constexpr std::size_t kParameterCount = 8;

    GuitarToMidiEffect();

    // ---- parameters -------------------------------------------------------------------
    // The eight rows: mode, bendRange, channel, transpose, threshold, dynamics,
    // lowestNote, thru.
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // 0..7 by id, 8 for any other id.
    static std::size_t ParameterIndex(std::string_view id) noexcept;
    // Stores a table id's value limited to its row; non-finite values are ignored.
    void SetParameter(const std::string& id, double value) override;
    // A table id's stored value; "currentNote" the MIDI note held (−1 for none);
    // "currentBend" the last bend sent; 0 for any other id.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Lowest-note choice 0..3 → 78, 70, 58, 45 Hz (clamped).
    static double LowestNoteFrequency(double lowestNote) noexcept;
    // round(semitones · 8192 / bend range), limited to [−8192, 8191].
    std::int32_t PitchBendValue(double semitones) const noexcept;

    // ---- lifecycle --------------------------------------------------------------------
    // Nothing unless both are positive. Sizes the analysis buffer, prepares the tracker
    // for the rate and lowest note, then Reset. Allocates.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    // Blocks of any length (analysed in chunks of the prepared size).
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return false; }
    const NodeMidiBuffer* GetMidiOutput() const override { return &queue_; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "synth"; }

    // ---- state read by tests and the page ---------------------------------------------
    const NoteTracker& Tracker() const noexcept { return tracker_; }
    std::int32_t HeldNote() const noexcept { return heldNote_; }
    std::int32_t ChannelInUse() const noexcept { return channelInUse_; }
    double BendRangeInUse() const noexcept { return bendRange_; }
    float ThruGain() const noexcept { return thruGain_; }

private:
    // Bend flag, bend range, channel and transpose from the parameters.
    void UpdateConfig() noexcept;
    // The per-block configuration step; clears the block's events first.
    void BeginBlock() noexcept;
    void Analyse(const float* mono, int count, int offset) noexcept;
    void FinishBlock() noexcept;
    void OnNoteEvent(NoteEventKind kind, int sampleIndex, double note, float velocity) noexcept override;

    void WriteNoteOn(double note, float velocity, int offset) noexcept;
    void WriteNoteChange(double note, int offset, bool retrigger) noexcept;
    void WriteNoteOff(int offset) noexcept;
    void WriteBend(std::int32_t value, int offset) noexcept;
    float NextThruGain() noexcept;

    double values_[kParameterCount];
    NoteTracker tracker_;
    GuitarToMidiEventQueue queue_;
    std::vector<float> analysis_;

    double bendRange_ = 2.0;
    bool bendEnabled_ = false;
    double thresholdInUse_ = -50.0;
    std::int32_t channelInUse_ = 0;
    std::int32_t heldNote_ = -1;
    std::int32_t heldVelocity_ = 0;
    std::int32_t transposeInUse_ = 0;
    float thruGain_ = 1.0f;
    float thruTarget_ = 1.0f;
    double thruStep_ = 1.0 / 220.5;
    bool prepared_ = false;

    // A note (and a bend) held when Reset cleared the block: ended in the next block.
    std::int32_t pendingOffNote_ = -1;
    std::int32_t pendingOffChannel_ = 0;
    bool pendingBendReset_ = false;
};

EffectTypeDescriptor MakeGuitarToMidiTypeDescriptor();
// Registers "guitar_to_midi" (step 49 of RegisterAllEffects).
void RegisterGuitarToMidiEffect();

} // namespace tonewell
