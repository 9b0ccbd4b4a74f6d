#pragma once

// A controller with its own temporary data folder and a fake host, plus helpers to read
// what it sent and logged.

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "storage/AppDataPaths.h"
#include "storage/SessionLog.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {

inline std::string TypeOf(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
}

inline std::vector<std::string> TypesOf(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& m : messages) out.push_back(TypeOf(m));
    return out;
}

// The messages of `type` among `sent`, parsed, in order.
inline std::vector<nlohmann::json> OfType(const std::vector<std::string>& sent, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const std::string& text : sent)
        if (TypeOf(text) == type) out.push_back(nlohmann::json::parse(text));
    return out;
}

// Lines of the session log that contain needle (time stamps stripped).
inline std::vector<std::string> LogLinesContaining(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(SessionLog::Path(GetDataRoot())));
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(needle);
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

// Every line of the session log, time stamps ("%Y-%m-%d %H:%M:%S ") stripped.
inline std::vector<std::string> SessionLogLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadText(SessionLog::Path(GetDataRoot())));
    std::string line;
    constexpr std::size_t kStampLength = 20;
    while (std::getline(in, line)) out.push_back(line.size() > kStampLength ? line.substr(kStampLength) : std::string());
    return out;
}

inline void ClearSessionLog() {
    std::ofstream(SessionLog::Path(GetDataRoot()), std::ios::trunc);
}

// A fresh controller plays a new preset of its own; tests that compose the mixer
// slot by slot start from an empty mixer.
inline void RemoveAllActivePresets(PluginController& controller) {
    for (const std::string& id : controller.GetActivePresetIds()) controller.RemoveActivePreset(id);
}

// One temporary per-user folder tree for every controller a test creates.
// The controller's output for a constant 0.5 on both channels after `blocks` blocks of 512
// (enough for a preset hand-over fade), each block processed under the allocation guard.
inline float SettledLevel(PluginController& c, int blocks = 8) {
    std::vector<float> left(512), right(512);
    StereoBlock block{left.data(), right.data()};
    for (int i = 0; i < blocks; ++i) {
        std::fill(left.begin(), left.end(), 0.5f);
        std::fill(right.begin(), right.end(), 0.5f);
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(block, block, 512));
    }
    return left[511];
}

// The controller's answer to a unit impulse of 0.5 on both channels, left channel, `blocks`
// blocks of blockSize each processed under the allocation guard.
inline std::vector<float> ImpulseAnswer(PluginController& c, int blocks, int blockSize) {
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        std::vector<float> left(blockSize), right(blockSize);
        for (int i = 0; i < blockSize; ++i) left[i] = right[i] = (b == 0 && i == 0) ? 0.5f : 0.0f;
        StereoBlock io{left.data(), right.data()};
        {
            AllocationGuard guard;
            EXPECT_TRUE(c.ProcessBlock(io, io, blockSize));
        }
        out.insert(out.end(), left.begin(), left.end());
    }
    return out;
}

class ControllerFixtureBase : public ::testing::Test {
protected:
    ControllerFixtureBase() : folders_(temp_.path()) {}

    std::unique_ptr<PluginController> MakeController(FakePluginHost& host, bool initialize = true) {
        host.userDataFolder = temp_.path() / "user";
        auto controller = std::make_unique<PluginController>(host);
        if (initialize) controller->Initialize();
        return controller;
    }

    const std::filesystem::path& Root() const { return temp_.path(); }

private:
    TempFolder temp_;
    ScopedUserFolders folders_;
};

// A started controller prepared at 48 kHz in blocks of 512 on one core, the page ready and
// the start-up messages taken, for request tests that listen to the engine.
template <typename Host = FakePluginHost>
class PreparedControllerFixture : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, 512);
        Send({{"type", "uiReady"}});
        host.TakeSent();
    }
    std::vector<std::string> Send(const nlohmann::json& message) {
        c->HandleUIMessage(message.dump());
        return host.TakeSent();
    }

    Host host;
    std::unique_ptr<PluginController> c;
};

// What the host was sent since it was last emptied, parsed.
template <typename Host>
std::vector<nlohmann::json> TakeParsed(Host& host) {
    std::vector<nlohmann::json> out;
    for (const std::string& text : host.TakeSent()) out.push_back(nlohmann::json::parse(text));
    return out;
}

// The first reply of `type`, or null.
inline const nlohmann::json* FindReply(const std::vector<nlohmann::json>& replies, const std::string& type) {
    for (const nlohmann::json& r : replies)
        if (r.value("type", "") == type) return &r;
    return nullptr;
}

// A controller started as the page finds it (one core, prepared, the page ready, one editor
// tick, the start-up messages taken), answering each request with parsed replies.
template <typename Host = FakePluginHost>
class StartedControllerFixture : public ControllerFixtureBase {
protected:
    struct Start {
        double sampleRate = 48000.0;
        int blockSize = 512;
        bool emptyMixer = false;              // drop the new preset a fresh controller plays
        bool autoInputCalibration = true;     // off: amp nodes keep the level they are given
    };

    void StartController(const Start& start) {
        c.reset();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(start.sampleRate, start.blockSize);
        if (start.emptyMixer) RemoveAllActivePresets(*c);
        Send({{"type", "uiReady"}});
        if (!start.autoInputCalibration)
            Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
        c->OnEditorTick();
        host.TakeSent();
    }
    // Hands the page's message over and leaves its replies with the host.
    void Send(const nlohmann::json& message) { c->HandleUIMessage(message.dump()); }
    // The replies of one request (and whatever the host held before it).
    std::vector<nlohmann::json> Request(const nlohmann::json& message) {
        Send(message);
        return TakeParsed(host);
    }
    static const nlohmann::json* Find(const std::vector<nlohmann::json>& replies, const std::string& type) {
        return FindReply(replies, type);
    }

    Host host;
    std::unique_ptr<PluginController> c;
};

} // namespace tonewell::test
