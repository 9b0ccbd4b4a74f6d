#pragma once

// "reverb_verbal": twelve reverb machines behind one set of forty parameters, with Hold
// and Freeze. The effect owns two complete engines so that a change of machine
// crossfades: the old engine rings out on silence while the new machine starts from a
// cleared engine. It shapes the swell, holds or freezes the tail, maps "mix" through a
// loudness curve, pans the dry signal for the Reflections machine and applies the
// output gain.
//
// Parameter writes only store the value and mark the effect dirty; the next block
// configures the engines once, on the audio thread, without allocating (both engines
// own every ring they can need from Prepare).
//
// Threads: Prepare allocates (message thread). SetParameter and GetParameter run between
// blocks; Process, Reset and SetParameter never allocate, and Process flushes denormals
// for its own duration on whatever thread runs it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/reverb/VerbalEngine.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"

namespace tonewell {

class VerbalEffect final : public EffectProcessor {
public:
    static constexpr std::size_t kParamCount = 40;
    // Storage indexes used by the effect itself.
    enum Param : std::size_t {
        kMachine = 0, kDecay = 1, kPreDelay = 2, kTone = 3, kMod = 4, kLowEnd = 5, kMix = 6, kHold = 7,
        kHoldMode = 8, kRiseTime = 15, kSwellMode = 16, kListenerX = 37, kListenerY = 38, kOutputGain = 39
    };
    // The six smoothed gains.
    enum Gain : int { kMixGain, kOutputLevel, kHoldAmount, kInputGate, kDryLeft, kDryRight, kGainCount };
    struct Smoothed {
        float coefficient = 1.0f;
        float current = 0.0f;
        float target = 0.0f;
    };

    VerbalEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Ignores unknown ids and non-finite values; clamps to the row (stepped rows snapped
    // to min + step·k) and marks the effect dirty when the stored value changes.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Ignored unless both are positive: prepares both engines, applies every value with
    // reset, then Reset.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Resets both engines, ends a crossfade, restarts the swell and snaps the gains.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    // While the host's transport rolls, every modulator of both engines takes its phase
    // from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    std::string GetTypeId() const override { return "reverb_verbal"; }
    std::string GetGroup() const override { return "reverb"; }

    // The engine snapshot of the current values (machine truncated, choices rounded).
    VerbalSettings BuildSettings() const noexcept;
    // Configures the engines from the values (nothing before Prepare): with reset both;
    // else the active one in place when the machine is unchanged or a crossfade runs;
    // else a crossfade to the other engine, reset and configured from scratch.
    void ApplySettings(bool reset) noexcept;
    // Wet gain of the smoothed mix m; dry is multiplied by the dry factor (0 above 0.9).
    static float MixCurve(float m, float& dryFactor) noexcept;

    // ---- read by tests ---------------------------------------------------------------
    const VerbalEngine& ActiveEngine() const noexcept { return engines_[active_]; }
    const VerbalEngine& OtherEngine() const noexcept { return engines_[1 - active_]; }
    int ActiveIndex() const noexcept { return active_; }
    bool IsFading() const noexcept { return fading_; }
    bool IsPrepared() const noexcept { return prepared_; }
    bool IsDirty() const noexcept { return dirty_; }
    const Smoothed& SmoothedGain(int i) const noexcept { return gains_[i]; }
    float SwellRamp() const noexcept { return ramp_; }
    float SwellStep() const noexcept { return rampStep_; }

private:
    // Bypassed since the last block played: the tank is cleared when it comes back.
    bool pendingReset_ = false;
    std::array<double, kParamCount> values_{};
    VerbalEngine engines_[2];
    int active_ = 0;
    TransportFollower transport_;
    bool fading_ = false;
    bool dirty_ = true;
    bool prepared_ = false;
    Smoothed gains_[kGainCount];
    float fast_ = 0.0f, slow_ = 0.0f;
    float fastAttack_ = 1.0f, fastRelease_ = 1.0f, slowAttack_ = 1.0f, slowRelease_ = 1.0f;
    float ramp_ = 1.0f;
    float rampStep_ = 1.0f;
    int holdOff_ = 0;
    float curveMix_ = -1.0f; // the mix the cached curve values belong to
    float curveWet_ = 0.0f;
    float curveDry_ = 1.0f;
};

// Registers "reverb_verbal".
void RegisterVerbalEffect();
EffectTypeDescriptor MakeVerbalTypeDescriptor();

} // namespace tonewell
