#pragma once

// Reference copy (namespace tonewell::reference, never shipped): the spectral pitch engine
// and the octave effect as they were before their band loops and transforms were rebuilt
// over lanes and runs, kept verbatim but for namespaces and include paths. The pitch suite
// holds the shipped engine to it within rounding and bench_pitch runs it as "before".

// The spectral pitch engine's short-time transform: per channel a ring of recent input,
// an analysis of the latest block into a half-bin spectrum, and an overlap-add output
// ring that is read out already divided by the running sum of the window products that
// were actually added (not by a fixed overlap gain), so the first frames after a reset
// come out at full level. Analysis and synthesis windows are one and the same
// power-normalised window, so an untouched spectrum reproduces the input with a delay of
// exactly one block. Configure starts with a confined Gaussian window; the engine then
// switches to its Kaiser window.
//
// Threads: Configure, SetInterval and the Make…Snapshot functions allocate;
// everything else works in place on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/fx/pitch/PitchComplex.h"
#include "tests/reference/pitch/PitchEngineFft.h"

namespace tonewell::reference {

class PitchEngineStft {
public:
    // Window shape for SetInterval; Keep only changes the interval.
    enum class WindowKind { Keep, ConfinedGaussian, Kaiser };

    // Copies of the input ring (position and samples) and of the output ring (position,
    // weighted sums and weights). The engine analyses a block from the input as it was
    // when the block started, and reads out of an older output ring while the block's
    // work is spread over the next interval.
    struct InputSnapshot {
        std::size_t position = 0;
        std::vector<float> rings;
    };
    struct OutputSnapshot {
        std::size_t position = 0;
        std::vector<float> rings, weights;
    };

    // FFT size for a block: the smallest of the form 4·k·f (k ∈ {1..6, 8}, f a power of
    // two) not below the block, so its odd part is 1, 3 or 5.
    static std::size_t FftSizeForBlock(std::size_t block) noexcept;
    // I0 by its power series, stopping at the first term not above 1e-4.
    static double BesselI0(double x) noexcept;
    // Symmetric Kaiser window of length L for shape β, peak 1.
    static std::vector<float> KaiserWindow(std::size_t length, double beta);

    // Allocates. interval 0 means block/4. Windows: confined Gaussian for that interval.
    void Configure(std::size_t channels, std::size_t block, std::size_t extraInput, std::size_t interval);
    // Stores the hop and, unless kind is Keep, builds the window of that kind for the
    // block/interval ratio, power-normalised per hop phase. Allocates. The window-product
    // sum is not rebuilt: call Reset after a new window.
    void SetInterval(std::size_t interval, WindowKind kind);
    void Reset(float productWeight) noexcept;

    void WriteInput(std::size_t channel, std::size_t offset, std::size_t count, const float* samples) noexcept;
    void AdvanceInput(std::size_t count) noexcept {
        framesSinceAnalysis_ += count;
        inputPosition_ = (inputPosition_ + count) % inputLength_;
    }
    // Spectrum of the block that ends `offset` samples before the input position.
    void Analyse(std::size_t channel, std::size_t offset) noexcept;
    void Synthesise(std::size_t channel) noexcept;
    void ReadOutput(std::size_t channel, std::size_t offset, std::size_t count, float* destination) const noexcept;
    void MoveOutput(std::size_t count) noexcept;
    // Adds values to the output so that each reads back as itself on top of what the ring
    // holds (scaled by the weight now at its position); at most one block, wrapping.
    void AccumulateOutput(std::size_t channel, std::size_t offset, std::size_t count, const float* values) noexcept;

    // Sized for the current configuration. Allocate.
    InputSnapshot MakeInputSnapshot() const;
    OutputSnapshot MakeOutputSnapshot() const;
    // Copy into a snapshot made for this configuration (no allocation), or trade places
    // with it.
    void SaveInput(InputSnapshot& snapshot) const noexcept;
    void SwapInput(InputSnapshot& snapshot) noexcept;
    void SaveOutput(OutputSnapshot& snapshot) const noexcept;
    void SwapOutput(OutputSnapshot& snapshot) noexcept;

    ComplexF* Spectrum(std::size_t channel) noexcept { return spectra_.data() + channel * bands_; }
    std::size_t Block() const noexcept { return block_; }
    std::size_t Interval() const noexcept { return interval_; }
    std::size_t FftSize() const noexcept { return fftSize_; }
    std::size_t Bands() const noexcept { return bands_; }
    std::size_t InputLength() const noexcept { return inputLength_; }
    std::size_t AnalysisPeak() const noexcept { return analysisPeak_; }
    std::size_t SynthesisPeak() const noexcept { return synthesisPeak_; }
    const std::vector<float>& Window() const noexcept { return synthesisWindow_; }
    const std::vector<float>& WindowProductSum() const noexcept { return productSum_; }
    std::size_t OutputPosition() const noexcept { return outputPosition_; }
    std::size_t InputPosition() const noexcept { return inputPosition_; }
    // Input frames written since the last analysis (or reset).
    std::uint64_t FramesSinceAnalysis() const noexcept { return framesSinceAnalysis_; }

private:
    void AddWindowProducts() noexcept;

    PitchEngineFft fft_;
    std::size_t inputPosition_ = 0;
    std::uint64_t framesSinceAnalysis_ = 0;
    std::vector<float> inputRings_;
    std::size_t outputPosition_ = 0;
    std::vector<float> outputRings_;
    std::vector<float> productSum_;
    std::size_t channels_ = 0;
    std::size_t inputLength_ = 1;
    std::size_t block_ = 0;
    std::size_t fftSize_ = 0;
    std::size_t bands_ = 0;
    std::size_t interval_ = 0;
    std::vector<float> analysisWindow_, synthesisWindow_;
    std::vector<float> windowProducts_; // N · analysis · synthesis, per tap
    std::size_t analysisPeak_ = 0, synthesisPeak_ = 0;
    std::vector<ComplexF> spectra_;
    std::vector<float> time_;
};

} // namespace tonewell::reference
