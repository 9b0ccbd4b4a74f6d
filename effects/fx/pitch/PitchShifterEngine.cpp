#include "effects/fx/pitch/PitchShifterEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "effects/fx/pitch/DryHistoryRing.h"
#include "effects/fx/pitch/PitchShifterKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell {

namespace {

constexpr float kNoiseFloor = 1e-15f;
constexpr float kTwoPi = 6.2831853f;
std::atomic<PitchEngineSeedSource> gSeedSource{nullptr};

std::uint32_t NewSeed() {
    if (const PitchEngineSeedSource source = gSeedSource.load()) return source();
    std::random_device device;
    return device();
}

int RoundHalfAway(double x) noexcept { return static_cast<int>(std::lround(x)); }

// atan2 within 2e-6 rad (an odd degree-11 minimax polynomial for atan on [0, 1], folded
// into the other octants), at a fraction of the library's cost: every band takes one
// per hop. For a steady partial the error is a fixed phase per hop, scaled by the
// ratio: a frequency error below a thousandth of a cent.
float FastAtan2(float y, float x) noexcept {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float big = std::max(ax, ay), small = std::min(ax, ay);
    if (!(big > 0.0f)) return 0.0f;
    const float t = small / big, t2 = t * t;
    float r = ((((-0.0117212f * t2 + 0.05265332f) * t2 - 0.11643287f) * t2 + 0.19354346f) * t2 - 0.33262347f) * t2 +
              0.99997726f;
    r *= t;
    if (ay > ax) r = 1.5707963f - r;
    if (x < 0.0f) r = 3.1415927f - r;
    return y < 0.0f ? -r : r;
}

} // namespace

// One engine's view of the lock recursion: its term rows, lead channels and output,
// prediction and follower rows (channel c's c · stride on from channel 0's).
struct PitchShifterEngine::LockLane {
    const float *aRe, *aIm, *bRe, *bIm, *x3Re, *x3Im, *x4Re, *x4Im, *fallbackNorm;
    const int* lead;
    float *outRe, *outIm;
    std::size_t bandStride;
    const float *predRe, *predIm, *predEnergy;
    std::size_t predictionStride;
    const float *followRe, *followIm, *fallbackRe, *fallbackIm;
    std::size_t followStride;
    int channels;
    std::size_t bands, v;
    // The other channels' outputs are left to a vector pass after the recursion but where
    // the recursion itself reads them (the lead changes channel one or v bands on).
    bool deferFollowers;
};

void SetPitchEngineSeedSource(PitchEngineSeedSource source) noexcept { gSeedSource.store(source); }

PitchShifterEngine::PitchShifterEngine() : seed_(NewSeed()) { random_.seed(seed_); }

void PitchShifterEngine::SetSeed(std::uint32_t seed) noexcept {
    seed_ = seed;
    random_.seed(seed_);
}

void PitchShifterEngine::Configure(int channels, int block, int interval) { Configure(channels, block, interval, false); }

void PitchShifterEngine::Configure(int channels, int block, int interval, bool splitComputation) {
    splitComputation_ = splitComputation;
    channelCount_ = std::max(channels, 1);
    block = std::max(block, 4);
    interval = std::clamp(interval, 1, block);
    // The transform comes up with its default window; the engine runs on a Kaiser window
    // shaped for its own hop (the Reset below rebuilds the window-product sum).
    stft_.Configure(static_cast<std::size_t>(channelCount_), static_cast<std::size_t>(block),
                    static_cast<std::size_t>(interval) + 1, 0);
    stft_.SetInterval(static_cast<std::size_t>(interval), PitchEngineStft::WindowKind::Kaiser);
    bandCount_ = stft_.Bands();
    bandStride_ = (bandCount_ + 7) / 8 * 8 + 2 * kGuard;
    const std::size_t channelRows = static_cast<std::size_t>(channelCount_);
    bandData_.assign(channelRows * kBandFields * bandStride_, 0.0f);
    predictionData_.assign(channelRows * kPredictionFields * bandStride_, 0.0f);
    lockData_.assign(kLockFields * bandStride_, 0.0f);
    followData_.assign(channelRows * kFollowFields * bandStride_, 0.0f);
    lead_.assign(bandCount_, 0);
    peaks_.clear();
    peaks_.reserve(bandCount_ / 2 + 1);
    energy_.assign(bandCount_, 0.0f);
    smoothed_.assign(bandCount_, 0.0f);
    mapData_.assign(2 * bandStride_, 0.0f);
    metric_.assign(bandCount_ + 2, 0.0f);
    twistWork_.assign(8 * bandCount_, 0.0f);
    // Each band's nominal advance over a hop, taken once here rather than every hop
    // (a double sine and cosine per band and hop were a tenth of the octave's cost).
    advanceRe_.resize(bandCount_);
    advanceIm_.resize(bandCount_);
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const double a = std::numbers::pi * static_cast<double>(interval) * (2.0 * static_cast<double>(b) + 1.0) /
                         static_cast<double>(stft_.FftSize());
        advanceRe_[b] = static_cast<float>(std::cos(a));
        advanceIm_[b] = static_cast<float>(std::sin(a));
    }
    scratch_.assign(static_cast<std::size_t>(block + interval), 0.0f);
    savedInput_ = stft_.MakeInputSnapshot();
    // Only the split road reads out of the saved output ring.
    savedOutput_ = splitComputation_ ? stft_.MakeOutputSnapshot() : PitchEngineStft::OutputSnapshot{};
    const std::size_t latency = static_cast<std::size_t>(OutputLatency());
    preRoll_.assign(latency * static_cast<std::size_t>(channelCount_), 0.0f);
    preRollChannels_.resize(static_cast<std::size_t>(channelCount_));
    for (int c = 0; c < channelCount_; ++c)
        preRollChannels_[static_cast<std::size_t>(c)] = preRoll_.data() + static_cast<std::size_t>(c) * latency;
    silenceFirst_ = false;
    Reset();
}

void PitchShifterEngine::Reset() noexcept {
    if (channelCount_ > 0) stft_.Reset(0.1f);
    stft_.SaveInput(savedInput_);
    if (splitComputation_) stft_.SaveOutput(savedOutput_);
    previousInputOffset_ = -1;
    ClearBands();
    std::fill(predictionData_.begin(), predictionData_.end(), 0.0f);
    silenceCounter_ = 0;
    afterSeek_ = false;
    seekTimeFactor_ = 1.0f;
    samplesSinceBlock_ = ~std::uint64_t{0};
    stepCount_ = nextStep_ = spectrumStepCount_ = 0;
    newSpectrum_ = reanalysePrevious_ = mappedFrequencies_ = processFormants_ = false;
    timeFactor_ = 0.0f;
    smoothingState_ = 0.0f;
    hopCount_ = 0;
    weightedFundamental_ = fundamentalWeight_ = fundamentalEstimate_ = 0.0f;
    random_.seed(seed_);
}

void PitchShifterEngine::ClearBands() noexcept { std::fill(bandData_.begin(), bandData_.end(), 0.0f); }

void PitchShifterEngine::SetFormantSemitones(float semitones) noexcept {
    formantMultiplier_ = std::exp2(semitones / 12.0f);
    inverseFormantMultiplier_ = 1.0f / formantMultiplier_;
}

void PitchShifterEngine::SetTransposeFactor(float multiplier, float tonalityLimit) noexcept {
    if (!(multiplier > 0.0f) || !std::isfinite(multiplier)) return;
    frequencyMultiplier_ = multiplier;
    tonalityLimit_ = tonalityLimit > 0.0f ? tonalityLimit / std::sqrt(multiplier) : 1.0f;
}

void PitchShifterEngine::SetTransposeSemitones(float semitones, float tonalityLimit) noexcept {
    SetTransposeFactor(std::exp2(semitones / 12.0f), tonalityLimit);
}

int PitchShifterEngine::InputLatency() const noexcept {
    return static_cast<int>(stft_.Block() - stft_.AnalysisPeak());
}

int PitchShifterEngine::OutputLatency() const noexcept {
    return (splitComputation_ ? static_cast<int>(stft_.Interval()) : 0) + static_cast<int>(stft_.SynthesisPeak());
}

void PitchShifterEngine::CopyInputUpTo(const float* const* inputs, int inputOffset, int t) noexcept {
    const int cap = BlockLength() + Interval();
    const int length = std::min(cap, t - copied_);
    if (length <= 0) {
        copied_ = std::max(copied_, t);
        return;
    }
    // A gap longer than the ring is skipped: only its last samples can matter.
    scratch_.resize(static_cast<std::size_t>(length));
    for (int c = 0; c < channelCount_; ++c) {
        const float* from = inputs[c] + inputOffset;
        std::copy(from + (t - length), from + t, scratch_.begin());
        stft_.WriteInput(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(length), scratch_.data());
    }
    stft_.AdvanceInput(static_cast<std::size_t>(length));
    copied_ = t;
}

void PitchShifterEngine::Process(const float* const* inputs, int inCount, float* const* outputs,
                                 int outCount) noexcept {
    ProcessBlock(inputs, 0, inCount, outputs, outCount);
}

float PitchShifterEngine::InputEnergy(const float* const* inputs, int inputOffset, int count, int channels) noexcept {
    float energy = 0.0f;
    for (int c = 0; c < channels; ++c) {
        const float* in = inputs[c] + inputOffset;
        for (int i = 0; i < count; ++i) energy += in[i] * in[i];
    }
    return energy;
}

void PitchShifterEngine::ProcessBlock(const float* const* inputs, int inputOffset, int inCount,
                                      float* const* outputs, int outCount) noexcept {
    if (channelCount_ < 1) return;
    inCount = std::max(inCount, 0);
    outCount = std::max(outCount, 0);
    const float energy = InputEnergy(inputs, inputOffset, inCount, channelCount_);
    if (!EnterBlock(energy, inputs, inputOffset, inCount, outputs, outCount))
        PlayBlock(inputs, inputOffset, inCount, outputs, outCount);
}

bool PitchShifterEngine::EnterBlock(float energy, const float* const* inputs, int inputOffset, int inCount,
                                    float* const* outputs, int outCount) noexcept {
    copied_ = 0;
    if (energy < kNoiseFloor) {
        if (silenceCounter_ >= 2 * static_cast<std::uint64_t>(BlockLength())) {
            if (silenceFirst_) {
                silenceFirst_ = false;
                samplesSinceBlock_ = ~std::uint64_t{0};
                stepCount_ = nextStep_ = 0;
                newSpectrum_ = reanalysePrevious_ = mappedFrequencies_ = processFormants_ = false;
                timeFactor_ = 0.0f;
                ClearBands();
            }
            for (int c = 0; c < channelCount_; ++c) {
                const float* in = inputs[c] + inputOffset;
                for (int i = 0; i < outCount; ++i) outputs[c][i] = inCount < 1 ? 0.0f : in[i % inCount];
            }
            CopyInputUpTo(inputs, inputOffset, inCount);
            return true;
        }
        silenceCounter_ += static_cast<std::uint64_t>(inCount);
    } else {
        silenceFirst_ = true;
        silenceCounter_ = 0;
    }
    return false;
}

void PitchShifterEngine::ReadRun(float* const* outputs, int at, int run) noexcept {
    samplesSinceBlock_ += static_cast<std::uint64_t>(run);
    for (int c = 0; c < channelCount_; ++c)
        stft_.ReadOutput(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(run), outputs[c] + at);
    stft_.MoveOutput(static_cast<std::size_t>(run));
}

void PitchShifterEngine::PlayBlock(const float* const* inputs, int inputOffset, int inCount, float* const* outputs,
                                   int outCount) noexcept {
    const std::uint64_t interval = static_cast<std::uint64_t>(Interval());
    for (int i = 0; i < outCount; ++i) {
        std::uint64_t target = 0;
        if (samplesSinceBlock_ >= interval) {
            const int o = static_cast<int>(std::lroundf(static_cast<float>(i) * static_cast<float>(inCount) /
                                                         static_cast<float>(outCount)));
            StartBlock(inputs, inputOffset, o);
            target = stepCount_;
        }
        if (!splitComputation_) {
            // The hop's work is done at its first sample; the rest of the hop in this call is
            // read out in one run per channel.
            while (nextStep_ < target) RunStep(nextStep_++);
            const int run = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(outCount - i),
                                                                     interval - samplesSinceBlock_));
            ReadRun(outputs, i, run);
            i += run - 1;
            continue;
        }
        // Even pacing: the hop's last output sample completes its last step.
        const float share = static_cast<float>(samplesSinceBlock_ + 1) / static_cast<float>(interval) *
                            (static_cast<float>(stepCount_) + 0.999f);
        target = std::min(stepCount_, static_cast<std::uint64_t>(share));
        while (nextStep_ < target) RunStep(nextStep_++);
        ++samplesSinceBlock_;
        stft_.SwapOutput(savedOutput_);
        for (int c = 0; c < channelCount_; ++c) stft_.ReadOutput(static_cast<std::size_t>(c), 0, 1, outputs[c] + i);
        stft_.MoveOutput(1);
        stft_.SwapOutput(savedOutput_);
    }
    FinishBlock(inputs, inputOffset, inCount);
}

void PitchShifterEngine::FinishBlock(const float* const* inputs, int inputOffset, int inCount) noexcept {
    CopyInputUpTo(inputs, inputOffset, inCount);
    previousInputOffset_ -= inCount;
}

// ---- two engines in step ----------------------------------------------------------------

bool PitchShifterEngine::InStep(const PitchShifterEngine& a, const PitchShifterEngine& b) noexcept {
    return &a != &b && a.channelCount_ >= 1 && a.channelCount_ == b.channelCount_ && a.bandCount_ == b.bandCount_ &&
           a.BlockLength() == b.BlockLength() && a.Interval() == b.Interval() && a.FftSize() == b.FftSize() &&
           !a.splitComputation_ && !b.splitComputation_ && a.samplesSinceBlock_ == b.samplesSinceBlock_ &&
           a.nextStep_ == a.stepCount_ && b.nextStep_ == b.stepCount_ && a.silenceCounter_ == b.silenceCounter_ &&
           a.silenceFirst_ == b.silenceFirst_ && a.previousInputOffset_ == b.previousInputOffset_ &&
           a.afterSeek_ == b.afterSeek_ && a.seekTimeFactor_ == b.seekTimeFactor_;
}

void PitchShifterEngine::ProcessTogether(PitchShifterEngine& a, PitchShifterEngine& b, const float* const* inputs,
                                         int count, float* const* outputsA, float* const* outputsB) noexcept {
    if (!InStep(a, b)) {
        a.Process(inputs, count, outputsA, count);
        b.Process(inputs, count, outputsB, count);
        return;
    }
    count = std::max(count, 0);
    const float energy = InputEnergy(inputs, 0, count, a.channelCount_);
    const bool passedA = a.EnterBlock(energy, inputs, 0, count, outputsA, count);
    const bool passedB = b.EnterBlock(energy, inputs, 0, count, outputsB, count);
    if (passedA || passedB) {
        if (!passedA) a.PlayBlock(inputs, 0, count, outputsA, count);
        if (!passedB) b.PlayBlock(inputs, 0, count, outputsB, count);
        return;
    }
    // As PlayBlock, both at once: in step, their hops start at the same samples.
    const std::uint64_t interval = static_cast<std::uint64_t>(a.Interval());
    for (int i = 0; i < count;) {
        if (a.samplesSinceBlock_ >= interval) {
            const int o = static_cast<int>(
                std::lroundf(static_cast<float>(i) * static_cast<float>(count) / static_cast<float>(count)));
            a.StartBlock(inputs, 0, o);
            b.StartBlock(inputs, 0, o);
            RunHopsTogether(a, b);
        }
        const int run = static_cast<int>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(count - i), interval - a.samplesSinceBlock_));
        a.ReadRun(outputsA, i, run);
        b.ReadRun(outputsB, i, run);
        i += run;
    }
    a.FinishBlock(inputs, 0, count);
    b.FinishBlock(inputs, 0, count);
}

// Every step of both engines' hops in order, each engine's as its own hop would run them;
// the two recursions of a hop (the energy smoothing's passes and the phase lock's band to
// band step) run side by side, one chain per engine, so that each hides the other's wait.
void PitchShifterEngine::RunHopsTogether(PitchShifterEngine& a, PitchShifterEngine& b) noexcept {
    const bool sameSteps = a.stepCount_ == b.stepCount_ && a.spectrumStepCount_ == b.spectrumStepCount_ &&
                           a.newSpectrum_ == b.newSpectrum_ && a.reanalysePrevious_ == b.reanalysePrevious_ &&
                           a.mappedFrequencies_ == b.mappedFrequencies_ && a.processFormants_ == b.processFormants_;
    if (!sameSteps) {
        while (a.nextStep_ < a.stepCount_) a.RunStep(a.nextStep_++);
        while (b.nextStep_ < b.stepCount_) b.RunStep(b.nextStep_++);
        return;
    }
    // Engines fed the same input (the octave's voices are) analyse it alike: the second
    // takes the first's spectra and band energies instead of computing them again.
    const bool sameInput = a.newSpectrum_ && a.stft_.SameInputAs(b.stft_);
    // And with the same previous inputs (kept alike by the same hops) they find the same
    // peaks; each maps them to its own shift. A re-analysis that replaces the previous
    // inputs is taken alike too.
    const bool samePrevious = sameInput && a.SamePreviousInputAs(b);
    const std::uint64_t spectral = a.AnalysisStepCount();
    for (std::uint64_t k = 0; k < a.stepCount_; ++k) {
        if (sameInput) {
            const AnalysisStep analysis = a.AnalysisStepAt(k);
            if (analysis.analyses) {
                a.RunStep(k);
                b.TakeAnalysis(a, analysis);
                continue;
            }
        }
        if (k >= spectral && k - spectral < a.spectrumStepCount_) {
            const SpectrumStep step = a.DecodeSpectrumStep(k - spectral);
            if (sameInput && step.kind == SpectrumStep::kSmooth && step.index == 0) {
                a.SmoothBandEnergy(0);
                b.TakeEnergies(a);
                continue;
            }
            if (samePrevious && step.kind == SpectrumStep::kPeaks) {
                a.CollectPeaks();
                b.TakePeaks(a);
                continue;
            }
            if (step.kind == SpectrumStep::kSmooth && step.index > 0) {
                PitchShifterEngine* const engines[2] = {&a, &b};
                SmoothPasses(engines, 2, step.index);
                continue;
            }
            if (step.kind == SpectrumStep::kLock) {
                const std::size_t slice = static_cast<std::size_t>(step.index);
                const std::size_t first = slice * a.bandCount_ / 8, end = (slice + 1) * a.bandCount_ / 8;
                a.LockTerms(first, end);
                b.LockTerms(first, end);
                const LockLane lanes[2] = {a.MakeLockLane(), b.MakeLockLane()};
                RunLockLanes(lanes, 2, first, end);
                a.FinishFollowers(first, end);
                b.FinishFollowers(first, end);
                continue;
            }
        }
        a.RunStep(k);
        b.RunStep(k);
    }
    a.nextStep_ = a.stepCount_;
    b.nextStep_ = b.stepCount_;
}

void PitchShifterEngine::StartBlock(const float* const* inputs, int inputOffset, int o) noexcept {
    ++hopCount_;
    nextStep_ = stepCount_ = samplesSinceBlock_ = 0;
    const int g = o - previousInputOffset_;
    previousInputOffset_ = o;
    CopyInputUpTo(inputs, inputOffset, o);
    // A split hop's analyses run while later input arrives, so they read a copy of the
    // ring as it is now; otherwise they run before any more input is written.
    if (splitComputation_) stft_.SaveInput(savedInput_);
    const std::uint64_t interval = static_cast<std::uint64_t>(Interval());
    if (splitComputation_) {
        stft_.SaveOutput(savedOutput_);
        stft_.MoveOutput(interval);
    }
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    newSpectrum_ = afterSeek_ || g > 0;
    mappedFrequencies_ = frequencyMultiplier_ != 1.0f;
    reanalysePrevious_ = false;
    if (newSpectrum_) {
        reanalysePrevious_ = afterSeek_ || std::abs(g - Interval()) > 1;
        if (reanalysePrevious_) stepCount_ += channels + 1;
        stepCount_ += channels + 1;
    }
    processFormants_ = formantMultiplier_ != 1.0f || (formantCompensation_ && mappedFrequencies_);
    timeFactor_ = afterSeek_ ? seekTimeFactor_
                             : static_cast<float>(Interval()) / static_cast<float>(std::max(1, g));
    afterSeek_ = false;
    spectrumStepCount_ = channels + (newSpectrum_ ? channels + 1 : 0) + (mappedFrequencies_ ? 4 : 0) +
                         (processFormants_ ? 3 : 0) + 9;
    stepCount_ += spectrumStepCount_ + 1 + channels;
}

// Steps of a hop: re-analysis of the input one interval back (one per channel, straight
// into the bands, then a step with nothing left to do), analysis of the current input
// (likewise), the spectral steps, another empty step, and one synthesis per channel
// straight from the bands. The analyses read the input as it was when the hop started.
void PitchShifterEngine::RunStep(std::uint64_t k) noexcept {
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    // One analysis pass: a step per channel, each analysing into one member of the bands,
    // then the step that once copied the spectra there (kept, so the step count and the
    // pacing of a split hop stay as they were). True when step k belongs to it; otherwise
    // k moves past it.
    const auto analysisPass = [&](std::size_t back, BandField re, BandField im) {
        if (k < channels) {
            const int c = static_cast<int>(k);
            if (splitComputation_) stft_.SwapInput(savedInput_);
            stft_.AnalyseSplit(static_cast<std::size_t>(c), back, BandRow(c, re), BandRow(c, im));
            if (splitComputation_) stft_.SwapInput(savedInput_);
            return true;
        }
        if (k == channels) return true;
        k -= channels + 1;
        return false;
    };
    if (newSpectrum_ && reanalysePrevious_ && analysisPass(static_cast<std::size_t>(Interval()), kPrevRe, kPrevIm))
        return;
    if (newSpectrum_ && analysisPass(0, kInRe, kInIm)) return;
    if (k < spectrumStepCount_) return ProcessSpectrumStep(k);
    // The step after the spectral ones handed the band outputs to the transform; the
    // syntheses now read them where they are.
    if (k == spectrumStepCount_) return;
    k -= spectrumStepCount_ + 1;
    if (k < channels) {
        const int c = static_cast<int>(k);
        stft_.SynthesiseSplit(static_cast<std::size_t>(c), BandRow(c, kOutRe), BandRow(c, kOutIm));
    }
}

// Spectral steps: band rotation (one per channel, new spectrum only), four steps of peak
// finding (mapped frequencies only), the band map, three formant steps (when shaping),
// predictions (one per channel), eight phase-locking slices, and the hand-over of the
// current input to the previous one (new spectrum only).
PitchShifterEngine::SpectrumStep PitchShifterEngine::DecodeSpectrumStep(std::uint64_t k) const noexcept {
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    const auto at = [](SpectrumStep::Kind kind, std::uint64_t index) { return SpectrumStep{kind, static_cast<int>(index)}; };
    if (newSpectrum_) {
        if (k < channels) return at(SpectrumStep::kRotate, k);
        k -= channels;
    }
    if (mappedFrequencies_) {
        if (k < 3) return at(SpectrumStep::kSmooth, k);
        if (k == 3) return at(SpectrumStep::kPeaks, 0);
        k -= 4;
    }
    if (k == 0) return at(SpectrumStep::kMap, 0);
    k -= 1;
    if (processFormants_) {
        if (k < 3) return at(SpectrumStep::kFormants, k);
        k -= 3;
    }
    if (k < channels) return at(SpectrumStep::kPredict, k);
    k -= channels;
    if (k < 8) return at(SpectrumStep::kLock, k);
    if (newSpectrum_ && k == 8) return at(SpectrumStep::kHandover, 0);
    return at(SpectrumStep::kNone, 0);
}

PitchShifterEngine::AnalysisStep PitchShifterEngine::AnalysisStepAt(std::uint64_t k) const noexcept {
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    if (newSpectrum_ && reanalysePrevious_) {
        if (k < channels) return {true, static_cast<int>(k), kPrevRe, kPrevIm};
        if (k == channels) return {false, 0, kInRe, kInIm};
        k -= channels + 1;
    }
    if (newSpectrum_ && k < channels) return {true, static_cast<int>(k), kInRe, kInIm};
    return {false, 0, kInRe, kInIm};
}

void PitchShifterEngine::TakeAnalysis(const PitchShifterEngine& from, const AnalysisStep& step) noexcept {
    std::copy_n(from.BandRow(step.channel, step.re), bandCount_, BandRow(step.channel, step.re));
    std::copy_n(from.BandRow(step.channel, step.im), bandCount_, BandRow(step.channel, step.im));
    stft_.MarkAnalysed();
}

void PitchShifterEngine::TakeEnergies(const PitchShifterEngine& from) noexcept {
    for (int c = 0; c < channelCount_; ++c) std::copy_n(from.BandRow(c, kEnergy), bandCount_, BandRow(c, kEnergy));
    energy_ = from.energy_;
    smoothed_ = from.smoothed_;
    smoothingState_ = from.smoothingState_;
}

void PitchShifterEngine::TakePeaks(const PitchShifterEngine& from) noexcept {
    const float n = static_cast<float>(stft_.FftSize());
    peaks_.clear();
    for (const Peak& p : from.peaks_) {
        if (peaks_.size() == peaks_.capacity()) break;
        const float f = (p.inputBin + 0.5f) / n;
        peaks_.push_back({p.inputBin, n * MapFrequency(f) - 0.5f});
    }
}

bool PitchShifterEngine::SamePreviousInputAs(const PitchShifterEngine& other) const noexcept {
    for (int c = 0; c < channelCount_; ++c)
        for (const BandField f : {kPrevRe, kPrevIm})
            if (std::memcmp(BandRow(c, f), other.BandRow(c, f), bandCount_ * sizeof(float)) != 0) return false;
    return true;
}

std::uint64_t PitchShifterEngine::AnalysisStepCount() const noexcept {
    const std::uint64_t pass = static_cast<std::uint64_t>(channelCount_) + 1;
    return newSpectrum_ ? (reanalysePrevious_ ? 2 * pass : pass) : 0;
}

void PitchShifterEngine::ProcessSpectrumStep(std::uint64_t k) noexcept {
    const SpectrumStep step = DecodeSpectrumStep(k);
    switch (step.kind) {
    case SpectrumStep::kRotate: return RotateBands(step.index);
    case SpectrumStep::kSmooth: return SmoothBandEnergy(step.index);
    case SpectrumStep::kPeaks: return CollectPeaks();
    case SpectrumStep::kMap: {
        if (mappedFrequencies_) return BuildBinMap();
        for (int c = 0; c < channelCount_; ++c) {
            const float* re = BandRow(c, kInRe);
            const float* im = BandRow(c, kInIm);
            float* e = BandRow(c, kEnergy);
            for (std::size_t b = 0; b < bandCount_; ++b) e[b] = Norm(ComplexF{re[b], im[b]});
        }
        float* bins = Row(mapData_, 0);
        float* gradients = Row(mapData_, 1);
        for (std::size_t b = 0; b < bandCount_; ++b) {
            bins[b] = static_cast<float>(b);
            gradients[b] = 1.0f;
        }
        return;
    }
    case SpectrumStep::kFormants: return ShapeFormants(step.index);
    case SpectrumStep::kPredict: return PredictBands(step.index);
    case SpectrumStep::kLock: {
        const std::size_t slice = static_cast<std::size_t>(step.index);
        return LockPhases(slice * bandCount_ / 8, (slice + 1) * bandCount_ / 8);
    }
    case SpectrumStep::kHandover:
        for (int c = 0; c < channelCount_; ++c) {
            std::copy_n(BandRow(c, kInRe), bandCount_, BandRow(c, kPrevRe));
            std::copy_n(BandRow(c, kInIm), bandCount_, BandRow(c, kPrevIm));
        }
        return;
    case SpectrumStep::kNone: return;
    }
}

// Each band's phase advances by 2π(b + ½)·interval/N over a hop.
void PitchShifterEngine::RotateBands(int c) noexcept {
    float* outRe = BandRow(c, kOutRe);
    float* outIm = BandRow(c, kOutIm);
    float* prevRe = BandRow(c, kPrevRe);
    float* prevIm = BandRow(c, kPrevIm);
    if (vectorBands_ && platform::UseAvx2Fma())
        return detail::RotateBandPairsAvx2(advanceRe_.data(), advanceIm_.data(), outRe, outIm, prevRe, prevIm, bandCount_);
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const ComplexF rot{advanceRe_[b], advanceIm_[b]};
        const ComplexF out = ComplexF{outRe[b], outIm[b]} * rot, prev = ComplexF{prevRe[b], prevIm[b]} * rot;
        outRe[b] = out.re;
        outIm[b] = out.im;
        prevRe[b] = prev.re;
        prevIm[b] = prev.im;
    }
}

float PitchShifterEngine::MapFrequency(float f) const noexcept {
    if (f > tonalityLimit_) return tonalityLimit_ * frequencyMultiplier_ - tonalityLimit_ + f;
    return f * frequencyMultiplier_;
}

float PitchShifterEngine::TimeDraw() noexcept {
    const float t = std::max(timeFactor_, 0.5f);
    if (!(t > 2.0f)) return t;
    const float low = 4.0f - t;
    const std::uint32_t u = static_cast<std::uint32_t>(random_());
    return low + static_cast<float>(u >> 8) * (t - low) * (1.0f / 16777216.0f);
}

ComplexF PitchShifterEngine::InputAt(int channel, float position) const noexcept {
    const float lo = std::floor(position);
    const float fr = position - lo;
    const long i = static_cast<long>(lo);
    const long last = static_cast<long>(bandCount_) - 1;
    const float* re = BandRow(channel, kInRe);
    const float* im = BandRow(channel, kInIm);
    const ComplexF a = (i >= 0 && i <= last) ? ComplexF{re[i], im[i]} : ComplexF{};
    const ComplexF b = (i + 1 >= 0 && i + 1 <= last) ? ComplexF{re[i + 1], im[i + 1]} : ComplexF{};
    return a * (1.0f - fr) + b * fr;
}

void PitchShifterEngine::SmoothBandEnergy(int pass) noexcept {
    const long bands = static_cast<long>(bandCount_);
    if (pass == 0) {
        std::fill(energy_.begin(), energy_.end(), 0.0f);
        for (int c = 0; c < channelCount_; ++c) {
            const float* re = BandRow(c, kInRe);
            const float* im = BandRow(c, kInIm);
            float* e = BandRow(c, kEnergy);
            for (long b = 0; b < bands; ++b) {
                e[b] = Norm(ComplexF{re[b], im[b]});
                energy_[static_cast<std::size_t>(b)] += e[b];
            }
        }
        std::copy(energy_.begin(), energy_.end(), smoothed_.begin());
        smoothingState_ = 0.0f;
        return;
    }
    PitchShifterEngine* const self[1] = {this};
    SmoothPasses(self, 1, pass);
}

namespace {

// A backward then a forward pass of the smoothing filter over each engine's energies,
// the state carried on; the engines' chains side by side.
template <int N>
void SmoothChains(float* const* smoothed, const float* slew, float* state, long bands) noexcept {
    float e[N];
    for (int l = 0; l < N; ++l) e[l] = state[l];
    for (long b = bands - 1; b >= 0; --b)
        for (int l = 0; l < N; ++l) {
            e[l] += (smoothed[l][b] - e[l]) * slew[l];
            smoothed[l][b] = e[l];
        }
    for (long b = 0; b < bands; ++b)
        for (int l = 0; l < N; ++l) {
            e[l] += (smoothed[l][b] - e[l]) * slew[l];
            smoothed[l][b] = e[l];
        }
    for (int l = 0; l < N; ++l) state[l] = e[l];
}

} // namespace

void PitchShifterEngine::SmoothPasses(PitchShifterEngine* const* engines, int count, int) noexcept {
    float* smoothed[2] = {nullptr, nullptr};
    float slew[2] = {0.0f, 0.0f}, state[2] = {0.0f, 0.0f};
    for (int l = 0; l < count; ++l) {
        PitchShifterEngine& e = *engines[l];
        smoothed[l] = e.smoothed_.data();
        slew[l] = 1.0f / (1.0f + 0.5f * static_cast<float>(e.stft_.FftSize()) / static_cast<float>(e.Interval()));
        state[l] = e.smoothingState_;
    }
    const long bands = static_cast<long>(engines[0]->bandCount_);
    if (count == 2) SmoothChains<2>(smoothed, slew, state, bands);
    else SmoothChains<1>(smoothed, slew, state, bands);
    for (int l = 0; l < count; ++l) engines[l]->smoothingState_ = state[l];
}

void PitchShifterEngine::CollectPeaks() noexcept {
    peaks_.clear();
    const float n = static_cast<float>(stft_.FftSize());
    std::size_t b = 0;
    while (b < bandCount_) {
        if (!(energy_[b] > smoothed_[b])) {
            ++b;
            continue;
        }
        double weighted = 0.0, total = 0.0;
        std::size_t top = b;
        while (b < bandCount_ && energy_[b] > smoothed_[b]) {
            weighted += static_cast<double>(b) * energy_[b];
            total += energy_[b];
            if (energy_[b] > energy_[top]) top = b;
            ++b;
        }
        float inputBin = static_cast<float>(total > 0.0 ? weighted / total : 0.0);
        // The energy centroid leans towards the band grid by up to a quarter band, which
        // the map multiplies into a pitch error of (ratio − 1) times as much (11 cents on
        // an octave up). The phase advance of the strongest band over the hop measures
        // the partial's frequency exactly; it stands in for the centroid when it lies
        // within a band of it.
        ComplexF advance{};
        for (int c = 0; c < channelCount_; ++c) {
            const ComplexF in{BandRow(c, kInRe)[top], BandRow(c, kInIm)[top]};
            const ComplexF prev{BandRow(c, kPrevRe)[top], BandRow(c, kPrevIm)[top]};
            advance = advance + in * Conj(prev);
        }
        if (Norm(advance) > 1e-30f) {
            const double deviation = std::atan2(advance.im, advance.re) / (2.0 * std::numbers::pi) * n /
                                     static_cast<double>(Interval());
            const float measured = static_cast<float>(static_cast<double>(top) + deviation);
            if (std::fabs(measured - inputBin) < 3.0f) inputBin = measured;
        }
        const float f = (inputBin + 0.5f) / n;
        if (peaks_.size() < peaks_.capacity()) peaks_.push_back({inputBin, n * MapFrequency(f) - 0.5f});
        ++b; // the band that ended the run
    }
}

void PitchShifterEngine::BuildBinMap() noexcept {
    const long bands = static_cast<long>(bandCount_);
    float* bins = Row(mapData_, 0);
    float* gradients = Row(mapData_, 1);
    const bool wide = vectorBands_ && platform::UseAvx2Fma();
    // b ↦ (b + in) − out, gradient 1, over [lo, hi).
    const auto shift = [&](long lo, long hi, float in, float out) {
        if (wide) return detail::BandMapShiftAvx2(bins, gradients, lo, hi, in, out);
        for (long b = lo; b < hi; ++b) {
            bins[b] = static_cast<float>(b) + in - out;
            gradients[b] = 1.0f;
        }
    };
    if (peaks_.empty()) {
        for (long b = 0; b < bands; ++b) {
            bins[b] = static_cast<float>(b);
            gradients[b] = 1.0f;
        }
        return;
    }
    const Peak& first = peaks_.front();
    shift(0, std::min<long>(static_cast<long>(std::ceil(first.outputBin)), bands), first.inputBin, first.outputBin);
    for (std::size_t k = 0; k + 1 < peaks_.size(); ++k) {
        const Peak& p = peaks_[k];
        const Peak& q = peaks_[k + 1];
        const float span = q.outputBin - p.outputBin;
        const float s = (q.inputBin - q.outputBin) - (p.inputBin - p.outputBin);
        const long lo = std::max<long>(static_cast<long>(std::ceil(p.outputBin)), 0);
        const long hi = std::min<long>(static_cast<long>(std::ceil(q.outputBin)), bands);
        if (wide && span != 0.0f) {
            detail::BandMapCurveAvx2(bins, gradients, lo, hi, p.outputBin, span, p.inputBin - p.outputBin, s);
            continue;
        }
        for (long b = lo; b < hi; ++b) {
            const float r = span != 0.0f ? (static_cast<float>(b) - p.outputBin) / span : 0.0f;
            bins[b] = static_cast<float>(b) + (p.inputBin - p.outputBin) + s * r * r * (3.0f - 2.0f * r);
            gradients[b] = span != 0.0f ? 1.0f + 6.0f * r * (1.0f - r) * s / span : 1.0f;
        }
    }
    const Peak& last = peaks_.back();
    shift(std::max<long>(static_cast<long>(last.outputBin), 0), bands, last.inputBin, last.outputBin);
}

// Horizontal predictions of one channel: each output band continues its previous phase at
// the mapped frequency of the input at the position it maps from.
void PitchShifterEngine::PredictBands(int c) noexcept {
    if (!vectorBands_ || !platform::UseAvx2Fma()) return PredictBandsPortable(c);
    // The portable loop's steps in three passes: the sources of each band, the twists
    // eight bands at a time, and the bands' update.
    const float n = static_cast<float>(stft_.FftSize());
    const double interval = static_cast<double>(Interval());
    const float phasePerBand = static_cast<float>(2.0 * std::numbers::pi * interval / n);
    float* localRe = twistWork_.data();
    float* localIm = localRe + bandCount_;
    float* distance = localIm + bandCount_;
    float* source = distance + bandCount_;
    float* product = source + bandCount_;
    float* scale = product + bandCount_;
    float* twistRe = scale + bandCount_;
    float* twistIm = twistRe + bandCount_;
    const detail::BandSourceRows rows{BandRow(c, kInRe),  BandRow(c, kInIm),  BandRow(c, kPrevRe), BandRow(c, kPrevIm),
                                      BandRow(c, kEnergy), Row(mapData_, 0), Row(mapData_, 1)};
    detail::BandSourcesAvx2(rows, bandCount_, PredictionRow(c, kPredEnergy), PredictionRow(c, kPredRe),
                            PredictionRow(c, kPredIm), localRe, localIm, distance, source, product, scale);
    const detail::BandTwistSettings settings{phasePerBand, n, tonalityLimit_, frequencyMultiplier_,
                                             tonalityLimit_ * frequencyMultiplier_ - tonalityLimit_};
    detail::BandTwistsAvx2(localRe, localIm, distance, source, product, 0, bandCount_, settings, twistRe, twistIm);
    // The library's sine and cosine (the engine's phase feedback would carry any other
    // rounding of them on), into the work arrays the first pass is done with.
    float* cosine = localRe;
    float* sine = localIm;
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const float a = twistRe[b];
        if (a == a) {
            cosine[b] = std::cos(a);
            sine[b] = std::sin(a);
        }
    }
    detail::BandTurnsAvx2(twistRe, twistIm, cosine, sine, scale, BandRow(c, kOutRe), BandRow(c, kOutIm), bandCount_);
}

// The loop the vector form above follows.
void PitchShifterEngine::PredictBandsPortable(int c) noexcept {
    const float n = static_cast<float>(stft_.FftSize());
    const double interval = static_cast<double>(Interval());
    const long last = static_cast<long>(bandCount_) - 1;
    const float phasePerBand = static_cast<float>(2.0 * std::numbers::pi * interval / n);
    const float* inRe = BandRow(c, kInRe);
    const float* inIm = BandRow(c, kInIm);
    const float* prevRe = BandRow(c, kPrevRe);
    const float* prevIm = BandRow(c, kPrevIm);
    const float* energies = BandRow(c, kEnergy);
    float* outRe = BandRow(c, kOutRe);
    float* outIm = BandRow(c, kOutIm);
    float* predEnergy = PredictionRow(c, kPredEnergy);
    float* predRe = PredictionRow(c, kPredRe);
    float* predIm = PredictionRow(c, kPredIm);
    const float* bins = Row(mapData_, 0);
    const float* gradients = Row(mapData_, 1);
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const float x = bins[b];
        const float lo = std::floor(x);
        const float fr = x - lo;
        const long i = static_cast<long>(lo);
        const bool has0 = i >= 0 && i <= last, has1 = i + 1 >= 0 && i + 1 <= last;
        const ComplexF cur0 = has0 ? ComplexF{inRe[i], inIm[i]} : ComplexF{};
        const ComplexF cur1 = has1 ? ComplexF{inRe[i + 1], inIm[i + 1]} : ComplexF{};
        const ComplexF prev0 = has0 ? ComplexF{prevRe[i], prevIm[i]} : ComplexF{};
        const ComplexF prev1 = has1 ? ComplexF{prevRe[i + 1], prevIm[i + 1]} : ComplexF{};
        const float e0 = has0 ? energies[i] : 0.0f, e1 = has1 ? energies[i + 1] : 0.0f;
        const ComplexF in = cur0 * (1.0f - fr) + cur1 * fr;
        const ComplexF prev = prev0 * (1.0f - fr) + prev1 * fr;
        const float e = e0 * (1.0f - fr) + e1 * fr;
        const float newEnergy = std::max(gradients[b], 0.0f) * e;
        const float oldEnergy = predEnergy[b];
        predEnergy[b] = newEnergy;
        predRe[b] = in.re;
        predIm[b] = in.im;
        // The band advances at the mapped frequency of what the input holds at x: the
        // input's own advance there (taken from the stronger of the two bands, whose
        // advance is unambiguous only within 2π, so unwrapped to the frequency nearest
        // x) scaled as its peak is. Taking the input's advance and adding only the
        // nominal advance between x and b is exact where the map is a plain offset,
        // but between peaks the map bends, and the bands of a partial's main lobe
        // then turn too slowly on a downward shift (15 cents flat at low E, an octave
        // down) and a little too fast on an upward one.
        const bool upper = has1 && (!has0 || fr * fr * Norm(cur1) > (1.0f - fr) * (1.0f - fr) * Norm(cur0));
        const ComplexF local = upper ? cur1 * Conj(prev1) : cur0 * Conj(prev0);
        ComplexF twist{};
        if (Norm(local) > 0.0f) {
            const float distance = x - static_cast<float>(upper ? i + 1 : i);
            float w = FastAtan2(local.im, local.re) - phasePerBand * distance;
            w -= kTwoPi * std::floor(w * (1.0f / kTwoPi) + 0.5f);
            const float inputCycles = x + 0.5f + w / phasePerBand; // frequency × N
            const float outputCycles = n * MapFrequency(inputCycles / static_cast<float>(n));
            const float a = phasePerBand * (outputCycles - (static_cast<float>(b) + 0.5f));
            twist = ComplexF{std::cos(a), std::sin(a)} * std::sqrt(Norm(in) * Norm(prev));
        }
        const ComplexF out = ComplexF{outRe[b], outIm[b]} * twist * (1.0f / (std::max(oldEnergy, newEnergy) + 1e-15f));
        outRe[b] = out.re;
        outIm[b] = out.im;
    }
}

void PitchShifterEngine::ShapeFormants(int step) noexcept {
    const std::size_t bands = bandCount_;
    const float n = static_cast<float>(stft_.FftSize());
    if (step == 0) {
        for (std::size_t b = 0; b < bands; ++b) {
            float sum = 0.0f;
            for (int c = 0; c < channelCount_; ++c) sum += BandRow(c, kEnergy)[b];
            metric_[b] = sum;
        }
        metric_[bands] = metric_[bands + 1] = 0.0f;
        fundamentalEstimate_ = formantBase_ > 0.0f ? n * formantBase_ - 0.5f : EstimateFundamental();
        return;
    }
    if (step == 1) {
        // A peak hold that decays over about one harmonic spacing, then the matching
        // erosion: the envelope rides on the partials instead of dipping between them.
        const float decay = 1.0f - 1.0f / (1.0f + 0.5f * std::max(fundamentalEstimate_, 0.0f));
        float d = 0.0f;
        for (std::size_t b = bands; b-- > 0;) metric_[b] = d = std::max(metric_[b], d * decay);
        for (std::size_t b = 0; b < bands; ++b) metric_[b] = d = std::max(metric_[b], d * decay);
        // With no decay there was no hold to undo (an unbounded growth leaves every
        // value as it is).
        if (decay <= 0.0f) return;
        const float growth = 1.0f / decay;
        for (std::size_t b = bands; b-- > 0;) metric_[b] = d = std::min(metric_[b], d * growth);
        for (std::size_t b = 0; b < bands; ++b) metric_[b] = d = std::min(metric_[b], d * growth);
        return;
    }
    for (std::size_t b = 0; b < bands; ++b) {
        float f = (static_cast<float>(b) + 0.5f) / n;
        if (formantCompensation_) f = MapFrequency(f);
        float e = f * inverseFormantMultiplier_;
        if (e > tonalityLimit_) e = f + tonalityLimit_ * (1.0f - formantMultiplier_);
        float target = 0.0f;
        if (n * e >= 0.5f) {
            const float g = std::min(n * e - 0.5f, static_cast<float>(bands));
            const std::size_t i = static_cast<std::size_t>(g);
            const float fr = g - static_cast<float>(i);
            target = metric_[i] * (1.0f - fr) + metric_[std::min(i + 1, bands + 1)] * fr;
        }
        const float scale = target / (metric_[b] + 1e-30f);
        for (int c = 0; c < channelCount_; ++c) BandRow(c, kEnergy)[b] *= scale;
    }
}

float PitchShifterEngine::EstimateFundamental() noexcept {
    const std::size_t bands = bandCount_;
    std::size_t top = 0, second = 0, third = 0;
    for (std::size_t b = 1; b + 1 < bands; ++b) {
        if (!(metric_[b] >= metric_[b - 1] && metric_[b] > metric_[b + 1] && metric_[b] > metric_[third])) continue;
        third = b;
        if (metric_[third] > metric_[second]) std::swap(third, second);
        if (metric_[second] > metric_[top]) std::swap(second, top);
    }
    long estimate = static_cast<long>(top);
    const auto adjust = [&](std::size_t x) {
        const long diff = std::labs(static_cast<long>(x) - estimate);
        // One step of a common-divisor search; partials that sit on exact multiples
        // of the spacing leave no remainder, and then the spacing is the fundamental.
        if (estimate / 8 < diff && diff < estimate * 7 / 8) {
            const long r = estimate % diff;
            estimate = r != 0 ? r : diff;
        }
    };
    if (metric_[second] > 0.1f * metric_[top]) {
        adjust(second);
        if (metric_[third] > 0.01f * metric_[top]) adjust(third);
    }
    const float weight = metric_[top];
    weightedFundamental_ += 0.25f * (weight * static_cast<float>(estimate) - weightedFundamental_);
    fundamentalWeight_ += 0.25f * (weight - fundamentalWeight_);
    return weightedFundamental_ / (fundamentalWeight_ + 1e-30f);
}

std::size_t PitchShifterEngine::LongStep() const noexcept {
    return static_cast<std::size_t>(
        std::max(1, RoundHalfAway(static_cast<double>(stft_.FftSize()) / static_cast<double>(Interval()))));
}

// Vertical coherence: each band's phase is the sum of its neighbours' (one and v bands
// away on either side) advanced by what the input holds between them, so partials keep
// their shape. The bands below a band are already locked this hop, those above still hold
// their prediction. Everything but the lower neighbours' new outputs is taken first for
// the whole slice; the recursion from band to band then has only its own chain to follow.
void PitchShifterEngine::LockPhases(std::size_t firstBand, std::size_t endBand) noexcept {
    LockTerms(firstBand, endBand);
    LockRecursion(firstBand, endBand);
}

detail::LockTermRows PitchShifterEngine::MakeLockTermRows() noexcept {
    return {BandRow(0, kInRe),
            BandRow(0, kInIm),
            BandRow(0, kOutRe),
            BandRow(0, kOutIm),
            kBandFields * bandStride_,
            PredictionRow(0, kPredRe),
            PredictionRow(0, kPredIm),
            PredictionRow(0, kPredEnergy),
            kPredictionFields * bandStride_,
            Row(mapData_, 0),
            LockRow(kLockDraw1),
            LockRow(kLockDraw2),
            lead_.data(),
            LockRow(kLockARe),
            LockRow(kLockAIm),
            LockRow(kLockBRe),
            LockRow(kLockBIm),
            LockRow(kLockX3Re),
            LockRow(kLockX3Im),
            LockRow(kLockX4Re),
            LockRow(kLockX4Im),
            LockRow(kLockFallbackNorm),
            FollowRow(0, kFollowRe),
            FollowRow(0, kFollowIm),
            FollowRow(0, kFallbackRe),
            FollowRow(0, kFallbackIm),
            kFollowFields * bandStride_,
            channelCount_,
            bandCount_,
            LongStep(),
            !(std::max(timeFactor_, 0.5f) > 2.0f)};
}

// The lead of each band: the channel with the largest prediction energy, the lowest on ties.
void PitchShifterEngine::ChooseLeads() noexcept {
    if (vectorBands_ && platform::UseAvx2Fma())
        return detail::LeadChannelsAvx2(PredictionRow(0, kPredEnergy), kPredictionFields * bandStride_, channelCount_,
                                        bandCount_, lead_.data());
    for (std::size_t b = 0; b < bandCount_; ++b) {
        int m = 0;
        for (int c = 1; c < channelCount_; ++c)
            if (PredictionRow(c, kPredEnergy)[b] > PredictionRow(m, kPredEnergy)[b]) m = c;
        lead_[b] = m;
    }
}

void PitchShifterEngine::LockTerms(std::size_t firstBand, std::size_t endBand) noexcept {
    const std::size_t v = LongStep();
    const std::size_t bands = bandCount_;
    // The time draws, in the order the band loop takes them (the generator only runs when
    // the time factor is above 2).
    float* draw1 = LockRow(kLockDraw1);
    float* draw2 = LockRow(kLockDraw2);
    const float t = std::max(timeFactor_, 0.5f);
    if (t > 2.0f) {
        for (std::size_t b = firstBand; b < endBand; ++b) {
            if (b >= 1) draw1[b] = TimeDraw();
            if (b + 1 < bands) draw2[b] = TimeDraw();
        }
    } else {
        std::fill(draw1 + firstBand, draw1 + endBand, t);
        std::fill(draw2 + firstBand, draw2 + endBand, t);
    }
    // The leads stay as the predictions left them for the whole hop: chosen once.
    if (firstBand == 0) ChooseLeads();
    std::size_t first = firstBand;
    if (vectorBands_ && platform::UseAvx2Fma()) first = detail::LockTermsAvx2(MakeLockTermRows(), firstBand, endBand);
    const float* bins = Row(mapData_, 0);
    float* aRe = LockRow(kLockARe);
    float* aIm = LockRow(kLockAIm);
    float* bRe = LockRow(kLockBRe);
    float* bIm = LockRow(kLockBIm);
    float* x3Re = LockRow(kLockX3Re);
    float* x3Im = LockRow(kLockX3Im);
    float* x4Re = LockRow(kLockX4Re);
    float* x4Im = LockRow(kLockX4Im);
    float* fallbackNorm = LockRow(kLockFallbackNorm);
    for (std::size_t b = first; b < endBand; ++b) {
        const int m = lead_[b];
        const float* predRe = PredictionRow(m, kPredRe);
        const float* predIm = PredictionRow(m, kPredIm);
        const float* outRe = BandRow(m, kOutRe);
        const float* outIm = BandRow(m, kOutIm);
        const ComplexF p{predRe[b], predIm[b]};
        const float x = bins[b];
        if (b >= 1) {
            const float d = draw1[b];
            const ComplexF t1 = p * Conj(InputAt(m, x - d));
            aRe[b] = t1.re;
            aIm[b] = t1.im;
            if (b >= v) {
                const ComplexF t2 = p * Conj(InputAt(m, x - static_cast<float>(v) * d));
                bRe[b] = t2.re;
                bIm[b] = t2.im;
            }
        }
        if (b + 1 < bands) {
            const float d = draw2[b];
            const ComplexF q{predRe[b + 1], predIm[b + 1]};
            const ComplexF t3 = ComplexF{outRe[b + 1], outIm[b + 1]} * Conj(q * Conj(InputAt(m, bins[b + 1] - d)));
            x3Re[b] = t3.re;
            x3Im[b] = t3.im;
            if (b + v < bands) {
                const ComplexF r{predRe[b + v], predIm[b + v]};
                const ComplexF t4 = ComplexF{outRe[b + v], outIm[b + v]} *
                                    Conj(r * Conj(InputAt(m, bins[b + v] - static_cast<float>(v) * d)));
                x4Re[b] = t4.re;
                x4Im[b] = t4.im;
            }
        }
        fallbackNorm[b] = Norm(p) + 1e-15f;
        for (int c = 0; c < channelCount_; ++c) {
            if (c == m) continue;
            const ComplexF pc{PredictionRow(c, kPredRe)[b], PredictionRow(c, kPredIm)[b]};
            const float energy = PredictionRow(c, kPredEnergy)[b];
            const ComplexF follow = pc * Conj(p);
            const ComplexF fallback = pc * std::sqrt(energy / (Norm(pc) + 1e-15f));
            FollowRow(c, kFollowRe)[b] = follow.re;
            FollowRow(c, kFollowIm)[b] = follow.im;
            FollowRow(c, kFallbackRe)[b] = fallback.re;
            FollowRow(c, kFallbackIm)[b] = fallback.im;
        }
    }
}

PitchShifterEngine::LockLane PitchShifterEngine::MakeLockLane() noexcept {
    return {LockRow(kLockARe),         LockRow(kLockAIm),         LockRow(kLockBRe),
            LockRow(kLockBIm),         LockRow(kLockX3Re),        LockRow(kLockX3Im),
            LockRow(kLockX4Re),        LockRow(kLockX4Im),        LockRow(kLockFallbackNorm),
            lead_.data(),              BandRow(0, kOutRe),        BandRow(0, kOutIm),
            kBandFields * bandStride_, PredictionRow(0, kPredRe), PredictionRow(0, kPredIm),
            PredictionRow(0, kPredEnergy), kPredictionFields * bandStride_, FollowRow(0, kFollowRe),
            FollowRow(0, kFollowIm),   FollowRow(0, kFallbackRe), FollowRow(0, kFallbackIm),
            kFollowFields * bandStride_, channelCount_,            bandCount_,
            LongStep(),                vectorBands_ && platform::UseAvx2Fma()};
}

namespace {

// Band b of one engine's lock: the sum of the lower neighbours' new outputs times their
// terms and the upper neighbours' terms, scaled to the prediction's energy; the other
// channels follow the lead.
// The lead's output at the band below, kept from the step that made it while the lead
// stays on one channel (read back from memory it would wait for its own store).
struct LockCarry {
    int lead = -1;
    ComplexF out;
};

[[gnu::always_inline]] inline void LockOneBand(const PitchShifterEngine::LockLane& l, std::size_t b,
                                               LockCarry& carry) noexcept {
    const int m = l.lead[b];
    float* outRe = l.outRe + static_cast<std::size_t>(m) * l.bandStride;
    float* outIm = l.outIm + static_cast<std::size_t>(m) * l.bandStride;
    ComplexF phase{};
    if (b >= 1) {
        ComplexF below;
        if (m == carry.lead) below = carry.out;
        else below = {outRe[b - 1], outIm[b - 1]};
        phase = phase + below * ComplexF{l.aRe[b], l.aIm[b]};
        if (b >= l.v) phase = phase + ComplexF{outRe[b - l.v], outIm[b - l.v]} * ComplexF{l.bRe[b], l.bIm[b]};
    }
    if (b + 1 < l.bands) {
        phase = phase + ComplexF{l.x3Re[b], l.x3Im[b]};
        if (b + l.v < l.bands) phase = phase + ComplexF{l.x4Re[b], l.x4Im[b]};
    }
    const std::size_t pm = static_cast<std::size_t>(m) * l.predictionStride + b;
    float norm = Norm(phase);
    if (norm <= 1e-15f) {
        phase = {l.predRe[pm], l.predIm[pm]};
        norm = l.fallbackNorm[b];
    }
    const ComplexF lead = phase * std::sqrt(l.predEnergy[pm] / norm);
    outRe[b] = lead.re;
    outIm[b] = lead.im;
    carry = {m, lead};
    if (l.deferFollowers && !(b + 1 < l.bands && l.lead[b + 1] != m) && !(b + l.v < l.bands && l.lead[b + l.v] != m))
        return;
    for (int c = 0; c < l.channels; ++c) {
        if (c == m) continue;
        const std::size_t f = static_cast<std::size_t>(c) * l.followStride + b;
        const ComplexF ph = lead * ComplexF{l.followRe[f], l.followIm[f]};
        const float n2 = Norm(ph);
        const ComplexF out = n2 > 1e-15f
                                 ? ph * std::sqrt(l.predEnergy[static_cast<std::size_t>(c) * l.predictionStride + b] / n2)
                                 : ComplexF{l.fallbackRe[f], l.fallbackIm[f]};
        l.outRe[static_cast<std::size_t>(c) * l.bandStride + b] = out.re;
        l.outIm[static_cast<std::size_t>(c) * l.bandStride + b] = out.im;
    }
}

} // namespace

void PitchShifterEngine::RunLockLanes(const LockLane* lanes, int count, std::size_t firstBand,
                                      std::size_t endBand) noexcept {
    if (count == 2) {
        const LockLane a = lanes[0], b = lanes[1];
        LockCarry ca, cb;
        for (std::size_t band = firstBand; band < endBand; ++band) {
            LockOneBand(a, band, ca);
            LockOneBand(b, band, cb);
        }
        return;
    }
    const LockLane a = lanes[0];
    LockCarry ca;
    for (std::size_t band = firstBand; band < endBand; ++band) LockOneBand(a, band, ca);
}

void PitchShifterEngine::LockRecursion(std::size_t firstBand, std::size_t endBand) noexcept {
    const LockLane lane = MakeLockLane();
    RunLockLanes(&lane, 1, firstBand, endBand);
    FinishFollowers(firstBand, endBand);
}

void PitchShifterEngine::FinishFollowers(std::size_t firstBand, std::size_t endBand) noexcept {
    if (vectorBands_ && platform::UseAvx2Fma()) detail::LockFollowersAvx2(MakeLockTermRows(), firstBand, endBand);
}

void PitchShifterEngine::SeekInput(const float* const* inputs, int n, double rate) noexcept {
    if (channelCount_ < 1) return;
    const int length = BlockLength() + Interval();
    scratch_.resize(0);
    scratch_.resize(static_cast<std::size_t>(length), 0.0f);
    const int start = std::max(0, n - length);
    const int pad = std::max(0, length - n);
    float energy = 0.0f;
    for (int c = 0; c < channelCount_; ++c) {
        for (int i = start; i < n; ++i) {
            const float v = inputs[c][i];
            energy += v * v;
            scratch_[static_cast<std::size_t>(pad + i - start)] = v;
        }
        stft_.WriteInput(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(length), scratch_.data());
    }
    stft_.AdvanceInput(static_cast<std::size_t>(length));
    if (energy >= kNoiseFloor) {
        silenceCounter_ = 0;
        silenceFirst_ = true;
    }
    afterSeek_ = true;
    seekTimeFactor_ = static_cast<double>(Interval()) * rate > 1.0 ? static_cast<float>(1.0 / rate)
                                                                  : static_cast<float>(Interval());
}

void PitchShifterEngine::Prime(const float* const* inputs, int n) noexcept {
    if (channelCount_ < 1) return;
    Reset();
    n = std::max(n, 0);
    const int inputLatency = InputLatency();
    const int outputLatency = OutputLatency();
    const int surplus = std::max(n - inputLatency, 0);
    const int seekLength = n < inputLatency ? n : inputLatency;
    const double rate = static_cast<double>(static_cast<float>(surplus) / static_cast<float>(outputLatency));
    SeekInput(inputs, seekLength, rate);
    const std::size_t length = static_cast<std::size_t>(outputLatency);
    preRoll_.resize(length * static_cast<std::size_t>(channelCount_));
    ProcessBlock(inputs, seekLength, surplus, preRollChannels_.data(), outputLatency);
    // The hidden run's output is what would have played just before the start. Added
    // back mirrored about the start and negated (an odd reflection), it makes the output
    // begin from about zero, continuous with the silence before it.
    for (float& v : preRoll_) v = -v;
    for (int c = 0; c < channelCount_; ++c) {
        float* values = preRollChannels_[static_cast<std::size_t>(c)];
        std::reverse(values, values + length);
        stft_.AccumulateOutput(static_cast<std::size_t>(c), 0, length, values);
    }
}

void ConfigurePitchEngine(PitchShifterEngine& engine, int channels, double sampleRate) {
    const int block = std::max(64, static_cast<int>(std::lround(sampleRate * 0.08)));
    const int interval = std::max(16, static_cast<int>(std::lround(sampleRate * 0.02)));
    engine.Configure(channels, block, interval);
}

// ---- dry history ----------------------------------------------------------------------

void DryHistoryRing::Setup(int latency, int primeLength, int maxBlock) {
    latency_ = std::max(latency, 0);
    primeLength_ = std::max(primeLength, 0);
    const std::size_t length = static_cast<std::size_t>(std::max(latency_, primeLength_)) +
                               static_cast<std::size_t>(maxBlock <= 0 ? 9 : maxBlock + 8);
    left_.assign(length, 0.0f);
    right_.assign(length, 0.0f);
    primeLeft_.assign(static_cast<std::size_t>(std::max(1, primeLength_)), 0.0f);
    primeRight_.assign(primeLeft_.size(), 0.0f);
    writeIndex_ = 0;
}

void DryHistoryRing::Clear() noexcept {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    writeIndex_ = 0;
}

void DryHistoryRing::Write(float inL, float inR) noexcept {
    if (left_.empty()) return;
    left_[writeIndex_] = inL;
    right_[writeIndex_] = inR;
    if (++writeIndex_ == left_.size()) writeIndex_ = 0;
}

void DryHistoryRing::WriteAndRead(float inL, float inR, float& delayedL, float& delayedR) noexcept {
    if (left_.empty()) {
        delayedL = inL;
        delayedR = inR;
        return;
    }
    const std::size_t length = left_.size();
    left_[writeIndex_] = inL;
    right_[writeIndex_] = inR;
    if (latency_ < 1) {
        delayedL = inL;
        delayedR = inR;
    } else {
        const std::size_t d = std::min<std::size_t>(static_cast<std::size_t>(latency_), length - 1);
        const std::size_t r = (writeIndex_ + length - d) % length;
        delayedL = left_[r];
        delayedR = right_[r];
    }
    if (++writeIndex_ == length) writeIndex_ = 0;
}

void PrimePitchEngineFromHistory(PitchShifterEngine& engine, DryHistoryRing& history) noexcept {
    engine.Reset();
    if (history.left_.empty() || history.primeLength_ <= 0) return;
    const std::size_t length = history.left_.size();
    const std::size_t prime = std::min<std::size_t>(static_cast<std::size_t>(history.primeLength_), length);
    std::size_t idx = (history.writeIndex_ + length - prime) % length;
    for (std::size_t i = 0; i < prime; ++i) {
        history.primeLeft_[i] = history.left_[idx];
        history.primeRight_[i] = history.right_[idx];
        if (++idx == length) idx = 0;
    }
    const float* channels[2] = {history.primeLeft_.data(), history.primeRight_.data()};
    engine.SeekInput(channels, static_cast<int>(prime), 1.0);
}

} // namespace tonewell
