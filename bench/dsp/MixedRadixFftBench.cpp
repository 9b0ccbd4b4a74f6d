// The pitch engine's complex transform (MixedRadixFft) with its portable stage kernels
// (wide 0) and its AVX2/FMA ones (wide 1), at the sizes the engine's frames use
// (N/2 of 1536, 2560, 4096, and 3840 as a pure 2·3·5 size).
//
// Counters: madds_per_sample is the plan's float arithmetic per complex value, counting
// each add, multiply or fused multiply-add as one slot (butterflies plus twiddle
// products); floor_ratio is the CPU time against those slots at the core's float FMA peak
// (peak_gmadds, measured on the same core in CPU time: two 8-wide FMA ports when the core
// is not shared). A ratio of 1 would be every slot an 8-wide operation with no load,
// store or shuffle; the portable kernels cannot go below 8.

#include "engine/dsp/MixedRadixFft.h"
#include "platform/CpuFeatures.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Vector-slot operations per output of one radix-R point with its twiddle: adds, and
// products fused with an add where the algebra allows (a twiddle product is two
// multiplies and two fused multiply-adds).
double OpsPerPoint(int r) {
    switch (r) {
    case 2: return (4.0 + 4.0 * 1) / 2.0;
    case 3: return (14.0 + 4.0 * 2) / 3.0;
    case 4: return (16.0 + 4.0 * 3) / 4.0;
    case 5: return (36.0 + 4.0 * 4) / 5.0;
    default: return 4.0 * r + 4.0 * (r - 1) / r; // R complex fused products per output
    }
}

double MaddsPerSample(const tonewell::MixedRadixFft& fft) {
    double ops = 0.0;
    for (const int r : fft.Radices()) ops += OpsPerPoint(r);
    return ops;
}

// Twelve independent chains in named registers (an array would live on the stack and
// time the store forwarding instead): 96 float multiply-adds per iteration.
__attribute__((target("avx2,fma"), noinline)) float FmaBurst(long iterations) {
    __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(0.1f), a2 = _mm256_set1_ps(0.2f), a3 = _mm256_set1_ps(0.3f),
           a4 = _mm256_set1_ps(0.4f), a5 = _mm256_set1_ps(0.5f), a6 = _mm256_set1_ps(0.6f), a7 = _mm256_set1_ps(0.7f),
           a8 = _mm256_set1_ps(0.8f), a9 = _mm256_set1_ps(0.9f), a10 = _mm256_set1_ps(1.0f), a11 = _mm256_set1_ps(1.1f);
    const __m256 m = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.0001f);
    for (long k = 0; k < iterations; ++k) {
        a0 = _mm256_fmadd_ps(a0, m, b);
        a1 = _mm256_fmadd_ps(a1, m, b);
        a2 = _mm256_fmadd_ps(a2, m, b);
        a3 = _mm256_fmadd_ps(a3, m, b);
        a4 = _mm256_fmadd_ps(a4, m, b);
        a5 = _mm256_fmadd_ps(a5, m, b);
        a6 = _mm256_fmadd_ps(a6, m, b);
        a7 = _mm256_fmadd_ps(a7, m, b);
        a8 = _mm256_fmadd_ps(a8, m, b);
        a9 = _mm256_fmadd_ps(a9, m, b);
        a10 = _mm256_fmadd_ps(a10, m, b);
        a11 = _mm256_fmadd_ps(a11, m, b);
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                   _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)),
                                                 _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11))));
    return _mm256_cvtss_f32(s);
}

// CPU time of this thread, as the benchmark's own CPU column counts it.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Float multiply-adds per second at the 8-wide peak, best of a few bursts.
double FmaPeak() {
    static double peak = 0.0;
    if (peak > 0.0 || !tonewell::platform::CpuHasAvx2Fma()) return peak > 0.0 ? peak : 1.0;
    const long iterations = 400'000;
    for (int r = 0; r < 12; ++r) {
        const double t0 = ThreadSeconds();
        benchmark::DoNotOptimize(FmaBurst(iterations));
        const double s = ThreadSeconds() - t0;
        peak = std::max(peak, 96.0 * iterations / s);
    }
    return peak;
}

void BM_MixedRadixFft(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool wide = state.range(1) != 0;
    if (wide && !tonewell::platform::CpuHasAvx2Fma()) {
        state.SkipWithError("no AVX2/FMA");
        return;
    }
    const double peak = FmaPeak();
    tonewell::platform::ForceScalarKernels(!wide);
    tonewell::MixedRadixFft fft(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> sourceRe(n), sourceIm(n), re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
        sourceRe[i] = dist(rng);
        sourceIm[i] = dist(rng);
    }
    for (auto _ : state) {
        // A fresh frame each time, as the engine transforms one; the copy is not counted.
        std::copy(sourceRe.begin(), sourceRe.end(), re.begin());
        std::copy(sourceIm.begin(), sourceIm.end(), im.begin());
        fft.Forward(re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
    }
    tonewell::platform::ForceScalarKernels(false);
    const double samples = static_cast<double>(n);
    const double madds = MaddsPerSample(fft);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples));
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["madds_per_sample"] = madds;
    state.counters["peak_gmadds"] = peak * 1e-9;
    state.counters["floor_ratio"] = benchmark::Counter(
        samples * madds / peak, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixedRadixFft)
    ->ArgNames({"n", "wide"})
    ->ArgsProduct({{768, 1280, 1920, 2048, 3840}, {0, 1}});

} // namespace
