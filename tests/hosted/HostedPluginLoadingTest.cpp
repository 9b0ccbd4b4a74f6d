// Loading real plug-ins into the hosted node: the test VST3 bundles and Ardour's a-delay
// LV2 bundle, the failure codes and sentences, the identity report, state before load,
// the description cache, worker-thread calls and a graph that plays the plug-in.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraph.h"
#include "engine/SignalGraphExecutor.h"
#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"
#include "tests/hosted/HostedNodeTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

class HostedLoadingTest : public test::HostedNodeFixture {
protected:
    void SetUp() override {
        TONEWELL_NEED_FIXTURE_PLUGINS();
    }

    // Writes a file, replacing an existing one, after creating its missing parent folders. The
    // stream is a temporary that closes at the end of the statement, so the text is in the file
    // when this returns.
    void Touch(const std::filesystem::path& file, const char* text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    // Runs one block of a constant through the node; returns the left output.
    static std::vector<float> RunConstant(JuceHostedPluginEffect& node, float value, int n = 64) {
        std::vector<float> left(static_cast<std::size_t>(n), value), right(left), outL(left.size()), outR(left.size());
        const float* in[2] = {left.data(), right.data()};
        float* out[2] = {outL.data(), outR.data()};
        node.Process(in, out, n);
        return outL;
    }

    // Compares the displayed name, cut at 64 characters and without regard to case, although the
    // argument is called id. Gives null when nothing matches, so callers must check.
    static juce::AudioProcessorParameter* Parameter(juce::AudioPluginInstance& plugin, const char* id) {
        for (auto* p : plugin.getParameters()) {
            if (p != nullptr && p->getName(64).equalsIgnoreCase(id)) return p;
        }
        return nullptr;
    }
};

TEST_F(HostedLoadingTest, FailuresCarryTheirCodeAndSentence) {
    const auto folder = Temp() / "Plain Folder";
    std::filesystem::create_directories(folder);
    const auto junkVst3 = Temp() / "Junk.vst3";
    Touch(junkVst3, "not a module");
    const auto dll = Temp() / "Old.dll";
    Touch(dll, "MZ");
    const auto clap = Temp() / "Thing.clap";
    Touch(clap, "x");
    const auto missing = Temp() / "Gone.vst3";

    // One path that cannot be loaded, with the code and the full sentence the user gets. The
    // sentences are built at run time because they quote paths inside the temporary folder.
    struct Case {
        std::filesystem::path path;
        const char* code;
        std::string message;
    } cases[] = {
        {missing, "file-not-found",
         "Plugin file was not found: " + missing.string() + ". The plugin may have been moved or uninstalled."},
        {{}, "file-not-found", "Plugin file was not found: . The plugin may have been moved or uninstalled."},
        {folder, "not-a-plugin-target",
         "'" + folder.string() +
             "' is a folder, not a plugin. Select the plugin itself, or a file inside its bundle. Supported formats: "
             "VST3 (.vst3) and LV2 (.lv2)."},
        {junkVst3, "scan-no-descriptions",
         "No loadable plugin was found at: " + junkVst3.string() +
             ". Check that it is a 64-bit plugin built for this platform. Supported formats: VST3 (.vst3) and LV2 (.lv2)."},
        {dll, "scan-no-descriptions",
         "This looks like a VST2 plugin, which is not supported. Please install and select the VST3 version of this "
         "plugin instead."},
        {clap, "scan-no-descriptions",
         "CLAP plugins are not supported. Please select the VST3 version of this plugin instead."},
    };
    // The last three share one code and differ in the sentence: Old.dll is answered as a VST2
    // plug-in and Thing.clap as CLAP, while Junk.vst3 gets the general advice.
    for (const auto& c : cases) {
        JuceHostedPluginEffect node;
        // A plug-in loaded before goes with any failure.
        ASSERT_TRUE(node.LoadPluginFromPath(test::GainBundle()));
        EXPECT_FALSE(node.LoadPluginFromPath(c.path)) << c.path;
        EXPECT_EQ(node.GetConfig("lastErrorCode"), c.code) << c.path;
        EXPECT_EQ(node.GetConfig("lastError"), c.message) << c.path;
        EXPECT_EQ(node.GetInstance(), nullptr);
        // The path goes too, so a node never names a plug-in that it doesn't have.
        EXPECT_EQ(node.GetConfig("pluginPath"), "");
        EXPECT_EQ(node.GetConfig("pluginIdentifier"), "");
        EXPECT_FALSE(node.IsReady());
    }
}

TEST_F(HostedLoadingTest, ConfigPathLoadsAndReportsTheIdentity) {
    ScopedLogCapture log;
    JuceHostedPluginEffect node;
    node.Prepare(48000.0, 64); // the plug-in reports its latency once prepared
    std::vector<std::pair<std::string, std::string>> reported;
    // Installed before the load, as the identity is reported while loading.
    node.SetRuntimeConfigCallback([&](const std::string& k, const std::string& v) { reported.emplace_back(k, v); });
    // Setting the path loads at once on this thread, so the instance can be checked on the next
    // line.
    node.SetConfig("pluginPath", test::GainBundle().string());
    ASSERT_NE(node.GetInstance(), nullptr) << node.GetConfig("lastError");
    EXPECT_TRUE(node.IsReady());
    EXPECT_EQ(node.GetConfig("lastError"), "");
    EXPECT_EQ(node.GetConfig("pluginFormat"), "VST3");
    EXPECT_EQ(node.GetConfig("pluginName"), "Test Hosted Gain");
    EXPECT_EQ(node.GetConfig("pluginPath"), test::GainBundle().string());
    EXPECT_EQ(node.GetLatencySamples(), 17);
    // Guards the indexing below. More reports may follow the first five, and those are not
    // checked.
    ASSERT_GE(reported.size(), 5u);
    EXPECT_EQ(reported[0], std::make_pair(std::string("pluginFormat"), std::string("VST3")));
    EXPECT_EQ(reported[1].first, "pluginIdentifier");
    EXPECT_EQ(reported[1].second, node.GetConfig("pluginIdentifier"));
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the identifier open.
    EXPECT_EQ(reported[1].second.rfind("VST3-Test Hosted Gain-", 0), 0u) << reported[1].second;
    EXPECT_EQ(reported[2], std::make_pair(std::string("pluginName"), std::string("Test Hosted Gain")));
    EXPECT_EQ(reported[3], std::make_pair(std::string("pluginManufacturer"), std::string("Tonewell Test Plugins")));
    // The stable id reads as the manufacturer and the name in lower case, with hyphens for spaces
    // and a dot between the two.
    EXPECT_EQ(reported[4],
              std::make_pair(std::string("pluginStableId"), std::string("tonewell-test-plugins.test-hosted-gain")));
    EXPECT_TRUE(log.Contains("[HostedPluginEffect] EnsureFormatsAdded registeredFormats=count=2 [VST3, LV2]"));
    EXPECT_TRUE(log.Contains("[HostedPluginEffect] LoadPluginFromPath timings ms plugin=Test Hosted Gain"));
}

TEST_F(HostedLoadingTest, ModuleFileAndTrailingSeparatorLoadTheBundle) {
    const auto module = test::GainBundle() / "Contents" / "x86_64-linux" / "TestHostedGain.so";
    // Two spellings of one plug-in: the shared object inside the bundle, and the bundle with a
    // slash at the end. The node reports the plain bundle path for both, so the stored path does
    // not depend on what was selected.
    for (const std::string& path : {module.string(), test::GainBundle().string() + "/"}) {
        JuceHostedPluginEffect node;
        ASSERT_TRUE(node.LoadResource(path)) << node.GetConfig("lastError");
        EXPECT_EQ(node.GetConfig("pluginPath"), test::GainBundle().string());
    }
}

TEST_F(HostedLoadingTest, LoadResourcesPicksThePluginEntry) {
    NodeResource other;
    other.resourceType = "ir";
    NodeResource plugin;
    plugin.resourceType = "plugin";
    {
        JuceHostedPluginEffect node;
        // Entries and paths go together by index: the plug-in entry is second, so the second path
        // is loaded and the missing .wav is never tried.
        EXPECT_TRUE(node.LoadResources({other, plugin}, {Temp() / "missing.wav", test::GainBundle()}));
        EXPECT_NE(node.GetInstance(), nullptr) << node.GetConfig("lastError");
    }
    {
        // No entry of a plug-in type: the first path.
        JuceHostedPluginEffect node;
        EXPECT_TRUE(node.LoadResources({other}, {test::GainBundle()}));
        EXPECT_NE(node.GetInstance(), nullptr);
    }
    {
        // A plug-in entry without a path at its index is skipped; the first path is loaded.
        JuceHostedPluginEffect node;
        // The plug-in entry has index 1 but there is a single path. Falling back to path 0 is
        // shown by the error, which is that of the missing file.
        EXPECT_FALSE(node.LoadResources({other, plugin}, {Temp() / "missing.vst3"}));
        EXPECT_EQ(node.GetConfig("lastErrorCode"), "file-not-found");
    }
}

TEST_F(HostedLoadingTest, AudioIsWhatThePluginComputes) {
    JuceHostedPluginEffect node;
    node.Prepare(48000.0, 64);
    ASSERT_TRUE(node.LoadPluginFromPath(test::GainBundle())) << node.GetConfig("lastError");
    // Default gain 0.5, offset 0: output = input x 0.5 at full mix.
    auto out = RunConstant(node, 0.4f);
    // 0.4 x 0.5 = 0.2.
    for (float v : out) EXPECT_NEAR(v, 0.2f, 1e-6f);
    // Half dry and half processed: 0.5 x 0.4 + 0.5 x 0.2 = 0.3.
    node.SetParameter("mix", 0.5);
    // The mix glides to its new value over 10 ms (480 samples), then holds it.
    for (int block = 0; block < 10; ++block) out = RunConstant(node, 0.4f);
    for (float v : out) EXPECT_NEAR(v, 0.3f, 1e-6f);
}

TEST_F(HostedLoadingTest, StateTextGivenBeforeTheLoadIsApplied) {
    std::string text;
    {
        JuceHostedPluginEffect source;
        ASSERT_TRUE(source.LoadPluginFromPath(test::GainBundle()));
        auto* gain = Parameter(*source.GetInstance(), "gain");
        ASSERT_NE(gain, nullptr);
        // A normalised value that differs from the default of 0.5, so a state that was not applied
        // would show in the output.
        gain->setValueNotifyingHost(0.25f);
        text = encodeHostedPluginState(buildHostedPluginState(*source.GetInstance()));
    }
    ASSERT_FALSE(text.empty());
    ScopedLogCapture log;
    JuceHostedPluginEffect node;
    node.Prepare(48000.0, 64);
    // There is no plug-in yet, so the node has to keep the text until the load below.
    node.SetConfig("pluginStateBase64", text);
    ASSERT_TRUE(node.LoadPluginFromPath(test::GainBundle()));
    EXPECT_EQ(node.GetAppliedStateBase64(), text);
    // The load applied the text, and the preparation that follows notices this and does not
    // restore it a second time.
    EXPECT_TRUE(log.Contains("PrepareLoadedPlugin state already applied plugin=Test Hosted Gain"));
    const auto out = RunConstant(node, 0.4f);
    // 0.4 x 0.25 = 0.1; with the default gain it would have been 0.2.
    for (float v : out) EXPECT_NEAR(v, 0.1f, 1e-5f);
}

TEST_F(HostedLoadingTest, WorkerThreadLoadWaitsForTheMessageThread) {
    JuceHostedPluginEffect node;
    // Which thread did the work: the line that opens a load tells.
    std::atomic<int> loadedOnMessageThread{-1};
    // The sink runs on whichever thread writes the line, so asking for the current thread inside
    // it tells where the load ran.
    const auto previous = SetLogSink([&](std::string_view line) {
        if (line.find("LoadPluginFromPath begin") != std::string_view::npos) {
            loadedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread() ? 1 : 0;
        }
    });
    std::atomic<int> result{-1};
    std::thread worker([&] { result = node.LoadPluginFromPath(test::GainBundle()) ? 1 : 0; });
    // The worker waits until the message thread has done the load. Joining before pumping would
    // leave both threads waiting for each other.
    test::PumpMessagesUntil([&] { return result.load() >= 0; });
    worker.join();
    // Put back before the function ends, since the sink refers to a local variable.
    SetLogSink(previous);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(loadedOnMessageThread.load(), 1);
    EXPECT_NE(node.GetInstance(), nullptr);
}

TEST_F(HostedLoadingTest, SecondLoadComesFromTheCacheUntilTheModuleChanges) {
    // A private copy of the bundle, so touching its module does not disturb other tests.
    const auto bundle = Temp() / "TestHostedGain.vst3";
    std::filesystem::copy(test::GainBundle(), bundle, std::filesystem::copy_options::recursive);
    {
        ScopedLogCapture log;
        JuceHostedPluginEffect node;
        ASSERT_TRUE(node.LoadPluginFromPath(bundle)) << node.GetConfig("lastError");
        // The first load has to scan the module, as this copy has a path the cache does not know.
        EXPECT_FALSE(log.Contains("(cached)"));
    }
    // If nothing had been written, the next block could not tell a broken cache from a missing
    // one.
    ASSERT_TRUE(std::filesystem::exists(CacheFile()));
    {
        ScopedLogCapture log;
        JuceHostedPluginEffect node; // a fresh shared object reads the file again
        ASSERT_TRUE(node.LoadPluginFromPath(bundle));
        EXPECT_TRUE(log.Contains(" (cached), instantiate="));
        // A cached description spares the scan itself, not merely part of its work.
        EXPECT_FALSE(log.Contains("scan pass"));
    }
    const auto module = bundle / "Contents" / "x86_64-linux" / "TestHostedGain.so";
    // Moved five seconds on from its old time and not set to now, so the change shows even on a
    // file system with coarse time stamps.
    std::filesystem::last_write_time(module, std::filesystem::last_write_time(module) + std::chrono::seconds(5));
    {
        ScopedLogCapture log;
        JuceHostedPluginEffect node;
        ASSERT_TRUE(node.LoadPluginFromPath(bundle));
        // The entry no longer fits the module's time and is ignored, so the plug-in is scanned
        // again.
        EXPECT_FALSE(log.Contains("(cached)"));
    }
}

TEST_F(HostedLoadingTest, BrokenCachedDescriptionCausesOneRescan) {
    const auto bundle = Temp() / "TestHostedGain.vst3";
    // Again a private copy, because the cache entry for this path is about to be damaged.
    std::filesystem::copy(test::GainBundle(), bundle, std::filesystem::copy_options::recursive);
    {
        JuceHostedPluginEffect node;
        ASSERT_TRUE(node.LoadPluginFromPath(bundle));
    }
    // Point the cached description at a class the module does not have.
    juce::File file(CacheFile().string());
    auto xml = juce::XmlDocument::parse(file);
    ASSERT_NE(xml, nullptr);
    auto* entry = xml->getChildByName("ENTRY");
    ASSERT_NE(entry, nullptr);
    auto* description = entry->getFirstChildElement();
    ASSERT_NE(description, nullptr);
    // Both identifying numbers are replaced. If one stayed valid, JUCE might still find the class
    // through it.
    description->setAttribute("uniqueId", "1");
    description->setAttribute("uid", "1");
    ASSERT_TRUE(xml->writeTo(file));

    ScopedLogCapture log;
    // A new node, so the edited file is read and not a description remembered by the first one.
    JuceHostedPluginEffect node;
    // A stale description must not fail the load: the node scans again and goes on with what it
    // finds.
    ASSERT_TRUE(node.LoadPluginFromPath(bundle)) << node.GetConfig("lastError");
    EXPECT_TRUE(log.Contains("LoadPluginFromPath cached description failed, rescanning path="));
    EXPECT_FALSE(log.Contains("(cached)"));
    // The entry is written anew from the rescan.
    auto rewritten = juce::XmlDocument::parse(file);
    ASSERT_NE(rewritten, nullptr);
    ASSERT_NE(rewritten->getChildByName("ENTRY"), nullptr);
    // The false value is gone from the file, so the next load will not need a rescan for the same
    // reason.
    EXPECT_NE(rewritten->getChildByName("ENTRY")->getFirstChildElement()->getStringAttribute("uniqueId"), "1");
}

TEST_F(HostedLoadingTest, QuadOnlyPluginRunsThroughItsOwnLayout) {
    // Neither stereo nor mono is accepted, but the plug-in's own layout is: the node runs it
    // with a four-channel work buffer and takes its first two outputs.
    JuceHostedPluginEffect node;
    node.Prepare(48000.0, 64);
    ASSERT_TRUE(node.LoadPluginFromPath(test::QuadBundle())) << node.GetConfig("lastError");
    EXPECT_EQ(node.GetInstance()->getTotalNumOutputChannels(), 4);
    // RunConstant hands over two channels, so the node needs its own buffer with room for the
    // plug-in's four.
    EXPECT_EQ(node.GetWorkBufferChannels(), 4);
    node.SetParameter("outputGain", 6.0206); // x2: tells a processed block from a passed one
    // 20 x log10(2) = 6.0206, so the gain doubles 0.1 to 0.2.
    for (float v : RunConstant(node, 0.1f)) EXPECT_NEAR(v, 0.2f, 1e-5f);
}

TEST_F(HostedLoadingTest, LoadsTheLv2DelayBundle) {
    if (!std::filesystem::is_directory(test::ADelayBundle())) GTEST_SKIP() << "a-delay.lv2 not installed";
    JuceHostedPluginEffect node;
    // A map keeps the last value for a key, which is enough here because the order of the reports
    // is not checked.
    std::map<std::string, std::string> reported;
    node.SetRuntimeConfigCallback([&](const std::string& k, const std::string& v) { reported[k] = v; });
    node.Prepare(48000.0, 64);
    NodeResource plugin;
    plugin.resourceType = "plugin";
    ASSERT_TRUE(node.LoadResources({plugin}, {test::ADelayBundle()})) << node.GetConfig("lastError");
    EXPECT_EQ(node.GetConfig("pluginFormat"), "LV2");
    EXPECT_EQ(reported["pluginFormat"], "LV2");
    EXPECT_FALSE(reported["pluginName"].empty());
    EXPECT_FALSE(reported["pluginStableId"].empty());
    EXPECT_EQ(node.GetConfig("pluginPath"), test::ADelayBundle().string());
    EXPECT_FALSE(std::filesystem::exists(CacheFile())); // LV2 never goes into the cache

    // Heard: an impulse comes out at once (the dry part) and again as the first echo, 160 ms
    // later (the plug-in's default time), with silence between. The plug-in fades itself in
    // when it starts: the impulse comes after a quarter second of silence.
    constexpr int kEchoAt = 48000 * 160 / 1000;
    constexpr int kBlockSize = 64;
    // 48000 / 4 / 64 is 187.5, cut to 187 blocks, or 11968 samples of silence.
    constexpr int kWarmUpBlocks = 48000 / 4 / kBlockSize;
    std::vector<float> out;
    std::vector<float> left(kBlockSize), right(kBlockSize), outL(kBlockSize), outR(kBlockSize);
    // Negative blocks are the warm-up and are not recorded. Recording runs over blocks 0 to 183,
    // as (7680 + 4096) / 64 = 184, which gives 11776 samples with the impulse at index 0.
    for (int block = -kWarmUpBlocks; block < (kEchoAt + 4096) / kBlockSize; ++block) {
        std::fill(left.begin(), left.end(), 0.0f);
        if (block == 0) left[0] = 1.0f;
        right = left;
        const float* in[2] = {left.data(), right.data()};
        float* outs[2] = {outL.data(), outR.data()};
        node.Process(in, outs, kBlockSize);
        if (block >= 0) out.insert(out.end(), outL.begin(), outL.end());
    }
    // Comes before the peaks are taken: std::max(p, NaN) returns p, so a NaN in the output would
    // otherwise go unseen.
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    // Largest magnitude in the samples from from up to, but not including, to. The range must lie
    // within the recording.
    const auto peak = [&](int from, int to) {
        float p = 0.0f;
        for (int i = from; i < to; ++i) p = std::max(p, std::fabs(out[static_cast<std::size_t>(i)]));
        return p;
    };
    // Position of the largest magnitude. The comparison is strict, so the first of equal peaks
    // wins.
    const auto loudest = [&](int from, int to) {
        int at = from;
        for (int i = from; i < to; ++i)
            if (std::fabs(out[static_cast<std::size_t>(i)]) > std::fabs(out[static_cast<std::size_t>(at)])) at = i;
        return at;
    };
    EXPECT_NEAR(peak(0, 32), 0.5f, 0.05f) << "the dry half of the impulse (dry/wet at 50 %)";
    // Looks at samples 256 to 7423, leaving a margin at both ends for the tail of the impulse and
    // the onset of the echo.
    EXPECT_LT(peak(256, kEchoAt - 256), 1e-4f) << "sound between the impulse and its echo";
    EXPECT_GT(peak(kEchoAt - 256, kEchoAt + 1024), 0.05f) << "no echo";
    // The search starts after the impulse, which is louder than the echo and would win otherwise.
    // The peak may lie 32 samples to either side of 7680.
    EXPECT_NEAR(loudest(256, kEchoAt + 2048), kEchoAt, 32);
}

TEST_F(HostedLoadingTest, GraphExecutorPlaysThePlugin) {
    // The graph can build a plugin_host node only once the type has been registered.
    RegisterJuceHostedPluginEffect();
    SignalGraph graph;
    GraphNode node;
    node.id = "host";
    node.type = "plugin_host";
    // Fully processed sound, so the output is the plug-in's and contains no dry part.
    node.params["mix"] = 1.0;
    NodeResource resource;
    resource.resourceType = "plugin";
    resource.filePath = test::GainBundle().string();
    node.resources.push_back(resource);
    graph.nodes.push_back(node);
    GraphEdge in;
    in.from = "__input__";
    in.to = "host";
    GraphEdge out;
    out.from = "host";
    out.to = "__output__";
    graph.edges = {in, out};

    SignalGraphExecutor executor;
    executor.BuildFromGraph(graph);
    executor.Prepare(48000.0, 64);
    auto* state = executor.FindNodeState("host");
    ASSERT_NE(state, nullptr);
    // The cast tells whether the registered type was really created; the check after it tells
    // whether that node also loaded its plug-in.
    auto* hosted = dynamic_cast<JuceHostedPluginEffect*>(state->processor.get());
    ASSERT_NE(hosted, nullptr);
    ASSERT_NE(hosted->GetInstance(), nullptr) << hosted->GetConfig("lastError");

    // The two sides differ in size and sign, so swapped or doubled channels would be noticed.
    std::vector<float> left(64, 0.5f), right(64, -0.25f), outL(64), outR(64);
    const float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    // Each round overwrites the outputs, so the checks read the fourth block, when the start is
    // over.
    for (int block = 0; block < 4; ++block) executor.Process(inputs, outputs, 64);
    // Sample 10 stands for the block, as the input is constant: 0.5 x 0.5 = 0.25 on the left and
    // -0.25 x 0.5 = -0.125 on the right.
    EXPECT_NEAR(outL[10], 0.25f, 1e-5f);
    EXPECT_NEAR(outR[10], -0.125f, 1e-5f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
