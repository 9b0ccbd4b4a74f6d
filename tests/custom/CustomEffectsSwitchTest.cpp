// The process-wide custom effects switch as the settings drive it: from the stored
// settings when a controller starts, and at once when the page changes a setting.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "custom/wasm/WasmEffect.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/custom/WasmTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

class CustomEffectsSwitch : public ControllerFixtureBase {
protected:
    ScopedCustomEffects restore{false};

    static void Set(PluginController& c, const char* key, const nlohmann::json& value) {
        c.HandleUIMessage(nlohmann::json{{"type", "setSetting"}, {"key", key}, {"value", value}}.dump());
    }
};

TEST_F(CustomEffectsSwitch, FollowsTheExplicitSettingThenTheAdvancedOptions) {
    FakePluginHost host;
    auto c = MakeController(host);
    EXPECT_FALSE(AreCustomEffectsEnabled()); // nothing stored: off
    Set(*c, "ui.advancedOptionsEnabled", true);
    EXPECT_TRUE(AreCustomEffectsEnabled());
    Set(*c, "features.customEffects.enabled", false); // the explicit key wins
    EXPECT_FALSE(AreCustomEffectsEnabled());
    Set(*c, "features.customEffects.enabled", "yes"); // not a boolean: the fallback again
    EXPECT_TRUE(AreCustomEffectsEnabled());
    Set(*c, "ui.advancedOptionsEnabled", false);
    EXPECT_FALSE(AreCustomEffectsEnabled());
}

TEST_F(CustomEffectsSwitch, IsTakenFromTheStoredSettingsWhenAControllerStarts) {
    FakePluginHost host;
    {
        auto first = MakeController(host);
        Set(*first, "features.customEffects.enabled", true);
        ASSERT_TRUE(AreCustomEffectsEnabled());
    }
    // As in a new process: the switch starts off, and the settings turn it on.
    SetCustomEffectsEnabled(false);
    auto second = MakeController(host);
    EXPECT_TRUE(AreCustomEffectsEnabled());
    // A second controller applying the same settings leaves the switch where it is, even
    // when the first one was the one that changed it.
    SetCustomEffectsEnabled(false);
    Set(*second, "ui.advancedOptionsEnabled", false);
    EXPECT_TRUE(AreCustomEffectsEnabled());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
