#pragma once

// Pieces both equalisers share: a single-precision direct-form-I section with a state
// per channel, and the glide that moves a band's gain, frequency and Q towards their
// targets so no setting ever switches a filter abruptly. Allocation-free; audio thread.

#include <algorithm>
#include <cmath>

namespace tonewell::eq {

struct Section {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    bool identity = true;
    float x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};

    void SetIdentity() noexcept {
        b0 = 1.0f;
        b1 = b2 = a1 = a2 = 0.0f;
        identity = true;
    }
    void ClearSide(int side) noexcept { x1[side] = x2[side] = y1[side] = y2[side] = 0.0f; }
    void Clear() noexcept {
        ClearSide(0);
        ClearSide(1);
    }

    // An identity section keeps its history as if it ran, so it starts cleanly when its
    // gain moves away from 0 dB again.
    void Track(int side, const float* v, int m) noexcept {
        if (m >= 2) {
            x2[side] = y2[side] = v[m - 2];
            x1[side] = y1[side] = v[m - 1];
        } else if (m == 1) {
            x2[side] = y2[side] = x1[side];
            x1[side] = y1[side] = v[0];
        }
    }

    // Runs m samples of one side in place. A non-finite result leaves that sample as it
    // was and hands the side's state to onBlown(side, input).
    template <typename OnBlown>
    void Run(int side, float* v, int m, OnBlown&& onBlown) noexcept {
        if (identity) {
            Track(side, v, m);
            return;
        }
        float sx1 = x1[side], sx2 = x2[side], sy1 = y1[side], sy2 = y2[side];
        for (int k = 0; k < m; ++k) {
            const float in = v[k];
            const float y = b0 * in + b1 * sx1 + b2 * sx2 - a1 * sy1 - a2 * sy2;
            if (std::isfinite(y)) {
                sx2 = sx1;
                sx1 = in;
                sy2 = sy1;
                sy1 = y;
                v[k] = y;
            } else {
                x1[side] = sx1;
                x2[side] = sx2;
                y1[side] = sy1;
                y2[side] = sy2;
                onBlown(side, in);
                sx1 = x1[side];
                sx2 = x2[side];
                sy1 = y1[side];
                sy2 = y2[side];
            }
        }
        x1[side] = sx1;
        x2[side] = sx2;
        y1[side] = sy1;
        y2[side] = sy2;
    }
};

// Current gain (dB), frequency and Q of a band gliding to its target in a straight line
// over 20 ms, stepped once per 16-sample chunk (the band is designed again after each
// step that moved it); frequency and Q glide on a log scale. A target that moves while
// it glides restarts the glide from where the band is, so a control dragged once per
// block comes out as a steady slope, not a staircase nor a ripple at the block rate.
struct BandGlide {
    static constexpr int kChunk = 16;
    static constexpr double kGlideSeconds = 0.02;

    double gain = 0.0, frequency = 1000.0, q = 1.0;
    bool settled = true;

    // The glide's length in chunks at this rate.
    static double Coefficient(double sampleRate) noexcept {
        return std::max(1.0, std::round(kGlideSeconds * sampleRate / kChunk));
    }

    void Snap(double g, double f, double qq) noexcept {
        gain = g;
        frequency = f;
        q = qq;
        targetGain_ = g;
        targetFrequency_ = f;
        targetQ_ = qq;
        remaining_ = 0;
        settled = true;
    }

    // One chunk's step towards the target, which `chunks` chunks long a glide takes;
    // true when the values moved.
    bool Step(double g, double f, double qq, double chunks) noexcept {
        if (g != targetGain_ || f != targetFrequency_ || qq != targetQ_) {
            targetGain_ = g;
            targetFrequency_ = f;
            targetQ_ = qq;
            remaining_ = static_cast<int>(chunks);
            gainStep_ = (g - gain) / chunks;
            frequencyStep_ = std::log(f / frequency) / chunks;
            qStep_ = std::log(qq / q) / chunks;
        }
        if (remaining_ <= 0) {
            settled = true;
            return false;
        }
        if (--remaining_ == 0) {
            gain = g;
            frequency = f;
            q = qq;
        } else {
            gain += gainStep_;
            frequency *= std::exp(frequencyStep_);
            q *= std::exp(qStep_);
        }
        settled = remaining_ == 0;
        return true;
    }

private:
    double targetGain_ = 0.0, targetFrequency_ = 1000.0, targetQ_ = 1.0;
    double gainStep_ = 0.0, frequencyStep_ = 0.0, qStep_ = 0.0;
    int remaining_ = 0;
};

} // namespace tonewell::eq
