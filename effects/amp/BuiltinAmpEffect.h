#pragma once

// "amp_builtin" ("Heavy American"): a high-gain amplifier head without a cabinet,
// computed from formulas and small constant tables; it needs no model file.
//
// Signal path of one channel, all at the oversampled rate except the resampling:
//   upsampling by 1, 2 or 4 (4 below 88.2 kHz, 2 below 176.4 kHz, else 1)
//   -> input high-pass and bright shelf, input trim
//   -> preamp stage 1 (voicing A or B, blended by the voice control)
//   -> stage 2 -> tone stack (bass, middle, contour, treble) -> stages 3 and 4
//   -> power section: character peak, presence, depth, resonance, damping, sag
//      envelope, power tube, DC blocker, output gain and level compensation
//   -> downsampling.
// Work runs in chunks of at most 64 base-rate samples; controls are computed once per
// chunk for both channels, and both channels see the same coefficient glide.
// Everything audible glides: filter coefficients with a 5 ms time constant, smoothed
// controls with 10 ms, preamp stages switched on or off crossfade over 20 ms.
//
// Input calibration: the input is scaled by 10^((−18 − L)/20) and the output by its
// inverse, L being the process-wide nominal operating level (dBFS) the controller
// publishes, so a hotter nominal level drives the stages less at the same output.
//
// Threads: Prepare, SetParameter, GetParameter and Reset run between blocks on the
// thread that drives the node; Process, ProcessMono and Reset never allocate, lock or
// do I/O, and set flush-to-zero and denormals-are-zero for their own duration (the
// caller's floating-point mode is restored), so no recursive state goes denormal on
// whatever thread runs the node. A block of any length is processed in 64-sample
// chunks; the prepared block size is only recorded.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effects/amp/BuiltinAmpShaping.h"
#include "effects/amp/BuiltinAmpVoicing.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/HalfBandFir.h"

namespace tonewell {

class alignas(32) BuiltinAmpEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "amp_builtin";
    static constexpr const char* kUuid = "1460a632-6690-4fef-ac6d-6432e3b983f8";
    static constexpr int kChunk = 64;       // base-rate samples per chunk
    static constexpr int kMaxFactor = 4;
    static constexpr int kMaxOversampled = kChunk * kMaxFactor;
    static constexpr std::size_t kParameterCount = 19;
    static constexpr std::size_t kUnknownParameter = kParameterCount;

    using TubeShaping = BuiltinAmpTubeShaping;

    // One smoothed biquad: targets from the designs, current coefficients that glide
    // towards them, and the states of both channels (transposed direct form II).
    struct FilterSlot {
        BiquadCoefficients target;
        BiquadCoefficients current;
        bool settled = false;
        double s1[2] = {};
        double s2[2] = {};
    };

    // The one-pole high-pass and low-pass between two preamp stages.
    struct CouplingFilter {
        float hp = 0.0f;
        float lp = 1.0f;
        float hpTarget = 0.0f;
        float lpTarget = 1.0f;
        bool settled = false;
        float previousInput[2] = {};
        float highPass[2] = {};
        float lowPass[2] = {};
    };

    // Per-chunk controls: one value per base sample for each row.
    struct ControlBlock {
        int length = 0;
        int oversamplingIndex = 2;
        double epsilon = 1.0; // coefficient glide per base sample
        float inputGain[kChunk] = {};
        float voice[kChunk] = {};
        float drive[5][kChunk] = {};
        float enable[4][kChunk] = {};
        float powerDrive[kChunk] = {};
        float sag[kChunk] = {};
        float outputGain[kChunk] = {};
        float levelCompensation[kChunk] = {};
        float powerCompensation[kChunk] = {};
        TubeShaping records[kChunk];
        bool shapingChanged = false;
        bool powerChanged = false;
    };

    BuiltinAmpEffect();

    // ---- parameters -------------------------------------------------------------------
    // The nineteen rows, in the order the page shows them.
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // 0..18 by key, 6 for the older ids "stage1Gain" .. "stage6Gain", else 19.
    static std::size_t ParameterIndex(std::string_view id) noexcept;
    // Ignores unknown ids and non-finite values; clamps to the row (and its step) and
    // redesigns what depends on the value. Between blocks; no allocation.
    void SetParameter(const std::string& id, double value) override;
    // Stored value (voice and bright 0 or 1, stageCount whole, stageGain and output in
    // dB); 0 for an unknown id.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // The eight factory presets, "clean-channel" (all defaults) first and default.
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    // ---- lifecycle --------------------------------------------------------------------
    // Chooses the oversampling factor, designs the resampler, coupling filters and
    // filter slots, then Reset. Allocation-free.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Silent state with every smoothed value, enable and coefficient at its target.
    void Reset() override;
    // Absent inputs are silence; an absent output channel is left unwritten. A
    // non-finite sample anywhere in the input or the output silences the block and
    // resets the effect.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    bool LoadResource(const std::filesystem::path&) override { return true; }

    // 48 at 4x, 32 at 2x, 0 at 1x: the resampler's delay in base-rate samples.
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "amp"; }

    // Forces the oversampling factor (1, 2 or 4) from the next Prepare on; 0 chooses
    // it from the rate again. For measurements against a finer reference and for the
    // benchmarks; graphs never call it.
    void SetOversamplingOverride(int factor) noexcept;
    int OversamplingFactor() const noexcept { return factor_; }

    // The output guard's test: true when every sample of every present (non-null)
    // channel is finite. Any thread; no allocation.
    static bool IsBlockFinite(const float* const* channels, int channelCount, int numSamples) noexcept;

    // ---- level model (pure) -----------------------------------------------------------
    // AC gain in dB of the power tube for a sine at inputLevelDb, with sag.
    static float MeasurePowerStageGain(const TubeShaping& record, float powerDrive, float sag,
                                       float inputLevelDb) noexcept;
    // Gain 10^(−G/20) that offsets the power tube's gain at the level the preamp is
    // estimated to deliver; 1 when the power drive is 0.
    float PowerDriveCompensationTarget() const noexcept { return powerCompensationTarget_; }
    float LevelCompensation() const noexcept { return levelCompensation_; }

private:
    // ---- designs ----------------------------------------------------------------------
    void DesignHalfBandStages() noexcept;
    void DesignCouplingFilters() noexcept;
    void DesignInputHighPass() noexcept;
    void DesignInputShelf() noexcept;
    void DesignToneStack() noexcept;
    void DesignCharacterPeak() noexcept;
    void DesignPowerFilters() noexcept;
    void DesignDcBlocker() noexcept;
    void UpdatePowerDriveCompensation() noexcept;
    void RefreshCalibration() noexcept;

    // ---- per block --------------------------------------------------------------------
    void UpdateControls(int length, int stageCount, float inputGainTarget, float outputGainTarget) noexcept;
    void ProcessBlockCore(int channel, const float* input, float* output, int length) noexcept;
    void ProcessPreampStageOne(int length) noexcept;
    CouplingFilter* RunGainStage(int channel, int stage, float stageGain, CouplingFilter* pending) noexcept;
    void ProcessTube(int tube, float stageGain, float* buffer, int length) noexcept;
    void ApplyCouplingFilter(CouplingFilter& filter, int channel, int length, float* buffer) noexcept;
    void AdvanceCouplingGlide(CouplingFilter& filter, int count) noexcept;
    void ProcessFilterStage(int channel, int length) noexcept;
    void ProcessToneStack(int channel, CouplingFilter* pending, int length) noexcept;
    void ProcessPowerSection(int channel, CouplingFilter* pending, int length) noexcept;
    void SnapshotSharedSmoothing() noexcept;
    void RestoreSharedSmoothing() noexcept;
    void CopyChannelZeroState() noexcept;
    void ResetDspCore() noexcept;
    // Silences the block and resets unless the input and every output sample are finite.
    bool GuardOutput(bool inputFinite, float* const* outputs, int count, int numSamples) noexcept;

    // ---- state ------------------------------------------------------------------------
    double rate_ = 44100.0;
    double oversampledRate_ = 44100.0;
    int maxBlock_ = 0;
    int factor_ = 1;
    int factorOverride_ = 0;

    FilterSlot slots_[12];
    CouplingFilter coupling_[4];
    float sagEnvelope_[2] = {};
    float sagAttack_ = 0.0f;
    float sagRelease_ = 0.0f;
    // Per channel: base -> 2x, 2x -> base, 2x -> 4x, 4x -> 2x.
    HalfBandFirStage upFirst_[2];
    HalfBandFirStage downFinal_[2];
    HalfBandFirStage upSecond_[2];
    HalfBandFirStage downFirst_[2];

    alignas(32) float main_[kMaxOversampled] = {};
    alignas(32) float stageCopy_[kMaxOversampled] = {}; // also voicing B
    alignas(32) float voiceA_[kMaxOversampled] = {};
    alignas(32) float expanded_[kMaxOversampled] = {};
    alignas(32) float sagDivisor_[kMaxOversampled] = {};
    alignas(32) float twoX_[kMaxOversampled / 2] = {};

    FilterSlot slotSnapshot_[12];
    CouplingFilter couplingSnapshot_[4];

    ControlBlock controls_;

    // Parameters (targets) and their smoothed copies.
    float voice_ = 0.0f, smoothVoice_ = 0.0f;
    float paramSmoothing_ = 0.0f;  // p = exp(−100 / fs): 10 ms
    double coefficientBase_ = 0.0; // e = exp(−200 / fs): 5 ms
    float gain_ = 0.45f, smoothGain_ = 0.45f;
    double bass_ = 0.5, middle_ = 0.5, treble_ = 0.5, contour_ = 0.2, presence_ = 0.5;
    double outputDb_ = 0.0;
    float outputGain_ = 1.0f, smoothOutputGain_ = 1.0f;
    int stageCount_ = 2;
    double trimDb_ = 0.0;
    float trimGain_ = 1.0f, smoothInputGain_ = 1.0f;
    float bright_ = 0.0f;
    float preEmphasis_ = 0.0f;
    float powerDrive_ = 0.0f, smoothPowerDrive_ = 0.0f;
    float powerCompensationTarget_ = 1.0f, smoothPowerCompensation_ = 1.0f;
    float sag_ = 0.0f, smoothSag_ = 0.0f;
    float bias_ = 0.0f, smoothBias_ = 0.0f;
    float character_ = 0.5f, smoothCharacter_ = 0.5f;
    bool refresh_ = true;
    bool monoSync_ = false;
    float lastCharacter_ = 0.0f, lastPowerDrive_ = 0.0f, lastBias_ = 0.0f;
    float lastGain_ = 0.0f, lastVoice_ = 0.0f;
    TubeShaping tube_;
    float levelCompensation_ = 1.0f;
    float depth_ = 0.4f, resonance_ = 0.4f, damping_ = 0.5f;
    BuiltinAmpVoicing voicing_;

    double nominalLevelDbfs_ = -18.0;
    float calibration_ = 1.0f;
};

// Registers "amp_builtin" with its parameter table, factory presets and factory.
void RegisterBuiltinAmpEffect();
// The registry record of "amp_builtin" (registration time; allocates).
EffectTypeDescriptor MakeBuiltinAmpTypeDescriptor();

} // namespace tonewell
