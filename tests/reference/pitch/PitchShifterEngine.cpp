/*
 * Shifts pitch by analysing overlapping blocks into bands, moving the energy peaks to their
 * transposed places, rebuilding the phases and overlap-adding the result. Configure sizes the work
 * arrays and comes first; ProcessBlock then produces output sample by sample, with StartBlock
 * planning a hop as a count of steps and RunStep carrying them out, at once or spread over the
 * hop. The bands' previous input, output phase and predicted energy carry over between hops, so
 * the order of the steps matters. DryHistoryRing delays the dry signal and keeps the recent input
 * from which PrimePitchEngineFromHistory restarts an engine.
 */
#include "tests/reference/pitch/PitchShifterEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "tests/reference/pitch/DryHistoryRing.h"
#include "tests/reference/pitch/PitchShifterKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell::reference {

namespace {

// Compared with the sum of squares over the channels and samples of one call, not with a mean, so
// a longer call reaches it at a lower level.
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
    // Both parts are zero here, and the division below would have no meaning.
    if (!(big > 0.0f)) return 0.0f;
    const float t = small / big, t2 = t * t;
    float r = ((((-0.0117212f * t2 + 0.05265332f) * t2 - 0.11643287f) * t2 + 0.19354346f) * t2 - 0.33262347f) * t2 +
              0.99997726f;
    r *= t;
    // The folds are undone in this order: swapped axes, then the left half-plane, then the sign of
    // y. For y = 2, x = −1 the polynomial gives 0.464 for t = 0.5, the first fold makes it 1.107
    // and the second 2.034.
    if (ay > ax) r = 1.5707963f - r;
    if (x < 0.0f) r = 3.1415927f - r;
    return y < 0.0f ? -r : r;
}

} // namespace

// Affects engines constructed afterwards; existing ones keep their seed. A null source returns to
// std::random_device.
void SetPitchEngineSeedSource(PitchEngineSeedSource source) noexcept { gSeedSource.store(source); }

// The seed is kept so that Reset can restart the generator, giving TimeDraw the same sequence of
// numbers again.
PitchShifterEngine::PitchShifterEngine() : seed_(NewSeed()) { random_.seed(seed_); }

void PitchShifterEngine::SetSeed(std::uint32_t seed) noexcept {
    seed_ = seed;
    random_.seed(seed_);
}

// Without splitting, the steps of a hop run together on its first output sample, so the load comes
// in bursts but no extra interval of latency is added.
void PitchShifterEngine::Configure(int channels, int block, int interval) { Configure(channels, block, interval, false); }

void PitchShifterEngine::Configure(int channels, int block, int interval, bool splitComputation) {
    splitComputation_ = splitComputation;
    channelCount_ = std::max(channels, 1);
    block = std::max(block, 4);
    // A hop longer than the block would leave gaps between blocks. The transform below gets
    // interval + 1 samples of input beyond the block because RunStep may analyse the block that
    // ended one interval earlier.
    interval = std::clamp(interval, 1, block);
    // The transform comes up with its default window; the engine runs on a Kaiser window
    // shaped for its own hop (the Reset below rebuilds the window-product sum).
    stft_.Configure(static_cast<std::size_t>(channelCount_), static_cast<std::size_t>(block),
                    static_cast<std::size_t>(interval) + 1, 0);
    stft_.SetInterval(static_cast<std::size_t>(interval), PitchEngineStft::WindowKind::Kaiser);
    bandCount_ = stft_.Bands();
    const std::size_t total = bandCount_ * static_cast<std::size_t>(channelCount_);
    bands_.assign(total, Band{});
    peaks_.clear();
    // Peaks are runs of bands separated by at least one other band, so five bands hold at most
    // three, which is 5 / 2 + 1. CollectPeaks relies on this reserve to avoid allocating while
    // audio runs.
    peaks_.reserve(bandCount_ / 2 + 1);
    energy_.assign(bandCount_, 0.0f);
    smoothed_.assign(bandCount_, 0.0f);
    map_.assign(bandCount_, MapEntry{});
    predictions_.assign(total, Prediction{});
    // The two extra entries stay zero above the top band, so that ShapeFormants can interpolate at
    // the upper edge without reading past the end.
    metric_.assign(bandCount_ + 2, 0.0f);
    // Room for the eight arrays of one value per band that PredictBands lays end to end.
    twistWork_.assign(8 * bandCount_, 0.0f);
    // Each band's nominal advance over a hop, taken once here rather than every hop
    // (a double sine and cosine per band and hop were a tenth of the octave's cost).
    bandAdvance_.resize(bandCount_);
    // With a hop of a quarter of the FFT size, band 0 advances by π/4 and band 1 by 3π/4.
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const double a = std::numbers::pi * static_cast<double>(interval) * (2.0 * static_cast<double>(b) + 1.0) /
                         static_cast<double>(stft_.FftSize());
        bandAdvance_[b] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    // This is the longest piece CopyInputUpTo and SeekInput handle, so their later resizes stay
    // within the capacity reserved here.
    scratch_.assign(static_cast<std::size_t>(block + interval), 0.0f);
    savedInput_ = stft_.MakeInputSnapshot();
    // Only the split road reads out of the saved output ring.
    savedOutput_ = splitComputation_ ? stft_.MakeOutputSnapshot() : PitchEngineStft::OutputSnapshot{};
    // OutputLatency depends on the split flag, the interval and the window, so it is read after
    // those are set. preRollChannels_ points into preRoll_; Prime resizes that buffer to this same
    // length, which keeps the pointers valid.
    const std::size_t latency = static_cast<std::size_t>(OutputLatency());
    preRoll_.assign(latency * static_cast<std::size_t>(channelCount_), 0.0f);
    preRollChannels_.resize(static_cast<std::size_t>(channelCount_));
    for (int c = 0; c < channelCount_; ++c)
        preRollChannels_[static_cast<std::size_t>(c)] = preRoll_.data() + static_cast<std::size_t>(c) * latency;
    silenceFirst_ = false;
    Reset();
}

// Clears the audio and phase history but keeps the configuration and the pitch and formant
// settings. The snapshots are saved after the transform is reset, so they hold its fresh state
// too.
void PitchShifterEngine::Reset() noexcept {
    if (channelCount_ > 0) stft_.Reset(0.1f);
    stft_.SaveInput(savedInput_);
    if (splitComputation_) stft_.SaveOutput(savedOutput_);
    // With −1 here, a first hop at input offset 0 still sees one sample of progress and is
    // analysed as a new spectrum.
    previousInputOffset_ = -1;
    std::fill(bands_.begin(), bands_.end(), Band{});
    std::fill(predictions_.begin(), predictions_.end(), Prediction{});
    silenceCounter_ = 0;
    afterSeek_ = false;
    seekTimeFactor_ = 1.0f;
    // The largest value counts as a full interval passed, so the next output sample starts a hop.
    samplesSinceBlock_ = ~std::uint64_t{0};
    stepCount_ = nextStep_ = spectrumStepCount_ = 0;
    newSpectrum_ = reanalysePrevious_ = mappedFrequencies_ = processFormants_ = false;
    timeFactor_ = 0.0f;
    smoothingState_ = 0.0f;
    hopCount_ = 0;
    weightedFundamental_ = fundamentalWeight_ = fundamentalEstimate_ = 0.0f;
    random_.seed(seed_);
}

// Twelve semitones give a multiplier of 2 and an inverse of 0.5. ShapeFormants uses the inverse to
// find which frequency of the envelope belongs at a given place.
void PitchShifterEngine::SetFormantSemitones(float semitones) noexcept {
    formantMultiplier_ = std::exp2(semitones / 12.0f);
    inverseFormantMultiplier_ = 1.0f / formantMultiplier_;
}

void PitchShifterEngine::SetTransposeFactor(float multiplier, float tonalityLimit) noexcept {
    // Zero, negative, NaN and infinite factors are ignored and the previous setting stays. Writing
    // the test as a negation is what catches NaN.
    if (!(multiplier > 0.0f) || !std::isfinite(multiplier)) return;
    frequencyMultiplier_ = multiplier;
    // Frequencies here are cycles per sample. Dividing by the root places the limit evenly around
    // input and output: 0.2 with a multiplier of 4 becomes 0.1 at the input and 0.4 at the output.
    // Without a limit, 1 lies above the 0.5 at the top of the spectrum.
    tonalityLimit_ = tonalityLimit > 0.0f ? tonalityLimit / std::sqrt(multiplier) : 1.0f;
}

void PitchShifterEngine::SetTransposeSemitones(float semitones, float tonalityLimit) noexcept {
    SetTransposeFactor(std::exp2(semitones / 12.0f), tonalityLimit);
}

// The samples that follow the analysis window's peak: input has to be this far ahead of the moment
// a block represents.
int PitchShifterEngine::InputLatency() const noexcept {
    return static_cast<int>(stft_.Block() - stft_.AnalysisPeak());
}

int PitchShifterEngine::OutputLatency() const noexcept {
    // Splitting costs one more interval, because the output being heard comes from the ring saved
    // at the hop's start while the new block is still being computed.
    return (splitComputation_ ? static_cast<int>(stft_.Interval()) : 0) + static_cast<int>(stft_.SynthesisPeak());
}

// Brings the input ring up to sample t of the current call, where copied_ remembers how far
// earlier copies in that call got. With a block of 3840 and an interval of 960, a gap of 10000
// samples writes just the last 4800.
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

// Turns inCount input samples into outCount output samples; when the counts differ, time is
// stretched or squeezed. inputOffset lets Prime start partway into its buffers. The end of the
// call brings the ring up to date even if no hop began.
void PitchShifterEngine::ProcessBlock(const float* const* inputs, int inputOffset, int inCount,
                                      float* const* outputs, int outCount) noexcept {
    if (channelCount_ < 1) return;
    inCount = std::max(inCount, 0);
    outCount = std::max(outCount, 0);
    copied_ = 0;
    float energy = 0.0f;
    for (int c = 0; c < channelCount_; ++c) {
        const float* in = inputs[c] + inputOffset;
        for (int i = 0; i < inCount; ++i) energy += in[i] * in[i];
    }
    if (energy < kNoiseFloor) {
        // Bypass waits for two blocks of silence so that the overlapping tails can play out. At a
        // block of 3840 that is 7680 samples, counted in calls that came before this one.
        if (silenceCounter_ >= 2 * static_cast<std::uint64_t>(BlockLength())) {
            // Done once per silent stretch: old phases are dropped and the hop counter is set so
            // that returning sound starts a new hop.
            if (silenceFirst_) {
                silenceFirst_ = false;
                samplesSinceBlock_ = ~std::uint64_t{0};
                stepCount_ = nextStep_ = 0;
                newSpectrum_ = reanalysePrevious_ = mappedFrequencies_ = processFormants_ = false;
                timeFactor_ = 0.0f;
                std::fill(bands_.begin(), bands_.end(), Band{});
            }
            for (int c = 0; c < channelCount_; ++c) {
                const float* in = inputs[c] + inputOffset;
                // The near-silent input is passed through, repeated when more output than input is
                // wanted. Zeros are written when there is no input, which also avoids a remainder
                // by zero.
                for (int i = 0; i < outCount; ++i) outputs[c][i] = inCount < 1 ? 0.0f : in[i % inCount];
            }
            // The ring keeps following the input, so the first hop after the silence analyses the
            // real recent signal.
            CopyInputUpTo(inputs, inputOffset, inCount);
            return;
        }
        silenceCounter_ += static_cast<std::uint64_t>(inCount);
    } else {
        silenceFirst_ = true;
        silenceCounter_ = 0;
    }

    const std::uint64_t interval = static_cast<std::uint64_t>(Interval());
    for (int i = 0; i < outCount; ++i) {
        std::uint64_t target = 0;
        if (samplesSinceBlock_ >= interval) {
            // Places output sample i at the matching point of the input: with 480 samples in and
            // 960 out, output 100 falls on input 50.
            const int o = static_cast<int>(std::lroundf(static_cast<float>(i) * static_cast<float>(inCount) /
                                                         static_cast<float>(outCount)));
            StartBlock(inputs, inputOffset, o);
            // In the unsplit mode this runs the whole hop now; the target stays 0 for the rest of
            // the interval.
            target = stepCount_;
        }
        if (splitComputation_) {
            // Even pacing: the hop's last output sample completes its last step.
            const float share = static_cast<float>(samplesSinceBlock_ + 1) / static_cast<float>(interval) *
                                (static_cast<float>(stepCount_) + 0.999f);
            // With 20 steps and an interval of 960, the share is about 0.02 at the first sample,
            // 10.5 halfway and 20.999 at the last, so 0, 10 and 20 steps are done by then.
            target = std::min(stepCount_, static_cast<std::uint64_t>(share));
        }
        while (nextStep_ < target) RunStep(nextStep_++);
        ++samplesSinceBlock_;
        // Output is read from the saved ring, and swapping back afterwards leaves the live ring
        // for Synthesise. Without the swap, half-finished overlap sums could be heard.
        if (splitComputation_) stft_.SwapOutput(savedOutput_);
        for (int c = 0; c < channelCount_; ++c) stft_.ReadOutput(static_cast<std::size_t>(c), 0, 1, outputs[c] + i);
        stft_.MoveOutput(1);
        if (splitComputation_) stft_.SwapOutput(savedOutput_);
    }
    CopyInputUpTo(inputs, inputOffset, inCount);
    // Offsets restart at 0 in the next call. A hop at input 300 of a 512-sample call becomes −212,
    // so one at 100 in the next call is correctly 312 samples later.
    previousInputOffset_ -= inCount;
}

// Plans a hop: freezes the input at offset o, decides which stages are needed and counts their
// steps. The flags set here stay fixed for the hop, so a parameter changed midway cannot shift the
// step numbers that RunStep decodes.
void PitchShifterEngine::StartBlock(const float* const* inputs, int inputOffset, int o) noexcept {
    ++hopCount_;
    nextStep_ = stepCount_ = samplesSinceBlock_ = 0;
    const int g = o - previousInputOffset_;
    previousInputOffset_ = o;
    CopyInputUpTo(inputs, inputOffset, o);
    // Later writes in the same call move the live ring on, while the analyses, which may run much
    // later, have to see the input as it stands now.
    stft_.SaveInput(savedInput_);
    const std::uint64_t interval = static_cast<std::uint64_t>(Interval());
    if (splitComputation_) {
        // The copy keeps playing while the live ring moves one interval ahead, so the new block is
        // added where playback will be at the next hop.
        stft_.SaveOutput(savedOutput_);
        stft_.MoveOutput(interval);
    }
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    // If no input arrived since the last hop, the spectra already in the bands are used again,
    // without analysis or rotation.
    newSpectrum_ = afterSeek_ || g > 0;
    mappedFrequencies_ = frequencyMultiplier_ != 1.0f;
    reanalysePrevious_ = false;
    if (newSpectrum_) {
        // Phase advances are measured against a block one interval older. At an interval of 960 a
        // hop of 959 to 961 samples can use the previous analysis; a hop of 480 needs a second
        // analysis made one interval back.
        reanalysePrevious_ = afterSeek_ || std::abs(g - Interval()) > 1;
        if (reanalysePrevious_) stepCount_ += channels + 1;
        stepCount_ += channels + 1;
    }
    processFormants_ = formantMultiplier_ != 1.0f || (formantCompensation_ && mappedFrequencies_);
    // Output time per input time: 960 samples out for 480 in gives 2. The floor of 1 avoids
    // dividing by zero when no input arrived.
    timeFactor_ = afterSeek_ ? seekTimeFactor_
                             : static_cast<float>(Interval()) / static_cast<float>(std::max(1, g));
    afterSeek_ = false;
    // These counts must match the branches of ProcessSpectrumStep. One channel with a new
    // spectrum, a pitch change and no formant work needs 1 + 2 + 4 + 9 = 16 steps; with one
    // analysis pass, the copy and one synthesis the hop has 2 + 16 + 1 + 1 = 20.
    spectrumStepCount_ = channels + (newSpectrum_ ? channels + 1 : 0) + (mappedFrequencies_ ? 4 : 0) +
                         (processFormants_ ? 3 : 0) + 9;
    stepCount_ += spectrumStepCount_ + 1 + channels;
}

// Steps of a hop: re-analysis of the input one interval back (one per channel, then its
// copy into the bands), analysis of the current input (likewise), the spectral steps,
// the copy of the band outputs into the spectra, and one synthesis per channel. The
// analyses read the input as it was when the hop started.
void PitchShifterEngine::RunStep(std::uint64_t k) noexcept {
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    const auto analyse = [&](std::size_t channel, std::size_t back) {
        // The frozen input is swapped in for the analysis alone, then swapped back so that new
        // samples keep going to the live ring.
        stft_.SwapInput(savedInput_);
        stft_.Analyse(channel, back);
        stft_.SwapInput(savedInput_);
    };
    // One analysis pass: a step per channel, then the copy of the spectra into one member
    // of the bands. True when step k belongs to it; otherwise k moves past it.
    const auto analysisPass = [&](std::size_t back, ComplexF Band::*into) {
        if (k < channels) {
            analyse(static_cast<std::size_t>(k), back);
            return true;
        }
        if (k == channels) {
            for (int c = 0; c < channelCount_; ++c) {
                const ComplexF* s = stft_.Spectrum(static_cast<std::size_t>(c));
                for (std::size_t b = 0; b < bandCount_; ++b) BandAt(c, b).*into = s[b];
            }
            return true;
        }
        k -= channels + 1;
        return false;
    };
    // The older block goes first and is copied into the bands before the second pass, because both
    // passes use the same spectrum buffer.
    if (newSpectrum_ && reanalysePrevious_ &&
        analysisPass(static_cast<std::size_t>(Interval()), &Band::previousInput))
        return;
    if (newSpectrum_ && analysisPass(0, &Band::currentInput)) return;
    if (k < spectrumStepCount_) return ProcessSpectrumStep(k);
    if (k == spectrumStepCount_) {
        for (int c = 0; c < channelCount_; ++c) {
            ComplexF* s = stft_.Spectrum(static_cast<std::size_t>(c));
            for (std::size_t b = 0; b < bandCount_; ++b) s[b] = BandAt(c, b).currentOutput;
        }
        return;
    }
    // In the 20-step hop for one channel, steps 0 and 1 analyse, 2 to 17 work on the spectrum, 18
    // copies the outputs and 19 synthesises.
    k -= spectrumStepCount_ + 1;
    if (k < channels) stft_.Synthesise(static_cast<std::size_t>(k));
}

// Spectral steps: band rotation (one per channel, new spectrum only), four steps of peak
// finding (mapped frequencies only), the band map, three formant steps (when shaping),
// predictions (one per channel), eight phase-locking slices, and the hand-over of the
// current input to the previous one (new spectrum only).
void PitchShifterEngine::ProcessSpectrumStep(std::uint64_t k) noexcept {
    const std::uint64_t channels = static_cast<std::uint64_t>(channelCount_);
    if (newSpectrum_) {
        if (k < channels) return RotateBands(static_cast<int>(k));
        k -= channels;
    }
    if (mappedFrequencies_) {
        if (k < 3) return SmoothBandEnergy(static_cast<int>(k));
        if (k == 3) return CollectPeaks();
        k -= 4;
    }
    if (k == 0) {
        // SmoothBandEnergy has already filled inputEnergy when frequencies are mapped. Without
        // mapping that step was skipped, so the energies are computed here along with a map that
        // sends each band to itself.
        if (mappedFrequencies_) return BuildBinMap();
        for (int c = 0; c < channelCount_; ++c)
            for (std::size_t b = 0; b < bandCount_; ++b) BandAt(c, b).inputEnergy = Norm(BandAt(c, b).currentInput);
        for (std::size_t b = 0; b < bandCount_; ++b) map_[b] = {static_cast<float>(b), 1.0f};
        return;
    }
    k -= 1;
    if (processFormants_) {
        if (k < 3) return ShapeFormants(static_cast<int>(k));
        k -= 3;
    }
    if (k < channels) return PredictBands(static_cast<int>(k));
    k -= channels;
    // The slices meet without gap or overlap: 100 bands split as 0 to 12, 12 to 25 and so on, ends
    // excluded. They must run upwards, since LockPhases builds on the lower bands finished earlier
    // in the hop.
    if (k < 8)
        return LockPhases(static_cast<std::size_t>(k) * bandCount_ / 8, static_cast<std::size_t>(k + 1) * bandCount_ / 8);
    // Comes last because peak finding and prediction still need the older input.
    if (newSpectrum_ && k == 8)
        for (Band& band : bands_) band.previousInput = band.currentInput;
}

// Each band's phase advances by 2π(b + ½)·interval/N over a hop.
void PitchShifterEngine::RotateBands(int c) noexcept {
    for (std::size_t b = 0; b < bandCount_; ++b) {
        // Turning both values by the nominal advance means that currentInput · conj(previousInput)
        // holds just the deviation from it. CollectPeaks and PredictBands rely on that, so the
        // rotation has to come before them.
        const ComplexF rot = bandAdvance_[b];
        Band& band = BandAt(c, b);
        band.currentOutput = band.currentOutput * rot;
        band.previousInput = band.previousInput * rot;
    }
}

float PitchShifterEngine::MapFrequency(float f) const noexcept {
    // Above the limit the shift is a constant offset, which joins the scaled part without a jump.
    // With a limit of 0.1 and a multiplier of 2, 0.1 maps to 0.2 and 0.2 maps to 0.3.
    if (f > tonalityLimit_) return tonalityLimit_ * frequencyMultiplier_ - tonalityLimit_ + f;
    return f * frequencyMultiplier_;
}

// Gives the distance in input bands used for phase comparisons. Up to a factor of 2 it is the time
// factor, at least 0.5; beyond that it is random and centred on 2, so a factor of 3 draws between
// 1 and 3.
float PitchShifterEngine::TimeDraw() noexcept {
    const float t = std::max(timeFactor_, 0.5f);
    if (!(t > 2.0f)) return t;
    const float low = 4.0f - t;
    const std::uint32_t u = static_cast<std::uint32_t>(random_());
    // Dropping 8 bits leaves 24, which a float holds exactly; dividing by 2^24 then gives a number
    // from 0 to just under 1.
    return low + static_cast<float>(u >> 8) * (t - low) * (1.0f / 16777216.0f);
}

// Interpolates the complex input linearly between two bands and takes zero outside the spectrum:
// position −0.5 gives half of band 0.
ComplexF PitchShifterEngine::InputAt(int channel, float position) const noexcept {
    const float lo = std::floor(position);
    const float fr = position - lo;
    const long i = static_cast<long>(lo);
    const long last = static_cast<long>(bandCount_) - 1;
    const std::size_t base = static_cast<std::size_t>(channel) * bandCount_;
    const ComplexF a = (i >= 0 && i <= last) ? bands_[base + static_cast<std::size_t>(i)].currentInput : ComplexF{};
    const ComplexF b = (i + 1 >= 0 && i + 1 <= last) ? bands_[base + static_cast<std::size_t>(i + 1)].currentInput : ComplexF{};
    return a * (1.0f - fr) + b * fr;
}

// Builds the reference level that CollectPeaks compares against. Pass 0 gathers the energy over
// the channels; passes 1 and 2 each smooth downwards and then upwards, so the lag of one direction
// offsets that of the other.
void PitchShifterEngine::SmoothBandEnergy(int pass) noexcept {
    const long bands = static_cast<long>(bandCount_);
    if (pass == 0) {
        for (long b = 0; b < bands; ++b) {
            float sum = 0.0f;
            for (int c = 0; c < channelCount_; ++c) {
                Band& band = BandAt(c, static_cast<std::size_t>(b));
                band.inputEnergy = Norm(band.currentInput);
                sum += band.inputEnergy;
            }
            energy_[static_cast<std::size_t>(b)] = sum;
            smoothed_[static_cast<std::size_t>(b)] = sum;
        }
        smoothingState_ = 0.0f;
        return;
    }
    // The smoothing widens with the ratio of FFT size to interval; a ratio of 4 gives 1/3.
    const float slew = 1.0f / (1.0f + 0.5f * static_cast<float>(stft_.FftSize()) / static_cast<float>(Interval()));
    float e = smoothingState_;
    for (long b = bands - 1; b >= 0; --b) {
        e += (smoothed_[static_cast<std::size_t>(b)] - e) * slew;
        smoothed_[static_cast<std::size_t>(b)] = e;
    }
    for (long b = 0; b < bands; ++b) {
        e += (smoothed_[static_cast<std::size_t>(b)] - e) * slew;
        smoothed_[static_cast<std::size_t>(b)] = e;
    }
    // Carries the running value into the second pass, which may run in a later call when the work
    // is split.
    smoothingState_ = e;
}

// A run of bands above the smoothed level counts as one peak, recorded with its input position and
// the position it maps to. previousInput has to be rotated already for the phase measurement.
void PitchShifterEngine::CollectPeaks() noexcept {
    peaks_.clear();
    const float n = static_cast<float>(stft_.FftSize());
    std::size_t b = 0;
    while (b < bandCount_) {
        if (!(energy_[b] > smoothed_[b])) {
            ++b;
            continue;
        }
        // The centroid weights bands by energy: energies 1 and 3 in bands 10 and 11 give 10.75.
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
            const Band& band = BandAt(c, top);
            advance = advance + band.currentInput * Conj(band.previousInput);
        }
        if (Norm(advance) > 1e-30f) {
            // Converts the phase deviation to bands. With the FFT four times the interval, a
            // quarter turn is 0.25 · 4 = 1 band.
            const double deviation = std::atan2(advance.im, advance.re) / (2.0 * std::numbers::pi) * n /
                                     static_cast<double>(Interval());
            const float measured = static_cast<float>(static_cast<double>(top) + deviation);
            if (std::fabs(measured - inputBin) < 3.0f) inputBin = measured;
        }
        // Band centres lie half a band up, so the half is added before mapping and removed
        // afterwards: bin 99.5 goes to 199.5 at a ratio of 2.
        const float f = (inputBin + 0.5f) / n;
        if (peaks_.size() < peaks_.capacity()) peaks_.push_back({inputBin, n * MapFrequency(f) - 0.5f});
        ++b; // the band that ended the run
    }
}

// Finds, for each output band, the input position it is read from and the slope of that map, which
// PredictBands uses to scale the energy. Without peaks the map is the identity.
void PitchShifterEngine::BuildBinMap() noexcept {
    const long bands = static_cast<long>(bandCount_);
    if (peaks_.empty()) {
        for (long b = 0; b < bands; ++b) map_[static_cast<std::size_t>(b)] = {static_cast<float>(b), 1.0f};
        return;
    }
    // Below the first peak its offset is applied unchanged, so the slope is 1; the bands above the
    // last peak follow the same rule.
    const Peak& first = peaks_.front();
    for (long b = 0; b < std::min<long>(static_cast<long>(std::ceil(first.outputBin)), bands); ++b)
        map_[static_cast<std::size_t>(b)] = {static_cast<float>(b) + first.inputBin - first.outputBin, 1.0f};
    for (std::size_t k = 0; k + 1 < peaks_.size(); ++k) {
        const Peak& p = peaks_[k];
        const Peak& q = peaks_[k + 1];
        const float span = q.outputBin - p.outputBin;
        const float s = (q.inputBin - q.outputBin) - (p.inputBin - p.outputBin);
        for (long b = std::max<long>(static_cast<long>(std::ceil(p.outputBin)), 0);
             b < std::min<long>(static_cast<long>(std::ceil(q.outputBin)), bands); ++b) {
            const float r = span != 0.0f ? (static_cast<float>(b) - p.outputBin) / span : 0.0f;
            // The offset eases from one peak's to the next along a smooth step. With input peaks
            // 10 and 20 going to 20 and 40, output band 30 has r = 0.5 and reads input 30 − 10 − 5
            // = 15.
            const float x = static_cast<float>(b) + (p.inputBin - p.outputBin) + s * r * r * (3.0f - 2.0f * r);
            // The derivative of the line above; in that example it is 1 − 6 · 0.25 · 0.5 = 0.25.
            // It returns to 1 at both peaks.
            const float g = span != 0.0f ? 1.0f + 6.0f * r * (1.0f - r) * s / span : 1.0f;
            map_[static_cast<std::size_t>(b)] = {x, g};
        }
    }
    const Peak& last = peaks_.back();
    for (long b = std::max<long>(static_cast<long>(last.outputBin), 0); b < bands; ++b)
        map_[static_cast<std::size_t>(b)] = {static_cast<float>(b) + last.inputBin - last.outputBin, 1.0f};
}

// Horizontal predictions of one channel: each output band continues its previous phase at
// the mapped frequency of the input at the position it maps from.
void PitchShifterEngine::PredictBands(int c) noexcept {
    // The vector form needs both the setting and a processor with AVX2 and FMA; otherwise the
    // portable loop does the same job.
    if (!vectorBands_ || !platform::UseAvx2Fma()) return PredictBandsPortable(c);
    // The portable loop's steps in three passes: the sources of each band (scalar reads),
    // the twists eight bands at a time, and the bands' update.
    const float n = static_cast<float>(stft_.FftSize());
    const double interval = static_cast<double>(Interval());
    const long last = static_cast<long>(bandCount_) - 1;
    const float phasePerBand = static_cast<float>(2.0 * std::numbers::pi * interval / n);
    const std::size_t base = static_cast<std::size_t>(c) * bandCount_;
    // Eight consecutive arrays in twistWork_, one value per band in each, so adding a ninth means
    // enlarging the buffer in Configure.
    float* localRe = twistWork_.data();
    float* localIm = localRe + bandCount_;
    float* distance = localIm + bandCount_;
    float* source = distance + bandCount_;
    float* product = source + bandCount_;
    float* scale = product + bandCount_;
    float* twistRe = scale + bandCount_;
    float* twistIm = twistRe + bandCount_;
    const Band zero{};
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const MapEntry m = map_[b];
        const float lo = std::floor(m.inputBin);
        const float fr = m.inputBin - lo;
        const long i = static_cast<long>(lo);
        const bool has0 = i >= 0 && i <= last, has1 = i + 1 >= 0 && i + 1 <= last;
        const Band& b0 = has0 ? bands_[base + static_cast<std::size_t>(i)] : zero;
        const Band& b1 = has1 ? bands_[base + static_cast<std::size_t>(i + 1)] : zero;
        const ComplexF in = b0.currentInput * (1.0f - fr) + b1.currentInput * fr;
        const ComplexF prev = b0.previousInput * (1.0f - fr) + b1.previousInput * fr;
        const float e = b0.inputEnergy * (1.0f - fr) + b1.inputEnergy * fr;
        Prediction& p = predictions_[base + b];
        // Where the map runs backwards the slope is negative, and such bands get no energy instead
        // of a negative one.
        const float newEnergy = std::max(m.gradient, 0.0f) * e;
        // The last hop's energy is read before being overwritten, as the scale below needs both.
        const float oldEnergy = p.energy;
        p.energy = newEnergy;
        p.input = in;
        const bool upper = has1 && (!has0 || fr * fr * Norm(b1.currentInput) > (1.0f - fr) * (1.0f - fr) * Norm(b0.currentInput));
        const Band& near = upper ? b1 : b0;
        const ComplexF local = near.currentInput * Conj(near.previousInput);
        localRe[b] = local.re;
        localIm[b] = local.im;
        distance[b] = m.inputBin - static_cast<float>(upper ? i + 1 : i);
        source[b] = m.inputBin;
        product[b] = Norm(in) * Norm(prev);
        scale[b] = 1.0f / (std::max(oldEnergy, newEnergy) + 1e-15f);
    }
    // The last setting is the constant offset that MapFrequency applies above the limit, so the
    // kernel can map frequencies itself.
    const detail::BandTwistSettings settings{phasePerBand, n, tonalityLimit_, frequencyMultiplier_,
                                             tonalityLimit_ * frequencyMultiplier_ - tonalityLimit_};
    detail::BandTwistsAvx2(localRe, localIm, distance, source, product, 0, bandCount_, settings, twistRe, twistIm);
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const float a = twistRe[b];
        // Here twistRe holds an angle and twistIm a magnitude. A NaN angle fails a == a and gives
        // a zero twist; LockPhases then chooses the phase from the neighbours or the input.
        const ComplexF twist = a == a ? ComplexF{std::cos(a), std::sin(a)} * twistIm[b] : ComplexF{};
        Band& out = bands_[base + b];
        out.currentOutput = out.currentOutput * twist * scale[b];
    }
}

// The loop the vector form above follows.
void PitchShifterEngine::PredictBandsPortable(int c) noexcept {
    const float n = static_cast<float>(stft_.FftSize());
    const double interval = static_cast<double>(Interval());
    const long last = static_cast<long>(bandCount_) - 1;
    const float phasePerBand = static_cast<float>(2.0 * std::numbers::pi * interval / n);
    const std::size_t base = static_cast<std::size_t>(c) * bandCount_;
    for (std::size_t b = 0; b < bandCount_; ++b) {
        const MapEntry m = map_[b];
        const float lo = std::floor(m.inputBin);
        const float fr = m.inputBin - lo;
        const long i = static_cast<long>(lo);
        const bool has0 = i >= 0 && i <= last, has1 = i + 1 >= 0 && i + 1 <= last;
        const Band zero{};
        const Band& b0 = has0 ? bands_[base + static_cast<std::size_t>(i)] : zero;
        const Band& b1 = has1 ? bands_[base + static_cast<std::size_t>(i + 1)] : zero;
        const ComplexF in = b0.currentInput * (1.0f - fr) + b1.currentInput * fr;
        const ComplexF prev = b0.previousInput * (1.0f - fr) + b1.previousInput * fr;
        const float e = b0.inputEnergy * (1.0f - fr) + b1.inputEnergy * fr;
        Prediction& p = predictions_[base + b];
        const float newEnergy = std::max(m.gradient, 0.0f) * e;
        const float oldEnergy = p.energy;
        p.energy = newEnergy;
        p.input = in;
        // The band advances at the mapped frequency of what the input holds at x: the
        // input's own advance there (taken from the stronger of the two bands, whose
        // advance is unambiguous only within 2π, so unwrapped to the frequency nearest
        // x) scaled as its peak is. Taking the input's advance and adding only the
        // nominal advance between x and b is exact where the map is a plain offset,
        // but between peaks the map bends, and the bands of a partial's main lobe
        // then turn too slowly on a downward shift (15 cents flat at low E, an octave
        // down) and a little too fast on an upward one.
        const bool upper = has1 && (!has0 || fr * fr * Norm(b1.currentInput) > (1.0f - fr) * (1.0f - fr) * Norm(b0.currentInput));
        const Band& near = upper ? b1 : b0;
        const ComplexF local = near.currentInput * Conj(near.previousInput);
        ComplexF twist{};
        // Without energy in either hop there is no angle to measure, so the twist stays zero.
        if (Norm(local) > 0.0f) {
            const float distance = m.inputBin - static_cast<float>(upper ? i + 1 : i);
            float w = FastAtan2(local.im, local.re) - phasePerBand * distance;
            // Brings the angle into −π to π, picking the frequency closest to the position being
            // read.
            w -= kTwoPi * std::floor(w * (1.0f / kTwoPi) + 0.5f);
            const float inputCycles = m.inputBin + 0.5f + w / phasePerBand; // frequency × N
            const float outputCycles = n * MapFrequency(inputCycles / static_cast<float>(n));
            // RotateBands has already applied the output band's nominal advance, so just the
            // excess is added. With π/2 per band, x = 10.5 and w = 0, the input sits at 11, an
            // octave up is 22, and band 21, centred on 21.5, turns by π/4.
            const float a = phasePerBand * (outputCycles - (static_cast<float>(b) + 0.5f));
            twist = ComplexF{std::cos(a), std::sin(a)} * std::sqrt(Norm(in) * Norm(prev));
        }
        Band& out = bands_[base + b];
        // The larger of the two energies tames sudden onsets and the small constant prevents
        // division by zero. LockPhases sets the final magnitude; the one left here weighs this
        // band in its neighbours' sums.
        out.currentOutput = out.currentOutput * twist * (1.0f / (std::max(oldEnergy, newEnergy) + 1e-15f));
    }
}

// Reshapes the input energies in three steps: total energy and fundamental, spectral envelope,
// then scaling. It has to finish before PredictBands reads inputEnergy.
void PitchShifterEngine::ShapeFormants(int step) noexcept {
    const std::size_t bands = bandCount_;
    const float n = static_cast<float>(stft_.FftSize());
    if (step == 0) {
        for (std::size_t b = 0; b < bands; ++b) {
            float sum = 0.0f;
            for (int c = 0; c < channelCount_; ++c) sum += BandAt(c, b).inputEnergy;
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
        // The hold runs down and then up, with d carried between the loops, so both sides of a
        // partial are covered.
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
        // b is an input band, and with compensation its target level is taken where it will land.
        // An octave up, a partial at 0.01 is scaled by the envelope at 0.02 over the envelope at
        // 0.01, so the envelope stays put.
        if (formantCompensation_) f = MapFrequency(f);
        float e = f * inverseFormantMultiplier_;
        // Above the limit the lookup moves by a constant offset, joining the scaled part at e =
        // tonalityLimit_. With a limit of 0.1 and a multiplier of 2, f = 0.2 reads 0.1 and f = 0.3
        // reads 0.2.
        if (e > tonalityLimit_) e = f + tonalityLimit_ * (1.0f - formantMultiplier_);
        float target = 0.0f;
        if (n * e >= 0.5f) {
            // Positions beyond the spectrum end on the zero entries above the top band, so nothing
            // there is boosted.
            const float g = std::min(n * e - 0.5f, static_cast<float>(bands));
            const std::size_t i = static_cast<std::size_t>(g);
            const float fr = g - static_cast<float>(i);
            target = metric_[i] * (1.0f - fr) + metric_[std::min(i + 1, bands + 1)] * fr;
        }
        const float scale = target / (metric_[b] + 1e-30f);
        for (int c = 0; c < channelCount_; ++c) BandAt(c, b).inputEnergy *= scale;
    }
}

// Estimates the fundamental, in bands, from the three strongest local maxima and smooths it over
// hops. It updates running averages, so it belongs once in a hop.
float PitchShifterEngine::EstimateFundamental() noexcept {
    const std::size_t bands = bandCount_;
    std::size_t top = 0, second = 0, third = 0;
    for (std::size_t b = 1; b + 1 < bands; ++b) {
        if (!(metric_[b] >= metric_[b - 1] && metric_[b] > metric_[b + 1] && metric_[b] > metric_[third])) continue;
        // A new maximum enters in third place and moves up by swaps, which keeps the three ordered
        // by energy.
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
    // Weak peaks are left out: the second needs over 10 % of the strongest one's energy, the third
    // over 1 %.
    if (metric_[second] > 0.1f * metric_[top]) {
        adjust(second);
        if (metric_[third] > 0.01f * metric_[top]) adjust(third);
    }
    const float weight = metric_[top];
    // Louder hops count for more in the average. Since both sums start at 0 and use the same rate,
    // the first loud hop already returns its own estimate, not a quarter of it.
    weightedFundamental_ += 0.25f * (weight * static_cast<float>(estimate) - weightedFundamental_);
    fundamentalWeight_ += 0.25f * (weight - fundamentalWeight_);
    return weightedFundamental_ / (fundamentalWeight_ + 1e-30f);
}

// Sets the final phase and magnitude of a range of bands from neighbours one band and v bands
// away; an FFT of 4096 with an interval of 960 gives v = 4. Lower neighbours are final by now,
// while the upper ones still hold the predictions from PredictBands. A band's own prediction
// serves the bands below it before being replaced here.
void PitchShifterEngine::LockPhases(std::size_t firstBand, std::size_t endBand) noexcept {
    const std::size_t v = static_cast<std::size_t>(
        std::max(1, RoundHalfAway(static_cast<double>(stft_.FftSize()) / static_cast<double>(Interval()))));
    const std::size_t bands = bandCount_;
    for (std::size_t b = firstBand; b < endBand; ++b) {
        // The channel with the most predicted energy leads, and on a tie the lower channel number
        // wins.
        int m = 0;
        for (int c = 1; c < channelCount_; ++c)
            if (predictions_[static_cast<std::size_t>(c) * bands + b].energy >
                predictions_[static_cast<std::size_t>(m) * bands + b].energy)
                m = c;
        const std::size_t base = static_cast<std::size_t>(m) * bands;
        const Prediction& p = predictions_[base + b];
        const float x = map_[b].inputBin;
        ComplexF phase{};
        if (b >= 1) {
            const float d = TimeDraw();
            // A neighbour's output phase is carried over by adding the phase step the input shows
            // across d bands.
            phase = phase + bands_[base + b - 1].currentOutput * (p.input * Conj(InputAt(m, x - d)));
            if (b >= v)
                phase = phase + bands_[base + b - v].currentOutput * (p.input * Conj(InputAt(m, x - static_cast<float>(v) * d)));
        }
        if (b + 1 < bands) {
            const float d = TimeDraw();
            const Prediction& q = predictions_[base + b + 1];
            // The step is measured from the lower band to the upper one, so it is conjugated to
            // come back down.
            phase = phase + bands_[base + b + 1].currentOutput * Conj(q.input * Conj(InputAt(m, map_[b + 1].inputBin - d)));
            if (b + v < bands) {
                const Prediction& r = predictions_[base + b + v];
                phase = phase + bands_[base + b + v].currentOutput *
                                    Conj(r.input * Conj(InputAt(m, map_[b + v].inputBin - static_cast<float>(v) * d)));
            }
        }
        float norm = Norm(phase);
        // With nothing useful in the neighbours, as after a reset, the band takes the phase of its
        // input.
        if (norm <= 1e-15f) {
            phase = p.input;
            norm = Norm(p.input) + 1e-15f;
        }
        Band& lead = bands_[base + b];
        // The sum contributes just its phase; the squared magnitude becomes the predicted energy.
        lead.currentOutput = phase * std::sqrt(p.energy / norm);
        for (int c = 0; c < channelCount_; ++c) {
            if (c == m) continue;
            const std::size_t idx = static_cast<std::size_t>(c) * bands + b;
            const Prediction& pc = predictions_[idx];
            // Other channels keep the phase difference to the lead channel that they had in the
            // input, which preserves the stereo image; their energy stays their own.
            const ComplexF ph = lead.currentOutput * (pc.input * Conj(p.input));
            const float n2 = Norm(ph);
            if (n2 > 1e-15f) bands_[idx].currentOutput = ph * std::sqrt(pc.energy / n2);
            else bands_[idx].currentOutput = pc.input * std::sqrt(pc.energy / (Norm(pc.input) + 1e-15f));
        }
    }
}

// Fills the input ring with the newest samples of a buffer and makes the next hop analyse both of
// its blocks afresh. rate is input samples per output sample.
void PitchShifterEngine::SeekInput(const float* const* inputs, int n, double rate) noexcept {
    if (channelCount_ < 1) return;
    const int length = BlockLength() + Interval();
    // Shrinking to nothing first makes the second resize write zeros throughout, without giving up
    // the memory.
    scratch_.resize(0);
    scratch_.resize(static_cast<std::size_t>(length), 0.0f);
    // For a length of 4800, 6000 samples start at 1200 with no padding, while 3000 start at 0
    // behind 1800 zeros, so the newest sample ends the buffer in both cases.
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
    // Marks the engine as sounding, so that a quiet next call is not bypassed straight away.
    if (energy >= kNoiseFloor) {
        silenceCounter_ = 0;
        silenceFirst_ = true;
    }
    afterSeek_ = true;
    // A rate of 0.5 gives a time factor of 2. With at most one input sample per hop, including a
    // rate of 0, the factor is the interval, which avoids dividing by zero.
    seekTimeFactor_ = static_cast<double>(Interval()) * rate > 1.0 ? static_cast<float>(1.0 / rate)
                                                                  : static_cast<float>(Interval());
}

// Starts the engine from existing input by running it unheard for the length of its output
// latency. If both latencies are 1920 and n is 3840, the first 1920 samples fill the ring and the
// rest yield 1920 output samples at rate 1.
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

// Uses blocks of 80 ms and hops of 20 ms, 3840 and 960 samples at 48 kHz, with floors of 64 and 16
// for very low rates. The steps are not split over the hop.
void ConfigurePitchEngine(PitchShifterEngine& engine, int channels, double sampleRate) {
    const int block = std::max(64, static_cast<int>(std::lround(sampleRate * 0.08)));
    const int interval = std::max(16, static_cast<int>(std::lround(sampleRate * 0.02)));
    engine.Configure(channels, block, interval);
}

// ---- dry history ----------------------------------------------------------------------

void DryHistoryRing::Setup(int latency, int primeLength, int maxBlock) {
    latency_ = std::max(latency, 0);
    primeLength_ = std::max(primeLength, 0);
    // The ring must exceed both the delay and the priming length. A latency of 3840 with a shorter
    // priming length and blocks of 512 gives 3840 + 520 = 4360 slots.
    const std::size_t length = static_cast<std::size_t>(std::max(latency_, primeLength_)) +
                               static_cast<std::size_t>(maxBlock <= 0 ? 9 : maxBlock + 8);
    left_.assign(length, 0.0f);
    right_.assign(length, 0.0f);
    primeLeft_.assign(static_cast<std::size_t>(std::max(1, primeLength_)), 0.0f);
    primeRight_.assign(primeLeft_.size(), 0.0f);
    writeIndex_ = 0;
}

// The priming buffers are left alone, as they are refilled from the ring before use.
void DryHistoryRing::Clear() noexcept {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    writeIndex_ = 0;
}

// Records input without reading the delay, and does nothing before Setup.
void DryHistoryRing::Write(float inL, float inR) noexcept {
    if (left_.empty()) return;
    left_[writeIndex_] = inL;
    right_[writeIndex_] = inR;
    if (++writeIndex_ == left_.size()) writeIndex_ = 0;
}

void DryHistoryRing::WriteAndRead(float inL, float inR, float& delayedL, float& delayedR) noexcept {
    // Before Setup there is no ring, so the input passes through undelayed.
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
        // Adding the length first keeps the unsigned subtraction from wrapping: in a ring of 100,
        // slot 10 with a delay of 30 reads slot 80.
        const std::size_t r = (writeIndex_ + length - d) % length;
        delayedL = left_[r];
        delayedR = right_[r];
    }
    if (++writeIndex_ == length) writeIndex_ = 0;
}

// Restarts an engine with the recent input as its past. The reset happens even when there is no
// history to load, and the history itself is left unchanged.
void PrimePitchEngineFromHistory(PitchShifterEngine& engine, DryHistoryRing& history) noexcept {
    engine.Reset();
    if (history.left_.empty() || history.primeLength_ <= 0) return;
    const std::size_t length = history.left_.size();
    const std::size_t prime = std::min<std::size_t>(static_cast<std::size_t>(history.primeLength_), length);
    // writeIndex_ is the slot to be written next, so going back by the priming length and reading
    // forwards puts the newest sample last, as SeekInput expects.
    std::size_t idx = (history.writeIndex_ + length - prime) % length;
    for (std::size_t i = 0; i < prime; ++i) {
        history.primeLeft_[i] = history.left_[idx];
        history.primeRight_[i] = history.right_[idx];
        if (++idx == length) idx = 0;
    }
    // There are two pointers, so the engine may have at most two channels: SeekInput reads one for
    // each channel it was configured with.
    const float* channels[2] = {history.primeLeft_.data(), history.primeRight_.data()};
    engine.SeekInput(channels, static_cast<int>(prime), 1.0);
}

} // namespace tonewell::reference
