#pragma once

// "ring_mod": the guitar times a carrier oscillator. The carrier runs at "frequency" or,
// in Tracking mode, follows the pitch the shared pitch tracker finds in the input,
// moved by "interval" and "fine" and gliding over "glide". An LFO (free or synced)
// sweeps the carrier by up to three octaves; "spread" runs the right carrier up to a
// quarter cycle ahead of the left. A 10 Hz high-pass before the product and a 20 Hz
// high-pass after it keep DC out, a state-variable low-pass ("tone") softens it.
//
// Control values are updated every 16 samples and glide (10 or 20 ms; the tone filter
// moves sample by sample to each step's design); a waveform change crossfades over 10 ms.
//
// Threads: Prepare allocates the pitch tracker (message thread); Process, Reset,
// SetParameter and GetParameter never allocate.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/PitchTracker.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class RingModEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "ring_mod";
    static constexpr const char* kUuid = "c13068c1-9c50-4c7c-be9e-eef808990651";

    RingModEffect();
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets();
    // One band-limited carrier sample, RMS 1: 0 sine (also any unknown index), 1
    // triangle, 2 square. Phase in cycles [0, 1); increment = frequency / rate.
    static float Waveform(int waveform, double phase, double increment) noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids, "bpm", "effectiveRate", "carrierFrequency" (left carrier, Hz) and
    // "trackedFrequency" (the tracker's pitch, 0 when none); 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the LFO and the carriers take their phases from the
    // position at a start or a jump (the carrier at its unswept frequency); otherwise they
    // run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return false; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    double EffectiveRateHz() const noexcept;

private:
    enum Row : std::size_t {
        kFrequency, kWaveform, kMode, kInterval, kFine, kGlide, kLfoDepth, kLfoRate, kLfoShape,
        kSyncMode, kSyncDivision, kTone, kSpread, kLevel, kMix, kRowCount
    };
    struct Channel {
        double phase = 0.0;
        double increment = 0.0;
        double target = 0.0;
        double ramp = 0.0;
        double lfo = 0.0;
        float dc = 0.0f;
        float post1 = 0.0f, post2 = 0.0f;
        float tone1 = 0.0f, tone2 = 0.0f;
    };
    void UpdateFixedCoefficients() noexcept;
    void UpdateToneFilter() noexcept;
    // Designs the tone filter for log2Tone_ and moves tone_ there over the next t samples.
    void AimToneFilter(int t) noexcept;
    void SnapControl() noexcept;
    void FollowTransport(std::int64_t position) noexcept;
    void StartCarriersFromLeftPhase() noexcept;
    void UpdateControl(int t, bool stereo) noexcept;
    double LfoValue(int channel) const noexcept;
    double CarrierIncrement(double lfoValue) const noexcept;
    float FilterChannel(Channel& ch, float x, float carrier) noexcept;
    void ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;

    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    PitchTracker tracker_;

    // Targets taken at each block.
    double log2Target_ = 0.0, depthTarget_ = 0.0, spreadTarget_ = 0.0, toneTarget_ = 0.0;
    float levelTarget_ = 1.0f, mixTarget_ = 1.0f;
    // What the level and mix smoothing follows: each value set reached in a straight line
    // over 10 ms, so a control moved once per block feeds it a slope, not a staircase.
    LinearGlide levelGlide_, mixGlide_;
    // The tone (log2 Hz) and the stereo spread glide over 10 ms, advanced once per
    // control step, so a control moved once per block is a steady slope.
    LinearGlide toneGlide_, spreadGlide_;
    int lfoShape_ = 0;
    double lfoStep_ = 0.0;
    bool tracking_ = false;
    double octaveOffset_ = 0.0;

    // Smoothed control values.
    double log2Frequency_ = 0.0, depth_ = 0.0, spread_ = 0.0, log2Tone_ = 0.0;
    float level_ = 1.0f, mix_ = 1.0f;
    double lfoPhase_ = 0.0;
    int lfoCycle_ = 0;
    int controlLeft_ = 0; // samples of the control step in progress still to play
    TransportFollower transport_;
    double rightExtra_ = 0.0;
    Channel ch_[2];
    int waveform_ = 0, previousWaveform_ = 0, fadeLeft_ = 0, fadeLength_ = 1;
    double carrierHz_ = 440.0;
    bool wasTracking_ = false;
    bool snapped_ = false;

    // Fixed coefficients.
    double ceiling_ = 8000.0;
    float dcG_ = 0.0f;
    float post_[3] = {};
    float tone_[3] = {};
    // The tone filter's per-sample move towards the design of the control step in progress.
    float toneStep_[3] = {}, toneDesign_[3] = {};
    int toneSteps_ = 0;
    float levelSmoothing_ = 1.0f;
};

EffectTypeDescriptor MakeRingModTypeDescriptor();
void RegisterRingModEffect();

} // namespace tonewell
