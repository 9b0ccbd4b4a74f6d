/*
 * Exercises the registry that maps a key to a descriptor and a factory, and maps the type ids in a
 * descriptor to that key as aliases. Processors that report a chosen tag show which factory made
 * them, and each test except the one on the shared instance builds its own registry, so no
 * registrations carry over. The cases follow a name through resolving, lookup and creation, then
 * cover what replacing or removing an entry does to its aliases. The generation counter is checked
 * along the way, as it rises with every Register and Unregister made here.
 */
#include "effects/catalogue/EffectRegistry.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/EffectProcessor.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A processor that reports a chosen type id, so tests can tell factories apart.
class TaggedProcessor : public EffectProcessor {
public:
    explicit TaggedProcessor(std::string tag) : tag_(std::move(tag)) {}
    // The audio and parameter methods do nothing, because the tests only ask such a processor for
    // its type id.
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const*, float* const*, int) override {}
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return tag_; }
    std::string GetGroup() const override { return "utility"; }

private:
    std::string tag_;
};

EffectFactory Tagged(const std::string& tag) {
    // The tag is captured by value, so the factory stays usable after the argument is gone, and
    // each call returns a new object.
    return [tag] { return std::unique_ptr<EffectProcessor>(new TaggedProcessor(tag)); };
}

// The uuid is also what the tests pass to Register as the key. A lookup result can therefore be
// recognised by its uuid.
EffectTypeDescriptor Descriptor(const std::string& uuid, std::vector<std::string> typeIds,
                                const std::string& name = "Some Type") {
    EffectTypeDescriptor d;
    d.uuid = uuid;
    d.name = name;
    d.typeIds = std::move(typeIds);
    return d;
}

constexpr const char* kChorusKey = "decdd132-029a-46a5-a362-edcde007a450";
constexpr const char* kOtherKey = "11111111-2222-3333-4444-555555555555";

struct ResolveCase {
    const char* name;
    const char* input;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const ResolveCase& c) { return os << c.name; }

class RegistryResolve : public ::testing::TestWithParam<ResolveCase> {};

// A name that matches no alias comes back unchanged instead of as an error or an empty string.
// Matching is exact: "Chorus" and "chorus " with a trailing blank are both unknown, and the key
// resolves to itself.
TEST_P(RegistryResolve, ResolvesAliasesExactlyAndPassesOtherNamesThrough) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus", "ensemble"}), Tagged("chorus"));
    EXPECT_EQ(reg.ResolveAlias(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryResolve,
    ::testing::Values(ResolveCase{"OwnTypeId", "chorus", kChorusKey},
                      ResolveCase{"FurtherAlias", "ensemble", kChorusKey},
                      ResolveCase{"KeyItself", kChorusKey, kChorusKey},
                      ResolveCase{"DifferentCase", "Chorus", "Chorus"},
                      ResolveCase{"Unlisted", "flanger", "flanger"},
                      ResolveCase{"Empty", "", ""},
                      ResolveCase{"TrailingBlank", "chorus ", "chorus "}),
    [](const auto& info) { return std::string(info.param.name); });

// A second registration replaces the descriptor and the factory but adds to the aliases.
// "chorus_old", listed only by the first, must therefore create the second factory's processor.
TEST(EffectRegistry, RegisteringSameKeyTwiceKeepsSecondRecordAndFactoryAndBothTypeIds) {
    EffectRegistry reg;
    const auto g0 = reg.Generation();
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus_old"}, "First"), Tagged("first"));
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}, "Second"), Tagged("second"));
    // Each Register raises the generation by one, including the one that replaces an entry.
    EXPECT_EQ(reg.Generation(), g0 + 2);
    ASSERT_EQ(reg.ListDescriptors().size(), 1u);
    EXPECT_EQ(reg.FindDescriptor(kChorusKey)->name, "Second");
    EXPECT_EQ(reg.Create("chorus")->GetTypeId(), "second");
    // The id only the first registration listed still points at the key.
    EXPECT_EQ(reg.ResolveAlias("chorus_old"), kChorusKey);
    EXPECT_EQ(reg.Create("chorus_old")->GetTypeId(), "second");
}

TEST(EffectRegistry, SharedAliasGoesToLaterKeyAndDisappearsWithIt) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus", "shared"}), Tagged("a"));
    reg.Register(kOtherKey, Descriptor(kOtherKey, {"other", "shared"}), Tagged("b"));
    // The later registration takes the shared alias over from the first key.
    EXPECT_EQ(reg.ResolveAlias("shared"), kOtherKey);
    reg.Unregister(kOtherKey);
    // Removing the later key does not hand the alias back to the first one, although its
    // descriptor still lists it; the name just becomes unknown. The first key and its other alias
    // are untouched.
    EXPECT_EQ(reg.ResolveAlias("shared"), "shared");
    EXPECT_EQ(reg.ResolveAlias("chorus"), kChorusKey);
    EXPECT_TRUE(reg.IsRegistered(kChorusKey));
}

TEST(EffectRegistry, UnregisterRemovesKeyAndEveryAliasIncludingStaleOnes) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"old_name"}), Tagged("a"));
    // Leaves "old_name" as an alias that the current descriptor no longer lists. Unregister must
    // still find it, so it cannot go by the descriptor's type ids alone.
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}), Tagged("a"));
    const auto g = reg.Generation();
    reg.Unregister(kChorusKey);
    EXPECT_EQ(reg.Generation(), g + 1);
    EXPECT_FALSE(reg.IsRegistered(kChorusKey));
    EXPECT_FALSE(reg.FindDescriptor(kChorusKey).has_value());
    EXPECT_EQ(reg.ResolveAlias("old_name"), "old_name");
    EXPECT_EQ(reg.ResolveAlias("chorus"), "chorus");
    EXPECT_TRUE(reg.ListDescriptors().empty());
}

TEST(EffectRegistry, UnregisterOfUnknownKeyOrAliasOnlyRaisesGeneration) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}), Tagged("a"));
    const auto g = reg.Generation();
    reg.Unregister("never-registered");
    // Unregister takes keys only and does not resolve aliases, so the chorus entry has to survive
    // this. The generation rises all the same, which means a new generation does not prove that
    // the contents changed.
    reg.Unregister("chorus"); // an alias, not a key
    EXPECT_EQ(reg.Generation(), g + 2);
    EXPECT_TRUE(reg.IsRegistered("chorus"));
    EXPECT_EQ(reg.ResolveAlias("chorus"), kChorusKey);
}

TEST(EffectRegistry, CreateByAliasAndKeyUseTheSameFactory) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}), Tagged("chorus"));
    EXPECT_EQ(reg.Create("chorus")->GetTypeId(), "chorus");
    EXPECT_EQ(reg.Create(kChorusKey)->GetTypeId(), "chorus");
    // Each call makes a new instance.
    EXPECT_NE(reg.Create("chorus").get(), nullptr);
    // Both objects are kept alive while they are compared; if the first were already destroyed,
    // the second could reuse its address.
    auto a = reg.Create("chorus");
    auto b = reg.Create("chorus");
    EXPECT_NE(a.get(), b.get());
}

class RegistryUnknownType : public ::testing::TestWithParam<const char*> {};

// An unknown type yields a processor that copies its input, never null, so a caller can play on
// without the effect. IsRegistered, FindDescriptor and FindParameterDescriptor are how a caller
// can tell the difference.
TEST_P(RegistryUnknownType, CreatesWorkingPassthroughAndReportsNotRegistered) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}), Tagged("chorus"));
    const std::string type = GetParam();
    EXPECT_FALSE(reg.IsRegistered(type));
    EXPECT_FALSE(reg.FindDescriptor(type).has_value());
    EXPECT_EQ(reg.FindParameterDescriptor(type, "mix"), nullptr);
    auto p = reg.Create(type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetTypeId(), "passthrough");
    // These values must already hold on the created object, as Prepare has not been called.
    EXPECT_EQ(p->sampleRate, 44100.0);
    EXPECT_EQ(p->maxBlockSize, 512);
    EXPECT_TRUE(p->enabled);
    // The right channel goes beyond 1.0 and must come through unclipped; its values also differ
    // from the left ones, so swapped channels would be noticed.
    float l[3] = {0.25f, -0.5f, 1.0f}, r[3] = {2.0f, 3.0f, 4.0f};
    float ol[3] = {}, orr[3] = {};
    const float* in[2] = {l, r};
    float* out[2] = {ol, orr};
    p->Process(in, out, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ol[i], l[i]);
        EXPECT_EQ(orr[i], r[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RegistryUnknownType,
                         ::testing::Values("passthrough", "", "Chorus", "99999999-aaaa-bbbb-cccc-dddddddddddd"));

// Create does not turn a failing factory into the passthrough. A null result is handed on to the
// caller, and an empty factory is accepted by Register and throws only when Create calls it.
TEST(EffectRegistry, FactoryReturningNullGivesNullAndEmptyFactoryThrows) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"null_type"}),
                 [] { return std::unique_ptr<EffectProcessor>(); });
    reg.Register(kOtherKey, Descriptor(kOtherKey, {"empty_type"}), EffectFactory{});
    EXPECT_EQ(reg.Create("null_type"), nullptr);
    EXPECT_TRUE(reg.IsRegistered("empty_type"));
    EXPECT_THROW(reg.Create("empty_type"), std::bad_function_call);
}

TEST(EffectRegistry, FindParameterDescriptorTriesKeyThenAliasAndMatchesIdExactly) {
    EffectRegistry reg;
    EffectTypeDescriptor d = Descriptor(kChorusKey, {"chorus"});
    EffectParameterDescriptor rate;
    rate.key = "rate";
    rate.aliases = {"speed"};
    rate.max = 10.0;
    EffectParameterDescriptor rate2 = rate;
    rate2.max = 20.0; // a second record with the same key: the first one wins
    d.parameters = {rate, rate2};
    reg.Register(kChorusKey, d, Tagged("chorus"));

    const EffectParameterDescriptor* byKey = reg.FindParameterDescriptor(kChorusKey, "rate");
    const EffectParameterDescriptor* byAlias = reg.FindParameter("chorus", "rate");
    ASSERT_NE(byKey, nullptr);
    // Equal addresses mean that both lookups return a pointer to the same stored record and not to
    // copies of it.
    EXPECT_EQ(byKey, byAlias);
    EXPECT_EQ(byKey->max, 10.0);
    EXPECT_EQ(reg.FindParameterDescriptor("chorus", "speed"), nullptr); // parameter aliases are not consulted
    EXPECT_EQ(reg.FindParameterDescriptor("chorus", "Rate"), nullptr);
}

TEST(EffectRegistry, FindParameterPrefersKeyOverSameNamedAlias) {
    // A string that is both a registered key and an alias of another type finds the key's record.
    EffectRegistry reg;
    // "dual" is registered as a key with no aliases, and the second type then lists the same
    // string as an alias.
    EffectTypeDescriptor a = Descriptor("dual", {});
    a.parameters.resize(1);
    a.parameters[0].key = "p";
    a.parameters[0].max = 1.0;
    EffectTypeDescriptor b = Descriptor(kOtherKey, {"dual"});
    b.parameters.resize(1);
    b.parameters[0].key = "p";
    b.parameters[0].max = 2.0;
    reg.Register("dual", a, Tagged("a"));
    reg.Register(kOtherKey, b, Tagged("b"));
    ASSERT_NE(reg.FindParameterDescriptor("dual", "p"), nullptr);
    EXPECT_EQ(reg.FindParameterDescriptor("dual", "p")->max, 1.0);
    // The resolving lookups go through the alias.
    EXPECT_EQ(reg.FindDescriptor("dual")->uuid, kOtherKey);
}

TEST(EffectRegistry, ListDescriptorsInByteWiseKeyOrder) {
    EffectRegistry reg;
    // Registered out of order, with mixed case and UTF-8 bytes. The order must come from comparing
    // bytes as unsigned values; as signed ones, 0xc3 would be negative and that key would come
    // first.
    for (const char* key : {"b", "\xc3\xa9t\xc3\xa9", "B", "_x", "a", "composite:zeta"})
        reg.Register(key, Descriptor(key, {}), Tagged(key));
    std::vector<std::string> keys;
    for (const auto& d : reg.ListDescriptors())
        keys.push_back(d.uuid);
    // 'B' 0x42 < '_' 0x5f < 'a' 0x61 < 'b' < 'c' ... and bytes >= 0x80 after all ASCII.
    const std::vector<std::string> expected = {"B", "_x", "a", "b", "composite:zeta", "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(keys, expected);
}

TEST(EffectRegistry, FindDescriptorReturnsIndependentCopy) {
    EffectRegistry reg;
    reg.Register(kChorusKey, Descriptor(kChorusKey, {"chorus"}, "Chorus"), Tagged("chorus"));
    // Changing the result must not reach the registry, in contrast to FindParameterDescriptor,
    // which returns a pointer to the stored record.
    auto copy = reg.FindDescriptor("chorus");
    ASSERT_TRUE(copy);
    copy->name = "Changed";
    EXPECT_EQ(reg.FindDescriptor("chorus")->name, "Chorus");
}

TEST(EffectRegistry, InstanceIsOneObjectAcrossThreads) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes only its own slot and needs no lock.
    // The slots are read only after every thread has been joined.
    std::vector<EffectRegistry*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = &EffectRegistry::Instance(); });
    for (auto& t : threads)
        t.join();
    // A set drops duplicates, so eight equal addresses leave one element, and a second instance
    // made in a race would leave two.
    const std::set<EffectRegistry*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), &EffectRegistry::Instance());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
