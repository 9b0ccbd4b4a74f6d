/*
 * Exercises the composite library together with the process-wide effect registry and real files in
 * a scratch folder. A definition the library accepts must appear as type "composite:<id>" and
 * build a working processor; a refused one must leave the held definitions, the types and the
 * files as they were. The graph tests build executors on top of registered definitions, so the
 * definitions have to be added before BuildFromGraph runs. The file tests cover loading, saving
 * and deleting, including ids and links that point outside the folder.
 */
#include "engine/composite/CompositeEffectLibrary.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/UtilityTypeDescriptors.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "platform/Log.h"
#include "tests/composite/CompositeTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Makes missing parent folders, so tests can name nested files directly. The stream is a temporary
// and closes at the end of its statement, so the text is on disk before the library reads it.
void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with "outside" or "keep"
// also fails when the file is gone.
std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string DefinitionText(const CompositeEffectDefinition& d) { return CompositeEffectDefinitionToJson(d).dump(2); }

// Every path below root, files and folders.
std::set<fs::path> Listing(const fs::path& root) {
    // Holds paths only; a changed file content does not show here, which is why tests compare the
    // text with ReadText as well.
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
    return out;
}

// Takes the bare definition id; the registry knows the type under the prefixed name.
bool Registered(const std::string& id) { return EffectRegistry::Instance().IsRegistered("composite:" + id); }

// Each test gets its own library; the destructor drops what it registered, so types
// do not leak between tests through the process-wide registry.
class CompositeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestTypes(); }
    void TearDown() override {
        // The ids are copied first, so that no loop walks Definitions() while Remove is shortening
        // it.
        std::vector<std::string> ids;
        for (const auto& d : library.Definitions()) ids.push_back(d.id);
        for (const auto& id : ids) library.Remove(id);
    }

    CompositeEffectLibrary library;
    ScratchFolder scratch;
};

TEST_F(CompositeLibraryTest, AddRegistersARecordBuiltFromTheDefinition) {
    CompositeEffectDefinition d = MakeDefinition("lib-record", ChainOf("g", "gain"));
    d.description = "Two gains";
    // Four curves that differ only in spelling or kind, to be matched with the tapers below.
    d.exposedParams = {{"drive", "Drive", "g", "gainDb", -6.0, 6.0, 1.5, "dB", "log"},
                       {"tone", "Tone", "g", "tone", 0.0, 1.0, 0.5, "", "Log"},
                       {"mix", "Mix", "g", "mix", 0.0, 1.0, 0.5, "", "linear"},
                       {"odd", "Odd", "g", "odd", 0.0, 1.0, 0.5, "", "exp"}};
    // The counter is shared by the whole process, so only its change is compared, not its value.
    const std::uint64_t before = EffectRegistry::Instance().Generation();
    EXPECT_TRUE(library.AddOrReplace(d));
    EXPECT_GT(EffectRegistry::Instance().Generation(), before);

    const auto record = EffectRegistry::Instance().FindDescriptor("composite:lib-record");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->uuid, "composite:lib-record");
    EXPECT_EQ(record->name, d.name);
    EXPECT_EQ(record->category, "drive");
    EXPECT_EQ(record->description, "Two gains");
    // Set although the inner graph is a lone gain: a composite takes the tempo itself and hands it
    // inward.
    EXPECT_TRUE(record->receivesTempo);
    EXPECT_FALSE(record->requiresResource);
    EXPECT_TRUE(record->typeIds.empty());
    ASSERT_EQ(record->parameters.size(), 4u);
    const EffectParameterDescriptor& drive = record->parameters[0];
    EXPECT_EQ(drive.key, "drive");
    EXPECT_EQ(drive.name, "Drive");
    EXPECT_EQ(drive.min, -6.0);
    EXPECT_EQ(drive.max, 6.0);
    EXPECT_EQ(drive.defaultValue, 1.5);
    EXPECT_EQ(drive.unit, "dB");
    // Only exactly "log" gives a logarithmic taper.
    const std::int32_t tapers[] = {1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record->parameters[i].taper, tapers[i]) << i;

    std::unique_ptr<EffectProcessor> made = EffectRegistry::Instance().Create("composite:lib-record");
    auto* composite = dynamic_cast<CompositeEffectProcessor*>(made.get());
    ASSERT_NE(composite, nullptr);
    EXPECT_EQ(composite->GetTypeId(), "composite:lib-record");
    ASSERT_NE(library.Find("lib-record"), nullptr);
    EXPECT_EQ(library.Find("missing"), nullptr);
}

// Each of the three lacks one required part: id, name or nodes. Both ways in, adding and saving,
// have to refuse them.
TEST_F(CompositeLibraryTest, InvalidDefinitionsNeverEnter) {
    CompositeEffectDefinition noId = MakeDefinition("", ChainOf("g", "gain"));
    CompositeEffectDefinition noName = MakeDefinition("lib-noname", ChainOf("g", "gain"));
    noName.name.clear();
    CompositeEffectDefinition noNodes = MakeDefinition("lib-nonodes", SignalGraph{});
    for (const auto* d : {&noId, &noName, &noNodes}) {
        EXPECT_FALSE(library.AddOrReplace(*d));
        EXPECT_FALSE(library.SaveUserDefinition(*d, scratch.Path() / "user"));
    }
    EXPECT_TRUE(library.Definitions().empty());
    EXPECT_FALSE(Registered("lib-noname"));
    EXPECT_FALSE(Registered("lib-nonodes"));
    // The refusal comes before any folder is made, so not even an empty "user" folder appears.
    EXPECT_FALSE(fs::exists(scratch.Path() / "user"));
}

TEST_F(CompositeLibraryTest, ReplacingKeepsThePositionAndReRegisters) {
    CompositeEffectDefinition a = MakeDefinition("lib-a", ChainOf("g", "gain"));
    // A second entry is needed to see the order: if replacing removed and appended, lib-a would
    // end up behind lib-b.
    CompositeEffectDefinition b = MakeDefinition("lib-b", ChainOf("g", "gain"));
    a.exposedParams = {{"one", "One", "g", "gainDb", 0.0, 1.0, 0.0, "", "linear"}};
    ASSERT_TRUE(library.AddOrReplace(a));
    ASSERT_TRUE(library.AddOrReplace(b));
    a.exposedParams = {{"two", "Two", "g", "gainDb", 0.0, 2.0, 0.0, "", "linear"},
                       {"three", "Three", "g", "gainDb", 0.0, 3.0, 0.0, "", "linear"}};
    const std::uint64_t before = EffectRegistry::Instance().Generation();
    ASSERT_TRUE(library.AddOrReplace(a));
    EXPECT_GE(EffectRegistry::Instance().Generation(), before + 2); // unregister, register

    ASSERT_EQ(library.Definitions().size(), 2u);
    EXPECT_EQ(library.Definitions()[0].id, "lib-a");
    EXPECT_EQ(library.Definitions()[1].id, "lib-b");
    const auto record = EffectRegistry::Instance().FindDescriptor("composite:lib-a");
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->parameters.size(), 2u);
    EXPECT_EQ(record->parameters[0].key, "two");
    // The old parameter must be gone, which shows that the record was replaced and not merged.
    EXPECT_EQ(EffectRegistry::Instance().FindParameterDescriptor("composite:lib-a", "one"), nullptr);
}

TEST_F(CompositeLibraryTest, RemoveAlsoDropsATypeTheLibraryDoesNotHold) {
    // Registered straight with the registry, so the library holds no definition for this type when
    // asked to remove it.
    EffectRegistry::Instance().Register("composite:lib-stray", RecordOf("composite:lib-stray"),
                                        MakePassthroughFactory());
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-kept", ChainOf("g", "gain"))));
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-gone", ChainOf("g", "gain"))));
    library.Remove("lib-stray");
    library.Remove("lib-gone");
    EXPECT_FALSE(Registered("lib-stray"));
    EXPECT_FALSE(Registered("lib-gone"));
    EXPECT_TRUE(Registered("lib-kept"));
    ASSERT_EQ(library.Definitions().size(), 1u);
    EXPECT_EQ(library.Definitions()[0].id, "lib-kept");
}

// Each instance's graph resolves a composite's inner resources through its own library: a
// factory that kept the first library's pointer crashed once that instance was gone.
TEST_F(CompositeLibraryTest, CompositeNodesUseTheResolverOfTheGraphBuildingThem) {
    // Both resolvers find nothing; the test needs only two objects with different addresses.
    struct Resolver : NodeResourceResolver {
        std::optional<ResourceLookup> Find(const std::string&, const std::string&) const override { return {}; }
        std::optional<fs::path> ResolveFilePath(const NodeResource&) const override { return {}; }
    } first, second;
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-resolver", ChainOf("g", "gain"))));

    const auto innerContext = [](const NodeResourceResolver* context) {
        SignalGraphExecutor executor;
        // Has to be set before the build, because the composite is created inside BuildFromGraph
        // and takes over the context it finds there.
        executor.context = context;
        executor.BuildFromGraph(ChainOf("c", "composite:lib-resolver"));
        const NodeState* state = executor.FindNodeState("c");
        // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void; the
        // check is therefore repeated in the return to avoid a null dereference.
        EXPECT_TRUE(state != nullptr && state->processor);
        return state != nullptr && state->processor
                   ? dynamic_cast<CompositeEffectProcessor&>(*state->processor).InnerExecutor().context
                   : nullptr;
    };
    // The second result matters most: the type was registered once, yet it must follow the graph
    // that builds it now.
    EXPECT_EQ(innerContext(&first), &first);
    EXPECT_EQ(innerContext(&second), &second);
    EXPECT_EQ(innerContext(nullptr), nullptr);
    // Outside a graph build there is no library to resolve through.
    auto direct = EffectRegistry::Instance().Create("composite:lib-resolver");
    EXPECT_EQ(dynamic_cast<CompositeEffectProcessor&>(*direct).InnerExecutor().context, nullptr);
}

TEST_F(CompositeLibraryTest, NestedCompositesRunAndTakeTheTempo) {
    // inner: gain x0.5 then a tempo-using probe x3 -> 1.5x; outer: inner, then gain x2 -> 3x.
    SignalGraph innerGraph = ChainOf("half", "gain", {{"gainDb", DbOf(0.5)}});
    // The edges set the signal path, so adding a node is not enough; they are replaced as a whole
    // on the next line to lead through the probe.
    innerGraph.nodes.insert(innerGraph.nodes.begin() + 2, Node("probe", kProbeType, {{"factor", 3.0}}));
    innerGraph.edges = {Edge(kGraphInputNodeId, "half"), Edge("half", "probe"), Edge("probe", kGraphOutputNodeId)};
    SignalGraph outerGraph = ChainOf("inner", "composite:lib-inner");
    outerGraph.nodes.insert(outerGraph.nodes.begin() + 2, Node("double", "gain", {{"gainDb", DbOf(2.0)}}));
    outerGraph.edges = {Edge(kGraphInputNodeId, "inner"), Edge("inner", "double"),
                        Edge("double", kGraphOutputNodeId)};
    // Both types must be registered before the top graph is built; a type unknown at that moment
    // would run as a pass-through and the factor 3 would be lost.
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-inner", innerGraph)));
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-outer", outerGraph)));

    SignalGraphExecutor top;
    top.BuildFromGraph(ChainOf("rig", "composite:lib-outer"));
    // The block size given here matches the 96 samples of the block run below.
    top.Prepare(48000.0, 96);
    Block b(96);
    {
        // The block is made before this scope opens and the samples are compared after it closes,
        // so only Run and Reset fall inside.
        AllocationGuard guard(AllocationGuard::Scope::AllThreads);
        b.Run(top);
        top.Reset();
        // Runs again after the reset, since the samples compared below are the ones this run
        // leaves behind.
        b.Run(top);
    }
    for (int i = 0; i < 96; ++i) {
        ASSERT_NEAR(b.outL[i], 3.0f * b.inL[i], 1e-5f) << i;
        ASSERT_NEAR(b.outR[i], 3.0f * b.inR[i], 1e-5f) << i;
    }

    auto& rig = dynamic_cast<CompositeEffectProcessor&>(*top.FindNodeState("rig")->processor);
    // Set on the outermost composite only; the value has to pass through lib-outer and lib-inner
    // to reach the probe two levels down.
    rig.SetParameter("bpm", 97.0);
    auto* inner = InnerProcessorAs<CompositeEffectProcessor>(rig, "inner");
    ASSERT_NE(inner, nullptr);
    ProbeEffect* probe = InnerProcessorAs<ProbeEffect>(*inner, "probe");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->bpm, 97.0);
}

TEST_F(CompositeLibraryTest, SelfContainingDefinitionsAreRefused) {
    ScopedLogCapture log;
    // Directly.
    EXPECT_FALSE(library.AddOrReplace(MakeDefinition("lib-self", ChainOf("me", "composite:lib-self"))));
    EXPECT_FALSE(Registered("lib-self"));
    // The message spells out the chain of types, from the refused definition back to itself.
    EXPECT_TRUE(log.Contains("composite:lib-self > composite:lib-self"));

    // Through another definition: the second one closes the loop and is refused.
    ASSERT_TRUE(library.AddOrReplace(MakeDefinition("lib-x", ChainOf("y", "composite:lib-y"))));
    // lib-x was accepted while lib-y did not exist yet, since an unknown inner type is no error.
    // The loop shows only now, when the walk goes from y to x and back to y.
    EXPECT_FALSE(library.AddOrReplace(MakeDefinition("lib-y", ChainOf("x", "composite:lib-x"))));
    EXPECT_FALSE(Registered("lib-y"));
    EXPECT_TRUE(log.Contains("composite:lib-y > composite:lib-x > composite:lib-y"));

    // Replacing a held definition with a self-containing one keeps the old one.
    const CompositeEffectDefinition before = *library.Find("lib-x");
    // The check has to come before the old type is unregistered, or a refused replacement would
    // leave lib-x without a type.
    EXPECT_FALSE(library.AddOrReplace(MakeDefinition("lib-x", ChainOf("x", "composite:lib-x"))));
    EXPECT_EQ(*library.Find("lib-x"), before);
    EXPECT_TRUE(Registered("lib-x"));
    // Only lib-x is left; lib-self and lib-y never got in.
    EXPECT_EQ(library.Definitions().size(), 1u);
}

TEST_F(CompositeLibraryTest, NestingDeeperThanTheCapIsRefusedInEitherOrder) {
    const int limit = CompositeEffectProcessor::kMaxNestingDepth;
    // Builds one link of a chain: definition i contains i + 1, and the last one contains a plain
    // probe. With last = 8, d7 holds d8 and d8 holds the probe.
    auto link = [](int i, int last) {
        const std::string next = i < last ? "composite:lib-d" + std::to_string(i + 1) : std::string(kProbeType);
        return MakeDefinition("lib-d" + std::to_string(i), ChainOf("n", next));
    };
    // Leaf first: d8 .. d0 would be 9 deep at d0.
    for (int i = limit; i >= 1; --i) ASSERT_TRUE(library.AddOrReplace(link(i, limit))) << i;
    // Starts after the eight accepted links, so the message found below comes from the ninth.
    ScopedLogCapture log;
    EXPECT_FALSE(library.AddOrReplace(link(0, limit)));
    EXPECT_TRUE(log.Contains("nests composites 9 deep"));
    // Called by hand to empty the library, so the second half starts without d1 to d8; the
    // framework calls it again at the end for what is left.
    TearDown();

    // Top first: the leaf that completes a 9-deep chain is the one refused.
    for (int i = 0; i < limit; ++i) ASSERT_TRUE(library.AddOrReplace(link(i, limit))) << i;
    // Taken alone, d8 holds only a probe and is one deep. The refusal has to look at the
    // definitions above it: d0 to d7 are already held, and d8 would make the chain from d0 nine
    // deep.
    EXPECT_FALSE(library.AddOrReplace(link(limit, limit)));
    EXPECT_TRUE(log.Contains("would nest composites 9 deep"));
    // The 8 is written out, so this name and the depths in the messages must follow if the limit
    // changes.
    EXPECT_FALSE(Registered("lib-d8"));
}

TEST_F(CompositeLibraryTest, LoadsFactoryThenUserAndSkipsBadFiles) {
    const fs::path root = scratch.Path() / "composites";
    CompositeEffectDefinition factory = MakeDefinition("lib-shared", ChainOf("g", "gain"));
    factory.name = "Factory version";
    // A copy, so the id stays the same and the two files compete for one entry.
    CompositeEffectDefinition user = factory;
    user.name = "User version";
    CompositeEffectDefinition good = MakeDefinition("lib-good", ChainOf("g", "gain"));
    CompositeEffectDefinition upper = MakeDefinition("lib-upper", ChainOf("g", "gain"));
    CompositeEffectDefinition nested = MakeDefinition("lib-nested", ChainOf("g", "gain"));
    CompositeEffectDefinition empty = MakeDefinition("lib-empty", SignalGraph{});
    WriteText(root / "factory" / "shared.json", DefinitionText(factory));
    WriteText(root / "factory" / "good.json", DefinitionText(good));
    WriteText(root / "factory" / "broken.json", "{ this is not json");
    // Valid JSON with a wrongly typed member, so it fails in the definition reader and not in the
    // parser as broken.json does.
    WriteText(root / "factory" / "wrongtype.json", R"({"id": "lib-wrong", "name": 5})");
    WriteText(root / "factory" / "empty.json", DefinitionText(empty));
    // The extension must match in lower case, and folders below "factory" are not searched, so
    // this file and the nested one are passed over.
    WriteText(root / "factory" / "upper.JSON", DefinitionText(upper));
    WriteText(root / "factory" / "sub" / "nested.json", DefinitionText(nested));
    WriteText(root / "user" / "mine.json", DefinitionText(user));

    ScopedLogCapture log;
    library.LoadFromFolder(root);

    std::set<std::string> ids;
    for (const auto& d : library.Definitions()) ids.insert(d.id);
    EXPECT_EQ(ids, (std::set<std::string>{"lib-shared", "lib-good"}));
    // The user folder is loaded after the factory folder and replaces the entry with the same id,
    // in the library and in the registry.
    EXPECT_EQ(library.Find("lib-shared")->name, "User version");
    const auto record = EffectRegistry::Instance().FindDescriptor("composite:lib-shared");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "User version");
    EXPECT_TRUE(Registered("lib-good"));
    // lib-empty parses without error but has no nodes, so it is turned away when added.
    for (const char* id : {"lib-wrong", "lib-upper", "lib-nested", "lib-empty"}) EXPECT_FALSE(Registered(id)) << id;
    // One bad file must not end the load; each of these three is named in the log instead.
    EXPECT_TRUE(log.Contains("broken.json"));
    EXPECT_TRUE(log.Contains("wrongtype.json"));
    EXPECT_TRUE(log.Contains("empty.json"));
}

TEST_F(CompositeLibraryTest, LoadingAFolderWithALoopKeepsTheFirstHalf) {
    const fs::path root = scratch.Path() / "loop";
    // The result depends on a.json being taken first: lib-la enters while lib-lb is still unknown,
    // and lib-lb then closes the loop and is refused.
    WriteText(root / "factory" / "a.json", DefinitionText(MakeDefinition("lib-la", ChainOf("b", "composite:lib-lb"))));
    WriteText(root / "factory" / "b.json", DefinitionText(MakeDefinition("lib-lb", ChainOf("a", "composite:lib-la"))));
    ScopedLogCapture log;
    library.LoadFromFolder(root);
    EXPECT_TRUE(Registered("lib-la"));
    EXPECT_FALSE(Registered("lib-lb"));
    EXPECT_TRUE(log.Contains("would contain itself"));
    // The kept half builds: its inner type is unknown and runs as a pass-through.
    EXPECT_NE(EffectRegistry::Instance().Create("composite:lib-la"), nullptr);
}

TEST_F(CompositeLibraryTest, MissingRootOrFoldersLoadNothing) {
    library.LoadFromFolder(scratch.Path() / "nothing-here");
    fs::create_directories(scratch.Path() / "only-root");
    // Here the root exists but has neither a factory nor a user folder, which must be as harmless
    // as a missing root.
    library.LoadFromFolder(scratch.Path() / "only-root");
    EXPECT_TRUE(library.Definitions().empty());
}

TEST_F(CompositeLibraryTest, SaveWritesTwoSpaceJsonThatLoadsBack) {
    CompositeEffectDefinition d = MakeDefinition("lib-saved", ChainOf("g", "gain", {{"gainDb", -2.0}}));
    d.exposedParams = {{"lvl", "Level", "g", "gainDb", -12.0, 12.0, 0.0, "dB", "linear"}};
    const fs::path folder = scratch.Path() / "deep" / "user";
    ASSERT_TRUE(library.SaveUserDefinition(d, folder));
    const std::string text = ReadText(folder / "lib-saved.json");
    // rfind with position 0 tests for a prefix. The keys are sorted; "author" would come before
    // "category" but is empty and so not written.
    EXPECT_EQ(text.rfind("{\n  \"category\": \"drive\",\n", 0), 0u) << text;
    // "curve" would sort first in the entry but is left out for "linear", so "defaultValue" leads.
    // The default stays 0.0 and does not turn into the integer 0.
    EXPECT_NE(text.find("\n    {\n      \"defaultValue\": 0.0,"), std::string::npos) << text;
    EXPECT_EQ(CompositeEffectDefinitionFromJson(json::parse(text)), d);
    // No temporary file is left beside it.
    EXPECT_EQ(Listing(folder), (std::set<fs::path>{folder / "lib-saved.json"}));
    // Saving does not register; loading the folder does.
    EXPECT_FALSE(Registered("lib-saved"));
    // Takes the folder with the files itself, while LoadFromFolder takes the root above "factory"
    // and "user".
    library.LoadFolder(folder);
    EXPECT_TRUE(Registered("lib-saved"));
}

TEST_F(CompositeLibraryTest, SaveReportsFailureInsteadOfThrowing) {
    // A plain file stands where the folder should be, so neither the folder nor the file in it can
    // be created.
    const fs::path blocker = scratch.Path() / "file-not-folder";
    WriteText(blocker, "x");
    EXPECT_FALSE(library.SaveUserDefinition(MakeDefinition("lib-x", ChainOf("g", "gain")), blocker));
    EXPECT_EQ(ReadText(blocker), "x");
}

TEST_F(CompositeLibraryTest, DeleteRemovesFileDefinitionAndType) {
    const fs::path folder = scratch.Path() / "user";
    const CompositeEffectDefinition d = MakeDefinition("lib-del", ChainOf("g", "gain"));
    ASSERT_TRUE(library.SaveUserDefinition(d, folder));
    ASSERT_TRUE(library.AddOrReplace(d));
    // A neighbour that must survive: the delete may touch only the file belonging to the id.
    WriteText(folder / "other.json", "{}");
    EXPECT_TRUE(library.DeleteUserDefinition("lib-del", folder));
    EXPECT_FALSE(fs::exists(folder / "lib-del.json"));
    EXPECT_TRUE(fs::exists(folder / "other.json"));
    EXPECT_EQ(library.Find("lib-del"), nullptr);
    EXPECT_FALSE(Registered("lib-del"));
    // No file: still true, and the definition goes.
    ASSERT_TRUE(library.AddOrReplace(d));
    // The aim is that the file is gone, so a file that never existed counts as success.
    EXPECT_TRUE(library.DeleteUserDefinition("lib-del", folder));
    EXPECT_EQ(library.Find("lib-del"), nullptr);
}

struct HostileId {
    const char* name;
    // A std::string and not a pointer, because one id holds a zero byte and needs its own length.
    std::string id;
};

// Has no TearDown: the ids under test are refused, so nothing is added to the library here.
class CompositeHostileIds : public ::testing::TestWithParam<HostileId> {
protected:
    void SetUp() override { RegisterTestTypes(); }
};

TEST_P(CompositeHostileIds, AreRefusedAndTouchNoFile) {
    ScratchFolder scratch;
    const fs::path folder = scratch.Path() / "composites" / "user";
    fs::create_directories(folder);
    // Targets a traversal would hit.
    WriteText(scratch.Path() / "composites" / "x.json", "outside");
    // From composites/user, "../x" would reach composites/x.json, "../../x" this file, and "a/b"
    // the one in the subfolder.
    WriteText(scratch.Path() / "x.json", "outside");
    WriteText(folder / "a" / "b.json", "inside-sub");
    // Taken after the targets are written, so a file added or removed by the calls below shows as
    // a difference.
    const std::set<fs::path> before = Listing(scratch.Path());

    CompositeEffectLibrary library;
    const CompositeEffectDefinition d = MakeDefinition(GetParam().id, ChainOf("g", "gain"));
    ScopedLogCapture log;
    // The same id is tried at each entry: the name check, the path builder, saving and deleting.
    // The last two must refuse it without relying on the caller to have checked.
    EXPECT_FALSE(IsSafeCompositeFileId(GetParam().id));
    EXPECT_FALSE(CompositeEffectLibrary::DefinitionFilePath(GetParam().id, folder).has_value());
    EXPECT_FALSE(library.SaveUserDefinition(d, folder));
    EXPECT_FALSE(library.DeleteUserDefinition(GetParam().id, folder));

    EXPECT_EQ(Listing(scratch.Path()), before);
    EXPECT_EQ(ReadText(scratch.Path() / "x.json"), "outside");
    EXPECT_EQ(ReadText(scratch.Path() / "composites" / "x.json"), "outside");
    EXPECT_EQ(ReadText(folder / "a" / "b.json"), "inside-sub");
    // Joining a folder with an absolute path drops the folder, so "/etc/passwd" would lead to
    // exactly this file.
    EXPECT_FALSE(fs::exists("/etc/passwd.json"));
    EXPECT_TRUE(log.Contains("not a safe file name"));
}

// Some ids matter only on certain systems: a backslash separates folders on Windows, "con" names a
// device there, and trailing dots are stripped. The zero byte case passes length 4, since without
// it the string would end at "ok", an ordinary id. At 300 characters the name is longer than the
// 255 bytes common file systems allow.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeHostileIds,
    ::testing::Values(HostileId{"ParentPrefix", "../x"}, HostileId{"TwoUp", "../../x"},
                      HostileId{"Absolute", "/etc/passwd"}, HostileId{"Separator", "a/b"},
                      HostileId{"BackslashSeparator", "a\\b"}, HostileId{"BackslashParent", "..\\x"},
                      HostileId{"DotDot", ".."}, HostileId{"Dot", "."}, HostileId{"Empty", ""},
                      HostileId{"VeryLong", std::string(300, 'a')}, HostileId{"NonAscii", "caf\xC3\xA9"},
                      HostileId{"EmbeddedNul", std::string("ok\0x", 4)}, HostileId{"DeviceName", "con"},
                      HostileId{"TrailingDot", "x."}, HostileId{"Space", "a b"}, HostileId{"Colon", "c:x"}),
    [](const ::testing::TestParamInfo<HostileId>& info) { return std::string(info.param.name); });

// Marks the near side of each rule: a dot inside a name is fine, "console" only begins like a
// device name, and COM0 is accepted while LPT1 is not. For length, 128 characters pass and 129
// fail.
TEST(CompositeFileIds, OrdinaryIdsAreAccepted) {
    for (const std::string& id : std::vector<std::string>{"lead-rig", "Rig_2", "a.b", "x", std::string(128, 'z'), "COM0", "console"}) {
        EXPECT_TRUE(IsSafeCompositeFileId(id)) << id;
    }
    EXPECT_FALSE(IsSafeCompositeFileId(std::string(129, 'z')));
    EXPECT_FALSE(IsSafeCompositeFileId("LPT1"));
}

TEST_F(CompositeLibraryTest, ALinkInTheFolderCannotRedirectAWrite) {
    const fs::path folder = scratch.Path() / "user";
    fs::create_directories(folder);
    const fs::path outside = scratch.Path() / "victim.json";
    WriteText(outside, "keep");
    // The id "evil" is an ordinary name that passes the name check, so the refusal has to come
    // from where the path really leads.
    fs::create_symlink(outside, folder / "evil.json");
    ScopedLogCapture log;
    EXPECT_FALSE(library.SaveUserDefinition(MakeDefinition("evil", ChainOf("g", "gain")), folder));
    // Deleting is refused as well, and the link itself stays in place.
    EXPECT_FALSE(library.DeleteUserDefinition("evil", folder));
    EXPECT_EQ(ReadText(outside), "keep");
    // is_symlink looks at the link and not at its target, so it also shows that no regular file
    // was put in its place.
    EXPECT_TRUE(fs::is_symlink(folder / "evil.json"));
    EXPECT_TRUE(log.Contains("would lie outside"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
