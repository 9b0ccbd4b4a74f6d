#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/catalogue/EffectConformance.h"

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

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
