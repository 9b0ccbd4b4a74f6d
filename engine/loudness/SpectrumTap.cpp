/*
 * Turns the newest samples of a mono ring into smoothed band levels. Push fills the ring and
 * publishes a count; Read loads the count, has Analyse compute new target levels if it has moved,
 * and then eases the displayed levels toward the targets by the time elapsed. Configure must run
 * before Analyse, since it builds the transform, the window and the band table for the current
 * rate, and Read sees to that. Reset only moves the starting marks and clears the targets, so the
 * buffers survive it.
 */
#include "engine/loudness/SpectrumTap.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

namespace {

constexpr double kSpectrumPi = 3.14159265358979323846;
constexpr std::int64_t kIdleNs = 300'000'000; // 0.3 s without audio clears the targets
// Band edges half a band either side of the centre: 20 * 1000^(-+1/254) Hz.
constexpr double kLowEdgeHz = 19.46341182914469;
constexpr double kHighEdgeHz = 20.55138140791104;

} // namespace

SpectrumTap::SpectrumTap() {
    targetDb.fill(kFloorDb);
    displayDb.fill(kFloorDb);
}

void SpectrumTap::Push(const float* left, const float* right, int n) noexcept {
    if (left == nullptr || n <= 0) {
        return;
    }
    std::uint64_t count = static_cast<std::uint64_t>(n);
    std::uint64_t skip = 0;
    if (count > kRingSamples) {
        skip = count - kRingSamples;
        count = kRingSamples;
    }
    const std::uint64_t w = writeCount.load(std::memory_order_relaxed);
    if (right != nullptr) {
        for (std::uint64_t i = 0; i < count; ++i) {
            ring.Store(w + i, (left[skip + i] + right[skip + i]) * 0.5f);
        }
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            ring.Store(w + i, left[skip + i]);
        }
    }
    writeCount.store(w + count, std::memory_order_release);
}

// resetCount marks the oldest sample a later frame may use. displayDb is left alone because
// clearing started makes the next Read overwrite it with the targets.
void SpectrumTap::Reset() noexcept {
    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    resetCount = w;
    analyzedCount = w;
    lastDataTime = 0;
    started = false;
    targetDb.fill(kFloorDb);
}

void SpectrumTap::Configure(double rate) {
    // Kept as given, not as the 48000 fallback, so that Read finds an unusable rate such as 0
    // unchanged next time and does not configure again.
    sampleRate = rate;
    const double fs = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;

    int size = 2048;
    // Doubles until a bin is at most 6 Hz wide or the size reaches 16384: 48000 Hz asks for 8000
    // and gets 8192, 96000 Hz asks for 16000 and gets 16384.
    while (size < fs / 6.0 && size < 16384) {
        size *= 2;
    }
    if (size != fftSize || !plan) {
        fftSize = size;
        plan = std::make_unique<Fft>(static_cast<std::uint64_t>(size));
        window.resize(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            window[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kSpectrumPi * i / static_cast<double>(size)));
        }
        input.assign(static_cast<std::size_t>(size), Fft::Complex{});
        output.assign(static_cast<std::size_t>(size), Fft::Complex{});
        power.assign(static_cast<std::size_t>(size / 2), 0.0f);
    }

    const double t = static_cast<double>(fftSize) / fs;
    const int half = fftSize / 2;
    for (int h = 0; h < kBandCount; ++h) {
        const double e = std::pow(1000.0, h / 127.0);
        const double fc = 20.0 * e;
        Band& band = bands[static_cast<std::size_t>(h)];
        band.inactive = fc >= 0.49 * fs;
        // The upper edge of one band is the lower edge of the next, and taking ceil(low) to
        // ceil(high) - 1 gives a bin to one band only. Narrow low bands can end up empty: at 48000
        // Hz and size 8192, band 0 spans 3.32 to 3.51 bins, so lowBin is 4 and highBin 3. Analyse
        // detects this order and interpolates at centerBin, here 3.41. Bin 0 (DC) is kept out of
        // the ranges.
        band.lowBin = std::max(1, static_cast<int>(std::ceil(e * kLowEdgeHz * t)));
        band.highBin = std::min(static_cast<int>(std::ceil(e * kHighEdgeHz * t)), half) - 1;
        // The limit of half - 2 keeps the upper neighbour read by the interpolation inside power,
        // which has half entries.
        band.centerBin = std::clamp(fc * t, 0.0, static_cast<double>(half - 2));
        // e * 0.02 is the centre in kHz, so 2 kHz gets +3 dB and 20 Hz about -16.9 dB.
        band.tiltDb = static_cast<float>(3.0 * std::log2(e * 0.02));
    }
}

void SpectrumTap::Analyse(std::uint64_t w) {
    const std::uint64_t n = static_cast<std::uint64_t>(fftSize);
    const std::uint64_t available = w - resetCount;
    // Samples from before the reset are replaced by zeros at the front of the frame. With
    // resetCount 0, w 1000 and n 8192, the first 7192 inputs are 0 and start + 7192 wraps back to
    // index 0.
    const std::uint64_t missing = available < n ? n - available : 0;
    const std::uint64_t start = w - n; // may wrap below 0 only for the missing part
    for (std::uint64_t i = 0; i < n; ++i) {
        const float x = i < missing ? 0.0f : ring.Load(start + i);
        input[i] = Fft::Complex(x * window[i], 0.0f);
    }
    plan->Transform(output.data(), input.data());

    // The Hann window averages 0.5, so in an unscaled transform a full-scale sine centred on a bin
    // has magnitude n / 4. This factor brings its power to 1, which is 0 dB before the tilt.
    const double scale = (4.0 / static_cast<double>(n)) * (4.0 / static_cast<double>(n));
    for (std::uint64_t k = 0; k < n / 2; ++k) {
        const double re = output[k].real();
        const double im = output[k].imag();
        power[k] = static_cast<float>((re * re + im * im) * scale);
    }

    for (int h = 0; h < kBandCount; ++h) {
        const Band& band = bands[static_cast<std::size_t>(h)];
        float level = kFloorDb;
        if (!band.inactive) {
            double value = 0.0;
            if (band.lowBin > band.highBin) {
                const int i0 = static_cast<int>(std::floor(band.centerBin));
                const double frac = band.centerBin - i0;
                value = power[static_cast<std::size_t>(i0)] * (1.0 - frac) +
                        power[static_cast<std::size_t>(i0 + 1)] * frac;
            } else {
                // The strongest bin stands for the band, not the sum, so wide high bands do not
                // read higher just for holding more bins.
                for (int k = band.lowBin; k <= band.highBin; ++k) {
                    value = std::max(value, static_cast<double>(power[static_cast<std::size_t>(k)]));
                }
            }
            const double db = 10.0 * std::log10(std::max(value, 1e-12)) + band.tiltDb;
            level = std::isfinite(db) ? static_cast<float>(std::clamp(db, -96.0, 0.0)) : kFloorDb;
        }
        targetDb[static_cast<std::size_t>(h)] = level;
    }
}

void SpectrumTap::Read(double rate, float* out, std::int64_t nowNs) {
    if (!plan || rate != sampleRate) {
        Configure(rate);
    }

    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    if (w != analyzedCount && w > resetCount) {
        analyzedCount = w;
        lastDataTime = nowNs;
        Analyse(w);
    } else if (nowNs - lastDataTime > kIdleNs) {
        targetDb.fill(kFloorDb);
    }

    if (started) {
        const double dt = std::clamp(static_cast<double>(nowNs - lastReadTime) * 1e-9, 0.0, 1.0);
        // The exponential form makes the smoothing depend on elapsed time, not on how often Read
        // is called. The time constants are 20 ms up and 300 ms down: after 20 ms a rising level
        // has covered about 63% of the distance, a falling one about 6%.
        const double attack = 1.0 - std::exp(-50.0 * dt);
        const double release = 1.0 - std::exp(-dt * 10.0 / 3.0);
        for (int h = 0; h < kBandCount; ++h) {
            float& shown = displayDb[static_cast<std::size_t>(h)];
            const float target = targetDb[static_cast<std::size_t>(h)];
            const double k = target > shown ? attack : release;
            shown = static_cast<float>(shown + (target - shown) * k);
        }
    } else {
        displayDb = targetDb;
        started = true;
    }

    lastReadTime = nowNs;
    if (out != nullptr) {
        std::copy(displayDb.begin(), displayDb.end(), out);
    }
}

} // namespace tonewell
