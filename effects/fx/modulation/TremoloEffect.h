#pragma once

// "tremolo" in four modes: Classic (both channels swell together; "shape" morphs the
// sine toward a square), Harmonic (a 2nd-order low-pass splits at "crossover"; lows
// and highs move in opposite phase), Pan (equal-power auto-pan) and Slicer (a 16-step
// on/off pattern, one step per LFO cycle, "shape" softening the gate).
//
// Depth, shape and mix glide over 10 ms and a change of mode crossfades over 10 ms, so
// a preset change never steps the level.
//
// Threads: nothing allocates; Prepare on the message thread, the rest on the node's
// thread between or inside blocks.

#include <cstdint>
#include <span>
#include <string>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class TremoloEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "tremolo";
    static constexpr const char* kUuid = "c9debb02-d7e7-43e3-8330-b387be46dcf4";
    enum Mode : int { kClassic = 0, kHarmonic = 1, kPan = 2, kSlicer = 3 };

    TremoloEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);
    // The 16-step mask of a slicer pattern (step 0 is the most significant bit).
    static std::uint16_t PatternMask(int pattern) noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the LFO (and the slicer's step) take their phase
    // from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    // "rate", or the synced division limited to 0.1..12 Hz (0.1..40 Hz in Slicer mode),
    // in single precision.
    double EffectiveRateHz() const noexcept;

private:
    enum Row : std::size_t { kMode, kRate, kSyncMode, kSyncDivision, kDepth, kShape, kMix, kPattern, kCrossover, kRowCount };
    struct Frame {
        float left;
        float right;
    };
    Frame ModeOutput(int mode, float xL, float xR, double lowL, double lowR, float shaped, float shapedOpposite) const noexcept;
    float Shaped(double phase) const noexcept;
    void DesignCrossover(double hz) noexcept;

    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    double phase_ = 0.0;
    int counter_ = 0;
    TransportFollower transport_;
    float gate_ = 1.0f;
    BiquadCoefficients crossover_;
    // The crossover (log2 Hz) glides over 10 ms, designed again every 16 samples while it
    // moves (the phase counts on across blocks); depth, shape and mix glide over 10 ms.
    ChunkGlide crossoverGlide_;
    ChunkClock chunk_;
    LinearGlide depthGlide_, shapeGlide_, mixGlide_;
    BiquadState low_[2];
    float depth_ = 0.0f;
    float shape_ = 0.0f;
    float mix_ = 0.0f;
    int mode_ = 0;
    int previousMode_ = 0;
    int fadeLength_ = 1;
    int fadeLeft_ = 0;
    bool primed_ = false;
};

EffectTypeDescriptor MakeTremoloTypeDescriptor();
void RegisterTremoloEffect();

} // namespace tonewell
