/*
 * Drives the tuner through the controller as a page and a host would: requests go in as messages,
 * audio goes in as blocks, and replies and readings are collected from the fake host. Readings are
 * made on a worker thread and reach the host at an editor tick, so the tests alternate blocks,
 * short sleeps and ticks. Tests that wait for a pitch therefore poll against a wall-clock limit
 * instead of counting blocks.
 */
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

class Tuning : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({}); }
    // Returns what the host was sent since it was last emptied, so a reading still waiting there
    // would be mixed in with the reply.
    std::vector<json> Tuner(json message) {
        message["type"] = "tuner";
        Send(message);
        return TakeParsed(host);
    }
    // Plays a sine of `hz` into both inputs, an editor tick after each block, until a
    // detected reading comes whose test holds or `seconds` of wall time passed; that reading.
    json PlayUntil(double hz, double seconds, const std::function<bool(const json&)>& wanted) {
        std::vector<float> left(kBlock), right(kBlock);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        json last;
        while (std::chrono::steady_clock::now() < end) {
            // The sample counter is a member and is not reset between calls, so the sine runs on
            // without a jump from block to block, and from call to call at the same pitch.
            for (int i = 0; i < kBlock; ++i, ++sample)
                left[i] = right[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                                         static_cast<double>(sample) / kRate));
            StereoBlock io{left.data(), right.data()};
            {
                // The guard covers the audio call alone. Its scope closes before the sleep, the
                // tick and the JSON work, which are free to allocate.
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            // The tuner's worker turns each interval into a reading on its own thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            c->OnEditorTick();
            for (const json& m : OfType(host.TakeSent(), "tunerUpdate")) {
                // Every reading is remembered, wanted or not, so that a timeout can report how
                // close the tuner came.
                last = m;
                if (m.value("detected", false) && wanted(m)) return m;
            }
        }
        // This failure does not end the test: the caller gets the last reading, or a null json if
        // none came.
        ADD_FAILURE() << "no such reading; the last was " << last.dump();
        return last;
    }
    std::uint64_t sample = 0;
};

TEST_F(Tuning, RequestsAnswerWithTheSettingsInForce) {
    // The rows share one controller and build on each other, so their order matters. References of
    // 500 and 300 are clamped to 480 and 400, and a request without a value goes back to 440. The
    // 441.5 given to a start is still reported by the later switch requests.
    struct Case {
        json request;
        json reply; // null: no reply at all
    } cases[] = {
        {{{"action", "setReference"}, {"referenceFrequency", 500}},
         {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 480.0}}},
        {{{"action", "setReference"}, {"referenceFrequency", 300}},
         {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 400.0}}},
        {{{"action", "setReference"}}, {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 440.0}}},
        {{{"action", "setReference"}, {"referenceFrequency", 432}},
         {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 432.0}}},
        {{{"action", "setLiveMode"}, {"liveMode", false}}, {{"type", "tunerLiveModeChanged"}, {"liveMode", false}}},
        // A start that names neither keeps both.
        {{{"action", "start"}}, {{"type", "tunerStarted"}, {"referenceFrequency", 432.0}, {"liveMode", false}}},
        {{{"action", "stop"}}, {{"type", "tunerStopped"}}},
        {{{"action", "start"}, {"liveMode", true}, {"referenceFrequency", 441.5}},
         {{"type", "tunerStarted"}, {"referenceFrequency", 441.5}, {"liveMode", true}}},
        // The switch form.
        {{{"enabled", false}}, {{"type", "tunerStopped"}, {"referenceFrequency", 441.5}, {"liveMode", true}}},
        {{{"enabled", true}}, {{"type", "tunerStarted"}, {"referenceFrequency", 441.5}, {"liveMode", true}}},
        {json::object(), nullptr},
        {{{"action", "calibrate"}}, nullptr},
    };
    for (const Case& k : cases) {
        const std::vector<json> replies = Tuner(k.request);
        if (k.reply.is_null()) {
            EXPECT_TRUE(replies.empty()) << k.request.dump();
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << k.request.dump();
        // The whole object is compared, so an extra member fails as well: a stop by action answers
        // with its type alone, while the switch form also carries both settings.
        EXPECT_EQ(replies[0], k.reply) << k.request.dump();
    }
}

TEST_F(Tuning, AnOpenAStringReadsA2AndTheReferenceMovesItsCents) {
    Tuner({{"action", "start"}, {"referenceFrequency", 440}});
    const json a2 = PlayUntil(110.0, 5.0, [](const json& m) { return std::fabs(m["frequency"].get<double>() - 110.0) < 0.5; });
    EXPECT_EQ(a2.value("noteName", ""), "A");
    EXPECT_EQ(a2.value("octave", 0), 2);
    EXPECT_NEAR(a2["centOffset"].get<double>(), 0.0, 5.0);
    // Confidence falls by 0.02 for each cent off the note, so a reading 5 cents out has 0.9.
    EXPECT_NEAR(a2["confidence"].get<double>(), 1.0 - 0.02 * std::fabs(a2["centOffset"].get<double>()), 1e-9);

    // Against A4 = 432 Hz the same string is sharp by 1200 log2(110 / 108) cents.
    const double sharp = 1200.0 * std::log2(110.0 / 108.0);
    Tuner({{"action", "setReference"}, {"referenceFrequency", 432}});
    // Waits on the cents rather than the frequency, which is 110 Hz under either reference. The
    // expected offset is about 31.8 cents, so a reading still made against 440, near 0, cannot be
    // taken for it.
    const json against432 =
        PlayUntil(110.0, 5.0, [&](const json& m) { return std::fabs(m["centOffset"].get<double>() - sharp) < 5.0; });
    EXPECT_EQ(against432.value("noteName", ""), "A");
    EXPECT_EQ(against432.value("octave", 0), 2);

    // A low E string tuned down past the half-way point to D#2 (80.06 Hz at A4 = 440) names
    // the note below: 79.5 Hz is 61.9 cents under E2 (82.41 Hz), 37.8 over D#2.
    Tuner({{"action", "setReference"}, {"referenceFrequency", 440}});
    const json eFlat = PlayUntil(79.5, 5.0, [](const json& m) { return std::fabs(m["frequency"].get<double>() - 79.5) < 0.3; });
    EXPECT_EQ(eFlat.value("noteName", ""), "D#/Eb") << eFlat.dump();
    EXPECT_EQ(eFlat.value("octave", 0), 2);
    // D#2 lies 30 semitones below A4, at 440 * 2^(-30/12) = 77.78 Hz.
    EXPECT_NEAR(eFlat["centOffset"].get<double>(), 1200.0 * std::log2(79.5 / (440.0 * std::exp2(-30.0 / 12.0))), 6.0);

    // Stopped, no reading comes.
    Tuner({{"action", "stop"}});
    // Lets a reading that was under way at the stop arrive and throws it away, so that the check
    // below sees only what came afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->OnEditorTick();
    host.TakeSent();
    std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.1f);
    for (int b = 0; b < 20; ++b) {
        StereoBlock io{left.data(), right.data()};
        c->ProcessBlock(io, io, kBlock);
        c->OnEditorTick();
    }
    // Gives the worker time to publish; checking at once could pass merely because a reading was
    // not ready yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "tunerUpdate").empty());
}

TEST_F(Tuning, ReadingsFasterThanTheTickAreCoalescedToTheLatest) {
    // Publishes straight to the service without audio or a worker, which makes the order certain.
    // The octave serves as a serial number, so 10 identifies the last reading.
    for (int octave = 1; octave <= 10; ++octave) {
        TunerEngine::Result r;
        r.noteName = "E";
        r.octave = octave;
        r.frequencyHz = 41.2 * octave;
        r.hasPitch = true;
        c->Tuner().PublishResult(r);
    }
    c->OnEditorTick();
    const std::vector<json> updates = OfType(host.TakeSent(), "tunerUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].value("octave", 0), 10);
    // The tick above used up the pending reading, so a second one must not send it again.
    c->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "tunerUpdate").empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
