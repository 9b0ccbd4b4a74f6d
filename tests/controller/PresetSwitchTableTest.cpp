// A preset switch through the page's road ("loadPreset" by id, "selectScene") while a note
// rings, at 48 and 44.1 kHz, with a steady note and a plucked one: every adjacent pair of
// the factory list (as the Rig lists it, by name) both ways, the player's own captures of
// each architecture the loader reads (made here) among themselves and to and from a
// factory preset, and a scene of a preset with a neural amp. For each:
// - the new preset's fade-in starts at the switch timing's delay (its latency and 25 ms,
//   none without latency), to the sample, over its fade; the outgoing preset hears silence
//   from the end of the fade on (its tails ring on, when it holds);
// - no sample is more than 0.5 dB over the louder preset played alone, and no 5 ms RMS
//   more than 3 dB under the quieter one (SwitchJudge.h);
// - no block is given up.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/SwitchJudge.h"
#include "tests/support/SwitchTimingCheck.h"
#include "tests/support/SwitchedCaptures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSourceRoot = QUILLVANE_SOURCE_ROOT;
constexpr int kBlock = 128;
constexpr double kBeforeSeconds = 1.0;
constexpr double kAfterSeconds = 0.5;

// The player's own captures: the shared ones and a one-array WaveNet, a ConvNet, an LSTM
// and a Linear (a 48-tap filter), as ".nam" files.
enum class Own { None, WaveNet, OneArrayWaveNet, Lstm, ConvNet, Linear };

const char* OwnName(Own o) {
    switch (o) {
    case Own::None: return "";
    case Own::WaveNet: return "WaveNet";
    case Own::OneArrayWaveNet: return "OneArrayWaveNet";
    case Own::Lstm: return "Lstm";
    case Own::ConvNet: return "ConvNet";
    case Own::Linear: return "Linear";
    }
    return "";
}

fs::path WriteOwnCapture(const fs::path& folder, Own o) {
    switch (o) {
    case Own::WaveNet: return WriteCapture(folder, Capture::CrunchWaveNet);
    case Own::OneArrayWaveNet: return WriteCapture(folder, Capture::LeadWaveNet);
    case Own::Lstm: return WriteCapture(folder, Capture::CleanLstm);
    case Own::ConvNet: return WriteCapture(folder, Capture::FuzzConvNet);
    case Own::Linear: {
        std::vector<float> taps = RandomWeights(48, 21, 0.15f);
        taps[0] = 1.5f;
        taps.push_back(0.01f); // bias
        const fs::path path = folder / "Linear.nam";
        WriteModelFile(path, ModelFile("Linear", {{"receptive_field", 48}, {"bias", true}}, taps));
        return path;
    }
    case Own::None: break;
    }
    return {};
}

// One side of a switch: a factory preset by id, or the player's preset around a capture.
struct Side {
    std::string factoryId; // "Quillvane__<id>"
    Own own = Own::None;
    std::string Name() const {
        return own == Own::None ? factoryId.substr(factoryId.find("__") + 2) : std::string(OwnName(own));
    }
};

struct SwitchRow {
    Side from, to;
    bool scene = false; // from = the preset's first scene, to = its second (6 dB lower)
    SwitchTone tone = SwitchTone::Steady;
    double rate = 48000.0;
};

std::string RowName(const SwitchRow& r) {
    std::string name = r.scene ? std::string("SceneOf") + OwnName(r.from.own) : r.from.Name() + "_to_" + r.to.Name();
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + "_" + SwitchToneName(r.tone) + (r.rate == 48000.0 ? "_48k" : "_44k1");
}

// The factory list as the Rig shows it: by name.
const std::vector<std::string>& FactoryByName() {
    static const std::vector<std::string> ids = {
        "shimmer-swell", "crunch-classic", "clean-glass",   "fuzz-lead",   "high-gain-rhythm",
        "punchy-bass",   "lead-echo",      "tremolo-twang", "warm-breakup"};
    return ids;
}

std::vector<SwitchRow> Rows() {
    std::vector<std::pair<Side, Side>> pairs;
    const auto& list = FactoryByName();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const Side a{"Quillvane__" + list[i]}, b{"Quillvane__" + list[i + 1]};
        pairs.push_back({a, b});
        pairs.push_back({b, a});
    }
    // The captures in a ring, both ways, and to and from a factory preset.
    const Own own[] = {Own::WaveNet, Own::OneArrayWaveNet, Own::Lstm, Own::ConvNet, Own::Linear};
    for (std::size_t i = 0; i < std::size(own); ++i) {
        const Side a{"", own[i]}, b{"", own[(i + 1) % std::size(own)]};
        pairs.push_back({a, b});
        pairs.push_back({b, a});
    }
    pairs.push_back({Side{"Quillvane__crunch-classic"}, Side{"", Own::WaveNet}});
    pairs.push_back({Side{"", Own::ConvNet}, Side{"Quillvane__lead-echo"}});
    std::vector<SwitchRow> rows;
    for (const double rate : {48000.0, 44100.0}) {
        for (const SwitchTone tone : {SwitchTone::Steady, SwitchTone::Plucked}) {
            for (const auto& [from, to] : pairs) rows.push_back({from, to, false, tone, rate});
            rows.push_back({Side{"", Own::WaveNet}, Side{"", Own::WaveNet}, true, tone, rate});
        }
    }
    return rows;
}

class PresetSwitchTable : public ControllerFixtureBase, public ::testing::WithParamInterface<SwitchRow> {
protected:
    // The preset a side loads, as the page sends it: by id, or whole.
    json LoadMessage(const Side& side) {
        if (side.own == Own::None) return {{"type", "loadPreset"}, {"presetId", side.factoryId}};
        return {{"type", "loadPreset"}, {"preset", OwnPreset(side.own)}};
    }
    // The player's preset: the capture, a cabinet and a delay after it; with two scenes, the
    // second 6 dB lower.
    json OwnPreset(Own o) {
        const fs::path folder = Root() / "captures";
        fs::create_directories(folder);
        const json amp = AmpNode("amp", WriteOwnCapture(folder, o).string());
        const json cab = {{"id", "cab"}, {"type", "cab_simple"}, {"params", {{"cabinet", 3}}}};
        const json echo = {{"id", "echo"},
                           {"type", "delay_digital"},
                           {"params", {{"time", 300.0}, {"feedback", 0.3}, {"mix", 0.25}, {"modDepth", 0.0}}}};
        json preset = ChainPresetObject(std::string("own-") + OwnName(o), {amp, cab, echo});
        if (GetParam().scene) {
            json quieter = ChainPresetObject("x", {amp, cab, echo,
                                                   {{"id", "trim"}, {"type", "gain"}, {"params", {{"gainDb", -6.0}}}}});
            preset["scenes"] = json::array({{{"id", "scene-1"}, {"title", "Lead"}, {"graph", preset["graph"]}},
                                            {{"id", "scene-2"}, {"title", "Rhythm"}, {"graph", quieter["graph"]}}});
            preset["activeSceneId"] = "scene-1";
        }
        return preset;
    }

    struct Run {
        std::vector<float> heard; // left channel
        long long switchAt = 0;   // sample
    };

    // A fresh controller playing `start` from the first sample; with `change` sent after
    // kBeforeSeconds, the timing checked at once.
    Run Play(const json& start, const json* change, const json* scene) {
        const SwitchRow& row = GetParam();
        FakePluginHost host;
        host.resourceRoot = kSourceRoot;
        host.sampleRate = row.rate;
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(row.rate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        c->HandleUIMessage(start.dump());
        if (scene != nullptr) c->HandleUIMessage(scene->dump());
        const std::uint64_t givenUp = c->BlocksGivenUp();
        Run run;
        const int before = static_cast<int>(std::lround(kBeforeSeconds * row.rate / kBlock));
        const int after = static_cast<int>(std::lround(kAfterSeconds * row.rate / kBlock));
        std::vector<float> l(kBlock), r(kBlock);
        long long at = 0;
        for (int b = 0; b < before + after; ++b) {
            if (b == before && change != nullptr) {
                run.switchAt = at;
                const int outgoingLatency = c->Mixer().GetLatencySamples();
                c->HandleUIMessage(change->dump());
                ExpectTiming(*c, outgoingLatency);
            }
            for (int i = 0; i < kBlock; ++i) l[i] = r[i] = SwitchToneSample(row.tone, at + i, row.rate);
            at += kBlock;
            {
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock));
            }
            if (b >= before) run.heard.insert(run.heard.end(), l.begin(), l.end());
        }
        EXPECT_EQ(c->BlocksGivenUp(), givenUp);
        return run;
    }

    void ExpectTiming(PluginController& c, int outgoingLatency) {
        ExpectSwitchTiming(c.Mixer().instanceList.instances, outgoingLatency, GetParam().rate);
    }
};

TEST_P(PresetSwitchTable, IsHeardAtTheSwitchTimeWithoutSwellOrDip) {
    const SwitchRow& row = GetParam();
    const json from = LoadMessage(row.from);
    const json to = row.scene ? from : LoadMessage(row.to);
    const json first = {{"type", "selectScene"}, {"sceneId", "scene-1"}};
    const json second = {{"type", "selectScene"}, {"sceneId", "scene-2"}};
    const Run switched = row.scene ? Play(from, &second, nullptr) : Play(from, &to, nullptr);
    ASSERT_FALSE(switched.heard.empty());
    const Run aloneFirst = Play(from, nullptr, row.scene ? &first : nullptr);
    const Run aloneSecond = Play(to, nullptr, row.scene ? &second : nullptr);
    const SwitchVerdict v = JudgeSwitch(switched.heard, aloneFirst.heard, aloneSecond.heard, row.rate);
    RecordProperty("loudestOverDb", std::to_string(v.loudestOverDb));
    RecordProperty("deepestDipDb", std::to_string(v.deepestDipDb));
    std::printf("[switch] %s: %s\n", RowName(row).c_str(), v.Describe().c_str());
    EXPECT_LE(v.loudestOverDb, 0.5) << v.Describe();
    EXPECT_GE(v.deepestDipDb, -3.0) << v.Describe();
}

// Blocks on their own thread, back to back as a host's callbacks come (under the allocation
// guard), while the page picks presets, changes scenes and adds a preset to the Mixer: the
// controller's lock is never busy when a block tries it, so no block is given up, and the
// blocks allocate nothing.
class PresetSwitchBlocks : public ControllerFixtureBase {};

TEST_F(PresetSwitchBlocks, NoBlockIsGivenUpWhileThePagePicksPresetsScenesAndAdds) {
    FakePluginHost host;
    host.resourceRoot = kSourceRoot;
    auto c = MakeController(host);
    c->Mixer().SetMultiCoreEnabled(false);
    c->PrepareToPlay(48000.0, kBlock);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    c->HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "Quillvane__crunch-classic"}}.dump());
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<std::uint64_t> allocations{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        long long at = 0;
        while (!stop.load()) {
            for (int i = 0; i < kBlock; ++i) l[i] = r[i] = SwitchToneSample(SwitchTone::Steady, at + i, 48000.0);
            at += kBlock;
            {
                AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
                c->ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock);
                allocations.fetch_add(guard.Allocations() + guard.Deallocations());
            }
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // The editor's timer runs meanwhile, as in the program: what each tick does after a
    // pick (the host state's cache, the page's state, the Mixer's housekeeping) runs beside
    // the blocks too.
    const auto waitBlocks = [&](int n) {
        const int until = blocks.load() + n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (blocks.load() < until) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the audio thread stopped";
            c->OnEditorTick();
        }
    };
    waitBlocks(20);
    const char* picks[] = {"Quillvane__high-gain-rhythm", "Quillvane__lead-echo", "Quillvane__clean-glass",
                           "Quillvane__fuzz-lead"};
    for (int round = 0; round < 3; ++round) {
        for (const char* id : picks) {
            c->HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", id}}.dump());
            EXPECT_EQ(c->ActivePresetId(), id);
            waitBlocks(4);
            c->HandleUIMessage(json{{"type", "selectScene"}, {"sceneId", "scene-2"}}.dump());
            waitBlocks(4);
        }
        c->HandleUIMessage(json{{"type", "addActivePreset"}, {"presetId", "Quillvane__punchy-bass"}}.dump());
        waitBlocks(4);
    }
    EXPECT_EQ(c->Mixer().GetActivePresetIds().size(), 2u) << "the Mixer took the added preset";
    stop.store(true);
    audio.join();
    EXPECT_GT(blocks.load(), 100);
    EXPECT_EQ(c->BlocksGivenUp(), 0u) << "a block tried the lock while a switch held it";
    if (AllocationGuard::CountsMalloc()) {
        EXPECT_EQ(allocations.load(), 0u);
    }
}

// What the host and the page read after every pick (the host state's cache, the full
// state's check of the pedals' files) takes no lock the blocks try: with a block holding
// the controller's lock, as every block does while it plays, each read finishes.
TEST_F(PresetSwitchBlocks, ReadsAfterAPickFinishWhileABlockHoldsTheLock) {
    FakePluginHost host;
    host.resourceRoot = kSourceRoot;
    auto c = MakeController(host);
    c->PrepareToPlay(48000.0, kBlock);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    const fs::path folder = Root() / "captures";
    fs::create_directories(folder);
    c->HandleUIMessage(json{{"type", "loadPreset"},
                            {"preset", ChainPresetObject("own", {AmpNode("amp", WriteOwnCapture(folder, Own::WaveNet).string()),
                                                                 {{"id", "cab"}, {"type", "cab_simple"}}})}}
                           .dump());
    c->HandleUIMessage(json{{"type", "addActivePreset"}, {"presetId", "Quillvane__clean-glass"}}.dump());
    std::vector<float> l(kBlock, 0.0f), r(kBlock, 0.0f);
    for (int b = 0; b < 8; ++b) ASSERT_TRUE(c->ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock));
    ASSERT_EQ(c->Mixer().GetActivePresetIds().size(), 2u);

    struct Read {
        const char* what;
        std::function<void()> run;
    };
    const Read reads[] = {
        {"the host state's cache", [&] { c->RefreshHostStateCache(); }},
        {"the page's full state", [&] { c->BroadcastFullState(true); }},
    };
    for (const Read& read : reads) {
        std::mutex m;
        std::condition_variable changed;
        bool held = false, done = false, waitedOut = false;
        std::thread block([&] {
            std::lock_guard<std::mutex> engine(c->ControllerMutex());
            std::unique_lock<std::mutex> lock(m);
            held = true;
            changed.notify_all();
            waitedOut = !changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return held; });
        }
        read.run();
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        changed.notify_all();
        block.join();
        EXPECT_FALSE(waitedOut) << read.what << " waited for the lock a block holds";
    }
}

// A preset picked, or a scene changed, while a note rings comes in with its tremolo where
// it would stand had it been playing since the start: after the fade it plays what the
// same preset alone plays, pulse for pulse, not a pulse that restarted at the switch.
struct ClockCase {
    const char* name;
    bool scene;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class PresetSwitchClock : public ControllerFixtureBase, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(PresetSwitchClock, ItsModulatorsStandWhereTheyWouldHadItBeenPlaying) {
    const double rate = 48000.0;
    const json tremolo = {{"id", "trem"},
                          {"type", "tremolo"},
                          {"params", {{"mode", 0}, {"rate", 5.0}, {"depth", 0.8}, {"mix", 1.0}}}};
    const json trim = {{"id", "trim"}, {"type", "gain"}, {"params", {{"gainDb", -6.0}}}};
    json pulsing = ChainPresetObject("pulse", {tremolo});
    json plain = ChainPresetObject("plain", {trim});
    json scenes = ChainPresetObject("scenes", {tremolo});
    scenes["scenes"] = json::array({{{"id", "scene-1"}, {"title", "A"}, {"graph", scenes["graph"]}},
                                    {{"id", "scene-2"}, {"title", "B"}, {"graph", ChainPresetObject("x", {tremolo, trim})["graph"]}}});
    scenes["activeSceneId"] = "scene-1";
    const bool scene = GetParam().scene;
    const json start = {{"type", "loadPreset"}, {"preset", scene ? scenes : plain}};
    const json change = scene ? json{{"type", "selectScene"}, {"sceneId", "scene-2"}}
                              : json{{"type", "loadPreset"}, {"preset", pulsing}};
    // Both runs over the same steady note; the change after 1 s, or before the first block.
    const auto play = [&](bool switched) {
        FakePluginHost host;
        host.resourceRoot = kSourceRoot;
        host.sampleRate = rate;
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(rate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        c->HandleUIMessage(switched ? start.dump() : (scene ? start.dump() : change.dump()));
        if (!switched && scene) c->HandleUIMessage(change.dump());
        std::vector<float> heard, l(kBlock), r(kBlock);
        long long at = 0;
        for (int b = 0; b < static_cast<int>(1.6 * rate / kBlock); ++b) {
            if (switched && b == static_cast<int>(1.0 * rate / kBlock)) c->HandleUIMessage(change.dump());
            for (int i = 0; i < kBlock; ++i) l[i] = r[i] = SwitchToneSample(SwitchTone::Steady, at + i, rate);
            at += kBlock;
            EXPECT_TRUE(c->ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock));
            heard.insert(heard.end(), l.begin(), l.end());
        }
        return heard;
    };
    const std::vector<float> switched = play(true), alone = play(false);
    ASSERT_EQ(switched.size(), alone.size());
    // From 0.1 s after the change (the fade is long over) to the end: three pulses.
    const std::size_t from = static_cast<std::size_t>(1.1 * rate);
    double difference = 0.0, power = 0.0;
    for (std::size_t i = from; i < switched.size(); ++i) {
        difference += (switched[i] - alone[i]) * (switched[i] - alone[i]);
        power += alone[i] * alone[i];
    }
    ASSERT_GT(power, 1e-3) << "the preset alone is silent";
    EXPECT_LT(10.0 * std::log10(difference / power), -40.0) << "the switched preset's pulse is not the one it would have had";
}

INSTANTIATE_TEST_SUITE_P(Changes, PresetSwitchClock,
                         ::testing::Values(ClockCase{"Pick", false}, ClockCase{"Scene", true}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Rows, PresetSwitchTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return RowName(info.param); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
