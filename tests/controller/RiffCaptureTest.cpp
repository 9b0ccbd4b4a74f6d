/*
 * Drives riff capture from arming to a finished take and checks the replies, the audio kept and
 * the metronome guide. The RiffCapture and RiffGuide tests run a whole controller: a page request
 * makes or ends a take, fed blocks move it through count-in, listening and recording, and a tick
 * delivers the events raised meanwhile. RiffCaptureRequestsFamily instead registers the request
 * handlers on a bare capture service and library, with hooks that record each guide, preview,
 * region and error. One take is held at a time, so tests that loop over cases cancel or replace it
 * before the next case.
 */
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/riffs/RiffCapture.h"
#include "controller/riffs/RiffCaptureRequests.h"
#include "controller/riffs/RiffLibrary.h"
#include "tests/controller/RiffTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// 120 bpm in 4/4 at 48 kHz: a beat is 24000 samples, a bar 96000.
constexpr std::size_t kBar = 96000;

// Matches the whole string against "take-" and a lowercase version 4 UUID: the third group starts
// with 4, the fourth with 8, 9, a or b. The pattern is static, so it is compiled once and not for
// each case.
bool IsTakeId(const std::string& id) {
    static const std::regex pattern("take-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, pattern);
}

using RiffCapture = RiffFixture;

// Arm and start share their settings but not their defaults or limits: 100 bars become 64 when
// armed and stay 100 when started. The estimate is bars times the bar length, so 100 bars of two
// seconds give 200.0, and one 4/4 bar at 300 bpm gives 4 * 9600 / 48000 = 0.8.
TEST_F(RiffCapture, PreparedSettingsFollowTheLimits) {
    // Each case lists just the members it is about; other members of the reply are not compared.
    struct Case {
        const char* name;
        json request;
        json expected; // members of the reply
    } cases[] = {
        {"arm defaults", {{"type", "armRiffCapture"}},
         {{"type", "riffCaptureArmed"}, {"bars", 16}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"tempoBpm", 120.0},
          {"countInBars", 1}, {"metronomeClickEnabled", true}}},
        {"start defaults: one bar, two seconds", {{"type", "startRiffCapture"}},
         {{"type", "riffCaptureStarted"}, {"bars", 1}, {"countInBars", 1}, {"estimatedSeconds", 2.0}}},
        {"arm caps bars at 64", {{"type", "armRiffCapture"}, {"bars", 100}}, {{"bars", 64}}},
        {"start keeps 100 bars", {{"type", "startRiffCapture"}, {"bars", 100}}, {{"bars", 100}, {"estimatedSeconds", 200.0}}},
        {"arm raises 0 bars", {{"type", "armRiffCapture"}, {"bars", 0}}, {{"bars", 1}}},
        {"start raises 0 bars", {{"type", "startRiffCapture"}, {"bars", 0}}, {{"bars", 1}}},
        // 30 bpm: a beat of 96000 samples, a 4/4 bar of eight seconds.
        {"slow tempo clamps to 30", {{"type", "startRiffCapture"}, {"tempoBpm", 10}},
         {{"tempoBpm", 30.0}, {"estimatedSeconds", 8.0}}},
        {"fast tempo clamps to 300", {{"type", "startRiffCapture"}, {"tempoBpm", 500}},
         {{"tempoBpm", 300.0}, {"estimatedSeconds", 0.8}}},
        {"negative count-in becomes 0", {{"type", "armRiffCapture"}, {"countInBars", -2}}, {{"countInBars", 0}}},
        // 2/8: beats of 12000 samples, a bar of 24000.
        {"numerator truncated", {{"type", "startRiffCapture"}, {"timeSigNum", 2.9}, {"timeSigDen", 8}},
         {{"timeSigNum", 2}, {"timeSigDen", 8}, {"estimatedSeconds", 0.5}}},
        {"click off", {{"type", "armRiffCapture"}, {"metronomeClickEnabled", false}}, {{"metronomeClickEnabled", false}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<json> replies = Page(k.request);
        ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
        for (const auto& [key, value] : k.expected.items()) EXPECT_EQ(replies[0].at(key), value) << key;
        EXPECT_TRUE(IsTakeId(replies[0].value("takeId", ""))) << replies[0].dump();
        // The cancel frees the capture for the next case, which would otherwise be refused as
        // already active.
        EXPECT_EQ(Types(Page({{"type", "stopRiffCapture"}, {"canceled", true}})), std::vector<std::string>{"riffCaptureCanceled"});
    }
}

// A started take runs on one sample timeline that begins with the count-in, and its buffers hold
// only what comes after it.
TEST_F(RiffCapture, StartedCaptureSkipsOneCountInBarThenStoresExactlyTheTake) {
    // 4 bars: L = 4 * 4 * 24000 = 384000 after a count-in of C = 96000.
    const std::vector<json> replies = Page({{"type", "startRiffCapture"}, {"bars", 4}, {"countInBars", 1}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_DOUBLE_EQ(replies[0]["estimatedSeconds"].get<double>(), 8.0);
    const std::string takeId = replies[0]["takeId"];

    // Count-in, take and a surplus of 1000 samples: 96000 + 384000 + 1000. The surplus shows that
    // writing ends at the planned length and not with the input.
    const std::vector<float> signal = DistinctSignal(kBar + 4 * kBar + 1000);
    // Feeding the count-in on its own lets the state be read exactly at the border, before the
    // first sample is stored.
    FeedStereo(std::vector<float>(signal.begin(), signal.begin() + kBar));
    ASSERT_TRUE(Take()->capturing);
    // writePos counts the count-in too: it stands at 96000 here while nothing has been stored yet.
    EXPECT_EQ(Take()->writePos, kBar) << "the count-in stores nothing";
    FeedStereo(std::vector<float>(signal.begin() + kBar, signal.end()));

    const std::vector<json> stopped = Only(Tick(), "riffCaptureStopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["takeId"], takeId);
    // Neither the 96000 count-in samples nor the 1000 surplus ones are in the reported 384000.
    EXPECT_EQ(stopped[0]["capturedSamples"], 4 * kBar);
    EXPECT_EQ(stopped[0]["bars"], 4);
    EXPECT_EQ(stopped[0]["hasAudio"], true);
    EXPECT_EQ(stopped[0]["sampleRate"], 48000.0);
    const auto take = Take();
    ASSERT_TRUE(take && take->complete && !take->capturing);
    // The first stored sample is signal[96000], the one right after the count-in; an error of one
    // sample in either direction fails here, because the comparison is exact.
    EXPECT_TRUE(std::equal(take->left.begin(), take->left.end(), signal.begin() + kBar));
    EXPECT_EQ(take->left.size(), 4 * kBar);
    EXPECT_EQ(take->right, take->left);
}

// An armed capture listens on both channels for an absolute level of 0.001 or more. The block in
// which it finds one is recorded from its first sample, and the position of the trigger is
// reported apart from that.
TEST_F(RiffCapture, ArmedCaptureTriggersAtTheThresholdAndKeepsTheWholeBlock) {
    struct Case {
        const char* name;
        float left, right;
        bool mono;
        bool triggers;
    } cases[] = {
        {"left exactly at 0.001", 0.001f, 0.0f, false, true},
        {"right exactly at 0.001", 0.0f, 0.001f, false, true},
        {"negative level", -0.001f, 0.0f, false, true},
        {"just below", 0.000999f, 0.000999f, false, false},
        {"mono input, left alone", 0.001f, 0.0f, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(Types(Page({{"type", "armRiffCapture"}, {"countInBars", 0}})), std::vector<std::string>{"riffCaptureArmed"});
        // With no count-in the first block is still spent counting in: loud, and unheard.
        FeedConstant(1, 500, 1.0f);
        // Still armed after a block at full level, so that block was not listened to.
        EXPECT_TRUE(Take()->armed);
        std::vector<float> left(500, 0.0f), right(500, 0.0f);
        // Half the threshold, ahead of the real trigger at sample 10: an offset of 10 below shows
        // that this sample was passed over, and its value in the take shows that it was kept.
        left[3] = right[3] = 0.0005f;
        left[10] = k.left;
        right[10] = k.right;
        // A null right channel stands for mono input.
        Feed(left, k.mono ? nullptr : &right, 500);
        const std::vector<json> started = Only(Tick(), "riffCaptureStarted");
        const auto take = Take();
        if (!k.triggers) {
            EXPECT_TRUE(started.empty());
            EXPECT_TRUE(take->armed);
            // Only the second block was watched; the one spent on the count-in is not in the
            // counter.
            EXPECT_EQ(take->listenCounter, 500u);
        } else {
            ASSERT_EQ(started.size(), 1u);
            // The offset is the sample's place in the watched input, here index 10 of the first
            // watched block.
            EXPECT_EQ(started[0]["barAlignOffsetSamples"], 10);
            EXPECT_EQ(started[0]["countInBars"], 0);
            EXPECT_EQ(started[0]["bars"], 16);
            EXPECT_EQ(started[0]["takeId"], take->takeId);
            ASSERT_TRUE(take->capturing);
            EXPECT_EQ(take->left[3], 0.0005f) << "the take starts with the block, not the trigger";
            EXPECT_EQ(take->left[10], k.left);
            // With mono input the left channel is stored in both, so the take is stereo either
            // way.
            EXPECT_EQ(take->right[10], k.mono ? k.left : k.right);
            EXPECT_EQ(take->writePos, 500u);
        }
        // Ends the take in whichever state the case left it, armed or capturing, so that the next
        // arm is accepted.
        Page({{"type", "stopRiffCapture"}, {"canceled", true}});
    }
}

// The offset tells how far into a bar the playing began, counted from the end of the count-in. It
// wraps at the bar length, so the wait here is longer than one bar.
TEST_F(RiffCapture, BarAlignmentCountsTheWatchedBlocksAfterTheCountIn) {
    Page({{"type", "armRiffCapture"}, {"countInBars", 1}});
    // 192 blocks of 500 are the 96000-sample count-in; the last one elapses it unwatched.
    FeedConstant(192, 500, 0.5f);
    // The input was at 0.5 throughout the count-in, far above the threshold, and did not trigger.
    EXPECT_TRUE(Take()->armed && Take()->countInElapsed);
    EXPECT_TRUE(Only(Tick(), "riffCaptureStarted").empty());
    FeedConstant(200, 500, 0.0f);
    // 200 silent blocks of 500, which is one bar of 96000 and 4000 samples more.
    EXPECT_EQ(Take()->listenCounter, 100000u);
    std::vector<float> block(500, 0.0f);
    block[10] = 0.2f;
    FeedStereo(block);
    const std::vector<json> started = Only(Tick(), "riffCaptureStarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["barAlignOffsetSamples"], 4010) << "(100000 + 10) mod 96000";
}

// Progress is marked while audio is processed and sent at a tick. Marks that pile up between two
// ticks merge into one event, whose count is the last mark reached, while its peaks also cover
// samples recorded after that mark.
TEST_F(RiffCapture, ProgressAtMostEveryQuarterSecondWithTheLatestCount) {
    // 4 bars: 384000 samples, 1500 per peak bin; a mark needs 12000 more samples.
    Page({{"type", "startRiffCapture"}, {"bars", 4}, {"countInBars", 0}});
    // 384000 samples over 256 bins.
    EXPECT_EQ(Take()->samplesPerPeak, 1500u);
    // 62000 samples: five more marks after the first one at 12000, then 2000 samples beyond the
    // mark at 60000.
    std::vector<float> signal(124 * 500);
    for (std::size_t k = 0; k < signal.size(); ++k) {
        // Each bin has a level of its own, 0.01 times its number plus one, so a peak shows which
        // bin it came from: sample 10500 is in bin 7 and has level 0.08. The sign flips from
        // sample to sample, so a bin's peak must stay the same whichever sign is met.
        const float level = static_cast<float>(0.01 * static_cast<double>(k / 1500 + 1));
        signal[k] = k % 2 == 0 ? level : -level;
    }
    FeedStereo(std::vector<float>(signal.begin(), signal.begin() + 23 * 500));
    EXPECT_TRUE(Only(Tick(), "riffCaptureProgress").empty()) << "11500 samples are not a quarter second";
    FeedStereo(std::vector<float>(signal.begin() + 23 * 500, signal.begin() + 24 * 500));
    std::vector<json> progress = Only(Tick(), "riffCaptureProgress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["capturedSamples"], 12000);
    ASSERT_EQ(progress[0]["waveformPeaks"].size(), 256u);
    // Bin 7 covers samples 10500 to 11999 and has just been filled; bin 8 starts at sample 12000,
    // which has not come yet.
    EXPECT_FLOAT_EQ(progress[0]["waveformPeaks"][7].get<float>(), 0.08f);
    EXPECT_EQ(progress[0]["waveformPeaks"][8], 0.0);

    // Marks at 24000 ... 60000 between two flushes: one event, the latest count.
    FeedStereo(std::vector<float>(signal.begin() + 24 * 500, signal.end()));
    progress = Only(Tick(), "riffCaptureProgress");
    ASSERT_EQ(progress.size(), 1u);
    // The count is the mark at 60000 although 62000 samples were fed; bin 41, which starts at
    // 61500, is filled all the same.
    EXPECT_EQ(progress[0]["capturedSamples"], 60000);
    EXPECT_FLOAT_EQ(progress[0]["waveformPeaks"][41].get<float>(), 0.42f) << "bin 41 holds samples 61500 on";
    EXPECT_EQ(progress[0]["waveformPeaks"][42], 0.0);
    // No mark was passed since the last tick, so nothing is sent again.
    EXPECT_TRUE(Only(Tick(), "riffCaptureProgress").empty());
}

// A take that triggers, passes marks and completes between two ticks still reports all three
// stages in order, each once.
TEST_F(RiffCapture, CompletionSendsStartedProgressStoppedOnce) {
    // 300 bpm, one bar: 4 * 9600 = 38400 samples.
    const std::string takeId = Page({{"type", "armRiffCapture"}, {"countInBars", 0}, {"tempoBpm", 300}, {"bars", 1}})[0]["takeId"];
    // An armed capture spends this block on its count-in of zero bars; the next 77 blocks are
    // 38500 samples, 100 more than the take holds.
    FeedConstant(1, 500, 0.0f);
    FeedConstant(77, 500, 0.25f);
    std::vector<std::string> riffEvents;
    const std::vector<json> replies = Tick();
    // A tick may send other messages too, so only the riff capture ones are put in order here.
    for (const std::string& type : Types(replies))
        if (type.rfind("riffCapture", 0) == 0) riffEvents.push_back(type);
    EXPECT_EQ(riffEvents, (std::vector<std::string>{"riffCaptureStarted", "riffCaptureProgress", "riffCaptureStopped"}));
    const std::vector<json> stopped = Only(replies, "riffCaptureStopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["takeId"], takeId);
    EXPECT_EQ(stopped[0]["bars"], 1);
    EXPECT_EQ(stopped[0]["capturedSamples"], 38400);
    EXPECT_EQ(stopped[0]["hasAudio"], true);
    // 38400 samples make bins of 150, and each was filled with the same level.
    EXPECT_EQ(stopped[0]["waveformPeaks"], json(std::vector<double>(256, 0.25)));
    // After completion the service asks for no more input, and once the events are sent none is
    // left pending.
    EXPECT_FALSE(c->RiffCapture().WantsInput());
    EXPECT_EQ(c->RiffCapture().PendingEventsRuntime(), nullptr);
    EXPECT_TRUE(Only(Tick(), "riffCaptureStopped").empty());

    FeedConstant(4, 500, 0.9f);
    EXPECT_EQ(Take()->left.back(), 0.25f) << "a completed take is not written again";
    // The library state describes the finished take as well, so a page that asks later gets the
    // same id, length and peaks as the stop event gave.
    const std::vector<json> state = Only(Page({{"type", "getRiffLibrary"}}), "riffLibraryState");
    ASSERT_EQ(state.size(), 1u);
    const json& capture = state[0]["capture"];
    EXPECT_EQ(capture["active"], false);
    EXPECT_EQ(capture["complete"], true);
    EXPECT_EQ(capture["takeId"], takeId);
    EXPECT_EQ(capture["capturedSamples"], 38400);
    EXPECT_EQ(capture["tempoBpm"], 300.0);
    EXPECT_EQ(capture["hasAudio"], true);
    EXPECT_EQ(capture["waveformPeaks"].size(), 256u);
    EXPECT_FLOAT_EQ(capture["waveformPeaks"][0].get<float>(), 0.25f);
}

// While a capture runs, the library state mixes two views: the peaks are what has been recorded so
// far, but capturedSamples is the length the take is planned to reach.
TEST_F(RiffCapture, LiveCaptureStateShowsTheLivePeaks) {
    Page({{"type", "startRiffCapture"}, {"bars", 4}, {"countInBars", 0}});
    // A started capture without count-in records from its first block, unlike an armed one, so
    // three blocks are 1500 samples and fill exactly bin 0.
    FeedConstant(3, 500, 0.5f);
    const json capture = Only(Page({{"type", "getRiffLibrary"}}), "riffLibraryState").at(0)["capture"];
    EXPECT_EQ(capture["active"], true);
    EXPECT_EQ(capture["complete"], false);
    EXPECT_EQ(capture["capturedSamples"], 4 * kBar) << "the planned length";
    ASSERT_EQ(capture["waveformPeaks"].size(), 256u);
    EXPECT_EQ(capture["waveformPeaks"][0], 0.5);
    EXPECT_EQ(capture["waveformPeaks"][1], 0.0) << "1500 samples in, bin 1 is still empty";
}

// A stop that comes before the first stored sample answers as stopped, not canceled, but leaves no
// take that could be saved, trimmed or previewed.
TEST_F(RiffCapture, StopDuringTheCountInLeavesNoAudioAndNothingBusy) {
    Page({{"type", "startRiffCapture"}, {"countInBars", 1}});
    // 5000 samples of a 96000-sample count-in.
    FeedConstant(10, 500, 0.5f);
    const std::vector<json> replies = Page({{"type", "stopRiffCapture"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "riffCaptureStopped");
    EXPECT_EQ(replies[0]["capturedSamples"], 0);
    EXPECT_EQ(replies[0]["hasAudio"], false);
    // The bar count is 1 even with no samples.
    EXPECT_EQ(replies[0]["bars"], 1);
    EXPECT_EQ(replies[0]["waveformPeaks"], json::array());
    EXPECT_EQ(Errors(Page({{"type", "saveRiffTake"}}), "Riff Library"), std::vector<std::string>{"No completed take to save"});
    EXPECT_EQ(Errors(Page({{"type", "trimCapturedRiff"}}), "Riff Library"),
              std::vector<std::string>{"No captured take available to trim"});
    EXPECT_EQ(Errors(Page({{"type", "previewCapturedRiff"}}), "Riff preview"),
              std::vector<std::string>{"No captured take available yet"});
    // The stopped capture no longer counts as active, so a new arm is accepted.
    EXPECT_EQ(Types(Page({{"type", "armRiffCapture"}})), std::vector<std::string>{"riffCaptureArmed"});
}

// An early stop keeps what was recorded as a completed take: the buffers shrink from the planned
// 384000 samples to the 150000 written, and the bars are rounded from the real length.
TEST_F(RiffCapture, StopHalfWayKeepsTheRecordedSamplesAndSilencesTheEvents) {
    Page({{"type", "startRiffCapture"}, {"bars", 4}, {"countInBars", 0}});
    const std::vector<float> signal = DistinctSignal(300 * 500);
    FeedStereo(signal);
    const std::vector<json> replies = Page({{"type", "stopRiffCapture"}, {"canceled", false}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "riffCaptureStopped");
    EXPECT_EQ(replies[0]["capturedSamples"], 150000);
    EXPECT_EQ(replies[0]["bars"], 2) << "150000 / 96000 = 1.56";
    EXPECT_EQ(replies[0]["metronomeClickEnabled"], true);
    EXPECT_EQ(replies[0]["waveformPeaks"].size(), 256u);
    EXPECT_EQ(Take()->left, signal);
    // The reply to the request already carries the result, so no stop event may follow from the
    // audio side at the next tick.
    EXPECT_EQ(c->RiffCapture().PendingEventsRuntime(), nullptr);
    FeedConstant(100, 500, 0.3f);
    // A position of 0 means the type begins with "riffCapture"; other messages of the tick are
    // allowed.
    for (const std::string& type : Types(Tick())) EXPECT_NE(type.rfind("riffCapture", 0), 0u) << type;
    // The 50000 samples fed after the stop changed nothing in the take.
    EXPECT_EQ(Take()->left, signal);
}

// An armed capture that has not triggered has nothing to keep, so a stop drops it even when the
// request says canceled false.
TEST_F(RiffCapture, StopWhileArmedIsACancel) {
    const std::string takeId = Page({{"type", "armRiffCapture"}})[0]["takeId"];
    const std::vector<json> replies = Page({{"type", "stopRiffCapture"}, {"canceled", false}});
    ASSERT_EQ(replies.size(), 1u);
    // The whole reply is compared: a cancel carries the type and the id and no capture members.
    EXPECT_EQ(replies[0], (json{{"type", "riffCaptureCanceled"}, {"takeId", takeId}}));
    EXPECT_EQ(Take(), nullptr);
    EXPECT_TRUE(Page({{"type", "stopRiffCapture"}}).empty()) << "nothing to stop, nothing said";
}

// A plain stop on a completed take repeats its result and keeps it, so asking twice does no harm;
// the canceled flag is what removes it.
TEST_F(RiffCapture, StopResendsACompletedTakeAndCancelDropsIt) {
    const json imported = ImportTake({DistinctSignal(1000)});
    const std::vector<json> again = Page({{"type", "stopRiffCapture"}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["type"], "riffCaptureStopped");
    EXPECT_EQ(again[0]["takeId"], imported["takeId"]);
    EXPECT_EQ(again[0]["capturedSamples"], 1000);
    EXPECT_EQ(Page({{"type", "stopRiffCapture"}, {"canceled", true}}),
              (std::vector<json>{{{"type", "riffCaptureCanceled"}, {"takeId", imported["takeId"]}}}));
    EXPECT_EQ(Take(), nullptr);
}

// A new capture is refused while another one is armed or recording, when it would need too much
// memory, and when the device has no sample rate. A refusal leaves the held take as it was, or
// none if there was none.
TEST_F(RiffCapture, BusyAndMissingRateAreRefused) {
    const std::vector<std::string> busy{"Capture or arm is already active"};
    Page({{"type", "armRiffCapture"}});
    const std::string armedId = Take()->takeId;
    EXPECT_EQ(Errors(Page({{"type", "armRiffCapture"}}), "Riff Capture"), busy);
    EXPECT_EQ(Errors(Page({{"type", "startRiffCapture"}}), "Riff Capture"), busy);
    // The same id as before both refusals: neither request replaced the armed take.
    EXPECT_EQ(Take()->takeId, armedId);
    Page({{"type", "stopRiffCapture"}, {"canceled", true}});

    Page({{"type", "startRiffCapture"}, {"countInBars", 0}});
    // Two blocks into a start without count-in, so the refusal below comes while recording and not
    // while armed.
    FeedConstant(2, 500, 0.1f);
    EXPECT_EQ(Errors(Page({{"type", "armRiffCapture"}}), "Riff Capture"), busy);
    Page({{"type", "stopRiffCapture"}, {"canceled", true}});

    // A completed take does not block: the new capture replaces it.
    const std::string importedId = ImportTake({DistinctSignal(1000)})["takeId"];
    EXPECT_EQ(Types(Page({{"type", "armRiffCapture"}})), std::vector<std::string>{"riffCaptureArmed"});
    EXPECT_NE(Take()->takeId, importedId);
    Page({{"type", "stopRiffCapture"}, {"canceled", true}});

    // 1000 bars of 8 s: far past what a capture holds in memory.
    EXPECT_EQ(Errors(Page({{"type", "startRiffCapture"}, {"bars", 1000}, {"tempoBpm", 30}}), "Riff Capture").size(), 1u);
    // The size is checked before a take is put in place, so nothing half made is left behind.
    EXPECT_EQ(Take(), nullptr);

    // The rate is changed under a running controller; the next request has to see the new value.
    host.sampleRate = 0.0;
    EXPECT_EQ(Errors(Page({{"type", "armRiffCapture"}}), "Riff Capture"),
              std::vector<std::string>{"Audio device sample rate is unavailable"});
    EXPECT_EQ(Take(), nullptr);
}

// An import without a bar count gets one from its length: 8 seconds are four bars of 2 s at 120
// bpm and two bars of 4 s at 60 bpm. A count that is sent wins over the estimate, but is raised to
// at least 1.
TEST_F(RiffCapture, ImportMakesAMonoFileBothChannelsClampedWithEstimatedBars) {
    // Eight seconds at 48 kHz.
    std::vector<float> samples(384000, 0.1f);
    // Float files can hold samples beyond full scale; these two must come out as 1 and -1.
    samples[1] = 1.5f;
    samples[2] = -2.0f;
    struct Case {
        const char* name;
        json members;
        int bars;
    } cases[] = {
        {"estimated at 120 bpm in 4/4", json::object(), 4},
        {"estimated at 60 bpm", {{"tempoBpm", 60}}, 2},
        {"as sent", {{"bars", 3}}, 3},
        {"at least one", {{"bars", -5}}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // No cancel is needed between the cases, since an import replaces the take before it.
        const json reply = ImportTake({samples}, 48000, k.members);
        EXPECT_EQ(reply["bars"], k.bars);
        EXPECT_EQ(reply["source"], "import");
        EXPECT_EQ(reply["capturedSamples"], 384000);
        EXPECT_EQ(reply["sampleRate"], 48000.0);
        EXPECT_EQ(reply["hasAudio"], true);
        EXPECT_EQ(reply["patternType"], "click");
        // The member is left out, not sent empty, when the import names no pattern.
        EXPECT_FALSE(reply.contains("patternId"));
        const auto take = Take();
        ASSERT_TRUE(take && take->complete);
        EXPECT_EQ(take->takeId, reply["takeId"]);
        EXPECT_EQ(take->left[0], 0.1f);
        EXPECT_EQ(take->left[1], 1.0f);
        EXPECT_EQ(take->left[2], -1.0f);
        EXPECT_EQ(take->right, take->left);
        EXPECT_EQ(take->bitsPerSample, 32);
    }
}

// Unlike arm and start, an import is not refused while a capture is running: it takes its place,
// and the service stops asking for input.
TEST_F(RiffCapture, ImportReplacesACaptureInProgress) {
    Page({{"type", "startRiffCapture"}, {"countInBars", 0}});
    ImportTake({DistinctSignal(1000), DistinctSignal(1000, 2)}, 44100, {{"patternId", "p7"}});
    const auto take = Take();
    ASSERT_TRUE(take->complete && !take->capturing);
    // The take keeps the rate of the file, not the 48000 of the device, and the samples are not
    // resampled: the right channel equals the source exactly.
    EXPECT_EQ(take->sampleRate, 44100.0);
    EXPECT_EQ(take->right, DistinctSignal(1000, 2));
    EXPECT_FALSE(c->RiffCapture().WantsInput());
}

// Each refusal has its own text, and the take held before the failed import stays.
TEST_F(RiffCapture, ImportRefusesDataItCannotUse) {
    struct Case {
        const char* name;
        json members;
        std::string detail;
    } cases[] = {
        {"no data", json::object(), "Dropped audio data is missing"},
        {"empty data", {{"data", ""}}, "Dropped audio data is missing"},
        {"not base64", {{"data", "@@@@"}}, "Failed to decode dropped audio data"},
        {"not audio", {{"data", Base64Of("hello, this is no audio file")}}, "Unsupported audio format (expected WAV, AIFF, or MP3)"},
        {"past the size limit", {{"data", std::string(kMaxDroppedRiffBase64Bytes + 4, 'A')}},
         "Dropped audio file is too large (at most 48 MB)"},
    };
    const std::string held = ImportTake({DistinctSignal(100)})["takeId"];
    // The loop variable is not const because the message type is added to the case's members. The
    // last case is four characters past the size limit and has to be refused for its length.
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.members["type"] = "importRiffWav";
        c->DispatchUiMessage(k.members);
        EXPECT_EQ(Errors(TakeParsed(host), "Riff Library"), std::vector<std::string>{k.detail});
        EXPECT_EQ(Take()->takeId, held);
    }
}

// The start and end ratios are turned into sample positions and at least one sample is kept. An
// end of 0.2505 over 1000 samples is 250.5, rounded up to 251, so a start at 100 keeps 151. A
// start at 1 is moved back to sample 999, and an end before the start leaves the one sample at the
// start.
TEST_F(RiffCapture, TrimKeepsTheMarkedRange) {
    const std::vector<float> samples = DistinctSignal(1000);
    struct Case {
        const char* name;
        json members;
        std::size_t start, kept;
    } cases[] = {
        {"a quarter to a half", {{"startRatio", 0.25}, {"endRatio", 0.5}}, 250, 250},
        {"both at the end: the last sample", {{"startRatio", 1}, {"endRatio", 1}}, 999, 1},
        {"markers the wrong way round", {{"startRatio", 0.5}, {"endRatio", 0.2}}, 500, 1},
        {"defaults keep everything", json::object(), 0, 1000},
        {"ratios clamped", {{"startRatio", -1}, {"endRatio", 2}}, 0, 1000},
        {"end rounds up", {{"startRatio", 0.1}, {"endRatio", 0.2505}}, 100, 151},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Trimming shortens the held take itself, so each case imports all 1000 samples again.
        const json imported = ImportTake({samples}, 48000, {{"bars", 2}, {"patternId", "groove"}});
        k.members["type"] = "trimCapturedRiff";
        const std::vector<json> replies = Page(k.members);
        ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
        EXPECT_EQ(replies[0]["type"], "riffCaptureStopped");
        EXPECT_EQ(replies[0]["source"], "trim");
        EXPECT_EQ(replies[0]["capturedSamples"], k.kept);
        // The trimmed take keeps its id; only its source now reads "trim".
        EXPECT_EQ(replies[0]["takeId"], imported["takeId"]);
        EXPECT_EQ(replies[0]["bars"], 2) << "the bar count is not recomputed";
        EXPECT_EQ(replies[0]["patternId"], "groove");
        const auto take = Take();
        EXPECT_EQ(take->left, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(k.start),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(k.start + k.kept)));
        // The end position moves with the trim: it is counted from the new first sample.
        EXPECT_EQ(take->endPos, k.kept);
    }
}

// A member of the wrong type drops the whole message: no reply, no error for the page, just one
// log line. Null counts as a wrong type and not as an absent member, and good audio beside a bad
// bar count is not imported.
TEST_F(RiffCapture, WrongMemberTypesAreDroppedAndChangeNothing) {
    struct Case {
        const char* type;
        json members;
    } cases[] = {
        {"armRiffCapture", {{"bars", "4"}}},
        {"startRiffCapture", {{"tempoBpm", true}}},
        {"stopRiffCapture", {{"canceled", 1}}},
        {"importRiffWav", {{"data", 5}}},
        {"importRiffWav", {{"data", Base64Of(FloatWav({DistinctSignal(10)}, 48000))}, {"bars", "2"}}},
        {"trimCapturedRiff", {{"startRatio", "0"}}},
        {"previewCapturedRiff", {{"repeat", "yes"}}},
        {"previewRiffTake", {{"takeId", 7}}},
        {"setRiffPreviewRegion", {{"endRatio", nullptr}}},
    };
    const std::vector<float> samples = DistinctSignal(1000);
    ImportTake({samples});
    // The held take is compared as an object below, so replacing it with an equal copy would fail
    // as well.
    const auto held = Take();
    for (Case& k : cases) {
        SCOPED_TRACE(k.type);
        // Cleared for each case, because the types repeat and the log is expected to hold exactly
        // one line.
        ClearSessionLog();
        k.members["type"] = k.type;
        EXPECT_TRUE(Page(k.members).empty());
        EXPECT_EQ(LogLinesContaining(std::string("Dropped UI message type=") + k.type + ":").size(), 1u);
        EXPECT_EQ(Take(), held);
        // The same object could still have been changed in place, so its samples are compared too.
        EXPECT_EQ(held->left, samples);
    }
}

// The preview is heard through the input path: with silence fed in, what arrives at the input is
// the clip alone, beginning at the start ratio: 0.25 of 96000 is sample 24000.
TEST_F(RiffCapture, CapturedTakePreviewPlaysItsRegionIntoTheInput) {
    // 96000 samples at 48 kHz are two seconds: ratios 0.25 and 0.75 play 0.5 s to 1.5 s.
    const std::vector<float> samples = DistinctSignal(96000);
    const std::string takeId = ImportTake({samples})["takeId"];
    const std::vector<json> replies =
        Page({{"type", "previewCapturedRiff"}, {"startRatio", 0.25}, {"endRatio", 0.75}, {"repeat", true}});
    const std::vector<json> started = Only(replies, "previewStarted");
    ASSERT_EQ(started.size(), 1u) << json(replies).dump();
    EXPECT_EQ(started[0]["id"], takeId);
    EXPECT_EQ(started[0]["title"], "Captured Riff");
    // A silent mono block, long enough to read 512 samples of the clip.
    Feed(std::vector<float>(512, 0.0f), nullptr, 512);
    ASSERT_EQ(lastInput.size(), 512u);
    // The clip went through a 16-bit WAV: within one step of it.
    for (std::size_t i = 0; i < 512; ++i) ASSERT_NEAR(lastInput[i], samples[24000 + i], 1.0 / 16384.0) << i;
}

// The standalone program, where the metronome guide sounds.
class RiffGuide : public RiffFixture {
protected:
    // The host members are set first, so that the controller starts with them.
    void SetUp() override {
        host.standalone = true;
        host.resourceRoot = Root() / "resources";
        StartController({.emptyMixer = true});
    }
};

// The guide runs from the arm or start request through the whole take. It ends in the very block
// that completes the take, with no tick or request in between, or else with the stop request.
TEST_F(RiffGuide, ACaptureClicksItsGuideUntilTheTakeIsComplete) {
    Page({{"type", "armRiffCapture"}, {"countInBars", 0}, {"tempoBpm", 300}, {"bars", 1}});
    EXPECT_TRUE(c->Metronome().CountInActive());
    // Not tied: ending a preview must not silence the click of a recording.
    EXPECT_FALSE(c->Metronome().CountInTiedToPreview());
    FeedConstant(1, 500, 0.0f);
    FeedConstant(76, 500, 0.25f);
    EXPECT_TRUE(c->Metronome().CountInActive()) << "38000 of 38400 samples";
    // 38500 samples after the count-in block, past the 38400 of the take.
    FeedConstant(1, 500, 0.25f);
    EXPECT_TRUE(Take()->complete);
    EXPECT_FALSE(c->Metronome().CountInActive()) << "the block that completes the take ends the guide";

    // The completed take gives way to a new capture, and the stop comes during its count-in, so a
    // stop that leaves no audio ends the guide too.
    Page({{"type", "startRiffCapture"}});
    EXPECT_TRUE(c->Metronome().CountInActive());
    Page({{"type", "stopRiffCapture"}});
    EXPECT_FALSE(c->Metronome().CountInActive());
}

// One guide serves both uses, and the tied flag says whose it is. A preview with guidance starts a
// tied one, a capture takes over with an untied one, and a preview without guidance stops a tied
// guide only.
TEST_F(RiffGuide, PreviewsTieTheirGuideAndLeaveACapturesGuideAlone) {
    ImportTake({DistinctSignal(4800)});
    const std::string riffTake = Take()->takeId;
    // The saved take keeps the id it had while held, which is why the previews below can ask for
    // it by that id.
    const std::string riffId = Only(Page({{"type", "saveRiffTake"}}), "riffSaved").at(0)["riffId"];
    ASSERT_FALSE(riffId.empty());
    Page({{"type", "previewRiffTake"}, {"takeId", riffTake}});
    EXPECT_TRUE(c->Metronome().CountInActive());
    EXPECT_TRUE(c->Metronome().CountInTiedToPreview());

    Page({{"type", "startRiffCapture"}, {"bars", 2}});
    EXPECT_FALSE(c->Metronome().CountInTiedToPreview()) << "the capture's own guide";
    Page({{"type", "previewRiffTake"}, {"takeId", riffTake}, {"enableGuidance", false}});
    EXPECT_TRUE(c->Metronome().CountInActive()) << "a preview without guidance keeps the capture's guide";
    EXPECT_FALSE(c->Metronome().CountInTiedToPreview());
    Page({{"type", "stopRiffCapture"}, {"canceled", true}});
}

// The capture requests with recording hooks in place of the metronome and the preview.
class RiffCaptureRequestsFamily : public ::testing::Test {
protected:
    // Wires the service, the library and the request context to the members below. The store is
    // opened before the library is made, and the context points into objects the fixture owns.
    // Guides asked for by the service and by the handlers land in the same lists, so a test sees
    // the sum of both.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.TryOpen(temp.path() / "store.db", error)) << error;
        RiffCaptureService::Environment env;
        env.engineLock = &lock;
        env.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        env.startGuide = [this](const CountInRequest& r, bool enable, bool tied) {
            guides.push_back({r, enable, tied});
        };
        env.cancelGuide = [this](bool onlyIfTied) { cancels.push_back(onlyIfTied); };
        // The audio thread's cancel is a plain function with a context pointer; here it only
        // raises a counter, which needs no allocation and no lock.
        env.cancelGuideOnAudioThread = [](void* self) noexcept { ++static_cast<RiffCaptureRequestsFamily*>(self)->audioCancels; };
        env.guideContext = this;
        capture = std::make_unique<RiffCaptureService>(std::move(env));
        RiffLibrary::Environment libraryEnv;
        libraryEnv.store = [this]() -> storage::JsonStore& { return store; };
        libraryEnv.settings = [this]() -> const json& { return settings; };
        libraryEnv.dataRoot = [this] { return temp.path(); };
        libraryEnv.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        // The pointer is followed when the library asks, not when the hook is made.
        libraryEnv.captureState = [this] { return capture->CaptureStateJson(); };
        library = std::make_unique<RiffLibrary>(std::move(libraryEnv));

        context.capture = capture.get();
        context.library = library.get();
        context.engineLock = &lock;
        context.deviceSampleRate = [] { return 48000.0; };
        // 90 differs from the default of 120, so a tempo taken from the metronome would show in a
        // test.
        context.metronomeBpm = [] { return 90.0; };
        context.metronomeBeatPattern = [] { return std::string("HLML"); };
        context.activePreset = [] { return std::pair<std::string, std::string>("p-1", "Crunch"); };
        context.startGuide = [this](const CountInRequest& r, bool enable, bool tied) {
            guides.push_back({r, enable, tied});
        };
        context.cancelGuide = [this](bool onlyIfTied) { cancels.push_back(onlyIfTied); };
        context.hasPreview = [this] { return previewAvailable; };
        context.startPreview = [this](const json& payload) { previews.push_back(payload); };
        context.setPreviewRegion = [this](double s, double e, bool l) { regions.push_back({s, e, l}); };
        context.postError = [this](const std::string& m, const std::string& d) {
            sent.push_back({{"type", "error"}, {"message", m}, {"detail", d}});
        };
        context.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        ASSERT_TRUE(RegisterRiffCaptureRequests(registry, context));
    }
    // Adds the type and hands the message to the registered handler. A message given as {} starts
    // as null and becomes an object when the type is set. The assertion ends only this helper, not
    // the test that calls it.
    void Dispatch(json message, const char* type) {
        message["type"] = type;
        ASSERT_TRUE(registry.TryDispatch(type, message));
    }
    // Puts a completed take in place without feeding audio. The two channels get different
    // signals; 96000 frames are two seconds at its 48 kHz.
    void HoldTake(std::size_t frames, RiffCaptureSettings settings = {}) {
        capture->InstallCompletedTake(
            MakeCompletedRiffTake("take-held", settings, DistinctSignal(frames), DistinctSignal(frames, 3), 48000.0, 16));
    }
    // One stored riff "Blues" whose take "take-x" is the file `bytes` (absent when null).
    void StoreTake(const json& extra, const std::string* bytes) {
        // The record names this path whether or not the file is written. A null pointer writes
        // nothing but does not remove a file left by an earlier call, so a caller that needs it
        // gone removes it first.
        const std::filesystem::path file = temp.path() / "take-x.wav";
        if (bytes != nullptr) std::ofstream(file, std::ios::binary) << *bytes;
        json take = {{"id", "take-x"}, {"filePath", RiffPathText(file)}};
        // Members in extra override the id and path set above.
        take.update(extra);
        ASSERT_TRUE(store.PutJson("document", "riff-library",
                                  {{"riffs", {{{"id", "riff-1"}, {"title", "Blues"}, {"takes", {take}}}}}}));
        // The document was written straight to the store, so the library has to read it again to
        // know the take.
        library->Reload();
    }

    // One request to start a guide, as the hook received it.
    struct Guide {
        CountInRequest request;
        bool enable, tied;
    };
    // A region as the preview hook gets it, in seconds and no longer as ratios.
    struct Region {
        double start, end;
        bool looping;
    };
    // Members are destroyed in reverse order: the context, registry, library and service go before
    // the lock and the store they refer to, and the store before the folder that holds its file.
    TempFolder temp;
    storage::JsonStore store;
    json settings = json::object();
    std::mutex lock;
    std::unique_ptr<RiffCaptureService> capture;
    std::unique_ptr<RiffLibrary> library;
    MessageHandlerRegistry registry;
    RiffCaptureRequestContext context;
    // Read at each request, so a test can take the preview away after the setup.
    bool previewAvailable = true;
    int audioCancels = 0;
    std::vector<json> sent, previews;
    std::vector<Guide> guides;
    // The onlyIfTied flag of each cancel: true spares the guide of a capture, false ends any
    // guide.
    std::vector<bool> cancels;
    std::vector<Region> regions;
};

TEST_F(RiffCaptureRequestsFamily, CapturedTakePreviewSendsItsWavRegionAndATiedGuide) {
    RiffCaptureSettings settings;
    settings.tempoBpm = 100.0;
    settings.timeSigNum = 3;
    settings.timeSigDen = 8;
    settings.beatPattern = "HLM";
    settings.patternType = "kit3";
    settings.metronomeClickEnabled = false;
    HoldTake(96000, settings);
    Dispatch({{"startRatio", 0.25}, {"endRatio", 0.75}, {"repeat", true}}, "previewCapturedRiff");
    ASSERT_EQ(previews.size(), 1u);
    const json& payload = previews[0];
    EXPECT_EQ(payload["region"], (json{{"startSec", 0.5}, {"endSec", 1.5}, {"looping", true}}));
    EXPECT_EQ(payload["audio"]["id"], "take-held");
    EXPECT_EQ(payload["audio"]["title"], "Captured Riff");
    EXPECT_EQ(payload["audio"]["contentType"], "audio/wav");
    const ByteBuffer wav = Base64Decode(payload["audio"]["data"].get<std::string>());
    // The full 96000 frames, not just the marked half: 44 + 384000 bytes.
    ASSERT_EQ(wav.size(), 44u + 96000u * 4u) << "16-bit stereo";
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    ASSERT_EQ(guides.size(), 1u);
    EXPECT_TRUE(guides[0].tied);
    // The guide is still requested, but with its click switched off.
    EXPECT_FALSE(guides[0].enable) << "the take was made without the click";
    EXPECT_EQ(guides[0].request.bpm, 100.0);
    EXPECT_EQ(guides[0].request.timeSigNum, 3);
    EXPECT_EQ(guides[0].request.timeSigDen, 8);
    EXPECT_EQ(guides[0].request.beatPattern, "HLM");
    EXPECT_EQ(guides[0].request.kitId, "kit3");
    EXPECT_TRUE(sent.empty());
}

// Without a preview service the handlers leave before they touch the guide, so no click runs
// beside a preview that never starts.
TEST_F(RiffCaptureRequestsFamily, PreviewsWithoutAPreviewServiceDoNothing) {
    previewAvailable = false;
    HoldTake(96000);
    Dispatch({}, "previewCapturedRiff");
    Dispatch({{"startRatio", 0.5}}, "setRiffPreviewRegion");
    EXPECT_TRUE(previews.empty());
    EXPECT_TRUE(guides.empty());
    EXPECT_TRUE(regions.empty());
}

// Ratios mean nothing without a length, so a region request with no held take is dropped without
// an error. With the two-second take, 0.25 becomes 0.5 s.
TEST_F(RiffCaptureRequestsFamily, RegionFollowsTheHeldTakeAndNothingWithout) {
    Dispatch({{"startRatio", 0.25}, {"endRatio", 0.75}}, "setRiffPreviewRegion");
    EXPECT_TRUE(regions.empty());
    HoldTake(96000);
    Dispatch({{"startRatio", 0.25}, {"endRatio", 0.75}, {"repeat", true}}, "setRiffPreviewRegion");
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_DOUBLE_EQ(regions[0].start, 0.5);
    EXPECT_DOUBLE_EQ(regions[0].end, 1.5);
    EXPECT_TRUE(regions[0].looping);
    EXPECT_TRUE(sent.empty());
}

// A saved take is played from its file, from the start and looping, with the tempo and meter
// stored in its record. Guidance is on unless the request turns it off.
TEST_F(RiffCaptureRequestsFamily, SavedTakePreviewLoopsTheFileAndGuidesOnRequest) {
    const std::string bytes = Pcm16Wav({{100, -100, 200}}, 48000);
    StoreTake({{"tempoBpm", 140}, {"timeSigNum", 6}, {"timeSigDen", 8}, {"patternType", "drum"}}, &bytes);
    Dispatch({{"takeId", "take-x"}}, "previewRiffTake");
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0]["region"], (json{{"startSec", 0.0}, {"endSec", 0.0}, {"looping", true}}));
    EXPECT_EQ(previews[0]["audio"]["title"], "Blues");
    EXPECT_EQ(previews[0]["audio"]["id"], "take-x");
    EXPECT_EQ(previews[0]["audio"]["data"], Base64Of(bytes)) << "the file goes as it is";
    // One guide so far; the second preview below must not add another.
    ASSERT_EQ(guides.size(), 1u);
    EXPECT_TRUE(guides[0].tied && guides[0].enable);
    EXPECT_EQ(guides[0].request.bpm, 140.0);
    EXPECT_EQ(guides[0].request.timeSigNum, 6);
    EXPECT_EQ(guides[0].request.beatPattern, "HLML") << "the metronome's pattern when the take has none";
    EXPECT_EQ(guides[0].request.kitId, "") << "\"drum\" is the metronome's own click";

    // Without guidance only a preview's guide is stopped: a capture's keeps clicking.
    Dispatch({{"takeId", "take-x"}, {"enableGuidance", false}}, "previewRiffTake");
    EXPECT_EQ(previews.size(), 2u);
    EXPECT_EQ(guides.size(), 1u);
    EXPECT_EQ(cancels, std::vector<bool>{true});
    EXPECT_TRUE(sent.empty());
}

// The checks run in order: the id, the record, the file, its size. The first two cases have a file
// on disk and are still refused for the earlier reason.
TEST_F(RiffCaptureRequestsFamily, SavedTakePreviewRefusals) {
    const std::string empty;
    struct Case {
        const char* name;
        json request;
        const std::string* file; // null: no file on disk
        std::string detail;
    } cases[] = {
        {"no take id", json::object(), &empty, "Missing takeId"},
        {"unknown take", {{"takeId", "take-y"}}, &empty, "Take not found"},
        {"file gone", {{"takeId", "take-x"}}, nullptr, "Take WAV file is missing"},
        {"empty file", {{"takeId", "take-x"}}, &empty, "Take WAV file is empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The file of the case before would otherwise make the "file gone" case find one.
        std::filesystem::remove(temp.path() / "take-x.wav");
        StoreTake(json::object(), k.file);
        sent.clear();
        Dispatch(k.request, "previewRiffTake");
        // Exactly one error, and nothing else sent.
        EXPECT_EQ(sent, (std::vector<json>{{{"type", "error"}, {"message", "Riff preview"}, {"detail", k.detail}}}));
        EXPECT_TRUE(previews.empty());
    }
}

// The read gives back an error text, the record and the bytes; the title is that of the riff,
// since the take's own record has none here.
TEST_F(RiffCaptureRequestsFamily, TakeByIdCarriesTheRecordWithItsRiffTitleAndTheBytes) {
    // The length is given because the text holds a zero byte: without it the string would end
    // after "RIFF", at 4 bytes instead of 7.
    const std::string bytes("RIFF\0\x01\xff", 7);
    StoreTake({{"tempoBpm", 100}}, &bytes);
    RiffTakeRead read = ReadRiffTakeById(*library, "take-x", "Missing takeId");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.take["title"], "Blues");
    EXPECT_EQ(read.take["tempoBpm"], 100);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), bytes);

    std::filesystem::remove(temp.path() / "take-x.wav");
    read = ReadRiffTakeById(*library, "take-x", "Missing takeId");
    EXPECT_EQ(read.error, "Take WAV file is missing");
    EXPECT_EQ(read.take["id"], "take-x") << "a take found keeps its record when its file fails";
    EXPECT_TRUE(read.bytes.empty());

    // An empty id is refused with the text the caller passed in; if that text is empty too, the
    // lookup runs and fails with its own.
    read = ReadRiffTakeById(*library, "", "Missing takeId");
    EXPECT_EQ(read.error, "Missing takeId");
    EXPECT_TRUE(read.take.is_null());
    EXPECT_EQ(ReadRiffTakeById(*library, "", "").error, "Take not found") << "no text: the empty id is looked up";
}

// Follows one capture from request to completion by hand: the guide starts untied, the take gets
// the active preset, and the last block ends the guide through the audio thread's hook, not
// through the one for requests.
TEST_F(RiffCaptureRequestsFamily, CaptureStartsAnUntiedGuideAndEndsItOnTheAudioThread) {
    Dispatch({{"countInBars", 0}, {"tempoBpm", 300}, {"bars", 1}, {"patternType", "kit2"}}, "startRiffCapture");
    ASSERT_EQ(guides.size(), 1u);
    EXPECT_FALSE(guides[0].tied);
    EXPECT_TRUE(guides[0].enable);
    EXPECT_EQ(guides[0].request.kitId, "kit2");
    EXPECT_EQ(guides[0].request.beatPattern, "HLML");
    // Kept from here on, so the take can be looked at after the loop whatever the service holds by
    // then.
    const auto take = capture->Current();
    EXPECT_EQ(take->settings.presetId, "p-1");
    EXPECT_EQ(take->settings.presetName, "Crunch");
    // 38400 samples in blocks of 512; the 75th block completes the take.
    std::vector<float> block(512, 0.1f);
    // 75 * 512 is exactly 38400. Each block is processed as the audio thread would do it: under
    // the engine lock, and only while input is wanted. The block is made before the loop, outside
    // the allocation guard.
    for (int b = 0; b < 75; ++b) {
        std::lock_guard<std::mutex> held(lock);
        AllocationGuard guard;
        if (capture->WantsInput()) capture->ProcessRiffCapture(block.data(), nullptr, 512);
    }
    EXPECT_TRUE(take->complete);
    // Once for the whole take, although 75 blocks went through.
    EXPECT_EQ(audioCancels, 1);
    EXPECT_TRUE(cancels.empty());

    Dispatch({}, "armRiffCapture");
    Dispatch({{"canceled", true}}, "stopRiffCapture");
    // A single entry: arming added no cancel, and the stop passed false, so the untied guide of
    // the capture ends too.
    EXPECT_EQ(cancels, std::vector<bool>{false}) << "a cancel ends any guide";
}

// Work done on a take read earlier may be stored only if that very take is still held. Identity is
// by address, so the second take makes the first one stale, and the refused call leaves its 200
// samples in place.
TEST_F(RiffCaptureRequestsFamily, ReplacementOnlyWhileTheReadTakeIsStillHeld) {
    HoldTake(100);
    // Holding on to the first take keeps its address in use, so the second cannot be mistaken for
    // it.
    const auto read = capture->Current();
    HoldTake(200);
    EXPECT_FALSE(capture->ReplaceIfCurrent(read.get(), nullptr));
    EXPECT_EQ(capture->Current()->left.size(), 200u);
    // Replacing the current take with null is how it is dropped.
    EXPECT_TRUE(capture->ReplaceIfCurrent(capture->Current().get(), nullptr));
    EXPECT_EQ(capture->Current(), nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
