#include "effects/fx/pitch/StftPitchShiftCore.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "engine/dsp/SpectralResampler.h"

namespace stftpitchshift {

namespace {

constexpr double kTwoPi = 6.283185307179586;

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
        w_[i] = std::polar(T(1), static_cast<T>(-kTwoPi * static_cast<double>(i) / static_cast<double>(m_)));
        const T c = static_cast<T>(std::cos(-kTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        const T s = static_cast<T>(std::sin(-kTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        a_[i] = Complex(T(0.5) + T(0.5) * s, T(-0.5) * c);
        b_[i] = Complex(T(0.5) - T(0.5) * s, T(0.5) * c);
        wConj_[i] = std::conj(w_[i]);
        aConj_[i] = std::conj(a_[i]);
        bConj_[i] = std::conj(b_[i]);
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m_) ++bits;
    for (std::size_t i = 0; i < m_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        bitReversal_[i] = r;
    }
}

template <typename T>
void CRFFT<T>::Transform(const Complex* in, Complex* out, const std::vector<Complex>& twiddles) noexcept {
    for (std::size_t i = 0; i < m_; ++i) out[bitReversal_[i]] = in[i];
    for (std::size_t length = 2; length <= m_; length *= 2) {
        const std::size_t half = length / 2, stride = m_ / length;
        for (std::size_t g = 0; g < m_; g += length)
            for (std::size_t k = 0; k < half; ++k) {
                const Complex v = Mul(out[g + k + half], twiddles[k * stride]);
                out[g + k + half] = out[g + k] - v;
                out[g + k] = out[g + k] + v;
            }
    }
}

template <typename T>
void CRFFT<T>::Forward(const T* frame, Complex* spectrum, std::size_t spectrumSize) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    // The frame read as M complex values x[2m] + i·x[2m+1].
    Transform(reinterpret_cast<const Complex*>(frame), z, w_);
    const T scale = T(1) / static_cast<T>(m_);
    const T nyquist = (z[0].real() - z[0].imag()) * scale;
    // The twist reads Z[k] and Z[M − k]; going in pairs keeps it in place-safe order.
    for (std::size_t k = 0; k < m_; ++k) {
        const Complex mirror = std::conj(z[(m_ - k) % m_]);
        spectrum[k] = (Mul(z[k], a_[k]) + Mul(mirror, b_[k])) * scale;
    }
    if (spectrumSize > m_) spectrum[m_] = Complex(nyquist, T(0));
}

template <typename T>
void CRFFT<T>::Inverse(const Complex* spectrum, std::size_t spectrumSize, T* frame) noexcept {
    if (m_ == 0) return;
    Complex* z = work_.data();
    for (std::size_t k = 0; k < m_; ++k) {
        const Complex mirror = k == 0 ? (spectrumSize > m_ ? spectrum[m_] : spectrum[0]) : spectrum[m_ - k];
        z[k] = Mul(spectrum[k], aConj_[k]) + Mul(std::conj(mirror), bConj_[k]);
    }
    Transform(z, reinterpret_cast<Complex*>(frame), wConj_);
}

template class CRFFT<float>;
template class CRFFT<double>;

void RFFT::Prepare(std::size_t n) {
    PlanDouble(n);
    PlanFloat(n);
}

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
    for (std::size_t i = 0; i < length; ++i) w[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(length));
    return w;
}

STFT::STFT(std::shared_ptr<FFT> fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop)
    : fft_(std::move(fft)), n_(analysisSize), s_(synthesisSize), hop_(std::max<std::size_t>(hop, 1)) {
    if (n_ < s_)
        throw std::runtime_error("Analysis window (" + std::to_string(n_) + ") must be greater" +
                                 " or equal to synthesis window (" + std::to_string(s_) + ")!");
    analysis_.assign(n_, 0.0);
    synthesis_.assign(n_, 0.0);
    if (n_ == s_) {
        // Equal sizes: one symmetric Hann for both, the delay is the whole frame.
        analysis_ = MakeHannWindow(n_);
        synthesis_ = analysis_;
        synthesisStart_ = 0;
    } else {
        // The analysis window rises over N − S taps and falls over the last S, so the
        // newest input weighs in early; the synthesis window is a Hann over the last N − S
        // taps, the span the output of one frame still has to cover.
        const std::size_t rise = n_ - s_;
        for (std::size_t k = 0; k < rise; ++k) {
            const double v = std::sin(std::numbers::pi * 0.5 * static_cast<double>(k) / static_cast<double>(rise));
            analysis_[k] = v * v;
        }
        for (std::size_t k = rise; k < n_; ++k) {
            const double v = std::cos(std::numbers::pi * 0.5 * static_cast<double>(k - rise) / static_cast<double>(s_));
            analysis_[k] = v * v;
        }
        synthesisStart_ = s_;
        const std::vector<double> hann = MakeHannWindow(n_ - s_);
        for (std::size_t k = synthesisStart_; k < n_; ++k) synthesis_[k] = hann[k - synthesisStart_];
    }
    double unity = 0.0;
    for (std::size_t k = 0; k < n_; ++k) unity += analysis_[k] * synthesis_[k];
    const double scale = unity > 0.0 ? static_cast<double>(hop_) / unity : 0.0;
    for (double& v : synthesis_) v *= scale;
    frame_.assign(n_, 0.0);
    spectrum_.assign(n_ / 2 + 1, std::complex<double>{});
}

void STFT::Analyse(const double* input, FrameCallback callback, void* context) noexcept {
    for (std::size_t k = 0; k < n_; ++k) frame_[k] = input[k] * analysis_[k];
    fft_->Forward(std::span<const double>(frame_), std::span<std::complex<double>>(spectrum_));
    if (callback) callback(context, std::span<std::complex<double>>(spectrum_));
    fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(frame_));
}

void STFT::ProcessFrame(const double* input, double* ring, std::size_t ringMask, std::size_t ringStart,
                        FrameCallback callback, void* context) noexcept {
    Analyse(input, callback, context);
    for (std::size_t k = synthesisStart_; k < n_; ++k) ring[(ringStart + k) & ringMask] += synthesis_[k] * frame_[k];
}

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
      phaseStep_(kTwoPi * static_cast<double>(hop) / static_cast<double>(frameSize)),
      lastPhase_(frameSize / 2 + 1, 0.0),
      accumulator_(frameSize / 2 + 1, 0.0) {}

void PhaseTracker::Clear() noexcept {
    std::fill(lastPhase_.begin(), lastPhase_.end(), 0.0);
    std::fill(accumulator_.begin(), accumulator_.end(), 0.0);
}

void PhaseTracker::Analyse(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), lastPhase_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = std::atan2(s[i].imag(), s[i].real());
        double d = phase - lastPhase_[i];
        lastPhase_[i] = phase;
        d -= static_cast<double>(i) * phaseStep_;
        d -= kTwoPi * std::floor(d * 0.15915494309189535 + 0.5);
        const double frequency = (d / phaseStep_ + static_cast<double>(i)) * frequencyStep_;
        s[i] = {std::sqrt(s[i].real() * s[i].real() + s[i].imag() * s[i].imag()), frequency};
    }
}

void PhaseTracker::Decode(std::span<std::complex<double>> s) noexcept {
    const std::size_t n = std::min(s.size(), accumulator_.size());
    for (std::size_t i = 0; i < n; ++i) {
        double a = accumulator_[i] + s[i].imag() / frequencyStep_ * phaseStep_;
        // Kept within one turn so the sum never loses precision over a long note.
        a -= kTwoPi * std::floor(a * 0.15915494309189535);
        accumulator_[i] = a;
        s[i] = {s[i].real() * std::cos(a), s[i].real() * std::sin(a)};
    }
}

SpectrumResampler::SpectrumResampler(std::size_t frameSize, double sampleRate)
    : bins_(frameSize / 2 + 1), nyquist_(sampleRate * 0.5) {}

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
    if (k == 0 || (k == 1 && factors_[0] == 1.0)) return;
    const std::size_t n = std::min(s.size(), bins_);
    for (std::size_t f = 0; f < k; ++f) {
        auto& b = buffers_[f];
        stftpitchshift::ResampleSpectrumLinear(factors_[f], std::span<const std::complex<double>>(s.data(), n),
                                               std::span<std::complex<double>>(b.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double frequency = b[i].imag() * factors_[f];
            b[i] = {frequency > 0.0 && frequency < nyquist_ ? b[i].real() : 0.0, frequency};
        }
    }
    if (k == 1) {
        std::copy(buffers_[0].begin(), buffers_[0].begin() + static_cast<std::ptrdiff_t>(n), s.begin());
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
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
    samples_ = static_cast<std::size_t>(seconds_ * sampleRate_);
}

void CepstralEnvelope::Lifter(std::span<double> v) noexcept {
    const std::size_t bins = std::min(v.size(), spectrum_.size());
    for (std::size_t i = 0; i < bins; ++i)
        spectrum_[i] = {v[i] > 0.0 && std::isfinite(v[i]) ? std::log10(v[i]) : -12.0, 0.0};
    fft_->Inverse(std::span<const std::complex<double>>(spectrum_), std::span<double>(cepstrum_));
    const std::size_t q = samples_;
    for (std::size_t i = 1; i < std::min(n_, q); ++i) cepstrum_[i] *= 2.0;
    for (std::size_t i = q + 1; i < n_; ++i) cepstrum_[i] = 0.0;
    fft_->Forward(std::span<const double>(cepstrum_), std::span<std::complex<double>>(spectrum_));
    for (std::size_t i = 0; i < bins; ++i) v[i] = std::pow(10.0, spectrum_[i].real());
}

FrameShifter::FrameShifter(std::shared_ptr<FFT> fft, std::size_t frameSize, std::size_t hop, double sampleRate)
    : phases_(frameSize, hop, sampleRate),
      resampler_(frameSize, sampleRate),
      envelope_(std::move(fft), frameSize, sampleRate),
      envelopeValues_(frameSize / 2 + 1, 0.0) {
    resampler_.SetFactors({1.0});
}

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
        for (std::size_t j = n; j-- > 0;) at(j);
    } else {
        for (std::size_t j = 0; j < count; ++j) at(j);
        for (std::size_t j = count; j < n; ++j) envelopeValues_[j] = 0.0;
    }
}

void FrameShifter::Process(std::span<std::complex<double>> s) noexcept {
    phases_.Analyse(s);
    const std::size_t n = std::min(s.size(), envelopeValues_.size());
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += s[i].real() * s[i].real();
        normalizer_.energy = e;
    }
    if (envelope_.QuefrencySeconds() != 0.0) {
        for (std::size_t i = 0; i < n; ++i) envelopeValues_[i] = s[i].real();
        envelope_.Lifter(std::span<double>(envelopeValues_.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double e = envelopeValues_[i];
            if (!std::isnormal(e)) {
                envelopeValues_[i] = 0.0;
                s[i] = {0.0, s[i].imag()};
            } else {
                s[i] = {s[i].real() / e, s[i].imag()};
            }
        }
        StretchEnvelope(timbre_);
        resampler_.Shift(s);
        for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * envelopeValues_[i], s[i].imag()};
    } else {
        resampler_.Shift(s);
    }
    if (normalize_) {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) e += s[i].real() * s[i].real();
        if (e != 0.0) {
            const double g = std::sqrt(normalizer_.energy / e);
            for (std::size_t i = 0; i < n; ++i) s[i] = {s[i].real() * g, s[i].imag()};
        }
    }
    phases_.Decode(s);
}

} // namespace stftpitchshift
