#pragma once

// Linear-phase 2x resampling stage built from one 65-tap Blackman-windowed sinc
// halfband: in polyphase form one branch is a pure delay (the centre tap 0.5) and the
// other a 32-tap FIR over the odd taps. Upsampling and downsampling by 2 each delay
// the signal by 16 samples of the lower rate; both have unity gain at 0 Hz.
//
// Design (DesignBlackmanHalfBand65) runs at prepare time; the stage itself holds only
// fixed arrays: Upsample, Downsample and Clear never allocate and may run on the audio
// thread. One HalfBandFirStage is one channel of one stage; copying it copies the
// channel's state.

#include <cstddef>

namespace tonewell {

struct HalfBandFirTaps {
    float up[32] = {};   // odd taps scaled to sum 1 (each output phase then has unit DC gain)
    float down[32] = {}; // odd taps scaled to sum 0.5 (the delay branch carries the other 0.5)
};

// Odd taps h(b) = w(b)·sin(bπ/2)/(πb), b = k − 32 for k = 1, 3, …, 63, with the Blackman
// window w(b) = 0.42 + 0.5·cos(bπ/32) + 0.08·cos(bπ/16); each rounded to float, then
// normalised as above.
HalfBandFirTaps DesignBlackmanHalfBand65() noexcept;

// out[j] = Σ_{t<32} taps[t]·in[j − t] for j < count; in[-31 .. -1] must be readable.
// Vector kernel when the CPU has AVX2 and FMA, else the scalar loop; the two agree
// within float rounding (the vector one may fuse multiply and add).
void HalfBandFir32(const float* taps, const float* in, int count, float* out) noexcept;
void HalfBandFir32Scalar(const float* taps, const float* in, int count, float* out) noexcept;

class HalfBandFirStage {
public:
    static constexpr int kMaxLowRateSamples = 128;
    // Delay of one pass through the stage, in samples of its lower rate.
    static constexpr int kDelayLowRateSamples = 16;

    // Installs the taps and clears the state.
    void SetTaps(const HalfBandFirTaps& taps) noexcept;
    // Zeroes the histories and the output area; the taps stay.
    void Clear() noexcept;

    // count samples in (null: zeros), 2·count out: even outputs are the input delayed by
    // 16, odd outputs the FIR branch. count ≤ kMaxLowRateSamples.
    void Upsample(const float* input, int count, float* output) noexcept;
    // 2·count samples in, count out: FIR over the odd samples delayed by one plus half
    // the even sample 16 back. count ≤ kMaxLowRateSamples.
    void Downsample(const float* input, int count, float* output) noexcept;

    const HalfBandFirTaps& Taps() const noexcept { return taps_; }

private:
    static constexpr int kHistory = 32;
    static constexpr int kEvenHistory = 16;

    alignas(32) HalfBandFirTaps taps_;
    // FIR branch input: the last 32 samples, then the current chunk.
    alignas(32) float fir_[kHistory + kMaxLowRateSamples] = {};
    // Delay branch of the downsampler: the last 16 even samples, then the current chunk.
    alignas(32) float even_[kEvenHistory + kMaxLowRateSamples] = {};
    alignas(32) float firOut_[kMaxLowRateSamples] = {};
};

} // namespace tonewell
