// The model library's two kernel roads (AVX2/FMA and portable): each kernel against a
// plain reference, and every architecture giving the same output on both roads without
// touching the heap.

#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/kernels/ActivationKernels.h"
#include "nam/kernels/Columns.h"
#include "nam/kernels/Gemm.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

using GemmFn = void (*)(int, int, const nam::kernels::GemmTerm*, int, const float*, float*, int, int, bool);

// Lists the implementations to run, so one test body serves them all. The portable form is present
// on any machine; the AVX2 form is added only when the processor reports AVX2 and FMA, since
// calling it elsewhere would hit an illegal instruction.
std::vector<std::pair<const char*, GemmFn>> GemmForms() {
    std::vector<std::pair<const char*, GemmFn>> forms{{"portable", &nam::kernels::GemmSumPortable}};
    if (tonewell::platform::CpuHasAvx2Fma())
        forms.push_back({"avx2", &nam::kernels::GemmSumAvx2});
    return forms;
}

// Every row block (16, masked 9..15, masked 1..7; four-row vectors and their partial last
// vector on the portable form), frame tile (6 or 12, 4 or 2, 1) and the
// one-frame form, with padded strides: the sums match a double-precision reference, and
// nothing outside the rows x frames window is written.
TEST(GemmKernel, MatchesTheReferenceAndWritesOnlyItsWindow) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int rows : {1, 3, 5, 7, 8, 9, 12, 16, 17, 33, 64, 70}) {
        for (int depth : {1, 3, 17}) {
            for (int frames : {1, 2, 5, 6, 7, 13, 64}) {
                for (int terms : {1, 3}) {
                    for (bool accumulate : {false, true}) {
                        for (bool withBias : {false, true}) {
                            // Each leading dimension exceeds the row count it carries, and y has
                            // two columns beyond the frames, so guard cells surround the window.
                            // With rows 3 and frames 2, y is 8 by 4, 32 floats, of which the
                            // kernel may change 6.
                            const int ldw = rows + 3, ldx = depth + 2, ldy = rows + 5, cols = frames + 2;
                            std::vector<std::vector<float>> w(terms, std::vector<float>(ldw * depth)),
                                x(terms, std::vector<float>(ldx * frames));
                            std::vector<nam::kernels::GemmTerm> list;
                            for (int p = 0; p < terms; ++p) {
                                for (float& v : w[p]) v = d(rng);
                                for (float& v : x[p]) v = d(rng);
                                // The terms hold raw pointers into w and x. Both outer vectors
                                // were sized up front and are not resized afterwards, so the
                                // pointers stay valid for each kernel form called below.
                                list.push_back({w[p].data(), ldw, x[p].data(), ldx});
                            }
                            // The starting contents of y are random, not zero, so a kernel that
                            // ignores the accumulate flag, or that leaves a cell of the window
                            // unwritten, ends up away from the expected value.
                            std::vector<float> bias(rows), start(ldy * cols);
                            for (float& v : bias) v = d(rng);
                            for (float& v : start) v = d(rng);
                            // The expected buffer begins as a copy of the starting one and only
                            // window cells are replaced. Cells outside the window therefore expect
                            // their old value, and the one comparison over the whole buffer also
                            // catches stray writes.
                            std::vector<float> want = start;
                            for (int t = 0; t < frames; ++t)
                                for (int r = 0; r < rows; ++r) {
                                    // Without accumulate the old y value is dropped, not added to.
                                    // The bias enters once per cell, whatever the number of terms.
                                    double acc = (accumulate ? start[t * ldy + r] : 0.0) + (withBias ? bias[r] : 0.0);
                                    // Matrices are column-major: weight (r, k) sits at k * ldw + r
                                    // and input k of frame t at t * ldx + k. The products are
                                    // summed in double, so the reference adds next to no rounding
                                    // of its own.
                                    for (int p = 0; p < terms; ++p)
                                        for (int k = 0; k < depth; ++k)
                                            acc += double(w[p][k * ldw + r]) * x[p][t * ldx + k];
                                    want[t * ldy + r] = static_cast<float>(acc);
                                }
                            for (const auto& [name, fn] : GemmForms()) {
                                // Each form needs a fresh copy, because with accumulate the kernel
                                // reads y before writing it and the previous form's result would
                                // be added in.
                                std::vector<float> y = start;
                                fn(rows, depth, list.data(), terms, withBias ? bias.data() : nullptr, y.data(), ldy,
                                   frames, accumulate);
                                // The loop covers the full allocation, guard rows and columns
                                // included. The tolerance is absolute near zero and grows with the
                                // value: at 0 it is 2e-5, at 9 it is 2e-4.
                                for (int i = 0; i < ldy * cols; ++i)
                                    ASSERT_NEAR(y[i], want[i], 2e-5f * (1 + std::fabs(want[i])))
                                        << name << " rows " << rows << " depth " << depth << " frames " << frames
                                        << " terms " << terms << " acc " << accumulate << " at " << i;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The column copies and sums, on one contiguous run and on strided columns alike (and a sum
// into its own first operand): every value in the window right, nothing outside it written.
TEST(ColumnKernels, CopyAndAddWriteTheirWindowWhateverTheStrides) {
    // One window shape with the column strides of the two sources (lda, ldb) and of the
    // destination (ldd). A stride equal to rows means the columns lie end to end.
    struct Case {
        int rows, cols, lda, ldb, ldd;
    };
    // The first case is contiguous throughout, the next three put the gap in b, in the destination
    // and in a in turn, and the last has no columns, so nothing at all may be written.
    for (const Case c : {Case{3, 64, 3, 3, 3}, Case{3, 5, 3, 7, 3}, Case{16, 9, 16, 16, 20}, Case{8, 4, 16, 8, 8},
                         Case{1, 1, 1, 1, 1}, Case{5, 0, 5, 5, 5}}) {
        // The extra element keeps the vectors non-empty when there are no columns, so data() still
        // points at real storage.
        std::vector<float> a(static_cast<size_t>(c.lda) * c.cols + 1), b(static_cast<size_t>(c.ldb) * c.cols + 1);
        // Multiples of a quarter and small whole numbers are exact in float, and so are their
        // sums, which lets the checks below ask for equality. No value of a lies below -3 and no
        // sum below 97, so neither can be mistaken for the -7 fill.
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = 0.25f * float(i) - 3.0f;
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = 100.0f + float(i);
        // Four floats past the last column catch an overrun, and give the case without columns
        // something to check.
        const size_t span = static_cast<size_t>(c.ldd) * c.cols + 4;
        std::vector<float> copy(span, -7.0f), sum(span, -7.0f);
        {
            tonewell::test::AllocationGuard guard;
            nam::kernels::CopyColumns(c.rows, c.cols, a.data(), c.lda, copy.data(), c.ldd);
            nam::kernels::AddColumns(c.rows, c.cols, a.data(), c.lda, b.data(), c.ldb, sum.data(), c.ldd);
        }
        for (size_t i = 0; i < span; ++i) {
            // Turns the flat index back into column and row. With ldd 20 and rows 16, index 37 is
            // column 1, row 17, which is padding and must still hold -7. The sources are read only
            // when the position is inside, which keeps their indices in range.
            const long t = static_cast<long>(i) / c.ldd, r = static_cast<long>(i) % c.ldd;
            const bool inside = t < c.cols && r < c.rows;
            EXPECT_EQ(copy[i], inside ? a[t * c.lda + r] : -7.0f) << c.rows << "x" << c.cols << " at " << i;
            EXPECT_EQ(sum[i], inside ? a[t * c.lda + r] + b[t * c.ldb + r] : -7.0f)
                << c.rows << "x" << c.cols << " at " << i;
        }
        // Adding in place makes the destination share a's storage and therefore its stride, so
        // only cases where lda equals ldd can run it. The untouched a supplies the expected
        // operands.
        if (c.lda == c.ldd) {
            std::vector<float> in_place = a;
            nam::kernels::AddColumns(c.rows, c.cols, in_place.data(), c.lda, b.data(), c.ldb, in_place.data(), c.ldd);
            for (int t = 0; t < c.cols; ++t)
                for (int r = 0; r < c.rows; ++r)
                    EXPECT_EQ(in_place[t * c.lda + r], a[t * c.lda + r] + b[t * c.ldb + r]);
        }
    }
}

// The vector activations, eight-lane and four-lane, give the scalar forms' values bit for
// bit, including the odd values (NaN, infinities, signed zeros) and counts that leave a
// scalar tail.
TEST(ActivationKernels, GiveTheScalarFormsValuesExactly) {
    const bool avx2 = tonewell::platform::CpuHasAvx2Fma();
    std::vector<float> values;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-8.0f, 8.0f);
    for (int i = 0; i < 203; ++i)
        values.push_back(d(rng));
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f})
        values.push_back(v);
    // Pairs a kernel that overwrites a buffer in place with the one-value function it must agree
    // with. The leaky kernels also take a slope, so they are wrapped in a lambda to fit the common
    // signature.
    struct Form {
        const char* name;
        std::function<void(float*, int)> vector;
        std::function<float(float)> scalar;
    };
    const float slope = 0.03f;
    // The way these references are written fixes what NaN must give. Comparisons with NaN are
    // false, so relu returns 0, leaky returns NaN through the product, and hard returns -1,
    // because std::max(-1, NaN) keeps its first argument. Swapping the arguments would change that
    // last answer.
    const auto relu = [](float x) { return x > 0.0f ? x : 0.0f; };
    const auto leaky = [&](float x) { return x > 0.0f ? x : x * slope; };
    const auto hard = [](float x) { return std::min(1.0f, std::max(-1.0f, x)); };
    std::vector<Form> forms = {
        {"FastTanhPortable", nam::kernels::FastTanhPortable, nam::activations::fast_tanh},
        {"ReLUPortable", nam::kernels::ReluPortable, relu},
        {"LeakyReLUPortable", [&](float* p, int n) { nam::kernels::LeakyReluPortable(p, n, slope); }, leaky},
        {"HardTanhPortable", nam::kernels::HardTanhPortable, hard},
    };
    if (avx2) {
        forms.push_back({"FastTanh", nam::kernels::FastTanhAvx2, nam::activations::fast_tanh});
        forms.push_back({"ReLU", nam::kernels::ReluAvx2, relu});
        forms.push_back({"LeakyReLU", [&](float* p, int n) { nam::kernels::LeakyReluAvx2(p, n, slope); }, leaky});
        forms.push_back({"HardTanh", nam::kernels::HardTanhAvx2, hard});
    }
    for (const Form& f : forms) {
        // The full list holds 203 random and 11 chosen values, 214 in all, which is 26 groups of
        // eight and 6 left over. Counts 3 and 7 do not fill eight lanes, 8 fills them exactly, and
        // 17 leaves one value over.
        for (int count : {static_cast<int>(values.size()), 3, 7, 8, 17}) {
            std::vector<float> got(values.begin(), values.begin() + count);
            f.vector(got.data(), count);
            for (int i = 0; i < count; ++i) {
                const float want = f.scalar(values[i]);
                // NaN compares unequal even to itself, so it needs its own check.
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got[i])) << f.name << " at " << values[i];
                else
                    EXPECT_EQ(got[i], want) << f.name << " at " << values[i];
            }
        }
    }
}

// Checks one step of the LSTM cell on ready-made gate sums. The sums come in four runs of H: input
// gate, forget gate, candidate, output gate. Results are compared for equality, so a kernel has to
// round as the scalar expressions do.
TEST(ActivationKernels, LstmStepGivesTheScalarValuesExactly) {
    using Step = void (*)(const float*, float*, float*, int);
    std::vector<std::pair<const char*, Step>> steps{{"portable", nam::kernels::LstmFastUpdatePortable}};
    if (tonewell::platform::CpuHasAvx2Fma())
        steps.push_back({"avx2", nam::kernels::LstmFastUpdateAvx2});
    // Uses the identity that the logistic function equals 0.5 + 0.5 * tanh(x / 2), so the sigmoid
    // inherits the approximation in fast_tanh and the kernels must follow the same route to match.
    const auto sig = [](float x) { return 0.5f + 0.5f * nam::activations::fast_tanh(0.5f * x); };
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (const auto& [name, step] : steps) {
        for (int H : {1, 5, 8, 11, 16}) {
            // The fill of -9 lies far outside what a sigmoid times a tanh can give, so an entry
            // the step fails to write shows up. Sizes 1, 5 and 11 do not divide into eight lanes.
            std::vector<float> gates(4 * H), cell(H), hidden(H, -9.0f);
            for (float& v : gates) v = d(rng);
            for (float& v : cell) v = d(rng);
            std::vector<float> want_cell = cell, want_hidden(H);
            for (int j = 0; j < H; ++j) {
                // The new cell value must be ready before the hidden one, which is taken from the
                // updated cell and not from the old one.
                want_cell[j] =
                    sig(gates[H + j]) * cell[j] + sig(gates[j]) * nam::activations::fast_tanh(gates[2 * H + j]);
                want_hidden[j] = sig(gates[3 * H + j]) * nam::activations::fast_tanh(want_cell[j]);
            }
            step(gates.data(), cell.data(), hidden.data(), H);
            EXPECT_EQ(cell, want_cell) << name << " " << H;
            EXPECT_EQ(hidden, want_hidden) << name << " " << H;
        }
    }
}

struct RoadCase {
    const char* name;
    json file;
    bool fastTanh;
    // GoogleTest prints a parameter through this operator, so a failure shows the case name
    // instead of the whole model file with its weights.
    friend std::ostream& operator<<(std::ostream& os, const RoadCase& c) { return os << c.name; }
};

// Kernel size 3 and three dilations are fixed here and counted on in LayerWeights; change both
// together. The head gets a bias only when it has a single output.
json Layer(int input, int channels, int head, bool gated, const char* activation) {
    return {{"input_size", input},   {"condition_size", 1},   {"channels", channels},
            {"head_size", head},     {"head_bias", head == 1}, {"kernel_size", 3},
            {"dilations", {1, 2, 8}}, {"activation", activation}, {"gated", gated}};
}

// Counts the weights of one Layer(). The outer 3 is the number of dilations and the inner 3 the
// kernel size; gating doubles the convolution outputs, hence Z. For input 1, C 16, head 8,
// ungated: 16 + 3 * (768 + 16 + 16 + 256 + 16) + 128 = 3360.
size_t LayerWeights(int input, int C, int head, bool gated) {
    const size_t Z = gated ? 2 * C : C;
    return size_t(input) * C + 3 * (3 * C * Z + Z + Z + C * C + C) + size_t(head) * C + (head == 1 ? 1 : 0);
}

json Lstm(int layers, int hidden) {
    size_t n = 0;
    // Each layer has 4H rows over its input and the H hidden values, then 6H more: 4H biases and H
    // each of starting hidden and cell state. Two layers of 8 take 336 + 560, and the head 8 + 1,
    // in all 905.
    for (int l = 0; l < layers; ++l)
        n += size_t(4) * hidden * ((l == 0 ? 1 : hidden) + hidden) + 6 * hidden;
    return ModelFile("LSTM", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}},
                     RandomWeights(n + hidden + 1, 4, 0.3f));
}

std::vector<RoadCase> RoadCases() {
    std::vector<RoadCase> v;
    // Models built on tanh run with the fast approximation and with the exact function, since the
    // switch changes which activation code is used.
    for (bool fast : {true, false}) {
        // The arrays have to fit together: the second takes 16 inputs, the first one's channels,
        // and the first one's head size of 8 is the second's channel count. The weights are 3360 +
        // 977 + 1 = 4338.
        v.push_back({fast ? "TwoArraysSixteenThenEightFastTanh" : "TwoArraysSixteenThenEight",
                     ModelFile("WaveNet",
                               {{"layers", {Layer(1, 16, 8, false, "Tanh"), Layer(16, 8, 1, false, "Tanh")}},
                                {"head_scale", 0.02}},
                               RandomWeights(LayerWeights(1, 16, 8, false) + LayerWeights(16, 8, 1, false) + 1, 1,
                                             0.2f)),
                     fast});
        v.push_back({fast ? "LstmOneBySixteenFastTanh" : "LstmOneBySixteen", Lstm(1, 16), fast});
        v.push_back({fast ? "LstmTwoByEightFastTanh" : "LstmTwoByEight", Lstm(2, 8), fast});
    }
    // Twelve gated channels give convolutions with 24 outputs, so the row counts are not all
    // multiples of 16.
    v.push_back({"GatedTwelveChannels",
                 ModelFile("WaveNet", {{"layers", {Layer(1, 12, 1, true, "ReLU")}}, {"head_scale", 0.5}},
                           RandomWeights(LayerWeights(1, 12, 1, true) + 1, 2, 0.2f)),
                 true});
    v.push_back({"OddChannelsLeaky",
                 ModelFile("WaveNet", {{"layers", {Layer(1, 5, 1, false, "LeakyReLU")}}, {"head_scale", 0.5}},
                           RandomWeights(LayerWeights(1, 5, 1, false) + 1, 3, 0.3f)),
                 true});
    // With batch norm off each convolution has a bias. The first block has one input channel, 18 +
    // 9 weights; the next two have nine, 162 + 9 each; the head adds 9 + 1, in all 379.
    v.push_back({"ConvNet",
                 ModelFile("ConvNet",
                           {{"channels", 9}, {"dilations", {1, 2, 4}}, {"batchnorm", false}, {"activation", "Hardtanh"}},
                           RandomWeights((2 * 9 + 9) + 2 * (2 * 9 * 9 + 9) + 9 + 1, 6, 0.3f)),
                 true});
    return v;
}

// Both switches are process-wide, so they are put back after each case, even one that a fatal
// assertion ended early. Otherwise later tests would run on the wrong kernels or with the wrong
// tanh.
class KernelRoads : public ::testing::TestWithParam<RoadCase> {
protected:
    void TearDown() override {
        tonewell::platform::ForceScalarKernels(false);
        nam::activations::disable_fast_tanh();
    }
};

TEST_P(KernelRoads, BothRoadsGiveTheSameOutputWithoutTouchingTheHeap) {
    // Without AVX2 both passes would take the portable road and agree trivially, so the case is
    // skipped rather than passed.
    if (!tonewell::platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    if (GetParam().fastTanh)
        nam::activations::enable_fast_tanh();
    const std::vector<double> x = RandomSignal(1500, 7, 0.5);
    std::vector<double> out[2];
    for (int scalar : {0, 1}) {
        // The road is chosen before the model is built, so loading, reset and processing all run
        // on the same one. Index 0 ends up with the AVX2 output and index 1 with the portable
        // output.
        tonewell::platform::ForceScalarKernels(scalar != 0);
        // A new model for each road means that no signal history carries over from the other.
        auto model = nam::create_dsp_from_json(GetParam().file);
        // Announces 64 frames, the largest block used below, before the guard begins.
        model->reset(48000, 64);
        std::vector<double> y(x.size());
        const std::vector<int> blocks{64, 1, 17, 64, 40};
        {
            tonewell::test::AllocationGuard guard;
            size_t done = 0;
            for (size_t b = 0; done < x.size(); ++b) {
                // The block sizes repeat every 186 frames. Eight rounds make 1488 of the 1500
                // frames, so the last block is cut from 64 to 12.
                const int n = static_cast<int>(std::min<size_t>(blocks[b % blocks.size()], x.size() - done));
                double* ip = const_cast<double*>(x.data()) + done;
                double* op = y.data() + done;
                model->process(&ip, &op, n);
                done += n;
            }
        }
        // This copy allocates, so it has to stay outside the guarded scope.
        out[scalar] = y;
    }
    double peak = 0;
    for (double v : out[1])
        peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 1e-4) << "the model is silent: the comparison would prove nothing";
    // The roads need not agree bit for bit: a fused multiply-add rounds once where separate
    // operations round twice. The allowance grows with the loudest output sample.
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(out[0][i], out[1][i], 1e-5 * (1 + peak)) << i;
}

// The case name becomes part of the test name, so it must be unique in the list and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, KernelRoads, ::testing::ValuesIn(RoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
