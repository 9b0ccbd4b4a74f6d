#pragma once

// Monophonic pitch tracker for guitar input. A difference-function period search on a
// lowpassed copy decimated to about 12 kHz, refined by normalised cross-correlation at the
// full rate, with an energy gate, a periodicity check and a two-estimate confirmation of
// pitch jumps (so an octave flip of one frame is never taken).
//
// Threading: construct and Prepare off the audio thread (Prepare allocates); PushSample
// and Reset run on the audio thread and never allocate, lock or free.

#include <array>
#include <cstdint>
#include <vector>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

class PitchTracker {
public:
    struct HistoryEntry {
        double pitch = 0.0; // Hz
        float stability = 0.0f;
    };
    static constexpr int kHistoryCapacity = 4;

    PitchTracker() = default;

    // Lowest frequency reported, Hz (default 45). Limited to [16, 500] before Prepare and
    // to [BufferFrequency(), 500] after it, since the buffers were sized for that floor; a
    // value that is not finite counts as 45. Before Prepare it only takes effect there; on
    // a prepared tracker a changed value resizes the lag range in place (in decimated
    // samples, like every lag) and resets. Audio thread; no allocation.
    void SetLowestFrequency(double hz) noexcept;
    double LowestFrequency() const noexcept { return lowestFrequency_; }
    // The lowest frequency the prepared buffers can serve: min(lowest frequency, 45) at
    // the last Prepare.
    double BufferFrequency() const noexcept { return bufferFrequency_; }

    // Sizes rings and filters for the rate (Hz; ≤ 0 counts as 48000) and resets. Allocates.
    // Throws std::length_error for a rate whose rings would not fit int indexing.
    void Prepare(double sampleRate);

    // Clears signal state and results. Audio thread; no allocation.
    void Reset() noexcept;

    // One input sample. Does nothing before Prepare. Audio thread; no allocation.
    void PushSample(float x) noexcept;

    // Results of the last analysis frame.
    double CurrentEstimate() const noexcept { return estimate_; } // Hz, 0 when none
    bool Valid() const noexcept { return valid_; }
    float Confidence() const noexcept { return confidence_; }
    double LastPitch() const noexcept { return lastPitch_; } // confirmed pitch, Hz, 0 = none
    int HistoryCount() const noexcept { return historyCount_; }
    const HistoryEntry& History(int i) const noexcept { return history_[static_cast<std::size_t>(i)]; }
    std::uint64_t AnalysisCount() const noexcept { return analysisCount_; }

    // Sizes chosen by Prepare (decimated samples unless stated).
    int DecimationFactor() const noexcept { return decimation_; }
    double DecimatedRate() const noexcept { return decimatedRate_; }
    int MinimumLag() const noexcept { return minLag_; }
    int MaximumLag() const noexcept { return maxLag_; }
    int WindowLength() const noexcept { return window_; }
    int LagSpan() const noexcept { return lagSpan_; }
    int Hop() const noexcept { return hop_; }
    int RefinementHalfWidth() const noexcept { return refineHalfWidth_; }
    int DecimatedRingLength() const noexcept { return decLength_; }
    int FullRateRingLength() const noexcept { return fullLength_; } // full-rate samples

private:
    void SizeLagRange() noexcept;
    void Analyze() noexcept;
    double RefinePeriod(double fullRatePeriod) const noexcept;
    void RollBack() noexcept;
    void AppendHistory(double pitch, float stability) noexcept;
    static double ParabolicOffset(double a, double b, double c) noexcept;

    double sampleRate_ = 48000.0;
    int decimation_ = 4;
    double decimatedRate_ = 12000.0;
    double lowestFrequency_ = 45.0;
    double bufferFrequency_ = 45.0;
    int maxLag_ = 0;
    int minLag_ = 2;
    int window_ = 0;
    int lagSpan_ = 0;
    int hop_ = 60;
    int refineHalfWidth_ = 3;

    std::vector<float> decRing_; // mirrored: sample i also at i + decLength_
    int decLength_ = 0;
    int decIndex_ = 0;
    std::vector<float> fullRing_; // mirrored likewise
    int fullLength_ = 0;
    int fullIndex_ = 0;
    std::vector<float> normalized_;

    BiquadCoefficients section1_;
    BiquadCoefficients section2_;
    BiquadState state1_;
    BiquadState state2_;
    int decimationCounter_ = 0;
    int hopCounter_ = 0;

    double lastPitch_ = 0.0;
    double estimate_ = 0.0;
    bool valid_ = false;
    float confidence_ = 0.0f;
    double candidatePitch_ = 0.0;
    int candidateCount_ = 0;
    std::uint64_t analysisCount_ = 0;
    std::array<HistoryEntry, kHistoryCapacity> history_{};
    int historyCount_ = 0;
    int fill_ = 0;
};

} // namespace tonewell
