// The mixer's master gain as the page moves it ("setMasterGain"), measured on what the
// controller plays: a jump glides over 20 ms, and a sweep moved once a block adds no
// spectral line to a sine (naive DFT, against the same sine with the gain held).

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr double kCentrePan = 0.70710678118654752;

class MasterGainSmoothing : public ControllerFixtureBase {
protected:
    void Start(int block) {
        block_ = block;
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kRate, block);
        RemoveAllActivePresets(*c);
        Send({{"type", "loadPreset"},
              {"preset", ChainPresetObject("unity", {{{"id", "g"}, {"type", "gain"}, {"params", {{"gainDb", 0.0}}}}})}});
    }
    void Send(const json& message) { c->HandleUIMessage(message.dump()); }
    void SetMasterGain(double gain) { Send({{"type", "setMasterGain"}, {"gain", gain}}); }

    // One block of the given input on both channels; returns the left output.
    std::vector<float> Block(const std::vector<float>& input) {
        std::vector<float> l = input, r = input;
        StereoBlock io{l.data(), r.data()};
        AllocationGuard guard;
        EXPECT_TRUE(c->ProcessBlock(io, io, block_));
        return l;
    }

    // `blocks` blocks of a sine; gainAt(b) is set before block b. Returns the left output.
    template <typename GainAt>
    std::vector<float> PlaySine(double hz, float amplitude, int blocks, GainAt gainAt) {
        std::vector<float> out;
        std::vector<float> in(static_cast<std::size_t>(block_));
        for (int b = 0; b < blocks; ++b) {
            SetMasterGain(gainAt(b));
            for (int i = 0; i < block_; ++i)
                in[i] = static_cast<float>(amplitude *
                                           std::sin(2.0 * std::numbers::pi * hz * (b * block_ + i) / kRate));
            const std::vector<float> o = Block(in);
            out.insert(out.end(), o.begin(), o.end());
        }
        return out;
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> c;
    int block_ = 128;
};

// Levels in dB relative to the largest bin, bins 0 .. last: a naive DFT of the
// Blackman-Harris windowed samples (side lobes below -92 dB).
std::vector<double> SpectrumDb(const std::vector<float>& x, int last) {
    const std::size_t n = x.size();
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        w[i] = x[i] * (0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p));
    }
    std::vector<double> power(static_cast<std::size_t>(last) + 1);
    for (int k = 0; k <= last; ++k) {
        const double step = -2.0 * std::numbers::pi * k / static_cast<double>(n);
        const double cs = std::cos(step), sn = std::sin(step);
        double re = 0.0, im = 0.0, pr = 1.0, pi = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            re += w[i] * pr;
            im += w[i] * pi;
            const double t = pr * cs - pi * sn;
            pi = pr * sn + pi * cs;
            pr = t;
        }
        power[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    const double peak = *std::max_element(power.begin(), power.end());
    for (double& p : power) p = 10.0 * std::log10(std::max(p / peak, 1e-30));
    return power;
}

// Set once, the gain moves in a straight line over 20 ms from where it was, whatever the
// block size: no sample steps more than that line does.
TEST_F(MasterGainSmoothing, AJumpGlidesOverTwentyMillisecondsAtAnyBlockSize) {
    for (const int block : {128, 512, 7, 4096}) {
        Start(block);
        const std::vector<float> half(static_cast<std::size_t>(block), 0.5f);
        for (int b = 0; b < 4; ++b) Block(half);
        SetMasterGain(0.25);
        std::vector<double> gain;
        while (gain.size() < 2400)
            for (float y : Block(half)) gain.push_back(y / (0.5 * kCentrePan));
        const int ramp = 960;
        const double step = 0.75 / ramp;
        for (int i = 0; i < static_cast<int>(gain.size()); ++i) {
            const double expected = i < ramp ? 1.0 - step * (i + 1) : 0.25;
            ASSERT_NEAR(gain[i], expected, 1e-5) << "block " << block << ", sample " << i;
        }
    }
}

// A drag from 1 to 0.25 over 0.7 s, set before every 128-sample block: away from the
// tone no line above -80 dB, where stepping the gain once a block puts one near -68 dB at
// the block rate's distance (375 Hz) on each side.
TEST_F(MasterGainSmoothing, ASweepMovedOnceABlockAddsNoSpectralLineAboveMinus80Db) {
    constexpr int kBlocks = 328; // under a second: the input's mono detection stays out
    constexpr int kFirst = 200;  // fades and the ramp's start settled
    constexpr int kAnalysed = 16384;
    constexpr double kHz = 997.0;
    const int last = static_cast<int>(12000.0 / kRate * kAnalysed);
    const double binHz = kRate / kAnalysed;

    const auto analyse = [&](auto gainAt) {
        Start(128);
        const std::vector<float> out = PlaySine(kHz, 0.25f, kBlocks, gainAt);
        const std::vector<float> window(out.begin() + kFirst * 128, out.begin() + kFirst * 128 + kAnalysed);
        return SpectrumDb(window, last);
    };
    const std::vector<double> held = analyse([](int) { return 0.625; });
    const std::vector<double> swept = analyse([](int b) { return 1.0 - 0.75 * b / (kBlocks - 1.0); });

    double heldWorst = -300.0, sweptWorst = -300.0, worstHz = 0.0;
    for (int k = 0; k <= last; ++k) {
        if (std::fabs(k * binHz - kHz) < 40.0) continue; // the tone and the sweep's own envelope
        heldWorst = std::max(heldWorst, held[k]);
        if (swept[k] > sweptWorst) {
            sweptWorst = swept[k];
            worstHz = k * binHz;
        }
    }
    EXPECT_LT(heldWorst, -90.0) << "the analysis must see well below the limit";
    EXPECT_LT(sweptWorst, -80.0) << "a line at " << worstHz << " Hz";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
