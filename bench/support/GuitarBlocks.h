#pragma once

// What the effect type benchmarks play, and how they time it: a guitar looped through an
// effect in stereo blocks, each block's processor time read by the thread's own clock.
// Two parts: plucked notes that die away (the same on both inputs), and a held chord that
// never rests under them, the channels apart.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/BlockClock.h"
#include "engine/EffectProcessor.h"

namespace tonewell::bench {

inline constexpr double kGuitarRate = 48000.0;

// Four seconds at 48 kHz: a plucked note every half second across the neck (eight
// harmonics, each decaying on its own), peaks about −12 dBFS.
inline const std::vector<float>& PluckedGuitar() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(static_cast<std::size_t>(4 * kGuitarRate), 0.0f);
        const double notes[] = {82.41, 146.83, 220.0, 329.63, 110.0, 196.0, 293.66, 440.0};
        for (std::size_t n = 0; n < 8; ++n) {
            const std::size_t start = n * static_cast<std::size_t>(kGuitarRate / 2);
            for (std::size_t i = start; i < s.size(); ++i) {
                const double t = static_cast<double>(i - start) / kGuitarRate;
                double v = 0.0;
                for (int h = 1; h <= 8; ++h)
                    v += std::exp(-t * (1.5 + 0.8 * h)) / h * std::sin(2.0 * std::numbers::pi * notes[n] * h * t);
                s[i] += static_cast<float>(0.25 * std::min(1.0, t / 0.002) * v);
            }
        }
        return s;
    }();
    return signal;
}

struct StereoSignal {
    std::vector<float> left, right;
};

// Four seconds of a chord a player holds while playing over it: an open A chord (five
// strings, eight harmonics each) that sustains without decaying, its peaks at −12 dBFS, with
// PluckedGuitar on top; the left channel 0.8 of the right. No chunk of it is ever silent, so
// a pedal never answers from its resting values, and a drive stays in its clippers.
inline const StereoSignal& HeldChord() {
    static const StereoSignal signal = [] {
        const std::vector<float>& plucks = PluckedGuitar();
        std::vector<double> chord(plucks.size(), 0.0);
        const double strings[] = {110.0, 164.81, 220.0, 277.18, 329.63};
        for (std::size_t n = 0; n < 5; ++n)
            for (std::size_t i = 0; i < chord.size(); ++i) {
                const double t = static_cast<double>(i) / kGuitarRate;
                double v = 0.0;
                for (int h = 1; h <= 8; ++h)
                    v += std::sin(2.0 * std::numbers::pi * strings[n] * h * t + 0.7 * static_cast<double>(n * h)) / h;
                chord[i] += v;
            }
        double peak = 0.0;
        for (const double v : chord) peak = std::max(peak, std::fabs(v));
        StereoSignal s;
        s.right.resize(chord.size());
        s.left.resize(chord.size());
        for (std::size_t i = 0; i < chord.size(); ++i) {
            s.right[i] = static_cast<float>(0.25 * chord[i] / peak + plucks[i]);
            s.left[i] = 0.8f * s.right[i];
        }
        return s;
    }();
    return signal;
}

enum class GuitarPart { Plucked, HeldChord };

// A guitar part on the inputs of a prepared effect, one block at a time, from where the last
// block ended (back to the start when the part runs out).
class GuitarBlocks {
public:
    GuitarBlocks(EffectProcessor& fx, int block, GuitarPart part = GuitarPart::Plucked)
        : fx_(fx), block_(block), part_(part), outL_(static_cast<std::size_t>(block)),
          outR_(static_cast<std::size_t>(block)), copyL_(static_cast<std::size_t>(block)),
          copyR_(static_cast<std::size_t>(block)) {}

    // Plays the next block; its processor time in nanoseconds.
    double Next() {
        const bool held = part_ == GuitarPart::HeldChord;
        const std::vector<float>& inL = held ? HeldChord().left : PluckedGuitar();
        const std::vector<float>& inR = held ? HeldChord().right : PluckedGuitar();
        const auto n = static_cast<std::size_t>(block_);
        if (pos_ + n > inL.size()) pos_ = 0;
        // Effects may write in place; each block gets its own copy of the input.
        std::copy_n(inL.data() + pos_, n, copyL_.data());
        std::copy_n(inR.data() + pos_, n, copyR_.data());
        const float* ins[2] = {copyL_.data(), copyR_.data()};
        float* outs[2] = {outL_.data(), outR_.data()};
        const std::int64_t t0 = ThreadCpuNs();
        fx_.Process(ins, outs, block_);
        const std::int64_t ns = ThreadCpuNs() - t0;
        benchmark::DoNotOptimize(outL_.data());
        pos_ += n;
        return static_cast<double>(ns);
    }
    // A second of playing, so engines that prime or fill their rings settle.
    void Settle() {
        for (int i = 0; i < static_cast<int>(kGuitarRate) / block_; ++i) Next();
    }

private:
    EffectProcessor& fx_;
    int block_;
    GuitarPart part_;
    std::vector<float> outL_, outR_, copyL_, copyR_;
    std::size_t pos_ = 0;
};

} // namespace tonewell::bench
