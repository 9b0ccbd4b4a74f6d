#pragma once

// "reverb_spring": a spring tank with a splashy drip, dispersion and a driven input.
// Per side: a short drip pre-delay, six dispersion all-passes, three damped spring
// lines whose outputs run through sixteen-stage chirp all-pass chains before they feed
// back (with a little cross-feed between the sides), and two band-pass resonators,
// scaled by an input envelope, for the metallic ring. Four controls; everything else
// follows from them.
//
// Threads: Prepare allocates (message thread). SetParameter, GetParameter and Reset run
// between blocks and never allocate; Process never allocates and flushes denormals for
// its own duration on whatever thread runs it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BandPassDesign.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell {

class SpringReverbEffect final : public EffectProcessor {
public:
    enum Param : std::size_t { kDecay, kTone, kDrive, kMix, kParamCount };
    static constexpr int kChirpStages = 16;
    static constexpr int kMaxChirpSlots = 16;
    // How long a moved drive takes to carry the drip delay and the resonators' Q along.
    static constexpr double kDriveGlideSeconds = 0.01;

    SpringReverbEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Ignores unknown ids and non-finite values; clamps to 0..1 and redesigns on a
    // change. No allocation.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Ignored unless both are positive.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears every ring, chirp slot, resonator, envelope and filter state; parameters
    // and glides stay.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    std::string GetTypeId() const override { return "reverb_spring"; }
    std::string GetGroup() const override { return "reverb"; }

    // ---- designed values (read by tests) ----------------------------------------------
    struct Targets {
        int dripDelay = 1;
        float sizeScale = 0.88f;
        float feedback = 0.2f;
        float damping = 0.18f;
        float toneCoefficient = 0.06f;
        float inputHighPass = 1.0f;
        float lineHighPass = 1.0f;
        BandPassFloat resonator1;
        BandPassFloat resonator2;
        float envelopeAttack = 1.0f;
        float envelopeRelease = 1.0f;
    };
    const Targets& DesignedTargets() const noexcept { return t_; }
    int ChirpSlotCount() const noexcept { return chirpSlots_; }
    // Where the drip is read now, in samples behind the write (the designed whole-sample
    // delay once a drive change has settled).
    double DripDelayNow() const noexcept { return dripGlide_.value; }
    std::size_t PreDelayRingLength() const noexcept { return preRing_[0].size(); }

private:
    // Bypassed since the last block played: the tank is cleared when it comes back.
    bool pendingReset_ = false;
    void UpdateCoefficients() noexcept;
    // The resonators that play, from "tone" and the glided drive.
    void DesignResonators() noexcept;
    void AimDriveGlides() noexcept;
    void ClearChirpStates() noexcept;

    std::array<double, kParamCount> values_{};
    Targets t_;

    float k_ = 1.0f;
    float ks_ = 1.0f;
    float feedback_ = 0.2f;
    float damping_ = 0.18f;
    float toneCoefficient_ = 0.06f;
    float sizeScale_ = 0.88f;
    float mix_ = 0.0f;
    float drive_ = 0.0f;
    // A moved drive: the drip delay glides to its new whole-sample target, read between
    // samples on the way; the resonators follow a glided drive, designed again every 16
    // samples of the stream while it moves. Held, both sit on the designed targets.
    LinearGlide dripGlide_;
    // The size scale's target on its way into its one-pole: tone and drive set it once per
    // block, and a one-pole fed in steps would ripple at the block rate.
    LinearGlide sizeGlide_;
    ChunkGlide resonanceDrive_;
    ChunkClock chunk_;
    BandPassFloat resonator_[2];

    std::vector<float> preRing_[2];
    std::size_t preWrite_ = 0;
    std::vector<float> dispersionRing_[12];
    std::size_t dispersionWrite_[12] = {};
    std::vector<float> springRing_[6];
    std::size_t springWrite_[6] = {};
    // Per line, two lanes of padding: the lines run side by side (ReverbLanes.h).
    alignas(32) float springDamp_[8] = {};
    alignas(32) float springHighPass_[8] = {};
    alignas(32) float springPrevious_[8] = {};
    int chirpSlots_ = 4;
    int chirpSlot_ = 0;
    alignas(32) float chirp_[kChirpStages][kMaxChirpSlots][8] = {}; // stage, slot, line
    float resonatorState_[2][2][2] = {}; // side, resonator, s1/s2
    float envelope_ = 0.0f;
    float inputPrevious_[2] = {};
    float inputHighPass_[2] = {};
    float tone_[2] = {};
};

// Registers "reverb_spring".
void RegisterSpringReverbEffect();
EffectTypeDescriptor MakeSpringReverbTypeDescriptor();

} // namespace tonewell
