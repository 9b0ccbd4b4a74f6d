#include "engine/SignalStats.h"

#include "platform/CpuFeatures.h"

#include <cmath>

namespace tonewell {

namespace {

// One body for both forms: inlined into the FMA form, its fma calls become instructions
// (the same bits as the library's, without a call per sample).
__attribute__((always_inline)) inline SignalStats MeasureBody(const float* left, const float* right, int n) noexcept {
    SignalStats stats;
    if (n <= 0) {
        return stats;
    }
    double sum = 0.0;
    long long count = 0;
    for (const float* ch : {left, right}) {
        if (ch == nullptr) {
            continue;
        }
        // Four samples a step; the sum of squares runs in sample order.
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const float x = ch[i + k];
                const float a = std::fabs(x);
                if (static_cast<double>(a) > stats.peak) {
                    stats.peak = static_cast<double>(a);
                }
                if (a > 1.0f) {
                    ++stats.overCount;
                }
                sum = std::fma(static_cast<double>(x), static_cast<double>(x), sum);
            }
        }
        for (; i < n; ++i) {
            const float x = ch[i];
            const float a = std::fabs(x);
            if (static_cast<double>(a) > stats.peak) {
                stats.peak = static_cast<double>(a);
            }
            if (a > 1.0f) {
                ++stats.overCount;
            }
            sum = std::fma(static_cast<double>(x), static_cast<double>(x), sum);
        }
        count += n;
    }
    if (count > 0) {
        stats.rms = std::sqrt(sum / static_cast<double>(count));
    }
    return stats;
}

SignalStats MeasurePortable(const float* left, const float* right, int n) noexcept {
    return MeasureBody(left, right, n);
}

__attribute__((target("avx2,fma"))) SignalStats MeasureFma(const float* left, const float* right, int n) noexcept {
    return MeasureBody(left, right, n);
}

} // namespace

SignalStats MeasureSignalStats(const float* left, const float* right, int n) noexcept {
    return platform::UseAvx2Fma() ? MeasureFma(left, right, n) : MeasurePortable(left, right, n);
}

SignalStats MeasureNodeSignal(const float* left, const float* right, int n) noexcept {
    SignalStats stats;
    if (n <= 0) {
        return stats;
    }
    float peak = 0.0f;
    float sum = 0.0f;
    int over = 0;
    long long count = 0;
    for (const float* ch : {left, right}) {
        if (ch == nullptr) {
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const float a = std::fabs(ch[i]);
            peak = a > peak ? a : peak;
            over += a > 1.0f ? 1 : 0;
            sum += ch[i] * ch[i];
        }
        count += n;
    }
    if (count > 0) {
        stats.peak = static_cast<double>(peak);
        stats.rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(count));
        stats.overCount = over;
    }
    return stats;
}

void SignalDiagnostics::Record(int stage, const float* left, const float* right, int n) noexcept {
    SignalStats* target = nullptr;
    switch (stage) {
    case kInput: target = &inputStats; break;
    case kConditionedInput: target = &conditionedInputStats; break;
    case kOutput: target = &outputStats; break;
    default: return;
    }
    *target = Measure(left, right, n);
}

} // namespace tonewell
