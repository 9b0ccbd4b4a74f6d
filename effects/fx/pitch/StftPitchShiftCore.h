#pragma once

// The transform layer of the STFT transposers ("transpose_stft" and the two bands of
// "transpose_hybrid"), all in double precision:
//
//   RFFT         real FFT of power-of-two frames through a half-size complex radix-2
//                transform; one plan per size, built once and kept.
//   STFT         the frames of a buffer, a hop apart, with asymmetric low-latency windows
//                (see STFT); it can time its frames and report them as
//                "mean ± sd ms n=count".
//   FrameShifter the per-frame pitch shift, bin by bin: a phase vocoder (magnitude and
//                instantaneous frequency), the spectrum stretched by the factor, an
//                optional cepstral envelope that is divided out, stretched by the timbre
//                factor and multiplied back, and optional energy normalisation.
//
// Spectra hold N/2 + 1 bins. Forward scales by 2/N, so a full-scale sinusoid on a bin
// centre has magnitude equal to its amplitude; Inverse undoes Forward exactly.
//
// The transforms' butterflies and twists and the shifter's per-bin loops run four lanes
// at a time with AVX2 and FMA where the processor has them (platform::UseAvx2Fma), with
// portable twins that agree within rounding.
//
// Threads: constructors, RFFT::Prepare and SetFactors allocate; every other call is
// allocation-free and lock-free, for the thread that runs the channel.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace stftpitchshift {

// The abstract real transform.
class FFT {
public:
    virtual ~FFT() = default;
    virtual void Forward(std::span<const double> frame, std::span<std::complex<double>> spectrum) = 0;
    virtual void Forward(std::span<const float> frame, std::span<std::complex<float>> spectrum) = 0;
    virtual void Inverse(std::span<const std::complex<double>> spectrum, std::span<double> frame) = 0;
    virtual void Inverse(std::span<const std::complex<float>> spectrum, std::span<float> frame) = 0;
};

// The plan of one frame size N (a power of two): an N/2-point complex transform and the
// twist that splits it into the real spectrum. Throws std::runtime_error for another size.
// The double transform's butterflies run two at a time with AVX2 and FMA where the
// processor has them (platform::UseAvx2Fma), else one at a time.
template <typename T>
class CRFFT {
public:
    using Complex = std::complex<T>;
    explicit CRFFT(std::size_t n);

    std::size_t Size() const noexcept { return n_; }
    // Writes spectrum[0 .. N/2 − 1] and, when the span holds it, the Nyquist bin N/2.
    void Forward(const T* frame, Complex* spectrum, std::size_t spectrumSize) noexcept;
    // Reads spectrum[0 .. N/2 − 1] and the Nyquist bin when given (else bin 0 stands in).
    void Inverse(const Complex* spectrum, std::size_t spectrumSize, T* frame) noexcept;

private:
    void Transform(const Complex* in, Complex* out, const std::vector<Complex>& twiddles) noexcept;

    std::size_t n_ = 0, m_ = 0;
    std::vector<Complex> work_;
    std::vector<std::size_t> bitReversal_;
    std::vector<Complex> w_, a_, b_, wConj_, aConj_, bConj_;
    std::vector<Complex> stages_, stagesConj_; // twiddles per butterfly stage, in order
};

extern template class CRFFT<float>;
extern template class CRFFT<double>;

class RFFT final : public FFT {
public:
    // Builds the plans of size n in both precisions now. Allocates; throws like CRFFT.
    void Prepare(std::size_t n);

    // The plan for n, built on first use (which allocates: Prepare every size that runs
    // on the audio thread).
    CRFFT<double>& PlanDouble(std::size_t n);
    CRFFT<float>& PlanFloat(std::size_t n);
    std::size_t PlanCount() const noexcept { return doublePlans_.size() + floatPlans_.size(); }

    void Forward(std::span<const double> frame, std::span<std::complex<double>> spectrum) override;
    void Forward(std::span<const float> frame, std::span<std::complex<float>> spectrum) override;
    void Inverse(std::span<const std::complex<double>> spectrum, std::span<double> frame) override;
    void Inverse(std::span<const std::complex<float>> spectrum, std::span<float> frame) override;

private:
    std::map<std::size_t, std::shared_ptr<CRFFT<float>>> floatPlans_;
    std::map<std::size_t, std::shared_ptr<CRFFT<double>>> doublePlans_;
};

// Periodic Hann: w[i] = 0.5 − 0.5·cos(2πi/L).
std::vector<double> MakeHannWindow(std::size_t length);

using FrameCallback = void (*)(void* context, std::span<std::complex<double>> spectrum);

// Running statistics of step durations (Welford's update: no storage per step, no
// allocation). Add runs on the audio thread; Report allocates.
class FrameTimer {
public:
    void Add(double milliseconds) noexcept;
    void Clear() noexcept { count_ = 0, mean_ = 0.0, squares_ = 0.0; }
    std::uint64_t Count() const noexcept { return count_; }
    double MeanMs() const noexcept { return mean_; }
    // Sample standard deviation; 0 below two steps.
    double DeviationMs() const noexcept;
    // "0.123 ± 0.045 ms n=96": three decimals, the plus-minus sign as the single byte 0xB1.
    std::string Report() const;

private:
    std::uint64_t count_ = 0;
    double mean_ = 0.0, squares_ = 0.0;
};

class STFT {
public:
    // Analysis frame N, collected block S (N ≥ S, else std::runtime_error) and the hop
    // between frames. For N > 2S the product of the two windows is a periodic Hann over
    // the frame's last N − 2S taps, normalised so that frames at the hop add up to
    // exactly one: the analysis window is the square root of a long Hann's rising half
    // up to N − (N − 2S)/2 followed by the square root of that short Hann's falling half,
    // the synthesis window the product divided by it (zero before the span). A channel
    // that runs the frames of a block once the block is in, and plays the block that
    // starts 2S into its output buffer, then hears its input N − S samples late. For
    // N = S both windows are Hann windows over the whole frame.
    // With `timed` every frame is timed into Timer().
    STFT(std::shared_ptr<FFT> fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop,
         bool timed = false);

    std::size_t FrameSize() const noexcept { return n_; }
    std::size_t SynthesisSize() const noexcept { return s_; }
    std::size_t Hop() const noexcept { return hop_; }
    // First frame tap the synthesis window reaches.
    std::size_t SynthesisStart() const noexcept { return synthesisStart_; }
    const std::vector<double>& AnalysisWindow() const noexcept { return analysis_; }
    const std::vector<double>& SynthesisWindow() const noexcept { return synthesis_; }

    // Frames start at 0, hop, 2·hop, … while start + N < min(|x|, |y|); each windowed
    // spectrum goes to the callback and the resynthesised frame, windowed, is added into
    // y at its start. A frame of silence is not transformed (its spectrum is zero), and a
    // spectrum the callback leaves at zero is not transformed back. No allocation.
    void Process(std::span<const double> x, std::span<double> y, FrameCallback callback, void* context) noexcept;
    // The frame that starts at `input` (N samples) into `output` (its span from
    // SynthesisStart on): what Process does for each of its frames, for a caller that runs
    // a buffer's frames one by one as their input arrives.
    void ProcessFrame(const double* input, double* output, FrameCallback callback, void* context) noexcept;

    // With windows of unequal length only a frame's last N − 2S taps are played, and a
    // shifted spectrum need not keep its energy where the analysis had it: the per-bin
    // step sets each bin's phase on its own, so a held tone's frame may gather its energy
    // anywhere in the frame (round its start for some tones an octave down, which
    // then play 6 dB low). When kept, the played part of each resynthesised frame is
    // scaled so that its synthesis-weighted energy is what the analysed input had over the
    // same taps (by at most 12 dB up); the channel keeps it whenever "normalize" is on.
    void SetPlayedEnergyKept(bool on) noexcept { keepPlayedEnergy_ = on; }
    bool PlayedEnergyKept() const noexcept { return keepPlayedEnergy_; }

    // Timing of each frame (transform, callback, inverse, overlap-add); switching it
    // does not clear what was collected.
    void SetTimed(bool on) noexcept { timed_ = on; }
    bool Timed() const noexcept { return timed_; }
    const FrameTimer& Timer() const noexcept { return timer_; }
    FrameTimer& Timer() noexcept { return timer_; }
    // Frames whose input was silent, and frames whose spectrum came back silent (probes).
    std::uint64_t SilentInputFrames() const noexcept { return silentInputs_; }
    std::uint64_t SilentOutputFrames() const noexcept { return silentOutputs_; }

private:
    void Frame(const double* input, double* output, FrameCallback callback, void* context) noexcept;

    std::shared_ptr<FFT> fft_;
    CRFFT<double>* plan_ = nullptr;
    bool timed_ = false;
    FrameTimer timer_;
    std::size_t n_ = 0, s_ = 0, hop_ = 1, synthesisStart_ = 0;
    std::vector<double> analysis_, synthesis_;
    std::vector<double> product_; // analysis · synthesis: an unchanged frame's played part
    bool keepPlayedEnergy_ = false;
    std::vector<double> frame_;
    std::vector<std::complex<double>> spectrum_;
    std::uint64_t silentInputs_ = 0, silentOutputs_ = 0;
};

// The energy of the spectrum before the shift, restored after it.
struct Normalizer {
    double energy = 0.0;
};

class PhaseTracker {
public:
    PhaseTracker(std::size_t frameSize, std::size_t hop, double sampleRate);
    // Each bin below `limit` becomes (magnitude, instantaneous frequency in Hz); bins from
    // `limit` on only get their magnitude (their frequency is read by nobody) and keep
    // their last phase. Returns the sum of the squared magnitudes.
    double Analyse(std::span<std::complex<double>> spectrum, std::size_t limit) noexcept;
    // The analysis of a spectrum that is zero everywhere (every phase 0), without the
    // transcendental calls.
    void AnalyseSilence(std::span<std::complex<double>> spectrum) noexcept;
    // Frequencies integrated into phases; each bin below `limit` back to complex form,
    // the bins from `limit` on (silent, frequency 0) to zero.
    void Decode(std::span<std::complex<double>> spectrum, std::size_t limit) noexcept;
    // Decode of a spectrum whose magnitudes are all zero: only the phases advance.
    void AdvanceSilence(std::span<std::complex<double>> spectrum, std::size_t limit) noexcept;
    // The phases of the bins below `limit` moved on by the given advances (what Decode
    // adds for a frequency), kept within one turn.
    void Advance(const double* advance, std::size_t limit) noexcept;
    // Every last phase is zero (cleared, or the last frame was silent).
    bool LastPhaseZero() const noexcept { return lastPhaseZero_; }
    void Clear() noexcept;
    double FrequencyStep() const noexcept { return frequencyStep_; }
    double PhaseStep() const noexcept { return phaseStep_; }

private:
    double frequencyStep_ = 1.0, phaseStep_ = 0.0;
    std::vector<double> lastPhase_, accumulator_;
    bool lastPhaseZero_ = true;
};

class SpectrumResampler {
public:
    SpectrumResampler(std::size_t frameSize, double sampleRate);
    // Allocates when the number of factors changes.
    void SetFactors(const std::vector<double>& factors);
    // One factor, without allocation once one buffer exists.
    void SetFactor(double factor) noexcept;
    const std::vector<double>& Factors() const noexcept { return factors_; }
    // Stretches the (magnitude, frequency) spectrum by each factor and scales the
    // frequencies; bins pushed to 0 Hz or below or to Nyquist or above fall silent. With
    // several factors each bin takes the loudest factor's value (the first on a tie).
    void Shift(std::span<std::complex<double>> spectrum) noexcept;
    // With one factor: the input bins the shift reads (the rest need no frequency), and
    // the output bins it can fill (the rest it leaves at zero).
    std::size_t InputBinsRead() const noexcept;
    std::size_t OutputBinsFilled() const noexcept;

private:
    std::size_t bins_ = 0;
    double nyquist_ = 0.0;
    std::vector<double> factors_;
    std::vector<std::vector<std::complex<double>>> buffers_;
};

class CepstralEnvelope {
public:
    CepstralEnvelope(std::shared_ptr<FFT> fft, std::size_t frameSize, double sampleRate);
    // 0 disables the envelope; the cut-off is seconds · rate, truncated.
    void SetQuefrency(double seconds) noexcept;
    double QuefrencySeconds() const noexcept { return seconds_; }
    std::size_t QuefrencySamples() const noexcept { return samples_; }
    // Replaces magnitudes by their smooth envelope (low quefrencies of the log spectrum).
    void Lifter(std::span<double> values) noexcept;

private:
    std::shared_ptr<FFT> fft_;
    CRFFT<double>* plan_ = nullptr;
    std::size_t n_ = 0;
    double sampleRate_ = 0.0, seconds_ = 0.0;
    std::size_t samples_ = 0;
    std::vector<std::complex<double>> spectrum_;
    std::vector<double> cepstrum_;
};

class FrameShifter {
public:
    FrameShifter(std::shared_ptr<FFT> fft, std::size_t frameSize, std::size_t hop, double sampleRate);

    void SetFactor(double factor) noexcept {
        resampler_.SetFactor(factor);
        silentAdvanceReady_ = false;
    }
    void SetFactors(const std::vector<double>& factors) {
        resampler_.SetFactors(factors);
        silentAdvanceReady_ = false;
    }
    void SetQuefrency(double seconds) noexcept { envelope_.SetQuefrency(seconds); }
    void SetTimbre(double factor) noexcept { timbre_ = factor > 0.0 ? factor : 1.0; }
    void SetNormalize(bool on) noexcept {
        normalize_ = on;
        normalizer_.energy = 0.0;
    }
    void ClearPhases() noexcept {
        phases_.Clear();
        silentAdvanceReady_ = false;
    }

    const std::vector<double>& Factors() const noexcept { return resampler_.Factors(); }
    double Timbre() const noexcept { return timbre_; }
    bool Normalizes() const noexcept { return normalize_; }
    const CepstralEnvelope& Envelope() const noexcept { return envelope_; }

    // The per-frame step on N/2 + 1 bins, in place: phase-vocoder analysis (magnitude and
    // instantaneous frequency per bin), the captured energy, the optional cepstral
    // envelope divided out and stretched by the timbre factor, the spectrum stretched
    // along the frequency axis by the factor with the frequencies scaled, the envelope
    // multiplied back, the energy restored, and each bin's phase integrated from its
    // frequency. A zero spectrum takes the same steps without the transcendental calls
    // and stays zero; after a zero spectrum, the next one only adds the advance the first
    // took (the same numbers).
    void Process(std::span<std::complex<double>> spectrum) noexcept;
    static void Callback(void* self, std::span<std::complex<double>> spectrum) noexcept {
        static_cast<FrameShifter*>(self)->Process(spectrum);
    }

private:
    void StretchEnvelope(double t) noexcept;

    std::size_t hop_ = 1, frameSize_ = 2;
    PhaseTracker phases_;
    SpectrumResampler resampler_;
    CepstralEnvelope envelope_;
    double timbre_ = 1.0;
    std::vector<double> envelopeValues_;
    // What a silent frame after a silent frame adds to each bin's phase (it depends on the
    // factor alone), taken from the first such frame.
    std::vector<double> silentAdvance_;
    bool silentAdvanceReady_ = false;
    bool normalize_ = false;
    Normalizer normalizer_;
};

// The pitch-shift core under the name the channel engine uses.
using StftPitchShiftCore = FrameShifter;

} // namespace stftpitchshift
