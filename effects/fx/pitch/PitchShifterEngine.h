#pragma once

// The shared frequency-domain pitch shifter and time stretcher behind the octave, pitch
// shift and transpose effects. A short-time transform (PitchEngineStft) over several
// channels; per hop a phase-locked vocoder moves every band to its transposed
// frequency: spectral peaks anchor a smooth map from output bands to input bands,
// each output band's phase is predicted from the previous hop and locked to its
// neighbours (vertical coherence), and the result is overlap-added. Frequencies above
// the tonality limit are moved by a constant offset instead of the ratio, which keeps
// the top octave from turning metallic.
//
// All spectral work of a hop runs at the first output sample of that hop, so the block
// that holds it costs far more than the others (the benchmark reports the worst block).
// Two block lengths of input below the noise floor are passed through unchanged and
// cost almost nothing, so a silent guitar is cheap.
//
// Latency: one engine block (block − analysis peak + synthesis peak, the two peaks being
// equal): 3840 samples at 48 kHz with the effects' settings.
//
// Threads: the constructor and Configure allocate; Process, Seek, Reset and
// SetTransposeSemitones never allocate, lock or free. One thread at a time. The random
// generator (used only when stretching time by more than 2) is seeded from the seed
// source below, so tests can make every run identical; Reset re-seeds it with the
// instance's seed, so a reset engine and a fresh one produce the same output.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/fx/pitch/PitchComplex.h"
#include "effects/fx/pitch/PitchEngineStft.h"

namespace tonewell {

// Where new engines take their random seed from; null means the system's random source.
using PitchEngineSeedSource = std::uint32_t (*)();
void SetPitchEngineSeedSource(PitchEngineSeedSource source) noexcept;

class PitchShifterEngine {
public:
    PitchShifterEngine();

    // Sizes everything for `channels` channels, blocks of `block` samples and hops of
    // `interval`, then resets. Allocates.
    void Configure(int channels, int block, int interval);
    void Reset() noexcept;
    // Transpose factor 2^(semitones/12); the tonality limit (a fraction of the sample
    // rate; ≤ 0 means none) is divided by √factor. Takes effect at the next hop.
    void SetTransposeSemitones(float semitones, float tonalityLimit) noexcept;

    // Consumes inCount samples per channel and writes outCount per channel (equal counts
    // shift pitch; unequal counts stretch time). Pointers are per channel, none null.
    void Process(const float* const* inputs, int inCount, float* const* outputs, int outCount) noexcept;
    // Loads the latest input into the rings without producing output, so the next hop
    // starts from real history.
    void Seek(const float* const* inputs, int inCount, double playbackRate) noexcept;

    // Formant options (none of the effects sets them; the defaults leave the spectral
    // envelope to move with the pitch). Compensation keeps the input's envelope in place
    // while partials move; the formant shift moves the envelope by its own interval. The
    // envelope is a peak-hold over the band energies whose reach follows the fundamental:
    // the base frequency (cycles per sample) when given, else an estimate from the
    // strongest peaks. Take effect at the next hop; no allocation.
    void SetFormantCompensation(bool on) noexcept { formantCompensation_ = on; }
    void SetFormantSemitones(float semitones) noexcept;
    void SetFormantBaseFrequency(float cyclesPerSample) noexcept { formantBase_ = cyclesPerSample; }
    bool FormantCompensation() const noexcept { return formantCompensation_; }
    float FormantMultiplier() const noexcept { return formantMultiplier_; }

    int LatencySamples() const noexcept;
    int Channels() const noexcept { return channels_; }
    int BlockLength() const noexcept { return static_cast<int>(stft_.Block()); }
    int Interval() const noexcept { return static_cast<int>(stft_.Interval()); }
    int PrimeLength() const noexcept { return BlockLength() + Interval(); }
    int FftSize() const noexcept { return static_cast<int>(stft_.FftSize()); }
    float TransposeFactor() const noexcept { return factor_; }
    float TonalityLimit() const noexcept { return tonalityLimit_; }
    // Hops started since the last Reset (a test probe).
    std::uint64_t HopCount() const noexcept { return hopCount_; }
    std::uint32_t Seed() const noexcept { return seed_; }
    void SetSeed(std::uint32_t seed) noexcept;

private:
    struct Band {
        ComplexF input, previousInput, output;
        float inputEnergy = 0.0f;
    };
    struct Prediction {
        float energy = 0.0f;
        ComplexF input;
    };
    struct Peak {
        float inputBin = 0.0f, outputBin = 0.0f;
    };
    struct MapEntry {
        float inputBin = 0.0f, gradient = 1.0f;
    };

    void CopyInputUpTo(const float* const* inputs, int t) noexcept;
    void StartHop(const float* const* inputs, int inputOffset) noexcept;
    void SpectralWork(bool newSpectrum, bool mapped) noexcept;
    void SmoothBandEnergy(int pass) noexcept;
    void CollectPeaks() noexcept;
    void BuildBinMap() noexcept;
    void LockPhases(std::size_t firstBand, std::size_t endBand) noexcept;
    void ShapeFormants(int step) noexcept;
    float EstimateFundamental() noexcept;
    float MapFrequency(float f) const noexcept;
    float TimeDraw() noexcept;
    ComplexF InputAt(int channel, float position) const noexcept;
    Band& BandAt(int channel, std::size_t b) noexcept { return bands_[static_cast<std::size_t>(channel) * bandCount_ + b]; }

    PitchEngineStft stft_;
    int channels_ = 0;
    std::size_t bandCount_ = 0;
    std::uint64_t samplesSinceHop_ = ~std::uint64_t{0};
    float timeFactor_ = 0.0f;
    std::uint64_t silentSamples_ = 0;
    bool firstSilentBlock_ = false;
    float factor_ = 1.0f;
    float tonalityLimit_ = 0.5f;
    int previousInputOffset_ = -1;
    bool seekPending_ = false;
    float seekTimeFactor_ = 1.0f;
    int copied_ = 0;
    std::uint64_t hopCount_ = 0;
    std::vector<float> scratch_;
    std::vector<Band> bands_;
    std::vector<Peak> peaks_;
    std::vector<float> energy_, smoothed_;
    float smoothingState_ = 0.0f;
    std::vector<MapEntry> map_;
    std::vector<Prediction> predictions_;
    bool formantCompensation_ = false;
    float formantMultiplier_ = 1.0f, inverseFormantMultiplier_ = 1.0f;
    float formantBase_ = 0.0f;
    float fundamentalEstimate_ = 0.0f, weightedFundamental_ = 0.0f, fundamentalWeight_ = 0.0f;
    std::vector<float> metric_;
    std::mt19937 random_;
    std::uint32_t seed_ = 0;
};

// The effects' configuration: blocks of 0.08 s (at least 64 samples) and hops of 0.02 s
// (at least 16): 3840 and 960 at 48 kHz. Allocates.
void ConfigurePitchEngine(PitchShifterEngine& engine, int channels, double sampleRate);

} // namespace tonewell
