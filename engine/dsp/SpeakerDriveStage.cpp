/*
 * Keeps a target drive and the drive in use, which StepSmoothing moves towards the target and
 * JumpToTarget sets equal to it.
 */
#include "engine/dsp/SpeakerDriveStage.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

void SpeakerDriveStage::SetDrive(double value) noexcept {
    if (!std::isfinite(value)) return;
    target_ = std::clamp(value, 0.0, 1.0);
}

void SpeakerDriveStage::Prepare(double sampleRate) noexcept {
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    JumpToTarget();
}

void SpeakerDriveStage::JumpToTarget() noexcept {
    current_ = target_;
    core_.SetAmount(target_);
    core_.Prepare(sampleRate_);
}

void SpeakerDriveStage::StepSmoothing() noexcept {
    if (current_ == target_) return;
    current_ += (target_ - current_) * core_.SmoothingCoefficient();
    // The glide covers a fraction of the distance each time, so this snap ends it and lets the
    // equality test above return early.
    if (std::fabs(target_ - current_) < 1e-6) current_ = target_;
    core_.SetAmountInUse(current_);
}

} // namespace tonewell
