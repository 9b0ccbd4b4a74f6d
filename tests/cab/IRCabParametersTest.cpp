// The IR cabinet's registry record and parameter setters: what the page is offered, how
// each id clamps and reads back, and the rebuild requests of the three rebuild options.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/amp/cab/CabImpulseConditioning.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/cab/IRTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks the cabinet at three levels. The descriptor test reads the record the page is built from,
// the registry test creates the effect by its ids, and the setter tests write a parameter and read
// it back on the same instance. An empty cabinet applies the three rebuild options at once,
// whereas a ready one holds them as pending and raises a global counter; the last test therefore
// needs a real impulse file and the value table does not.
TEST(IRCabRecord, DescriptorListsTheTwentyThreeParametersInDisplayOrder) {
    const EffectTypeDescriptor d = MakeIRCabTypeDescriptor();
    EXPECT_EQ(d.uuid, "94fa2577-e904-43b8-968b-9c569c511160");
    EXPECT_EQ(d.typeIds, (std::vector<std::string>{"cab_ir", "ir_cab"}));
    EXPECT_EQ(d.name, "IR Cabinet");
    EXPECT_EQ(d.category, "cab");
    EXPECT_EQ(d.description, "Impulse response cabinet simulation");
    EXPECT_TRUE(d.requiresResource);
    EXPECT_FALSE(d.receivesTempo);
    EXPECT_EQ(d.resourceType, "ir");
    EXPECT_TRUE(d.presets.empty());
    ASSERT_EQ(d.exposedResources.size(), 2u);
    EXPECT_EQ(d.exposedResources[0].resourceId, "irA");
    EXPECT_EQ(d.exposedResources[0].displayName, "IR A");
    EXPECT_EQ(d.exposedResources[0].resourceIndex, 0);
    EXPECT_EQ(d.exposedResources[1].resourceId, "irB");
    EXPECT_EQ(d.exposedResources[1].displayName, "IR B");
    EXPECT_EQ(d.exposedResources[1].resourceIndex, 1);
    for (const ExposedResource& r : d.exposedResources) {
        EXPECT_EQ(r.resourceType, "ir");
        EXPECT_TRUE(r.allowBrowseFile);
        EXPECT_FALSE(r.parameterValue.has_value());
    }

    // This order is the order on the page. normalizeIR, autoGainComp and enabled are absent
    // although the setters accept them, so an id that works is not necessarily one that is
    // offered.
    const std::vector<std::string> keys = {
        "mix", "irBlend", "outputGain", "lowCutHz", "highCutHz", "air", "speakerDrive", "airMode",
        "micEmulation", "lrSplit", "slotAGain", "slotAPan", "slotAPolarity", "micRadialA", "micProximityA",
        "slotBPolarity", "slotBGain", "slotBPan", "micRadialB", "micProximityB", "slotBOffset",
        "trimLeadingSilence", "quality"};
    // Stops the test before the loop can index past the shorter list.
    ASSERT_EQ(d.parameters.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const EffectParameterDescriptor& p = d.parameters[i];
        EXPECT_EQ(p.key, keys[i]);
        EXPECT_EQ(p.taper, p.key == "lowCutHz" || p.key == "highCutHz" ? 1 : 0) << p.key;
        EXPECT_TRUE(p.labelInfo.empty() && p.control.empty() && p.visibleWhenKey.empty()) << p.key;
        // The first seven keys, mix to speakerDrive, are the basic ones; from airMode at index 7
        // on they are advanced. Inserting a key among the first seven shifts this border.
        EXPECT_EQ(p.advanced, i >= 7) << p.key;
    }
    const auto find = [&](const std::string& key) {
        for (const auto& p : d.parameters)
            if (p.key == key) return p;
        // An unknown key yields an empty descriptor, so a renamed parameter shows up as failed
        // comparisons on its fields.
        return EffectParameterDescriptor{};
    };
    EXPECT_EQ(find("quality").labels, (std::vector<std::string>{"Economy · first 10 ms", "Standard · first 43 ms",
                                                                "High · first 170 ms", "Full · whole IR"}));
    // Each label names the length its quality plays, as the conditioning cuts it.
    const std::vector<std::string> qualities = find("quality").labels;
    ASSERT_EQ(qualities.size(), 4u);
    for (std::int32_t q = 0; q < 3; ++q) {
        const std::string& label = qualities[static_cast<std::size_t>(q)];
        // At 48 kHz a millisecond is 48 samples, so a cap of 480 samples would read as 10 ms.
        // Rounding lets a cap that is no whole number of milliseconds match its label. Quality 3
        // is left out of the loop because its cap of 0 means no limit.
        const long ms = std::lround(static_cast<double>(QualityLengthCap(q, 48000.0)) / 48.0);
        EXPECT_NE(label.find("first " + std::to_string(ms) + " ms"), std::string::npos) << label;
    }
    EXPECT_EQ(QualityLengthCap(3, 48000.0), 0u) << "Full plays the whole IR";
    EXPECT_EQ(find("quality").defaultValue, 1.0);
    EXPECT_EQ(find("quality").step, 1.0);
    EXPECT_EQ(find("airMode").labels, (std::vector<std::string>{"Shelf", "Presence", "Both"}));
    EXPECT_EQ(find("lrSplit").group, "IR A");
    EXPECT_EQ(find("slotBOffset").unit, "ms");
    EXPECT_EQ(find("slotBOffset").group, "Alignment");
    EXPECT_EQ(find("highCutHz").min, 1000.0);
    EXPECT_EQ(find("highCutHz").defaultValue, 20000.0);
    EXPECT_EQ(find("irBlend").unit, "blend");
}

TEST(IRCabRecord, BothIdsBuildTheCabinetThroughTheRegistry) {
    // The lookups below depend on the registrations made here.
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    for (const char* id : {"cab_ir", "ir_cab", "94fa2577-e904-43b8-968b-9c569c511160"}) {
        EXPECT_EQ(registry.ResolveAlias(id), IRCabEffect::kUuid) << id;
        const auto fx = registry.Create(id);
        // dynamic_cast of a null pointer gives null, so this catches an id that creates nothing as
        // well as one that creates another effect.
        ASSERT_NE(dynamic_cast<IRCabEffect*>(fx.get()), nullptr) << id;
    }
}

TEST(IRCabRecord, NewInstanceIsAnUnreadyCabWithoutLatency) {
    IRCabEffect cab;
    EXPECT_FALSE(cab.IsReady());
    EXPECT_EQ(cab.GetTypeId(), "cab_ir");
    EXPECT_EQ(cab.GetGroup(), "cab");
    EXPECT_EQ(cab.GetLatencySamples(), 0);
    EXPECT_TRUE(cab.GetResourcePath().empty());
    EXPECT_TRUE(cab.SupportsDualMono());
    EXPECT_FALSE(cab.SupportsMonoProcessing());
    EXPECT_EQ(cab.GetParameter("quality"), 1.0);
    EXPECT_EQ(cab.GetParameter("normalizeIR"), 1.0);
    EXPECT_EQ(cab.GetParameter("autoGainComp"), 1.0);
    EXPECT_EQ(cab.GetParameter("outputGain"), 0.0);
    // An unknown id reads as 0 without an error, so a reading of 0 does not prove that the id
    // exists.
    EXPECT_EQ(cab.GetParameter("nonsense"), 0.0);
}

struct SetterCase {
    const char* name;
    const char* id;
    double value;
    // For an ignored value this is the default, since the instance is new: NaN for mix leaves 1,
    // infinity for highCutHz leaves 20000.
    double readBack;
};

class IRCabSetters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(IRCabSetters, ValueIsClampedAndReadBack) {
    const SetterCase& c = GetParam();
    IRCabEffect cab;
    cab.SetParameter(c.id, c.value);
    EXPECT_NEAR(cab.GetParameter(c.id), c.readBack, 1e-9) << c.id;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Out-of-range numbers go to the nearest limit: lowCutHz 5 becomes 20 and 5000 becomes 1000.
// Choices are truncated and capped, so quality 2.7 gives 2 and 9 gives 3. The split turns on
// strictly above one half: lrSplit 0.5 reads 0, 0.51 reads 1.
INSTANTIATE_TEST_SUITE_P(
    Table, IRCabSetters,
    ::testing::Values(SetterCase{"MixAboveOne", "mix", 1.7, 1.0}, SetterCase{"MixNaNIgnored", "mix", kNaN, 1.0},
                      SetterCase{"BlendBelowZero", "irBlend", -3, 0.0}, SetterCase{"LowCutTooLow", "lowCutHz", 5, 20},
                      SetterCase{"LowCutTooHigh", "lowCutHz", 5000, 1000}, SetterCase{"HighCutTooLow", "highCutHz", 10, 1000},
                      SetterCase{"HighCutInfinityIgnored", "highCutHz", kInf, 20000},
                      SetterCase{"SlotAGainCapped", "slotAGain", 30, 24}, SetterCase{"SlotBGainFloor", "slotBGain", -90, -24},
                      SetterCase{"SlotAPan", "slotAPan", -0.25, -0.25}, SetterCase{"SlotBPanClamped", "slotBPan", 4, 1},
                      SetterCase{"OffsetClamped", "slotBOffset", -15, -10}, SetterCase{"OffsetNaNIgnored", "slotBOffset", kNaN, 0},
                      SetterCase{"SplitAboveHalf", "lrSplit", 0.51, 1}, SetterCase{"SplitAtHalfIsOff", "lrSplit", 0.5, 0},
                      SetterCase{"PolarityA", "slotAPolarity", 1, 1}, SetterCase{"PolarityB", "slotBPolarity", 0.9, 1},
                      SetterCase{"AutoGainOff", "autoGainComp", 0, 0}, SetterCase{"MicEmulation", "micEmulation", 1, 1},
                      SetterCase{"EnabledOff", "enabled", 0.2, 0}, SetterCase{"NormalizeOffWhileEmpty", "normalizeIR", 0, 0},
                      SetterCase{"TrimOnWhileEmpty", "trimLeadingSilence", 1, 1},
                      SetterCase{"QualityTruncatedWhileEmpty", "quality", 2.7, 2}, SetterCase{"QualityCapped", "quality", 9, 3},
                      SetterCase{"QualityNegative", "quality", -1, 0}, SetterCase{"OutputCapped", "outputGain", 40, 24},
                      SetterCase{"Air", "air", 0.4, 0.4}, SetterCase{"AirClamped", "air", 2, 1},
                      SetterCase{"SpeakerDriveClamped", "speakerDrive", 1.5, 1},
                      SetterCase{"SpeakerDriveNaNIgnored", "speakerDrive", kNaN, 0},
                      SetterCase{"AirModeTruncated", "airMode", 1.9, 1}, SetterCase{"AirModeCapped", "airMode", 7, 2},
                      SetterCase{"MicRadialA", "micRadialA", 0.3, 0.3}, SetterCase{"MicProximityAClamped", "micProximityA", -1, 0},
                      SetterCase{"MicRadialBClamped", "micRadialB", 3, 1}, SetterCase{"MicProximityB", "micProximityB", 0.6, 0.6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IRCabSetters, NonFiniteValuesLeaveEveryParameterWhereItWas) {
    IRCabEffect cab;
    // Moves two parameters off their defaults, so that falling back to a default would be noticed
    // as well.
    cab.SetParameter("mix", 0.4);
    cab.SetParameter("quality", 2);
    // The loop reference binds to a member of the returned record, which keeps that temporary
    // alive until the loop ends.
    for (const auto& p : MakeIRCabTypeDescriptor().parameters) {
        const double before = cab.GetParameter(p.key);
        for (double v : {kNaN, kInf, -kInf}) cab.SetParameter(p.key, v);
        EXPECT_EQ(cab.GetParameter(p.key), before) << p.key;
    }
}

TEST(IRCabSetters, RebuildOptionsBecomePendingWhileReadyAndAskForARebuildOnce) {
    ScratchFolder folder;
    const auto file = WriteImpulse(folder, "a.wav", DecayingImpulse(300, 1));
    auto cab = MakeCab({file});
    ASSERT_TRUE(cab->IsReady());
    struct Case {
        const char* id;
        // The value MakeCab left in force; other is the different value to request.
        double inForce;
        double other;
    };
    for (const Case& c : {Case{"quality", 3, 2}, Case{"normalizeIR", 0, 1}, Case{"trimLeadingSilence", 0, 1}}) {
        SCOPED_TRACE(c.id);
        // The counter is global and may already have moved, so the test compares with its value
        // before the change and not with a fixed number.
        const std::uint64_t before = DeferredRebuildGeneration.load();
        cab->SetParameter(c.id, c.other);
        EXPECT_EQ(cab->GetParameter(c.id), c.other) << "reads the pending value at once";
        EXPECT_EQ(DeferredRebuildGeneration.load(), before + 1);
        cab->SetParameter(c.id, c.other); // the same request again asks for nothing new
        EXPECT_EQ(DeferredRebuildGeneration.load(), before + 1);
        cab->SetParameter(c.id, c.inForce); // back to the value in force: the request is withdrawn
        EXPECT_EQ(cab->GetParameter(c.id), c.inForce);
        // Withdrawing a request raises the counter too, so a raised counter does not promise a
        // job: here the next CreateDeferredRebuild returns null.
        EXPECT_EQ(DeferredRebuildGeneration.load(), before + 2);
        EXPECT_EQ(cab->CreateDeferredRebuild(), nullptr);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
