/*
 * Checks how the neural amp effects are described and registered. Two tests fill the shared effect
 * registry and then query it, one for the record each name resolves to and one for the class each
 * record builds. The third calls the descriptor factories directly and needs no registry.
 */
#include <gtest/gtest.h>

#include <memory>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/neural/amp/MultiModelNAMAmpEffect.h"
#include "effects/neural/amp/NamEffectRegistration.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(NamEffectRegistration, AmpAliasesResolveToTheAmpRecord) {
    RegisterAllEffects();
    auto& reg = EffectRegistry::Instance();
    // Two short names, the record's own id and a second id must all end at one record, so an id
    // resolves to itself.
    for (const char* name : {"amp_nam", "amp_nam_optimized", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
                             "2eb53b40-6139-4696-8820-387ac56ffa91"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reg.ResolveAlias(name), "49ea214c-91e6-41f9-bd27-ad6eec0ae90a");
    }
    EXPECT_EQ(reg.ResolveAlias("fx_nam"), "c3263344-65e4-4b7e-b102-ea625700e12f");
    EXPECT_EQ(reg.ResolveAlias("amp_nam_blend"), "8a22c0f8-413b-42c1-b9ba-d543cf011d9e");
}

TEST(NamEffectRegistration, AmpAndFxDifferOnlyInToneVisibilityAndHint) {
    const auto amp = MakeOptimizedNAMAmpTypeDescriptor();
    const auto fx = MakeOptimizedNAMFXTypeDescriptor();
    // Fatal checks, because the loop below indexes both lists up to 7.
    ASSERT_EQ(amp.parameters.size(), 8u);
    ASSERT_EQ(fx.parameters.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& a = amp.parameters[i];
        const auto& f = fx.parameters[i];
        SCOPED_TRACE(a.key);
        EXPECT_EQ(a.key, f.key);
        EXPECT_EQ(a.min, f.min);
        EXPECT_EQ(a.max, f.max);
        EXPECT_EQ(a.defaultValue, f.defaultValue);
        const bool tone = a.group == "Tone";
        // A "Tone" parameter is advanced on the fx whatever the amp says; any other keeps the
        // amp's flag, so false stays false and true stays true.
        EXPECT_EQ(f.advanced, tone || a.advanced);
        if (tone) {
            EXPECT_FALSE(a.advanced);
        }
    }
    EXPECT_EQ(amp.resourceFilterHint, (std::vector<std::string>{"amp", "full-rig"}));
    EXPECT_EQ(fx.resourceFilterHint, (std::vector<std::string>{"pedal"}));
    const auto blend = MakeMultiModelNAMAmpTypeDescriptor();
    EXPECT_TRUE(blend.resourceFilterHint.empty());
    for (const auto* d : {&amp, &fx, &blend}) {
        EXPECT_TRUE(d->requiresResource);
        EXPECT_EQ(d->resourceType, "nam");
        EXPECT_EQ(d->category, "amp");
    }
    // Order matters here: the blend control has to come first in the list.
    EXPECT_EQ(blend.parameters.front().key, "blend");
}

TEST(NamEffectRegistration, FactoriesBuildTheNodeClasses) {
    RegisterAllEffects();
    auto& reg = EffectRegistry::Instance();
    auto amp = reg.Create("49ea214c-91e6-41f9-bd27-ad6eec0ae90a");
    // Stops the test on null, since the next lines dereference the node.
    ASSERT_NE(amp, nullptr);
    // The node reports a short name as its type, not the id it was created by.
    EXPECT_EQ(amp->GetTypeId(), "amp_nam_optimized");
    EXPECT_NE(dynamic_cast<OptimizedNAMAmpEffect*>(amp.get()), nullptr);
    auto fx = reg.Create("c3263344-65e4-4b7e-b102-ea625700e12f");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetTypeId(), "fx_nam");
    EXPECT_EQ(fx->GetGroup(), "amp");
    // Created by alias this time, so Create has to accept short names as well as ids.
    auto blend = reg.Create("amp_nam_blend");
    ASSERT_NE(blend, nullptr);
    EXPECT_NE(dynamic_cast<MultiModelNAMAmpEffect*>(blend.get()), nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
