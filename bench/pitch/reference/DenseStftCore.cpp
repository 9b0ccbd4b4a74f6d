// The STFT transposers' engine as it was before frames were batched per collected block:
// the comparison benchmark's "before" (run with its dense layout). Kept verbatim but for
// its namespaces; nothing in the product uses it.

#include "bench/pitch/reference/DenseStftCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

#include "engine/dsp/SpectralResampler.h"
#include "platform/CpuFeatures.h"

#include <immintrin.h>
#include <type_traits>

namespace stftreference {

namespace {

constexpr double kStftPitchShiftCoreTwoPi = 6.283185307179586;

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only when a
// single bit was set. One passes the test too.
bool PowerOfTwo(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Plain products: the library's operator* guards against NaN and infinity through a
// slow helper call on every multiplication, which the transform loops do not need.
template <typename T>
inline std::complex<T> Mul(std::complex<T> a, std::complex<T> b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

} // namespace

// ---- real FFT ---------------------------------------------------------------------------

template <typename T>
CRFFT<T>::CRFFT(std::size_t n) {
    // Size 1 passes this check but gives M = 0, for which Forward and Inverse return without
    // touching their output.
    if (!PowerOfTwo(n))
        throw std::runtime_error("The specified frame size " + std::to_string(n) + " is not a power of 2! " +
                                 "Please specify values like 1024, 2048, 4096 etc.");
    n_ = n;
    // A real frame of n samples is transformed as M = n/2 complex values, and a_ and b_ then
    // separate the two interleaved halves.
    m_ = n / 2;
    work_.assign(std::max<std::size_t>(m_, 1), Complex{});
    bitReversal_.assign(m_, 0);
    w_.resize(m_);
    a_.resize(m_);
    b_.resize(m_);
    wConj_.resize(m_);
    aConj_.resize(m_);
    bConj_.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        w_[i] = std::polar(T(1), static_cast<T>(-kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(m_)));
        const T c = static_cast<T>(std::cos(-kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        const T s = static_cast<T>(std::sin(-kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        // With W = e^(−2πik/n), a is (1 − iW)/2 and b is (1 + iW)/2, so bin k of the real signal
        // is a·Z[k] + b·conj(Z[M − k]). The conjugated tables undo the same step in Inverse.
        a_[i] = Complex(T(0.5) + T(0.5) * s, T(-0.5) * c);
        b_[i] = Complex(T(0.5) - T(0.5) * s, T(0.5) * c);
        wConj_[i] = std::conj(w_[i]);
        aConj_[i] = std::conj(a_[i]);
        bConj_[i] = std::conj(b_[i]);
    }
    // Each stage's twiddles side by side: the stage of half-length h uses w^(k·M/2h) for
    // k < h, stored from index h − 1.
    stages_.assign(std::max<std::size_t>(m_, 1), Complex{});
    stagesConj_.assign(stages_.size(), Complex{});
    for (std::size_t half = 1; half < m_; half *= 2)
        for (std::size_t k = 0; k < half; ++k) {
            // For M = 8 the stage of half-length 2 takes w[0] and w[2] and stores them at indices
            // 1 and 2. The stages fill 1 + 2 + 4 = 7 entries without overlap.
            stages_[half - 1 + k] = w_[k * (m_ / (2 * half))];
            stagesConj_[half - 1 + k] = wConj_[k * (m_ / (2 * half))];
        }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m_) ++bits;
    for (std::size_t i = 0; i < m_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        // For M = 8 there are 3 bits, so index 1 (001) maps to 4 (100).
        bitReversal_[i] = r;
    }
}

namespace {

// The butterflies of the stages with half-length 2 and more, two at a time: a stage's
// twiddles lie side by side (see CRFFT), so one 256-bit load holds two of them.
__attribute__((target("avx2,fma"))) void ButterflyStagesAvx2(std::complex<double>* out, std::size_t m,
                                                             const std::complex<double>* stages) noexcept {
    // The standard lets an array of std::complex be read as alternating real and imaginary
    // doubles, so complex index j sits at 2j.
    double* x = reinterpret_cast<double*>(out);
    for (std::size_t half = 2; half < m; half *= 2) {
        const double* w = reinterpret_cast<const double*>(stages + (half - 1));
        // half is even from 2 upwards, so stepping k by two never runs past a group and needs no
        // scalar tail. Half-length 1 must already have been done by the caller.
        for (std::size_t g = 0; g < m; g += 2 * half)
            for (std::size_t k = 0; k < half; k += 2) {
                double* a = x + 2 * (g + k);
                double* b = a + 2 * half;
                // Unaligned loads and stores are required, since stages begin at odd complex
                // offsets and the output may be the caller's own frame.
                const __m256d t = _mm256_loadu_pd(w + 2 * k);
                const __m256d v = _mm256_loadu_pd(b);
                // (vr + i vi)(tr + i ti): even lanes vr tr − vi ti, odd lanes vi tr + vr ti.
                const __m256d swapped = _mm256_permute_pd(v, 0x5);
                const __m256d product =
                    _mm256_fmaddsub_pd(v, _mm256_movedup_pd(t), _mm256_mul_pd(swapped, _mm256_permute_pd(t, 0xF)));
                // Both inputs are loaded before either store, as the sum and difference overwrite
                // the places they came from.
                const __m256d u = _mm256_loadu_pd(a);
                _mm256_storeu_pd(a, _mm256_add_pd(u, product));
                _mm256_storeu_pd(b, _mm256_sub_pd(u, product));
            }
    }
}

} // namespace

// Radix-2 transform without scaling; the table passed in decides the direction. The bit-reversed
// scatter reads in while writing out, so the two must not overlap: Forward goes from the frame to
// work_, Inverse from work_ to the frame.
template <typename T>
void CRFFT<T>::Transform(const Complex* in, Complex* out, const std::vector<Complex>& stages) noexcept {
    for (std::size_t i = 0; i < m_; ++i) out[bitReversal_[i]] = in[i];
    // The first stage's twiddle is 1, so it needs no multiplication. The bound also skips it when
    // M is 1.
    for (std::size_t g = 0; g + 1 < m_; g += 2) {
        const Complex u = out[g], v = out[g + 1];
        out[g] = u + v;
        out[g + 1] = u - v;
    }
    if constexpr (std::is_same_v<T, double>) {
        // Only double plans have a vector path, taken when the processor check allows it; below M
        // = 4 no stages are left after the first.
        if (m_ >= 4 && tonewell::platform::UseAvx2Fma()) return ButterflyStagesAvx2(out, m_, stages.data());
    }
    for (std::size_t half = 2; half < m_; half *= 2) {
        const Complex* w = stages.data() + (half - 1);
        for (std::size_t g = 0; g < m_; g += 2 * half)
            for (std::size_t k = 0; k < half; ++k) {
                const Complex v = Mul(out[g + k + half], w[k]);
                // The difference is written first, because it still needs the old out[g + k] that
                // the next line overwrites.
                out[g + k + half] = out[g + k] - v;
                out[g + k] = out[g + k] + v;
            }
    }
}

// Writes M bins without a size check, so the spectrum must hold at least n/2. The shared work_
// buffer means one plan cannot serve two threads at once.
template <typename T>
void CRFFT<T>::Forward(const T* frame, Complex* spectrum, std::size_t spectrumSize) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    // The frame read as M complex values x[2m] + i·x[2m+1].
    Transform(reinterpret_cast<const Complex*>(frame), z, stages_);
    // All the scaling is done here, so Forward followed by Inverse gives the frame back unchanged.
    // A steady partial centred on a bin reads as its amplitude, while a constant reads as twice
    // its value.
    const T scale = T(1) / static_cast<T>(m_);
    // Bin M falls outside the loop and needs only Z[0]. For the frame 1, −1, 1, −1, Z[0] is 2 − 2i
    // and this gives (2 + 2)/2 = 2.
    const T nyquist = (z[0].real() - z[0].imag()) * scale;
    // The twist reads Z[k] and Z[M − k]; going in pairs keeps it in place-safe order.
    for (std::size_t k = 0; k < m_; ++k) {
        // The modulo makes bin 0 its own mirror instead of reading z[M], one past the transform.
        const Complex mirror = std::conj(z[(m_ - k) % m_]);
        spectrum[k] = (Mul(z[k], a_[k]) + Mul(mirror, b_[k])) * scale;
    }
    if (spectrumSize > m_) spectrum[m_] = Complex(nyquist, T(0));
}

// Rebuilds Z[k] from each bin and its mirror, then transforms straight into the frame, where the M
// complex results lie as sample pairs. The spectrum passed in is left intact.
template <typename T>
void CRFFT<T>::Inverse(const Complex* spectrum, std::size_t spectrumSize, T* frame) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    for (std::size_t k = 0; k < m_; ++k) {
        // Bin 0 has its partner at M, the Nyquist bin, when the spectrum holds it.
        const Complex mirror = k == 0 ? (spectrumSize > m_ ? spectrum[m_] : spectrum[0]) : spectrum[m_ - k];
        z[k] = Mul(spectrum[k], aConj_[k]) + Mul(std::conj(mirror), bConj_[k]);
    }
    Transform(z, reinterpret_cast<Complex*>(frame), stagesConj_);
}

// The template bodies live in this source file, so other units can link only against the types
// instantiated here.
template class CRFFT<float>;
template class CRFFT<double>;

void RFFT::Prepare(std::size_t n) {
    PlanDouble(n);
    PlanFloat(n);
}

// lower_bound serves as both the lookup and the insertion hint. A new size allocates and can throw
// from the plan's constructor, so real-time callers must Prepare their sizes first.
CRFFT<double>& RFFT::PlanDouble(std::size_t n) {
    auto it = doublePlans_.lower_bound(n);
    if (it == doublePlans_.end() || it->first != n) it = doublePlans_.emplace_hint(it, n, std::make_shared<CRFFT<double>>(n));
    return *it->second;
}

CRFFT<float>& RFFT::PlanFloat(std::size_t n) {
    auto it = floatPlans_.lower_bound(n);
    if (it == floatPlans_.end() || it->first != n) it = floatPlans_.emplace_hint(it, n, std::make_shared<CRFFT<float>>(n));
    return *it->second;
}

void RFFT::Forward(std::span<const double> frame, std::span<std::complex<double>> spectrum) {
    // The frame's length selects the plan; the spectrum's length only decides whether the Nyquist
    // bin is written.
    PlanDouble(frame.size()).Forward(frame.data(), spectrum.data(), spectrum.size());
}
void RFFT::Forward(std::span<const float> frame, std::span<std::complex<float>> spectrum) {
    PlanFloat(frame.size()).Forward(frame.data(), spectrum.data(), spectrum.size());
}
void RFFT::Inverse(std::span<const std::complex<double>> spectrum, std::span<double> frame) {
    PlanDouble(frame.size()).Inverse(spectrum.data(), spectrum.size(), frame.data());
}
void RFFT::Inverse(std::span<const std::complex<float>> spectrum, std::span<float> frame) {
    PlanFloat(frame.size()).Inverse(spectrum.data(), spectrum.size(), frame.data());
}

// ---- STFT -------------------------------------------------------------------------------

std::vector<double> MakeHannWindow(std::size_t length) {
    std::vector<double> w(length);
    // Divides by length, not length − 1, giving the periodic window whose evenly spaced copies sum
    // to a constant: length 4 yields 0, 0.5, 1, 0.5.
    for (std::size_t i = 0; i < length; ++i) w[i] = 0.5 - 0.5 * std::cos(kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(length));
    return w;
}

// Builds both windows so that analysis times synthesis, summed over frames one hop apart, is 1: an
// unchanged spectrum then comes back at its original level. Sizes the frame and spectrum buffers
// once, so that processing can reuse them.
STFT::STFT(std::shared_ptr<FFT> fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop, bool centred,
           bool timed)
    : fft_(std::move(fft)), timed_(timed), centred_(centred), n_(analysisSize), s_(synthesisSize),
      hop_(std::max<std::size_t>(hop, 1)) {
    if (n_ < s_)
        throw std::runtime_error("Analysis window (" + std::to_string(n_) + ") must be greater" +
                                 " or equal to synthesis window (" + std::to_string(s_) + ")!");
    analysis_.assign(n_, 0.0);
    synthesis_.assign(n_, 0.0);
    if (n_ == s_) {
        // Equal sizes: Hann analysis, synthesis spanning the whole frame.
        analysis_ = MakeHannWindow(n_);
        synthesis_ = analysis_;
        synthesisStart_ = 0;
        for (std::size_t phase = 0; phase < std::min(hop_, n_); ++phase) {
            double sum = 0.0;
            // Taps a hop apart land on the same output sample, so their squared sum is the gain to
            // divide out. With length 4 and hop 2, phase 1 sums 0.25 + 0.25 = 0.5, each synthesis
            // tap becomes 1 and the products add to 0.5 + 0.5 = 1.
            for (std::size_t k = phase; k < n_; k += hop_) sum += analysis_[k] * analysis_[k];
            for (std::size_t k = phase; k < n_; k += hop_) synthesis_[k] = sum > 0.0 ? analysis_[k] / sum : 0.0;
        }
    } else {
        // The output of a frame may only reach its last L = N − S taps (the latency). Their
        // product is a Hann over those taps. The analysis window is its square root over
        // the last L/2 taps (the short window's falling half) and the square root of a
        // long Hann's rising half before, so the newest input weighs in early and the
        // synthesis window (product / analysis) starts and ends at zero: a spectrum
        // changed by the shift then fades in and out of each frame instead of stepping.
        const std::size_t span = n_ - s_;
        // For N = 512 and S = 128 the span is 384, so the window falls over the last 192 taps and
        // rises over the first 320.
        const std::size_t fall = std::max<std::size_t>(span / 2, 1);
        const std::size_t rise = n_ - fall;
        for (std::size_t k = 0; k < rise; ++k)
            analysis_[k] = std::sin(std::numbers::pi * 0.5 * static_cast<double>(k) / static_cast<double>(rise));
        for (std::size_t k = rise; k < n_; ++k)
            analysis_[k] = std::cos(std::numbers::pi * 0.5 * static_cast<double>(k - rise) / static_cast<double>(fall));
        synthesisStart_ = s_;
        const std::vector<double> hann = MakeHannWindow(span);
        for (std::size_t k = synthesisStart_; k < n_; ++k) synthesis_[k] = hann[k - synthesisStart_];
        // Exactly one where frames at the hop overlap, whatever the hop.
        for (std::size_t phase = 0; phase < std::min(hop_, span); ++phase) {
            // In that example with hop 128, phase 0 meets Hann values 0, 0.75 and 0.75; their sum
            // of 1.5 scales them to 0, 0.5 and 0.5.
            double sum = 0.0;
            for (std::size_t k = synthesisStart_ + phase; k < n_; k += hop_) sum += synthesis_[k];
            for (std::size_t k = synthesisStart_ + phase; k < n_; k += hop_) synthesis_[k] = sum > 0.0 ? synthesis_[k] / sum : 0.0;
        }
        // Analyse already multiplies by the analysis window, so dividing it out here leaves just
        // the normalised Hann as the product. This has to follow the normalisation, which works on
        // the product.
        for (std::size_t k = synthesisStart_; k < n_; ++k) synthesis_[k] = analysis_[k] > 0.0 ? synthesis_[k] / analysis_[k] : 0.0;
    }
    // The tap where the analysis window peaks, 320 in the example above; Analyse turns the frame
    // about it.
    centre_ = centred_ ? static_cast<std::size_t>(std::max_element(analysis_.begin(), analysis_.end()) - analysis_.begin()) : 0;
    frame_.assign(n_, 0.0);
    spectrum_.assign(n_ / 2 + 1, std::complex<double>{});
}

void STFT::Analyse(const double* input, FrameCallback callback, void* context) noexcept {
    const std::size_t c = centre_;
    // The centre tap goes to index 0 and earlier taps wrap to the end: with N = 512 and c = 320,
    // tap 320 goes to 0 and tap 0 to 192. The bins around a partial then have nearly equal phases,
    // which suits turning a whole region by one angle. With c = 0 this is a plain windowed copy.
    for (std::size_t k = 0; k < n_; ++k) frame_[k < c ? k + n_ - c : k - c] = input[k] * analysis_[k];
    fft_->Forward(std::span<const double>(frame_), std::span<std::complex<double>>(spectrum_));
    if (callback) callback(context, std::span<std::complex<double>>(spectrum_));
    fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(frame_));
    // Undoes the wrap, moving index N − c back to the front, so the synthesis window meets the
    // taps in time order.
    std::rotate(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(n_ - c), frame_.end());
}

// The ring must hold ringMask + 1 samples, a power of two no smaller than the frame, or taps of
// one frame would fold onto each other. Output is added, so the reader has to clear what it
// consumes.
void STFT::ProcessFrame(const double* input, double* ring, std::size_t ringMask, std::size_t ringStart,
                        FrameCallback callback, void* context) noexcept {
    // The clock is read only when timing is on, so untimed frames pay nothing for it.
    const auto start = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    Analyse(input, callback, context);
    for (std::size_t k = synthesisStart_; k < n_; ++k) ring[(ringStart + k) & ringMask] += synthesis_[k] * frame_[k];
    if (timed_)
        timer_.Add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Running mean and squared deviation without storing the samples. Times 2 and 4 give mean 3 and
// squares 2 · (4 − 3) = 2; the second factor must use the mean already updated.
void FrameTimer::Add(double milliseconds) noexcept {
    ++count_;
    const double delta = milliseconds - mean_;
    mean_ += delta / static_cast<double>(count_);
    squares_ += delta * (milliseconds - mean_);
}

double FrameTimer::DeviationMs() const noexcept {
    // Divides by n − 1, the sample deviation, so a single timing reports 0 instead of dividing by
    // zero. The times 2 and 4 give √2.
    return count_ > 1 ? std::sqrt(std::max(squares_, 0.0) / static_cast<double>(count_ - 1)) : 0.0;
}

std::string FrameTimer::Report() const {
    char text[96];
    // The ± is written as one Latin-1 byte, and the space after it ends the hex escape. snprintf
    // cuts the text to fit the buffer.
    std::snprintf(text, sizeof text, "%.3f \xB1 %.3f ms n=%llu", MeanMs(), DeviationMs(),
                  static_cast<unsigned long long>(count_));
    return text;
}

// Whole-signal form without the ring: output lands at the input's own positions, with no delay. It
// adds into y, so the caller decides what y starts with, and y must not share memory with x or
// later frames would analyse finished output.
void STFT::Process(std::span<const double> x, std::span<double> y, FrameCallback callback, void* context) noexcept {
    const std::size_t length = std::min(x.size(), y.size());
    for (std::size_t i = 0; i + n_ < length; i += hop_) {
        Analyse(x.data() + i, callback, context);
        for (std::size_t k = synthesisStart_; k < n_; ++k) y[i + k] = std::fma(synthesis_[k], frame_[k], y[i + k]);
    }
}

// ---- frame shifter ----------------------------------------------------------------------

PhaseTracker::PhaseTracker(std::size_t frameSize, std::size_t hop, double sampleRate)
    : frequencyStep_(sampleRate / static_cast<double>(frameSize)),
      phaseStep_(kStftPitchShiftCoreTwoPi * static_cast<double>(hop) / static_cast<double>(frameSize)),
      lastPhase_(frameSize / 2 + 1, 0.0),
      accumulator_(frameSize / 2 + 1, 0.0) {}

// With both arrays at zero, an unshifted spectrum comes out of Decode with the same phases it had
// going into Analyse.
void PhaseTracker::Clear() noexcept {
    std::fill(lastPhase_.begin(), lastPhase_.end(), 0.0);
    std::fill(accumulator_.begin(), accumulator_.end(), 0.0);
}

// Replaces each bin by its magnitude and its true frequency in hertz, held in the real and
// imaginary parts. Frames must arrive exactly one hop apart, because the frequency comes from the
// phase gained since the previous call.
void PhaseTracker::Analyse(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), lastPhase_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = std::atan2(s[i].imag(), s[i].real());
        double d = phase - lastPhase_[i];
        lastPhase_[i] = phase;
        d -= static_cast<double>(i) * phaseStep_;
        // Wraps the deviation from the bin's nominal advance into half a turn either way. With
        // frame 512 and step 32 a half turn is 8 bins, the farthest a partial can lie from its bin
        // and still be measured right.
        d -= kStftPitchShiftCoreTwoPi * std::floor(d * 0.15915494309189535 + 0.5);
        // At 48000 Hz with frame 512 and step 32, a bin is 93.75 Hz and phaseStep_ about 0.3927.
        // Bin 10 with a deviation of 0.19635 is at 10.5 bins, or 984.375 Hz.
        const double frequency = (d / phaseStep_ + static_cast<double>(i)) * frequencyStep_;
        s[i] = {std::sqrt(s[i].real() * s[i].real() + s[i].imag() * s[i].imag()), frequency};
    }
}

// The reverse of Analyse: each bin's frequency is turned back into a phase advance and added to
// its running phase, so pitch changes stay continuous from frame to frame.
void PhaseTracker::Decode(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), accumulator_.size());
    for (std::size_t i = 0; i < n; ++i) {
        double a = accumulator_[i] + s[i].imag() / frequencyStep_ * phaseStep_;
        // Kept within one turn so the sum never loses precision over a long note.
        a -= kStftPitchShiftCoreTwoPi * std::floor(a * 0.15915494309189535);
        accumulator_[i] = a;
        s[i] = {s[i].real() * std::cos(a), s[i].real() * std::sin(a)};
    }
}

SpectrumResampler::SpectrumResampler(std::size_t frameSize, double sampleRate)
    : bins_(frameSize / 2 + 1), nyquist_(sampleRate * 0.5) {}

// Allocates one buffer per factor, so it belongs in setup; SetFactor changes a single factor in
// place.
void SpectrumResampler::SetFactors(const std::vector<double>& factors) {
    factors_ = factors;
    buffers_.resize(factors_.size());
    for (auto& b : buffers_) b.assign(bins_, std::complex<double>{});
}

void SpectrumResampler::SetFactor(double factor) noexcept {
    if (factors_.size() != 1) return; // SetFactors({f}) sizes the one buffer first
    factors_[0] = factor;
}

void SpectrumResampler::Shift(std::span<std::complex<double>> s) noexcept {
    const std::size_t k = factors_.size();
    // No factors, or the single factor 1, leaves the spectrum exactly as it was.
    if (k == 0 || (k == 1 && factors_[0] == 1.0)) return;
    const std::size_t n = std::min(s.size(), bins_);
    for (std::size_t f = 0; f < k; ++f) {
        auto& b = buffers_[f];
        stftpitchshift::ResampleSpectrumLinear(factors_[f], std::span<const std::complex<double>>(s.data(), n),
                                               std::span<std::complex<double>>(b.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            // Moving a bin carries its old frequency along, so the value is scaled as well.
            // Results outside 0 to Nyquist are muted: at 48000 Hz, 13000 Hz times 2 is 26000,
            // above 24000.
            const double frequency = b[i].imag() * factors_[f];
            b[i] = {frequency > 0.0 && frequency < nyquist_ ? b[i].real() : 0.0, frequency};
        }
    }
    if (k == 1) {
        std::copy(buffers_[0].begin(), buffers_[0].begin() + static_cast<std::ptrdiff_t>(n), s.begin());
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // With several factors the strongest voice takes the bin whole, magnitude and frequency
        // together; summing would blend frequencies into one that no voice has. A tie goes to the
        // earlier factor.
        std::size_t loudest = 0;
        for (std::size_t f = 1; f < k; ++f)
            if (buffers_[f][i].real() > buffers_[loudest][i].real()) loudest = f;
        s[i] = buffers_[loudest][i];
    }
}

CepstralEnvelope::CepstralEnvelope(std::shared_ptr<FFT> fft, std::size_t frameSize, double sampleRate)
    : fft_(std::move(fft)), n_(frameSize), sampleRate_(sampleRate), spectrum_(frameSize / 2 + 1), cepstrum_(frameSize, 0.0) {}

void CepstralEnvelope::SetQuefrency(double seconds) noexcept {
    seconds_ = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    // The cut-off in whole cepstrum samples, rounded down: 0.001 s at 48000 Hz is 48.
    samples_ = static_cast<std::size_t>(seconds_ * sampleRate_);
}

// Replaces magnitudes by their smooth envelope: take logs, transform to the cepstrum, keep the
// slow part up to samples_, and transform back. It works in place, so callers copy what they still
// need.
void CepstralEnvelope::Lifter(std::span<double> v) noexcept {
    const std::size_t bins = std::min(v.size(), spectrum_.size());
    // Zero, negative or non-finite magnitudes have no usable logarithm and count as 10^−12.
    for (std::size_t i = 0; i < bins; ++i)
        spectrum_[i] = {v[i] > 0.0 && std::isfinite(v[i]) ? std::log10(v[i]) : -12.0, 0.0};
    fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(cepstrum_));
    const std::size_t q = samples_;
    // The cepstrum of a real log spectrum is symmetric, so the upper half is dropped and the lower
    // counted twice. With q = 3, samples 1 and 2 double, 0 and 3 stay as they are and the rest
    // become zero. The real part of the forward transform is then the smoothed log spectrum.
    for (std::size_t i = 1; i < std::min(n_, q); ++i) cepstrum_[i] *= 2.0;
    for (std::size_t i = q + 1; i < n_; ++i) cepstrum_[i] = 0.0;
    fft_->Forward(std::span<const double>(cepstrum_), std::span<std::complex<double>>(spectrum_));
    // 10^x as e^(x ln 10): the same value, at half the cost of pow.
    for (std::size_t i = 0; i < bins; ++i) v[i] = std::exp(spectrum_[i].real() * 2.302585092994046);
}

FrameShifter::FrameShifter(std::shared_ptr<FFT> fft, std::size_t frameSize, std::size_t hop, double sampleRate)
    : hop_(std::max<std::size_t>(hop, 1)),
      frameSize_(std::max<std::size_t>(frameSize, 2)),
      phases_(frameSize, hop, sampleRate),
      resampler_(frameSize, sampleRate),
      envelope_(std::move(fft), frameSize, sampleRate),
      envelopeValues_(frameSize / 2 + 1, 0.0),
      sourceEnvelope_(frameSize / 2 + 1, 0.0),
      magnitudes_(frameSize / 2 + 1, 0.0),
      previousInput_(frameSize / 2 + 1),
      previousOutput_(frameSize / 2 + 1),
      output_(frameSize / 2 + 1),
      unadvance_(frameSize / 2 + 1),
      shiftedAdvance_(frameSize / 2 + 1) {
    phaseStep_ = kStftPitchShiftCoreTwoPi * static_cast<double>(hop_) / static_cast<double>(frameSize_);
    // The nominal one-hop advance of each bin, turned backwards, so that multiplying by it leaves
    // just a partial's deviation. fmod brings the angle within one turn first.
    for (std::size_t i = 0; i < unadvance_.size(); ++i)
        unadvance_[i] = std::polar(1.0, -std::fmod(static_cast<double>(i) * phaseStep_, kStftPitchShiftCoreTwoPi));
    // A peak must exceed its left neighbour and not be below its right one, so two are never
    // adjacent. The N/2 + 1 bins hold at most N/4 + 1 of them, and the list never grows while
    // processing.
    peaks_.reserve(frameSize / 4 + 2);
    // Gives the resampler its single buffer, without which SetFactor would do nothing.
    resampler_.SetFactors({1.0});
}

// An empty previous frame makes ShiftPeaks take each peak at its bin's centre frequency and start
// it from its own phase.
void FrameShifter::ClearPhases() noexcept {
    phases_.Clear();
    std::fill(previousInput_.begin(), previousInput_.end(), std::complex<double>{});
    std::fill(previousOutput_.begin(), previousOutput_.end(), std::complex<double>{});
}

// Resamples the envelope in place by linear interpolation, so bin j takes the value from about j /
// t: with t = 2, bin 10 reads bin 5 and the formants move up.
void FrameShifter::StretchEnvelope(double t) noexcept {
    const std::size_t n = envelopeValues_.size();
    if (t == 1.0 || n < 2) return;
    const std::size_t count = static_cast<std::size_t>(static_cast<double>(n) * t);
    if (count == 0) return;
    const double step = static_cast<double>(n) / static_cast<double>(count);
    const auto at = [&](std::size_t j) {
        const double p = static_cast<double>(j) * step;
        const std::size_t d = static_cast<std::size_t>(p);
        if (d + 1 >= n) return;
        const double f = p - static_cast<double>(d);
        envelopeValues_[j] = (1.0 - f) * envelopeValues_[d] + f * envelopeValues_[d + 1];
    };
    if (t > 1.0) {
        // The order protects values not yet read. Stretching reads from below j, so it runs
        // downwards; shrinking reads from j or above, so it runs upwards.
        for (std::size_t j = n; j-- > 0;) at(j);
    } else {
        for (std::size_t j = 0; j < count; ++j) at(j);
        // Past the shrunken envelope there is no source value left, so those bins are silenced.
        for (std::size_t j = count; j < n; ++j) envelopeValues_[j] = 0.0;
    }
}

void FrameShifter::Process(std::span<std::complex<double>> s) noexcept {
    // Peak moving handles one factor only; several factors go through the per-bin path even when
    // it was not asked for.
    if (!perBin_ && resampler_.Factors().size() == 1) return ShiftPeaks(s, resampler_.Factors()[0]);
    ProcessPerBin(s);
}

// Moves each spectral peak together with its surrounding bins by a whole number of bins and turns
// them by one common angle, so their relative phases survive. The previous input frame supplies
// each partial's exact frequency, the previous output frame the phase to continue from.
void FrameShifter::ShiftPeaks(std::span<std::complex<double>> s, double factor) noexcept {
    const std::size_t n = std::min(s.size(), output_.size());
    // With fewer than three bins there is none between DC and Nyquist to write to.
    if (n < 3) return;
    const bool envelope = envelope_.QuefrencySeconds() != 0.0;
    if (factor == 1.0 && (!envelope || timbre_ == 1.0)) {
        // Nothing moves: the frame passes as analysed, and the next one continues from it.
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), previousInput_.begin());
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), previousOutput_.begin());
        return;
    }
    double inputEnergy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::norm(s[i]);
        inputEnergy += e;
        magnitudes_[i] = std::sqrt(e);
    }
    if (envelope) {
        std::copy(magnitudes_.begin(), magnitudes_.begin() + static_cast<std::ptrdiff_t>(n), envelopeValues_.begin());
        envelope_.Lifter(std::span<double>(envelopeValues_.data(), n));
        // StretchEnvelope overwrites envelopeValues_, but the unstretched envelope is still needed
        // below to divide out.
        std::copy(envelopeValues_.begin(), envelopeValues_.begin() + static_cast<std::ptrdiff_t>(n), sourceEnvelope_.begin());
        StretchEnvelope(timbre_);
    }

    // Peaks and their regions: a region ends at the trough before the next peak.
    peaks_.clear();
    // The capacity bound keeps push_back from allocating. On a plateau only the first bin counts,
    // being the one above its left neighbour.
    for (std::size_t i = 0; i < n && peaks_.size() < peaks_.capacity(); ++i) {
        const double m = magnitudes_[i];
        if (m > 0.0 && (i == 0 || m > magnitudes_[i - 1]) && (i + 1 == n || m >= magnitudes_[i + 1]))
            peaks_.push_back({i, 0, n, 0.0, 0.0});
    }
    for (std::size_t p = 0; p + 1 < peaks_.size(); ++p) {
        std::size_t trough = peaks_[p].bin;
        for (std::size_t i = peaks_[p].bin + 1; i < peaks_[p + 1].bin; ++i)
            if (magnitudes_[i] < magnitudes_[trough]) trough = i;
        // low is inclusive and high exclusive, so the trough goes to the upper peak. Magnitudes 1,
        // 5, 2, 3, 1 peak at bins 1 and 3, and both limits become 2. If no bin between is lower,
        // the extra 1 keeps the peak in its own region.
        peaks_[p].high = peaks_[p + 1].low = trough + (trough == peaks_[p].bin ? 1 : 0);
    }

    // Each peak's advance since the previous frame: its bin's nominal advance and the
    // deviation from it nearest to none (a hop of a quarter frame leaves ±2 bins). The
    // partial's frequency in bins, times the factor, is where its region goes.
    for (Peak& peak : peaks_) {
        const std::complex<double> previous = previousInput_[peak.bin];
        peak.deviation = 0.0;
        if (std::norm(previous) > 0.0) {
            // The angle left is the deviation, and atan2 already returns it within half a turn, so
            // no wrapping is needed.
            const std::complex<double> d = Mul(Mul(s[peak.bin], std::conj(previous)), unadvance_[peak.bin]);
            peak.deviation = std::atan2(d.imag(), d.real());
        }
        // With frame 512 and hop 128, phaseStep_ is π/2. Bin 10 with a deviation of π/10 lies at
        // 10.2 bins, and a factor of 1.5 sends it to 15.3.
        peak.target = (static_cast<double>(peak.bin) + peak.deviation / phaseStep_) * factor;
    }

    // Each region moves by the whole number of bins nearest to its partial's move (the
    // frequency within a frame then errs by at most half a bin; the phase carried from
    // frame to frame holds the exact one). The output bins between two moved peaks split
    // at the midpoint, and a region only fills bins its own bins reach.
    std::fill(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n), std::complex<double>{});
    // The shifted advances depend only on the factor, so the sines and cosines are computed again
    // only when it changes.
    if (factor != advanceFactor_) {
        advanceFactor_ = factor;
        for (std::size_t i = 0; i < shiftedAdvance_.size(); ++i)
            shiftedAdvance_[i] = std::polar(1.0, std::fmod(static_cast<double>(i) * phaseStep_ * factor, kStftPitchShiftCoreTwoPi));
    }
    const long last = static_cast<long>(n) - 1; // the Nyquist bin, like DC, stays silent
    for (std::size_t p = 0; p < peaks_.size(); ++p) {
        const Peak& peak = peaks_[p];
        const std::complex<double> x = s[peak.bin];
        const double m = magnitudes_[peak.bin];
        const double partial = static_cast<double>(peak.bin) + peak.deviation / phaseStep_;
        // In the example above 15.3 − 10.2 = 5.1 rounds to 5, so bin 10 goes to 15. Peaks that
        // would land on or beyond DC or Nyquist are dropped.
        const long shift = std::lround(peak.target - partial);
        const long to = static_cast<long>(peak.bin) + shift;
        if (to <= 0 || to >= last) continue;
        // The phase continues from what this output bin held in the last frame, advanced by (bin ·
        // phaseStep_ + deviation) · factor: the table gives the first part and the polar term the
        // second, while also scaling to unit length. The comparison with m ignores residue below
        // 10^−12 of the peak.
        const std::complex<double> before = previousOutput_[static_cast<std::size_t>(to)];
        const double beforeNorm = std::norm(before);
        // A partial that was not sounding here starts from its own phase.
        const std::complex<double> phase =
            beforeNorm > 1e-24 * m * m
                ? Mul(Mul(before, shiftedAdvance_[peak.bin]), std::polar(1.0 / std::sqrt(beforeNorm), peak.deviation * factor))
                : x / m;
        // A unit rotation that carries the peak bin from its own phase to the wanted one. Dividing
        // by m is allowed because a peak has a magnitude above zero.
        const std::complex<double> turn = Mul(phase, std::conj(x)) / m;
        const double low = p > 0 ? 0.5 * (peaks_[p - 1].target + peak.target) : 0.0;
        const double high = p + 1 < peaks_.size() ? 0.5 * (peak.target + peaks_[p + 1].target) : static_cast<double>(last);
        // Neighbours round their shared midpoint alike, so they do not both claim a bin: at 12.5
        // the lower region stops after 12 and the upper starts at 13. The low and high limits keep
        // k − shift within the peak's own region.
        const long first = std::max<long>({1, static_cast<long>(std::ceil(low)), static_cast<long>(peak.low) + shift});
        const long end = std::min<long>({last, static_cast<long>(std::ceil(high)), static_cast<long>(peak.high) + shift});
        for (long k = first; k < end; ++k) {
            const std::size_t from = static_cast<std::size_t>(k - shift);
            std::complex<double> y = Mul(s[from], turn);
            if (envelope) {
                // Divides by the envelope where the bin came from and multiplies by the one where
                // it lands, so formants stay put while partials move. A zero, subnormal or
                // non-finite envelope mutes the bin instead of blowing it up.
                const double e = sourceEnvelope_[from];
                y *= std::isnormal(e) ? envelopeValues_[static_cast<std::size_t>(k)] / e : 0.0;
            }
            output_[static_cast<std::size_t>(k)] = y;
        }
    }
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += std::norm(output_[i]);
        // A wholly silent output has no gain to find. Otherwise an input energy of 4 against an
        // output of 1 gives a gain of 2, which also makes up for dropped peaks.
        if (e > 0.0) {
            const double g = std::sqrt(inputEnergy / e);
            for (std::size_t i = 0; i < n; ++i) output_[i] *= g;
        }
    }
    // The input has to be saved before the last copy writes the output over it.
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), previousInput_.begin());
    std::copy(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n), previousOutput_.begin());
    std::copy(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n), s.begin());
}

// Runs each bin separately: Analyse turns the spectrum into magnitude and frequency, the steps
// between work on those pairs, and Decode must come last to make it complex again.
void FrameShifter::ProcessPerBin(std::span<std::complex<double>> s) noexcept {
    phases_.Analyse(s);
    const std::size_t n = std::min(s.size(), envelopeValues_.size());
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += s[i].real() * s[i].real();
        // Measured before the envelope is divided out, so the final gain restores the level of the
        // original frame.
        normalizer_.energy = e;
    }
    if (envelope_.QuefrencySeconds() != 0.0) {
        for (std::size_t i = 0; i < n; ++i) envelopeValues_[i] = s[i].real();
        envelope_.Lifter(std::span<double>(envelopeValues_.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double e = envelopeValues_[i];
            if (!std::isnormal(e)) {
                envelopeValues_[i] = 0.0;
                // Where the envelope is unusable, both it and the magnitude become zero, so no NaN
                // or infinity gets into the resampler.
                s[i] = {0.0, s[i].imag()};
            } else {
                s[i] = {s[i].real() / e, s[i].imag()};
            }
        }
        StretchEnvelope(timbre_);
        resampler_.Shift(s);
        // Puts the stretched envelope back at each bin's new position, after the flattened
        // partials have moved underneath it.
        for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * envelopeValues_[i], s[i].imag()};
    } else {
        resampler_.Shift(s);
    }
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += s[i].real() * s[i].real();
        // Skips a silent result, which would otherwise divide by zero.
        if (e != 0.0) {
            const double g = std::sqrt(normalizer_.energy / e);
            for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * g, s[i].imag()};
        }
    }
    phases_.Decode(s);
}

} // namespace stftreference
