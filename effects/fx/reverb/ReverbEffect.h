#pragma once

// "reverb_room", "reverb_chamber" and "reverb_advanced": one algorithmic reverb class
// whose voicing is fixed by the variant its factory passes (0 Room, 1 Chamber, 3
// Advanced; 2 Spring is the tuning the Advanced variant's "character" can select and
// is never registered on its own).
//
// Signal path per side: a cross-blended pre-delay with four early taps feeds eight
// modulated, damped comb lines mixed through a Householder matrix (with 12 % cross-talk
// between the sides); their sum runs through four modulated all-passes, a one-pole high
// cut and low cut, the optional spring colour (two band-passes) and a mid/side width
// control. An input envelope ducks the wet signal; "drive" soft-clips the tank input.
// The tank runs whatever the mix (at a settled zero mix the input passes unchanged), so
// the mix only blends; bypassed, the tank is frozen and cleared when it comes back.
//
// Decay: the comb feedback is set so that the mean comb loop loses 60 dB in
// RT60 = shortest·(m·longest/shortest)^(decay^(1/curve)) seconds (m = 2.5 for Advanced),
// limited to feedback 0.3 … 0.985.
//
// Threads: Prepare allocates (message thread). SetParameter, GetParameter and Reset run
// between blocks; Process, Reset and SetParameter never allocate. Process flushes
// denormals for its own duration on whatever thread runs it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell {

class ReverbEffect final : public EffectProcessor {
public:
    enum VariantCode : int { kRoom = 0, kChamber = 1, kSpring = 2, kAdvanced = 3 };
    // Storage order of the fourteen numbers.
    enum Param : std::size_t {
        kDecay, kSize, kDamping, kDiffusion, kPreDelay, kLowCut, kHighCut,
        kTone, kWidth, kModRate, kModDepth, kDucking, kDrive, kMix, kParamCount
    };

    // Per-character voicing (lengths in ms).
    struct CharacterTuning {
        double combLeft[8];
        double combRight[8];
        double allpassLeft[4];
        double allpassRight[4];
        double taps[4];
        float tapGains[4];
        double decayCurveExponent;
        double dampingBias;
        double diffusionBias;
        double modulationBias;
        double earlyBlend;
        double sizeBase;
        double sizeSpan;
        double shortestRt60;
        double longestRt60;
        double directWeight;
        double earlyLevel;
        double blendLower;
        double blendUpper;
    };

    explicit ReverbEffect(int variant);

    // ---- parameters -------------------------------------------------------------------
    // The fifteen rows of "reverb_advanced"; every variant clamps by them.
    static std::span<const ParameterTableRow> AdvancedParameterTable() noexcept;
    // The five rows the room and chamber types publish.
    static std::span<const ParameterTableRow> RoomParameterTable() noexcept;
    static std::span<const ParameterTableRow> ChamberParameterTable() noexcept;
    // Room for 0 and any unknown index, Chamber 1, Spring 2.
    static const CharacterTuning& LoadCharacterTuning(int character) noexcept;
    // The fourteen defaults of a variant (Room for an unknown one).
    void ApplyVariantDefaults(int variant) noexcept;

    // Ignores unknown ids and non-finite values, clamps to the Advanced row and stores
    // a changed value; every id but width, ducking, drive and mix redesigns the
    // coefficients. "character" acts on the Advanced variant only (rounded, half away
    // from zero; a change clears the tank). Between blocks; no allocation.
    void SetParameter(const std::string& id, double value) override;
    // Stored value; "character" 0, 1 or 2; 0 for an unknown id.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // ---- lifecycle --------------------------------------------------------------------
    // Ignored unless both are positive. Sizes the rings for the largest tuning the
    // variant can select, designs, resets and snaps every glide.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears rings, filter states, the envelope and the oscillator phase; parameters,
    // coefficients and glides stay.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    // While the host's transport rolls, the tank's modulation takes its phase from the
    // position at a start or a jump; otherwise it runs free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    std::string GetTypeId() const override;
    std::string GetGroup() const override { return "reverb"; }

    int Variant() const noexcept { return variant_; }
    int Character() const noexcept { return character_; }

    // ---- designed values (read by tests) ----------------------------------------------
    struct Targets {
        float combLeft[8] = {};
        float combRight[8] = {};
        float allpassLeft[4] = {};
        float allpassRight[4] = {};
        float sizeScale = 1.0f;
        int tapLeft[4] = {1, 1, 1, 1};
        int tapRight[4] = {1, 1, 1, 1};
        float tapGain[4] = {};
        float blendedTapGain[4] = {};
        int preDelay = 1;
        double rt60 = 1.0;
        float feedback = 0.3f;
        float damping = 0.02f;
        float allpassGain = 0.2f;
        float outputScale = 0.4091758728f;
        float modSin = 0.0f;
        float modCos = 1.0f;
        float modDepth = 0.0f;
        float lowPass = 1.0f;
        float highPass = 1.0f;
        float directGain = 1.0f;
        float envelopeRise = 1.0f;
        float envelopeFall = 1.0f;
        bool springColour = false;
        BiquadCoefficients band1;
        BiquadCoefficients band2;
    };
    const Targets& DesignedTargets() const noexcept { return t_; }
    std::size_t PreDelayRingLength() const noexcept { return preRing_[0].size(); }
    std::size_t CombRingLength(int side, int line) const noexcept {
        return combRing_[static_cast<std::size_t>(side * 8 + line)].size();
    }
    // The band-pass of the spring colour at the effect's rate (double form).
    void DesignBandPass(double centreHz, double q, BiquadCoefficients& out) const noexcept;

private:
    void DesignSpringBands(double tone, BiquadCoefficients& band1, BiquadCoefficients& band2) const noexcept;
    void UpdateCoefficients() noexcept;
    const CharacterTuning& TuningInForce() const noexcept;
    void SnapGlides() noexcept;

    int variant_;
    int character_ = 0;
    std::array<double, kParamCount> values_{};
    Targets t_;

    // Glides.
    float k_ = 1.0f;
    float ks_ = 1.0f;
    float feedback_ = 0.3f;
    float damping_ = 0.0f;
    float allpassGain_ = 0.2f;
    float mix_ = 0.0f;
    float width_ = 1.0f;
    float lowPass_ = 1.0f;
    float highPass_ = 1.0f;
    float sizeScale_ = 1.0f;
    // What the samples hear of mix (ahead of its one-pole), ducking, drive, modulation
    // depth and the pre-delay (samples, read between samples while it moves): each value
    // set reached in a straight line over 10 ms, so a control moved once per block
    // neither steps the sound nor jumps the pre-delay's read position.
    LinearGlide mixGlide_, duckingGlide_, driveGlide_, modDepthGlide_, preDelayGlide_;
    // The size the tank's one-pole follows, the same way: a one-pole aimed straight at a
    // size dragged once per block moved the delays at a speed that jumped with each
    // block, lines 375 Hz either side of the tail's bent pitch.
    LinearGlide sizeGlide_;
    // The early taps (samples past the pre-delay) the same way, left then right.
    LinearGlide tapGlides_[2][4];

    // Signal state.
    std::vector<float> preRing_[2];
    std::size_t preWrite_ = 0;
    std::vector<float> combRing_[16];
    std::size_t combWrite_[16] = {};
    float combState_[16] = {};
    std::vector<float> allpassRing_[8];
    std::size_t allpassWrite_[8] = {};
    float combPhase_[8][2] = {}; // (sin, cos) of the fixed phase offsets
    float allpassPhase_[4][2] = {};
    float oscSin_ = 0.0f;
    float oscCos_ = 1.0f;
    TransportFollower transport_;
    float lpState_[2] = {};
    float lpPrevious_[2] = {};
    float hpState_[2] = {};
    float envelope_ = 0.0f;
    BiquadState band1_[2];
    BiquadState band2_[2];
    // The spring colour's tone glides over 10 ms and its band-passes are designed again
    // every 16 samples while it moves (the phase counts on across blocks); live once the
    // bands in use are those of the colour in force.
    ChunkGlide springTone_;
    ChunkClock chunk_;
    bool springLive_ = false;
    BiquadCoefficients band1Now_, band2Now_;
    bool pendingReset_ = false;
};

// Registers "reverb_room", "reverb_chamber" and "reverb_advanced", in this order.
void RegisterReverbEffect();
// Their records (descriptors with parameters and presets), in registration order.
std::vector<EffectTypeDescriptor> MakeReverbTypeDescriptors();

} // namespace tonewell
