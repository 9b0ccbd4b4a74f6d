// The output mute and the signal path test through the page's road, heard (and measured)
// on the controller's block entry under the allocation guard.

#include <gtest/gtest.h>

#include "controller/services/FrequencyResponseProbe.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Drives the output mute and the signal path test with page messages, then judges them by the
// messages the host was sent and by the level of the blocks played. The tests load a chain of gain
// nodes, send a request, play blocks and collect replies; state and test results are collected
// after an editor tick. Collecting empties the host's queue, so the order of sends and takes
// matters throughout.
class OutputRequests : public GraphEditFixture {
protected:
    // The messages of that type sent since the last call.
    std::vector<json> Take(const std::string& type) {
        std::vector<json> out;
        // TakeSent hands over the whole queue, so messages of other types are discarded here: two
        // calls in a row for different types would lose the second type's messages.
        for (const std::string& text : host.TakeSent()) {
            json m = json::parse(text);
            if (m.value("type", "") == type) out.push_back(std::move(m));
        }
        return out;
    }
    // The first 0.1 s is played and thrown away so that a mute or unmute fade has ended; only the
    // 20 blocks after it are measured.
    double PlayedRms() {
        Play(kRate * 0.1 / kBlock, 0.5f);
        return Rms(Play(20, 0.5f));
    }
};

TEST_F(OutputRequests, MuteSilencesTheOutputRepliesAndShowsInTheState) {
    Load(GainChain({{"g", 0.0}}));
    // The baseline: without it, a chain that passes nothing would satisfy the silence check below.
    ASSERT_GT(PlayedRms(), 0.1);

    Send({{"type", "setOutputMuted"}, {"muted", true}});
    const std::vector<json> replies = Take("outputMutedChanged");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["muted"], true);
    EXPECT_LT(PlayedRms(), 1e-6);
    Send({{"type", "requestState"}});
    controller->OnEditorTick();
    const std::vector<json> states = Take("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["outputMuted"], true);

    Send({{"type", "setOutputMuted"}, {"muted", false}});
    // at(0) throws when no reply came, which fails the test instead of reading past an empty
    // vector.
    EXPECT_EQ(Take("outputMutedChanged").at(0)["muted"], false);
    EXPECT_GT(PlayedRms(), 0.1);
}

TEST_F(OutputRequests, MuteWithoutTheFlagUnmutesAndAFlagOfAnotherKindIsDropped) {
    Load(GainChain({{"g", 0.0}}));
    Send({{"type", "setOutputMuted"}, {"muted", true}});
    // Empties the queue of the first mute's reply, which the check for no reply below would
    // otherwise find.
    host.TakeSent();
    Send({{"type", "setOutputMuted"}, {"muted", "no"}});
    EXPECT_TRUE(Take("outputMutedChanged").empty());
    EXPECT_FALSE(LogLinesContaining("Dropped UI message").empty());
    EXPECT_LT(PlayedRms(), 1e-6) << "a text is no answer: the output stays muted";
    Send({{"type", "setOutputMuted"}});
    EXPECT_EQ(Take("outputMutedChanged").at(0)["muted"], false);
    EXPECT_GT(PlayedRms(), 0.1);
}

// One row: the request as sent, the conditions it runs under and the result expected. The duration
// also decides how many blocks are played, so it must match what the request leads to, defaults
// included.
struct PathTestCase {
    std::string name;
    json request;
    int quietNodes; // gain nodes at -24 dB in the chain
    bool muted;
    double frequency;
    double duration;
    bool passed;
};

// Lets GoogleTest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const PathTestCase& c) { return os << c.name; }

class SignalPathTestRequest : public OutputRequests, public ::testing::WithParamInterface<PathTestCase> {};

TEST_P(SignalPathTestRequest, ReplacesTheInputWithATestToneAndReportsWhatCameOut) {
    const PathTestCase& c = GetParam();
    std::vector<std::pair<std::string, double>> gains = {{"g", 0.0}};
    // Three quiet nodes add up to -72 dB, a gain of about 0.00025, so the tone enters the chain
    // but hardly anything leaves it.
    for (int i = 0; i < c.quietNodes; ++i) gains.emplace_back("q" + std::to_string(i), -24.0);
    Load(GainChain(gains));
    if (c.muted) {
        Send({{"type", "setOutputMuted"}, {"muted", true}});
        Play(4, 0.0f); // the mute fades out over a few milliseconds before the test starts
    }
    // Drops the reply to the mute, so the next check sees only what the request itself sends.
    host.TakeSent();
    Send(c.request);
    EXPECT_TRUE(host.TakeSent().empty()) << "the request has no reply of its own";
    // Silence in: what comes out is the test tone.
    Play(c.duration * kRate / kBlock + 2, 0.0f);
    controller->OnEditorTick();
    const std::vector<json> results = Take("signalPathTestResult");
    ASSERT_EQ(results.size(), 1u);
    const json& r = results[0];
    EXPECT_DOUBLE_EQ(r["frequency"].get<double>(), c.frequency);
    EXPECT_NEAR(r["duration"].get<double>(), c.duration, 1e-9);
    EXPECT_DOUBLE_EQ(r["sampleRate"].get<double>(), kRate);
    // Checked in the failing rows too: the tone did go in, so the failure comes from what came
    // out.
    EXPECT_GT(r["inputRMS"].get<double>(), 0.01);
    EXPECT_EQ(r["passed"], c.passed);
    controller->OnEditorTick();
    EXPECT_TRUE(Take("signalPathTestResult").empty()) << "one result per test";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalPathTestRequest,
    ::testing::Values(
        PathTestCase{"WithoutFieldsA440HzSecond", {{"type", "runSignalPathTest"}}, 0, false, 440.0, 1.0, true},
        PathTestCase{"TheRequestedToneAndLength",
                     {{"type", "runSignalPathTest"}, {"frequency", 1000}, {"duration", 0.25}}, 0, false, 1000.0,
                     0.25, true},
        PathTestCase{"AMutedOutputFails", {{"type", "runSignalPathTest"}, {"duration", 0.1}}, 0, true, 440.0, 0.1,
                     false},
        PathTestCase{"AChainThatSilencesFails", {{"type", "runSignalPathTest"}, {"duration", 0.1}}, 3, false,
                     440.0, 0.1, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutputRequests, SignalPathTestNeedsASampleRateAndRunsOneAtATime) {
    Load(GainChain({{"g", 0.0}}));
    host.sampleRate = 0.0;
    Send({{"type", "runSignalPathTest"}, {"duration", 0.1}});
    // Plays 0.2 s, twice the length asked for, so a test that had started would be over by the
    // tick.
    Play(0.2 * kRate / kBlock, 0.0f);
    controller->OnEditorTick();
    EXPECT_TRUE(Take("signalPathTestResult").empty()) << "no rate, no test";

    host.sampleRate = kRate;
    Send({{"type", "runSignalPathTest"}, {"duration", 0.1}});
    // Differs from the running test in both values: had it taken over, its 5 s would not finish in
    // the 0.2 s played, and a result of its own would say 50 Hz.
    Send({{"type", "runSignalPathTest"}, {"duration", 5.0}, {"frequency", 50}});
    Play(0.2 * kRate / kBlock, 0.0f);
    controller->OnEditorTick();
    const std::vector<json> results = Take("signalPathTestResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_DOUBLE_EQ(results[0]["frequency"].get<double>(), 440.0) << "the second start was refused";
}

// The cabinet models its response; the gain stage has none to report.
TEST_F(OutputRequests, OnlyEffectsWithAResponseModelSayTheyHaveOne) {
    const std::unique_ptr<EffectProcessor> cab = EffectRegistry::Instance().Create("cab_simple");
    const std::unique_ptr<EffectProcessor> gain = EffectRegistry::Instance().Create(kGainTypeKey);
    // Stops the test on an unregistered type before the pointers are dereferenced.
    ASSERT_NE(cab, nullptr);
    ASSERT_NE(gain, nullptr);
    cab->Prepare(kRate, kBlock);
    gain->Prepare(kRate, kBlock);
    EXPECT_TRUE(HasFrequencyResponse(*cab));
    EXPECT_FALSE(HasFrequencyResponse(*gain));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
