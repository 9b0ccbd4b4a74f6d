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
// A hop's work is a fixed list of steps (analysis, spectral steps, synthesis). By default
// they all run at the first output sample of the hop, so the block that holds it costs
// far more than the others (the benchmark reports the worst block). With split
// computation the steps are spread evenly over the hop's output samples, which are read
// from a copy of the output ring taken at the hop start; the output then lags one
// interval more. Two block lengths of input below the noise floor are passed through
// unchanged and cost almost nothing, so a silent guitar is cheap.
//
// Band state lives in arrays per field (real and imaginary parts apart), and the band
// loops, the transform's wrapping and the window runs have AVX2 forms chosen at run time
// (SetVectorBands, platform::UseAvx2Fma) that round every value as the portable loops do:
// the phase lock feeds each hop's rounding into the next, so both forms give the same
// bits. The lock's band-to-band recursion and the energy smoothing are chains no vector
// can shorten; ProcessTogether runs two engines' chains side by side.
//
// Latency: InputLatency() + OutputLatency() (block − analysis peak + synthesis peak, the
// two peaks being equal, plus one interval when split): 3840 samples at 48 kHz with the
// effects' settings. Time stretching consumes InputLatency() + OutputLatency() × rate
// source samples beyond the one coming out.
//
// Threads: the constructor and Configure allocate; Process, Prime, SeekInput, Reset and
// the setters never allocate, lock or free. One thread at a time. The random
// generator (used only when stretching time by more than 2) is seeded from the seed
// source below, so tests can make every run identical; Reset re-seeds it with the
// instance's seed, so a reset engine and a fresh one produce the same output (as long as
// the silence state, which Reset keeps, agrees).

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/fx/pitch/PitchComplex.h"
#include "effects/fx/pitch/PitchEngineStft.h"
#include "effects/fx/pitch/PitchShifterKernels.h"

namespace tonewell {

// Where new engines take their random seed from; null means the system's random source.
using PitchEngineSeedSource = std::uint32_t (*)();
void SetPitchEngineSeedSource(PitchEngineSeedSource source) noexcept;

class PitchShifterEngine {
public:
    PitchShifterEngine();

    // Sizes everything for `channels` channels, blocks of `block` samples and hops of
    // `interval`, then resets. Allocates. The three-argument form does not split.
    void Configure(int channels, int block, int interval);
    void Configure(int channels, int block, int interval, bool splitComputation);
    // Back to the configured state: rings, bands and hop state cleared, generator
    // re-seeded. The configuration, the transpose and formant settings and the flag that
    // lets the silent shortcut clear the state once stay.
    void Reset() noexcept;
    // Frequency multiplier (> 0, finite; anything else is ignored) and tonality limit as
    // a fraction of the sample rate, stored divided by √multiplier (1 when the limit is
    // not above 0). Takes effect at the next hop.
    void SetTransposeFactor(float multiplier, float tonalityLimit) noexcept;
    // SetTransposeFactor(2^(semitones/12), tonalityLimit).
    void SetTransposeSemitones(float semitones, float tonalityLimit) noexcept;

    // Consumes inCount samples per channel and writes outCount per channel (equal counts
    // shift pitch; unequal counts stretch time). Pointers are per channel, none null.
    void Process(const float* const* inputs, int inCount, float* const* outputs, int outCount) noexcept;
    // Loads the last interval + block of the n given samples (zeros in front of fewer)
    // into the input ring without producing output and marks the next hop as following a
    // seek: it analyses real history and uses a time factor of 1/rate (the interval when
    // rate × interval ≤ 1).
    void SeekInput(const float* const* inputs, int n, double rate) noexcept;
    // Puts the engine where it would be had it played the n given samples at the speed
    // their count implies (n − InputLatency() over OutputLatency() output samples), so
    // the next Process output starts at sample 0 of them. Pass InputLatency() +
    // OutputLatency() × speed samples. Reset, SeekInput over the first InputLatency()
    // samples, then a hidden run over the rest whose output is folded back, negated and
    // time-reversed, into the coming output.
    void Prime(const float* const* inputs, int n) noexcept;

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

    // Samples of input ahead of the one coming out at speed 1, and output samples between
    // a hop's synthesis and its peak coming out.
    int InputLatency() const noexcept;
    int OutputLatency() const noexcept;
    int LatencySamples() const noexcept { return InputLatency() + OutputLatency(); }
    bool SplitComputation() const noexcept { return splitComputation_; }
    int Channels() const noexcept { return channelCount_; }
    int BlockLength() const noexcept { return static_cast<int>(stft_.Block()); }
    int Interval() const noexcept { return static_cast<int>(stft_.Interval()); }
    int PrimeLength() const noexcept { return BlockLength() + Interval(); }
    int FftSize() const noexcept { return static_cast<int>(stft_.FftSize()); }
    float TransposeFactor() const noexcept { return frequencyMultiplier_; }
    float TonalityLimit() const noexcept { return tonalityLimit_; }
    // Test probes: hops started since the last Reset, silent input samples in a row, the
    // transform.
    std::uint64_t HopCount() const noexcept { return hopCount_; }
    std::uint64_t SilenceCounter() const noexcept { return silenceCounter_; }
    bool SilenceFirst() const noexcept { return silenceFirst_; }
    float SeekTimeFactor() const noexcept { return seekTimeFactor_; }
    bool AfterSeek() const noexcept { return afterSeek_; }
    const PitchEngineStft& Transform() const noexcept { return stft_; }
    std::uint32_t Seed() const noexcept { return seed_; }
    // The band loops' vector forms where the processor has AVX2/FMA (on by default); off,
    // the engine runs its portable loops (tests and the benchmark compare both).
    void SetVectorBands(bool on) noexcept { vectorBands_ = on; }
    void SetSeed(std::uint32_t seed) noexcept;

    // Two engines over the same input, each giving exactly what its own Process(inputs,
    // count, outputs, count) gives: when they are in step (the same layout and hop
    // position, as the octave's two voices are) their hops run together, the energy
    // smoothing's and the phase lock's band-to-band recursions side by side, one chain per
    // engine, so each hides the other's latency. Engines out of step run one after the
    // other. Audio thread; no allocation.
    static void ProcessTogether(PitchShifterEngine& a, PitchShifterEngine& b, const float* const* inputs, int count,
                                float* const* outputsA, float* const* outputsB) noexcept;

    // One engine's view of its phase lock recursion (defined with the engine).
    struct LockLane;

private:
    struct Peak {
        float inputBin = 0.0f, outputBin = 0.0f;
    };
    // Per-band state, arrays apart so that eight bands load at once: for each channel the
    // band fields below, then the predictions' fields, each a run of Bands() values with
    // a zero guard before and after (vector reads just past either end stay inside).
    enum BandField : std::size_t { kInRe, kInIm, kPrevRe, kPrevIm, kOutRe, kOutIm, kEnergy, kBandFields };
    enum PredictionField : std::size_t { kPredEnergy, kPredRe, kPredIm, kPredictionFields };
    // The phase lock's per-band terms, taken ahead of its band-to-band recursion (the lead
    // channel's products with its neighbours' predictions and interpolated inputs).
    enum LockField : std::size_t {
        kLockARe, kLockAIm, kLockBRe, kLockBIm, kLockX3Re, kLockX3Im, kLockX4Re, kLockX4Im, kLockFallbackNorm,
        kLockDraw1, kLockDraw2, kLockFields
    };
    // And per channel the terms that follow the lead: its twist against the lead's input
    // and the value it takes when that twist is too small.
    enum FollowField : std::size_t { kFollowRe, kFollowIm, kFallbackRe, kFallbackIm, kFollowFields };

    float* Row(std::vector<float>& rows, std::size_t row) noexcept { return rows.data() + row * bandStride_ + kGuard; }
    const float* Row(const std::vector<float>& rows, std::size_t row) const noexcept {
        return rows.data() + row * bandStride_ + kGuard;
    }
    float* BandRow(int channel, BandField f) noexcept {
        return Row(bandData_, static_cast<std::size_t>(channel) * kBandFields + f);
    }
    const float* BandRow(int channel, BandField f) const noexcept {
        return Row(bandData_, static_cast<std::size_t>(channel) * kBandFields + f);
    }
    float* PredictionRow(int channel, PredictionField f) noexcept {
        return Row(predictionData_, static_cast<std::size_t>(channel) * kPredictionFields + f);
    }
    float* LockRow(LockField f) noexcept { return Row(lockData_, f); }
    float* FollowRow(int channel, FollowField f) noexcept {
        return Row(followData_, static_cast<std::size_t>(channel) * kFollowFields + f);
    }
    void ClearBands() noexcept;

    // What spectral step k of a hop does (its kind and its index among its kind's steps).
    struct SpectrumStep {
        enum Kind { kRotate, kSmooth, kPeaks, kMap, kFormants, kPredict, kLock, kHandover, kNone } kind;
        int index;
    };

    // The block process behind Process and Prime: input sample i of channel c is
    // inputs[c][inputOffset + i]. EnterBlock takes the silence decision (true: the block
    // was passed through), PlayBlock runs the hops and reads the output, ending with
    // FinishBlock.
    void ProcessBlock(const float* const* inputs, int inputOffset, int inCount, float* const* outputs,
                      int outCount) noexcept;
    static float InputEnergy(const float* const* inputs, int inputOffset, int count, int channels) noexcept;
    bool EnterBlock(float energy, const float* const* inputs, int inputOffset, int inCount, float* const* outputs,
                    int outCount) noexcept;
    void PlayBlock(const float* const* inputs, int inputOffset, int inCount, float* const* outputs,
                   int outCount) noexcept;
    void ReadRun(float* const* outputs, int at, int run) noexcept;
    void FinishBlock(const float* const* inputs, int inputOffset, int inCount) noexcept;
    static bool InStep(const PitchShifterEngine& a, const PitchShifterEngine& b) noexcept;
    static void RunHopsTogether(PitchShifterEngine& a, PitchShifterEngine& b) noexcept;
    SpectrumStep DecodeSpectrumStep(std::uint64_t k) const noexcept;
    // Whether hop step k analyses one channel, and into which band fields.
    struct AnalysisStep {
        bool analyses;
        int channel;
        BandField re, im;
    };
    AnalysisStep AnalysisStepAt(std::uint64_t k) const noexcept;
    // Takes what `from` computed for an engine with the same input: the spectrum one
    // analysis step wrote, or the band energies and their smoothing's start.
    void TakeAnalysis(const PitchShifterEngine& from, const AnalysisStep& step) noexcept;
    void TakeEnergies(const PitchShifterEngine& from) noexcept;
    // With the same previous inputs too: the peaks' input bands, mapped by this engine.
    void TakePeaks(const PitchShifterEngine& from) noexcept;
    bool SamePreviousInputAs(const PitchShifterEngine& other) const noexcept;
    // Steps of the hop before its spectral ones (the analysis passes).
    std::uint64_t AnalysisStepCount() const noexcept;
    // Passes 1 and 2 of the energy smoothing for one or two engines.
    static void SmoothPasses(PitchShifterEngine* const* engines, int count, int pass) noexcept;
    LockLane MakeLockLane() noexcept;
    static void RunLockLanes(const LockLane* lanes, int count, std::size_t firstBand, std::size_t endBand) noexcept;
    void CopyInputUpTo(const float* const* inputs, int inputOffset, int t) noexcept;
    void StartBlock(const float* const* inputs, int inputOffset, int o) noexcept;
    void RunStep(std::uint64_t step) noexcept;
    // Spectral step k of the current hop, 0 ≤ k < spectrumStepCount_.
    void ProcessSpectrumStep(std::uint64_t k) noexcept;
    void RotateBands(int channel) noexcept;
    void PredictBands(int channel) noexcept;
    void PredictBandsPortable(int channel) noexcept;
    void SmoothBandEnergy(int pass) noexcept;
    void CollectPeaks() noexcept;
    void BuildBinMap() noexcept;
    void LockPhases(std::size_t firstBand, std::size_t endBand) noexcept;
    void LockTerms(std::size_t firstBand, std::size_t endBand) noexcept;
    void LockRecursion(std::size_t firstBand, std::size_t endBand) noexcept;
    void FinishFollowers(std::size_t firstBand, std::size_t endBand) noexcept;
    void ChooseLeads() noexcept;
    detail::LockTermRows MakeLockTermRows() noexcept;
    void ShapeFormants(int step) noexcept;
    float EstimateFundamental() noexcept;
    float MapFrequency(float f) const noexcept;
    float TimeDraw() noexcept;
    ComplexF InputAt(int channel, float position) const noexcept;
    std::size_t LongStep() const noexcept;

    static constexpr std::size_t kGuard = 16;

    bool splitComputation_ = false;
    // Hop state: output samples since the hop started (all bits set: none yet), its steps
    // and what it decided.
    std::uint64_t samplesSinceBlock_ = ~std::uint64_t{0};
    std::uint64_t stepCount_ = 0, nextStep_ = 0;
    bool newSpectrum_ = false, reanalysePrevious_ = false, mappedFrequencies_ = false, processFormants_ = false;
    float timeFactor_ = 0.0f;
    std::uint64_t spectrumStepCount_ = 0;
    std::uint64_t silenceCounter_ = 0;
    bool silenceFirst_ = false;
    float frequencyMultiplier_ = 1.0f;
    float tonalityLimit_ = 0.5f;
    bool formantCompensation_ = false;
    float formantMultiplier_ = 1.0f, inverseFormantMultiplier_ = 1.0f;
    float formantBase_ = 0.0f;
    PitchEngineStft stft_;
    PitchEngineStft::InputSnapshot savedInput_;
    PitchEngineStft::OutputSnapshot savedOutput_;
    std::vector<float> scratch_;
    std::vector<float> preRoll_;
    std::vector<float*> preRollChannels_;
    int channelCount_ = 0;
    std::size_t bandCount_ = 0;
    std::size_t bandStride_ = 0; // floats per row: the bands rounded up to eight, and both guards
    int previousInputOffset_ = -1;
    bool afterSeek_ = false;
    float seekTimeFactor_ = 1.0f;
    int copied_ = 0;
    std::uint64_t hopCount_ = 0;
    std::vector<float> bandData_, predictionData_, lockData_, followData_;
    std::vector<int> lead_; // the phase lock's lead channel per band
    std::vector<Peak> peaks_;
    std::vector<float> energy_, smoothed_;
    float smoothingState_ = 0.0f;
    std::vector<float> mapData_; // rows: each output band's input position, then its gradient
    float fundamentalEstimate_ = 0.0f, weightedFundamental_ = 0.0f, fundamentalWeight_ = 0.0f;
    std::vector<float> metric_;
    std::vector<float> advanceRe_, advanceIm_;
    std::vector<float> twistWork_; // the vector prediction's per-band terms, eight arrays
    bool vectorBands_ = true;
    std::mt19937 random_;
    std::uint32_t seed_ = 0;
};

// The effects' configuration: blocks of 0.08 s (at least 64 samples) and hops of 0.02 s
// (at least 16): 3840 and 960 at 48 kHz. Allocates.
void ConfigurePitchEngine(PitchShifterEngine& engine, int channels, double sampleRate);

} // namespace tonewell
