/*
 * Checks that a slimmable WaveNet on the fused engine gives the samples of the library's own
 * slimmed model. Array shapes become a JSON document, from which one model is built for each
 * engine; both are reset, set to the same size and fed the same seeded signal in blocks. Matching
 * samples alone prove little, since a model left on the library's engine would match too, so the
 * tests also look at the engine behind current_model(). The remaining tests cover the sliced
 * configuration, a model that cannot slim, and size changes on a model handed out by the cache.
 */
#include "effects/neural/models/FusedSlimmable.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/NamModelCache.h"
#include "effects/neural/models/PackedModel.h"

#include "tests/support/ModelFiles.h"
#include "tests/support/AllocationGuard.h"

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/slimmable_wavenet/SlimmableWavenet.h"
#include "platform/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nam::slimmable_wavenet::SlimmableWavenet;
using nlohmann::json;
using namespace tonewell::fusedwavenet;

// Serves both as the maximum block given to reset and as the step of Play, so no block exceeds
// what the models were prepared for.
constexpr int kBlock = 64;

// The entries of allowed run parallel to arrays and those of fused_at to kSizes. The last entry of
// fused_at is also read as the answer for the full size, so 1.0 has to stay last in kSizes.
struct SlimCase {
    std::string name;
    std::vector<ArrayShape> arrays;
    std::vector<json> allowed;           // per array: a list, or null for no slimming
    std::vector<bool> fused_at;          // per size of kSizes: whether the fused engine runs it
    bool condition_model = false;        // a short FIR makes the layers' condition
};

// These are fractions of the full width, not channel counts. In the PReLU case, with 1, 2 and 3
// channels allowed, 0.5 is expected to land on 2 channels.
const double kSizes[] = {0.0, 0.5, 1.0};

void PrintTo(const SlimCase& c, std::ostream* os) { *os << c.name; }

// The seed fixes the weights, so two models made from one document differ only in the engine that
// runs them.
json SlimDocument(const SlimCase& c, std::uint32_t seed) {
    json doc = WaveNetDocument(c.arrays, seed);
    if (c.condition_model)
        doc["config"]["condition_dsp"] = ConditionModel(false);
    // A null entry leaves its array without a "slimmable" block, which keeps that array at its
    // full width while its neighbour is slimmed.
    for (size_t i = 0; i < c.allowed.size(); ++i)
        if (!c.allowed[i].is_null())
            doc["config"]["layers"][i]["slimmable"] = {{"method", "slice_channels_uniform"},
                                                       {"kwargs", {{"allowed_channels", c.allowed[i]}}}};
    return doc;
}

// The generator is seeded with a constant, so repeated calls give the same samples. The noise lies
// on top of a slow sine, and the sum stays within 0.9 either way.
std::vector<double> Signal(int n) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> dist(-0.4, 0.4);
    std::vector<double> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = 0.5 * std::sin(0.023 * i) + dist(rng);
    return s;
}

// Plays from..to of the signal into out in blocks.
void Play(nam::DSP& model, const std::vector<double>& in, std::vector<double>& out, size_t from, size_t to) {
    for (size_t done = from; done < to; done += kBlock) {
        // process takes non-const pointers, hence the cast. Both pointers start at the same
        // offset, so the output lines up with the input.
        double* ip = const_cast<double*>(in.data()) + done;
        double* op = out.data() + done;
        // The last block may be short: 900 samples make 14 blocks of 64 and one of 4.
        model.process(&ip, &op, static_cast<int>(std::min<size_t>(kBlock, to - done)));
    }
}

void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    // The tolerance scales with the loudest expected sample. The floor of 1e-3 keeps it from
    // falling to zero on a nearly silent output, so it is never tighter than 2e-7.
    double peak = 1e-3;
    for (double v : want)
        peak = std::max(peak, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-4 * peak) << what << " sample " << i;
}

// Neighbouring arrays have to fit: the second array's input size is the first's channel count and
// its channel count is the first's head size, as with 8 and 4 in the first case. Slimming one
// array therefore also changes a size in the other.
std::vector<SlimCase> Cases() {
    std::vector<SlimCase> c;
    // Slimming the first array shrinks the second's input and the first's head.
    c.push_back({"TwoArrays",
                 {{1, 8, 4, 3, {1, 2, 4}, false, 1, "Tanh"}, {8, 4, 1, 3, {1, 2}, true, 1, "Tanh"}},
                 {json{2, 4, 8}, json{1, 2, 4}},
                 {true, true, true}});
    c.push_back({"SecondArrayOnly",
                 {{1, 6, 4, 3, {1, 2}, false, 1, "Tanh"}, {6, 4, 1, 2, {1, 3}, true, 1, "LeakyReLU"}},
                 {nullptr, json{1, 3, 4}},
                 {true, true, true}});
    ArrayShape bottleneck{1, 8, 1, 3, {1, 2, 4}, false, 1, "Tanh"};
    bottleneck.bottleneck = 4;
    c.push_back({"Bottleneck", {bottleneck}, {json{2, 4, 8}}, {true, true, true}});
    ArrayShape gated{1, 6, 1, 3, {1, 2}, true, 1, "Tanh", true};
    gated.head1x1 = 3;
    c.push_back({"GatedWithHeadOneByOne", {gated}, {json{2, 4, 6}}, {true, true, true}});
    c.push_back({"WithConditionModel",
                 {{1, 8, 4, 3, {1, 2, 4}, false, 1, "Tanh", true}, {8, 4, 1, 3, {1, 2}, true, 1, "Tanh"}},
                 {json{2, 4, 8}, json{1, 2, 4}},
                 {true, true, true},
                 true});
    // Two PReLU slopes over one or three channels is a shape the fused engine refuses; sliced
    // to two channels it runs it.
    c.push_back({"PReLUSlopesFitOnlySomeSizes",
                 {{1, 3, 1, 3, {1, 2}, true, 1, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}}}},
                 {json{1, 2, 3}},
                 {false, true, false}});
    return c;
}

class FusedSlimmable : public ::testing::TestWithParam<SlimCase> {
protected:
    // The library's tanh is switched to its fast form before a model is built, because the fused
    // engine approximates that form and not the exact function.
    static void SetUpTestSuite() { nam::activations::enable_fast_tanh(); }
    void SetUp() override {
        if (!HasFusedKernel())
            GTEST_SKIP() << "no fused kernel in this build";
    }
};

TEST_P(FusedSlimmable, EverySizeMatchesTheLibrarysSlimmedWaveNet) {
    const SlimCase& sc = GetParam();
    const json doc = SlimDocument(sc, 23);
    const std::vector<double> input = Signal(900);
    for (size_t s = 0; s < std::size(kSizes); ++s) {
        SCOPED_TRACE("size " + std::to_string(kSizes[s]));
        auto general = nam::create_dsp_default(ToModelData(doc));
        auto fused = nam::create_dsp_default(ToModelData(doc));
        ASSERT_NE(dynamic_cast<SlimmableWavenet*>(general.get()), nullptr);
        // The answer concerns the full size only. The PReLU case expects false here and still
        // expects the fused engine at 0.5, where two slopes meet two channels.
        const bool full_runs_fused = UseFusedRoadForSlimmable(*fused, doc.at("config"));
        EXPECT_EQ(full_runs_fused, sc.fused_at.back());
        for (nam::DSP* m : {general.get(), fused.get()}) {
            m->reset(48000.0, kBlock);
            // The size is set after reset and playing starts at once, so the slimmed model must be
            // ready to process without a second reset.
            dynamic_cast<SlimmableWavenet*>(m)->set_slimmable_size(kSizes[s]);
        }
        std::vector<double> want(input.size()), got(input.size());
        Play(*general, input, want, 0, input.size());
        Play(*fused, input, got, 0, input.size());
        const auto& slim = dynamic_cast<const SlimmableWavenet&>(*fused);
        EXPECT_EQ(slim.current_channels(), dynamic_cast<const SlimmableWavenet&>(*general).current_channels());
        // This shows which engine produced the samples. Where the fused engine refuses a size, the
        // library's model must be the current one instead.
        EXPECT_EQ(dynamic_cast<const FusedWaveNet*>(&slim.current_model()) != nullptr, sc.fused_at[s]);
        ExpectClose(got, want, sc.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FusedSlimmable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SlimCase>& info) { return info.param.name; });

TEST(FusedSlimmableConfig, SlicedConfigurationCarriesTheSlicedCountsAndNoSlimming) {
    const SlimCase sc = Cases()[0];
    const json doc = SlimDocument(sc, 3);
    nam::wavenet::WaveNetConfig parsed;
    nam::wavenet::parse_wavenet_config(parsed, doc.at("config"), 48000.0);
    // The list gives the new channel count of each array: 2 for the first (from 8) and 1 for the
    // second (from 4).
    const auto params = nam::slimmable_wavenet::slice_params(parsed.layer_arrays, {2, 1});
    const json sliced = SlicedWaveNetConfig(doc.at("config"), params);
    const json& a = sliced.at("layers")[0];
    const json& b = sliced.at("layers")[1];
    EXPECT_EQ(a.at("channels"), 2);
    EXPECT_EQ(a.at("head_size"), 1);  // the second array's channels
    EXPECT_EQ(b.at("input_size"), 2);
    EXPECT_EQ(b.at("channels"), 1);
    EXPECT_EQ(b.at("head_size"), 1);
    EXPECT_FALSE(a.contains("slimmable"));
    EXPECT_FALSE(b.contains("slimmable"));
    // One entry for two arrays must be refused rather than leave the second array unsliced.
    EXPECT_THROW(SlicedWaveNetConfig(doc.at("config"), {params[0]}), std::invalid_argument);
}

TEST(FusedSlimmableConfig, OtherModelsAreLeftAlone) {
    const json doc = WaveNetDocument({{1, 3, 1, 3, {1, 2}, true, 1, "Tanh"}}, 4);
    auto plain = nam::create_dsp_default(ToModelData(doc));
    EXPECT_FALSE(UseFusedRoadForSlimmable(*plain, doc.at("config")));
}

// The road an amp node takes: the model cache hands out the slimmable model on the fused
// road, its size changes while it plays, and each block runs without touching the heap.
TEST(FusedSlimmableCache, SizeChangesWhilePlayingOnTheFusedRoad) {
    if (!HasFusedKernel() || !platform::UseAvx2Fma())
        GTEST_SKIP() << "the cache takes the fused road only with AVX2/FMA";
    nam::activations::enable_fast_tanh();
    ScratchFolder folder("slimmable");
    const SlimCase sc = Cases()[0];
    const json doc = SlimDocument(sc, 31);
    const auto path = folder / "slim.nam";
    WriteText(path, doc.dump());
    // The cache is emptied so that the model is really created here, and the counters are cleared
    // so that exactly one fused creation can be expected below.
    NamModelCache::SetFusedEngineSetting(true);
    NamModelCache::Clear();
    NamModelCache::ResetStats();
    auto fused = NamModelCache::CreateDSP(path);
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(NamModelCache::GetStats().fused_creations, 1u);
    auto general = nam::create_dsp_default(ToModelData(doc));
    auto* slim = dynamic_cast<SlimmableWavenet*>(fused.get());
    ASSERT_NE(slim, nullptr);
    EXPECT_NE(dynamic_cast<const FusedWaveNet*>(&slim->current_model()), nullptr);

    const std::vector<double> input = Signal(1280);
    std::vector<double> want(input.size()), got(input.size());
    fused->reset(48000.0, kBlock);
    general->reset(48000.0, kBlock);
    // Four stretches of 320 samples, five blocks each, with one size per stretch.
    const size_t steps[] = {0, 320, 640, 960, input.size()};
    const double sizes[] = {1.0, 0.0, 0.5, 1.0};
    for (size_t i = 0; i + 1 < std::size(steps); ++i) {
        slim->set_slimmable_size(sizes[i]);
        dynamic_cast<SlimmableWavenet&>(*general).set_slimmable_size(sizes[i]);
        Play(*general, input, want, steps[i], steps[i + 1]);
        // The guard starts only after the size change and the library's run, so it covers nothing
        // but the fused model's playing.
        AllocationGuard guard;
        Play(*fused, input, got, steps[i], steps[i + 1]);
    }
    EXPECT_EQ(slim->current_channels(), (std::vector<int>{8, 4}));
    EXPECT_NE(dynamic_cast<const FusedWaveNet*>(&slim->current_model()), nullptr);
    // The four stretches sit in one buffer, so the samples right after each size change are
    // compared as well.
    ExpectClose(got, want, "through the cache");
    NamModelCache::Clear();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
