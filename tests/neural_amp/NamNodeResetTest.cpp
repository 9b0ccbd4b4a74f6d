// A reset on the audio thread returns a neural amp node and a model blend node to the
// state a fresh preparation leaves: every model road (Linear, LSTM, ConvNet, the general
// and the fused WaveNet, the fixed-shape WaveNet, containers and slimmable WaveNets), with
// and without oversampling or a host rate the model was not trained at. The node that
// played noise and was reset plays a tone exactly as a node that only ever played the
// tone; the reset and every block run under the allocation guard and leave nothing to a
// later rebuild pass, but for the rows given another slimmable size while prepared: their
// reset falls back to the rebuild pass, which plays as a fresh node does too. Every row's
// model rests on an offset: after a reset the nodes' high-passes rest on it again, so
// silence stays silent, as it does on a fresh node.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/neural/amp/MultiModelNAMAmpEffect.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "effects/neural/models/NamModelCache.h"
#include "engine/DeferredRebuild.h"
#include "tests/neural_amp/NamTestModels.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using test::ArrayShape;
using test::RandomWeights;
using test::WaveNetDocument;

constexpr int kBlock = 128;

json LinearDocument() {
    return test::ModelFile("Linear", {{"receptive_field", 64}, {"bias", true}}, RandomWeights(65, 3, 0.2f));
}

// Two layers of eight cells, the forget gates biased open so the cell states last.
json TwoLayerLstm() { return test::LstmDocument(2, 8, test::LstmWeights(2, 8, 4, 0.5f, 3.0f)); }

json SmallConvNet() {
    return test::ConvNetDocument(4, {1, 2, 4, 8, 16, 32}, RandomWeights(test::ConvNetWeightCount(4, 6), 5, 0.5f));
}

ArrayShape SmallArray() {
    ArrayShape a;
    a.channels = 4;
    a.dilations = {1, 2, 4, 8, 16, 32, 64, 128};
    return a;
}

json SmallWaveNet(std::uint32_t seed) {
    json doc = WaveNetDocument({SmallArray()}, seed);
    doc["config"]["head_scale"] = 0.5;
    return doc;
}

// Gated layers with a narrower activation, a head 1x1, FiLMs before the convolution and
// after the activation, a head convolution of three taps and a post-stack head.
json RichWaveNet() {
    test::PostHeadShape head;
    head.kernel_sizes = {3, 1};
    json doc = WaveNetDocument({test::RichArray(0x21)}, 12, 48000.0, 0, head);
    doc["config"]["head_scale"] = 0.5;
    return doc;
}

json ConditionedWaveNet() {
    json doc = SmallWaveNet(6);
    doc["config"]["condition_dsp"] = test::ConditionModel(true);
    return doc;
}

// The fixed-shape "A2" WaveNet with three channels.
json A2Document() {
    const std::vector<int> kernels = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
    const std::vector<int> dilations = {1,  3, 7,  17, 41, 101, 239, 1,  3,  7,  17, 41,
                                        101, 239, 1, 13, 1,  3,  7,  17, 41, 101, 239};
    json act = json::array();
    for (std::size_t i = 0; i < kernels.size(); ++i) act.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    const json layer = {{"input_size", 1},
                        {"condition_size", 1},
                        {"channels", 3},
                        {"bottleneck", 3},
                        {"kernel_sizes", kernels},
                        {"dilations", dilations},
                        {"activation", act},
                        {"layer1x1", {{"active", true}, {"groups", 1}}},
                        {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    std::size_t count = 3;
    for (int k : kernels) count += static_cast<std::size_t>(k) * 9 + 9 + 9;
    count += 16 * 3 + 2;
    return test::ModelFile("WaveNet", {{"layers", {layer}}, {"head_scale", 0.3}}, RandomWeights(count, 7, 0.15f));
}

json ContainerDocument() {
    const json list = json::array({{{"max_value", 0.5}, {"model", SmallWaveNet(8)}},
                                   {{"max_value", 1.0}, {"model", SmallWaveNet(9)}}});
    return test::ModelFile("SlimmableContainer", {{"submodels", list}}, {});
}

json SlimmableDocument() {
    ArrayShape a = SmallArray();
    a.channels = 8;
    a.head_size = 4;
    a.dilations = {1, 2, 4, 8, 16, 32};
    ArrayShape b = SmallArray();
    b.input_size = 8;
    b.channels = 4;
    b.head_bias = true;
    b.dilations = {1, 2, 4, 8, 16, 32};
    json doc = WaveNetDocument({a, b}, 10);
    doc["config"]["head_scale"] = 0.5;
    const json allowed[] = {json::array({4, 8}), json::array({2, 4})};
    for (int i = 0; i < 2; ++i)
        doc["config"]["layers"][i]["slimmable"] = {{"method", "slice_channels_uniform"},
                                                   {"kwargs", {{"allowed_channels", allowed[i]}}}};
    return doc;
}

enum class Node { Amp, AmpMono, Blend };

struct ResetRoad {
    std::string name;
    std::function<json()> document;
    bool fused = false;
    double hostRate = 48000.0;
    int oversampling = 0;   // the node's "oversampling" setting: 2^n
    int antiAliasPhase = 0;
    double slimmableSize = 1.0;
    Node node = Node::Amp;
    // Prepared at size 1, then given slimmableSize: its reset falls back to the rebuild pass.
    bool resizedWhilePrepared = false;
};

void PrintTo(const ResetRoad& r, std::ostream* os) { *os << r.name; }

std::vector<float> Noise(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.6f, 0.6f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) x = dist(rng);
    return v;
}

std::vector<float> Tone(int n, double hz, double rate) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * hz * i / rate) +
                                                            0.1 * std::sin(2.0 * std::numbers::pi * 3.1 * hz * i / rate));
    return v;
}

// Both channels (the right one the left reversed in sign and halved) in blocks, each under
// the allocation guard; the left then the right output.
std::vector<float> PlayStereo(EffectProcessor& fx, const std::vector<float>& in) {
    std::vector<float> right(in.size()), outL(in.size()), outR(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) right[i] = -0.5f * in[i];
    for (std::size_t at = 0; at < in.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<std::size_t>(kBlock, in.size() - at));
        const float* ins[2] = {in.data() + at, right.data() + at};
        float* outs[2] = {outL.data() + at, outR.data() + at};
        test::AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    outL.insert(outL.end(), outR.begin(), outR.end());
    return outL;
}

class NeuralNodeReset : public ::testing::TestWithParam<ResetRoad> {
protected:
    void SetUp() override {
        const ResetRoad& r = GetParam();
        NamModelCache::SetFusedEngineSetting(r.fused);
        NamModelCache::Clear();
        NamModelCache::ResetStats();
        model_ = test::WriteTestModel(r.name, r.document());
        second_ = test::WriteLinearModel(r.name + "-fir", {0.5f, 0.3f, -0.2f, 0.1f});
    }

    // A node as a fresh activation leaves it (fresh) or as the host's reset finds it: for
    // the resized rows, prepared at size 1 and then given the row's size.
    std::unique_ptr<EffectProcessor> Make(bool fresh = false) const {
        const ResetRoad& r = GetParam();
        const bool resize = r.resizedWhilePrepared && !fresh;
        const std::string size = std::to_string(resize ? 1.0 : r.slimmableSize);
        std::unique_ptr<EffectProcessor> fx;
        if (r.node == Node::Blend) {
            auto blend = std::make_unique<MultiModelNAMAmpEffect>();
            NodeResource a, b;
            a.resourceType = b.resourceType = "nam";
            a.parameterValue = 0.0;
            b.parameterValue = 1.0;
            blend->SetConfig("slimmableSize", size);
            blend->SetConfig("oversampling", std::to_string(r.oversampling));
            blend->SetConfig("antiAliasPhase", std::to_string(r.antiAliasPhase));
            EXPECT_TRUE(blend->LoadResources({a, b}, {model_, second_}));
            blend->SetParameter("blend", 0.4);
            fx = std::move(blend);
        } else {
            auto amp = std::make_unique<OptimizedNAMAmpEffect>();
            amp->SetStereoInput(r.node == Node::Amp);
            amp->SetConfig("slimmableSize", size);
            amp->SetConfig("oversampling", std::to_string(r.oversampling));
            amp->SetConfig("antiAliasPhase", std::to_string(r.antiAliasPhase));
            EXPECT_TRUE(amp->LoadModel(model_)) << amp->GetLastError();
            fx = std::move(amp);
        }
        fx->Prepare(r.hostRate, kBlock);
        if (resize) fx->SetConfig("slimmableSize", std::to_string(r.slimmableSize));
        return fx;
    }

    // The host's reset on the audio thread, under the allocation guard; a resized row's
    // reset leaves its models to the controller's rebuild pass, which then runs.
    void HostReset(EffectProcessor& fx) const {
        const auto rebuilds = DeferredRebuildGeneration.load();
        {
            test::AllocationGuard guard;
            fx.Reset();
        }
        if (!GetParam().resizedWhilePrepared) {
            EXPECT_EQ(DeferredRebuildGeneration.load(), rebuilds) << "nothing is left to a rebuild pass";
            return;
        }
        EXPECT_GT(DeferredRebuildGeneration.load(), rebuilds) << "the new size's rest is left to the rebuild pass";
        if (std::unique_ptr<DeferredRebuild> job = fx.CreateDeferredRebuild()) {
            job->Run();
            fx.CommitDeferredRebuild(job.get());
        }
        const auto settled = DeferredRebuildGeneration.load();
        {
            test::AllocationGuard guard;
            fx.Reset();
        }
        EXPECT_EQ(DeferredRebuildGeneration.load(), settled) << "once at rest again, a reset restores it";
    }

    // The mono node plays the left channel alone, in blocks under the allocation guard.
    std::vector<float> Play(EffectProcessor& fx, const std::vector<float>& in) const {
        if (GetParam().node != Node::AmpMono) return PlayStereo(fx, in);
        std::vector<float> out(in.size());
        for (std::size_t at = 0; at < in.size(); at += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, in.size() - at));
            test::AllocationGuard guard;
            fx.ProcessMono(in.data() + at, out.data() + at, n);
        }
        return out;
    }

    std::filesystem::path model_, second_;
};

void GuardedReset(EffectProcessor& fx) {
    test::AllocationGuard guard;
    fx.Reset();
}

double Loudest(const float* v, std::size_t count) {
    double loudest = 0.0;
    for (std::size_t i = 0; i < count; ++i) loudest = std::max(loudest, static_cast<double>(std::fabs(v[i])));
    return loudest;
}

double PeakDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double peak = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(a[i]) - b[i]));
    return peak;
}

TEST_P(NeuralNodeReset, PlaysWhatAFreshlyPreparedNodeDoes) {
    const ResetRoad& r = GetParam();
    const int n = static_cast<int>(r.hostRate * 0.25);
    const std::vector<float> noise = Noise(n, 21), tone = Tone(n, 220.0, r.hostRate);

    auto fresh = Make(true);
    const std::vector<float> expected = Play(*fresh, tone);
    if (r.fused)
        EXPECT_GT(NamModelCache::GetStats().fused_creations, 0u) << "the fused engine runs the model";
    else
        EXPECT_EQ(NamModelCache::GetStats().fused_creations, 0u);

    // What the models remember: the same tone after the noise, without a reset.
    auto remembering = Make();
    Play(*remembering, noise);
    EXPECT_GT(PeakDifference(Play(*remembering, tone), expected), 1e-4) << "the noise leaves a history to forget";

    auto used = Make();
    Play(*used, noise);
    HostReset(*used);
    const std::vector<float> after = Play(*used, tone);
    EXPECT_GT(Loudest(expected.data(), expected.size()), 1e-3) << "the node plays";
    EXPECT_LE(PeakDifference(after, expected), 1e-6);
}

// What the row's model gives for silence once it has run a while at its own rate.
double ModelRest(const std::filesystem::path& file, double slimmableSize) {
    std::unique_ptr<nam::DSP> model = NamModelCache::CreateDSP(file);
    if (!model) return 0.0;
    SetSlimmableSizeOf(model.get(), slimmableSize, "[test]");
    const double rate = model->get_expected_sample_rate() > 0.0 ? model->get_expected_sample_rate() : 48000.0;
    model->reset(rate, kBlock);
    std::vector<double> in(kBlock, 0.0), out(kBlock, 0.0);
    double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (int at = 0; at < static_cast<int>(rate * 0.25); at += kBlock) model->process(ins, outs, kBlock);
    return out.back();
}

// The nodes' DC high-passes (and the amp's tone stack) rest on the level the models give
// for silence; a reset puts them back there, with the models and their resamplers as they
// rested, so the offset is not heard as a thump dying away.
TEST_P(NeuralNodeReset, RestsOnTheModelsOffsetAfterAReset) {
    const ResetRoad& r = GetParam();
    const int n = static_cast<int>(r.hostRate * 0.25);
    const std::vector<float> silence(static_cast<std::size_t>(n), 0.0f);
    const double offset = std::fabs(ModelRest(model_, r.slimmableSize));
    EXPECT_GT(offset, 1e-4) << "the model rests on an offset";

    auto fresh = Make(true);
    const std::vector<float> expected = Play(*fresh, silence);

    auto used = Make();
    Play(*used, Noise(n, 5));
    HostReset(*used);
    const std::vector<float> after = Play(*used, silence);
    EXPECT_LE(PeakDifference(after, expected), 1e-6);
    EXPECT_LT(Loudest(after.data(), after.size()), 1e-3 * offset) << "silence stays silent";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NeuralNodeReset,
    ::testing::Values(ResetRoad{"Linear", LinearDocument},
                      ResetRoad{"Lstm", TwoLayerLstm},
                      ResetRoad{"LstmMono", TwoLayerLstm, false, 48000.0, 0, 0, 1.0, Node::AmpMono},
                      ResetRoad{"ConvNet", SmallConvNet},
                      ResetRoad{"WaveNet", [] { return SmallWaveNet(1); }},
                      ResetRoad{"WaveNetWithConditionModel", ConditionedWaveNet},
                      ResetRoad{"FusedWaveNet", [] { return SmallWaveNet(1); }, true},
                      ResetRoad{"FusedWaveNetWithConditionModel", ConditionedWaveNet, true},
                      ResetRoad{"GatedFilmedWaveNetWithHeads", RichWaveNet},
                      ResetRoad{"FusedGatedFilmedWaveNetWithHeads", RichWaveNet, true},
                      ResetRoad{"FixedShapeWaveNet", A2Document},
                      ResetRoad{"Container", ContainerDocument, false, 48000.0, 0, 0, 0.3},
                      ResetRoad{"FusedContainer", ContainerDocument, true, 48000.0, 0, 0, 0.3},
                      ResetRoad{"SlimmableWaveNet", SlimmableDocument, false, 48000.0, 0, 0, 0.2},
                      ResetRoad{"FusedSlimmableWaveNet", SlimmableDocument, true, 48000.0, 0, 0, 0.2},
                      ResetRoad{"WaveNetOversampledMinimumPhase", [] { return SmallWaveNet(1); }, false, 48000.0, 1, 0},
                      ResetRoad{"FusedWaveNetOversampledLinearPhase", [] { return SmallWaveNet(1); }, true, 48000.0, 1,
                                1},
                      ResetRoad{"LstmResampledFrom44100", TwoLayerLstm, false, 44100.0},
                      ResetRoad{"FusedWaveNetResampledFrom44100", [] { return SmallWaveNet(1); }, true, 44100.0},
                      ResetRoad{"BlendOfWaveNetAndFir", [] { return SmallWaveNet(1); }, false, 48000.0, 0, 0, 1.0,
                                Node::Blend},
                      ResetRoad{"BlendOfFusedWaveNetAndFirOversampled", [] { return SmallWaveNet(1); }, true, 48000.0,
                                1, 0, 1.0, Node::Blend},
                      ResetRoad{"BlendOfLstmAndFirResampled", TwoLayerLstm, false, 44100.0, 0, 0, 1.0, Node::Blend},
                      ResetRoad{"BlendOfSlimmedContainer", ContainerDocument, false, 48000.0, 0, 0, 0.3, Node::Blend},
                      ResetRoad{"BlendOfContainerResizedWhilePrepared", ContainerDocument, false, 48000.0, 0, 0, 0.3,
                                Node::Blend, true},
                      ResetRoad{"BlendOfSlimmableWaveNetResizedWhilePrepared", SlimmableDocument, false, 48000.0, 0, 0,
                                0.2, Node::Blend, true},
                      ResetRoad{"BlendOfContainerResizedWhilePreparedResampled", ContainerDocument, false, 44100.0, 0,
                                0, 0.3, Node::Blend, true}),
    [](const ::testing::TestParamInfo<ResetRoad>& info) { return info.param.name; });

struct LateRightCase {
    std::string name;
    double hostRate;
    int oversampling;
};

void PrintTo(const LateRightCase& c, std::ostream* os) { *os << c.name; }

class NeuralAmpLateRightModelReset : public ::testing::TestWithParam<LateRightCase> {};

std::unique_ptr<OptimizedNAMAmpEffect> PreparedAmp(const std::filesystem::path& file, const LateRightCase& c,
                                                   bool stereo, double slimmableSize = 1.0) {
    auto amp = std::make_unique<OptimizedNAMAmpEffect>();
    amp->SetStereoInput(stereo);
    amp->SetConfig("slimmableSize", std::to_string(slimmableSize));
    amp->SetConfig("oversampling", std::to_string(c.oversampling));
    EXPECT_TRUE(amp->LoadModel(file)) << amp->GetLastError();
    amp->Prepare(c.hostRate, kBlock);
    return amp;
}

// Stereo input turned on while the node plays: the right model comes from the deferred
// rebuild, run and committed as the controller's rebuild thread does.
void BuildTheRightModelLate(OptimizedNAMAmpEffect& amp) {
    amp.SetStereoInput(true);
    std::unique_ptr<DeferredRebuild> job = amp.CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    amp.CommitDeferredRebuild(job.get());
    ASSERT_TRUE(amp.HasRightModel()) << amp.GetLastError();
}

// A right model built for a node already playing (stereo input turned on) rests as the
// left one does: after a reset the node plays as one that had stereo input from the start,
// and silence stays silent on both channels.
TEST_P(NeuralAmpLateRightModelReset, PlaysWhatANodeWithBothModelsFromTheStartDoes) {
    const LateRightCase& c = GetParam();
    NamModelCache::SetFusedEngineSetting(false);
    const auto file = test::WriteTestModel(c.name + "-late-right", SmallWaveNet(1));
    const int n = static_cast<int>(c.hostRate * 0.25);
    auto fromTheStart = PreparedAmp(file, c, true);
    const std::vector<float> tone = Tone(n, 220.0, c.hostRate), silence(static_cast<std::size_t>(n), 0.0f);
    const std::vector<float> expected = PlayStereo(*fromTheStart, tone);

    auto late = PreparedAmp(file, c, false);
    PlayStereo(*late, Noise(n / 2, 3));
    ASSERT_NO_FATAL_FAILURE(BuildTheRightModelLate(*late));
    PlayStereo(*late, Noise(n, 4));
    GuardedReset(*late);
    const std::vector<float> quiet = PlayStereo(*late, silence);
    EXPECT_LT(Loudest(quiet.data(), quiet.size()), 1e-3 * std::fabs(ModelRest(file, 1.0))) << "silence stays silent";
    late->Reset();
    EXPECT_LE(PeakDifference(PlayStereo(*late, tone), expected), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Roads, NeuralAmpLateRightModelReset,
                         ::testing::Values(LateRightCase{"AtTheModelRate", 48000.0, 0},
                                           LateRightCase{"Oversampled", 48000.0, 1},
                                           LateRightCase{"ResampledFrom44100", 44100.0, 0}),
                         [](const ::testing::TestParamInfo<LateRightCase>& info) { return info.param.name; });

// A right model that rests on another level than the left one (its file changed before it
// was built) has the right channel's filters settled on its own level after a reset.
TEST(NeuralAmpLateRightModel, SettlesTheRightChannelOnItsOwnRest) {
    NamModelCache::SetFusedEngineSetting(false);
    NamModelCache::Clear();
    const auto file = test::WriteTestModel("late-right-own-rest", SmallWaveNet(1));
    const double leftRest = ModelRest(file, 1.0);
    const int n = 12000;
    auto amp = std::make_unique<OptimizedNAMAmpEffect>();
    amp->SetStereoInput(false);
    ASSERT_TRUE(amp->LoadModel(file)) << amp->GetLastError();
    amp->Prepare(48000.0, kBlock);
    PlayStereo(*amp, Noise(n / 2, 3));

    test::WriteTestModel("late-right-own-rest", SmallWaveNet(2));
    NamModelCache::Clear();
    const double rightRest = ModelRest(file, 1.0);
    ASSERT_GT(std::fabs(rightRest - leftRest), 1e-3) << "the two models rest on other levels";
    ASSERT_NO_FATAL_FAILURE(BuildTheRightModelLate(*amp));
    PlayStereo(*amp, Noise(n, 4));
    GuardedReset(*amp);
    const std::vector<float> quiet = PlayStereo(*amp, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LT(Loudest(quiet.data() + static_cast<std::size_t>(ch * n), static_cast<std::size_t>(n)),
                  1e-3 * std::fabs(rightRest - leftRest))
            << (ch == 0 ? "left" : "right") << " stays silent";
}

// The rebuild pass resets the models of a node whose copies did not fit (ResetModels):
// models and resamplers come to rest again, so a later reset leaves silence silent and
// plays a tone as a fresh node does.
TEST(NeuralAmpRebuildPassReset, LaterResetsRestOnTheLevelTheModelsThenGive) {
    NamModelCache::SetFusedEngineSetting(false);
    const auto file = test::WriteTestModel("rebuild-pass-reset", SmallWaveNet(1));
    const double offset = std::fabs(ModelRest(file, 1.0));
    ASSERT_GT(offset, 1e-4) << "the model rests on an offset";
    const LateRightCase cases[] = {{"AtTheModelRate", 48000.0, 0},
                                   {"Oversampled", 48000.0, 1},
                                   {"ResampledFrom44100", 44100.0, 0}};
    for (const LateRightCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.hostRate * 0.25);
        const std::vector<float> tone = Tone(n, 220.0, c.hostRate), silence(static_cast<std::size_t>(n), 0.0f);
        auto fresh = PreparedAmp(file, c, true);
        const std::vector<float> expected = PlayStereo(*fresh, tone);

        auto used = PreparedAmp(file, c, true);
        PlayStereo(*used, Noise(n, 7));
        used->ResetModels();
        PlayStereo(*used, Noise(n, 8));
        GuardedReset(*used);
        const std::vector<float> quiet = PlayStereo(*used, silence);
        EXPECT_LT(Loudest(quiet.data(), quiet.size()), 1e-3 * offset) << "silence stays silent";
        // Run to rest again from another start, a resampler holds still only to within the
        // probe's 1e-6 a block, far closer than the level a wrong settle leaves.
        used->Reset();
        EXPECT_LE(PeakDifference(PlayStereo(*used, tone), expected), 1e-4);
    }
}

// The controller's rebuild pass over one node: the jobs it asks for are run and committed.
void RunRebuildPass(OptimizedNAMAmpEffect& amp) {
    if (std::unique_ptr<DeferredRebuild> job = amp.CreateDeferredRebuild()) {
        job->Run();
        amp.CommitDeferredRebuild(job.get());
    }
}

struct SizeChangeCase {
    std::string name;
    std::function<json()> document;
    double hostRate;
    double size;
};

void PrintTo(const SizeChangeCase& c, std::ostream* os) { *os << c.name; }

class NeuralAmpSizeChangeReset : public ::testing::TestWithParam<SizeChangeCase> {};

// The player picks a smaller slimmable size on a prepared node, which then plays another
// submodel resting on another level. The host's reset after it leaves that level to the
// rebuild pass, which brings the new submodel to rest: silence then stays silent, and a
// later reset plays as a node prepared at the smaller size does.
TEST_P(NeuralAmpSizeChangeReset, RestsOnTheNewSubmodelsLevel) {
    const SizeChangeCase& c = GetParam();
    NamModelCache::SetFusedEngineSetting(false);
    NamModelCache::Clear();
    const auto file = test::WriteTestModel(c.name + "-size-change", c.document());
    // What a settle on the old size's level leaves; a small rest through a resampler keeps
    // a floor of rounding noise near 1e-6 on a fresh node too.
    const double step = std::fabs(ModelRest(file, c.size) - ModelRest(file, 1.0));
    ASSERT_GT(step, 1e-3) << "the two sizes rest on other levels";
    const LateRightCase road{c.name, c.hostRate, 0};
    const int n = static_cast<int>(c.hostRate * 0.25);
    const std::vector<float> tone = Tone(n, 220.0, c.hostRate), silence(static_cast<std::size_t>(n), 0.0f);
    auto fresh = PreparedAmp(file, road, true, c.size);
    const std::vector<float> expected = PlayStereo(*fresh, tone);

    auto used = PreparedAmp(file, road, true, 1.0);
    used->SetConfig("slimmableSize", std::to_string(c.size));
    ASSERT_FALSE(used->IsSlimmableSizeWaiting());
    PlayStereo(*used, Noise(n, 11));
    const auto rebuilds = DeferredRebuildGeneration.load();
    GuardedReset(*used);
    EXPECT_GT(DeferredRebuildGeneration.load(), rebuilds) << "the new size's rest is left to the rebuild pass";
    RunRebuildPass(*used);
    EXPECT_FALSE(used->IsModelResetRequested());
    const std::vector<float> quiet = PlayStereo(*used, silence);
    EXPECT_LT(Loudest(quiet.data(), quiet.size()), 1e-3 * step) << "silence stays silent";
    const auto settled = DeferredRebuildGeneration.load();
    GuardedReset(*used);
    EXPECT_EQ(DeferredRebuildGeneration.load(), settled) << "once at rest again, a reset restores it";
    EXPECT_LE(PeakDifference(PlayStereo(*used, tone), expected), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Roads, NeuralAmpSizeChangeReset,
                         ::testing::Values(SizeChangeCase{"ContainerAtTheModelRate", ContainerDocument, 48000.0, 0.3},
                                           SizeChangeCase{"ContainerResampledFrom44100", ContainerDocument, 44100.0, 0.3},
                                           SizeChangeCase{"SlimmableWaveNetAtTheModelRate", SlimmableDocument, 48000.0,
                                                          0.2},
                                           SizeChangeCase{"SlimmableWaveNetResampledFrom44100", SlimmableDocument,
                                                          44100.0, 0.2}),
                         [](const ::testing::TestParamInfo<SizeChangeCase>& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
