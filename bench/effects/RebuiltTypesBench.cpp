// The five types whose hot loops run over whole blocks and vector lanes ("after" that work),
// each at its defaults (every parameter at its table default), 48 kHz stereo in 128-sample
// blocks, playing two guitar parts (bench/support/GuitarBlocks.h): "plucked", the one
// EffectTypesBench plays (a plucked note every half second across the neck, peaks about
// −12 dBFS, both channels alike), and "held", the same notes over a chord that sustains at
// −12 dBFS, the left channel 0.8 of the right. The held part is what a player with a drive
// on meets: no chunk is silent, so no pedal answers from its resting values, and the
// clippers and rails work all the time. percentOfCore is the mean block's processor time
// (the thread's own clock) as a share of the 2.67 ms a block lasts.
//
// Before that work, the per-sample, per-line code ran here beside the shipped one; it is no
// longer kept (the drive and reverb suites hold the shipped code to its frozen outputs). Its
// last run, one run of this benchmark (plucked part) on a 15-core AMD EPYC virtual machine
// shared with other builds (load average about 5), --benchmark_min_time=0.5, percentOfCore
// before -> after (ratioToFloor before -> after):
//   fuzz            5.25 -> 1.99   (7.0 -> 2.7)
//   distortion      3.92 -> 1.76   (9.2 -> 4.1)
//   overdrive       2.05 -> 0.91   (7.0 -> 3.1)
//   reverb_spring   2.19 -> 1.60   (13.1 -> 9.6)
//   reverb_verbal   3.10 -> 1.84   (16.1 -> 9.5)
// The drive pedals' second round (the op-amp stage four samples at a time from its matrices,
// the Fuzz Face loop with both channels in one vector), the old and new binaries back to
// back on one pinned core of the same machine (load 11-14), plucked / held percentOfCore,
// before -> after: fuzz 2.02 / 2.04 -> 1.22 / 1.22, distortion 1.75 / 1.77 -> 0.83 / 0.86,
// overdrive 0.88 / 0.88 -> 0.53 / 0.53 (held ratioToFloor 2.73 -> 1.80, 4.07 -> 2.40,
// 2.86 -> 2.03; the floor's shaper price comes from the block clipper, which got faster too).
//
// The floor is the arithmetic each type cannot do without, per stereo frame:
//   macs    multiplications of its linear filters, glides and mixes (a one-pole 1, a
//           biquad 5, an all-pass section 1, an interpolated read of two points 1, of four
//           points 6; identity sections at the defaults not counted);
//   shapers waveshaper evaluations (an antiderivative-anti-aliased clipper sample, a soft
//           clip).
// floorPercent prices them at this machine's best rates, measured once per run: a
// multiply-add in full vector lanes (four doubles for the drive pedals, eight floats for
// the reverbs) and a waveshaper in the block kernels, each the best of five tries;
// ratioToFloor = percentOfCore / floorPercent. The floor is the same for both parts.
//
// Floors at the defaults, per stereo frame (2 channels):
//   fuzz (Fuzz Face, 8x): 250 macs = 2 × (2 input filters + 8 × 7 (two high-passes, the
//     feedback, two stage gains, the stage low-pass, the feedback low-pass) + 60 halfband
//     sections + 6 tone/output + 1 mix); 32 shapers (2 stages × 8, half arctangent).
//   distortion (RAT, 8x): 320 macs = 2 × (1 + 8 × 11 (op-amp 10, post low-pass 1) + 60 +
//     10 (tone, Butterworth low-pass, DC, make-up) + 1); 32 shapers (rail and clipper × 8).
//   overdrive (TS-808, 8x): 262 macs = 2 × (1 + 8 × 8 (op-amp 6, blend 2) + 60 + 5 + 1);
//     16 shapers.
//   reverb_spring: 300 macs (input 3, dispersion 12 × 3, six lines × (read, damping,
//     high-pass, 16 chirp stages × 2), feeds 18, resonators 20, tone and mix 6, glides 6);
//     8 shapers (2 input, 6 line drives).
//   reverb_verbal (Hall): 590 macs (pre-delay reads 12, 16 early taps × 2 × 2, diffuser
//     4 × 2 × 3, sixteen lines × 24 (glides 4, modulation 6, read 6, bands 2, gains 6),
//     output mix 32, writes 32, output sections 30, gains 12); no shapers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bench/support/BlockClock.h"
#include "bench/support/GuitarBlocks.h"
#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/DriveKernels.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "effects/fx/reverb/ReverbLanes.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "platform/CpuFeatures.h"

namespace tonewell {
namespace {

constexpr double kRate = bench::kGuitarRate;
constexpr int kBlock = 128;

// ---- the machine's best rates ----------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) double MacNsWide(bool floats) {
    constexpr int kRounds = 2000000;
    const std::int64_t t0 = bench::ThreadCpuNs();
    double sink = 0.0;
    if (floats) {
        __m256 acc[8];
        for (int k = 0; k < 8; ++k) acc[k] = _mm256_set1_ps(0.001f * static_cast<float>(k));
        const __m256 m = _mm256_set1_ps(0.999f), a = _mm256_set1_ps(0.0001f);
        for (int r = 0; r < kRounds; ++r)
            for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_ps(acc[k], m, a);
        for (int k = 0; k < 8; ++k) sink += _mm256_cvtss_f32(acc[k]);
    } else {
        __m256d acc[8];
        for (int k = 0; k < 8; ++k) acc[k] = _mm256_set1_pd(0.001 * k);
        const __m256d m = _mm256_set1_pd(0.999), a = _mm256_set1_pd(0.0001);
        for (int r = 0; r < kRounds; ++r)
            for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_pd(acc[k], m, a);
        for (int k = 0; k < 8; ++k) sink += _mm256_cvtsd_f64(acc[k]);
    }
    benchmark::DoNotOptimize(sink);
    const double lanes = floats ? 8.0 : 4.0;
    return static_cast<double>(bench::ThreadCpuNs() - t0) / (kRounds * 8.0 * lanes);
}
#endif

double MacNsPortable(bool floats) {
    constexpr int kRounds = 4000000;
    const std::int64_t t0 = bench::ThreadCpuNs();
    double acc[8];
    for (int k = 0; k < 8; ++k) acc[k] = 0.001 * k;
    for (int r = 0; r < kRounds; ++r)
        for (int k = 0; k < 8; ++k) acc[k] = acc[k] * 0.999 + 0.0001;
    benchmark::DoNotOptimize(acc);
    (void)floats;
    return static_cast<double>(bench::ThreadCpuNs() - t0) / (kRounds * 8.0);
}

double MacNs(bool floats) {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return MacNsWide(floats);
#endif
    return MacNsPortable(floats);
}

// One clipper sample of the block kernel, on a block that swings across both sides.
double ShaperNs(drive::ClipperShape shape) {
    drive::ClipperRecord r{0.6, 0.6, shape, shape};
    drive::AdaaClipper state;
    double block[drive::kMaxKernelBlock];
    constexpr int kRounds = 20000;
    const std::int64_t t0 = bench::ThreadCpuNs();
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < drive::kMaxKernelBlock; ++i) block[i] = 3.0 * std::sin(0.05 * (i + round));
        drive::ClipBlock(r, state, block, drive::kMaxKernelBlock, 1.0, 0.0);
        benchmark::DoNotOptimize(block);
    }
    const double fill = static_cast<double>(bench::ThreadCpuNs() - t0);
    const std::int64_t t1 = bench::ThreadCpuNs();
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < drive::kMaxKernelBlock; ++i) block[i] = 3.0 * std::sin(0.05 * (i + round));
        benchmark::DoNotOptimize(block);
    }
    const double fillOnly = static_cast<double>(bench::ThreadCpuNs() - t1);
    return std::max(0.0, fill - fillOnly) / (kRounds * static_cast<double>(drive::kMaxKernelBlock));
}

// One soft clip lane of the reverbs' line kernel.
double SoftClipNs() {
    alignas(32) float lanes[kReverbLanes];
    constexpr int kRounds = 2000000;
    for (int l = 0; l < kReverbLanes; ++l) lanes[l] = 0.1f * static_cast<float>(l);
    const std::int64_t t0 = bench::ThreadCpuNs();
    for (int round = 0; round < kRounds; ++round) {
        DriveLines(lanes, 1.3f);
        benchmark::DoNotOptimize(lanes);
    }
    return static_cast<double>(bench::ThreadCpuNs() - t0) / (kRounds * static_cast<double>(kReverbLanes));
}

struct Rates {
    double macDouble, macFloat, algebraic, arctangent, hard, softClip;
};

// The best of five tries of each: a shared machine only ever makes a rate look slower.
template <class F>
double Best(F measure) {
    double best = measure();
    for (int i = 1; i < 5; ++i) best = std::min(best, measure());
    return best;
}

const Rates& MachineRates() {
    static const Rates rates{Best([] { return MacNs(false); }),
                             Best([] { return MacNs(true); }),
                             Best([] { return ShaperNs(drive::ClipperShape::Algebraic); }),
                             Best([] { return ShaperNs(drive::ClipperShape::Arctangent); }),
                             Best([] { return ShaperNs(drive::ClipperShape::Hard); }),
                             Best([] { return SoftClipNs(); })};
    return rates;
}

// ---- the types -------------------------------------------------------------------------

struct Floor {
    double macs;
    double shapers;
    double ns; // at the machine's rates
};

Floor FloorOf(const std::string& type) {
    const Rates& r = MachineRates();
    if (type == "fuzz") return {250, 32, 250 * r.macDouble + 16 * r.algebraic + 16 * r.arctangent};
    if (type == "distortion") return {320, 32, 320 * r.macDouble + 16 * r.algebraic + 16 * r.hard};
    if (type == "overdrive") return {262, 16, 262 * r.macDouble + 16 * r.algebraic};
    if (type == "reverb_spring") return {300, 8, 300 * r.macFloat + 8 * r.softClip};
    return {590, 0, 590 * r.macFloat};
}

std::unique_ptr<EffectProcessor> Make(const std::string& type) {
    if (type == "fuzz") return std::make_unique<FuzzEffect>();
    if (type == "distortion") return std::make_unique<DistortionEffect>();
    if (type == "overdrive") return std::make_unique<OverdriveEffect>();
    if (type == "reverb_spring") return std::make_unique<SpringReverbEffect>();
    return std::make_unique<VerbalEffect>();
}

void BM_Rebuilt(benchmark::State& state, const std::string& type, bench::GuitarPart part) {
    std::unique_ptr<EffectProcessor> fx = Make(type);
    fx->Prepare(kRate, kBlock);
    bench::GuitarBlocks guitar(*fx, kBlock, part);
    guitar.Settle();
    double total = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        total += guitar.Next();
        ++blocks;
    }
    const double mean = total / static_cast<double>(std::max<std::int64_t>(blocks, 1));
    const Floor floor = FloorOf(type);
    const double percent = bench::PercentOfCore(mean, kBlock, kRate);
    const double floorPercent = bench::PercentOfCore(floor.ns * kBlock, kBlock, kRate);
    state.counters["percentOfCore"] = percent;
    state.counters["floorMacs"] = floor.macs;
    state.counters["floorShapers"] = floor.shapers;
    state.counters["floorPercent"] = floorPercent;
    state.counters["ratioToFloor"] = floorPercent > 0.0 ? percent / floorPercent : 0.0;
}

// Named as when the code before ran beside them, so figures can be set against the notes:
// the plucked part BM_Rebuilt/fuzz/after, the held one BM_Rebuilt/fuzz/held/after.
const bool kRegistered = [] {
    for (const char* type : {"fuzz", "distortion", "overdrive", "reverb_spring", "reverb_verbal"})
        for (const bench::GuitarPart part : {bench::GuitarPart::Plucked, bench::GuitarPart::HeldChord}) {
            const std::string name = std::string("BM_Rebuilt/") + type +
                                     (part == bench::GuitarPart::HeldChord ? "/held" : "") + "/after";
            benchmark::RegisterBenchmark(name.c_str(), BM_Rebuilt, std::string(type), part);
        }
    return true;
}();

} // namespace
} // namespace tonewell
