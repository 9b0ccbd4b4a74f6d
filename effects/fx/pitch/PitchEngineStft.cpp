/*
 * Cuts an input stream into overlapping windowed spectra and turns spectra back into an output
 * stream. WriteInput fills a ring per channel, and the analysis calls window one block of it into
 * time_ and transform it. The synthesis calls invert a spectrum into time_ and overlap-add it to
 * the channel's output ring, while productSum_ gathers the matching window products. ReadOutput
 * divides by those sums, and MoveOutput then clears the finished samples and steps on. time_,
 * productSum_ and the ring positions are shared by the channels, so a frame has to be read for
 * each channel before the output moves.
 */
#include "effects/fx/pitch/PitchEngineStft.h"

#include "effects/fx/pitch/PitchEngineFftKernels.h"
#include "effects/fx/pitch/PitchEngineWindows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace tonewell {

// Picks a transform size 4·k·f that holds the block, with f a power of two and k at most 8. A
// block of 5760 gives q = 1440, f = 256 and k = 6, hence 6144; a block of 1000 gives q = 250, f =
// 32 and k = 8, hence 1024.
std::size_t PitchEngineStft::FftSizeForBlock(std::size_t block) noexcept {
    const std::size_t q = ((block + 1) / 2 + 1) / 2;
    std::size_t f = 1;
    while (f < q && f < 16) f *= 2;
    while (8 * f < q) f *= 2;
    std::size_t k = (q + f - 1) / f;
    // A factor of 7 is not among those the transform is used with (2, 3 and 5), so 7 goes up to 8.
    if (k == 7) k = 8;
    return 4 * k * f;
}

double PitchEngineStft::BesselI0(double x) noexcept { return BesselI0Series(x * x); }

std::vector<float> PitchEngineStft::KaiserWindow(std::size_t length, double beta) {
    std::vector<float> w(length);
    FillKaiserWindow(w.data(), length, beta, 1.0 / BesselI0(beta), 0.0);
    return w;
}

// Allocates the rings and work arrays. The order matters: SetInterval needs block_ and fftSize_
// for the windows, and Reset needs the interval and window products that SetInterval sets. An
// interval of 0 means a quarter of the block.
void PitchEngineStft::Configure(std::size_t channels, std::size_t block, std::size_t extraInput,
                                std::size_t interval) {
    channels_ = std::max<std::size_t>(channels, 1);
    block_ = std::max<std::size_t>(block, 4);
    if (interval == 0) interval = block_ / 4;
    fftSize_ = FftSizeForBlock(block_);
    fft_.SetSize(fftSize_);
    // The extra samples keep older input available, so a window may end up to extraInput samples
    // before the input position.
    inputLength_ = block_ + extraInput;
    bands_ = fftSize_ / 2;
    inputRings_.assign(inputLength_ * channels_, 0.0f);
    outputRings_.assign(block_ * channels_, 0.0f);
    productSum_.assign(block_, 0.0f);
    spectra_.assign(bands_ * channels_, ComplexF{});
    time_.assign(std::max(block_, fftSize_), 0.0f);
    SetInterval(std::max<std::size_t>(interval, 1), WindowKind::ConfinedGaussian);
    Reset(1.0f);
}

void PitchEngineStft::SetInterval(std::size_t interval, WindowKind kind) {
    interval_ = std::clamp<std::size_t>(interval, 1, std::max<std::size_t>(block_, 1));
    // Keep changes the hop alone; the windows and their products stay as normalised for the
    // earlier interval.
    if (kind == WindowKind::Keep) return;
    const double r = static_cast<double>(block_) / static_cast<double>(interval_);
    synthesisWindow_.assign(block_, 0.0f);
    if (kind == WindowKind::ConfinedGaussian) {
        // The window narrows as the overlap grows: at r = 4, sigma is 0.15 and the width argument
        // 0.0625/0.0225, about 2.78.
        const double sigma = 0.3 / std::sqrt(r);
        FillConfinedGaussianWindow(synthesisWindow_.data(), block_, 0.0625 / (sigma * sigma), 0.0);
    } else {
        // At r = 4 this gives b of about 4.16 and beta of about 5.74. The floor of 2 keeps the
        // root real; r = 1 yields b = 1 + 0.5 + 0.5 = 2, so beta is 0.
        double b = r + 8.0 / ((r + 3.0) * (r + 3.0)) + 0.25 * std::max(3.0 - r, 0.0);
        b = std::max(b, 2.0);
        const double beta = std::numbers::pi * std::sqrt(b * b * 0.25 - 1.0);
        FillKaiserWindow(synthesisWindow_.data(), block_, beta, 1.0 / BesselI0(beta), 0.0);
    }
    // Power-normalise each hop phase: the squared window then overlap-adds to 1.
    for (std::size_t i = 0; i < interval_ && i < block_; ++i) {
        double sum = 0.0;
        // Taps one interval apart land on the same output sample. With block 8 and interval 2,
        // phase 0 sums the squares of taps 0, 2, 4 and 6.
        for (std::size_t j = i; j < block_; j += interval_) sum += double(synthesisWindow_[j]) * synthesisWindow_[j];
        const double scale = sum > 0.0 ? 1.0 / std::sqrt(sum) : 1.0;
        for (std::size_t j = i; j < block_; j += interval_)
            synthesisWindow_[j] = static_cast<float>(synthesisWindow_[j] * scale);
    }
    analysisWindow_ = synthesisWindow_;
    windowProducts_.resize(block_);
    const float n = static_cast<float>(fftSize_);
    // The factor fftSize_ matches the N-fold output of the inverse transform, so the division in
    // ReadOutput removes both the window and the transform gain.
    for (std::size_t i = 0; i < block_; ++i) windowProducts_[i] = n * analysisWindow_[i] * synthesisWindow_[i];
    const auto peak = [](const std::vector<float>& w) {
        return static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
    };
    analysisPeak_ = peak(analysisWindow_);
    synthesisPeak_ = peak(synthesisWindow_);
}

// Clears the streams and presets productSum_ as if earlier frames had already been added.
void PitchEngineStft::Reset(float productWeight) noexcept {
    inputPosition_ = block_ % inputLength_;
    framesSinceAnalysis_ = 0;
    outputPosition_ = 0;
    std::fill(inputRings_.begin(), inputRings_.end(), 0.0f);
    std::fill(outputRings_.begin(), outputRings_.end(), 0.0f);
    std::fill(spectra_.begin(), spectra_.end(), ComplexF{});
    std::fill(productSum_.begin(), productSum_.end(), 0.0f);
    // Seeds the sums with one frame. With block 8 and interval 2, the backward loop adds slot 7 to
    // 5, 5 to 3 and 3 to 1, so slot 1 ends with the products of taps 1, 3, 5 and 7.
    AddWindowProducts();
    // Each position now holds the products of every earlier frame that would overlap it
    // in steady state.
    for (std::size_t i = block_ > interval_ ? block_ - interval_ : 0; i-- > 0;) productSum_[i] += productSum_[i + interval_];
    // Weight 1 treats the earlier frames as silence, so the output fades in; weight 0 counts just
    // the frames really added. The tiny offset keeps the divisor above zero.
    for (float& s : productSum_) s = productWeight * s + 1e-30f;
    MoveOutput(interval_);
}

// The offset counts from inputPosition_, which this call does not advance.
void PitchEngineStft::WriteInput(std::size_t channel, std::size_t offset, std::size_t count,
                                 const float* samples) noexcept {
    float* ring = inputRings_.data() + channel * inputLength_;
    std::size_t p = (inputPosition_ + offset) % inputLength_;
    for (std::size_t i = 0; i < count; ++i) {
        ring[p] = samples[i];
        if (++p == inputLength_) p = 0;
    }
}

void PitchEngineStft::WindowInput(std::size_t channel, std::size_t offset) noexcept {
    framesSinceAnalysis_ = 0;
    const float* ring = inputRings_.data() + channel * inputLength_;
    // Adding two ring lengths before subtracting keeps the unsigned value from wrapping for
    // offsets up to inputLength_. With ring length 10, block 8, position 3 and offset 0, start is
    // 5: taps read slots 5 to 9, then 0 to 2, ending just before the position.
    const std::size_t start = (inputPosition_ + 2 * inputLength_ - block_ - offset) % inputLength_;
    const std::size_t t = time_.size();
    const std::size_t p = analysisPeak_;
    const float* w = analysisWindow_.data();
    // Rotate the window peak to time 0; the wrapped part changes sign because the
    // half-bin basis functions do over N samples. Taps [0, p) go to the end of the buffer
    // negated, [p, block) to its start; each run is cut where the input ring wraps.
    const auto copy = [&](std::size_t from, std::size_t to, float* out, bool negate) {
        std::size_t i = from;
        while (i < to) {
            const std::size_t idx = (start + i) % inputLength_;
            const std::size_t n = std::min(to - i, inputLength_ - idx);
            detail::PitchWindowCopy(ring + idx, w + i, out + (i - from), n, negate);
            i += n;
        }
    };
    copy(0, std::min(p, block_), time_.data() + (t - p), true);
    copy(p, block_, time_.data(), false);
    // Zeroes the gap between the two runs, since time_ still holds the previous frame or inverse
    // output. For block 1000, size 1024 and peak 500 these are slots 500 to 523.
    std::fill(time_.data() + (block_ - p), time_.data() + (fftSize_ - p), 0.0f);
}

void PitchEngineStft::Analyse(std::size_t channel, std::size_t offset) noexcept {
    WindowInput(channel, offset);
    fft_.Forward(time_.data(), Spectrum(channel));
}

void PitchEngineStft::AnalyseSplit(std::size_t channel, std::size_t offset, float* re, float* im) noexcept {
    WindowInput(channel, offset);
    fft_.ForwardSplit(time_.data(), re, im);
}

void PitchEngineStft::AddWindowProducts() noexcept {
    // The products are fixed between window changes (taken with SetInterval); the ring is
    // added in its two straight runs rather than one remainder per sample.
    const std::size_t first = block_ - outputPosition_ % block_;
    const float* w = windowProducts_.data();
    float* sum = productSum_.data();
    // first is the distance to the ring's end; the second loop carries on from slot 0.
    for (std::size_t i = 0; i < first; ++i) sum[outputPosition_ + i] += w[i];
    for (std::size_t i = first; i < block_; ++i) sum[i - first] += w[i];
}

// Undoes the rotation of WindowInput with the synthesis window's own peak, so the samples return
// to their order in the block and the negated part regains its sign.
void PitchEngineStft::OverlapAdd(std::size_t channel) noexcept {
    float* ring = outputRings_.data() + channel * block_;
    const std::size_t p = synthesisPeak_;
    const float* w = synthesisWindow_.data();
    // Taps [0, p) come negated from the end of the buffer, [p, block) from its start; each
    // run is cut where the output ring wraps.
    const auto add = [&](std::size_t from, std::size_t to, const float* in, bool negate) {
        std::size_t i = from;
        while (i < to) {
            const std::size_t idx = (outputPosition_ + i) % block_;
            const std::size_t n = std::min(to - i, block_ - idx);
            detail::PitchWindowAdd(in + (i - from), w + i, ring + idx, n, negate);
            i += n;
        }
    };
    add(0, std::min(p, block_), time_.data() + (fftSize_ - p), true);
    add(p, block_, time_.data(), false);
}

void PitchEngineStft::Synthesise(std::size_t channel) noexcept {
    // The sums are common to the channels, so each frame adds them once, with channel 0; a frame
    // synthesised without channel 0 would be divided by too small a weight.
    if (channel == 0) AddWindowProducts();
    fft_.Inverse(Spectrum(channel), time_.data());
    OverlapAdd(channel);
}

void PitchEngineStft::SynthesiseSplit(std::size_t channel, const float* re, const float* im) noexcept {
    if (channel == 0) AddWindowProducts();
    fft_.InverseSplit(re, im, time_.data());
    OverlapAdd(channel);
}

// Leaves the ring and position unchanged, so a range can be read again until MoveOutput clears it.
void PitchEngineStft::ReadOutput(std::size_t channel, std::size_t offset, std::size_t count,
                                 float* destination) const noexcept {
    const float* ring = outputRings_.data() + channel * block_;
    std::size_t idx = (outputPosition_ + offset) % block_;
    while (count > 0) {
        const std::size_t n = std::min(count, block_ - idx);
        detail::PitchDivideRun(ring + idx, productSum_.data() + idx, destination, n);
        destination += n;
        count -= n;
        idx = 0;
    }
}

// Empties the slots before the ring reuses them for later samples. The weights return to the 1e-30
// floor instead of 0, so reading a slot no frame has reached divides zero by a nonzero number.
void PitchEngineStft::MoveOutput(std::size_t count) noexcept {
    std::size_t idx = outputPosition_;
    while (count > 0) {
        const std::size_t n = std::min(count, block_ - idx);
        for (std::size_t c = 0; c < channels_; ++c) std::fill_n(outputRings_.data() + c * block_ + idx, n, 0.0f);
        std::fill_n(productSum_.data() + idx, n, 1e-30f);
        count -= n;
        idx += n;
        if (idx == block_) idx = 0;
    }
    outputPosition_ = idx;
}

// Adds finished samples to the output. Each value is multiplied by the current weight so that the
// later division cancels it: with weight 4, a value of 0.5 adds 2 to the ring and reads back as
// 0.5. Frames added to the same slot afterwards raise the weight and so shrink its share.
void PitchEngineStft::AccumulateOutput(std::size_t channel, std::size_t offset, std::size_t count,
                                       const float* values) noexcept {
    if (block_ == 0) return;
    // More than one block would wrap round and hit the same slots twice.
    count = std::min(count, block_);
    float* ring = outputRings_.data() + channel * block_;
    const std::size_t p = (outputPosition_ + offset) % block_;
    const std::size_t first = std::min(block_ - p, count);
    for (std::size_t j = 0; j < first; ++j) ring[p + j] = std::fma(productSum_[p + j], values[j], ring[p + j]);
    for (std::size_t j = first; j < count; ++j) {
        const std::size_t idx = p + j - block_;
        ring[idx] = std::fma(productSum_[idx], values[j], ring[idx]);
    }
}

// Compares bit patterns, so +0 and −0 count as different and a NaN equals its own copy. The cheap
// size and position tests run before the ring contents.
bool PitchEngineStft::SameInputAs(const PitchEngineStft& other) const noexcept {
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
    };
    return fftSize_ == other.fftSize_ && block_ == other.block_ && inputLength_ == other.inputLength_ &&
           analysisPeak_ == other.analysisPeak_ && inputPosition_ == other.inputPosition_ &&
           same(analysisWindow_, other.analysisWindow_) && same(inputRings_, other.inputRings_);
}

PitchEngineStft::InputSnapshot PitchEngineStft::MakeInputSnapshot() const { return {inputPosition_, inputRings_}; }

PitchEngineStft::OutputSnapshot PitchEngineStft::MakeOutputSnapshot() const {
    return {outputPosition_, outputRings_, productSum_};
}

// Copies into storage the snapshot already has, so nothing is allocated. A snapshot of another
// size, as after a Configure with other lengths, is left untouched.
void PitchEngineStft::SaveInput(InputSnapshot& snapshot) const noexcept {
    if (snapshot.rings.size() != inputRings_.size()) return;
    snapshot.position = inputPosition_;
    std::copy(inputRings_.begin(), inputRings_.end(), snapshot.rings.begin());
}

// Exchanges buffers instead of copying samples; the snapshot then holds the former live state, and
// a second swap restores it.
void PitchEngineStft::SwapInput(InputSnapshot& snapshot) noexcept {
    if (snapshot.rings.size() != inputRings_.size()) return;
    std::swap(inputPosition_, snapshot.position);
    inputRings_.swap(snapshot.rings);
}

void PitchEngineStft::SaveOutput(OutputSnapshot& snapshot) const noexcept {
    if (snapshot.rings.size() != outputRings_.size() || snapshot.weights.size() != productSum_.size()) return;
    snapshot.position = outputPosition_;
    std::copy(outputRings_.begin(), outputRings_.end(), snapshot.rings.begin());
    std::copy(productSum_.begin(), productSum_.end(), snapshot.weights.begin());
}

// Position, rings and weights must change together, since each ring sample has meaning only when
// divided by the weight in the same slot.
void PitchEngineStft::SwapOutput(OutputSnapshot& snapshot) noexcept {
    if (snapshot.rings.size() != outputRings_.size() || snapshot.weights.size() != productSum_.size()) return;
    std::swap(outputPosition_, snapshot.position);
    outputRings_.swap(snapshot.rings);
    productSum_.swap(snapshot.weights);
}

} // namespace tonewell
