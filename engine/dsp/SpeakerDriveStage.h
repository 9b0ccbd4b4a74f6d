#pragma once

// Speaker drive of the cabinets: the cabinet output stage's saturated low band and
// level-dependent gain reduction, with its drive gliding towards the value the user
// set (20 ms time constant) instead of jumping. One instance serves both channels.
//
// Threads: SetDrive and Prepare between blocks; ProcessSample, StepSmoothing and
// JumpToTarget on the audio thread. Nothing allocates.

#include "engine/dsp/CabinetOutputStage.h"

namespace tonewell {

class SpeakerDriveStage {
public:
    // Low-band crossover, Hz (the IR cabinet uses 180 Hz); takes effect at Prepare.
    void SetCrossoverHz(double hz) noexcept { core_.SetCutoffHz(hz); }
    // The crossover moved at once, states and drive kept (a cabinet whose crossover
    // follows its size control).
    void RetuneCrossoverHz(double hz) noexcept { core_.RetuneCutoffHz(hz); }
    // A non-finite value is ignored; otherwise the target becomes value in [0, 1].
    void SetDrive(double value) noexcept;

    // Coefficients for the rate (not above 0 counts as 48000 Hz), states cleared, the
    // drive jumps to its target.
    void Prepare(double sampleRate) noexcept;
    // States cleared and the drive at its target, without new coefficients.
    void JumpToTarget() noexcept;

    // True while the stage changes the signal or is still gliding out.
    bool IsActive() const noexcept { return target_ > 0.0 || current_ > 1e-6; }
    // One sample of channel 0 or 1 at the current drive.
    double ProcessSample(double x, int channel) noexcept { return core_.ProcessSample(x, channel); }
    // One sample of the drive's glide; the output gain follows it.
    void StepSmoothing() noexcept;

    double DriveTarget() const noexcept { return target_; }
    double CurrentDrive() const noexcept { return current_; }
    double OutputGain() const noexcept { return core_.DriveGain(); }
    double LowState(int channel) const noexcept { return core_.LowState(channel); }
    double LevelState(int channel) const noexcept { return core_.LevelState(channel); }

private:
    CabinetOutputStage core_;
    double sampleRate_ = 48000.0;
    double target_ = 0.0;
    double current_ = 0.0;
};

// The name the effect catalogue's setters use for the same stage.
using SpeakerStage = SpeakerDriveStage;

} // namespace tonewell
