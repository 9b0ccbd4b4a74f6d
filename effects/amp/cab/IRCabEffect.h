#pragma once

// "cab_ir": the impulse-response cabinet. Convolves the guitar with one or two cabinet
// impulses (IR A and IR B, each mono or stereo) through zero-latency convolvers, so
// it adds no delay. Around the convolution: a speaker-drive stage before it, an
// alignment delay of IR B against IR A (±10 ms, fractional, gliding), per-slot level,
// polarity, pan and mic emulation, the A/B blend with its energy-keeping auto-gain,
// low and high cut, an "air" lift, output level and dry/wet mix.
//
// Mix, output, slot levels (with their polarity), blend and pan glide to each new value
// over 10 ms (the enabled switch glides the mix to 0): the block's gains are taken at both
// ends of a chunk and interpolated per sample, so a drag or automation makes no zipper.
//
// Every change of convolvers (a load while prepared, a rebuild commit) crossfades from
// the old set to the new one over 30 ms; only the very first impulses load without a
// fade. Quality, normalisation and leading-silence trim need new convolvers: while the
// cabinet plays they become pending, the controller's rebuild pass builds the new set
// off the audio thread (CreateDeferredRebuild, the job's Run) and commits it under its
// lock. A commit is dropped when impulses were loaded or options applied since the job
// was made (impulse generation), or when the option it was built for is no longer the
// one wanted.
//
// Threads: the loaders, Prepare, SetParameter, CreateDeferredRebuild and
// CommitDeferredRebuild run on the message thread or a loading task while the node is
// not processing. Process and Reset run on the audio thread or a real-time worker:
// they never allocate, lock or do I/O, set flush-to-zero for their own duration, and
// process a block of any length in chunks of the prepared size. Load failures are
// logged ("[IRCabEffect] ...") and kept as the last error.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "effects/amp/cab/CabImpulseConditioning.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/BlendLaw.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/dsp/CrossCorrelation.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/PartitionedConvolver.h"
#include "engine/dsp/SpeakerDriveStage.h"
#include "engine/workers/RealtimeWorkerPool.h"

namespace tonewell {

class IRCabEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "cab_ir";
    static constexpr const char* kUuid = "94fa2577-e904-43b8-968b-9c569c511160";
    static constexpr double kSpeakerCrossoverHz = 180.0;
    static constexpr double kCrossfadeSeconds = 0.03;
    // Glide time of the gains a user drags or automates.
    static constexpr double kGainGlideSeconds = 0.01;
    static constexpr double kToneGlideSeconds = 0.02;

    using ImpulseOptions = CabImpulseOptions;

    enum class Slot { A, B };

    // The eight convolvers: the current set, then the set fading out after a change.
    enum ConvolverIndex {
        kALeft, kARight, kBLeft, kBRight,
        kPreviousALeft, kPreviousARight, kPreviousBLeft, kPreviousBRight,
        kConvolverCount
    };

    // Shifts IR B against IR A by a gliding fractional delay (each new offset reached in
    // a straight line over 10 ms, through a 20 ms one-pole): a positive offset delays the
    // B path, a negative one the A path; the other path is never delayed. Prepare
    // allocates; Process and Reset never do.
    class AlignmentDelay {
    public:
        void Prepare(double sampleRate, int maxBlockSize);
        void Reset() noexcept;
        // Writes n samples (n at most the prepared block) and fills the four delayed
        // outputs when a delay is in use.
        void Process(const float* left, const float* right, int n) noexcept;

        void SetOffsetMs(double ms) noexcept { offsetMs_ = ms; }
        double OffsetMs() const noexcept { return offsetMs_; }
        void SetEnabled(bool on) noexcept { enabled_ = on; }
        bool Enabled() const noexcept { return enabled_; }
        double TargetSamples() const noexcept { return enabled_ ? offsetMs_ * sampleRate_ * 0.001 : 0.0; }
        // Offset in samples after the last processed sample.
        double CurrentSamples() const noexcept { return current_; }
        // Whether the last block's outputs are the delayed ones.
        bool Active() const noexcept { return active_; }
        const float* OutALeft() const noexcept { return outALeft_.data(); }
        const float* OutARight() const noexcept { return outARight_.data(); }
        const float* OutBLeft() const noexcept { return outBLeft_.data(); }
        const float* OutBRight() const noexcept { return outBRight_.data(); }

    private:
        float Read(const std::vector<float>& ring, std::uint64_t position, double delay) const noexcept;

        double sampleRate_ = 48000.0;
        int blockSize_ = 1;
        double glide_ = 0.0;
        // The offset the one-pole follows. A one-pole aimed straight at an offset dragged
        // once per block moved the delay at a speed that jumped with each block, which
        // put lines 375 Hz either side of the delayed path's bent pitch.
        LinearGlide aim_;
        double offsetMs_ = 0.0;
        bool enabled_ = false;
        double current_ = 0.0;
        bool active_ = false;
        std::vector<float> ringLeft_, ringRight_;
        std::uint64_t mask_ = 0;
        std::uint64_t writePosition_ = 0;
        std::vector<float> outALeft_, outARight_, outBLeft_, outBRight_;
    };

    // Re-conditions both slots for new options off the audio thread.
    class ConvolverRebuild final : public DeferredRebuild {
    public:
        void Run() override;

        std::uint64_t generation = 0;
        ImpulseOptions options;
        CabSlotImpulse slotA;
        CabSlotImpulse slotB;
        std::filesystem::path pathA, pathB; // for the failure lines
        PartitionedConvolver convolvers[4]; // A left, A right, B left, B right
        BlendCorrelation correlation;
        bool failedA = false, failedB = false; // a slot with samples whose build was refused
    };

    IRCabEffect();
    ~IRCabEffect() override;

    // ---- parameters -------------------------------------------------------------------
    // The 23 rows in display order ("lowCutHz" and "highCutHz" logarithmic).
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Non-finite values are ignored; each id clamps as its row says ("quality" and
    // "airMode" truncate). Also takes "normalizeIR", "autoGainComp" and "enabled".
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // ---- lifecycle --------------------------------------------------------------------
    // Refuses (logs, changes nothing) a rate that is not finite and above 0 or a block
    // below 1. Builds the convolvers of every loaded slot; a refused build is logged.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    void SetDualMono(bool on) override { dualMono_ = on; }

    // ---- impulses ---------------------------------------------------------------------
    // One file as IR A; IR B is emptied.
    bool LoadResource(const std::filesystem::path& file) override;
    // IR A and IR B from the node's list ("resourceSlotIndex" 0 and 1 choose the slots;
    // untagged lists give A the first file and B the second).
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild* job) override;

    bool IsReady() const override { return SlotReady(Slot::A) || SlotReady(Slot::B); }
    std::filesystem::path GetResourcePath() const override { return pathA_; }
    int GetLatencySamples() const override { return 0; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "cab"; }

    // The reason of the last failed load or build; empty after a clean load.
    const std::string& GetLastError() const noexcept { return lastError_; }

    // ---- inspection (tests, the page's readouts later) -----------------------------------
    bool SlotReady(Slot slot) const noexcept;
    bool IsPrepared() const noexcept { return prepared_; }
    int CrossfadeLength() const noexcept { return crossfadeLength_; }
    int CrossfadeRemaining() const noexcept { return crossfadeRemaining_; }
    std::uint64_t ImpulseGeneration() const noexcept { return impulseGeneration_; }
    const BlendCorrelation& CurrentCorrelation() const noexcept { return correlation_; }
    const AlignmentDelay& Alignment() const noexcept { return alignment_; }
    const SpeakerDriveStage& SpeakerDrive() const noexcept { return speaker_; }
    const CabSlotImpulse& Impulse(Slot slot) const noexcept { return slot == Slot::A ? slotA_ : slotB_; }
    const PartitionedConvolver& Convolver(ConvolverIndex index) const noexcept { return convolvers_[index]; }
    // The blend law with this cabinet's blend, levels, polarities and auto-gain switch.
    BlendGains ComputeBlendGains(bool readyA, bool readyB, const BlendCorrelation& correlation,
                                 double offsetSamples) const noexcept;

private:
    static constexpr int kScratchCount = 12;
    enum Scratch { kInLeft, kInRight, kDrivenLeft, kDrivenRight, kConvolved };

    // ---- loading ----------------------------------------------------------------------
    bool LoadImpulse(const std::filesystem::path& path, CabSlotImpulse& slot, std::string& why);
    void RetireConvolvers();
    void ApplyPendingOptions();
    void StartCrossfade();
    void UpdateBlendCorrelation();
    ImpulseOptions CurrentOptions() const;
    bool BuildSlot(Slot slot);
    void EmptySlot(Slot slot);
    // While ready: asks for a rebuild with `wanted` (or withdraws the request when it is
    // the value in force) and tells the controller when the request changed.
    void QueueRebuildOption(std::atomic<std::int32_t>& pending, std::int32_t current, std::int32_t wanted);
    void NoteFailure(const std::string& severity, const std::string& sentence, const std::filesystem::path& path);

    // ---- filters ----------------------------------------------------------------------
    BiquadCoefficients DesignToneShelf(double frequencyHz, double slope, double gainDb) const noexcept;
    void UpdateAirFilters() noexcept;
    void UpdateCutFilters() noexcept;
    void UpdateMicFilters() noexcept;
    // The tone controls the filters are designed from glide to their settings over 20 ms,
    // the cut frequencies in log: aimed by SetParameter, stepped every 16 samples.
    void AimToneGlides() noexcept;
    void JumpToneGlides() noexcept;
    void StepToneGlides() noexcept;
    void ClearFilterStates() noexcept;
    double ProcessAirSample(double x, int channel) noexcept;

    // ---- per block --------------------------------------------------------------------
    // One slot's pan as a 2 x 2 matrix on (left, right): the identity while the pan is off.
    struct PanMatrix {
        double ll = 1.0, lr = 0.0, rl = 0.0, rr = 1.0;
    };
    // The gains of one instant of a chunk; a chunk interpolates from its start to its end.
    struct ChunkGains {
        double gA = 0.0, gB = 0.0, c = 1.0, pA = 0.0, pB = 0.0;
        PanMatrix panA, panB;
        double wet = 1.0, dry = 0.0;
    };
    // Points the glides at the current settings (the first chunk after Reset jumps there).
    void AimGainGlides() noexcept;
    void JumpGainGlides() noexcept;
    void AdvanceGainGlides(int n) noexcept;
    ChunkGains GainsFromGlides(bool split, bool readyA, bool readyB, bool crossfading, bool fadeB) const noexcept;
    PanMatrix MakePanMatrix(double pan, double on) const noexcept;
    void ProcessChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept;

    PartitionedConvolver convolvers_[kConvolverCount];
    CabSlotImpulse slotA_, slotB_;
    std::filesystem::path pathA_, pathB_;
    ProcessedImpulse processedA_, processedB_;
    BlendCorrelation correlation_, previousCorrelation_;
    std::vector<float> scratch_[kScratchCount];

    double mix_ = 1.0;
    double blend_ = 0.0;
    double lowCutHz_ = 20.0;
    double highCutHz_ = 20000.0;
    double levelA_ = 1.0, levelB_ = 1.0;
    bool dualMono_ = false;
    double panA_ = 0.0, panB_ = 0.0;
    bool lrSplit_ = false;
    bool polarityA_ = false, polarityB_ = false;
    double outputGain_ = 1.0;
    bool cabinetOn_ = true;
    std::int32_t quality_ = 1;
    bool normalize_ = true;
    bool autoGainComp_ = true;
    bool trimLeadingSilence_ = false;
    std::atomic<std::int32_t> pendingQuality_{-1}, pendingNormalize_{-1}, pendingTrim_{-1};
    std::uint64_t impulseGeneration_ = 0;
    bool prepared_ = false, loadedBefore_ = false, previousAReady_ = false, previousBReady_ = false;
    int crossfadeLength_ = 1440, crossfadeRemaining_ = 0;
    double air_ = 0.0;
    std::int32_t airMode_ = 0;
    bool airActive_ = false;
    SpeakerDriveStage speaker_;
    AlignmentDelay alignment_;

    // The glides behind ChunkGains; levels carry their polarity, the pan switches glide
    // between 0 (identity) and 1 (panned).
    enum ToneGlide { kLowCutGlide, kHighCutGlide, kAirGlide, kRadialAGlide, kProximityAGlide, kRadialBGlide,
                     kProximityBGlide, kToneGlideCount };
    std::array<ChunkGlide, kToneGlideCount> toneGlides_{};
    LinearGlide mixGlide_, outputGlide_, levelAGlide_, levelBGlide_, blendGlide_;
    LinearGlide panAGlide_, panBGlide_, panAOnGlide_, panBOnGlide_;
    bool glidesPrimed_ = false;

    BiquadCoefficients airShelf_, airBell_;
    BiquadState airStates_[2][2];  // [section][channel]
    bool lowCutActive_ = false, highCutActive_ = false;
    BiquadCoefficients lowCut_, highCut_;
    BiquadState cutStates_[2][2];  // [low, high][channel]
    bool micEmulation_ = false;
    double micRadialA_ = 0.0, micProximityA_ = 0.0, micRadialB_ = 0.0, micProximityB_ = 0.0;
    BiquadCoefficients micFilters_[4]; // A shelf, A bell, B shelf, B bell
    BiquadState micStates_[4][2];      // [filter][channel]

    RealtimeWorkerPool::UserToken poolUser_;
    std::string lastError_;
};

// The registry record of "cab_ir" (alias "ir_cab").
EffectTypeDescriptor MakeIRCabTypeDescriptor();
void RegisterIRCabEffect();

} // namespace tonewell
