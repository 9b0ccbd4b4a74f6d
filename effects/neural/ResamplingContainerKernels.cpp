// Per-sample stage kernels of ResamplingContainer. Half-band stages compute in single
// precision whatever their input and output types; section cascades, the fused
// decimation, the model-rate FIR and whole-factor decimation compute in double.

#include "effects/neural/ResamplingContainer.h"

#include "platform/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tonewell {

namespace {

// Shifts a history of h samples left by n and appends src[0..n) (n < h), or keeps the
// last h of src when n >= h.
template <typename T, typename S>
void UpdateHistory(T* history, std::size_t h, const S* src, std::size_t n) {
    // A one-tap filter has h = 0 and carries nothing from block to block.
    if (h == 0)
        return;
    // The block alone refills the history, so the old samples no longer matter: with h = 4 and n =
    // 6 it takes src[2..5].
    if (n >= h) {
        for (std::size_t i = 0; i < h; ++i)
            history[i] = static_cast<T>(src[n - h + i]);
        return;
    }
    // Source and destination overlap, hence memmove. With h = 4 and n = 1, three samples move down
    // one place and the new one lands in history[3].
    std::memmove(history, history + n, (h - n) * sizeof(T));
    for (std::size_t i = 0; i < n; ++i)
        history[h - n + i] = static_cast<T>(src[i]);
}

// y[i] = sum over j of taps[j] * x[i - j], x[i] = work[n - 1 + i], summed in j order.
void RunFirPortable(const double* taps, std::size_t n, const double* work, int count, double* y) noexcept {
    // x[0] is the block's first sample and the n - 1 samples before it are history, so the oldest
    // read, x[0 - (n - 1)], is work[0]. This needs n >= 1 and work holding n - 1 + count samples.
    const double* x = work + (n - 1);
    for (int i = 0; i < count; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            acc += taps[j] * x[i - static_cast<std::ptrdiff_t>(j)];
        y[i] = acc;
    }
}

// The same sums for sixteen (then four) outputs at once, one per lane. Each lane adds in the
// portable order with its multiply and add rounded apart (no fused multiply-add in this
// target), so the bits are the portable form's.
__attribute__((target("avx2"))) void RunFirAvx2(const double* taps, std::size_t n, const double* work, int count,
                                                double* y) noexcept {
    const double* x = work + (n - 1);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t j = 0; j < n; ++j) {
            const __m256d c = _mm256_broadcast_sd(taps + j);
            // As j grows the window slides back one sample, so lane k of a0 reads x[i + k - j],
            // just what the portable loop reads for output i + k. The start moves by a single
            // double, which is why the loads must be unaligned ones.
            const double* p = x + i - static_cast<std::ptrdiff_t>(j);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(c, _mm256_loadu_pd(p)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(c, _mm256_loadu_pd(p + 4)));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(c, _mm256_loadu_pd(p + 8)));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(c, _mm256_loadu_pd(p + 12)));
        }
        _mm256_storeu_pd(y + i, a0);
        _mm256_storeu_pd(y + i + 4, a1);
        _mm256_storeu_pd(y + i + 8, a2);
        _mm256_storeu_pd(y + i + 12, a3);
    }
    for (; i + 4 <= count; i += 4) {
        __m256d a = _mm256_setzero_pd();
        for (std::size_t j = 0; j < n; ++j)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(taps + j),
                                               _mm256_loadu_pd(x + i - static_cast<std::ptrdiff_t>(j))));
        _mm256_storeu_pd(y + i, a);
    }
    // Up to three outputs are left over. Moving work and y on by the same i keeps each output
    // lined up with its own samples; when count - i is 0 nothing is written.
    RunFirPortable(taps, n, work + i, count - i, y + i);
}

// One output of a sparse half-band stage: the sum over k of val[k] times the sample at
// i - pos[k], read from the history before the block (zero-stuffed: odd samples are the
// stuffed zeros, even ones x[idx / 2]). One body for both forms: inlined into the FMA form,
// its fma calls become instructions (the same bits as the library's).
template <bool ZeroStuffed, typename In>
__attribute__((always_inline)) inline float SparseSum(const std::int64_t* pos, const float* val, std::size_t k_n,
                                                      std::int64_t i, const In* x, const float* history,
                                                      std::int64_t h) noexcept {
    float acc = 0.0f;
    for (std::size_t k = 0; k < k_n; ++k) {
        // A negative idx reaches into the history, where -1 is the newest entry and -h the oldest,
        // so no position may exceed h. In the zero-stuffed case i = 5 with position 1 gives idx 4
        // and reads x[2], while position 2 gives idx 3, a stuffed zero.
        const std::int64_t idx = i - pos[k];
        float z;
        if (idx < 0)
            z = history[h + idx];
        else if constexpr (ZeroStuffed)
            z = (idx & 1) ? 0.0f : static_cast<float>(x[idx >> 1]);
        else
            z = static_cast<float>(x[idx]);
        // The fused form rounds once per term. Splitting it into a multiply and an add in one of
        // the two wrappers would make results depend on the processor.
        acc = std::fma(val[k], z, acc);
    }
    return acc;
}

// Gives the shared body an address without asking for special instructions, so it can run on a
// processor that lacks AVX2 or FMA.
template <bool ZeroStuffed, typename In>
float SparseSumPortable(const std::int64_t* pos, const float* val, std::size_t k_n, std::int64_t i, const In* x,
                        const float* history, std::int64_t h) noexcept {
    return SparseSum<ZeroStuffed>(pos, val, k_n, i, x, history, h);
}

// The target attribute covers this function alone, so the body has to be inlined here to use the
// instructions. Call it only after the processor check in PickSparseSum.
template <bool ZeroStuffed, typename In>
__attribute__((target("avx2,fma"))) float SparseSumFma(const std::int64_t* pos, const float* val, std::size_t k_n,
                                                       std::int64_t i, const In* x, const float* history,
                                                       std::int64_t h) noexcept {
    return SparseSum<ZeroStuffed>(pos, val, k_n, i, x, history, h);
}

// Both wrappers share one signature, so a stage asks for the processor's features once per block
// and then calls through the pointer for each output.
template <bool ZeroStuffed, typename In>
auto PickSparseSum() noexcept {
    return platform::UseAvx2Fma() ? &SparseSumFma<ZeroStuffed, In> : &SparseSumPortable<ZeroStuffed, In>;
}

} // namespace

// Doubles the rate by putting a zero after each input sample and filtering the result. A stage
// with a reversed tap list takes the dense path through a work buffer; the others sum just the
// listed taps straight from x. The sparse path still reads x after writing y, so the two must not
// share memory.
template <typename In, typename Out>
int ResamplingContainer::FirHalfBandInterpolateStage(int s, In** input, int count, Out** output,
                                                      int capacity) noexcept {
    const In* x = input[0];
    Out* y = output[0];
    // Capacity may cut the block short, and a negative capacity or count gives 0 outputs. The
    // history below advances by n, the samples really produced.
    const int n = std::max(0, std::min(2 * count, capacity));
    const std::vector<float>& taps = upTaps_[s];
    const std::size_t taps_n = taps.size();
    if (taps_n == 0)
        return 0;
    const std::size_t h = taps_n - 1;
    // All stages keep their histories in one array, each from its own offset and h samples long.
    float* history = upHistory_.data() + upHistoryOffset_[s];
    const std::vector<float>& reversed = upTapsReversed_[s];
    if (!reversed.empty()) {
        float* work = upWork_[s].data();
        std::memcpy(work, history, h * sizeof(float));
        // The work buffer must hold h + n samples. Odd places get the stuffed zeros: x = {a, b}
        // becomes a, 0, b, 0.
        for (int j = 0; j < n; ++j)
            work[h + j] = (j & 1) ? 0.0f : static_cast<float>(x[j >> 1]);
        // The window starting at work + j ends on work[h + j], the newest sample, which meets the
        // last reversed tap, that is taps[0]. The factor 2 makes up for the level lost to the
        // stuffed zeros.
        for (int j = 0; j < n; ++j)
            y[j] = static_cast<Out>(2.0f * DotProduct(work + j, reversed.data(), taps_n));
        // The h samples ending at the block's last one become the history. Since work begins with
        // the old history, this also holds when n < h.
        std::memcpy(history, work + n, h * sizeof(float));
        return n;
    }
    const auto sum = PickSparseSum<true, In>();
    for (int j = 0; j < n; ++j) {
        // Output j meets real samples only at tap positions of its own parity, as j - pos must be
        // even; the others fall on stuffed zeros. Hence one position list per parity.
        const int parity = j & 1;
        const float acc = sum(upPhasePositions_[parity][s].data(), upPhaseValues_[parity][s].data(),
                              upPhasePositions_[parity][s].size(), j, x, history, static_cast<std::int64_t>(h));
        y[j] = static_cast<Out>(2.0f * acc);
    }
    // New history: the last h zero-stuffed samples of this block (shifted in when short).
    if (static_cast<std::size_t>(n) >= h) {
        // The history holds stuffed samples, zeros included, because SparseSum indexes it at the
        // doubled rate. With h = 4 and n = 6, j runs from 2 to 5 and stores x[1], 0, x[2], 0.
        for (std::size_t i = 0; i < h; ++i) {
            const std::size_t j = n - h + i;
            history[i] = (j & 1) ? 0.0f : static_cast<float>(x[j >> 1]);
        }
    } else {
        std::memmove(history, history + n, (h - n) * sizeof(float));
        for (int j = 0; j < n; ++j)
            history[h - n + j] = (j & 1) ? 0.0f : static_cast<float>(x[j >> 1]);
    }
    return n;
}

// Filters and keeps every second sample. An inner stage writes from index 0 and returns what it
// wrote in this call; the last stage appends at outputCount_ and returns that running total. On
// the sparse path x is read again after y is written, so they must not overlap.
template <typename In, typename Out>
int ResamplingContainer::FirHalfBandDecimateStage(int s, In** input, int count, Out** output, int capacity,
                                                   bool lastStage) noexcept {
    const In* x = input[0];
    Out* y = output ? output[0] : nullptr;
    const std::vector<float>& taps = downTaps_[s];
    const std::size_t taps_n = taps.size();
    if (taps_n == 0 || count <= 0)
        return lastStage ? static_cast<int>(outputCount_) : 0;
    const std::size_t h = taps_n - 1;
    float* history = downHistory_.data() + downHistoryOffset_[s];
    const std::vector<float>& reversed = downTapsReversed_[s];
    float* work = reversed.empty() ? nullptr : downWork_[s].data();
    // The whole block is copied behind the history before any output is written, so each dot
    // product runs over one contiguous window.
    if (work) {
        std::memcpy(work, history, h * sizeof(float));
        for (int i = 0; i < count; ++i)
            work[h + i] = static_cast<float>(x[i]);
    }
    int written = 0;
    const auto sum = PickSparseSum<false, In>();
    // The filter is evaluated just at the kept samples, starting from the phase the previous block
    // left.
    for (int i = downStagePhase_[s]; i < count; i += 2) {
        float v;
        if (work)
            v = DotProduct(work + i, reversed.data(), taps_n);
        else
            v = sum(downSparsePositions_[s].data(), downSparseValues_[s].data(), downSparsePositions_[s].size(), i, x,
                    history, static_cast<std::int64_t>(h));
        if (lastStage) {
            // A full output drops the value but not the loop, so the phase and history below still
            // move past the whole block. A null output is counted as if written.
            if (outputCount_ < static_cast<std::uint64_t>(std::max(0, capacity))) {
                if (y)
                    y[outputCount_] = static_cast<Out>(v);
                ++outputCount_;
            }
        } else if (written < capacity) {
            if (y)
                y[written] = static_cast<Out>(v);
            ++written;
        }
    }
    // Keeps the every-second pattern unbroken across odd blocks: phase 0 and count 5 keep samples
    // 0, 2 and 4 and leave phase 1, so the next block starts at its sample 1, the sixth counted
    // from 0.
    downStagePhase_[s] = (downStagePhase_[s] + count) & 1;
    if (work)
        std::memcpy(history, work + count, h * sizeof(float));
    else
        UpdateHistory(history, h, x, static_cast<std::size_t>(count));
    return lastStage ? static_cast<int>(outputCount_) : written;
}

// Runs each input sample through two allpass paths at the lower rate; the first path gives the
// even output and the second the odd one. No zeros are stuffed and so no gain of 2 is needed.
template <typename In, typename Out>
int ResamplingContainer::AllpassHalfBandInterpolateStage(int s, In** input, int count, Out** output,
                                                          int capacity) noexcept {
    const In* x = input[0];
    Out* y = output[0];
    // Each stage owns six states in either list, so stage 2 starts at index 12. The lists must
    // already be sized for the stage; there is no check here.
    AllpassState* a = upAllpassStates_[0].data() + 6 * s;
    AllpassState* b = upAllpassStates_[1].data() + 6 * s;
    const auto pair = platform::UseAvx2Fma() ? &RunAllpassPairFma : &RunAllpassPairPortable;
    for (int i = 0; i < count; ++i) {
        float v = static_cast<float>(x[i]);
        // The paths are recursive, so a bad value would stay in their states. Both are cleared and
        // the sample is taken as silence, which lets the stage recover at once.
        if (IsBlownUp(v)) {
            std::fill(a, a + 6, AllpassState{});
            std::fill(b, b + 6, AllpassState{});
            v = 0.0f;
        }
        const AllpassPairOutput out = pair(a, v, b, v);
        // Capacity limits the writes alone: the paths still run over the whole input and their
        // states stay in step with it.
        if (2 * i < capacity)
            y[2 * i] = static_cast<Out>(out.a);
        if (2 * i + 1 < capacity)
            y[2 * i + 1] = static_cast<Out>(out.b);
    }
    return std::max(0, std::min(2 * count, capacity));
}

// Feeds the odd sample of each pair to one path and the even sample to the other, then averages
// the two into one output. Work is thus done at the lower rate.
template <typename In, typename Out>
int ResamplingContainer::AllpassHalfBandDecimateStage(int s, In** input, int count, Out** output, int capacity,
                                                       bool lastStage) noexcept {
    // States are sized by Reset; a missing list here means no Reset ran (nothing to do).
    if (downAllpassStates_[0].size() < static_cast<std::size_t>(6 * (s + 1)) ||
        downAllpassStates_[1].size() < static_cast<std::size_t>(6 * (s + 1)))
        return lastStage ? static_cast<int>(outputCount_) : 0;
    const In* x = input[0];
    Out* y = output ? output[0] : nullptr;
    AllpassState* b = downAllpassStates_[0].data() + 6 * s;
    AllpassState* a = downAllpassStates_[1].data() + 6 * s;
    // The extra output filter runs in the last stage when the host rate is more than 0.1 % above
    // the lower of the two rates. Host 96000 with model 48000 passes (96000 > 48048); equal rates,
    // or a host below the model, do not.
    const double base = std::min(modelRate_, hostRate_);
    const bool useOutputIir = lastStage && hostRate_ > base * 1.001 && !outputIir_.empty() &&
                              outputIirState_.size() >= outputIir_.size();
    const auto pair = platform::UseAvx2Fma() ? &RunAllpassPairFma : &RunAllpassPairPortable;
    int written = 0;
    // Input is taken in whole pairs and no phase is kept between calls, unlike the FIR stage, so
    // callers must give an even count.
    for (int j = 0; 2 * j + 1 < count; ++j) {
        if (lastStage) {
            // Room is tested before the pair is filtered, so the states do not advance for an
            // output that cannot be stored.
            if (outputCount_ >= static_cast<std::uint64_t>(std::max(0, capacity)))
                break;
        } else if (written >= capacity) {
            break;
        }
        const AllpassPairOutput paths = pair(a, static_cast<float>(x[2 * j + 1]), b, static_cast<float>(x[2 * j]));
        float v = 0.5f * (paths.a + paths.b);
        if (IsBlownUp(v)) {
            std::fill(a, a + 6, AllpassState{});
            std::fill(b, b + 6, AllpassState{});
            v = 0.0f;
        }
        double out = v;
        // This cascade sees the decimated signal, at the output rate, and runs after the blow-up
        // test so that a cleared sample enters it as 0.
        if (useOutputIir)
            out = RunBiquadCascade(outputIir_.data(), outputIirState_.data(), outputIir_.size(), out);
        if (lastStage) {
            if (y)
                y[outputCount_] = static_cast<Out>(out);
            ++outputCount_;
        } else {
            if (y)
                y[written] = static_cast<Out>(out);
            ++written;
        }
    }
    return lastStage ? static_cast<int>(outputCount_) : written;
}

// Runs the whole biquad cascade on each input sample and keeps every second result. All stages
// share the coefficients in downIir_, while each has its own run of states and its own parity.
int ResamplingContainer::DecimateFusedIirStage(int s, double** input, int count, double** output, int capacity,
                                               bool lastStage) noexcept {
    const std::size_t sections = downIir_.size();
    if (sections == 0 || downIirStageStates_.size() < sections * (s + 1) ||
        downIirStageParity_.size() < static_cast<std::size_t>(s + 1))
        return 0;
    const double* x = input[0];
    double* y = output ? output[0] : nullptr;
    BiquadState* states = downIirStageStates_.data() + sections * s;
    std::int32_t parity = downIirStageParity_[s];
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const bool full = lastStage ? outputCount_ >= static_cast<std::uint64_t>(std::max(0, capacity))
                                    : written >= capacity;
        // Stops only where an output is due and there is no room. A sample that would be dropped
        // anyway is still filtered, to keep the states moving.
        if (parity == 0 && full)
            break;
        // Being recursive, the cascade must also see the samples whose result is thrown away.
        const double v = RunBiquadCascade(downIir_.data(), states, sections, x[i]);
        if (parity == 0) {
            if (lastStage) {
                if (y)
                    y[outputCount_] = v;
                ++outputCount_;
            } else {
                if (y)
                    y[written] = v;
                ++written;
            }
        }
        // Starting from parity 0, five samples give outputs at 0, 2 and 4 and leave parity 1, so
        // the next call begins with a dropped sample.
        parity ^= 1;
    }
    downIirStageParity_[s] = parity;
    return lastStage ? static_cast<int>(outputCount_) : written;
}

// Sends the block through the tap filter when there is one, in the summation order the mode asks
// for, and otherwise just picks every factor-th sample. The tap forms call back here solely when
// the taps are empty, so the calls cannot loop.
int ResamplingContainer::DecimateWholeFactor(double** input, int count, double** output, int capacity) noexcept {
    if (!decimationTaps_.empty())
        return mode_ == kLinearPhase ? DecimateFirPolyphase(input, count, output, capacity)
                                     : DecimateFir(input, count, output, capacity);
    const double* x = input[0];
    double* y = output ? output[0] : nullptr;
    const int factor = std::max(1, integerFactor_);
    for (int i = 0; i < count; ++i) {
        // A sample that is due but has no room or no buffer is skipped, and the phase moves on
        // regardless. Factor 3 from phase 0 keeps samples 0, 3 and 6.
        if (decimationPhase_ == 0 && y && outputCount_ < static_cast<std::uint64_t>(std::max(0, capacity)))
            y[outputCount_++] = x[i];
        if (++decimationPhase_ >= factor)
            decimationPhase_ = 0;
    }
    return static_cast<int>(outputCount_);
}

namespace {

// Shared body of both tap forms; grouped selects the by-phase summation order.
template <bool Grouped>
int DecimateThroughTaps(const std::vector<double>& taps, std::vector<double>& history, std::vector<double>& work,
                        int factor, int& phase, std::uint64_t& outputCount, const double* x, int count, double* y,
                        int capacity) noexcept {
    // Callers check that taps is not empty; n = 0 would make h wrap round to a huge value.
    const std::size_t n = taps.size();
    const std::size_t h = n - 1;
    // work = history followed by the block; sized by SetDecimationTaps for the largest block.
    const std::size_t usable = std::min<std::size_t>(static_cast<std::size_t>(count), work.size() - h);
    std::copy(history.begin(), history.end(), work.begin());
    std::copy(x, x + usable, work.begin() + static_cast<std::ptrdiff_t>(h));
    for (std::size_t i = 0; i < usable; ++i) {
        // The sum is formed for kept samples alone; the others merely pass through work into the
        // history.
        if (phase == 0 && y && outputCount < static_cast<std::uint64_t>(std::max(0, capacity))) {
            const double* newest = work.data() + h + i;
            double acc = 0.0;
            if constexpr (Grouped) {
                // Factor 2 with five taps adds taps 0, 2, 4 and then 1, 3. The terms equal those
                // of the plain order, but rounding can differ in the last bits, so the two orders
                // are not interchangeable bit for bit.
                for (int p = 0; p < factor; ++p)
                    for (std::size_t j = static_cast<std::size_t>(p); j < n; j += static_cast<std::size_t>(factor))
                        acc += taps[j] * newest[-static_cast<std::ptrdiff_t>(j)];
            } else {
                for (std::size_t j = 0; j < n; ++j)
                    acc += taps[j] * newest[-static_cast<std::ptrdiff_t>(j)];
            }
            y[outputCount++] = acc;
        }
        if (++phase >= factor)
            phase = 0;
    }
    // Takes the h newest samples. When usable < h the range still begins inside the old history,
    // so short blocks need no case of their own.
    std::copy(work.begin() + static_cast<std::ptrdiff_t>(usable), work.begin() + static_cast<std::ptrdiff_t>(usable + h),
              history.begin());
    return static_cast<int>(outputCount);
}

} // namespace

// Shares taps, history, phase and output count with DecimateFirPolyphase; the two differ in
// summation order.
int ResamplingContainer::DecimateFir(double** input, int count, double** output, int capacity) noexcept {
    if (decimationTaps_.empty())
        return DecimateWholeFactor(input, count, output, capacity);
    return DecimateThroughTaps<false>(decimationTaps_, decimationHistory_, decimationWork_, std::max(1, integerFactor_),
                                      decimationPhase_, outputCount_, input[0], count, output ? output[0] : nullptr,
                                      capacity);
}

int ResamplingContainer::DecimateFirPolyphase(double** input, int count, double** output, int capacity) noexcept {
    if (decimationTaps_.empty())
        return DecimateWholeFactor(input, count, output, capacity);
    return DecimateThroughTaps<true>(decimationTaps_, decimationHistory_, decimationWork_, std::max(1, integerFactor_),
                                     decimationPhase_, outputCount_, input[0], count, output ? output[0] : nullptr,
                                     capacity);
}

// Returns the channels to read from next: the input itself when no filter is set, otherwise
// hostInput_, which holds the filtered block. Callers must go on with the returned pointers.
double** ResamplingContainer::FilterInput(double** input, int count) noexcept {
    if (inputIir_.empty() || inputIirState_.size() < inputIir_.size())
        return input;
    const int n = std::min<int>(count, static_cast<int>(hostInput_.data.size()));
    RunBiquadCascadeBlock(inputIir_.data(), inputIirState_.data(), inputIir_.size(), input[0],
                          hostInput_.data.data(), n);
    return hostInput_.Channels();
}

// Filters encapsulatedOutput_ into filteredOutput_. Without taps filteredOutput_ is left
// untouched, so the caller has to know which buffer to read. The work buffer must hold n - 1 +
// count samples.
void ResamplingContainer::FilterModelOutputFir(int count) noexcept {
    const std::size_t n = antiAliasFir_.size();
    if (n == 0)
        return;
    const std::size_t h = n - 1;
    const double* x = encapsulatedOutput_.data.data();
    double* y = filteredOutput_.data.data();
    double* work = antiAliasFirWork_.data();
    std::copy(antiAliasFirHistory_.begin(), antiAliasFirHistory_.end(), work);
    std::copy(x, x + count, work + h);
    (platform::UseAvx2Fma() ? &RunFirAvx2 : &RunFirPortable)(antiAliasFir_.data(), n, work, count, y);
    std::copy(work + count, work + count + h, antiAliasFirHistory_.begin());
}

// The caller supplies the states, so the same coefficients can serve separate signals without
// mixing their memories.
void ResamplingContainer::FilterModelOutputIir(double** input, double** output, int count,
                                               BiquadState* states) noexcept {
    RunBiquadCascadeBlock(antiAliasIir_.data(), states, antiAliasIir_.size(), input[0], output[0], count);
}

// Besides sizing the lists for the present stage count this zeroes each state, which cuts off the
// filters' memory, and it may allocate.
void ResamplingContainer::EnsureAllpassUpStates() {
    for (auto& list : upAllpassStates_)
        list.assign(static_cast<std::size_t>(6 * numHalfBandStages_), AllpassState{});
}

void ResamplingContainer::EnsureAllpassDownStates() {
    for (auto& list : downAllpassStates_)
        list.assign(static_cast<std::size_t>(6 * numHalfBandStages_), AllpassState{});
}

// The stage templates are defined in a source file, so each pair of sample types used elsewhere
// must be instantiated here or linking fails.
#define TONEWELL_INSTANTIATE_STAGES(In, Out)                                                                     \
    template int ResamplingContainer::FirHalfBandInterpolateStage<In, Out>(int, In**, int, Out**, int) noexcept; \
    template int ResamplingContainer::FirHalfBandDecimateStage<In, Out>(int, In**, int, Out**, int, bool) noexcept; \
    template int ResamplingContainer::AllpassHalfBandInterpolateStage<In, Out>(int, In**, int, Out**, int) noexcept; \
    template int ResamplingContainer::AllpassHalfBandDecimateStage<In, Out>(int, In**, int, Out**, int, bool) noexcept;

TONEWELL_INSTANTIATE_STAGES(float, float)
TONEWELL_INSTANTIATE_STAGES(float, double)
TONEWELL_INSTANTIATE_STAGES(double, float)
TONEWELL_INSTANTIATE_STAGES(double, double)

#undef TONEWELL_INSTANTIATE_STAGES

} // namespace tonewell
