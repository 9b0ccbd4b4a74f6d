#pragma once

// A host whose file chooser the test answers, and a controller fixture for the load,
// browse and node resource requests: replies by type, the working copy's nodes and the
// engine's output under the allocation guard.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

// Keeps the chooser open until the test answers it, as a real dialog would; a second
// request while one is open is cancelled at once (as the adapter does).
class ChooserHost : public FakePluginHost {
public:
    struct Opened {
        BrowseFileType kind;
        std::string title;
    };
    void BrowseFileAsync(BrowseFileType kind, const std::string& title, BrowseCallback callback) override {
        opened.push_back({kind, title});
        if (pending_) {
            if (callback) callback(BrowseFileResult{});
            return;
        }
        pending_ = std::move(callback);
    }
    bool ChooserOpen() const { return static_cast<bool>(pending_); }
    void Answer(const std::filesystem::path& path) { Close(BrowseFileResult{true, path}); }
    void Cancel() { Close(BrowseFileResult{}); }

    std::vector<Opened> opened;

private:
    void Close(const BrowseFileResult& result) {
        ASSERT_TRUE(pending_) << "no chooser is open";
        BrowseCallback callback = std::move(pending_);
        pending_ = nullptr;
        callback(result);
    }
    BrowseCallback pending_;
};

inline constexpr const char* kAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
inline constexpr const char* kCabType = "94fa2577-e904-43b8-968b-9c569c511160";

inline nlohmann::json CabNode(const std::string& id, const std::filesystem::path& wav) {
    return {{"id", id},
            {"type", kCabType},
            {"params", {{"mix", 1.0}, {"outputGain", 0.0}}},
            {"resources", nlohmann::json::array({{{"resourceType", "ir"}, {"filePath", wav.string()}}})}};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class ResourceLoadFixture : public ControllerFixtureBase {
protected:
    static constexpr int kBlock = 256;

    void SetUp() override { Start(); }
    void Start() {
        c.reset();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*c);
        Send({{"type", "uiReady"}});
        Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
        c->OnEditorTick();
        host.TakeSent();
    }
    void Send(const nlohmann::json& message) { c->HandleUIMessage(message.dump()); }
    std::vector<nlohmann::json> Replies() {
        std::vector<nlohmann::json> out;
        for (const std::string& text : host.TakeSent()) out.push_back(nlohmann::json::parse(text));
        return out;
    }
    std::vector<nlohmann::json> Request(const nlohmann::json& message) {
        Send(message);
        return Replies();
    }
    static std::vector<nlohmann::json> OfType(const std::vector<nlohmann::json>& replies, const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& r : replies)
            if (r.value("type", "") == type) out.push_back(r);
        return out;
    }
    void LoadChain(const std::string& id, const std::vector<nlohmann::json>& nodes) {
        Send({{"type", "loadPreset"}, {"preset", ChainPresetObject(id, nodes)}});
        c->RunMixerHousekeeping();
        host.TakeSent();
    }
    // Lets a crossfade to a rebuilt instance finish.
    void Settle() {
        c->RunMixerHousekeeping();
        AudioRoad road(*c, kBlock);
        road.RunSilence(40);
        c->RunMixerHousekeeping();
    }
    double Gain() {
        Settle();
        AudioRoad road(*c, kBlock);
        EXPECT_TRUE(road.Run(30, 0.01f));
        return road.Gain();
    }
    // The engine's answer to a unit impulse, block by block under the allocation guard.
    std::vector<float> ImpulseAnswer(int blocks) {
        Settle();
        return tonewell::test::ImpulseAnswer(*c, blocks, kBlock);
    }
    const GraphNode* Node(const std::string& id) const {
        if (!c->WorkingCopy()) return nullptr;
        for (const GraphNode& n : c->WorkingCopy()->graph.nodes)
            if (n.id == id) return &n;
        return nullptr;
    }
    nlohmann::json Library() {
        Send({{"type", "requestResourceLibrary"}});
        for (const nlohmann::json& r : Replies())
            if (r.value("type", "") == "resourceLibrary") return r;
        return nlohmann::json();
    }

    ChooserHost host;
    std::unique_ptr<PluginController> c;
};

} // namespace tonewell::test
