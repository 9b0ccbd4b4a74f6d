/*
 * Checks a WaveNet whose channel count can be changed while it runs. The tests load model files
 * with a slimmable entry, pick a size between 0 and 1 and look at the channels chosen, the sound
 * compared with a full model, heap use during a switch, and the errors for settings that cannot be
 * sliced. Most of them share Config, with three layers of kC channels, and WeightsUsingOnly, whose
 * weight order must follow that layout.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "nam/slimmable_wavenet/SlimmableWavenet.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace namtest;
using nam::slimmable_wavenet::SlimmableWavenet;

namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kC = 4;

// The tests pass null for a model without slicing settings, or an object with a method.
json Layer(json slimmable) {
    json l = {{"input_size", 1},       {"condition_size", 1}, {"channels", kC},          {"head_size", 1},
              {"head_bias", false},    {"kernel_size", 3},    {"dilations", {1, 2, 4}}, {"activation", "Tanh"},
              {"slimmable", slimmable}};
    return l;
}

json Config(json slimmable) { return {{"layers", {Layer(std::move(slimmable))}}, {"head_scale", 1.0}}; }

json Uniform(std::vector<int> allowed) {
    return {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", allowed}}}};
}

// Full-size weights in file order whose entries touching channels >= c are zero; a
// model so weighted computes exactly what a model of c channels computes.
std::vector<float> WeightsUsingOnly(int c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> w;
    // Writes one weight matrix by row, column and tap, then its biases, zeroing what lies beyond
    // c. With c = 2 the 4 x 4 x 3 conv keeps 2 * 2 * 3 = 12 of its 48 weights. Zeroed biases
    // matter as much as weights: a cut channel then feeds tanh with 0, stays at 0 and adds nothing
    // to the others. The generator advances only for entries that are kept.
    auto block = [&](int rows, int cols, int taps, bool bias, bool rows_sliced, bool cols_sliced) {
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < cols; ++k)
                for (int t = 0; t < taps; ++t)
                    w.push_back((rows_sliced && r >= c) || (cols_sliced && k >= c) ? 0.0f : d(rng));
        if (bias)
            for (int r = 0; r < rows; ++r)
                w.push_back(rows_sliced && r >= c ? 0.0f : d(rng));
    };
    // The condition and the mono input have one column that is never cut, so only rows are sliced
    // here. In all this writes 4 + 3 * 76 + 4 + 1 = 237 values.
    block(kC, 1, 1, false, true, false);  // rechannel
    for (int l = 0; l < 3; ++l) {
        block(kC, kC, 3, true, true, true);   // conv
        block(kC, 1, 1, false, true, false);  // mixin
        block(kC, kC, 1, true, true, true);   // layer1x1
    }
    // The single output row must survive at any size, so only the columns are sliced.
    block(1, kC, 1, false, false, true);  // head rechannel
    w.push_back(0.75f);
    return w;
}

class SlimmableSlicing : public ::testing::TestWithParam<int> {};

TEST_P(SlimmableSlicing, SlicedModelEqualsFullModelWithTheCutChannelsSilenced) {
    const int c = GetParam();
    // Both models load the same full-size list, and only the slim one is asked to cut it down.
    const auto w = WeightsUsingOnly(c, 40 + c);
    json plain = Config(nullptr);
    auto full = nam::create_dsp_from_json(ModelFile("WaveNet", plain, w));
    auto slim = nam::create_dsp_from_json(ModelFile("WaveNet", Config(Uniform({1, 2, 4})), w));
    auto* s = dynamic_cast<SlimmableWavenet*>(slim.get());
    ASSERT_NE(s, nullptr);
    full->reset(48000, 32);
    slim->reset(48000, 32);
    // Three allowed counts split the range into thirds, so 0.0, 0.5 and 1.0 select 1, 2 and 4.
    s->set_slimmable_size(c == 1 ? 0.0 : (c == 2 ? 0.5 : 1.0));
    const auto x = RandomSignal(400, 2);
    const auto yf = RunBlocks(*full, x, {32});
    const auto ys = RunBlocks(*slim, x, {32});
    EXPECT_EQ(s->current_channels(), std::vector<int>{c});
    // The comparison allows a small difference, because float sums over different matrix sizes can
    // round differently.
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(ys[i], yf[i], 1e-5) << i;
}

INSTANTIATE_TEST_SUITE_P(Targets, SlimmableSlicing, ::testing::Values(1, 2, 4));

TEST(SlimmableWavenet, SizeSelectsAllowedChannelsClampedToTheList) {
    json layer = Layer(Uniform({8, 16, 32}));
    layer["channels"] = 32;
    json cfg = {{"layers", {layer}}, {"head_scale", 1.0}};
    // Rechannel, three layers of 3072 + 32 + 32 + 1024 + 32, head and scale: 12641 weights in all.
    const size_t n = 32 + 3 * (3 * 32 * 32 + 32 + 32 + 32 * 32 + 32) + 32 + 1;
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", cfg, std::vector<float>(n, 0.01f)));
    auto& s = dynamic_cast<SlimmableWavenet&>(*m);
    // The pairs on either side of 1/3 and 2/3 pin the borders: 0.33 * 3 is below 1 and takes the
    // first count, while 0.34 * 3 is above 1 and takes the second. Values outside 0 to 1 take the
    // nearest end, and NaN takes the full size.
    const std::vector<std::pair<double, int>> table = {{0.0, 8},  {0.33, 8}, {0.34, 16}, {0.66, 16}, {0.67, 32},
                                                       {1.0, 32}, {-3, 8},   {7, 32},    {NAN, 32}};
    for (auto [size, channels] : table)
        EXPECT_EQ(s.targets_for(size), std::vector<int>{channels}) << size;
}

TEST(SlimmableWavenet, SwitchingWhileRunningNeverTouchesTheHeapOnTheAudioThread) {
    const auto w = WeightsUsingOnly(4, 3);
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", Config(Uniform({1, 2, 4})), w));
    m->reset(48000, 64);
    auto& s = dynamic_cast<SlimmableWavenet&>(*m);
    std::atomic<bool> stop{false};
    // The audio thread only records what it sees in atomics; the assertions run on the test thread
    // after the join.
    std::atomic<long> heap{0}, blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<double> x = RandomSignal(64, 1), y(64);
        double* xp = x.data();
        double* yp = y.data();
        while (!stop.load()) {
            // Only the process call is counted. The buffers and the finite check stay outside the
            // measured lambda.
            heap += tonewell::test::CountHeapOperations([&] { m->process(&xp, &yp, 64); });
            ++blocks;
            for (double v : y)
                if (!std::isfinite(v))
                    finite = false;
        }
    });
    for (int i = 0; i < 60; ++i) {
        // Cycles through 0, 0.4 and 0.8, which select 1, 2 and 4 channels, so every step asks for
        // a real change.
        s.set_slimmable_size((i % 3) * 0.4);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    stop = true;
    audio.join();
    // Without at least one processed block the two checks below would pass without having tested
    // anything.
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(heap.load(), 0);
    EXPECT_TRUE(finite.load());
}

TEST(SlimmableWavenet, UnsupportedSlicingFailsOnTheSettersThreadAndKeepsRunning) {
    json cfg = Config(Uniform({2, 4}));
    // Grouping is accepted when the model loads at full size and is refused only when a smaller
    // size is requested.
    cfg["layers"][0]["groups_input"] = 2;
    // Two groups halve the conv weights from 48 to 24 per layer, so the list has 165 entries.
    const size_t n = 4 + 3 * (3 * 4 * 4 / 2 + 4 + 4 + 16 + 4) + 4 + 1;
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", cfg, std::vector<float>(n, 0.05f)));
    m->reset(48000, 16);
    auto& s = dynamic_cast<SlimmableWavenet&>(*m);
    try {
        s.set_slimmable_size(0.0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SlimmableWavenet: groups_input > 1 not supported");
    }
    // The failed request must leave the full-size model in place and able to process.
    EXPECT_EQ(s.current_channels(), std::vector<int>{4});
    const auto y = RunBlocks(*m, RandomSignal(32, 1), {16});
    EXPECT_TRUE(std::isfinite(y.back()));
}

TEST(SlimmableWavenet, BadAllowedListsAreRefused) {
    const auto w = WeightsUsingOnly(4, 1);
    // The list {4, 2} breaks both the order and the last-entry rule, so its expected text also
    // fixes that the order is checked first.
    const std::vector<std::pair<json, std::string>> cases = {
        {Uniform({4, 2}), "SlimmableWavenet: allowed_channels must be sorted ascending"},
        {Uniform({1, 2}), "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
        {json{{"method", "prune"}}, "SlimmableWavenet: unsupported slimmable method 'prune'"},
    };
    for (const auto& [slim, text] : cases) {
        try {
            nam::create_dsp_from_json(ModelFile("WaveNet", Config(slim), w));
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // Without kwargs every count from 1 to channels is allowed.
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", Config({{"method", "slice_channels_uniform"}}), w));
    // With the list 1, 2, 3, 4 the size 0.5 gives index 0.5 * 4 = 2, which is the third entry.
    EXPECT_EQ(dynamic_cast<SlimmableWavenet&>(*m).targets_for(0.5), std::vector<int>{3});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
