#pragma once

// Note-attack detector for one mono stream: a 1.5 kHz highpass, a 1 ms power envelope and
// block maxima/minima over the last ~45 ms. An attack must clear both 8× the recent floor
// and a multiple of the recent peak; after an attack the detector is blind for the hold
// time and its history restarts from the attack level, so one decaying note fires once.
//
// Threading: Prepare off or on the audio thread (no allocation anywhere); ProcessSample and
// Reset on the audio thread.

#include <array>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

class OnsetDetector {
public:
    static constexpr int kMaxBlocks = 64;

    // Sample rate Hz (≤ 0 counts as 48000) and hold (refractory) time in seconds.
    void Prepare(double sampleRate, double holdSeconds) noexcept;
    void Reset() noexcept;

    // True when an attack starts at this sample.
    bool ProcessSample(float x) noexcept;

    int BlockLength() const noexcept { return blockLength_; }
    int HistoryLength() const noexcept { return historyLength_; }
    int RefractoryLength() const noexcept { return refractoryLength_; }
    double Envelope() const noexcept { return envelope_; }

private:
    BiquadCoefficients highpass_;
    BiquadState state_;
    double k_ = 0.0;
    double envelope_ = 0.0;
    std::array<double, kMaxBlocks> blockMaxima_{};
    std::array<double, kMaxBlocks> blockMinima_{};
    double blockMax_ = 0.0;
    double blockMin_ = 0.0;
    double referenceMax_ = 0.0;
    double referenceMin_ = 0.0;
    int blockLength_ = 1;
    int blockCount_ = 0;
    int writePosition_ = 0;
    int firstReference_ = 3;
    int historyLength_ = 45;
    int refractoryLength_ = 0;
    int refractoryCounter_ = 0;
};

} // namespace tonewell
