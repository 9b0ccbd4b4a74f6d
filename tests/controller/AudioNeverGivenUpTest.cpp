// The audio thread is never given up for the controller's ordinary work: while the page
// edits a chain, switches presets, saves, scans a folder of models, loads a model and an
// impulse, and floods the controller with messages, an audio thread runs a block through
// ProcessBlock every time the controller turns to its host from the message thread (a
// reply, posted work, a question about the format or the data folder) and after every
// message. Each such block must be processed: the controller holds its lock only for the
// brief publication steps, never while it talks to its host, reads or writes files, or
// builds what it sends. The given-up counter stays where it was.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphEditSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ResourceLoadSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBlock = 128;

// An audio thread that runs one block when the message thread asks and answers whether
// the controller took it. The message thread waits for the answer, so the block runs
// exactly while the controller is where it asked from.
class AudioProbe {
public:
    AudioProbe() : thread_([this] { Run(); }) {}
    ~AudioProbe() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Attach(PluginController* controller) {
        std::lock_guard<std::mutex> lock(mutex_);
        controller_ = controller;
    }
    // Message thread: one block on the audio thread, waited for.
    void Probe(const char* where) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (controller_ == nullptr) return;
        where_ = where;
        ++asked_;
        wake_.notify_all();
        wake_.wait(lock, [this] { return answered_ == asked_; });
    }
    // Where the blocks refused since the last call were asked from.
    std::vector<std::string> TakeRefused() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(refused_);
        return out;
    }

private:
    void Run() {
        std::vector<float> left(kBlock), right(kBlock);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || answered_ < asked_; });
            if (stop_) return;
            PluginController* controller = controller_;
            lock.unlock();
            for (int i = 0; i < kBlock; ++i) left[i] = right[i] = 0.25f * static_cast<float>((i % 32) - 16) / 16.0f;
            StereoBlock io{left.data(), right.data()};
            bool processed = false;
            {
                AllocationGuard guard;
                processed = controller->ProcessBlock(io, io, kBlock);
            }
            lock.lock();
            if (!processed) refused_.push_back(where_);
            ++answered_;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    PluginController* controller_ = nullptr;
    int asked_ = 0;
    int answered_ = 0;
    bool stop_ = false;
    std::string where_;
    std::vector<std::string> refused_;
    std::thread thread_;
};

// Probes at every call the controller makes on its host from the message thread, and
// lets the test wait for posted work instead of sleeping.
class ProbingHost : public ChooserHost {
public:
    void SendMessageToUI(const std::string& message) override {
        ChooserHost::SendMessageToUI(message);
        if (IsMessageThread()) ProbeFromHost("a message to the page");
    }
    void PostToMessageThread(std::function<void()> work) override {
        ChooserHost::PostToMessageThread(std::move(work));
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            ++posts_;
        }
        posted_.notify_all();
        if (IsMessageThread()) ProbeFromHost("posting work");
    }
    std::filesystem::path GetUserDataFolder() const override {
        if (IsMessageThread()) ProbeFromHost("asking for the data folder");
        return ChooserHost::GetUserDataFolder();
    }
    double GetSampleRate() const override {
        if (IsMessageThread()) ProbeFromHost("asking for the sample rate");
        return ChooserHost::GetSampleRate();
    }
    int GetBlockSize() const override {
        if (IsMessageThread()) ProbeFromHost("asking for the block size");
        return ChooserHost::GetBlockSize();
    }
    void NotifyHostStateChanged() override {
        ChooserHost::NotifyHostStateChanged();
        if (IsMessageThread()) ProbeFromHost("telling the host its state changed");
    }
    void SetLatencySamples(int samples) override {
        ChooserHost::SetLatencySamples(samples);
        if (IsMessageThread()) ProbeFromHost("reporting the latency");
    }
    void ProbeFromHost(const char* where) const {
        ++hostProbes;
        probe.Probe(where);
    }
    // Waits until work was posted since `seen` posts; returns the new count.
    int WaitForPostsAfter(int seen) {
        std::unique_lock<std::mutex> lock(postedMutex_);
        posted_.wait(lock, [&] { return posts_ > seen; });
        return posts_;
    }
    int Posts() {
        std::lock_guard<std::mutex> lock(postedMutex_);
        return posts_;
    }

    mutable AudioProbe probe;
    // Blocks run from the controller's own calls on the host.
    mutable std::atomic<int> hostProbes{0};

private:
    std::mutex postedMutex_;
    std::condition_variable posted_;
    int posts_ = 0;
};

class AudioNeverGivenUp : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        host.blockSize = kBlock;
        c->PrepareToPlay(48000.0, kBlock);
        Send({{"type", "uiReady"}});
        host.TakeSent();
        host.probe.Attach(c.get());
    }
    void TearDown() override { host.probe.Attach(nullptr); }

    // A block also runs after every message, once the controller has returned.
    void Send(const json& message) {
        c->HandleUIMessage(message.dump());
        host.probe.Probe("after a message");
    }
    std::vector<json> Request(const json& message) {
        Send(message);
        return TakeParsed(host);
    }
    // Runs posted work until a message of `type` reached the page, waiting for the
    // workers' posts in between.
    std::vector<json> RunPostedUntil(const std::string& type) {
        std::vector<json> seen;
        int posts = host.Posts();
        for (;;) {
            host.RunPosted();
            for (json& m : TakeParsed(host)) seen.push_back(std::move(m));
            if (FindReply(seen, type) != nullptr) return seen;
            posts = host.WaitForPostsAfter(posts);
        }
    }

    ProbingHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(AudioNeverGivenUp, NoBlockIsRefusedWhileThePageDoesItsOrdinaryWork) {
    const fs::path models = Root() / "models";
    const fs::path quarter = WriteOneTapModel(models, "quarter", 0.25f);
    const fs::path unity = WriteOneTapModel(models, "unity", 1.0f);
    WriteOneTapModel(models, "half", 0.5f);
    const fs::path ir = Root() / "irs" / "room.wav";
    WriteFile(ir, DecayWav(0.02, 0.05));

    const std::uint64_t givenUpBefore = c->BlocksGivenUp();
    struct Step {
        const char* name;
        std::function<void()> run;
        bool talksToHost = true; // parameter edits alone answer nothing
    };
    const std::vector<Step> steps = {
        {"loading a chain",
         [&] {
             Send({{"type", "loadPreset"},
                   {"preset", ChainPresetObject("rig", {AmpNode("amp", quarter.string()), CabNode("cab", ir),
                                                        NodeJson("trim", kGainTypeKey, {{"gainDb", -6.0}})})}});
             c->RunMixerHousekeeping();
         }},
        {"editing the chain",
         [&] {
             for (int i = 0; i < 20; ++i)
                 Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "trim"}, {"paramKey", "gainDb"},
                       {"value", -12.0 + 0.5 * i}});
             Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "cab"}, {"bypassed", true}});
             Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "cab"}, {"bypassed", false}});
             c->RunMixerHousekeeping();
         },
         false},
        {"saving the preset",
         [&] {
             const std::vector<json> replies = Request({{"type", "savePreset"}, {"presetId", "rig"}, {"name", "Rig"}});
             ASSERT_EQ(FindReply(replies, "error"), nullptr) << json(replies).dump();
         }},
        {"switching presets",
         [&] {
             for (int i = 0; i < 4; ++i) {
                 Send({{"type", "loadPreset"},
                       {"preset", ChainPresetObject("other" + std::to_string(i), {NodeJson("g", kGainTypeKey, {{"gainDb", -2.0}})})}});
                 c->RunMixerHousekeeping();
                 const std::vector<json> replies = Request({{"type", "loadPreset"}, {"presetId", "rig"}});
                 ASSERT_EQ(FindReply(replies, "error"), nullptr) << json(replies).dump();
                 c->RunMixerHousekeeping();
             }
         }},
        {"scanning a folder of models",
         [&] {
             Send({{"type", "listResourceFolder"}, {"path", models.string()}});
             const std::vector<json> seen = RunPostedUntil("resourceFolderMetadata");
             ASSERT_NE(FindReply(seen, "resourceFolderListing"), nullptr);
         }},
        {"loading a model",
         [&] {
             const std::vector<json> replies = Request({{"type", "loadModel"}, {"path", unity.string()}});
             ASSERT_NE(FindReply(replies, "modelLoaded"), nullptr) << json(replies).dump();
             c->RunMixerHousekeeping();
         }},
        {"loading an impulse",
         [&] {
             const std::vector<json> replies = Request({{"type", "loadIR"}, {"path", ir.string()}});
             ASSERT_NE(FindReply(replies, "irLoaded"), nullptr) << json(replies).dump();
             c->RunMixerHousekeeping();
         }},
        {"a flood of messages",
         [&] {
             for (int i = 0; i < 50; ++i) {
                 Send({{"type", "requestState"}});
                 Send({{"type", "getPresetList"}});
                 Send({{"type", "getPerformanceStats"}});
                 Send({{"type", "getSignalDiagnostics"}});
                 Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "trim"}, {"paramKey", "gainDb"},
                       {"value", -6.0 + 0.1 * i}});
                 c->OnEditorTick();
                 host.TakeSent();
             }
         }},
    };
    for (const Step& step : steps) {
        const int askedBefore = host.hostProbes.load();
        step.run();
        host.TakeSent();
        if (step.talksToHost) {
            EXPECT_GT(host.hostProbes.load(), askedBefore) << step.name << ": the audio thread was never asked in";
        }
        for (const std::string& where : host.probe.TakeRefused()) ADD_FAILURE() << step.name << ": refused at " << where;
        ASSERT_EQ(c->BlocksGivenUp(), givenUpBefore) << step.name;
    }
}

TEST_F(AudioNeverGivenUp, EveryBlockGivenUpForABusyControllerIsReportedInThePerformanceStats) {
    host.probe.Attach(nullptr);
    const std::uint64_t before = c->BlocksGivenUp();
    {
        std::lock_guard<std::mutex> hold(c->ControllerMutex());
        std::thread audio([&] {
            std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.1f);
            StereoBlock io{left.data(), right.data()};
            AllocationGuard guard;
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->ProcessBlock(io, io, kBlock));
        });
        audio.join();
    }
    EXPECT_EQ(c->BlocksGivenUp(), before + 3);
    std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.1f);
    StereoBlock io{left.data(), right.data()};
    ASSERT_TRUE(c->ProcessBlock(io, io, kBlock));
    EXPECT_EQ(c->BlocksGivenUp(), before + 3) << "a processed block is not counted";

    const std::vector<json> replies = Request({{"type", "getPerformanceStats"}});
    const json* stats = FindReply(replies, "dspPerformance");
    ASSERT_NE(stats, nullptr) << json(replies).dump();
    EXPECT_EQ((*stats)["stats"]["blocksGivenUp"], before + 3);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
