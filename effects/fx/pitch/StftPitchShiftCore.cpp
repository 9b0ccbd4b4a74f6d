/*
 * Turns overlapping frames into spectra, lets a callback change them and adds the inverse
 * transforms back into the output. STFT owns the windows and the frame buffers. FrameShifter does
 * the pitch change on one spectrum: bins become magnitude and frequency pairs, the resampler moves
 * them, with an optional envelope held apart, and summed phases turn them back into complex bins.
 * Phases carry over from one frame to the next, so frames must come in time order and a fixed hop
 * apart. Transform plans and frame objects work in their own scratch buffers, so one instance
 * cannot serve two calls at the same time.
 */
#include "effects/fx/pitch/StftPitchShiftCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

#include "effects/fx/pitch/StftPitchShiftKernels.h"
#include "engine/dsp/SpectralResampler.h"
#include "platform/CpuFeatures.h"

#include <immintrin.h>
#include <type_traits>

namespace stftpitchshift {

namespace {

constexpr double kStftPitchShiftCoreTwoPi = 6.283185307179586;
// The most a frame's played part is raised to keep its energy (12 dB): a shifted frame
// whose energy lies almost all outside the played taps is not blown up from what is left.
constexpr double kMaxPlayedGain = 4.0;

// n & (n − 1) clears the lowest set bit: 1024 & 1023 is 0, but 1000 & 999 is 992. Zero needs its
// own test because it would pass the mask. One passes and gives a plan with M = 0, whose Forward
// and Inverse return without writing.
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
    if (!PowerOfTwo(n))
        throw std::runtime_error("The specified frame size " + std::to_string(n) + " is not a power of 2! " +
                                 "Please specify values like 1024, 2048, 4096 etc.");
    n_ = n;
    // The n real samples are transformed as M = n/2 complex ones, so the tables below have M
    // entries.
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
        // The angle and its cosine and sine are worked out in double for the float plan too, so
        // rounding to T happens once, at the end.
        const T c = static_cast<T>(std::cos(-kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        const T s = static_cast<T>(std::sin(-kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        // With E = c + i·s = e^(−2πik/n), a is (1 − iE)/2 and b is (1 + iE)/2. They separate the
        // spectra of the even and odd samples, which the half-length transform holds mixed, and
        // join them into the real spectrum. At k = 0 they are 0.5 − 0.5i and 0.5 + 0.5i, so bin 0
        // becomes the real sum re z[0] + im z[0].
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
    // For M = 8 the stages take 1 + 2 + 4 = 7 slots: half 1 stores w[0] at index 0, half 2 stores
    // w[0] and w[2] at 1 and 2, half 4 stores w[0] to w[3] at 3 to 6.
    for (std::size_t half = 1; half < m_; half *= 2)
        for (std::size_t k = 0; k < half; ++k) {
            stages_[half - 1 + k] = w_[k * (m_ / (2 * half))];
            stagesConj_[half - 1 + k] = wConj_[k * (m_ / (2 * half))];
        }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m_) ++bits;
    // Reverses the lowest log2(M) bits of each index. For M = 8, i = 3 (011) gives 6 (110).
    for (std::size_t i = 0; i < m_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        bitReversal_[i] = r;
    }
}

namespace {

// The butterflies of the stages with half-length 2 and more, two at a time: a stage's
// twiddles lie side by side (see CRFFT), so one 256-bit load holds two of them.
__attribute__((target("avx2,fma"))) void ButterflyStagesAvx2(std::complex<double>* out, std::size_t m,
                                                             const std::complex<double>* stages) noexcept {
    double* x = reinterpret_cast<double*>(out);
    // Half-length 1 is already done by the first pass. From 2 up, half is even, so stepping k by
    // two leaves no remainder.
    for (std::size_t half = 2; half < m; half *= 2) {
        const double* w = reinterpret_cast<const double*>(stages + (half - 1));
        for (std::size_t g = 0; g < m; g += 2 * half)
            for (std::size_t k = 0; k < half; k += 2) {
                // Two doubles make one complex value, hence the factor 2 in the offsets; b lies
                // half complex values after a.
                double* a = x + 2 * (g + k);
                double* b = a + 2 * half;
                const __m256d t = _mm256_loadu_pd(w + 2 * k);
                const __m256d v = _mm256_loadu_pd(b);
                // (vr + i vi)(tr + i ti): even lanes vr tr − vi ti, odd lanes vi tr + vr ti.
                const __m256d swapped = _mm256_permute_pd(v, 0x5);
                // fmaddsub subtracts the second product in the even lanes and adds it in the odd
                // ones, which is the sign pattern of a complex product. movedup repeats tr, and
                // the 0xF permute repeats ti.
                const __m256d product =
                    _mm256_fmaddsub_pd(v, _mm256_movedup_pd(t), _mm256_mul_pd(swapped, _mm256_permute_pd(t, 0xF)));
                const __m256d u = _mm256_loadu_pd(a);
                // Both inputs were loaded before this store, so the butterfly can work in place.
                _mm256_storeu_pd(a, _mm256_add_pd(u, product));
                _mm256_storeu_pd(b, _mm256_sub_pd(u, product));
            }
    }
}

} // namespace

// Decimation-in-time transform of M complex values without scaling; the twiddle table passed in
// sets the direction. The first pass writes to scattered places while it still reads, so in and
// out must not overlap. Forward and Inverse ensure that by having work_ on one side and the
// caller's buffer on the other.
template <typename T>
void CRFFT<T>::Transform(const Complex* in, Complex* out, const std::vector<Complex>& stages) noexcept {
    // The bit-reversed copy and the first radix-2 pass in one: output pair (g, g + 1)
    // holds the inputs j and j + M/2 (g = rev j for j below M/2, the reversal being its
    // own inverse), read in order.
    if (m_ < 2) {
        out[0] = in[0];
        return;
    }
    if constexpr (std::is_same_v<T, double>) {
        if (tonewell::platform::UseAvx2Fma() && m_ >= 4) {
            detail::FirstPassAvx2(reinterpret_cast<const double*>(in), reinterpret_cast<double*>(out), bitReversal_.data(), m_);
        } else {
            // j below M/2 has a clear top bit, so its reversal is even and the output pairs never
            // collide. For M = 8, j = 1 reverses to 4, so out[4] and out[5] get in[1] + in[5] and
            // in[1] − in[5].
            for (std::size_t j = 0; j < m_ / 2; ++j) {
                const Complex u = in[j], v = in[j + m_ / 2];
                out[bitReversal_[j]] = u + v;
                out[bitReversal_[j] + 1] = u - v;
            }
        }
    } else {
        for (std::size_t j = 0; j < m_ / 2; ++j) {
            const Complex u = in[j], v = in[j + m_ / 2];
            out[bitReversal_[j]] = u + v;
            out[bitReversal_[j] + 1] = u - v;
        }
    }
    if constexpr (std::is_same_v<T, double>) {
        if (m_ >= 4 && tonewell::platform::UseAvx2Fma()) return ButterflyStagesAvx2(out, m_, stages.data());
    }
    for (std::size_t half = 2; half < m_; half *= 2) {
        const Complex* w = stages.data() + (half - 1);
        for (std::size_t g = 0; g < m_; g += 2 * half)
            for (std::size_t k = 0; k < half; ++k) {
                const Complex v = Mul(out[g + k + half], w[k]);
                // The difference is written first because it still needs the old out[g + k], which
                // the next line replaces.
                out[g + k + half] = out[g + k] - v;
                out[g + k] = out[g + k] + v;
            }
    }
}

// Spectrum of n real samples from one transform of half the length. The whole 1/M scale is applied
// here and none in Inverse, so the two in a row give the frame back. The caller supplies room for
// at least M bins; the Nyquist bin is written only when there is room for M + 1.
template <typename T>
void CRFFT<T>::Forward(const T* frame, Complex* spectrum, std::size_t spectrumSize) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    // The frame read as M complex values x[2m] + i·x[2m+1].
    Transform(reinterpret_cast<const Complex*>(frame), z, stages_);
    const T scale = T(1) / static_cast<T>(m_);
    // The real part of z[0] sums the even samples and the imaginary part the odd ones, so their
    // difference is the bin at half the sample rate. The frame 1, −1, 1, −1 has M = 2 and sums 2
    // and −2, which gives 4/2 = 2.
    const T nyquist = (z[0].real() - z[0].imag()) * scale;
    if constexpr (std::is_same_v<T, double>) {
        detail::TwistForward(reinterpret_cast<const double*>(z), reinterpret_cast<const double*>(a_.data()),
                             reinterpret_cast<const double*>(b_.data()), reinterpret_cast<double*>(spectrum), m_, scale);
        if (spectrumSize > m_) spectrum[m_] = Complex(nyquist, T(0));
        return;
    }
    for (std::size_t k = 0; k < m_; ++k) {
        // The remainder sends k = 0 back to z[0]; without it the index would be M, one past the
        // end.
        const Complex mirror = std::conj(z[(m_ - k) % m_]);
        spectrum[k] = (Mul(z[k], a_[k]) + Mul(mirror, b_[k])) * scale;
    }
    if (spectrumSize > m_) spectrum[m_] = Complex(nyquist, T(0));
}

// Undoes the even/odd join with the conjugate factors, then transforms straight into the frame,
// taken as M complex values. The spectrum is only read.
template <typename T>
void CRFFT<T>::Inverse(const Complex* spectrum, std::size_t spectrumSize, T* frame) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    if constexpr (std::is_same_v<T, double>) {
        // Bin 0 pairs with the Nyquist bin at index M. A spectrum of just M bins has none, so bin
        // 0 takes its place.
        const Complex* mirror0 = spectrumSize > m_ ? spectrum + m_ : spectrum;
        detail::TwistInverse(reinterpret_cast<const double*>(spectrum), reinterpret_cast<const double*>(mirror0),
                             reinterpret_cast<const double*>(aConj_.data()), reinterpret_cast<const double*>(bConj_.data()),
                             reinterpret_cast<double*>(z), m_);
        Transform(z, reinterpret_cast<Complex*>(frame), stagesConj_);
        return;
    }
    for (std::size_t k = 0; k < m_; ++k) {
        const Complex mirror = k == 0 ? (spectrumSize > m_ ? spectrum[m_] : spectrum[0]) : spectrum[m_ - k];
        z[k] = Mul(spectrum[k], aConj_[k]) + Mul(std::conj(mirror), bConj_[k]);
    }
    Transform(z, reinterpret_cast<Complex*>(frame), stagesConj_);
}

// The template bodies are in a source file, so only the element types instantiated here can be
// linked from elsewhere.
template class CRFFT<float>;
template class CRFFT<double>;

// Builds both plans up front, so later transforms of this size only look them up instead of
// allocating.
void RFFT::Prepare(std::size_t n) {
    PlanDouble(n);
    PlanFloat(n);
}

// Finds or builds the plan for n; the lower bound doubles as the insertion hint, which saves a
// second search. Plans sit behind shared_ptr, so adding another size does not move them, which the
// plan_ pointers kept by STFT and CepstralEnvelope rely on. A size that is not a power of two
// throws before anything is inserted.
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

// The frame's length picks the plan; the spectrum's length only decides whether the Nyquist bin is
// written.
void RFFT::Forward(std::span<const double> frame, std::span<std::complex<double>> spectrum) {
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
    // Divides by length, not length − 1, so the window is periodic and copies half a length apart
    // add up to one. Length 4 gives 0, 0.5, 1, 0.5.
    for (std::size_t i = 0; i < length; ++i) w[i] = 0.5 - 0.5 * std::cos(kStftPitchShiftCoreTwoPi * static_cast<double>(i) / static_cast<double>(length));
    return w;
}

STFT::STFT(std::shared_ptr<FFT> fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop, bool timed)
    : fft_(std::move(fft)), timed_(timed), n_(analysisSize), s_(synthesisSize), hop_(std::max<std::size_t>(hop, 1)) {
    if (n_ < s_)
        throw std::runtime_error("Analysis window (" + std::to_string(n_) + ") must be greater" +
                                 " or equal to synthesis window (" + std::to_string(s_) + ")!");
    // Fetching the plan here spares each frame the virtual call and the map lookup, and moves the
    // plan's allocation, and its throw for a bad size, out of the noexcept Frame. fft_ shares
    // ownership of the RFFT, so the plan outlives its use.
    if (auto* rfft = dynamic_cast<RFFT*>(fft_.get())) plan_ = &rfft->PlanDouble(n_);
    analysis_.assign(n_, 0.0);
    synthesis_.assign(n_, 0.0);
    if (n_ == s_) {
        analysis_ = MakeHannWindow(n_);
        synthesis_ = analysis_;
        synthesisStart_ = 0;
    } else {
        // A block's frames run once the block is in, so an output sample is complete once
        // the frames up to the block after it have added into it: the synthesis span is
        // the frame's last N − 2S taps (N − S where the frame is shorter than 2S). Their
        // product is a Hann over that span; the analysis window is its square root over
        // the span's falling half and the square root of a long Hann's rising half before,
        // so the synthesis window (product / analysis) starts and ends at zero and a
        // spectrum changed by the shift fades in and out of each frame instead of stepping.
        synthesisStart_ = n_ > 2 * s_ ? 2 * s_ : s_;
        // With N = 1024 and S = 128 the span starts at 256 and has 768 taps, so fall is 384 and
        // rise 640. With N = 256 and S = 128, N is not above 2S, so it starts at 128 and has 128
        // taps.
        const std::size_t span = n_ - synthesisStart_;
        const std::size_t fall = std::max<std::size_t>(span / 2, 1);
        const std::size_t rise = n_ - fall;
        for (std::size_t k = 0; k < rise; ++k)
            analysis_[k] = std::sin(std::numbers::pi * 0.5 * static_cast<double>(k) / static_cast<double>(rise));
        for (std::size_t k = rise; k < n_; ++k)
            analysis_[k] = std::cos(std::numbers::pi * 0.5 * static_cast<double>(k - rise) / static_cast<double>(fall));
        const std::vector<double> hann = MakeHannWindow(span);
        // For an even span the Hann's falling half is the square of the analysis cosine, so the
        // quotient there is that same cosine and both windows end alike. The test keeps out a
        // division where the analysis window is zero.
        for (std::size_t k = synthesisStart_; k < n_; ++k)
            synthesis_[k] = analysis_[k] > 0.0 ? hann[k - synthesisStart_] / analysis_[k] : 0.0;
    }
    // Frames a hop apart add up to one: the synthesis window scaled by hop / Σ a·s.
    double unity = 0.0;
    for (std::size_t k = 0; k < n_; ++k) unity += analysis_[k] * synthesis_[k];
    // Two full Hann windows multiply to a sum of 3N/8, so a hop of N/4 scales by 2/3; four
    // overlapping frames would add up to 1.5 and now give 1.
    if (unity > 0.0)
        for (double& v : synthesis_) v *= static_cast<double>(hop_) / unity;
    // Taken after the scaling, so it is the exact weight an input sample gets through a frame
    // whose spectrum is left unchanged.
    product_.assign(n_, 0.0);
    for (std::size_t k = 0; k < n_; ++k) product_[k] = analysis_[k] * synthesis_[k];
    frame_.assign(n_, 0.0);
    spectrum_.assign(n_ / 2 + 1, std::complex<double>{});
}

// Reads n_ input samples and adds to output from synthesisStart_ up to n_, so the caller prepares
// that range first and takes a sample out only when no later frame can add to it.
void STFT::Frame(const double* input, double* output, FrameCallback callback, void* context) noexcept {
    const bool silent = detail::WindowFrame(input, analysis_.data(), frame_.data(), n_);
    const std::span<std::complex<double>> spectrum(spectrum_);
    if (silent) {
        ++silentInputs_;
        // spectrum_ still holds the previous frame's bins, which would otherwise sound again.
        std::fill(spectrum_.begin(), spectrum_.end(), std::complex<double>{});
    } else if (plan_) {
        plan_->Forward(frame_.data(), spectrum_.data(), spectrum_.size());
    } else {
        fft_->Forward(std::span<const double>(frame_), spectrum);
    }
    // Runs for silent frames too, so a callback that carries phases from frame to frame keeps in
    // step. Without a callback the spectrum passes through unchanged.
    if (callback) callback(context, spectrum);
    if (detail::AllZero(reinterpret_cast<const double*>(spectrum_.data()), 2 * spectrum_.size())) {
        // Nothing to add: the inverse of a zero spectrum is zero.
        ++silentOutputs_;
        return;
    }
    if (plan_) plan_->Inverse(spectrum_.data(), spectrum_.size(), frame_.data());
    else fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(frame_));
    const std::size_t played = n_ - synthesisStart_;
    double gain = 1.0;
    if (keepPlayedEnergy_) {
        // The inverse has overwritten the windowed input in frame_, so the analysed side is
        // measured from the raw input with product_ as its weight, against the new frame under the
        // synthesis window.
        double analysed = 0.0, shifted = 0.0;
        detail::PlayedEnergies(input + synthesisStart_, product_.data() + synthesisStart_, frame_.data() + synthesisStart_,
                               synthesis_.data() + synthesisStart_, played, analysed, shifted);
        // Energies of 1 and 0.25 give a gain of 2; 1 and 0.01 would give 10 and are held at 4.
        // Zero or non-finite energies leave the gain at 1, except that an analysed energy of zero
        // gives a gain of zero.
        if (shifted > 0.0 && std::isfinite(shifted) && std::isfinite(analysed))
            gain = std::min(std::sqrt(analysed / shifted), kMaxPlayedGain);
    }
    detail::OverlapAdd(synthesis_.data() + synthesisStart_, frame_.data() + synthesisStart_, output + synthesisStart_,
                       played, gain);
}

void STFT::ProcessFrame(const double* input, double* output, FrameCallback callback, void* context) noexcept {
    const auto start = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    Frame(input, output, callback, context);
    if (timed_) timer_.Add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Offline run over a whole signal. Frames add into y, so y has to be cleared beforehand.
void STFT::Process(std::span<const double> x, std::span<double> y, FrameCallback callback, void* context) noexcept {
    const std::size_t length = std::min(x.size(), y.size());
    for (std::size_t i = 0; i + n_ < length; i += hop_) ProcessFrame(x.data() + i, y.data() + i, callback, context);
}

// Running mean and sum of squared deviations without storing the times: the second factor uses the
// mean after its update. Times 2 and 4 give mean 3 and squares 2 · 1 = 2, a deviation of √2.
void FrameTimer::Add(double milliseconds) noexcept {
    ++count_;
    const double delta = milliseconds - mean_;
    mean_ += delta / static_cast<double>(count_);
    squares_ += delta * (milliseconds - mean_);
}

double FrameTimer::DeviationMs() const noexcept {
    // Divides by count − 1, so fewer than two measurements report 0. The max keeps a rounding
    // error below zero away from the square root.
    return count_ > 1 ? std::sqrt(std::max(squares_, 0.0) / static_cast<double>(count_ - 1)) : 0.0;
}

std::string FrameTimer::Report() const {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f \xB1 %.3f ms n=%llu", MeanMs(), DeviationMs(),
                  static_cast<unsigned long long>(count_));
    return text;
}

// ---- frame shifter ----------------------------------------------------------------------

PhaseTracker::PhaseTracker(std::size_t frameSize, std::size_t hop, double sampleRate)
    : frequencyStep_(sampleRate / static_cast<double>(frameSize)),
      phaseStep_(kStftPitchShiftCoreTwoPi * static_cast<double>(hop) / static_cast<double>(frameSize)),
      lastPhase_(frameSize / 2 + 1, 0.0),
      accumulator_(frameSize / 2 + 1, 0.0) {}

// Forgets the past, as at construction. lastPhaseZero_ states that each stored phase is zero, so
// the two must change together.
void PhaseTracker::Clear() noexcept {
    std::fill(lastPhase_.begin(), lastPhase_.end(), 0.0);
    std::fill(accumulator_.begin(), accumulator_.end(), 0.0);
    lastPhaseZero_ = true;
}

void PhaseTracker::Advance(const double* advance, std::size_t limit) noexcept {
    detail::AdvancePhases(accumulator_.data(), advance, std::min(limit, accumulator_.size()));
}

// Leaves each analysed bin as a pair: magnitude in the real part, frequency in Hz in the imaginary
// part. limit is the number of bins the resampler will read. The returned energy is what the
// normaliser later aims for.
double PhaseTracker::Analyse(std::span<std::complex<double>> s, std::size_t limit) noexcept {
    const std::size_t n = std::min(s.size(), lastPhase_.size());
    limit = std::min(limit, n);
    lastPhaseZero_ = false;
    return detail::AnalyseBins(reinterpret_cast<double*>(s.data()), lastPhase_.data(), n, limit, phaseStep_,
                               frequencyStep_);
}

void PhaseTracker::AnalyseSilence(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), lastPhase_.size());
    for (std::size_t i = 0; i < n; ++i) {
        // atan2(0, 0) is 0: the same steps as Analyse with every phase 0.
        double d = 0.0 - lastPhase_[i];
        lastPhase_[i] = 0.0;
        d -= static_cast<double>(i) * phaseStep_;
        // Wraps the deviation from the bin's own phase advance into −π to π. With a frame of 1024,
        // hop 256 and 48 kHz, a bin's step is π/2 and its width 46.875 Hz; bin 3 after a zero
        // phase gives −3π/2, wrapped to π/2, so 1 + 3 = 4 bins or 187.5 Hz.
        d -= kStftPitchShiftCoreTwoPi * std::floor(d * 0.15915494309189535 + 0.5);
        s[i] = {0.0, (d / phaseStep_ + static_cast<double>(i)) * frequencyStep_};
    }
    lastPhaseZero_ = true;
}

void PhaseTracker::Decode(std::span<std::complex<double>> s, std::size_t limit) noexcept {
    const std::size_t n = std::min(s.size(), accumulator_.size());
    limit = std::min(limit, n);
    // The quotient comes to 2π · hop / sample rate, the phase that 1 Hz gains over one hop.
    detail::DecodeBins(reinterpret_cast<double*>(s.data()), accumulator_.data(), limit, phaseStep_ / frequencyStep_);
    // Bins from limit up received nothing from the resampler, but may still hold frequencies in
    // their imaginary parts, which would be heard as signal.
    for (std::size_t i = limit; i < n; ++i) s[i] = {};
}

void PhaseTracker::AdvanceSilence(std::span<std::complex<double>> s, std::size_t limit) noexcept {
    const std::size_t n = std::min(s.size(), accumulator_.size());
    limit = std::min(limit, n);
    const double scale = phaseStep_ / frequencyStep_;
    for (std::size_t i = 0; i < limit; ++i) {
        double a = accumulator_[i] + s[i].imag() * scale;
        // Keeps the sum within one turn, so precision does not fade over a long run: 7 becomes
        // about 0.717.
        a -= kStftPitchShiftCoreTwoPi * std::floor(a * 0.15915494309189535);
        accumulator_[i] = a;
    }
    // The imaginary parts still hold frequencies; left there, STFT would take the frame for a
    // sounding one.
    std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), std::complex<double>{});
}


SpectrumResampler::SpectrumResampler(std::size_t frameSize, double sampleRate)
    : bins_(frameSize / 2 + 1), nyquist_(sampleRate * 0.5) {}

void SpectrumResampler::SetFactors(const std::vector<double>& factors) {
    factors_ = factors;
    buffers_.resize(factors_.size());
    for (auto& b : buffers_) b.assign(bins_, std::complex<double>{});
}

void SpectrumResampler::SetFactor(double factor) noexcept {
    // Resizing would allocate, so this call has no effect unless exactly one factor is set.
    if (factors_.size() != 1) return; // SetFactors({f}) sizes the one buffer first
    factors_[0] = factor;
}

// How many input bins an upward shift needs, so that the analysis can leave out the rest. With 513
// bins and factor 2, m is 1026 and s is 0.5; the last output bin 512 reads 256 and 257, so the
// answer is 258.
std::size_t SpectrumResampler::InputBinsRead() const noexcept {
    if (factors_.size() != 1) return bins_;
    const double f = factors_[0];
    if (!std::isfinite(f) || f <= 1.0) return bins_;
    // Output bin j reads bins trunc(j·s) and the one after, s = n / trunc(n·f).
    const auto m = static_cast<std::size_t>(std::trunc(static_cast<double>(bins_) * f));
    const double s = static_cast<double>(bins_) / static_cast<double>(m);
    const auto last = static_cast<std::size_t>(std::trunc(static_cast<double>(bins_ - 1) * s));
    return std::min(bins_, last + 2);
}

// The counterpart for a downward shift: 513 bins at factor 0.5 fill 256, and the phase steps stop
// there.
std::size_t SpectrumResampler::OutputBinsFilled() const noexcept {
    if (factors_.size() != 1) return bins_;
    const double f = factors_[0];
    if (!std::isfinite(f) || f <= 0.0 || f >= 1.0) return bins_;
    return std::min(bins_, static_cast<std::size_t>(std::trunc(static_cast<double>(bins_) * f)));
}

void SpectrumResampler::Shift(std::span<std::complex<double>> s) noexcept {
    const std::size_t k = factors_.size();
    if (k == 0 || (k == 1 && factors_[0] == 1.0)) return;
    const std::size_t n = std::min(s.size(), bins_);
    if (k == 1) {
        auto& b = buffers_[0];
        detail::StretchBins(factors_[0], nyquist_, reinterpret_cast<const double*>(s.data()), reinterpret_cast<double*>(b.data()), n);
        // The result is built in a separate buffer because the stretch reads s while it writes.
        std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), s.begin());
        return;
    }
    for (std::size_t f = 0; f < k; ++f) {
        auto& b = buffers_[f];
        stftpitchshift::ResampleSpectrumLinear(factors_[f], std::span<const std::complex<double>>(s.data(), n),
                                               std::span<std::complex<double>>(b.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            // Resampling moves a pair to its new bin but leaves the frequency value as it was, so
            // it is scaled here. At 48 kHz, 15000 Hz doubled is 30000 Hz, beyond the 24000 Hz
            // limit, and loses its magnitude instead of aliasing.
            const double frequency = b[i].imag() * factors_[f];
            b[i] = {frequency > 0.0 && frequency < nyquist_ ? b[i].real() : 0.0, frequency};
        }
    }
    // Several factors compete for each output bin and the loudest takes it whole, since magnitude
    // and frequency pairs cannot be summed. On a tie the earlier factor stays.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t loudest = 0;
        for (std::size_t f = 1; f < k; ++f)
            if (buffers_[f][i].real() > buffers_[loudest][i].real()) loudest = f;
        s[i] = buffers_[loudest][i];
    }
}

CepstralEnvelope::CepstralEnvelope(std::shared_ptr<FFT> fft, std::size_t frameSize, double sampleRate)
    : fft_(std::move(fft)), n_(frameSize), sampleRate_(sampleRate), spectrum_(frameSize / 2 + 1), cepstrum_(frameSize, 0.0) {
    if (auto* rfft = dynamic_cast<RFFT*>(fft_.get())) plan_ = &rfft->PlanDouble(n_);
}

// Zero, negative and non-finite values become 0, which FrameShifter reads as envelope off. The
// sample count is cut down: 0.002 s at 44100 Hz is 88.2, so 88.
void CepstralEnvelope::SetQuefrency(double seconds) noexcept {
    seconds_ = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    samples_ = static_cast<std::size_t>(seconds_ * sampleRate_);
}

// Smooths the magnitudes in v into their envelope: log spectrum to cepstrum, keep the low
// quefrencies, and back.
void CepstralEnvelope::Lifter(std::span<double> v) noexcept {
    const std::size_t bins = std::min(v.size(), spectrum_.size());
    detail::Log10Bins(v.data(), reinterpret_cast<double*>(spectrum_.data()), bins);
    if (plan_) plan_->Inverse(spectrum_.data(), spectrum_.size(), cepstrum_.data());
    else fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(cepstrum_));
    const std::size_t q = samples_;
    // A real cepstrum is mirrored, and the next loop clears the mirrored half, so the kept part
    // counts twice. Index 0 has no mirror image and stays single, as does the edge q: with q = 3,
    // indices 1 and 2 are doubled, 3 is kept and 4 on are cleared.
    for (std::size_t i = 1; i < std::min(n_, q); ++i) cepstrum_[i] *= 2.0;
    for (std::size_t i = q + 1; i < n_; ++i) cepstrum_[i] = 0.0;
    if (plan_) plan_->Forward(cepstrum_.data(), spectrum_.data(), spectrum_.size());
    else fft_->Forward(std::span<const double>(cepstrum_), std::span<std::complex<double>>(spectrum_));
    detail::Exp10Bins(reinterpret_cast<const double*>(spectrum_.data()), v.data(), bins);
}

FrameShifter::FrameShifter(std::shared_ptr<FFT> fft, std::size_t frameSize, std::size_t hop, double sampleRate)
    : hop_(std::max<std::size_t>(hop, 1)),
      frameSize_(std::max<std::size_t>(frameSize, 2)),
      phases_(frameSize, hop, sampleRate),
      resampler_(frameSize, sampleRate),
      envelope_(std::move(fft), frameSize, sampleRate),
      envelopeValues_(frameSize / 2 + 1, 0.0),
      silentAdvance_(frameSize / 2 + 1, 0.0) {
    // Creates the one buffer that SetFactor needs, so later factor changes do not allocate.
    resampler_.SetFactors({1.0});
}

// Stretches the envelope along the bins by t, in place, with linear interpolation. A t so small
// that no bin is left changes nothing, which also avoids dividing by zero.
void FrameShifter::StretchEnvelope(double t) noexcept {
    const std::size_t n = envelopeValues_.size();
    if (t == 1.0 || n < 2) return;
    const std::size_t count = static_cast<std::size_t>(static_cast<double>(n) * t);
    if (count == 0) return;
    const double step = static_cast<double>(n) / static_cast<double>(count);
    const auto at = [&](std::size_t j) {
        const double p = static_cast<double>(j) * step;
        const std::size_t d = static_cast<std::size_t>(p);
        // The top bin has no upper neighbour to blend with, so the value at j stays as it is.
        if (d + 1 >= n) return;
        const double f = p - static_cast<double>(d);
        envelopeValues_[j] = (1.0 - f) * envelopeValues_[d] + f * envelopeValues_[d + 1];
    };
    // For t above 1 each bin reads from at or below itself, so going downwards meets values not
    // yet overwritten; a smaller t reads from above and goes upwards. With t = 0.5 and 513 bins,
    // the first 256 are filled and the rest cleared.
    if (t > 1.0) {
        for (std::size_t j = n; j-- > 0;) at(j);
    } else {
        for (std::size_t j = 0; j < count; ++j) at(j);
        for (std::size_t j = count; j < n; ++j) envelopeValues_[j] = 0.0;
    }
}

void FrameShifter::Process(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), envelopeValues_.size());
    if (detail::AllZero(reinterpret_cast<const double*>(s.data()), 2 * n)) {
        // Every magnitude is zero and stays so through each step (the envelope of a
        // silent frame divides nothing; the normaliser finds no energy): only the
        // phases move, as they would.
        const std::size_t limit = resampler_.OutputBinsFilled();
        // With the last phases zero, each silent frame makes the same phase step, so the stored
        // one is added without a new analysis. It holds only for the factor in force when it was
        // recorded.
        if (phases_.LastPhaseZero() && silentAdvanceReady_) {
            // Silent since the frame before: every bin moves on by what it did then.
            phases_.Advance(silentAdvance_.data(), limit);
            std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), std::complex<double>{});
            return;
        }
        // Has to be read before AnalyseSilence, which sets the flag. The first silent frame after
        // sound still starts from the old phases, so its step is not one to repeat.
        const bool steady = phases_.LastPhaseZero();
        phases_.AnalyseSilence(s);
        resampler_.Shift(s);
        if (steady) {
            const double scale = phases_.PhaseStep() / phases_.FrequencyStep();
            // Recorded before AdvanceSilence clears s, and with the same scale it uses.
            for (std::size_t i = 0; i < std::min(limit, n); ++i) silentAdvance_[i] = s[i].imag() * scale;
            silentAdvanceReady_ = true;
        }
        phases_.AdvanceSilence(s, limit);
        return;
    }
    const double energy = phases_.Analyse(s, resampler_.InputBinsRead());
    if (normalize_) normalizer_.energy = energy;
    if (envelope_.QuefrencySeconds() != 0.0) {
        for (std::size_t i = 0; i < n; ++i) envelopeValues_[i] = s[i].real();
        envelope_.Lifter(std::span<double>(envelopeValues_.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double e = envelopeValues_[i];
            // False for zero, subnormal, infinite and NaN values, none of which may be divided by;
            // such a bin goes silent.
            if (!std::isnormal(e)) {
                envelopeValues_[i] = 0.0;
                s[i] = {0.0, s[i].imag()};
            } else {
                // Dividing the envelope out flattens the magnitudes, so the shift moves only the
                // fine structure. The envelope is multiplied back in afterwards, at its old place
                // when timbre_ is 1, whatever the pitch factor.
                s[i] = {s[i].real() / e, s[i].imag()};
            }
        }
        StretchEnvelope(timbre_);
        resampler_.Shift(s);
        for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * envelopeValues_[i], s[i].imag()};
    } else {
        resampler_.Shift(s);
    }
    // Brings the shifted magnitudes back to the energy measured before the shift: 4 before and 1
    // after give a gain of 2. An empty result is left alone, as the quotient would be infinite or
    // undefined.
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += s[i].real() * s[i].real();
        if (e != 0.0) {
            const double g = std::sqrt(normalizer_.energy / e);
            for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * g, s[i].imag()};
        }
    }
    phases_.Decode(s, resampler_.OutputBinsFilled());
}

} // namespace stftpitchshift
