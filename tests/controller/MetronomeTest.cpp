#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "controller/services/MetronomeEngine.h"
#include "storage/FileUtilities.h"
#include "platform/Log.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceLoadSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using controller_detail::DefaultBeatPattern;
using controller_detail::NormalizeBeatPattern;
using controller_detail::NormalizeGrouping;

TEST(MetronomePatterns, LettersGroupingsAndDefaults) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {DefaultBeatPattern(4, 4, ""), "HLLL"},
        {DefaultBeatPattern(6, 8, ""), "HLLMLL"},          // compound metre: groups of three
        {DefaultBeatPattern(7, 8, "2+2+3"), "HLMLMLL"},
        {DefaultBeatPattern(7, 8, "3+3"), "HLLLLLL"},       // the grouping does not add up
        {NormalizeBeatPattern("hxm", 3, 4, ""), "HMH"},     // x dropped, the rest repeats
        {NormalizeBeatPattern("-.s", 3, 4, ""), "SSS"},
        {NormalizeBeatPattern("HLLLHL", 4, 4, ""), "HLLL"}, // a long pattern is cut
        {NormalizeBeatPattern("??", 4, 4, ""), "HLLL"},     // nothing usable: the default
        {NormalizeGrouping("2 2 3", 7), "2+2+3"},
        {NormalizeGrouping("3+3", 7), ""},
        {NormalizeGrouping("2+0+5", 7), ""},
        {NormalizeGrouping("2+x+5", 7), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A 16-bit WAV of the given frames (one vector per channel, equal lengths) at `rate`.
std::string Wav(const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
    const auto count = static_cast<std::uint16_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    std::string s = WavHeader(1, count, rate, 16, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& c : channels) Put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c[i] * 32767.0f))));
    return s;
}

class Metronome : public StartedControllerFixture<> {
protected:
    void SetUp() override {
        host.standalone = true;
        host.resourceRoot = Root() / "resources";
        StartController({.emptyMixer = true});
    }
    // `frames` samples of the metronome alone (the mixer plays silence), in blocks of `block`.
    std::vector<float> Render(int frames, int block, std::vector<float>* rightOut = nullptr) {
        std::vector<float> left, right;
        std::vector<float> l(static_cast<std::size_t>(block)), r(static_cast<std::size_t>(block));
        for (int done = 0; done < frames; done += block) {
            const int n = std::min(block, frames - done);
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            StereoBlock io{l.data(), r.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(io, io, n));
            }
            left.insert(left.end(), l.begin(), l.begin() + n);
            right.insert(right.end(), r.begin(), r.begin() + n);
        }
        if (rightOut != nullptr) *rightOut = std::move(right);
        return left;
    }
    // Samples where a synthesised click starts: its first value is sin(0) = 0, so a start is
    // the sample before a non-zero one that follows silence.
    static std::vector<int> Onsets(const std::vector<float>& x) {
        std::vector<int> out;
        int quiet = 1000;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i] != 0.0f) {
                if (quiet > 50) out.push_back(static_cast<int>(i) - 1);
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        return out;
    }
    void Set(json m) {
        m["type"] = "setMetronome";
        Send(m);
    }
    // The count-in as the riff capture starts and ends it: under the controller mutex.
    void CountIn(const CountInRequest& request, bool enable = true, bool tied = false) {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        c->StartMetronomeCountIn(request, enable, tied);
    }
    void CancelCountIn(bool onlyIfTied) {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        c->CancelMetronomeCountIn(onlyIfTied);
    }
    json MetronomeState() {
        Send({{"type", "requestState"}});
        c->OnEditorTick();
        json state;
        for (const json& m : TakeParsed(host))
            if (m.value("type", "") == "state" && m.contains("metronome")) state = m["metronome"];
        return state;
    }
};

TEST_F(Metronome, BeatsFallOnTheSampleWhereTheirTimeIsReached) {
    struct Case {
        double bpm, rate;
        int num, den;
        const char* subdivision;
        double samplesPerTick;
    } cases[] = {
        {120.0, 48000.0, 4, 4, "1/4", 24000.0},
        {120.0, 48000.0, 6, 8, "1/8", 6000.0},  // beats of an eighth, two ticks each
        {100.0, 44100.0, 4, 4, "1/8T", 8820.0}, // three ticks a beat
        {120.5, 44100.0, 4, 4, "1/4", 60.0 / 120.5 * 44100.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.bpm) + " bpm, " + k.subdivision);
        host.sampleRate = k.rate;
        c->PrepareToPlay(k.rate, 512);
        Set({{"bpm", k.bpm}, {"timeSigNum", k.num}, {"timeSigDen", k.den}, {"subdivision", k.subdivision},
             {"enabled", true}, {"volumeDb", 0.0}});
        const std::vector<float> x = Render(static_cast<int>(k.samplesPerTick * 20.5), 512);
        const std::vector<int> onsets = Onsets(x);
        ASSERT_EQ(onsets.size(), 21u);
        // Tick k sounds on the first sample at or after k times the ideal spacing: the
        // fraction carries over and never drifts.
        for (std::size_t i = 0; i < onsets.size(); ++i)
            EXPECT_EQ(onsets[i], static_cast<int>(std::ceil(k.samplesPerTick * static_cast<double>(i) - 1e-6))) << i;
        Set({{"enabled", false}});
    }
}

TEST_F(Metronome, TheSynthesisedClickAndItsLevelPanAndAccent) {
    Set({{"bpm", 120.0}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"enabled", true}, {"volumeDb", 12.0}, {"pan", -1.0}});
    std::vector<float> right;
    const std::vector<float> left = Render(48000, 256, &right);
    // The accent: 2700 Hz, full gain; the level +12 dB (3.98), all of it on the left.
    const double master = std::pow(10.0, 12.0 / 20.0);
    const int length = 960; // 20 ms at 48 kHz
    for (int n : {1, 2, 100, 959}) {
        const double want = std::sin(2.0 * std::numbers::pi * 2700.0 * n / 48000.0) * (length - n) / length * master;
        EXPECT_NEAR(left[static_cast<std::size_t>(n)], want, 2e-4) << n;
    }
    EXPECT_EQ(left[960], 0.0f);
    for (float v : right) ASSERT_EQ(v, 0.0f);
    // The second beat: the low click (1800 Hz) at 0.55.
    const double second = std::sin(2.0 * std::numbers::pi * 1800.0 * 10 / 48000.0) * (length - 10) / length * 0.55 * master;
    EXPECT_NEAR(left[24010], second, 2e-4);

    // Centred at -60 dB: 0.001 times cos(pi / 4) on each side, not silence.
    Set({{"pan", 0.0}, {"volumeDb", -60.0}, {"enabled", false}});
    Set({{"enabled", true}});
    const std::vector<float> quiet = Render(2, 2, &right);
    const double want = std::sin(2.0 * std::numbers::pi * 2700.0 / 48000.0) * 959.0 / 960.0 * 0.001 * std::cos(std::numbers::pi / 4);
    EXPECT_NEAR(quiet[1], want, 1e-7);
    EXPECT_NEAR(right[1], want, 1e-7);
}

TEST_F(Metronome, BlocksOfOneAndOfManySamplesPlayTheSame) {
    Set({{"bpm", 133.3}, {"timeSigNum", 7}, {"timeSigDen", 8}, {"grouping", "2 2 3"}, {"subdivision", "1/16T"},
         {"enabled", true}});
    const std::vector<float> many = Render(100000, 4096);
    Set({{"enabled", false}});
    Set({{"enabled", true}});
    const std::vector<float> one = Render(100000, 1);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], many[i]) << i;
}

TEST_F(Metronome, ThePageSetsItReadsItBackAndHearsEachBeat) {
    Set({{"bpm", 90}, {"timeSigNum", 7}, {"timeSigDen", 8}, {"grouping", "2,2,3"}, {"beatPattern", "hlmlmls"},
         {"subdivision", "1/5"}});
    c->OnEditorTick();
    const std::vector<json> sent = TakeParsed(host);
    const json* state = FindReply(sent, "state");
    ASSERT_NE(state, nullptr) << "a change sends the state";
    const json& m = (*state)["metronome"];
    EXPECT_EQ(m["bpm"], 90.0);
    EXPECT_EQ(m["editable"], true);
    EXPECT_EQ(m["source"], "app");
    EXPECT_EQ(m["enabled"], false);
    EXPECT_EQ(m["timeSigNum"], 7);
    EXPECT_EQ(m["timeSigDen"], 8);
    EXPECT_EQ(m["grouping"], "2+2+3");
    EXPECT_EQ(m["beatPattern"], "HLMLMLS");
    EXPECT_EQ(m["subdivision"], "1/4");
    ASSERT_EQ(m["subdivisions"].size(), 6u);
    EXPECT_EQ(m["subdivisions"][2], (json{{"id", "1/8T"}, {"ticksPerBeat", 3}}));
    // Kept for the next start, but never the switch.
    const json& s = c->Settings().Document();
    EXPECT_EQ(s["metronome.bpm"], 90.0);
    EXPECT_EQ(s["metronome.beatPattern"], "HLMLMLS");
    EXPECT_FALSE(s.contains("metronome.enabled"));

    // Beats as they sound, the latest one per tick: 7/8 at 90 bpm is 16000 samples a beat.
    Set({{"enabled", true}});
    host.TakeSent();
    std::vector<json> beats;
    for (int b = 0; b < 7; ++b) {
        Render(16000, 16000);
        c->OnEditorTick();
        for (json& e : OfType(host.TakeSent(), "metronomeBeat")) beats.push_back(std::move(e));
    }
    ASSERT_EQ(beats.size(), 7u);
    const char* levels[] = {"accent", "normal", "medium", "normal", "medium", "normal", "silent"};
    for (int b = 0; b < 7; ++b) {
        EXPECT_EQ(beats[b], (json{{"type", "metronomeBeat"}, {"beatIndex", b}, {"beatsPerBar", 7}, {"level", levels[b]}}));
    }
    // A silent beat is reported but not heard: the bar's last beat starts at 96000.
    Set({{"enabled", false}});
    Set({{"enabled", true}});
    const std::vector<float> bar = Render(7 * 16000, 512);
    for (int i = 96000; i < 7 * 16000; ++i) ASSERT_EQ(bar[static_cast<std::size_t>(i)], 0.0f) << i;

    // Switching on what is on does not restart the bar (halfway through a beat, a restart
    // would sound the first beat at once).
    Render(8000, 512);
    const std::uint32_t before = c->Metronome().BeatWord();
    Set({{"enabled", true}});
    Render(1, 1);
    EXPECT_EQ(c->Metronome().BeatWord(), before) << "the bar started again";
}

TEST_F(Metronome, APlugInLeavesItSilentAndTheHostSetsTheTempo) {
    host.standalone = false;
    StartController({.emptyMixer = true});
    Set({{"enabled", true}, {"bpm", 200}});
    c->OnEditorTick();
    const std::vector<float> x = Render(48000, 512);
    for (float v : x) ASSERT_EQ(v, 0.0f);
    const json m = MetronomeState();
    EXPECT_EQ(m["bpm"], 120.0); // the fake host's tempo
    EXPECT_EQ(m["source"], "host");
    EXPECT_EQ(m["enabled"], false);
}

TEST_F(Metronome, StartsOffAndTakesTheOldKeys) {
    auto& s = c->Settings().Document();
    s["metronome.enabled"] = true;
    s.erase("metronome.bpm");
    s["metronomeBpm"] = 75;
    s["metronome.volumeDb"] = "loud"; // of the wrong kind: the default
    s["metronome.timeSigNum"] = 3.5;  // not an integer: the default
    c->Metronome().LoadSettings();
    EXPECT_FALSE(c->Metronome().Enabled());
    EXPECT_FALSE(s.contains("metronome.enabled"));
    EXPECT_EQ(s["metronome.bpm"], 75.0);
    EXPECT_EQ(s["metronome.volumeDb"], -12.0);
    EXPECT_EQ(s["metronome.timeSigNum"], 4);
    EXPECT_EQ(c->MetronomeBpm(), 75.0);
}

TEST_F(Metronome, KitSamplesPlayWithTheirFallbacks) {
    // A bare-array manifest: one kit with only a high click (three samples, stereo with the
    // right channel inverted), one with no file at all (left out).
    const std::filesystem::path kits = host.resourceRoot / "ui" / "metronome";
    std::filesystem::create_directories(kits);
    std::ofstream(kits / "High.wav", std::ios::binary) << Wav({{0.5f, 0.25f, -0.5f}, {-0.5f, -0.25f, 0.5f}}, 48000);
    std::ofstream(kits / "kits.json") << json::array({{{"id", "wood"}, {"label", "Wood"}, {"highPath", "metronome/High.wav"}},
                                                      {{"id", "ghost"}, {"lowPath", "metronome/none.wav"}}})
                                             .dump();
    // A custom entry of the same id replaces the label in place.
    c->Settings().Document()["metronome.clickConfig"] =
        json::array({{{"id", "wood"}, {"label", "My wood"}, {"highPath", "metronome/High.wav"}},
                     {{"id", "drum"}, {"lowPath", "metronome/kit1/Low.wav"}}}); // an old built-in entry goes
    c->Settings().Document()["metronome.clickType"] = "nothing-like-it";
    c->Metronome().LoadSettings();
    const json m = MetronomeState();
    EXPECT_EQ(m["clickTypes"], (json::array({{{"id", "wood"}, {"label", "My wood"}}})));
    EXPECT_EQ(m["clickType"], "wood") << "an unknown kit becomes the first";
    EXPECT_EQ(c->Settings().Document()["metronome.clickType"], "wood");
    EXPECT_EQ(c->Settings().Document()["metronome.clickConfig"].size(), 1u);
    ASSERT_TRUE(c->Metronome().UsesSamples());

    Set({{"bpm", 120}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"subdivision", "1/8"}, {"volumeDb", 0.0},
         {"enabled", true}});
    std::vector<float> right;
    const std::vector<float> left = Render(24000, 512, &right);
    const float side = static_cast<float>(std::cos(std::numbers::pi / 4));
    const float quantum = 1.0f / 32767.0f;
    // The accent plays the high sample at full gain, both channels as recorded.
    EXPECT_NEAR(left[0], 0.5f * side, quantum);
    EXPECT_NEAR(left[1], 0.25f * side, quantum);
    EXPECT_NEAR(right[2], 0.5f * side, quantum);
    EXPECT_EQ(left[3], 0.0f);
    // The subdivision tick between beats has no sample of its own and none low: the high
    // one at 0.3.
    EXPECT_NEAR(left[12000], 0.5f * 0.3f * side, quantum);
    EXPECT_NEAR(right[12000], -0.5f * 0.3f * side, quantum);
}

// ---------------------------------------------------------------------------------------
// Count-in

TEST_F(Metronome, ACountInPlaysItsOwnTempoAndMetreInPlaceOfTheClicks) {
    // The metronome itself ticks eighths at 120 bpm (every 12000 samples); a count-in has
    // no subdivisions.
    Set({{"bpm", 120.0}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"subdivision", "1/8"}, {"volumeDb", 0.0}});
    struct Case {
        const char* name;
        CountInRequest request;
        bool metronomeOn;
        double samplesPerBeat;
    } cases[] = {
        {"its own tempo, eighth-note beats", {90.0, 3, 8, "HLM", ""}, true, 16000.0},
        {"no tempo: the metronome's, even while it is off", {0.0, 2, 4, "", ""}, false, 24000.0},
        {"a tempo above 300 is 300", {500.0, 4, 4, "", ""}, true, 9600.0},
        {"a tempo below 30 is 30, sixteenth-note beats", {10.0, 4, 16, "", ""}, true, 24000.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Set({{"enabled", k.metronomeOn}});
        Render(5000, 512); // the metronome is somewhere in its bar
        CountIn(k.request);
        EXPECT_TRUE(c->Metronome().CountInActive());
        const std::vector<float> x = Render(static_cast<int>(k.samplesPerBeat * 6.5), 512);
        const std::vector<int> onsets = Onsets(x);
        ASSERT_EQ(onsets.size(), 7u) << "beats from the next block's first sample, nothing between them";
        for (std::size_t i = 0; i < onsets.size(); ++i)
            EXPECT_EQ(onsets[i], static_cast<int>(std::ceil(k.samplesPerBeat * static_cast<double>(i)))) << i;
        EXPECT_EQ((c->Metronome().BeatWord() >> 8) & 0xFFu, static_cast<std::uint32_t>(k.request.timeSigNum));
        CountIn(k.request, false);
        EXPECT_FALSE(c->Metronome().CountInActive());
    }

    // The pattern's letters: accent 2700 Hz at 1, normal 1800 Hz at 0.55, medium 2700 Hz at
    // 0.7; centred, 0 dB. Ten samples into each beat of 16000:
    Set({{"enabled", false}});
    CountIn({90.0, 3, 8, "HLM", ""});
    const std::vector<float> bar = Render(48000, 512);
    const auto click = [](double hz, double gain) {
        return std::sin(2.0 * std::numbers::pi * hz * 10.0 / 48000.0) * 950.0 / 960.0 * gain * std::cos(std::numbers::pi / 4);
    };
    EXPECT_NEAR(bar[10], click(2700.0, 1.0), 2e-6);
    EXPECT_NEAR(bar[16010], click(1800.0, 0.55), 2e-6);
    EXPECT_NEAR(bar[32010], click(2700.0, 0.7), 2e-6);
}

TEST_F(Metronome, EndingACountInGivesTheMetronomeBackFromItsFirstBeat) {
    Set({{"bpm", 120.0}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"volumeDb", 0.0}, {"enabled", true}});
    CountIn({90.0, 3, 4, "", ""});
    Render(30000, 512);
    CountIn({}, false);
    std::vector<float> x = Render(60000, 512);
    EXPECT_EQ(Onsets(x), (std::vector<int>{0, 24000, 48000}));

    // A metre change during a count-in does not restart it: halfway through a beat a
    // restart would sound the first beat at once. The new metre plays once it ends.
    CountIn({120.0, 4, 4, "", ""});
    Render(8000, 512);
    const std::uint32_t before = c->Metronome().BeatWord();
    Set({{"timeSigNum", 3}});
    Render(1, 1);
    EXPECT_EQ(c->Metronome().BeatWord(), before);
    CancelCountIn(false);
    Render(1, 1);
    EXPECT_EQ(c->Metronome().BeatWord() & 0xFFFFu, 3u << 8) << "first beat of three";

    // Off, and the count-in ended: nothing sounds.
    Set({{"enabled", false}});
    CountIn({120.0, 4, 4, "", ""});
    CountIn({}, false);
    x = Render(48000, 512);
    for (float v : x) ASSERT_EQ(v, 0.0f);
}

TEST_F(Metronome, OnlyATiedCountInEndsWithThePreview) {
    struct Case {
        bool tied, onlyIfTied, stillRuns;
    } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.tied ? "tied" : "untied") + (k.onlyIfTied ? ", only if tied" : ", any"));
        CountIn({100.0, 4, 4, "", ""}, true, k.tied);
        EXPECT_EQ(c->Metronome().CountInTiedToPreview(), k.tied);
        CancelCountIn(k.onlyIfTied);
        EXPECT_EQ(c->Metronome().CountInActive(), k.stillRuns);
        // The page's stop of the preview ends a tied one the same way.
        CountIn({100.0, 4, 4, "", ""}, true, k.tied);
        Send({{"type", "stopDemoAudio"}});
        EXPECT_EQ(c->Metronome().CountInActive(), !k.tied);
        CountIn({}, false);
    }
}

TEST_F(Metronome, ACountInTiedToThePreviewEndsOnceThePreviewHasPlayedAndStopped) {
    Set({{"bpm", 120.0}, {"enabled", false}});
    const std::vector<float> clip(1000, 0.25f);
    const std::vector<std::uint8_t> wav = EncodeWav16(std::vector<const std::vector<float>*>{&clip}, 48000);
    const json preview = {{"type", "previewDemoAudio"}, {"audio", {{"id", "take"}, {"data", Base64Encode(wav)}}}};
    for (bool tied : {true, false}) {
        SCOPED_TRACE(tied ? "tied" : "untied");
        CountIn({120.0, 4, 4, "", ""}, true, tied);
        std::vector<float> x = Render(2048, 512);
        EXPECT_NE(x[1], 0.0f) << "it clicks";
        EXPECT_TRUE(c->Metronome().CountInActive()) << "a preview that has not played yet does not end it";
        Send(preview);
        Render(512, 512);
        EXPECT_TRUE(c->Metronome().CountInActive()) << "the preview plays";
        // The clip's last sample is in this block: the count-in ends in it.
        Render(512, 512);
        EXPECT_FALSE(c->DemoPreview().IsPlaying());
        EXPECT_EQ(c->Metronome().CountInActive(), !tied);
        x = Render(24000, 512); // a beat's length: silent only when it ended
        EXPECT_EQ(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; }), tied);
        c->OnEditorTick(); // the message thread lets go of the ended count-in
        CountIn({}, false);
    }
    // Ended on the audio thread, a count-in starts again as before.
    CountIn({120.0, 4, 4, "", ""}, true, true);
    EXPECT_EQ(Onsets(Render(30000, 512)), (std::vector<int>{0, 24000}));
}

TEST_F(Metronome, ACountInClicksWithTheKitItAsksFor) {
    const std::filesystem::path kits = host.resourceRoot / "ui" / "metronome";
    std::filesystem::create_directories(kits);
    std::ofstream(kits / "Wood.wav", std::ios::binary) << Wav({{0.5f, 0.25f}}, 48000);
    std::ofstream(kits / "Bell.wav", std::ios::binary) << Wav({{-0.75f, 0.125f}}, 48000);
    std::ofstream(kits / "kits.json") << json::array({{{"id", "wood"}, {"highPath", "metronome/Wood.wav"}},
                                                      {{"id", "bell"}, {"highPath", "metronome/Bell.wav"}}})
                                             .dump();
    c->Settings().Document()["metronome.clickType"] = "wood";
    c->Metronome().LoadSettings();
    Set({{"volumeDb", 0.0}, {"enabled", false}});
    const float side = static_cast<float>(std::cos(std::numbers::pi / 4));
    struct Case {
        const char* kit;
        float first;
    } cases[] = {{"", 0.5f}, {"bell", -0.75f}, {"no-such-kit", 0.5f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kit);
        CountIn({120.0, 4, 4, "H", k.kit});
        const std::vector<float> x = Render(4, 4);
        EXPECT_NEAR(x[0], k.first * side, 1.0f / 32767.0f);
        CountIn({}, false);
    }
}

TEST_F(Metronome, AKitManifestLargerThanAMebibyteIsNotRead) {
    const std::filesystem::path kits = host.resourceRoot / "ui" / "metronome";
    std::filesystem::create_directories(kits);
    std::ofstream(kits / "High.wav", std::ios::binary) << Wav({{0.5f, 0.25f}}, 48000);
    const std::string manifest = json::array({{{"id", "wood"}, {"label", "Wood"}, {"highPath", "metronome/High.wav"}}}).dump();
    constexpr std::size_t kBound = std::size_t{1} << 20;
    for (const std::size_t size : {kBound, kBound + 1}) {
        SCOPED_TRACE(size);
        // Valid JSON either way: the padding is white space after the array.
        std::ofstream(kits / "kits.json", std::ios::binary | std::ios::trunc) << manifest << std::string(size - manifest.size(), ' ');
        ASSERT_EQ(std::filesystem::file_size(kits / "kits.json"), size);
        ScopedLogCapture log;
        c->Metronome().LoadSettings();
        const bool listed = MetronomeState()["clickTypes"] == json::array({{{"id", "wood"}, {"label", "Wood"}}});
        EXPECT_EQ(listed, size <= kBound);
        EXPECT_EQ(log.Text().find("Metronome kit manifest is too large: ") != std::string::npos, size > kBound);
    }
}

TEST_F(Metronome, APlugInStartsNoCountIn) {
    host.standalone = false;
    StartController({.emptyMixer = true});
    CountIn({120.0, 4, 4, "", ""});
    EXPECT_FALSE(c->Metronome().CountInActive());
    for (float v : Render(24000, 512)) ASSERT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------------------
// Kits of the user's own, their files chosen on the page

class MetronomeKits : public StartedControllerFixture<ChooserHost> {
protected:
    void SetUp() override {
        host.standalone = true;
        host.resourceRoot = Root() / "resources";
        StartController({.emptyMixer = true});
    }
    // The replies to one request, after the editor tick that sends the state.
    std::vector<json> Ask(const json& m) {
        Send(m);
        c->OnEditorTick();
        return TakeParsed(host);
    }
    std::vector<json> Choose(const json& m, const std::filesystem::path& file) {
        Send(m);
        EXPECT_TRUE(host.ChooserOpen()) << m.dump();
        if (!host.ChooserOpen()) return {};
        host.Answer(file);
        c->OnEditorTick();
        return TakeParsed(host);
    }
    static json Kit(const std::string& sound, const std::string& label = "My kit") {
        return {{"type", "browseMetronomeKitFile"}, {"kitId", "my-kit"}, {"label", label}, {"sound", sound}};
    }
    // The first sample of one beat of clicks at 0 dB, centred.
    float FirstClickSample() {
        Send({{"type", "setMetronome"}, {"volumeDb", 0.0}, {"pan", 0.0}, {"enabled", false}});
        Send({{"type", "setMetronome"}, {"enabled", true}});
        std::vector<float> l(512), r(512);
        StereoBlock io{l.data(), r.data()};
        EXPECT_TRUE(c->ProcessBlock(io, io, 512));
        Send({{"type", "setMetronome"}, {"enabled", false}});
        return l[0];
    }
    json ClickConfig() {
        const json& s = c->Settings().Document();
        return s.contains("metronome.clickConfig") ? s["metronome.clickConfig"] : json();
    }
};

TEST_F(MetronomeKits, FilesChosenOnThePageMakeTheUsersKitAndPlay) {
    const std::filesystem::path accent = Root() / "clicks" / "Accent.wav";
    const std::filesystem::path low = Root() / "clicks" / "Low.wav";
    WriteFile(accent, Wav({{0.5f, 0.25f}}, 48000));
    WriteFile(low, Wav({{-0.25f, 0.125f}}, 48000));

    // A new kit from its accent click: listed, chosen, kept and heard.
    std::vector<json> sent = Choose(Kit("high"), accent);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].kind, BrowseFileType::Audio);
    const json* state = FindReply(sent, "state");
    ASSERT_NE(state, nullptr) << "the chosen file sends the state";
    const json& m = (*state)["metronome"];
    EXPECT_EQ(m["clickType"], "my-kit");
    EXPECT_EQ(m["clickTypes"].back(), (json{{"id", "my-kit"}, {"label", "My kit"}}));
    EXPECT_EQ(m["customKits"], (json::array({{{"id", "my-kit"}, {"label", "My kit"}, {"high", "Accent.wav"}}})));
    EXPECT_EQ(c->Settings().Document()["metronome.clickType"], "my-kit");
    ASSERT_EQ(ClickConfig().size(), 1u);
    EXPECT_EQ(std::filesystem::path(ClickConfig()[0]["highPath"].get<std::string>()), accent);
    const float side = static_cast<float>(std::cos(std::numbers::pi / 4));
    EXPECT_NEAR(FirstClickSample(), 0.5f * side, 1.0f / 32767.0f) << "the accent plays the chosen sample";

    // Its low click next: the same kit, both sounds.
    sent = Choose(Kit("low", ""), low);
    ASSERT_NE(FindReply(sent, "state"), nullptr);
    EXPECT_EQ((*FindReply(sent, "state"))["metronome"]["customKits"],
              (json::array({{{"id", "my-kit"}, {"label", "My kit"}, {"low", "Low.wav"}, {"high", "Accent.wav"}}})));

    // Refused requests change nothing and say why; only a request that can be kept opens the chooser.
    const json before = ClickConfig();
    const std::filesystem::path text = Root() / "clicks" / "notes.txt";
    WriteFile(text, "not a sound");
    struct Case {
        const char* what;
        json request;
        std::filesystem::path answer; // empty: no chooser opens
        const char* message;
    } cases[] = {
        {"an id that names a path", {{"type", "browseMetronomeKitFile"}, {"kitId", "../up"}, {"sound", "low"}}, {},
         "A metronome kit needs an id of letters, digits, '-', '_' or '.'"},
        {"no id", {{"type", "browseMetronomeKitFile"}, {"sound", "low"}}, {},
         "A metronome kit needs an id of letters, digits, '-', '_' or '.'"},
        {"a sound of no kind", Kit("middle"), {}, "A metronome kit sound is \"low\", \"high\" or \"sub\""},
        {"a name too long", Kit("sub", std::string(65, 'n')), {}, "A metronome kit name takes at most 64 bytes"},
        {"a file that is no WAV", Kit("sub"), text, "The metronome cannot play this sample (unsupported WAV)"},
        {"a file gone meanwhile", Kit("sub"), Root() / "clicks" / "gone.wav",
         "The metronome cannot play this sample (not found)"},
        {"a kit not the user's", {{"type", "removeMetronomeKit"}, {"kitId", "kit1"}}, {},
         "No metronome kit of your own has that id"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t opened = host.opened.size();
        sent = k.answer.empty() ? Ask(k.request) : Choose(k.request, k.answer);
        EXPECT_EQ(host.opened.size(), opened + (k.answer.empty() ? 0u : 1u));
        const json* error = FindReply(sent, "error");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ((*error)["message"], k.message);
        EXPECT_EQ(FindReply(sent, "state"), nullptr);
        EXPECT_EQ(ClickConfig(), before);
    }
    // A closed chooser is no answer: nothing sent, nothing changed.
    Send(Kit("sub"));
    host.Cancel();
    c->OnEditorTick();
    EXPECT_TRUE(TakeParsed(host).empty());
    EXPECT_EQ(ClickConfig(), before);

    // Removed: off the list, the settings key gone, the metronome on a shipped kit or its own click.
    sent = Ask({{"type", "removeMetronomeKit"}, {"kitId", "my-kit"}});
    ASSERT_NE(FindReply(sent, "state"), nullptr);
    const json& after = (*FindReply(sent, "state"))["metronome"];
    EXPECT_EQ(after["customKits"], json::array());
    for (const json& k : after["clickTypes"]) EXPECT_NE(k["id"], "my-kit");
    EXPECT_FALSE(c->Settings().Document().contains("metronome.clickConfig"));
}

TEST_F(MetronomeKits, APlugInKeepsNoKits) {
    host.standalone = false;
    StartController({.emptyMixer = true});
    const std::vector<json> sent = Ask(Kit("low"));
    EXPECT_TRUE(host.opened.empty());
    ASSERT_NE(FindReply(sent, "error"), nullptr);
    EXPECT_EQ((*FindReply(sent, "error"))["message"], "Metronome kits are kept by the standalone program");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
