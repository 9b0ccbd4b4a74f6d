#include <string>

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

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
