// Node configuration at build time: options, resources, hand-over and MIDI wiring.

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/NodeResourceResolver.h"
#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The id must exist, because FindNodeState gives null for an unknown one. A processor of another
// type makes the cast throw std::bad_cast, which fails the test. The reference belongs to the
// executor and must not outlive it.
AffineEffect& Effect(SignalGraphExecutor& executor, const std::string& id) {
    return dynamic_cast<AffineEffect&>(*executor.FindNodeState(id)->processor);
}

// Library stand-in: one record "ir"/"room" with metadata; resolves "ir"/"hall" to a file.
class FakeLibrary : public NodeResourceResolver {
public:
    // Knows the room under its plain id and with a pack__ prefix, but not the hall. That leaves a
    // reference whose file can be resolved although it has no metadata.
    std::optional<ResourceLookup> Find(const std::string& type, const std::string& id) const override {
        if (type == "ir" && (id == "room" || id == "pack__room")) {
            ResourceLookup r;
            r.metadata = {{"sampleRate", "48000"}, {"channels", "2"}, {"label", "Room"}};
            r.contentHash = "12345";
            return r;
        }
        return std::nullopt;
    }
    // Resolves only the hall; references to the room therefore need a file path of their own.
    std::optional<std::filesystem::path> ResolveFilePath(const NodeResource& resource) const override {
        if (resource.resourceType == "ir" && resource.resourceId == "hall") return std::filesystem::path("/lib/hall.wav");
        return std::nullopt;
    }
};

// An empty type and id with a path describe a plain file that needs no library.
NodeResource Ref(const std::string& type, const std::string& id, const std::string& file = "") {
    NodeResource r;
    r.resourceType = type;
    r.resourceId = id;
    r.filePath = file;
    return r;
}

template <typename Map>
std::string ParamText(const Map& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return "<none>";
    // Must be if constexpr: a string cannot be cast to long long, so the other branch would not
    // compile for string maps. The cast also drops decimals, so 48000.0 reads "48000".
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
        return it->second;
    } else {
        return std::to_string(static_cast<long long>(it->second));
    }
}

class NodeSetup : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }

    // Takes the node by value and overwrites its id, so tests look it up as "n" whatever they set.
    // An empty type becomes test_scale.
    static SignalGraph OneNode(GraphNode node) {
        node.id = "n";
        if (node.type.empty()) node.type = "test_scale";
        return SignalGraph{{node}, {{"__input__", "n", 0, 0, 1.0}, {"n", "__output__", 0, 0, 1.0}}};
    }
};

// Slot 0 has no file and no library to ask, slot 2 is empty, so only slot 1 is loaded. Its index
// must stay 1; renumbering to 0 would tell the processor the wrong slot.
TEST_F(NodeSetup, ResourceWithoutFileIsDroppedAndSlotIndexKept) {
    GraphNode node;
    node.resources = {Ref("nam", "unknown-model"), Ref("", "", "/models/amp.nam"), NodeResource{}};
    SignalGraphExecutor executor;
    executor.BuildFromGraph(OneNode(node));
    const AffineEffect& e = Effect(executor, "n");
    EXPECT_EQ(e.calls.loadCalls, 1);
    ASSERT_EQ(e.calls.loadedFiles.size(), 1u);
    EXPECT_EQ(e.calls.loadedFiles[0], "/models/amp.nam");
    ASSERT_EQ(e.calls.loadedResources.size(), 1u);
    EXPECT_EQ(ParamText(e.calls.loadedResources[0].parameters, "resourceSlotIndex"), "1");
}

// Even when no reference can be resolved, the processor gets one load call, with empty lists,
// rather than no call at all.
TEST_F(NodeSetup, ReadyProcessorWithNoResolvableResourceGetsEmptyLists) {
    GraphNode node;
    node.resources = {Ref("nam", "gone")};
    SignalGraphExecutor executor;
    executor.BuildFromGraph(OneNode(node));
    const AffineEffect& e = Effect(executor, "n");
    EXPECT_EQ(e.calls.loadCalls, 1);
    EXPECT_TRUE(e.calls.loadedFiles.empty());
    EXPECT_TRUE(e.calls.loadedResources.empty());
}

TEST_F(NodeSetup, LibraryEnrichesAndResolvesReferences) {
    FakeLibrary library;
    NodeResource withHash = Ref("ir", "room", "/own/room.wav");
    withHash.parameters["resourceHash"] = 777;
    withHash.parameters["channels"] = 1;
    GraphNode node;
    node.resources = {Ref("ir", "hall"), withHash, Ref("ir", "pack__room", "/own/room2.wav")};
    SignalGraphExecutor executor;
    // Set before the build, because references are resolved and enriched while the nodes are being
    // set up.
    executor.context = &library;
    executor.BuildFromGraph(OneNode(node));
    const AffineEffect& e = Effect(executor, "n");
    ASSERT_EQ(e.calls.loadedFiles.size(), 3u);
    EXPECT_EQ(e.calls.loadedFiles[0], "/lib/hall.wav");
    // A path given in the reference is kept.
    EXPECT_EQ(e.calls.loadedFiles[1], "/own/room.wav");
    const auto& first = e.calls.loadedResources[0].parameters;
    const auto& second = e.calls.loadedResources[1].parameters;
    const auto& third = e.calls.loadedResources[2].parameters;
    EXPECT_EQ(ParamText(first, "resourceSlotIndex"), "0");
    // The library finds a file for the hall but has no record of it, so no metadata is added.
    EXPECT_EQ(ParamText(first, "sampleRate"), "<none>");
    EXPECT_EQ(ParamText(second, "resourceHash"), "777"); // kept
    // The record says 2 channels and the reference says 1. Metadata only fills in keys that are
    // absent, as sampleRate shows on the next line.
    EXPECT_EQ(ParamText(second, "channels"), "1");       // existing keys win
    EXPECT_EQ(ParamText(second, "sampleRate"), "48000");
    EXPECT_EQ(ParamText(third, "resourceHash"), "12345");
    EXPECT_EQ(ParamText(third, "resourceSlotIndex"), "2");
}

TEST_F(NodeSetup, ReloadNodeResourceLoadsAtOnce) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(OneNode(GraphNode{}));
    // An unknown node and an unresolvable resource both return false. The single loaded file
    // checked below shows that neither of them passed a file on.
    EXPECT_FALSE(executor.ReloadNodeResource("missing", Ref("", "", "/x.wav")));
    EXPECT_FALSE(executor.ReloadNodeResource("n", Ref("nam", "nothing")));
    EXPECT_TRUE(executor.ReloadNodeResource("n", Ref("", "", "/x.wav")));
    const AffineEffect& e = Effect(executor, "n");
    ASSERT_EQ(e.calls.loadedFiles.size(), 1u);
    // A reload adds no slot index, unlike loading during the build.
    EXPECT_EQ(ParamText(e.calls.loadedResources[0].parameters, "resourceSlotIndex"), "<none>");
}

TEST_F(NodeSetup, NodeOptionsOverrideTypeOptions) {
    GraphNode node;
    node.config = {{"mode", "node"}, {"extra", "1"}};
    SignalGraphExecutor executor;
    executor.typeConfig["test_scale"] = {{"mode", "type"}, {"quality", "high"}};
    executor.BuildFromGraph(OneNode(node));
    // Type options arrive first, then node options, each group in key order. mode is passed twice,
    // and the node's value wins by coming last, so the order of the two groups must not change.
    EXPECT_EQ(Effect(executor, "n").config_,
              (std::vector<std::string>{"mode=type", "quality=high", "extra=1", "mode=node"}));
}

TEST_F(NodeSetup, HandOverOfferedOnlyForSameIdAndExactType) {
    SignalGraphExecutor old;
    old.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale"},{"id":"b","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__output__"}]})"));
    SignalGraphExecutor next;
    // Set before the build, which compares the new nodes with those of the predecessor. The
    // entries collected hold plain pointers into old, so old has to stay alive until they are
    // completed.
    next.predecessor = &old;
    next.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale"},
        {"id":"b","type":"7e570001-0000-4000-8000-000000000001"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__output__"}]})"));
    // Both ids match, but b's type is spelled as a UUID instead of test_scale. The type text must
    // be identical, so only a is offered.
    ASSERT_EQ(next.handOvers.size(), 1u);
    EXPECT_EQ(next.handOvers[0].first, "a");
    EXPECT_EQ(next.handOvers[0].second, old.FindNodeState("a")->processor.get());

    EffectProcessor* oldA = old.FindNodeState("a")->processor.get();
    EXPECT_TRUE(old.ContainsProcessor(oldA));
    EXPECT_FALSE(next.ContainsProcessor(oldA));
    EXPECT_FALSE(next.ContainsProcessor(nullptr));
    // The predicate tells whether the old processor still exists. It is asked before the pointer
    // is used, and the list is emptied afterwards so that no stale pointer remains.
    next.CompleteHandOvers([&](EffectProcessor* p) { return old.ContainsProcessor(p); });
    EXPECT_EQ(Effect(next, "a").calls.takenFrom, oldA);
    EXPECT_TRUE(next.handOvers.empty());

    SignalGraphExecutor third;
    third.predecessor = &next;
    third.BuildFromGraph(next.graph);
    // Here ids and types are the same, yet the predicate refuses, so the new processor takes
    // nothing over.
    third.CompleteHandOvers([](EffectProcessor*) { return false; });
    EXPECT_EQ(Effect(third, "a").calls.takenFrom, nullptr);
}

ThreadRecordingEffect& Recorder(SignalGraphExecutor& executor, const std::string& id) {
    return dynamic_cast<ThreadRecordingEffect&>(*executor.FindNodeState(id)->processor);
}

// Two parallel nodes are needed, since a single one would be handled on the calling thread. The
// JSON is assembled from pieces so that all three nodes carry the same resource and have something
// to load.
TEST_F(NodeSetup, SerialNodesPrepareAndLoadInLineOthersInParallelTasks) {
    const std::string resource = R"("resources":[{"filePath":"/x.bin"}])";
    const std::string json = R"({"nodes":[{"id":"host","type":"test_serial",)" + resource +
                             R"(},{"id":"p1","type":"test_threads",)" + resource +
                             R"(},{"id":"p2","type":"test_threads",)" + resource + R"(}],
        "edges":[{"from":"__input__","to":"host"},{"from":"__input__","to":"p1"},{"from":"__input__","to":"p2"},
                 {"from":"host","to":"__output__"},{"from":"p1","to":"__output__"},{"from":"p2","to":"__output__"}]})";
    SignalGraphExecutor executor;
    executor.dualMono = true;
    executor.BuildFromGraph(GraphFromJson(json));
    executor.Prepare(48000.0, 32);
    const std::thread::id self = std::this_thread::get_id();
    // The serial node must be prepared and loaded on the calling thread. Comparing with self is
    // reliable because this thread is still alive, so no other running thread can share its id.
    EXPECT_EQ(Recorder(executor, "host").prepareThread, self);
    EXPECT_EQ(Recorder(executor, "host").loadThread, self);
    EXPECT_TRUE(executor.HasSerialPrepareNode());
    // The parallel nodes and their right-channel instances run on tasks of their own.
    EXPECT_NE(Recorder(executor, "p1").prepareThread, self);
    EXPECT_NE(Recorder(executor, "p2").loadThread, self);
    // dualMono asks for a second instance for the right channel; the serial node gets none, while
    // the parallel nodes do.
    EXPECT_EQ(executor.FindNodeState("host")->rightProcessor, nullptr);
    EXPECT_NE(executor.FindNodeState("p1")->rightProcessor, nullptr);
}

// With one node there is nothing to run side by side, so both prepare and load stay on the calling
// thread. HasSerialPrepareNode must still be false, as the node itself is not serial.
TEST_F(NodeSetup, SingleParallelNodeIsPreparedWithoutATask) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"p","type":"test_threads","resources":[{"filePath":"/y"}]}],
        "edges":[]})"));
    executor.Prepare(48000.0, 32);
    EXPECT_EQ(Recorder(executor, "p").prepareThread, std::this_thread::get_id());
    EXPECT_EQ(Recorder(executor, "p").loadThread, std::this_thread::get_id());
    EXPECT_FALSE(executor.HasSerialPrepareNode());
}

// The test_scale node between producer and consumer shows that MIDI reaches the consumer without a
// direct edge.
TEST_F(NodeSetup, MidiProducerIsResetBeforeFirstRunAndFeedsConsumer) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"g2m","type":"test_midi_out"},
        {"id":"mid","type":"test_scale"},{"id":"host","type":"test_midi_in"}],
        "edges":[{"from":"__input__","to":"g2m"},{"from":"g2m","to":"mid"},{"from":"mid","to":"host"},
                 {"from":"host","to":"__output__"}]})"));
    executor.Prepare(48000.0, 32);
    auto& producer = dynamic_cast<MidiProducerEffect&>(*executor.FindNodeState("g2m")->processor);
    auto& consumer = dynamic_cast<MidiConsumerEffect&>(*executor.FindNodeState("host")->processor);
    const StereoSignal in = MakeTestSignal(32);
    StereoSignal out = in;
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    {
        // The inner braces end the guard before the checks, which may allocate themselves.
        AllocationGuard guard;
        executor.Process(inputs, outputs, 32);
    }
    EXPECT_EQ(producer.calls.reset, 1);
    EXPECT_EQ(consumer.calls.midiInputs, 1);
    // The consumer receives the address of the producer's own block, not a copy, so the producer
    // has to outlive the wiring.
    EXPECT_EQ(consumer.calls.firstMidiInput, static_cast<const void*>(&producer.block));
    {
        AllocationGuard guard;
        executor.Process(inputs, outputs, 32);
    }
    // Still 1 after the second call: the reset happens once and not per block, which would lose
    // the producer's state between blocks.
    EXPECT_EQ(producer.calls.reset, 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
