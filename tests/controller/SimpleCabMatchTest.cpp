#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "controller/services/EffectResponseRequests.h"
#include "controller/services/SimpleCabFitWorker.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

class SimpleCabMatch : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }
    // A library impulse of these channels, by the page's local save; its id.
    std::string Store(const std::string& name, const std::vector<std::vector<float>>& channels) {
        std::vector<const std::vector<float>*> pointers;
        for (const auto& ch : channels) pointers.push_back(&ch);
        const std::vector<std::uint8_t> wav = EncodeWav16(pointers, 48000);
        const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"},
                                                   {"name", name}, {"fileName", name + ".wav"}, {"category", "cab"},
                                                   {"data", Base64Encode(ByteView(wav.data(), wav.size()))}});
        const json* imported = Find(replies, "resourceImported");
        return imported != nullptr ? (*imported)["id"].get<std::string>() : std::string();
    }
    // The reply of one match, waiting for the fit's worker as the message thread does.
    json Match(const json& request) {
        json m = request;
        m["type"] = "matchSimpleCabToIr";
        std::vector<json> replies = Request(m);
        const bool answered = Pump([&] {
            return Find(replies, "simpleCabIrMatch") != nullptr;
        }, replies);
        EXPECT_TRUE(answered) << "no reply";
        const json* reply = Find(replies, "simpleCabIrMatch");
        return reply != nullptr ? *reply : json();
    }
    // Runs the posted work, as the message thread would, collecting what reaches the page,
    // until done() holds; false when it never does (a stuck worker fails, it does not hang).
    bool Pump(const std::function<bool()>& done, std::vector<json>& into) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            if (host.RunPosted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (json& r : TakeParsed(host)) into.push_back(std::move(r));
        }
        return true;
    }
    static std::vector<json> OfType(const std::vector<json>& replies, const std::string& type) {
        std::vector<json> out;
        for (const json& r : replies)
            if (r.value("type", "") == type) out.push_back(r);
        return out;
    }
    std::string CabImpulse() {
        const RenderedImpulse ir = RenderEffectImpulse("cab_simple", {{"cabinet", 2}, {"micType", 2}}, 4096);
        EXPECT_TRUE(ir.rendered);
        std::vector<float> samples = ir.channels[0];
        float peak = 0.0f;
        for (float v : samples) peak = std::max(peak, std::fabs(v));
        for (float& v : samples) v *= 0.5f / peak;
        return Store("cab", {samples});
    }
};

// Holds the fit's worker before one start of the search until the test lets it go. Each
// fit takes its own copy of the hook, so the state outlives the gate.
class FitGate {
public:
    FitGate(SimpleCabFitWorker& worker, int holdAt) : worker_(worker), state_(std::make_shared<State>()) {
        worker.SetBeforeStartHookForTests([state = state_, holdAt](int start) {
            if (start != holdAt) return;
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->wake.notify_all();
            state->wake.wait(lock, [&] { return state->open; });
        });
    }
    ~FitGate() {
        worker_.SetBeforeStartHookForTests({});
        Open();
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->wake.wait_for(lock, std::chrono::minutes(2), [this] { return state_->held; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool held = false, open = false;
    };
    SimpleCabFitWorker& worker_;
    std::shared_ptr<State> state_;
};

// The cabinet's own impulse is matched by the cabinet and microphone it came from, at any
// level, and by a curve that follows it.
TEST_F(SimpleCabMatch, ACabinetsOwnImpulseIsFoundAgain) {
    const std::map<std::string, double> source = {{"cabinet", 3}, {"micType", 1}, {"size", 0.75}, {"bass", 0.25},
                                                  {"mids", 0.5}, {"presence", 0.75}, {"brightness", 0.25},
                                                  {"micPosition", 0.5}};
    const RenderedImpulse ir = RenderEffectImpulse("cab_simple", source, 8192);
    ASSERT_TRUE(ir.rendered);
    std::vector<float> quiet = ir.channels[0], loud = ir.channels[0];
    float peak = 0.0f;
    for (float v : loud) peak = std::max(peak, std::fabs(v));
    for (float& v : quiet) v *= 0.25f / peak;
    for (float& v : loud) v *= 0.99f / peak;

    const json a = Match({{"requestId", "m1"}, {"resourceId", Store("quiet", {quiet})}});
    const json b = Match({{"requestId", "m2"}, {"resourceId", Store("loud", {loud})}});
    for (const json* r : {&a, &b}) {
        ASSERT_FALSE(r->contains("error")) << r->dump();
        EXPECT_EQ((*r)["params"]["cabinet"], 3.0);
        EXPECT_EQ((*r)["params"]["micType"], 1.0);
        EXPECT_LT((*r)["rmsErrorDb"].get<double>(), 1.0);
    }
    EXPECT_EQ(a["params"], b["params"]) << "a level offset costs nothing";
    EXPECT_EQ(a["requestId"], "m1");

    // The fitted cabinet's response has the source's shape within a dB or so.
    const std::vector<double> grid = MakeLogFrequencyGrid(24);
    std::map<std::string, double> fitted;
    for (const auto& [key, value] : a["params"].items()) fitted[key] = value.get<double>();
    std::vector<double> want(grid.size()), got(grid.size());
    ASSERT_TRUE(CreateConfiguredEffect("cab_simple", source)->GetFrequencyResponseDb(grid, want));
    ASSERT_TRUE(CreateConfiguredEffect("cab_simple", fitted)->GetFrequencyResponseDb(grid, got));
    double offset = 0.0;
    int counted = 0;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i] >= 80.0 && grid[i] <= 7000.0) offset += got[i] - want[i], ++counted;
    offset /= counted;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i] >= 80.0 && grid[i] <= 7000.0) {
            EXPECT_NEAR(got[i] - want[i], offset, 1.5) << grid[i] << " Hz";
        }

    // What is reported: never the level settings, the fixed ones at their starting values.
    for (const char* absent : {"speakerDrive", "outputGain", "autoLevel"}) EXPECT_FALSE(a["params"].contains(absent));
    const std::pair<const char*, double> fixed[] = {{"micDistance", 0},   {"mic2Blend", 0},    {"mic2Type", 1},
                                                    {"mic2Position", 0.5}, {"mic2Distance", 0}, {"mic2Polarity", 0},
                                                    {"spread", 0},        {"mix", 1}};
    for (const auto& [key, value] : fixed) EXPECT_EQ(a["params"][key], value) << key;
    EXPECT_EQ(a["params"].size(), 16u);
}

TEST_F(SimpleCabMatch, RefusalsNameTheReason) {
    const json none = Match({{"requestId", "r"}});
    EXPECT_EQ(none, (json{{"type", "simpleCabIrMatch"}, {"requestId", "r"}, {"error", "No IR chosen"}}));
    const json unknown = Match({{"resourceId", "no-such-ir"}});
    EXPECT_EQ(unknown["error"], "The IR's file is missing");
    EXPECT_EQ(unknown["resourceId"], "no-such-ir");
    EXPECT_EQ(unknown["requestId"], "");
}

// The fit runs on its worker: the request returns at once, other requests are answered
// while it runs, progress arrives before each start and at the end, then the result.
TEST_F(SimpleCabMatch, TheFitRunsBesideThePageAndReportsProgress) {
    const std::string id = CabImpulse();
    FitGate gate(c->CabFitWorker(), 5);
    std::vector<json> seen = Request({{"type", "matchSimpleCabToIr"}, {"requestId", "fit"}, {"resourceId", id}});
    EXPECT_EQ(Find(seen, "simpleCabIrMatch"), nullptr) << "the handler returned before the fit";
    ASSERT_TRUE(gate.WaitHeld());
    // The fit is held before its sixth start; the message thread still answers.
    const std::vector<json> other = Request({{"type", "getPresetList"}});
    EXPECT_NE(Find(other, "presetList"), nullptr) << json(other).dump();
    ASSERT_TRUE(Pump([&] { return OfType(seen, "simpleCabIrMatchProgress").size() == 5; }, seen));
    EXPECT_EQ(Find(seen, "simpleCabIrMatch"), nullptr);
    gate.Open();
    ASSERT_TRUE(Pump([&] { return Find(seen, "simpleCabIrMatch") != nullptr; }, seen));

    const std::vector<json> progress = OfType(seen, "simpleCabIrMatchProgress");
    ASSERT_EQ(progress.size(), 16u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["requestId"], "fit");
        EXPECT_EQ(progress[i]["resourceId"], id);
        EXPECT_EQ(progress[i]["done"], static_cast<int>(i));
        EXPECT_EQ(progress[i]["total"], 15);
        EXPECT_NEAR(progress[i]["progress"].get<double>(), i / 15.0, 0.0005);
    }
    EXPECT_EQ(seen.back()["type"], "simpleCabIrMatch") << "the result comes last";
    const json& result = seen.back();
    ASSERT_TRUE(result.contains("params")) << result.dump();
    EXPECT_EQ(result["params"]["cabinet"], 2.0);
    EXPECT_EQ(result["params"]["micType"], 2.0);
    EXPECT_EQ(c->CabFitWorker().FinishedFits(), 1u);
}

// Cancelled while it runs, or after it finished but before its result was delivered: the
// page hears "simpleCabIrMatchCancelled" and never a result or more progress.
TEST_F(SimpleCabMatch, ACancelledFitStopsAndDeliversNothing) {
    const std::string id = CabImpulse();
    struct Case {
        const char* name;
        int holdAt;          // -1: let the fit run to its end before the cancel
        const char* cancelId; // the cancel's requestId
    };
    const Case cases[] = {{"while running", 3, "fit"}, {"any fit", 3, ""}, {"finished, not delivered", -1, "fit"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SimpleCabFitWorker& worker = c->CabFitWorker();
        const std::uint64_t finished = worker.FinishedFits(), cancelled = worker.CancelledFits();
        std::vector<json> seen;
        {
            FitGate gate(worker, k.holdAt);
            Send({{"type", "matchSimpleCabToIr"}, {"requestId", "fit"}, {"resourceId", id}});
            if (k.holdAt >= 0) {
                ASSERT_TRUE(gate.WaitHeld());
            } else {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (worker.FinishedFits() == finished && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_EQ(worker.FinishedFits(), finished + 1);
            }
            // A cancel naming another request leaves the fit alone.
            EXPECT_TRUE(Request({{"type", "cancelSimpleCabIrMatch"}, {"requestId", "other"}}).empty());
            const std::vector<json> answer = Request({{"type", "cancelSimpleCabIrMatch"}, {"requestId", k.cancelId}});
            ASSERT_EQ(answer.size(), 1u) << json(answer).dump();
            EXPECT_EQ(answer[0], (json{{"type", "simpleCabIrMatchCancelled"}, {"requestId", "fit"}, {"resourceId", id}}));
        }
        if (k.holdAt >= 0) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (worker.CancelledFits() == cancelled && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(worker.CancelledFits(), cancelled + 1) << "the search stopped";
            EXPECT_EQ(worker.FinishedFits(), finished);
        }
        host.RunPosted();
        seen = TakeParsed(host);
        EXPECT_TRUE(seen.empty()) << json(seen).dump();
        EXPECT_TRUE(Request({{"type", "cancelSimpleCabIrMatch"}, {"requestId", "fit"}}).empty()) << "nothing left to cancel";
    }
}

// A second match cancels the first: only the second one's result arrives.
TEST_F(SimpleCabMatch, ANewMatchReplacesTheOneRunning) {
    const std::string id = CabImpulse();
    std::vector<json> seen;
    {
        FitGate gate(c->CabFitWorker(), 2);
        Send({{"type", "matchSimpleCabToIr"}, {"requestId", "first"}, {"resourceId", id}});
        ASSERT_TRUE(gate.WaitHeld());
        seen = Request({{"type", "matchSimpleCabToIr"}, {"requestId", "second"}, {"resourceId", id}});
        ASSERT_NE(Find(seen, "simpleCabIrMatchCancelled"), nullptr);
        EXPECT_EQ((*Find(seen, "simpleCabIrMatchCancelled"))["requestId"], "first");
    }
    ASSERT_TRUE(Pump([&] { return Find(seen, "simpleCabIrMatch") != nullptr; }, seen));
    host.RunPosted();
    for (json& r : TakeParsed(host)) seen.push_back(std::move(r));
    for (const json& r : seen)
        if (r["type"] == "simpleCabIrMatch" || r["type"] == "simpleCabIrMatchProgress") {
            EXPECT_EQ(r["requestId"], "second") << r.dump();
        }
    EXPECT_EQ(OfType(seen, "simpleCabIrMatch").size(), 1u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
