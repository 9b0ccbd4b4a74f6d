#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/neural/models/NamModelCache.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/TempFolder.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Every type with a factory, whatever RegisterAllEffects holds at the time: new effect
// families join this test by registering.
TEST(RegisteredEffects, EveryTypeFollowsTheCommonEffectRules) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    int checked = 0;
    for (const EffectTypeDescriptor& d : registry.ListDescriptors()) {
        if (!registry.IsRegistered(d.uuid)) continue;
        SCOPED_TRACE(d.typeIds.empty() ? d.uuid : d.typeIds.front());
        test::ExpectCommonEffectRules([&] { return registry.Create(d.uuid); }, d.parameters);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A host cuts the stream into blocks of any size: every type at its defaults gives the same
// output, to 1e-6, in blocks of 1, 7 and 100 samples as in blocks of the prepared size.
// What an effect does once a block (a coefficient, a control step, a vector kernel's last
// lanes) must fall on the same samples however the blocks fall.
TEST(RegisteredEffects, EveryTypeSoundsTheSameWhateverTheBlockSize) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    const std::vector<float> left = test::ConformanceNoise(24000, 7u);
    const std::vector<float> right = test::ConformanceNoise(24000, 11u);
    int checked = 0;
    for (const EffectTypeDescriptor& d : registry.ListDescriptors()) {
        if (!registry.IsRegistered(d.uuid)) continue;
        SCOPED_TRACE(d.typeIds.empty() ? d.uuid : d.typeIds.front());
        const auto run = [&](int block) {
            std::unique_ptr<EffectProcessor> fx = registry.Create(d.uuid);
            fx->Prepare(48000.0, 512);
            return test::ConformanceRun(*fx, left, right, block);
        };
        const auto expected = run(512);
        for (const int block : {1, 7, 100}) {
            const auto out = run(block);
            double peak = 0.0;
            std::size_t first = left.size();
            for (std::size_t i = 0; i < left.size(); ++i) {
                const double diff = std::max(std::abs(out.first[i] - expected.first[i]),
                                             std::abs(out.second[i] - expected.second[i]));
                if (diff > 1e-6 && first == left.size()) first = i;
                peak = std::max(peak, diff);
            }
            EXPECT_LE(peak, 1e-6) << "blocks of " << block << ", first different sample " << first;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// ---- no offset leaves a node --------------------------------------------------------------

// Two captures that rest on an offset, as many real captures do: small WaveNets whose
// head's bias gives a level for silence far from 0 (one above, one below).
class OffsetCaptures {
public:
    OffsetCaptures() : folder_("qv-offset-models") {
        for (std::uint32_t seed : {1u, 3u}) {
            test::ArrayShape array;
            array.dilations = {1, 2, 4, 8, 16, 32};
            array.head_bias = true;
            nlohmann::json doc = test::WaveNetDocument({array}, seed);
            std::vector<float> weights = doc["weights"].get<std::vector<float>>();
            weights[weights.size() - 2] = seed == 1u ? 1.7f : -1.3f;  // the head's bias
            weights.back() = 0.5f;                                   // the head scale
            doc["weights"] = weights;
            doc["config"]["head_scale"] = 0.5;
            files_.push_back(folder_ / ("offset-" + std::to_string(seed) + ".nam"));
            test::WriteModelFile(files_.back(), doc);
        }
    }
    const std::vector<std::filesystem::path>& Files() const { return files_; }

private:
    test::TempFolder folder_;
    std::vector<std::filesystem::path> files_;
};

const OffsetCaptures& Captures() {
    static const OffsetCaptures captures;
    return captures;
}

// What a capture gives for silence once it has run a while.
double CaptureRest(const std::filesystem::path& file) {
    std::unique_ptr<nam::DSP> model = NamModelCache::CreateDSP(file);
    if (!model) return 0.0;
    model->reset(48000.0, 512);
    std::vector<double> in(512, 0.0), out(512, 0.0);
    double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (int at = 0; at < 48000; at += 512) model->process(ins, outs, 512);
    return out.back();
}

struct OffsetCase {
    std::string uuid;
    std::string name;
    bool tone = false;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

std::vector<OffsetCase> OffsetCases() {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    std::vector<OffsetCase> cases;
    for (const EffectTypeDescriptor& d : registry.ListDescriptors()) {
        if (!registry.IsRegistered(d.uuid)) continue;
        std::string name = d.typeIds.empty() ? d.uuid : d.typeIds.front();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        cases.push_back({d.uuid, name + "_Silence", false});
        // The types that run captures play a tone over them too: a note gives a model
        // another offset than silence does.
        if (d.resourceType == "nam") cases.push_back({d.uuid, name + "_Tone", true});
    }
    return cases;
}

class SettledOffset : public ::testing::TestWithParam<OffsetCase> {};

// With silence in (for the types that run captures, captures resting on an offset), every
// type's output settles on no offset: after a second, the mean of the next half second on
// each side is under -60 dBFS. The captures' types also with a tone in (200 Hz: the half
// second holds a whole number of its periods, so its mean is its offset alone).
TEST_P(SettledOffset, TheSettledOutputMeanIsUnderMinusSixtyDecibels) {
    const OffsetCase& c = GetParam();
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 512;
    EffectRegistry& registry = EffectRegistry::Instance();
    std::unique_ptr<EffectProcessor> fx = registry.Create(c.uuid);
    ASSERT_NE(fx, nullptr);
    // The list is a copy: the descriptor is read from one kept here.
    const std::vector<EffectTypeDescriptor> descriptors = registry.ListDescriptors();
    const EffectTypeDescriptor* d = nullptr;
    for (const EffectTypeDescriptor& each : descriptors)
        if (each.uuid == c.uuid) d = &each;
    ASSERT_NE(d, nullptr);
    if (d->resourceType == "nam") {
        const std::vector<std::filesystem::path>& files = Captures().Files();
        for (const std::filesystem::path& f : files) {
            ASSERT_GT(std::fabs(CaptureRest(f)), 0.3) << f << " rests on an offset";
        }
        NodeResource low, high;
        low.resourceType = high.resourceType = "nam";
        low.parameterValue = 0.0;
        high.parameterValue = 1.0;
        ASSERT_TRUE(fx->LoadResources({low, high}, files));
        // A blend between both captures.
        fx->SetParameter("blend", 0.4);
    }
    fx->Prepare(kRate, kBlock);
    const std::size_t settle = 48000, measured = 24000;
    std::vector<float> in(settle + measured, 0.0f);
    if (c.tone)
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / kRate));
    const auto [left, right] = test::ConformanceRun(*fx, in, in, kBlock);
    double loudest = 0.0;
    for (const std::vector<float>* side : {&left, &right}) {
        double sum = 0.0;
        for (std::size_t i = settle; i < side->size(); ++i) sum += (*side)[i];
        const double mean = sum / static_cast<double>(measured);
        EXPECT_LT(std::fabs(mean), 1e-3) << (side == &left ? "left" : "right") << " mean " << mean;
        for (std::size_t i = settle; i < side->size(); ++i) loudest = std::max(loudest, std::fabs(double((*side)[i])));
    }
    if (c.tone) {
        EXPECT_GT(loudest, 1e-3) << "the captures play";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRegisteredType, SettledOffset, ::testing::ValuesIn(OffsetCases()),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
