#pragma once

// The audio road of a controller test: a stereo sine (997 Hz, phase kept across blocks)
// through ProcessBlock under the allocation guard, and what came out of the engine.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

class AudioRoad {
public:
    static constexpr double kRate = 48000.0;
    static constexpr double kHz = 997.0;

    AudioRoad(PluginController& controller, int blockSize) : controller_(controller), block_(blockSize) {}

    // Blocks of a sine of this amplitude on both channels; returns false when a block
    // was refused (the controller was busy).
    bool Run(int blocks, float amplitude) {
        std::vector<float> inL(static_cast<std::size_t>(block_)), inR(static_cast<std::size_t>(block_));
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < block_; ++i) {
                const double t = static_cast<double>(sample_ + i) / kRate;
                inL[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979 * kHz * t));
            }
            inR = inL;
            sample_ += block_;
            input_ = inL;
            left_ = inL;
            right_ = inR;
            StereoBlock in{left_.data(), right_.data()};
            bool processed = false;
            {
                AllocationGuard guard;
                processed = controller_.ProcessBlock(in, in, block_);
            }
            if (!processed) return false;
        }
        return true;
    }
    // Silence, for tails and sleeps.
    bool RunSilence(int blocks) { return Run(blocks, 0.0f); }

    const std::vector<float>& Left() const { return left_; }
    const std::vector<float>& Right() const { return right_; }
    static double Rms(const std::vector<float>& x) {
        double sum = 0.0;
        for (float v : x) sum += static_cast<double>(v) * v;
        return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
    }
    static double Peak(const std::vector<float>& x) {
        double peak = 0.0;
        for (float v : x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        return peak;
    }
    // Left output over left input of the last block (RMS).
    double Gain() const { return Rms(input_) > 0.0 ? Rms(left_) / Rms(input_) : 0.0; }
    double OutputPeak() const { return std::max(Peak(left_), Peak(right_)); }

private:
    PluginController& controller_;
    int block_;
    long long sample_ = 0;
    std::vector<float> input_, left_, right_;
};

inline double DbToGain(double db) { return std::pow(10.0, db / 20.0); }

} // namespace tonewell::test
