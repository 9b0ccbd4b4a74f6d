/*
 * Holds the fused WaveNet engine to the library's general WaveNet, to a double-precision reference
 * and, one kernel at a time, to direct sums. Model tests turn array shapes into a JSON document
 * with seeded weights, pack it, create the fused model, reset it and run a seeded signal through
 * it in blocks. Kernel tests skip the model and call the portable, AVX2 and AVX-512 forms on
 * random rows, as far as the processor has them. The switches that force a kernel form act beyond
 * a single model, so a test that sets one clears it again before it ends.
 */
#include "effects/neural/models/FusedContainer.h"
#include "effects/neural/models/FusedKernel.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/PackedModel.h"

#include "tests/support/ModelFiles.h"
#include "tests/neural_models/ReferenceWaveNet.h"
#include "tests/support/AllocationGuard.h"

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "platform/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::fusedwavenet;
using nlohmann::json;

// The same length and seed give the same samples, so separate runs can be compared. Peaks stay
// within 1.1, which drives the activations beyond their nearly linear middle.
std::vector<double> TestSignal(int n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    std::vector<double> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = 0.6 * std::sin(0.031 * i) + dist(rng);
    return s;
}

// Runs the model over the signal in blocks of the given sizes (cycled) into out, which has the
// signal's length; allocates nothing.
void RunBlocksInto(nam::DSP& model, const std::vector<double>& input, const std::vector<int>& blocks,
                   std::vector<double>& out) {
    // The list must not be empty and its sizes must be positive, since the loop ends only as n
    // moves done forward. For 700 samples and blocks of 128, 72 and 40, two cycles cover 480, then
    // come 128, 72 and a last block cut to 20.
    size_t done = 0, b = 0;
    while (done < input.size()) {
        const int n = static_cast<int>(std::min<size_t>(blocks[b++ % blocks.size()], input.size() - done));
        double* in = const_cast<double*>(input.data()) + done;
        double* o = out.data() + done;
        model.process(&in, &o, n);
        done += n;
    }
}

// Allocates its result, so code under an AllocationGuard calls RunBlocksInto with a buffer made
// beforehand.
std::vector<double> RunBlocks(nam::DSP& model, const std::vector<double>& input, const std::vector<int>& blocks) {
    std::vector<double> out(input.size(), 0.0);
    RunBlocksInto(model, input, blocks, out);
    return out;
}

double MaxAbs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// The bound is rel times the peak of the expected signal, not of each sample, so samples near a
// zero crossing are not judged more strictly. The 1e-3 floor keeps the bound above zero for a
// silent signal.
void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, double rel, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    const double tol = rel * std::max(1e-3, MaxAbs(want));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol) << what << " sample " << i;
}

// Returns null when the model cannot be packed, which is how a refused shape shows itself to the
// tests. The packed model goes out of scope here, so the returned model must keep or share the
// weights it needs.
std::unique_ptr<nam::DSP> MakeFused(const json& doc) {
    auto packed = BuildPackedModel(ToModelData(doc));
    if (!packed)
        return nullptr;
    return CreateFusedModel(*packed);
}

// The forms of one kernel this processor runs: the portable one, the vector one where the
// processor has it, and the 512-bit one where it has that too.
template <typename Fn>
std::vector<Fn> KernelForms(Fn portable, Fn vector, Fn wide = nullptr) {
    // The portable form comes first and is present on every processor. The others are called
    // directly by pointer, past the engine's own choice, so they may be listed only where the
    // processor can execute them.
    std::vector<Fn> forms{portable};
    if (platform::CpuHasAvx2Fma())
        forms.push_back(vector);
    // A kernel without a 512-bit form leaves wide null. Both processor checks are needed, just as
    // for the name the engine reports.
    if (wide != nullptr && platform::CpuHasAvx2Fma() && platform::CpuHasAvx512())
        forms.push_back(wide);
    return forms;
}

// The vectors are filled in list order from one generator, so changing the order or a length
// changes the numbers in the following vectors and test rounds.
void Randomise(std::mt19937& rng, std::uniform_real_distribution<float>& dist,
               std::initializer_list<std::vector<float>*> vectors) {
    for (std::vector<float>* v : vectors)
        for (float& x : *v)
            x = dist(rng);
}

// The head is a stage after the last array and is absent unless given, so a case without one can
// be written as a name and its arrays.
struct ShapeCase {
    ShapeCase(std::string n, std::vector<ArrayShape> a, std::optional<PostHeadShape> h = std::nullopt)
        : name(std::move(n)), arrays(std::move(a)), head(std::move(h)) {}
    std::string name;
    std::vector<ArrayShape> arrays;
    std::optional<PostHeadShape> head;
};

// Passes the optional head along, which a direct call with only the arrays would leave out; the
// reference run has to be given the same head.
json Document(const ShapeCase& c, std::uint32_t seed) { return WaveNetDocument(c.arrays, seed, 48000.0, 0, c.head); }

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// The shapes are positional, starting with input size, channels, head size, kernel and dilations.
// Each case turns on one feature or a small mix, so a failing name points to the feature. In a
// case with two arrays, the second takes the first's channels as its input size and the first's
// head size as its channels.
std::vector<ShapeCase> ShapeCases() {
    std::vector<ShapeCase> c;
    c.push_back({"OneArrayTanh", {{1, 4, 1, 3, {1, 2, 4, 8}, false, 1, "Tanh"}}});
    c.push_back({"SingleChannel", {{1, 1, 1, 2, {1, 3}, true, 1, "Tanh"}}});
    c.push_back({"KernelOne", {{1, 5, 1, 1, {1, 1}, true, 1, "Tanh"}}});
    c.push_back({"LeakyReLUDefault", {{1, 6, 1, 3, {1, 2}, false, 1, "LeakyReLU"}}});
    c.push_back({"LeakyReLUSlope",
                 {{1, 3, 1, 3, {2, 5}, true, 1, json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}}}});
    c.push_back({"PerLayerActivations", {{1, 4, 1, 3, {1, 2, 4}, false, 1, json::array({"Tanh", "LeakyReLU", "Tanh"})}}});
    c.push_back({"HeadKernelThree", {{1, 4, 1, 3, {1, 2}, true, 3, "Tanh"}}});
    c.push_back({"TwoArraysOddSizes", {{1, 7, 3, 3, {1, 2, 4}, false, 1, "Tanh"}, {7, 3, 1, 2, {1, 7}, true, 1, "Tanh"}}});
    c.push_back({"WideChannels", {{1, 13, 1, 3, {1, 4}, true, 2, "Tanh"}}});
    c.push_back({"Standard", StandardShape()});
    c.push_back({"GatedTanh", {{1, 4, 1, 3, {1, 2, 4}, false, 1, "Tanh", true}}});
    c.push_back({"GatedTwoArraysLeakyReLU",
                 {{1, 5, 3, 3, {1, 2}, false, 1, "LeakyReLU", true}, {5, 3, 1, 2, {1, 3}, true, 1, "Tanh", true}}});
    std::vector<ArrayShape> gatedStandard = StandardShape();
    for (ArrayShape& a : gatedStandard)
        a.gated = true;
    c.push_back({"GatedStandard", gatedStandard});
    // Fields after gated: bottleneck, head 1x1 outputs, layer 1x1 active.
    c.push_back({"Bottleneck", {{1, 6, 1, 3, {1, 2, 4}, false, 1, "Tanh", false, 3}}});
    // The gate doubles the rows of the convolution, so 3 channels with a bottleneck of 5 give 10
    // rows: more rows come out than go in, and the layer 1x1 brings 5 back to 3.
    c.push_back({"GatedBottleneckWiderThanChannels", {{1, 3, 1, 3, {1, 2}, true, 1, "LeakyReLU", true, 5}}});
    c.push_back({"HeadOneByOne", {{1, 4, 1, 3, {1, 2}, false, 1, "Tanh", false, 0, 2}}});
    c.push_back({"TwoArraysBottleneckAndHeadOneByOne",
                 {{1, 8, 3, 3, {1, 2, 4}, false, 1, "Tanh", false, 4, 5},
                  {8, 3, 1, 2, {1, 3}, true, 3, "Tanh", true, 2, 3}}});
    c.push_back({"WithoutLayerOneByOne", {{1, 4, 1, 3, {1, 2, 4}, false, 1, "Tanh", false, 0, 0, false}}});
    // ... then blended gating.
    c.push_back({"BlendedTanh", {{1, 4, 1, 3, {1, 2, 4}, false, 1, "Tanh", false, 0, 0, true, true}}});
    c.push_back({"BlendedLeakyReLUBottleneckTwoArrays",
                 {{1, 6, 3, 3, {1, 2}, false, 1, json{{"type", "LeakyReLU"}, {"negative_slope", 0.1}}, false, 4, 0,
                   true, true},
                  {6, 3, 1, 2, {1, 3}, true, 1, "Tanh", false, 0, 0, true, true}}});
    // ... then groups of the convolution, the layer 1x1 and the head 1x1.
    c.push_back({"GroupedConvolution",
                 {{1, 6, 1, 3, {1, 2, 4}, false, 1, "Tanh", false, 0, 0, true, false, 2}}});
    // With 4 channels the gated convolution has 8 output rows in two groups. Rows 0 to 3, the
    // values, come from the first two channels and rows 4 to 7, the gates, from the last two, so a
    // value and its gate share no input.
    c.push_back({"GatedGroupedConvolutionGatesFromTheOtherGroup",
                 {{1, 4, 1, 3, {1, 2}, false, 1, "Tanh", true, 0, 0, true, false, 2}}});
    c.push_back({"DepthwiseConvolution", {{1, 4, 1, 3, {1, 3}, false, 1, "Tanh", false, 0, 0, true, false, 4}}});
    // Depthwise with two outputs per channel: its gates, or a bottleneck twice the channels.
    c.push_back({"GatedDepthwiseConvolution",
                 {{1, 4, 1, 3, {1, 2}, false, 1, "LeakyReLU", true, 0, 0, true, false, 4}}});
    c.push_back({"DepthwiseIntoWiderBottleneck",
                 {{1, 4, 1, 2, {1, 3}, true, 1, "Tanh", false, 8, 0, true, false, 4}}});
    // Each group count divides the rows on both sides of its operation. In the first array the
    // blended convolution maps 8 rows to 8, the layer 1x1 maps 4 to 8 and the head 1x1 maps 4 to
    // 6, each in two groups.
    c.push_back({"GroupedOneByOnes",
                 {{1, 8, 4, 3, {1, 2}, false, 1, "LeakyReLU", false, 4, 6, true, true, 2, 2, 2},
                  {8, 4, 1, 2, {1, 2}, true, 1, "Tanh", true, 0, 4, true, false, 4, 4, 2}}});
    // ... then FiLMs, by position bit (and with a shift or without).
    c.push_back({"FilmAtEveryPosition",
                 {{1, 4, 1, 3, {1, 2}, false, 1, "Tanh", false, 0, 3, true, false, 1, 1, 1, 0xff, true}}});
    c.push_back({"GatedFilmWithoutShift",
                 {{1, 5, 1, 3, {1, 4}, true, 2, "Tanh", true, 0, 0, true, false, 1, 1, 1, 0x61, false}}});
    // The masks select different positions: 0x1e sets bits 1 to 4, and 0xa1 sets bits 0, 5 and 7.
    // The second array has a head 1x1 and the first has none.
    c.push_back({"FilmTwoArraysBottleneckGroups",
                 {{1, 6, 3, 3, {1, 3}, false, 1, "LeakyReLU", true, 4, 0, true, false, 2, 1, 1, 0x1e, true},
                  {6, 3, 1, 2, {1, 2}, true, 1, "Tanh", false, 0, 3, true, false, 1, 1, 1, 0xa1, true}}});
    // ... then a head after the arrays.
    c.push_back({"PostStackHeadOneTap", {{1, 4, 3, 3, {1, 2}, false, 1, "Tanh"}}, PostHeadShape{5, {1}, "Tanh"}});
    // The list holds one kernel size per convolution of the head, here three. The last array's
    // head size of 3 is what the head receives.
    c.push_back({"PostStackHeadThreeConvolutions",
                 {{1, 4, 3, 3, {1, 2}, true, 1, "Tanh"}, {4, 3, 3, 2, {1, 3}, false, 1, "Tanh"}},
                 PostHeadShape{4, {3, 1, 2}, json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}}});
    // ... then every other activation the library has, one array each (two with a gate).
    const std::vector<std::pair<std::string, json>> activations{
        {"ReLU", "ReLU"},
        {"Fasttanh", "Fasttanh"},
        {"Hardtanh", "Hardtanh"},
        {"LeakyHardtanh",
         json{{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.7}, {"min_slope", 0.1}, {"max_slope", 0.2}}},
        {"Sigmoid", "Sigmoid"},
        {"SiLU", "SiLU"},
        {"Hardswish", "Hardswish"},
        {"Softsign", "Softsign"},
        {"PReLUPerChannel", json{{"type", "PReLU"}, {"negative_slopes", {0.1, -0.2}}}},
        {"LeakyReLUSteep", json{{"type", "LeakyReLU"}, {"negative_slope", 1.5}}}};
    // The name is appended to "Activation", so it has to consist of letters and digits and be
    // unique, because it becomes part of the test's name.
    for (const auto& [name, act] : activations)
        c.push_back({"Activation" + name, {{1, 4, 1, 3, {1, 2}, false, 1, act}}});
    c.push_back({"GatedSiLU", {{1, 3, 1, 3, {1, 2}, false, 1, "SiLU", true}}});
    // A gated layer's activation sees one frame at a time: slopes that do not divide the rows
    // still go row by row.
    c.push_back({"GatedPReLUThreeSlopesFourRows",
                 {{1, 4, 1, 3, {1, 2}, false, 1, json{{"type", "PReLU"}, {"negative_slopes", {0.1, -0.2, 0.3}}},
                   true}}});
    c.push_back({"BlendedHardtanhPostStackHeadSoftsign",
                 {{1, 3, 1, 3, {1, 2}, false, 1, "Hardtanh", false, 0, 0, true, true}},
                 PostHeadShape{3, {2, 1}, "Softsign"}});
    // ... then gate functions other than the sigmoid.
    {
        ArrayShape tanhGate{1, 4, 1, 3, {1, 2}, false, 1, "Tanh", true};
        tanhGate.gate_function = "Tanh";
        // Three slopes over four gate rows do not divide evenly, so this also covers the
        // frame-by-frame order of slopes for the gate's own function.
        ArrayShape preluBlend{1, 4, 1, 3, {1, 3}, false, 1, "LeakyReLU", false, 0, 0, true, true};
        preluBlend.gate_function = json{{"type", "PReLU"}, {"negative_slopes", {0.1, -0.2, 0.3}}};
        c.push_back({"GateFunctionTanh", {tanhGate}});
        c.push_back({"BlendFunctionPReLU", {preluBlend}});
    }
    c.push_back({"GatedWithoutLayerOneByOneHeadOneByOne",
                 {{1, 5, 1, 3, {1, 3}, true, 1, "Tanh", true, 0, 4, false}}});
    return c;
}

class FusedShape : public ::testing::TestWithParam<ShapeCase> {
protected:
    // Both engines must use the same kind of tanh. The switch is set before models are built, and
    // without it the library's exact tanh would be compared with the fused approximation.
    static void SetUpTestSuite() { nam::activations::enable_fast_tanh(); }
};

// Two independent yardsticks are used: the library shows that the engine is interchangeable with
// it, and the reference catches an error that both engines might share.
TEST_P(FusedShape, MatchesGeneralWaveNetAndReference) {
    const ShapeCase& sc = GetParam();
    const json doc = Document(sc, 11);
    auto fused = MakeFused(doc);
    ASSERT_NE(fused, nullptr) << "shape refused";
    auto general = nam::create_dsp_default(ToModelData(doc));
    ASSERT_NE(general, nullptr);
    const int block = 256;
    fused->reset(48000.0, block);
    general->reset(48000.0, block);
    const std::vector<double> input = TestSignal(1500);
    const std::vector<double> want = RunBlocks(*general, input, {block});
    const std::vector<double> got = RunBlocks(*fused, input, {block});
    ExpectClose(got, want, 2e-4, "vs general WaveNet");
    // Independent double-precision reference, with a silent lead-in for the history.
    const int lead = fused->prewarm_samples() + 8;
    // Reset leaves the fused model settled on silence, so the reference is brought to the same
    // state by zeros that cover the whole receptive field, with 8 to spare.
    std::vector<double> padded(lead, 0.0);
    padded.insert(padded.end(), input.begin(), input.end());
    std::vector<double> ref =
        ReferenceWaveNetRun(sc.arrays, doc.at("weights").get<std::vector<float>>(), padded, 1, sc.head);
    // Drops the output of the lead-in so that sample 0 of the reference belongs to sample 0 of the
    // input again.
    ref.erase(ref.begin(), ref.begin() + lead);
    ExpectClose(got, ref, 2e-4, "vs reference");
}

// The comparison is exact, not within a tolerance. A kernel must therefore compute a frame the
// same way wherever it falls in a block, or the sound would depend on the host's buffer size.
TEST_P(FusedShape, OutputDoesNotDependOnBlockSplitOrChunk) {
    const json doc = Document(GetParam(), 5);
    const std::vector<double> input = TestSignal(1000, 3);
    auto a = MakeFused(doc);
    ASSERT_NE(a, nullptr);
    a->reset(48000.0, 300);
    // 300 frames exceed the largest chunk of 128, so even this run is divided inside process.
    const std::vector<double> whole = RunBlocks(*a, input, {300});
    // max_block goes to reset and so sets the chunk, while blocks are the sizes then played. None
    // of the blocks may exceed max_block.
    struct Split {
        int max_block;
        std::vector<int> blocks;
    };
    // The splits cover block lengths that are no multiple of 8, blocks above the chunk limit and,
    // at the extreme, a model prepared for and fed with single frames.
    for (const Split& s : {Split{300, {1, 7, 13, 128, 64, 87}}, Split{300, {128, 128, 44}}, Split{37, {37, 5, 21}},
                           Split{4096, {1000}}, Split{1, {1}}}) {
        // Each split needs a new model, since the history of an earlier run would change the first
        // samples.
        auto b = MakeFused(doc);
        b->reset(48000.0, s.max_block);
        const std::vector<double> got = RunBlocks(*b, input, s.blocks);
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_EQ(got[i], whole[i]) << "max block " << s.max_block << " sample " << i;
    }
}

TEST_P(FusedShape, ProcessNeverTouchesTheHeap) {
    const json doc = Document(GetParam(), 2);
    auto model = MakeFused(doc);
    ASSERT_NE(model, nullptr);
    model->reset(48000.0, 512);
    std::vector<double> in = TestSignal(512), out(512);
    double* ip = in.data();
    double* op = out.data();
    {
        // Buffers and model are ready before the guard begins, so an allocation seen here comes
        // from process. The three calls take a block above the chunk limit, one that is no
        // multiple of 8 and a single frame.
        AllocationGuard guard;
        model->process(&ip, &op, 512);
        model->process(&ip, &op, 77);
        model->process(&ip, &op, 1);
    }
}

TEST_P(FusedShape, VectorAndScalarKernelsAgree) {
    if (!platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    const json doc = Document(GetParam(), 9);
    const std::vector<double> input = TestSignal(700);
    // The model is built inside the lambda, after the kernel switches are set, so creation, reset
    // and playing all happen under the same choice.
    auto run = [&] {
        auto model = MakeFused(doc);
        model->reset(48000.0, 128);
        return RunBlocks(*model, input, {128, 72, 40});
    };
    // Blocks of 128, 72 and 40 frames take the 64-, 32- and 8-frame tiles of the wide form.
    const std::vector<double> v = run();
    // On a processor without AVX-512 the first run already used the AVX2 kernels, and this one
    // repeats it.
    platform::LimitKernelsToAvx2(true);
    const std::vector<double> v2 = run();
    platform::LimitKernelsToAvx2(false);
    platform::ForceScalarKernels(true);
    const std::vector<double> s = run();
    platform::ForceScalarKernels(false);
    // Both switches are back to normal before the first comparison, so a failed assertion cannot
    // leave them set for later tests.
    ExpectClose(s, v, 1e-5, "scalar vs vector");
    ExpectClose(s, v2, 1e-5, "scalar vs the AVX2 kernels");
}

// The engine's log line names the kernels that really run.
TEST(FusedKernelChoice, NameFollowsTheFormInUse) {
    // The expected name depends on the processor. Limiting to AVX2 is an upper bound, not a
    // demand, so a processor without it must still report "scalar".
    struct Case {
        bool scalar, avx2Only;
        const char* expected;
    } const cases[] = {
        {true, false, "scalar"},
        {false, true, platform::CpuHasAvx2Fma() ? "AVX2" : "scalar"},
        {false, false, platform::CpuHasAvx512() && platform::CpuHasAvx2Fma() ? "AVX-512"
                       : platform::CpuHasAvx2Fma()                          ? "AVX2"
                                                                            : "scalar"},
    };
    for (const Case& c : cases) {
        platform::ForceScalarKernels(c.scalar);
        platform::LimitKernelsToAvx2(c.avx2Only);
        // A failed EXPECT does not leave the function, so the switches below are cleared even when
        // a name is wrong.
        EXPECT_STREQ(FusedKernelName(), c.expected);
        platform::ForceScalarKernels(false);
        platform::LimitKernelsToAvx2(false);
    }
}

TEST_P(FusedShape, DilationMultiplierMatchesGeneralWaveNet) {
    const json doc = Document(GetParam(), 13);
    auto fused = MakeFused(doc);
    auto general = nam::create_dsp_default(ToModelData(doc));
    // The multiplier is set before reset, so that the history is prepared for the longer reach. At
    // twice the sample rate a doubled dilation spans the same time.
    fused->set_dilation_multiplier(2);
    general->set_dilation_multiplier(2);
    fused->reset(96000.0, 128);
    general->reset(96000.0, 128);
    const std::vector<double> input = TestSignal(900);
    ExpectClose(RunBlocks(*fused, input, {128}), RunBlocks(*general, input, {128}), 2e-4, "multiplier 2");
}

// The names go into the test names, where GoogleTest accepts only unique, alphanumeric ones.
INSTANTIATE_TEST_SUITE_P(Shapes, FusedShape, ::testing::ValuesIn(ShapeCases()),
                         [](const auto& info) { return info.param.name; });

// Gating chosen layer by layer ("gating_mode" as a list, the gate's function named): the
// plain, gated and blended layers of one array interleave as the library runs them.
TEST(FusedWaveNet, PerLayerGatingMatchesGeneralWaveNet) {
    nam::activations::enable_fast_tanh();
    const std::vector<ArrayShape> shape{{1, 4, 1, 3, {1, 2, 4}, true, 1, "Tanh"}};
    json doc = WaveNetDocument(shape, 17);
    json& layer = doc["config"]["layers"][0];
    // One entry for each of the three dilations. The middle layer stays plain, so the layers
    // around it need twice its convolution rows.
    layer["gating_mode"] = {"gated", "none", "blended"};
    layer["secondary_activation"] = "Sigmoid";
    // Two layers with gates, 4 channels, kernel 3: 4 x 4 x 3 + 4 + 4 more weights each.
    doc["weights"] = RandomWeights(WeightCount(shape) + 2 * (4 * 4 * 3 + 8), 18);
    auto fused = MakeFused(doc);
    ASSERT_NE(fused, nullptr);
    auto general = nam::create_dsp_default(ToModelData(doc));
    ASSERT_NE(general, nullptr);
    fused->reset(48000.0, 96);
    general->reset(48000.0, 96);
    const std::vector<double> input = TestSignal(800, 4);
    ExpectClose(RunBlocks(*fused, input, {96}), RunBlocks(*general, input, {96}), 2e-4, "per-layer gating");
}

// A condition model's output takes the input's place in every layer's mix-in and FiLMs (the
// rechannel still reads the input): the tiled road, the step-by-step road with FiLMs, two
// arrays, an oversampled dilation and blocks that do not fill the chunk.
TEST(FusedWaveNet, ConditionModelsMatchGeneralWaveNet) {
    nam::activations::enable_fast_tanh();
    ArrayShape filmed{1, 4, 1, 3, {1, 2}, false, 1, "Tanh"};
    // Sets position bits 0 to 6. The top bit stays clear, as in the other shapes here that have no
    // head 1x1.
    filmed.films = 0x7f;
    ArrayShape gatedFilms{1, 4, 1, 3, {1, 2, 4}, true, 1, "Tanh", true};
    gatedFilms.films = 0x3d;
    gatedFilms.film_shift = false;
    ArrayShape groupedFilms = filmed;
    groupedFilms.film_groups = 2;
    ArrayShape mixinFilm = filmed;
    mixinFilm.films = 0x04;  // the condition's own FiLM alone
    ArrayShape grouped{1, 4, 1, 3, {1, 2}, false, 1, "Tanh"};
    grouped.conv_groups = 2;
    // Copied from the grouped shape and changed to 4 groups over 4 channels, so each channel is
    // filtered on its own. The activation is changed further down.
    ArrayShape depthwise = grouped;
    depthwise.conv_groups = 4;
    ArrayShape mixinGrouped{1, 4, 1, 3, {1, 2}, true, 1, "Tanh"};
    mixinGrouped.mixin_groups = 2;
    depthwise.activation = "ReLU";
    // The fields after the arrays choose a WaveNet or a FIR as condition, the dilation multiplier
    // and the block sizes. Blocks may not exceed 64, which is what reset announces.
    struct Case {
        const char* name;
        std::vector<ArrayShape> arrays;
        bool wavenet_condition;
        int multiplier;
        std::vector<int> blocks;
        int rows = 1;  // condition rows; more than one join the sums as inputs
    };
    const Case cases[] = {
        {"TiledLinear", {{1, 4, 1, 3, {1, 2, 4}, true, 1, "Tanh", true}}, false, 1, {64}},
        {"FiLMsWaveNet", {filmed}, true, 1, {64}},
        {"TwoArraysWaveNetSplitBlocks", StandardShape(), true, 1, {37, 64, 5}},
        {"LinearDilatedTwice", {{1, 3, 1, 3, {1, 3}, false, 1, "LeakyReLU"}}, false, 2, {64}},
        {"TwoRowsTiledGated", {{1, 4, 1, 3, {1, 2, 4}, true, 1, "Tanh", true}}, true, 1, {64}, 2},
        {"ThreeRowsTwoArraysSplitBlocks", StandardShape(), true, 1, {37, 64, 5}, 3},
        {"TwoRowsStepByStepSiLU", {{1, 3, 1, 3, {1, 2}, false, 1, "SiLU"}}, true, 2, {64}, 2},
        {"TwoRowsOneChannel", {{1, 1, 1, 2, {1, 3}, true, 1, "Tanh"}}, true, 1, {64}, 2},
        // Several rows with FiLMs or groups: the mix-in is a 1x1 of its own beside the sums.
        {"TwoRowsFiLMs", {filmed}, true, 1, {64}, 2},
        {"ThreeRowsGatedFiLMsWithoutShiftSplitBlocks", {gatedFilms}, true, 1, {37, 64, 5}, 3},
        {"TwoRowsConditionFiLMAlone", {mixinFilm}, true, 1, {64}, 2},
        {"TwoRowsFiLMsInTwoGroups", {groupedFilms}, true, 1, {37, 64, 5}, 2},
        {"TwoRowsGroupedConvolution", {grouped}, true, 1, {64}, 2},
        {"ThreeRowsDepthwiseDilatedTwice", {depthwise}, true, 2, {64}, 3},
        {"FourRowsGatedMixinInTwoGroupsSplitBlocks", {mixinGrouped}, true, 1, {37, 64, 5}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = WaveNetDocument(c.arrays, 19);
        // With several rows the layers' mix-in needs weights for each of them, so the document is
        // remade first. The condition model attached afterwards gets the same row count, because
        // its outputs are what those weights read.
        if (c.rows > 1)
            doc = WithConditionRows(doc, c.arrays, c.rows, 23);
        doc["config"]["condition_dsp"] = ConditionModel(c.wavenet_condition, 48000.0, 41, c.rows);
        auto fused = MakeFused(doc);
        ASSERT_NE(fused, nullptr);
        auto general = nam::create_dsp_default(ToModelData(doc));
        ASSERT_NE(general, nullptr);
        fused->set_dilation_multiplier(c.multiplier);
        general->set_dilation_multiplier(c.multiplier);
        fused->reset(48000.0, 64);
        general->reset(48000.0, 64);
        // Compared after both models have the same multiplier, since the length grows with the
        // dilations.
        EXPECT_EQ(fused->prewarm_samples(), general->prewarm_samples());
        const std::vector<double> input = TestSignal(900, 6);
        // The buffer is made before the guard and filled by RunBlocksInto, so only the model's own
        // work is watched, including that of the condition model.
        std::vector<double> got(input.size());
        {
            AllocationGuard guard;
            RunBlocksInto(*fused, input, c.blocks, got);
        }
        const std::vector<double> expected = RunBlocks(*general, input, c.blocks);
        ExpectClose(got, expected, 2e-4, c.name);
        if (c.rows > 1) {
            // The scalar kernels read the several rows too.
            platform::ForceScalarKernels(true);
            auto scalar = MakeFused(doc);
            scalar->set_dilation_multiplier(c.multiplier);
            scalar->reset(48000.0, 64);
            const std::vector<double> s = RunBlocks(*scalar, input, c.blocks);
            platform::ForceScalarKernels(false);
            ExpectClose(s, expected, 2e-4, "scalar");
            // The check below is for a single row only. Without its condition model a network's
            // mix-in reads the one-row input, which would not fit weights made for several rows.
            continue;
        }
        // Not the model without its condition model: the condition reaches the output.
        json plain = doc;
        plain["config"].erase("condition_dsp");
        auto unconditioned = MakeFused(plain);
        unconditioned->set_dilation_multiplier(c.multiplier);
        unconditioned->reset(48000.0, 64);
        const std::vector<double> other = RunBlocks(*unconditioned, input, c.blocks);
        double difference = 0;
        for (size_t i = 0; i < got.size(); ++i)
            difference = std::max(difference, std::fabs(got[i] - other[i]));
        // Without this, two engines that both ignored the condition would pass the comparison
        // above. The limit only has to tell a real influence from rounding.
        EXPECT_GT(difference, 1e-3);
    }
}

// The receptive field is 31 frames, so a history left at plain zeros would show as a drift over
// the first 30 samples. Exact equality with sample 0 rules that out, and the library's value
// confirms the level.
TEST(FusedWaveNet, SilenceAfterResetIsTheSettledValueFromTheFirstSample) {
    nam::activations::enable_fast_tanh();
    const json doc = WaveNetDocument({{1, 4, 1, 3, {1, 2, 4, 8}, true, 1, "Tanh"}}, 21);
    auto fused = MakeFused(doc);
    auto general = nam::create_dsp_default(ToModelData(doc));
    fused->reset(48000.0, 64);
    general->reset(48000.0, 64);
    const std::vector<double> silence(256, 0.0);
    const std::vector<double> f = RunBlocks(*fused, silence, {64});
    const std::vector<double> g = RunBlocks(*general, silence, {64});
    for (size_t i = 0; i < f.size(); ++i) {
        ASSERT_EQ(f[i], f[0]) << i;
        // The absolute part carries the bound when the settled value is near zero, and the
        // relative part when it is large.
        ASSERT_NEAR(f[i], g[i], 1e-6 + 1e-4 * std::fabs(g[i]));
    }
    EXPECT_NE(f[0], 0.0);  // biases make the settled value non-trivial
}

// Processing before reset is allowed and must overwrite the output with zeros. The buffers start
// at 9, so frames left untouched would be noticed.
TEST(FusedWaveNet, UnpreparedModelWritesSilence) {
    const json doc = WaveNetDocument({{1, 2, 1, 3, {1}, true, 1, "Tanh"}}, 4);
    auto packed = BuildPackedModel(ToModelData(doc));
    ASSERT_NE(packed, nullptr);
    FusedWaveNet raw(packed->submodels[0].weights, 48000.0);
    std::vector<double> in(40, 0.3), out(40, 9.0);
    double* ip = in.data();
    double* op = out.data();
    raw.process(&ip, &op, 40);
    for (double v : out)
        EXPECT_EQ(v, 0.0);
    // Clones are unprepared too, until reset.
    auto made = CreateFusedModel(*packed);
    auto copy = made->clone();
    // The first call left zeros behind. Without refilling, a clone that wrote nothing would pass.
    std::fill(out.begin(), out.end(), 9.0);
    copy->process(&ip, &op, 40);
    for (double v : out)
        EXPECT_EQ(v, 0.0);
    copy->reset(48000.0, 40);
    made->reset(48000.0, 40);
    const std::vector<double> sig = TestSignal(40);
    // After the same reset, original and clone must give identical samples, so cloning has to
    // carry over the weights in full.
    EXPECT_EQ(RunBlocks(*copy, sig, {40}), RunBlocks(*made, sig, {40}));
}

// The chunk is the announced maximum held between 1 and 128, and the stride is the chunk rounded
// up to a multiple of 8. So 100 gives 100 and 104, 4096 gives 128 and 128, and zero or a negative
// size still gives 1 and 8.
TEST(FusedWaveNet, ChunkAndStrideFollowTheMaximumBlock) {
    const json doc = WaveNetDocument({{1, 2, 1, 3, {1}, true, 1, "Tanh"}}, 4);
    auto packed = BuildPackedModel(ToModelData(doc));
    FusedWaveNet m(packed->submodels[0].weights, 48000.0);
    struct Row {
        int n, chunk, stride;
    };
    for (const Row& r : {Row{0, 1, 8}, Row{-5, 1, 8}, Row{1, 1, 8}, Row{100, 100, 104}, Row{128, 128, 128},
                         Row{4096, 128, 128}}) {
        m.set_max_buffer_size(r.n);
        EXPECT_EQ(m.Chunk(), r.chunk) << r.n;
        EXPECT_EQ(m.Stride(), r.stride) << r.n;
    }
    auto created = CreateFusedModel(*packed);
    // A model from CreateFusedModel has a chunk of 64 before a size has been announced. The
    // static_cast relies on a single WaveNet being created as a FusedWaveNet itself.
    EXPECT_EQ(static_cast<FusedWaveNet&>(*created).Chunk(), 64);
}

TEST(FusedWaveNet, ReceptiveFieldAndRingSizes) {
    const json small = WaveNetDocument({{1, 2, 1, 3, {1, 2, 4, 8}, true, 1, "Tanh"}}, 4);
    auto a = BuildPackedModel(ToModelData(small));
    FusedWaveNet m(a->submodels[0].weights, 48000.0);
    // One frame plus (kernel - 1) times the sum of the dilations: 1 + 2 x 15 = 31. Doubling the
    // dilations doubles all but the one: 1 + 2 x 30 = 61.
    EXPECT_EQ(m.prewarm_samples(), 31);
    m.set_dilation_multiplier(2);
    EXPECT_EQ(m.prewarm_samples(), 61);

    auto b = BuildPackedModel(ToModelData(WaveNetDocument(StandardShape(), 4)));
    FusedWaveNet s(b->submodels[0].weights, 48000.0);
    EXPECT_EQ(s.prewarm_samples(), 4093);
    s.set_max_buffer_size(512);
    const HistoryRing& ring = s.Arrays()[0].layers[9].ring;
    // The layer looks back 1024 frames and the chunk for a maximum block of 512 is 128, together
    // 1152. The ring has 2048 frames, the next power of two, and each row runs one chunk past it:
    // 2048 + 128 = 2176.
    EXPECT_EQ(s.Arrays()[0].layers[9].span, 1024);
    EXPECT_EQ(ring.size, 2048);
    EXPECT_EQ(ring.row_length, 2176);
    s.set_dilation_multiplier(2);
    // The same rule as for the small model: 4093 is 1 + 4092, so a doubled dilation gives 1 +
    // 8184.
    EXPECT_EQ(s.prewarm_samples(), 8185);
}

// Two arrays, the second without layers: only its rechannel and head run.
TEST(FusedWaveNet, ArrayWithoutLayersMatchesReference) {
    const std::vector<ArrayShape> shape{{1, 4, 3, 3, {1, 2}, true, 1, "Tanh"}, {4, 3, 1, 3, {}, true, 1, "Tanh"}};
    const json doc = WaveNetDocument(shape, 31);
    auto fused = MakeFused(doc);
    ASSERT_NE(fused, nullptr);
    fused->reset(48000.0, 64);
    const std::vector<double> input = TestSignal(300);
    // The two layers of the first array reach back 2 x (1 + 2) = 6 frames and the empty array adds
    // none, so 16 zeros are enough to settle the reference.
    const int lead = 16;
    std::vector<double> padded(lead, 0.0);
    padded.insert(padded.end(), input.begin(), input.end());
    std::vector<double> ref = ReferenceWaveNetRun(shape, doc.at("weights").get<std::vector<float>>(), padded);
    ref.erase(ref.begin(), ref.begin() + lead);
    ExpectClose(RunBlocks(*fused, input, {64}), ref, 2e-4, "empty array");
}

TEST(FusedKernel, MatchesDirectSumForEveryTileMix) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int out_rows : {1, 2, 3, 4, 5, 7, 9}) {
        for (int frames : {8, 16, 24, 40, 56, 72, 104, 120, 128}) {
            for (bool accumulate : {false, true}) {
                // The stride exceeds the largest frame count by 8, so each row ends in frames that
                // the kernel must leave alone.
                const int in_rows = 6, stride = 136;
                std::vector<float> w(in_rows * out_rows), bias(out_rows), in(in_rows * stride);
                Randomise(rng, dist, {&w, &bias, &in});
                std::vector<const float*> rows(in_rows);
                for (int j = 0; j < in_rows; ++j)
                    rows[j] = in.data() + j * stride;
                std::vector<float> start(out_rows * stride);
                Randomise(rng, dist, {&start});
                // Begins as a copy of the starting output, so frames past the count keep their old
                // values in the expectation and a stray write shows up.
                std::vector<float> expect = start;
                for (int o = 0; o < out_rows; ++o)
                    for (int t = 0; t < frames; ++t) {
                        // The bias is added in both modes. Accumulating only decides whether the
                        // old output joins the sum or is overwritten.
                        double acc = bias[o] + (accumulate ? start[o * stride + t] : 0.0);
                        // Weights lie input by input, with the out_rows values for one input side
                        // by side. With 3 output rows, input 2 feeds output 1 through w[2 x 3 + 1]
                        // = w[7].
                        for (int j = 0; j < in_rows; ++j)
                            acc += double(w[j * out_rows + o]) * rows[j][t];
                        expect[o * stride + t] = static_cast<float>(acc);
                    }
                for (auto k : KernelForms(&FusedConv1x1KernelScalar, &FusedConv1x1KernelAvx2, &FusedConv1x1KernelAvx512)) {
                    std::vector<float> out = start;
                    k(w.data(), out_rows, bias.data(), rows.data(), in_rows, out.data(), stride, frames, accumulate);
                    // Runs over the full stride and not just the frames, which is how writes past
                    // the count are caught.
                    for (int o = 0; o < out_rows; ++o)
                        for (int t = 0; t < stride; ++t)
                            ASSERT_NEAR(out[o * stride + t], expect[o * stride + t], 1e-5f)
                                << "rows " << out_rows << " frames " << frames << " t " << t;
                }
            }
        }
    }
}

// The depthwise kernel against double-precision sums: one and several outputs per group, every
// frame tile (8, 4 and 1 vectors), both kernel forms; frames past the count stay as they were.
TEST(FusedKernel, DepthwiseMatchesDirectSumForEveryTileMix) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const auto kernels = KernelForms(&FusedDepthwiseScalar, &FusedDepthwiseAvx2, &FusedDepthwiseAvx512);
    for (int per_group : {1, 2, 3}) {
        for (int groups : {1, 5, 16}) {
            for (int taps : {1, 3}) {
                for (int frames : {8, 24, 40, 64, 104, 128}) {
                    // The outputs of a group are adjacent rows, and each group reads its own taps
                    // rows and no others.
                    const int stride = 136, outputs = groups * per_group;
                    std::vector<float> w(groups * taps * per_group), bias(outputs), in(groups * taps * stride);
                    Randomise(rng, dist, {&w, &bias, &in});
                    std::vector<const float*> rows(groups * taps);
                    for (int j = 0; j < groups * taps; ++j)
                        rows[j] = in.data() + j * stride;
                    std::vector<float> expect(outputs * stride, -5.0f);
                    for (int g = 0; g < groups; ++g)
                        for (int r = 0; r < per_group; ++r)
                            for (int t = 0; t < frames; ++t) {
                                const int o = g * per_group + r;
                                double acc = bias[o];
                                // For example, group 2 with 3 taps and 3 outputs per group: tap 2
                                // reads row 2 x 3 + 2 = 8, and output 1 uses weight 8 x 3 + 1 = 25
                                // and lands in row 2 x 3 + 1 = 7.
                                for (int k = 0; k < taps; ++k)
                                    acc += double(w[(g * taps + k) * per_group + r]) * rows[g * taps + k][t];
                                expect[o * stride + t] = static_cast<float>(acc);
                            }
                    for (auto k : kernels) {
                        // The marker -5 fills the output and the expectation alike, so the loop
                        // over the whole buffer also checks the frames that must stay untouched.
                        std::vector<float> out(outputs * stride, -5.0f);
                        k(w.data(), per_group, bias.data(), rows.data(), groups, taps, out.data(), stride, frames);
                        for (int i = 0; i < outputs * stride; ++i)
                            ASSERT_NEAR(out[i], expect[i], 1e-5f) << "per group " << per_group << " groups " << groups
                                                                  << " taps " << taps << " frames " << frames
                                                                  << " at " << i;
                    }
                }
            }
        }
    }
}

// The 1x1 whose sums start from the residual, written into rows of another stride (as a
// layer writes the next layer's ring): every row and frame tile, both kernel forms,
// against double-precision sums; frames past the count and the gaps between rows stay.
TEST(FusedKernel, ResidualOneByOneMatchesDirectSumForEveryTileMix) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const auto kernels = KernelForms(&FusedConv1x1ResidualScalar, &FusedConv1x1ResidualAvx2, &FusedConv1x1ResidualAvx512);
    for (int out_rows : {1, 3, 4, 7, 16}) {
        for (int in_rows : {1, 8, 16}) {
            for (int frames : {8, 16, 24, 40, 56, 64, 72}) {
                // The two strides differ from each other and from the 72 of the input rows, so a
                // kernel that used one in place of another would read or write the wrong frames.
                const int source_stride = 88, out_stride = 200;
                std::vector<float> w(in_rows * out_rows), bias(out_rows), in(in_rows * 72),
                    source(out_rows * source_stride);
                Randomise(rng, dist, {&w, &bias, &in, &source});
                std::vector<const float*> rows(in_rows);
                for (int j = 0; j < in_rows; ++j)
                    rows[j] = in.data() + j * 72;
                std::vector<float> expect(out_rows * out_stride, -3.0f);
                for (int o = 0; o < out_rows; ++o)
                    for (int t = 0; t < frames; ++t) {
                        // The residual takes the place of the old output: the sums start from
                        // source, and the -3 already lying in the destination must not enter them.
                        double acc = double(source[o * source_stride + t]) + bias[o];
                        for (int j = 0; j < in_rows; ++j)
                            acc += double(w[j * out_rows + o]) * rows[j][t];
                        expect[o * out_stride + t] = static_cast<float>(acc);
                    }
                for (auto k : kernels) {
                    std::vector<float> out(out_rows * out_stride, -3.0f);
                    k(w.data(), out_rows, bias.data(), rows.data(), in_rows, out.data(), out_stride, source.data(),
                      source_stride, frames);
                    for (int i = 0; i < out_rows * out_stride; ++i)
                        ASSERT_NEAR(out[i], expect[i], 2e-5f)
                            << "rows " << out_rows << " in " << in_rows << " frames " << frames << " at " << i;
                }
            }
        }
    }
}

// The convolution whose sums go straight through the activation, against the sums in
// double precision run through the one-value activation, for both kernel forms: every
// row tile (4, 2, 1) and frame tile (3, 2, 1 vectors) and both activations.
TEST(FusedKernel, ConvolutionWithActivationMatchesSumThenActivate) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const auto kernels = KernelForms(&FusedConvActivateScalar, &FusedConvActivateAvx2, &FusedConvActivateAvx512);
    // 0 selects the tanh and 1 the LeakyReLU, as the expected value below spells out.
    for (int kind : {0, 1}) {
        for (int out_rows : {1, 3, 6, 7, 16}) {
            for (int frames : {8, 16, 40, 64, 88, 120, 128}) {
                const int in_rows = 9, stride = 136;
                std::vector<float> w(in_rows * out_rows), bias(out_rows), mixin(out_rows), in(in_rows * stride),
                    input(stride), skip0(out_rows * stride);
                Randomise(rng, dist, {&w, &bias, &mixin, &in, &input, &skip0});
                std::vector<const float*> rows(in_rows);
                for (int j = 0; j < in_rows; ++j)
                    rows[j] = in.data() + j * stride;
                const float slope = 0.05f;
                std::vector<float> want_z(out_rows * stride, -7.0f), want_skip = skip0;
                for (int o = 0; o < out_rows; ++o)
                    for (int t = 0; t < frames; ++t) {
                        // The condition sample enters once per output row with that row's own
                        // mix-in weight, before the activation.
                        double acc = bias[o] + double(mixin[o]) * input[t];
                        for (int j = 0; j < in_rows; ++j)
                            acc += double(w[j * out_rows + o]) * rows[j][t];
                        const float v = static_cast<float>(acc);
                        // For a slope below 1 the larger of v and slope x v is the LeakyReLU: -2
                        // gives max(-2, -0.1) = -0.1, while 2 stays 2.
                        const float y = kind == 0 ? FusedTanh(v) : std::max(v, slope * v);
                        want_z[o * stride + t] = y;
                        // The skip row adds the activated value to what it already holds, while z
                        // is overwritten. The skip buffer thus starts from random values and not
                        // from zero.
                        want_skip[o * stride + t] += y;
                    }
                for (auto k : kernels) {
                    std::vector<float> z(out_rows * stride, -7.0f), skip = skip0;
                    k(w.data(), out_rows, bias.data(), rows.data(), in_rows, z.data(), stride, frames, mixin.data(),
                      input.data(), skip.data(), kind, slope);
                    for (int i = 0; i < out_rows * stride; ++i) {
                        ASSERT_NEAR(z[i], want_z[i], 2e-5f) << "kind " << kind << " rows " << out_rows << " frames "
                                                            << frames << " at " << i;
                        ASSERT_NEAR(skip[i], want_skip[i], 2e-5f) << "skip, rows " << out_rows << " at " << i;
                    }
                }
            }
        }
    }
}

// A gated layer's convolution: 2C rows of sums, each with its mix-in, then the values
// activated and multiplied by the logistic function of their gates, against double
// precision with the library's sigmoid, for both kernel forms and both activations.
TEST(FusedKernel, GatedConvolutionMatchesSumThenGate) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    const auto kernels = KernelForms(&FusedConvGateScalar, &FusedConvGateAvx2, &FusedConvGateAvx512);
    for (const bool blend : {false, true}) {
    for (int kind : {0, 1}) {
        for (int channels : {1, 3, 8}) {
            for (int frames : {8, 40, 56, 64, 72}) {
                // The first half of the rows are values and the second half their gates, so row o
                // is gated by row o + channels. The stride equals the largest frame count, which
                // leaves no spare frames at the end of a row in that round.
                const int out_rows = 2 * channels, in_rows = 7, stride = 72;
                std::vector<float> w(in_rows * out_rows), bias(out_rows), mixin(out_rows), in(in_rows * stride),
                    input(stride), skip0(channels * stride);
                Randomise(rng, dist, {&w, &bias, &mixin, &in, &input, &skip0});
                std::vector<const float*> rows(in_rows);
                for (int j = 0; j < in_rows; ++j)
                    rows[j] = in.data() + j * stride;
                const float slope = 0.05f;
                auto sum = [&](int o, int t) {
                    double acc = bias[o] + double(mixin[o]) * input[t];
                    for (int j = 0; j < in_rows; ++j)
                        acc += double(w[j * out_rows + o]) * rows[j][t];
                    return static_cast<float>(acc);
                };
                std::vector<float> want_z(channels * stride, 0.0f), want_skip = skip0;
                for (int o = 0; o < channels; ++o)
                    for (int t = 0; t < frames; ++t) {
                        const float v = sum(o, t);
                        const double value = kind == 0 ? FusedTanh(v) : std::max(v, slope * v);
                        const double g = 1.0 / (1.0 + std::exp(-double(sum(o + channels, t))));
                        // Blending mixes the activated value with the raw sum, where gating fades
                        // towards zero. With v = -2, an activated value of -0.1 and g = 0.25,
                        // blending gives -0.025 - 1.5 = -1.525 and gating gives -0.025.
                        const double y = blend ? g * value + (1.0 - g) * v : value * g;
                        want_z[o * stride + t] = static_cast<float>(y);
                        want_skip[o * stride + t] += static_cast<float>(y);
                    }
                for (auto k : kernels) {
                    std::vector<float> z(out_rows * stride, -7.0f), skip = skip0;
                    k(w.data(), out_rows, bias.data(), rows.data(), in_rows, z.data(), stride, frames, mixin.data(),
                      input.data(), skip.data(), kind, slope, blend);
                    // The kernel is given room for the gate rows in z as well, but the result
                    // occupies only the first half. The comparison keeps to those rows and to the
                    // frames processed.
                    for (int o = 0; o < channels; ++o)
                        for (int t = 0; t < frames; ++t) {
                            const int i = o * stride + t;
                            ASSERT_NEAR(z[i], want_z[i], 2e-5f) << "blend " << blend << " kind " << kind
                                                                << " channels " << channels << " frames " << frames
                                                                << " at " << i;
                            ASSERT_NEAR(skip[i], want_skip[i], 2e-5f) << "skip at " << i;
                        }
                }
            }
        }
    }
    }
}

// The store of any activation, both forms, against the independent double-precision function
// on values around each function's corners (Hardswish at -3 and 3, the bounds of the hardtanhs,
// 0 for the ReLUs), with and without a gate, computed or given.
TEST(FusedKernel, StoreMatchesTheActivationForEveryKind) {
    // config drives the reference and f the kernel, so the two must describe the same activation
    // with the same parameters.
    struct Kind {
        json config;
        ActivationFunction f;
    };
    // The PReLU entry refers to this array by pointer and count, so it has to outlive kinds.
    static const float kSlopes[] = {0.1f, -0.2f};
    const std::vector<Kind> kinds{
        {"Tanh", {kActivationTanh}},
        {"ReLU", {kActivationLeakyReLU, 0.0f}},
        {json{{"type", "LeakyReLU"}, {"negative_slope", 0.3}}, {kActivationLeakyReLU, 0.3f}},
        {"Hardtanh", {kActivationHardtanh}},
        {json{{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.7}, {"min_slope", 0.1}, {"max_slope", 0.2}},
         {kActivationLeakyHardtanh, 0.0f, -0.5f, 0.7f, 0.1f, 0.2f}},
        {"Sigmoid", {kActivationSigmoid}},
        {"SiLU", {kActivationSiLU}},
        {"Hardswish", {kActivationHardswish}},
        {"Softsign", {kActivationSoftsign}},
        {json{{"type", "PReLU"}, {"negative_slopes", {0.1, -0.2}}},
         {kActivationPReLU, 0.0f, -1.0f, 1.0f, 0.01f, 0.01f, kSlopes, 2}}};
    std::vector<float> values{-3.0f, 3.0f, -1.0f, 1.0f, -0.5f, 0.7f, 0.0f, -0.0f};
    for (float x = -9.0f; x <= 9.0f; x += 0.37f)
        values.push_back(x);
    // The kernels take whole groups of 8 frames. The 8 corner values and 49 steps of the ramp make
    // 57 values, of which 56 are used.
    const int frames = static_cast<int>(values.size()) / 8 * 8;
    const int C = 2;  // two rows: the PReLU's two slopes
    for (const Kind& k : kinds) {
        // 0 runs without a gate, 1 gates and 2 blends through the logistic function of the gate
        // rows, while 3 and 4 do the same with the rows taken as they are.
        for (int gate : {0, 1, 2, 3, 4}) {  // 3 and 4: the gate rows hold the gate function's values
            // Value rows hold the values (row 1 reversed), gate rows a ramp; no mix-in.
            std::vector<float> z0(2 * C * frames), input(frames, 0.0f), mixin(2 * C, 0.0f), skip0(C * frames, 0.25f);
            for (int t = 0; t < frames; ++t) {
                z0[t] = values[t];
                z0[frames + t] = values[frames - 1 - t];
                // The ramp repeats after 11 frames, which does not line up with 8 vector lanes, so
                // a lane meets different gates. It runs from -1.5 to 1.5, so given gates also lie
                // outside 0 to 1.
                z0[2 * frames + t] = z0[3 * frames + t] = 0.3f * (t % 11) - 1.5f;
            }
            std::vector<float> want(C * frames);
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < frames; ++t) {
                    const double v = z0[c * frames + t];
                    double y = ReferenceActivation(k.config, v, c);
                    const double raw = z0[(c + C) * frames + t];
                    const double g = gate >= 3 ? raw : 1.0 / (1.0 + std::exp(-raw));
                    if (gate == 1 || gate == 3)
                        y *= g;
                    else if (gate == 2 || gate == 4)
                        y = g * y + (1.0 - g) * v;
                    want[c * frames + t] = static_cast<float>(y);
                }
            for (auto store : KernelForms(&FusedStoreScalar, &FusedStoreAvx2, &FusedStoreAvx512)) {
                // The store works in place: z holds the sums on entry and the results afterwards,
                // so each form needs its own copy.
                std::vector<float> z = z0, skip = skip0;
                store(k.f, gate, mixin.data(), input.data(), z.data(), skip.data(), C, frames, frames);
                for (int i = 0; i < C * frames; ++i) {
                    ASSERT_NEAR(z[i], want[i], 2e-6 + 2e-6 * std::fabs(want[i]))
                        << k.config.dump() << " gate " << gate << " at " << i << " value " << z0[i];
                    // The skip must gain exactly what was stored in z, so it is checked against
                    // the kernel's own result and not against the reference.
                    ASSERT_FLOAT_EQ(skip[i], 0.25f + z[i]);
                }
            }
        }
    }
}

// The vector logistic function against the library's over the range a gate meets and
// far past it, where it must settle at 0 and 1 without overflow or NaN.
TEST(FusedKernel, GateFunctionMatchesTheLibrarysSigmoid) {
    if (!platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::vector<float> gates;
    // The ends lie well past the point, near 88, where the exponential overflows in single
    // precision.
    for (float x = -120.0f; x <= 120.0f; x += 0.173f)
        gates.push_back(x);
    const int frames = static_cast<int>(gates.size()) / 8 * 8;
    std::vector<float> w(2, 0.0f), bias{0.0f, 0.0f}, mixin{0.0f, 1.0f}, z(2 * frames), skip(frames, 0.0f);
    std::vector<float> zeros(frames, 0.0f);
    const float* rows[1] = {zeros.data()};
    // Zero weights and a bias of 1 on the value row: value = 1, gate = the input itself.
    bias[0] = 1.0f;
    // Row 0 is the value and row 1 the gate. The LeakyReLU passes the positive value 1 unchanged,
    // so z receives the gate function itself, and with blending off nothing else is mixed in.
    FusedConvGateAvx2(w.data(), 2, bias.data(), rows, 1, z.data(), frames, frames, mixin.data(), gates.data(),
                      skip.data(), 1, 0.01f, false);
    for (int t = 0; t < frames; ++t) {
        const double want = 1.0 / (1.0 + std::exp(-double(gates[t])));
        ASSERT_TRUE(std::isfinite(z[t])) << gates[t];
        // The small absolute part is for gates far below zero, where the wanted value nearly
        // vanishes and a relative bound alone could not be met.
        ASSERT_NEAR(z[t], want, 3e-7 + 2e-6 * want) << gates[t];
    }
}

// Ties the fused tanh to the library's fast tanh and to the reference, which the kernel tests rely
// on when they use FusedTanh for their expected values.
TEST(FusedKernel, TanhApproximationIsOddAndMatchesTheLibrary) {
    EXPECT_EQ(FusedTanh(0.0f), 0.0f);
    for (float x = -6.0f; x <= 6.0f; x += 0.037f) {
        EXPECT_FLOAT_EQ(FusedTanh(-x), -FusedTanh(x));
        EXPECT_NEAR(FusedTanh(x), nam::activations::fast_tanh(x), 2e-6f);
        EXPECT_NEAR(FusedTanh(x), ReferenceTanh(x), 2e-6);
    }
    // LeakyReLU with slope 0 is a ReLU; the vector form matches the scalar one.
    std::vector<float> mixin{0.0f, 0.5f}, input(8), z(16), skip(16, 1.0f);
    for (int t = 0; t < 8; ++t) {
        input[t] = t - 4.0f;
        z[t] = t - 3.5f;
        z[8 + t] = 0.25f * t - 1.0f;
    }
    // Copied before the scalar store overwrites z and skip, so that the vector form starts from
    // the same sums.
    std::vector<float> z2 = z, skip2 = skip;
    const ActivationFunction relu{kActivationLeakyReLU, 0.0f};
    FusedStoreScalar(relu, 0, mixin.data(), input.data(), z.data(), skip.data(), 2, 8, 8);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(z[t], std::max(0.0f, t - 3.5f));
    if (platform::CpuHasAvx2Fma()) {
        FusedStoreAvx2(relu, 0, mixin.data(), input.data(), z2.data(), skip2.data(), 2, 8, 8);
        for (int i = 0; i < 16; ++i) {
            EXPECT_FLOAT_EQ(z2[i], z[i]);
            EXPECT_FLOAT_EQ(skip2[i], skip[i]);
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
