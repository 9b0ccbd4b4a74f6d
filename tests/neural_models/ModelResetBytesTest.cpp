// The buffer figure each model road reports for a dilation multiplier and block, against
// the memory its reset really takes: never less, and not far more.

#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/PackedModel.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/SanitizedBuild.h"

#include "nam/ModelLoader.h"
#include "nam/slimmable_wavenet/SlimmableWavenet.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Counts every allocator road, the matrices' own aligned blocks included.
std::int64_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// Wide enough that the convolutions' histories, not the input history, carry the growth:
// the input history keeps the room the loader's first preparation gave it.
json WideConvNet() {
    return ConvNetDocument(32, {1, 2, 4, 8, 16, 32, 64, 128}, RandomWeights(ConvNetWeightCount(32, 8), 5));
}

json SlimmableDocument() {
    json doc = WaveNetDocument(StandardShape(), 9);
    const json allowed[] = {json::array({8, 16}), json::array({4, 8})};
    for (int i = 0; i < 2; ++i)
        doc["config"]["layers"][i]["slimmable"] = {{"method", "slice_channels_uniform"},
                                                   {"kwargs", {{"allowed_channels", allowed[i]}}}};
    return doc;
}

std::unique_ptr<nam::DSP> General(const json& doc) { return nam::create_dsp_from_json(doc); }

std::unique_ptr<nam::DSP> Fused(const json& doc) {
    auto packed = fusedwavenet::BuildPackedModel(ToModelData(doc));
    return packed ? fusedwavenet::CreateFusedModel(*packed) : nullptr;
}

struct ResetCase {
    std::string name;
    std::function<std::unique_ptr<nam::DSP>()> make;
    int multiplier;
    int block;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ModelResetBytes : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ModelResetBytes, FollowWhatResetMakesTheModelHold) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer allocator does not report through mallinfo2";
    const ResetCase& c = GetParam();
    std::unique_ptr<nam::DSP> model = c.make();
    ASSERT_NE(model, nullptr);
    model->set_dilation_multiplier(1);
    model->reset(48000.0, 1);
    const std::int64_t before = HeapInUse();
    model->set_dilation_multiplier(c.multiplier);
    model->reset(48000.0 * c.multiplier, c.block);
    const std::int64_t grown = HeapInUse() - before;
    // What the buffers grew by from one frame at 1x: the part the multiplier and the block
    // set, next to everything the model holds anyway.
    const std::int64_t figured = model->reset_bytes(c.multiplier, c.block) - model->reset_bytes(1, 1);
    ASSERT_GT(grown, 0);
    // The heap adds a header of a few bytes to every block; the figure counts the blocks.
    EXPECT_GE(figured + figured / 100, grown) << "the model grew by more than its figure";
    EXPECT_LE(figured, grown + grown / 4) << "the figure is far off what the model grew by";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ModelResetBytes,
    ::testing::Values(
        ResetCase{"WaveNet_8x", [] { return General(WaveNetDocument(StandardShape(), 3)); }, 8, 65},
        ResetCase{"WaveNet_32x_long_block", [] { return General(WaveNetDocument(StandardShape(), 3)); }, 32, 1025},
        ResetCase{"WaveNet_gated_films_head_16x", [] { return General(WaveNetDocument({RichArray(0x3)}, 4)); }, 16, 129},
        ResetCase{"ConvNet_16x", [] { return General(WideConvNet()); }, 16, 65},
        ResetCase{"Slimmable_8x", [] { return General(SlimmableDocument()); }, 8, 65},
        ResetCase{"Fused_WaveNet_8x", [] { return Fused(WaveNetDocument(StandardShape(), 3)); }, 8, 65},
        ResetCase{"Fused_WaveNet_32x", [] { return Fused(WaveNetDocument(StandardShape(), 3)); }, 32, 257},
        ResetCase{"Fused_WaveNet_gated_films_head_16x", [] { return Fused(WaveNetDocument({RichArray(0x3)}, 4)); }, 16,
                  129}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
