/*
 * Compares the LSTM and ConvNet models with plain scalar versions of the same equations, fed from
 * the same flat weight list. The scalar code walks that list with a running offset, so it also
 * pins down the order of the weights. Other tests cover wrong weight counts, prewarm lengths,
 * dilation scaling and allocation during processing. Most models come from a JSON file through the
 * loader; the LSTM reference test builds its model directly to keep the starting state.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/convnet/ConvNet.h"
#include "nam/lstm/LSTM.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

json LstmFile(int layers, int input, int hidden, std::vector<float> w, double rate = 48000) {
    return ModelFile("LSTM", {{"num_layers", layers}, {"input_size", input}, {"hidden_size", hidden}}, std::move(w),
                     rate);
}

float Sig(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Scalar LSTM from the cell equations; weights in file order.
std::vector<double> ReferenceLstm(int L, int H, const std::vector<float>& w, const std::vector<double>& x) {
    struct Cell {
        int I;
        std::vector<float> W, b, h, c;
    };
    std::vector<Cell> cells;
    size_t p = 0;
    for (int l = 0; l < L; ++l) {
        // Only the first layer reads the audio sample; each later one reads the H hidden values of
        // the layer below.
        Cell c{l == 0 ? 1 : H, {}, {}, {}, {}};
        const int cols = c.I + H;
        // The file gives each layer's matrix, biases, starting hidden state and starting cell
        // state in that order. For two layers with H 2 these take 36 and 44 values, and the head's
        // 2 weights and bias bring the total to 83.
        c.W.assign(w.begin() + p, w.begin() + p + 4 * H * cols);
        p += 4 * H * cols;
        c.b.assign(w.begin() + p, w.begin() + p + 4 * H);
        p += 4 * H;
        c.h.assign(w.begin() + p, w.begin() + p + H);
        p += H;
        c.c.assign(w.begin() + p, w.begin() + p + H);
        p += H;
        cells.push_back(c);
    }
    std::vector<float> hw(w.begin() + p, w.begin() + p + H);
    const float hb = w[p + H];
    std::vector<double> y;
    for (double s : x) {
        std::vector<float> in = {static_cast<float>(s)};
        // Taken by reference, so the state updated here is what the next sample starts from.
        for (auto& c : cells) {
            // The input comes first and the previous hidden state after it, matching the column
            // order of W.
            std::vector<float> xh = in;
            xh.insert(xh.end(), c.h.begin(), c.h.end());
            // All gate sums are formed before h changes, so each row sees the state of the
            // previous sample.
            std::vector<float> g(4 * H);
            for (int r = 0; r < 4 * H; ++r) {
                float acc = c.b[r];
                for (size_t k = 0; k < xh.size(); ++k)
                    acc += c.W[r * xh.size() + k] * xh[k];
                g[r] = acc;
            }
            // The rows of g are input gate, forget gate, candidate and output gate, H each. The
            // cell state is updated first because the hidden state below is computed from the new
            // one.
            for (int j = 0; j < H; ++j)
                c.c[j] = Sig(g[H + j]) * c.c[j] + Sig(g[j]) * std::tanh(g[2 * H + j]);
            for (int j = 0; j < H; ++j)
                c.h[j] = Sig(g[3 * H + j]) * std::tanh(c.c[j]);
            in = c.h;
        }
        float out = hb;
        for (int j = 0; j < H; ++j)
            out += hw[j] * in[j];
        y.push_back(out);
    }
    return y;
}

TEST(LstmModel, TwoLayerModelMatchesScalarCellEquationsFromItsInitialState) {
    // The reference uses the exact tanh, so a fast tanh left on by another test would spoil the
    // comparison.
    ASSERT_FALSE(nam::activations::fast_tanh_enabled);
    const int L = 2, H = 2;
    const size_t count = (8 * 3 + 8 + 4) + (8 * 4 + 8 + 4) + 2 + 1;
    EXPECT_EQ(count, 83u);
    const auto w = RandomWeights(count, 21, 0.8f);
    // Built directly (the loader would prewarm and move the state on).
    nam::lstm::LSTM model(1, 1, L, 1, H, w, 48000);
    auto x = RandomSignal(200, 5);
    auto ref = ReferenceLstm(L, H, w, x);
    model.set_max_buffer_size(16);
    auto y = RunBlocks(model, x, {16, 1, 7});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], ref[i], 1e-5) << i;
}

TEST(LstmModel, ShortWeightListIsRefusedBeforeReadingPastIt) {
    // One weight fewer than the 83 this shape needs.
    EXPECT_THROW(nam::create_dsp_from_json(LstmFile(2, 1, 2, std::vector<float>(82, 0.1f))), std::runtime_error);
    // A hidden size of a million would need about four million million weights. The expected
    // runtime_error, which std::bad_alloc is not, means the size has to be refused rather than
    // fail in an allocation.
    EXPECT_THROW(nam::create_dsp_from_json(LstmFile(1, 1, 1000000, std::vector<float>(3, 0.1f))), std::runtime_error);
    // Surplus weights are accepted here, 90 where 83 are needed; the ConvNet refuses even one too
    // many.
    EXPECT_NO_THROW(nam::create_dsp_from_json(LstmFile(2, 1, 2, std::vector<float>(90, 0.1f))));
}

TEST(LstmModel, NoLayersPassesInputThroughAndPrewarmsHalfASecondAtItsRate) {
    // Half a second at the file's rate, one frame without one; the loader refuses rates
    // past its top, so no claim makes loading hang.
    const struct {
        double rate;
        int frames;
    } cases[] = {{-1.0, 1}, {8000.0, 4000}, {44100.0, 22050}, {48000.0, 24000}, {44100.5, 22050}, {384000.0, 192000}};
    // Half of 44100.5 is 22050.25, which becomes 22050 frames, and a rate of -1 stands for no
    // rate. The four weights are the three head weights and the bias; with no layers they leave
    // the samples unchanged.
    for (const auto& c : cases) {
        auto m = nam::create_dsp_from_json(LstmFile(0, 1, 3, std::vector<float>(4, 0.5f), c.rate));
        EXPECT_EQ(m->prewarm_samples(), c.frames) << c.rate;
        auto y = RunBlocks(*m, {0.25, -0.5}, {2});
        EXPECT_EQ(y, (std::vector<double>{0.25, -0.5})) << c.rate;
    }
    EXPECT_THROW(nam::create_dsp_from_json(LstmFile(0, 1, 3, std::vector<float>(4, 0.5f), 1e12)), std::runtime_error);
}

TEST(LstmModel, ProcessNeverAllocates) {
    // The layers take 80 + 24 and 128 + 24 weights and the head 5, in all 261.
    auto m = nam::create_dsp_from_json(LstmFile(2, 1, 4, RandomWeights(4 * 4 * 5 + 24 + 4 * 4 * 8 + 24 + 5, 3), 48000));
    m->reset(48000, 64);
    std::vector<double> in(64, 0.1), out(64);
    double* ip = in.data();
    double* op = out.data();
    // The guard lasts to the end of the test, so the buffers and the reset must come before it.
    // Every block size from 1 to the announced 64 is tried.
    tonewell::test::AllocationGuard guard;
    for (int n = 1; n <= 64; ++n)
        m->process(&ip, &op, n);
}

json ConvNetFile(int channels, std::vector<int> dilations, bool bn, std::vector<float> w, int groups = 1) {
    return ModelFile("ConvNet",
                     {{"channels", channels},
                      {"dilations", dilations},
                      {"batchnorm", bn},
                      {"activation", "Tanh"},
                      {"groups", groups}},
                     std::move(w));
}

TEST(ConvNetModel, WeightCountsFollowBlocksAndBatchNorm) {
    // Without batch norm the blocks take 4 + 2 and 8 + 2 weights and the head 3, in all 19. Batch
    // norm replaces the 2 biases with 4 * 2 + 1 values per block, which makes 33.
    EXPECT_NO_THROW(nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, RandomWeights(19, 1))));
    EXPECT_NO_THROW(nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, true, RandomWeights(33, 1, 0.2f))));
    // One weight too few and one too many must both be refused with the same message.
    for (size_t n : {18u, 20u}) {
        try {
            nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, RandomWeights(n, 1)));
            FAIL() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Didn't touch all the weights when initializing ConvNet");
        }
    }
    try {
        // The first block has a single input channel, which two groups cannot divide, so the error
        // comes from the convolution layer.
        nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, RandomWeights(19, 1), 2));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "in_channels (1) must be divisible by numGroups (2)");
    }
}

TEST(ConvNetModel, MatchesScalarForwardPassWithBatchNormInUnevenBlocks) {
    const int C = 2;
    const std::vector<int> dil = {1, 2, 4};
    // Three blocks of 13, 17 and 17 weights and a head of 3, in all 50.
    const size_t count = (2 * 2 * 1 + 9) + (2 * 2 * 2 + 9) * 2 + 3;
    auto w = RandomWeights(count, 17, 0.5f);
    // Keep variances + epsilon positive: variances are entries 2..3 of each batch norm.
    std::vector<size_t> bn_start = {4, 4 + 9 + 8, 4 + 9 + 8 + 9 + 8};
    // Each batch norm holds two means, two variances, two scales, two offsets and one epsilon.
    // Random variances could be negative and put a negative number under the square root, so they
    // are made at least 0.5.
    for (size_t s : bn_start) {
        w[s + 2] = std::fabs(w[s + 2]) + 0.5f;
        w[s + 3] = std::fabs(w[s + 3]) + 0.5f;
        w[s + 8] = 0.01f;
    }
    auto model = nam::create_dsp_from_json(ConvNetFile(C, dil, true, w));
    // One frame plus the dilations 1 + 2 + 4.
    EXPECT_EQ(model->prewarm_samples(), 8);
    model->set_max_buffer_size(32);
    const auto x = RandomSignal(300, 9);
    const auto y = RunBlocks(*model, x, {32, 1, 9, 30});
    // Scalar re-computation.
    const size_t T = x.size();
    // One row per channel: the input signal to begin with, then the output of each block in turn.
    std::vector<std::vector<float>> sig(1, std::vector<float>(T));
    for (size_t t = 0; t < T; ++t)
        sig[0][t] = static_cast<float>(x[t]);
    size_t p = 0;
    for (int d : dil) {
        const int in = static_cast<int>(sig.size());
        std::vector<std::vector<float>> out(C, std::vector<float>(T, 0.0f));
        std::vector<float> W(w.begin() + p, w.begin() + p + 2 * C * in);  // [o][i][tap]
        p += 2 * C * in;
        const float* bn = &w[p];
        p += 4 * C + 1;
        for (int o = 0; o < C; ++o) {
            // Folds the batch norm into one factor and one offset: weight * (x - mean) /
            // sqrt(variance + epsilon) + bias equals x * scale + offset.
            const float scale = bn[2 * C + o] / std::sqrt(bn[4 * C] + bn[C + o]);
            const float offset = bn[3 * C + o] - bn[o] * scale;
            for (size_t s = 0; s < T; ++s) {
                float acc = 0;
                for (int i = 0; i < in; ++i)
                    for (int t = 0; t < 2; ++t) {
                        // Tap 0 reads d frames back and tap 1 the current frame. The index is
                        // signed because the subtraction goes below zero near the start, where
                        // missing frames add nothing.
                        const long long src = static_cast<long long>(s) - (1 - t) * d;
                        if (src >= 0)
                            acc += W[(o * in + i) * 2 + t] * sig[i][src];
                    }
                out[o][s] = std::tanh(acc * scale + offset);
            }
        }
        // Replaced only after all output channels are done, since each of them reads every input
        // channel.
        sig = out;
    }
    for (size_t s = 0; s < T; ++s) {
        const float ref = w[p] * sig[0][s] + w[p + 1] * sig[1][s] + w[p + 2];
        ASSERT_NEAR(y[s], ref, 1e-5) << s;
    }
}

TEST(ConvNetModel, StridedMatchesProcessAndNeverAllocates) {
    const auto w = RandomWeights(19, 4);
    auto a = nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, w));
    auto b = nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, w));
    a->reset(48000, 16);
    b->reset(48000, 16);
    const auto x = RandomSignal(16, 1);
    std::vector<double> ya(16), yb(16);
    double* xp = const_cast<double*>(x.data());
    double* ap = ya.data();
    {
        tonewell::test::AllocationGuard guard;
        a->process(&xp, &ap, 16);
        b->process_strided(x.data(), 1, yb.data(), 1, 16);
        // Block sizes are capped at the 16 frames given to reset. These calls overwrite ya, which
        // is why a third model supplies the output to compare with yb.
        for (int n = 1; n <= 40; ++n)
            a->process(&xp, &ap, std::min(n, 16));
    }
    EXPECT_EQ(ya.size(), yb.size());
    // a ran further; compare the first block only.
    auto c = nam::create_dsp_from_json(ConvNetFile(2, {1, 2}, false, w));
    c->reset(48000, 16);
    EXPECT_EQ(RunBlocks(*c, x, {16}), yb);
}

TEST(ConvNetModel, DilationMultiplierStretchesPrewarmAndHistory) {
    auto m = nam::create_dsp_from_json(ConvNetFile(2, {1, 2, 4}, false, RandomWeights(4 + 2 + 10 + 10 + 3, 2)));
    EXPECT_EQ(m->prewarm_samples(), 8);
    m->set_dilation_multiplier(2);
    // Doubling turns the dilations into 2, 4 and 8, so the length is 1 + 14 = 15. The receptive
    // field checked next stays at 8, the value for the dilations as written in the file.
    EXPECT_EQ(m->prewarm_samples(), 15);
    EXPECT_EQ(dynamic_cast<nam::convnet::ConvNet&>(*m).get_receptive_field(), 8);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
