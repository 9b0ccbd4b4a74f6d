#pragma once

// Speaker-like output stage of the cabinets: the low band is saturated and mixed back, and
// loud passages get up to 6 dB of level-dependent gain reduction. One instance serves both
// channels. Owners set cutoff and amount, then Prepare (no allocation); ProcessSample runs
// on the audio thread.

namespace tonewell {

class CabinetOutputStage {
public:
    // Low-band cutoff, Hz; limited to a quarter of the rate at Prepare.
    void SetCutoffHz(double hz) noexcept { cutoff_ = hz; }
    // 0 = off, 1 = full. Takes effect at Prepare.
    void SetAmount(double amount) noexcept { amount_ = amount; }

    void Prepare(double sampleRate) noexcept;
    // Takes a new cutoff at once at the prepared rate, keeping every state, for owners
    // whose cutoff follows a control. Between blocks; no allocation.
    void RetuneCutoffHz(double hz) noexcept;

    // Changes the amount in use (and its drive gain) at once, keeping the filter and
    // level states: owners that glide the amount call it per sample. A non-finite
    // amount counts as off. Audio thread; no allocation.
    void SetAmountInUse(double amount) noexcept;

    // One sample of channel 0 or 1.
    double ProcessSample(double x, int channel) noexcept;

    // 20 ms one-pole coefficient kept for owners that glide their settings.
    double SmoothingCoefficient() const noexcept { return smoothing_; }
    double DriveGain() const noexcept { return driveGain_; }
    double AmountInUse() const noexcept { return amountInUse_; }
    double LowState(int channel) const noexcept { return low_[channel & 1]; }
    double LevelState(int channel) const noexcept { return level_[channel & 1]; }

private:
    double sampleRate_ = 48000.0;
    double cutoff_ = 180.0;
    double lowpass_ = 0.0;
    double rising_ = 0.0;
    double falling_ = 0.0;
    double smoothing_ = 0.0;
    double amount_ = 0.0;
    double amountInUse_ = 0.0;
    double driveGain_ = 1.0;
    double low_[2] = {0.0, 0.0};
    double level_[2] = {0.0, 0.0};
};

} // namespace tonewell
