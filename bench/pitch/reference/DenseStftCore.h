#pragma once
// The STFT transposers' engine as it was before frames were batched per collected block:
// the comparison benchmark's "before" (run with its dense layout). Kept verbatim but for
// its namespaces; nothing in the product uses it.



// The transform layer of the STFT transposers ("transpose_stft" and the two bands of
// "transpose_hybrid"), all in double precision:
//
//   RFFT         real FFT of power-of-two frames through a half-size complex radix-2
//                transform; one plan per size, built once and kept.
//   STFT         one analysis frame at a time with asymmetric low-latency windows: the
//                analysis window rises over most of the frame and falls over its last
//                (N − S)/2 taps, the synthesis window covers only the last N − S taps, so a
//                frame's output is complete N − S samples after its newest input. It can
//                time its frames and report them as "mean ± sd ms n=count".
//   FrameShifter the per-frame pitch shift: each spectral peak's region moved to the
//                peak's shifted frequency with its phase carried on from the previous
//                frame, an optional cepstral envelope that is divided out, stretched by
//                the timbre factor and multiplied back, and optional energy
//                normalisation (the older per-bin vocoder stays for several factors).
//
// Spectra hold N/2 + 1 bins. Forward scales by 2/N, so a full-scale sinusoid on a bin
// centre has magnitude equal to its amplitude; Inverse undoes Forward exactly.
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

namespace stftreference {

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
    // Analysis frame N, synthesis block S (N ≥ S, else std::runtime_error), hop. A centred
    // transform turns each frame so that the analysis peak is its time 0 (a partial's
    // bins then share one phase, which the peak-shifting core relies on); with `timed`
    // every ProcessFrame is timed into Timer(). For N > S the product of the two
    // windows is a periodic Hann over the last N − S taps, normalised so that frames
    // at the hop add up to exactly one: the analysis window is the square root of a
    // long Hann's rising half followed by the square root of that short Hann's falling
    // half, the synthesis window the product divided by it (so both taper to zero at
    // the ends of the synthesis span). For N = S both are Hann windows and the latency
    // is the whole frame.
    STFT(std::shared_ptr<FFT> fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop,
         bool centred = false, bool timed = false);

    std::size_t FrameSize() const noexcept { return n_; }
    std::size_t SynthesisSize() const noexcept { return s_; }
    std::size_t Hop() const noexcept { return hop_; }
    // Delay of the untouched signal through the overlap-add: N − S (N for equal sizes).
    std::size_t Latency() const noexcept { return n_ > s_ ? n_ - s_ : n_; }
    // First frame tap the synthesis window reaches.
    std::size_t SynthesisStart() const noexcept { return synthesisStart_; }
    const std::vector<double>& AnalysisWindow() const noexcept { return analysis_; }
    const std::vector<double>& SynthesisWindow() const noexcept { return synthesis_; }

    // One frame: `input` holds the N newest samples oldest first; the windowed spectrum
    // goes to the callback; the resynthesised frame is windowed and tap k (from
    // SynthesisStart on) is added to ring[(ringStart + k) & ringMask]. No allocation.
    void ProcessFrame(const double* input, double* ring, std::size_t ringMask, std::size_t ringStart,
                      FrameCallback callback, void* context) noexcept;

    // Whole buffers: frames start at 0, hop, 2·hop, … while start + N < min(|x|, |y|),
    // each added into y at its start.
    void Process(std::span<const double> x, std::span<double> y, FrameCallback callback, void* context) noexcept;

    // Timing of ProcessFrame (transform, callback, inverse, overlap-add); switching it
    // does not clear what was collected.
    void SetTimed(bool on) noexcept { timed_ = on; }
    bool Timed() const noexcept { return timed_; }
    const FrameTimer& Timer() const noexcept { return timer_; }
    FrameTimer& Timer() noexcept { return timer_; }

private:
    void Analyse(const double* input, FrameCallback callback, void* context) noexcept;

    std::shared_ptr<FFT> fft_;
    bool timed_ = false, centred_ = false;
    FrameTimer timer_;
    std::size_t n_ = 0, s_ = 0, hop_ = 1, synthesisStart_ = 0, centre_ = 0;
    std::vector<double> analysis_, synthesis_;
    std::vector<double> frame_;
    std::vector<std::complex<double>> spectrum_;
};

// The energy of the spectrum before the shift, restored after it.
struct Normalizer {
    double energy = 0.0;
};

class PhaseTracker {
public:
    PhaseTracker(std::size_t frameSize, std::size_t hop, double sampleRate);
    // Each bin becomes (magnitude, instantaneous frequency in Hz).
    void Analyse(std::span<std::complex<double>> spectrum) noexcept;
    // Frequencies integrated into phases; each bin back to complex form.
    void Decode(std::span<std::complex<double>> spectrum) noexcept;
    void Clear() noexcept;
    double FrequencyStep() const noexcept { return frequencyStep_; }

private:
    double frequencyStep_ = 1.0, phaseStep_ = 0.0;
    std::vector<double> lastPhase_, accumulator_;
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
    std::size_t n_ = 0;
    double sampleRate_ = 0.0, seconds_ = 0.0;
    std::size_t samples_ = 0;
    std::vector<std::complex<double>> spectrum_;
    std::vector<double> cepstrum_;
};

class FrameShifter {
public:
    FrameShifter(std::shared_ptr<FFT> fft, std::size_t frameSize, std::size_t hop, double sampleRate);

    void SetFactor(double factor) noexcept { resampler_.SetFactor(factor); }
    void SetFactors(const std::vector<double>& factors) { resampler_.SetFactors(factors); }
    void SetQuefrency(double seconds) noexcept { envelope_.SetQuefrency(seconds); }
    void SetTimbre(double factor) noexcept { timbre_ = factor > 0.0 ? factor : 1.0; }
    void SetNormalize(bool on) noexcept {
        normalize_ = on;
        normalizer_.energy = 0.0;
    }
    void ClearPhases() noexcept;
    // Every bin moved on its own even with one factor: the core of the dense layout,
    // which runs many frames per window (kept for the comparison benchmark).
    void SetPerBin(bool on) noexcept { perBin_ = on; }

    const std::vector<double>& Factors() const noexcept { return resampler_.Factors(); }
    double Timbre() const noexcept { return timbre_; }
    bool Normalizes() const noexcept { return normalize_; }
    const CepstralEnvelope& Envelope() const noexcept { return envelope_; }

    // The per-frame step on N/2 + 1 bins, in place. The STFT hands frames turned so that
    // the analysis peak is their time 0. With one factor the spectrum is moved peak by
    // peak: each local maximum of the magnitude and the bins down to the troughs on
    // either side (its region) move together by a whole number of bins to the peak's
    // shifted place, and the region turns by one phase so that the peak continues the
    // phase the previous output frame had there, advanced by the shifted frequency
    // (measured from the peak's advance since the previous frame). The bins of a region
    // keep their relations, so a frame's shifted partial keeps the analysis window's
    // shape and time: four frames per window suffice, where moving bins one by one needs
    // far more to hide the phase disorder between them. Several factors (or per-bin
    // mode): each bin's magnitude and frequency are stretched (the loudest factor's value
    // kept) and its phase integrated from its own frequency.
    void Process(std::span<std::complex<double>> spectrum) noexcept;
    static void Callback(void* self, std::span<std::complex<double>> spectrum) noexcept {
        static_cast<FrameShifter*>(self)->Process(spectrum);
    }

private:
    struct Peak {
        std::size_t bin = 0, low = 0, high = 0; // the peak and its region [low, high)
        double deviation = 0.0;                 // its advance beyond the bin's, radians
        double target = 0.0;                    // its partial's shifted frequency, in bins
    };

    void StretchEnvelope(double t) noexcept;
    void ShiftPeaks(std::span<std::complex<double>> spectrum, double factor) noexcept;
    void ProcessPerBin(std::span<std::complex<double>> spectrum) noexcept;

    std::size_t hop_ = 1, frameSize_ = 2;
    PhaseTracker phases_;
    SpectrumResampler resampler_;
    CepstralEnvelope envelope_;
    double timbre_ = 1.0;
    std::vector<double> envelopeValues_, sourceEnvelope_, magnitudes_;
    std::vector<Peak> peaks_;
    std::vector<std::complex<double>> previousInput_, previousOutput_, output_;
    // Per bin: the inverse of its nominal advance over a hop, and that advance times the
    // factor it was last computed for.
    std::vector<std::complex<double>> unadvance_, shiftedAdvance_;
    double phaseStep_ = 0.0, advanceFactor_ = 0.0;
    bool normalize_ = false, perBin_ = false;
    Normalizer normalizer_;
};

// The pitch-shift core under the name the channel engine uses.
using StftPitchShiftCore = FrameShifter;

} // namespace stftreference
