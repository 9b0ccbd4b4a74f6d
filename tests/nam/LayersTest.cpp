/*
 * Feeds small hand-numbered weight lists to the 1x1 convolution, the dilated convolution and the
 * FiLM layer, and checks where each weight ends up. The usual sequence is to construct the layer,
 * let set_weights advance an iterator through the list, set the largest block size, process, and
 * read get_output. Expected values come from explicit matrices or from direct sums written out in
 * the test. Some process calls run under an allocation guard, with inputs prepared outside it.
 */
#include "nam/layers/Conv1D.h"
#include "nam/layers/Conv1x1.h"
#include "nam/layers/FiLM.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {
namespace TONEWELL_UNITY_ID {

// Consecutive values make each weight distinct, so a weight that lands in the wrong place changes
// the result.
std::vector<float> Iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(Conv1x1Layer, GroupedWeightsFillTheDiagonalBlocksRowByRow) {
    // Four inputs and six outputs in two groups give two blocks of 3 by 2, so 12 weights instead
    // of 24.
    nam::Conv1x1 conv(4, 6, false, 2);
    const auto w = Iota(12);
    nam::WeightIterator it = w.begin();
    conv.set_weights(it);
    // The iterator is advanced by reference; reaching the end shows that the layer took exactly
    // the weights it was given.
    EXPECT_EQ(it, w.end());
    conv.set_max_buffer_size(1);
    // Probe column k with a unit input: output column = weight column k.
    Eigen::MatrixXf expected = Eigen::MatrixXf::Zero(6, 4);
    // Eigen's comma initialiser fills row by row. Weights 1 to 6 fall in the top three rows,
    // columns 0 and 1; weights 7 to 12 in the bottom three, columns 2 and 3.
    expected << 1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0, 0, 0, 7, 8, 0, 0, 9, 10, 0, 0, 11, 12;
    for (int k = 0; k < 4; ++k) {
        Eigen::MatrixXf x = Eigen::MatrixXf::Zero(4, 1);
        x(k, 0) = 1.0f;
        conv.process(x, 1);
        EXPECT_TRUE(conv.get_output().col(0).isApprox(expected.col(k))) << k;
    }
}

// Depthwise (groups = channels): one weight per channel, then the biases, applied to an
// input whose columns lie apart in a larger matrix.
TEST(Conv1x1Layer, DepthwiseScalesEachChannelOfAStridedInput) {
    nam::Conv1x1 conv(5, 5, true, 5);
    const auto w = Iota(10, 0.5f);
    nam::WeightIterator it = w.begin();
    conv.set_weights(it);
    EXPECT_EQ(it, w.end());
    conv.set_max_buffer_size(7);
    Eigen::MatrixXf whole = Eigen::MatrixXf::Random(9, 7);
    // The view has 5 rows but steps 9 floats from one column to the next. It is bound outside the
    // guard and refers to the matrix without copying it.
    const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>> x = whole.middleRows(2, 5);
    {
        tonewell::test::AllocationGuard guard;
        conv.process(x, 6);
    }
    // Channel 1, for example, has weight 1.5 and bias 6.5 and reads row 3 of the large matrix.
    // Only 6 of the 7 columns are processed.
    for (int t = 0; t < 6; ++t)
        for (int c = 0; c < 5; ++c)
            EXPECT_FLOAT_EQ(conv.get_output()(c, t), w[c] * whole(2 + c, t) + w[5 + c]) << c << "," << t;
}

TEST(Conv1x1Layer, DivisibilityErrorsNameTheNumbers) {
    try {
        nam::Conv1x1(3, 4, false, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "in_channels (3) must be divisible by numGroups (2)");
    }
    try {
        nam::Conv1x1(4, 3, false, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "out_channels (3) must be divisible by numGroups (2)");
    }
    // Zero groups must be refused before the divisibility checks, as a remainder by zero is
    // undefined.
    EXPECT_THROW(nam::Conv1x1(4, 4, false, 0), std::runtime_error);
}

TEST(Conv1DLayer, DepthwiseReadsChannelMajorTapsAndMatchesDirectConvolution) {
    // groups = channels = 4, kernel 3, dilation 2: 12 taps channel-major, then 4 biases.
    nam::Conv1D conv(4, 4, 3, true, 2, 4);
    const auto w = Iota(16, 0.5f);
    nam::WeightIterator it = w.begin();
    conv.set_weights(it);
    EXPECT_EQ(it, w.end());
    conv.set_max_buffer_size(8);
    const int T = 40;
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(4, T);
    Eigen::MatrixXf y(4, T);
    int pos = 0;
    // The sizes add up to 40, so the whole signal is covered, and no block exceeds the announced
    // 8. The uneven cuts make the taps reach back across block borders.
    for (int n : {8, 1, 3, 8, 7, 5, 8}) {
        n = std::min(n, T - pos);
        if (n <= 0)
            break;
        Eigen::MatrixXf block = x.middleCols(pos, n);
        {
            tonewell::test::AllocationGuard guard;
            conv.process(block, n);
        }
        // The output is copied out at once, because the next process call reuses it.
        y.middleCols(pos, n) = conv.get_output().leftCols(n);
        pos += n;
    }
    ASSERT_EQ(pos, T);
    for (int c = 0; c < 4; ++c)
        for (int s = 0; s < T; ++s) {
            double ref = w[12 + c];
            for (int t = 0; t < 3; ++t) {
                // Taps are stored oldest first: with dilation 2 they read frames s - 4, s - 2 and
                // s. Frames before the start count as silence, so early outputs have fewer terms.
                const int src = s - (2 - t) * 2;
                if (src >= 0)
                    ref += w[c * 3 + t] * x(c, src);
            }
            ASSERT_NEAR(y(c, s), ref, 1e-4) << c << "," << s;
        }
}

TEST(Conv1DLayer, DilationMultiplierStretchesTapsAndClearsHistory) {
    nam::Conv1D conv(1, 1, 2, false, 4, 1);  // taps (older, newer)
    // Weight 1 on the older tap and 0 on the newer turns the layer into a pure delay by its
    // dilation.
    const std::vector<float> w = {1.0f, 0.0f};
    nam::WeightIterator it = w.begin();
    conv.set_weights(it);
    conv.set_dilation_multiplier(2);
    EXPECT_EQ(conv.get_dilation(), 8);
    conv.set_max_buffer_size(4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(1, 4);
    x(0, 0) = 1.0f;
    std::vector<float> out;
    for (int b = 0; b < 4; ++b) {
        conv.process(x, 4);
        for (int i = 0; i < 4; ++i)
            out.push_back(conv.get_output()(0, i));
        // Only the first block carries the impulse. Base dilation 4 times multiplier 2 should
        // bring it out once, at frame 8 of 16, two blocks later.
        x(0, 0) = 0.0f;
    }
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], i == 8 ? 1.0f : 0.0f) << i;
    // A multiplier of 0 acts as 1, giving the base dilation.
    conv.set_dilation_multiplier(0);
    EXPECT_EQ(conv.get_dilation(), 4);
}

TEST(FiLMLayer, ScaleRowsComeBeforeShiftRows) {
    nam::FiLM film(1, 3, true, 1);
    // conv weights for 6 outputs from 1 condition channel, then 6 biases.
    const std::vector<float> w = {1, 2, 3, 0, 0, 0, 0, 0, 0, 10, 20, 30};
    nam::WeightIterator it = w.begin();
    film.set_weights(it);
    film.set_max_buffer_size(2);
    Eigen::MatrixXf x(3, 2), cond(1, 2);
    x << 1, 2, 3, 4, 5, 6;
    cond << 1, 2;
    film.process(x, cond, 2);
    Eigen::MatrixXf expected(3, 2);
    // scale(j, t) = (j + 1) * cond(t), shift(j) = 10 (j + 1)
    expected << 1 * 1 + 10, 2 * 2 + 10, 3 * 2 + 20, 4 * 4 + 20, 5 * 3 + 30, 6 * 6 + 30;
    EXPECT_TRUE(film.get_output().leftCols(2).isApprox(expected));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
