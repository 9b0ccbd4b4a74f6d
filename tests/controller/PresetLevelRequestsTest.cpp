// The preset level measurement through the page's road: "measurePresetLevel" into the
// controller, the render on the meter's worker, the reply posted back to the message
// thread. A sine of known level through a gain of known dB gives a loudness worked out by
// hand (K-weighting is 0 dB at 997 Hz by design, BS.1770 sums both channels); every
// refusal of the job builder is one row of a table.

#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "controller/ControllerHelpers.h"
#include "controller/PlannedUiMessages.h"
#include "controller/presets/PresetSources.h"
#include "controller/presets/PresetLevelRequests.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/BuiltinTypeKeys.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The rate of the live engine and of the fixture's clip alike, so the basic measurements involve
// no change of sample rate.
constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.5;
constexpr double kSeconds = 3.0;

// 32-bit float mono WAV of a 997 Hz sine.
std::string SineWav(double amplitude, double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string s = "RIFF";
    // The RIFF size counts everything after its own eight bytes: 36 bytes of remaining header plus
    // the samples. Three seconds at 48000 Hz are 144000 frames, 576000 data bytes and a size of
    // 576036.
    Put32(s, 36 + frames * 4);
    s += "WAVEfmt ";
    Put32(s, 16);
    // Format 3 is IEEE float, then one channel, the rate, the bytes per second, the bytes per
    // frame and the bits per sample. The last three must agree with the 4-byte samples written
    // below.
    Put16(s, 3), Put16(s, 1), Put32(s, rate), Put32(s, rate * 4), Put16(s, 4), Put16(s, 32);
    s += "data";
    Put32(s, frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * 997.0 * i / rate));
        std::uint32_t bits;
        // Copies the bit pattern of the float. Converting the value instead would store truncated
        // integers.
        std::memcpy(&bits, &v, 4);
        Put32(s, bits);
    }
    return s;
}

json GainNode(const std::string& id, double db) {
    return {{"id", id}, {"type", kGainTypeKey}, {"params", {{"gainDb", db}}}};
}

// input -> nodes in order -> output.
json ChainPreset(const std::string& id, const std::vector<json>& nodes) {
    // The explicit array calls keep this a list even with one element or none, since push_back
    // below needs an array and not an object.
    json all = json::array({{{"id", "__input__"}, {"type", "input"}}});
    json edges = json::array();
    std::string previous = "__input__";
    for (const json& n : nodes) {
        all.push_back(n);
        // Each edge starts where the last one ended, so two nodes give three edges, and an empty
        // list gives a single edge straight from input to output.
        edges.push_back({{"from", previous}, {"to", n["id"]}});
        previous = n["id"].get<std::string>();
    }
    all.push_back({{"id", "__output__"}, {"type", "output"}});
    edges.push_back({{"from", previous}, {"to", "__output__"}});
    return {{"id", id}, {"name", id}, {"graph", {{"nodes", all}, {"edges", edges}}}};
}

class PresetLevel : public ControllerFixtureBase {
protected:
    // The order matters: clip files and host settings are in place before the controller is made
    // from that host. The streams are temporaries, so each file is closed and complete at the end
    // of its statement.
    void SetUp() override {
        const auto demo = Root() / "resources" / "ui" / "demo";
        std::filesystem::create_directories(demo);
        // The entry says "../sine.wav" while the file is written next to clips.json, so the clip
        // is found only if the path is not followed literally. "gone" is listed without a file on
        // purpose, for the refusal table.
        std::ofstream(demo / "clips.json") << R"({"clips":[{"id":"sine-997","title":"Sine","file":"../sine.wav"},
                                                            {"id":"gone","file":"gone.wav"}]})";
        // Binary mode, because text mode on Windows would expand each 0x0A byte among the samples
        // and break the data.
        std::ofstream(demo / "sine.wav", std::ios::binary) << SineWav(kAmplitude, kSeconds, 48000);
        host.resourceRoot = Root() / "resources";
        host.sampleRate = kRate;
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kRate, 512);
        // Throws away whatever was sent during setup, so that the tests look at replies to their
        // own requests.
        host.TakeSent();
    }
    // Sends the request and waits for the meter's reply to arrive on this (message) thread,
    // while the live engine keeps playing blocks under the allocation guard.
    json Measure(json request) {
        // The request is a copy, so adding the type leaves the caller's object, such as a shared
        // test parameter, unchanged.
        request["type"] = "measurePresetLevel";
        c->HandleUIMessage(request.dump());
        // Allocated ahead of the loop, since nothing may allocate while the guard below is alive.
        std::vector<float> left(512, 0.1f), right(512, 0.1f);
        StereoBlock block{left.data(), right.data()};
        // At least 2000 times 5 ms, so about ten seconds pass before the wait is given up.
        for (int i = 0; i < 2000; ++i) {
            {
                // The inner braces end the guard right after the audio block. Running posted work
                // and parsing replies allocate memory and must stay outside it.
                AllocationGuard guard;
                // The same block is input and output, so the engine also has to cope with
                // processing in place.
                EXPECT_TRUE(c->ProcessBlock(block, block, 512));
            }
            // The worker does not send the reply itself but posts it. It can show up in TakeSent
            // only after the posted work has run here on the message thread.
            host.RunPosted();
            for (const std::string& text : host.TakeSent()) {
                const std::string type = TypeOf(text);
                // Other messages are passed over and lost, because TakeSent has already emptied
                // the list. Either outcome ends the wait, so callers check the type.
                if (type == "presetLevelMeasured" || type == "presetLevelMeasureFailed") return json::parse(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Adds a failure without leaving the function, since gtest's fatal assertions cannot be
        // used where a value is returned.
        ADD_FAILURE() << "no reply to " << request.dump();
        return json();
    }

    FakePluginHost host;
    // Declared after the host so that it is destroyed first: a controller that still uses its host
    // while shutting down finds it alive.
    std::unique_ptr<PluginController> c;
};

TEST_F(PresetLevel, ASineThroughAKnownGainMeasuresTheHandComputedLoudness) {
    constexpr double kGainDb = -6.0;
    const json reply = Measure({{"requestId", "r1"}, {"preset", ChainPreset("quiet", {GainNode("g", kGainDb)})},
                                {"clipId", "sine-997"}});
    ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << reply.dump();
    // Each output channel carries the sine at A·g·cos(π/4); BS.1770 adds the two channels'
    // powers: -0.691 + 10·log10(2 · (A·g·c)²/2) + the K filter's +0.691 dB at 997 Hz.
    const double slotDb = 20.0 * std::log10(std::cos(3.14159265358979323846 / 4.0));
    // In numbers: 0.5 is -6.02 dB, the gain adds -6 and the slot -3.01, so each channel peaks near
    // -15.03 dBFS.
    const double channelPeakDb = 20.0 * std::log10(kAmplitude) + kGainDb + slotDb;
    // Equals the channel peak because the terms cancel: two channels of power a²/2 add up to a²,
    // and the constant -0.691 is offset by the filter's gain at 997 Hz.
    EXPECT_NEAR(reply["integratedLufs"].get<double>(), channelPeakDb, 0.1);
    // The RMS is that of one channel, 3.01 dB under the peak of a sine, so about -18.04 dBFS.
    EXPECT_NEAR(reply["rmsDbfs"].get<double>(), channelPeakDb - 3.0103, 0.05);
    EXPECT_NEAR(reply["peakDbfs"].get<double>(), channelPeakDb, 0.05);
    EXPECT_NEAR(reply["slotGainDb"].get<double>(), -3.0103, 1e-3);
    EXPECT_EQ(reply["requestId"], "r1");
    EXPECT_EQ(reply["presetId"], "quiet");
    // The preset sent has a bare graph and no scenes; the id comes from the single scene the
    // reader makes of it.
    EXPECT_EQ(reply["sceneId"], "scene-1");
    EXPECT_EQ(reply["clipId"], "sine-997");
    EXPECT_EQ(reply["latencySamples"], 0);
    EXPECT_DOUBLE_EQ(reply["sampleRate"].get<double>(), kRate);
    EXPECT_DOUBLE_EQ(reply["durationSeconds"].get<double>(), kSeconds);
    // A dry preset: the quiet window (0.25 s) in whole blocks, plus the block the clip ends in.
    EXPECT_GE(reply["tailSeconds"].get<double>(), 0.25);
    // Two blocks of 512 at 48000 Hz are 21 ms, so the tail has to end by about 0.271 s.
    EXPECT_LE(reply["tailSeconds"].get<double>(), 0.25 + 2 * 512 / kRate);
    // Comparing the whole list also checks that the line is logged once and not repeated.
    EXPECT_EQ(LogLinesContaining("measurePresetLevel: "),
              std::vector<std::string>({"measurePresetLevel: quiet scene=scene-1 clip=sine-997 at 48000 Hz"}));
}

TEST_F(PresetLevel, AStoredPresetIsMeasuredByIdAndTheClipCanBeCut) {
    const std::optional<PresetDocument> stored = ReadPresetObject(ChainPreset("user-loud", {GainNode("g", 6.0)}));
    ASSERT_TRUE(stored);
    // The preset is written to the store the controller reads, since the request below carries the
    // id and no preset object.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *stored));
    // Without a requestId, and with maxSeconds cutting the three-second clip to one.
    const json reply = Measure({{"presetId", "user-loud"}, {"clipId", "sine-997"}, {"maxSeconds", 1}});
    ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << reply.dump();
    EXPECT_EQ(reply["requestId"], "") << "a request without an id is answered with an empty one";
    EXPECT_DOUBLE_EQ(reply["durationSeconds"].get<double>(), 1.0);
    // -6.02 dB for the sine, +6 for the gain and -3.01 for the slot make about -3.03 LUFS. Cutting
    // the clip does not change it, because the level is steady.
    EXPECT_NEAR(reply["integratedLufs"].get<double>(), 20.0 * std::log10(kAmplitude) + 6.0 - 3.0103, 0.1);
    // The stored preset is measured beside the mixer: it must not turn into the active one as
    // loading it would.
    EXPECT_TRUE(c->GetActivePresetIds() != std::vector<std::string>{"user-loud"}) << "the mixer is left alone";
}

// A synced delay's echo is measured at the tempo the player hears: the metronome's in the
// standalone program, where no host gives one. Its tail after the clip is the echo's time
// (a quarter note) and the quiet window (0.25 s).
TEST_F(PresetLevel, ATempoSyncedPresetIsMeasuredAtTheMetronomesTempo) {
    // The fixture's controller has to go before the host is switched to standalone, and the new
    // one is made afterwards so that it starts under that setting.
    c.reset();
    host.standalone = true;
    c = MakeController(host);
    c->Mixer().SetMultiCoreEnabled(false);
    c->PrepareToPlay(kRate, 512);
    c->HandleUIMessage(json{{"type", "setMetronome"}, {"bpm", 240}}.dump());
    host.TakeSent();
    // Checked before measuring, so that a tempo message that was not taken is reported here and
    // not as a puzzling tail length later.
    ASSERT_EQ(c->MetronomeBpm(), 240.0);
    // With feedback at 0 there is a single echo, so the tail is one delay time and not a decaying
    // series whose end depends on a threshold.
    const json echo = {{"id", "echo"},
                       {"type", "delay_digital"},
                       {"params", {{"syncMode", 1}, {"syncDivision", 4}, {"feedback", 0}, {"mix", 0.5}}}};
    const json reply = Measure({{"preset", ChainPreset("echo", {echo})}, {"clipId", "sine-997"}, {"maxSeconds", 1}});
    ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << reply.dump();
    const double quarter = 60.0 / 240.0;
    // A quarter at 240 bpm lasts 0.25 s, so the tail should be near 0.5 s, with limits of about
    // 0.489 and 0.532. At 120 bpm it would be about 0.75 s, well outside them.
    EXPECT_GE(reply["tailSeconds"].get<double>(), quarter + 0.25 - 512 / kRate);
    EXPECT_LE(reply["tailSeconds"].get<double>(), quarter + 0.25 + 3 * 512 / kRate) << "not at 120 bpm (0.5 s)";
}

// A minimal stand-in for a third-party plug-in node: the type only.
class PassThroughPluginNode final : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        // Copies two channels, and an unconnected one, given as a null pointer, becomes silence
        // instead of being read.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i) out[ch][i] = in[ch] != nullptr ? in[ch][i] : 0.0f;
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    // Must match the type id registered below, by which the graph's node is found.
    std::string GetTypeId() const override { return "plugin_host"; }
    std::string GetGroup() const override { return "utility"; }
};

// A third-party plug-in is refused before its missing file is looked at, and before an
// executor is built; one in another scene than the measured one does not count.
TEST_F(PresetLevel, AThirdPartyPluginIsRefusedBeforeTheResourceCheck) {
    // The registry is one instance for the whole program, so another test may have registered the
    // type already; registering is done only if it is still free.
    if (!EffectRegistry::Instance().IsRegistered("plugin_host")) {
        EffectTypeDescriptor d;
        // The uuid the hosted-plug-in tests' own stand-in registers under, which replaces this.
        d.uuid = "test-hosted-plugin-host";
        d.typeIds = {"plugin_host"};
        d.name = "Plugin Host";
        d.category = "utility";
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<PassThroughPluginNode>(); });
    }
    // The path leads nowhere on purpose. If resources were checked first, the reply would complain
    // about a missing file and the comparison below would fail.
    const json plugin = {{"id", "vst"}, {"type", "plugin_host"}, {"resources", {{{"filePath", "/no/such/plugin.so"}}}}};
    const json refused = Measure({{"preset", ChainPreset("p", {plugin})}, {"clipId", "sine-997"}});
    EXPECT_EQ(refused, (json{{"type", "presetLevelMeasureFailed"},
                             {"requestId", ""},
                             {"presetId", "p"},
                             {"message", "Presets with third-party plugins cannot be measured offline"}}));

    json scenes = ChainPreset("p", {GainNode("g", 0.0)});
    const json pluginGraph = ChainPreset("p", {plugin})["graph"];
    // The second scene holds the very graph that was just refused. Measuring "scene-1" must still
    // succeed, so the plug-in check looks at the chosen scene and not at the whole preset.
    scenes["scenes"] = json::array({{{"id", "scene-1"}, {"title", "Dry"}, {"graph", scenes["graph"]}},
                                    {{"id", "scene-2"}, {"title", "Plug-in"}, {"graph", pluginGraph}}});
    EXPECT_EQ(Measure({{"preset", scenes}, {"sceneId", "scene-1"}, {"clipId", "sine-997"}}).value("type", ""),
              "presetLevelMeasured");
}

TEST_F(PresetLevel, ClosingWhileMeasuringEndsTheRenderAndSendsNothing) {
    // Several requests in a row, so that closing is likely to meet one render at work and others
    // still waiting.
    for (int i = 0; i < 3; ++i)
        c->HandleUIMessage(json({{"type", "measurePresetLevel"}, {"requestId", std::to_string(i)},
                                 {"preset", ChainPreset("p", {GainNode("g", 0.0)})}, {"clipId", "sine-997"}})
                               .dump());
    // Destroys the controller with work outstanding. This has to return without waiting for
    // replies that no one will collect.
    c.reset();
    // Runs anything the worker posted before it ended. Such a call arrives after the controller is
    // gone, so it must neither touch it nor send a result.
    host.RunPosted();
    for (const std::string& text : host.TakeSent()) {
        EXPECT_NE(TypeOf(text), "presetLevelMeasured") << text;
        EXPECT_NE(TypeOf(text), "presetLevelMeasureFailed") << text;
    }
}

struct RefusalCase {
    const char* name;
    json request;
    json reply; // the failure reply without "type"
};

// gtest finds this by argument lookup and prints the row's name in failure messages instead of the
// raw contents of the struct.
void PrintTo(const RefusalCase& k, std::ostream* out) { *out << k.name; }

// Takes the prepared controller and clips from PresetLevel and adds the parameter, so each row
// runs against a fresh controller.
class PresetLevelRefusals : public PresetLevel, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PresetLevelRefusals, AnswerWhyNoMeasurementIsMade) {
    const RefusalCase& k = GetParam();
    json expected = k.reply;
    expected["type"] = "presetLevelMeasureFailed";
    // The whole object is compared, so a member too many fails as well. The first row, for
    // example, expects no presetId, because the request named no preset.
    EXPECT_EQ(Measure(k.request), expected) << k.name;
}

json WithResources(json node, const json& resources) {
    node["resources"] = resources;
    return node;
}

// The rows are built while gtest registers the tests, before any SetUp, so they use only constants
// and free helpers. UnknownClip sends no clipId, and its message therefore shows the default
// clip's name. UnknownPreset still gets its presetId back, although nothing was found under it.
// The function at the end turns row names into test names, which must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, PresetLevelRefusals,
    ::testing::Values(
        RefusalCase{"NeitherPresetNorId", {{"requestId", "a"}},
                    {{"requestId", "a"}, {"message", "Send a preset or a presetId to measure"}}},
        RefusalCase{"UnreadablePreset", {{"requestId", "b"}, {"preset", {{"scenes", {{{"id", 3}}}}}}},
                    {{"requestId", "b"}, {"message", "The preset could not be read"}}},
        RefusalCase{"UnknownPreset", {{"requestId", "c"}, {"presetId", "user-none"}},
                    {{"requestId", "c"}, {"presetId", "user-none"}, {"message", "Preset 'user-none' not found"}}},
        RefusalCase{"UnknownScene",
                    {{"preset", ChainPreset("p", {GainNode("g", 0)})}, {"sceneId", "scene-9"}},
                    {{"requestId", ""}, {"presetId", "p"}, {"message", "Scene 'scene-9' not found in preset 'p'"}}},
        RefusalCase{"UnknownClip", {{"preset", ChainPreset("p", {GainNode("g", 0)})}},
                    {{"requestId", ""}, {"presetId", "p"}, {"message", "Unknown demo clip: di-riff-03"}}},
        RefusalCase{"ListedClipWithoutItsFile", {{"preset", ChainPreset("p", {GainNode("g", 0)})}, {"clipId", "gone"}},
                    {{"requestId", ""}, {"presetId", "p"}, {"message", "Unknown demo clip: gone"}}},
        RefusalCase{"OneMissingImpulse",
                    {{"preset", ChainPreset("p", {WithResources(GainNode("g", 0), {{{"resourceType", "ir"}, {"resourceId", "i1"}}})})},
                     {"clipId", "sine-997"}},
                    {{"requestId", ""},
                     {"presetId", "p"},
                     {"message", "1 resource is missing, so the preset would not sound as it should"},
                     {"missingResources",
                      {{{"nodeId", "g"}, {"nodeType", kGainTypeKey}, {"resourceType", "ir"}, {"resourceId", "i1"},
                        {"name", ""}, {"filePath", ""}}}}}},
        RefusalCase{"TwoMissingFilesAndABypassedNodeIgnored",
                    {{"preset",
                      ChainPreset("p", {WithResources(GainNode("a", 0), {{{"filePath", "C:\\irs\\x.wav"}}, {{"filePath", "/no/y.wav"}}}),
                                        [] {
                                            // This node's file is missing too, but the node is
                                            // disabled, so the count stays at 2 and not 3. The
                                            // first file of node "a" shows something else: its
                                            // backslashes come back as forward slashes.
                                            json n = WithResources(GainNode("b", 0), {{{"filePath", "/no/z.wav"}}});
                                            n["enabled"] = false;
                                            return n;
                                        }()})},
                     {"clipId", "sine-997"}},
                    {{"requestId", ""},
                     {"presetId", "p"},
                     {"message", "2 resources are missing, so the preset would not sound as it should"},
                     {"missingResources",
                      {{{"nodeId", "a"}, {"nodeType", kGainTypeKey}, {"resourceType", ""}, {"resourceId", ""},
                        {"name", ""}, {"filePath", "C:/irs/x.wav"}},
                       {{"nodeId", "a"}, {"nodeType", kGainTypeKey}, {"resourceType", ""}, {"resourceId", ""},
                        {"name", ""}, {"filePath", "/no/y.wav"}}}}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- Clip files ----------------------------------------------------------------------------

// One second of the 997 Hz sine at 0.5, then two seconds of digital silence, as a WAV of the
// given sample format (1 integer PCM, 3 float) and width. A second channel, when asked for,
// carries the sine at a tenth of the level.
std::string PhraseWav(std::uint16_t format, std::uint16_t bits, std::uint32_t rate, std::uint16_t channels) {
    // Three seconds in frames, of which the first third sounds. At 48000 Hz that is 48000 frames
    // of sine and 96000 of silence.
    const std::uint32_t phrase = rate, frames = 3 * rate;
    std::string s = WavHeader(format, channels, rate, bits, frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double sine = i < phrase ? std::sin(2.0 * 3.14159265358979323846 * 997.0 * i / rate) : 0.0;
        // Samples are interleaved, so the channel loop sits inside the frame loop.
        for (std::uint16_t ch = 0; ch < channels; ++ch) {
            // The second channel differs so that mixing would show: the mean of 1 and 0.1 is 0.55,
            // or 5.2 dB low, far beyond the tolerances of the test.
            const double v = kAmplitude * sine * (ch == 0 ? 1.0 : 0.1);
            if (format == 3 && bits == 64) {
                std::uint64_t raw;
                std::memcpy(&raw, &v, 8);
                // WAV is little-endian, so the low half of the 64-bit value goes first.
                Put32(s, static_cast<std::uint32_t>(raw)), Put32(s, static_cast<std::uint32_t>(raw >> 32));
            } else if (format == 3) {
                const float f = static_cast<float>(v);
                std::uint32_t raw;
                std::memcpy(&raw, &f, 4);
                Put32(s, raw);
            } else if (bits == 8) {
                // 8-bit WAV samples are unsigned with silence at 128, so a peak of 0.5 becomes 192
                // and -0.5 becomes 64. At full scale 128 + 128 would no longer fit into a byte;
                // kAmplitude keeps clear of that.
                s.push_back(static_cast<char>(128 + std::lround(v * 128.0)));
            } else {
                // The remaining case is written as 16 bits whatever the width passed, so integer
                // formats here are limited to 8 and 16. The silence stays exactly 0.
                Put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))));
            }
        }
    }
    return s;
}

// Silent MPEG-1 Layer III frames (128 kbit/s, 48 kHz, no padding: 384 bytes and 1152 samples
// each); a zeroed side info decodes to silence.
std::string SilentMp3(int frames) {
    std::string b;
    for (int i = 0; i < frames; ++i) {
        // Appended as a C string, which works because none of the four header bytes is zero.
        b += "\xFF\xFB\x94\xC0";
        // Four header bytes and 380 zeros make the 384 bytes of a frame: 128000 / 8 · 1152 /
        // 48000. A wrong length would put the next header where the decoder does not expect it.
        b.resize(b.size() + 380, '\0');
    }
    return b;
}

class PresetLevelClips : public PresetLevel {
protected:
    // Lists one clip "take" in the manifest, its file holding these bytes.
    void WriteClip(const std::string& file, const std::string& bytes) {
        // Replaces the manifest from SetUp after the controller was made, so the tests depend on
        // the clip list being read when a request comes in. The ids listed earlier are no longer
        // available afterwards.
        const auto demo = Root() / "resources" / "ui" / "demo";
        std::ofstream(demo / "clips.json") << json{{"clips", {{{"id", "take"}, {"file", file}}}}}.dump();
        std::ofstream(demo / file, std::ios::binary) << bytes;
    }
    json MeasureTake() {
        // The gain is 0 dB, so what is measured is the clip's own level with the mixer slot's
        // -3.01 dB and nothing else.
        return Measure({{"requestId", "t"}, {"preset", ChainPreset("dry", {GainNode("g", 0.0)})}, {"clipId", "take"}});
    }
};

struct ClipFormatCase {
    const char* name;
    // The name to store the clip under; its extension goes into the manifest with it.
    std::string file;
    std::string bytes;
};

void PrintTo(const ClipFormatCase& k, std::ostream* out) { *out << k.name; }

class PresetLevelClipFormats : public PresetLevelClips, public ::testing::WithParamInterface<ClipFormatCase> {};

TEST_P(PresetLevelClipFormats, MeasureThePhraseWithoutItsTrailingSilence) {
    const ClipFormatCase& k = GetParam();
    WriteClip(k.file, k.bytes);
    const json reply = MeasureTake();
    ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << reply.dump();
    // Only the one-second phrase counts; measuring the silence too would give 3 s and an RMS
    // 10·log10(3) = 4.77 dB low. The left (first) channel is what is measured.
    const double channelPeakDb = 20.0 * std::log10(kAmplitude) + 20.0 * std::log10(std::cos(3.14159265358979323846 / 4.0));
    // Two milliseconds, or 96 frames at 48000 Hz, leave room for where exactly the silence is cut
    // and for the 44100 Hz clip being converted.
    EXPECT_NEAR(reply["durationSeconds"].get<double>(), 1.0, 0.002);
    EXPECT_NEAR(reply["rmsDbfs"].get<double>(), channelPeakDb - 3.0103, 0.05);
    EXPECT_NEAR(reply["integratedLufs"].get<double>(), channelPeakDb, 0.1);
    EXPECT_NEAR(reply["peakDbfs"].get<double>(), channelPeakDb, 0.1);
    EXPECT_EQ(reply["clipId"], "take");
}

// Same phrase in each row, so one set of expected levels fits them all. The 44100 Hz row also
// covers a clip rate other than the render rate, and the stereo row shows that the second channel
// is ignored.
INSTANTIATE_TEST_SUITE_P(
    Files, PresetLevelClipFormats,
    ::testing::Values(ClipFormatCase{"Float32", "phrase.wav", PhraseWav(3, 32, 48000, 1)},
                      ClipFormatCase{"Float64", "phrase.wav", PhraseWav(3, 64, 48000, 1)},
                      ClipFormatCase{"Unsigned8BitAt44100", "phrase.wav", PhraseWav(1, 8, 44100, 1)},
                      ClipFormatCase{"Stereo16BitTakesTheLeft", "phrase.wav", PhraseWav(1, 16, 48000, 2)}),
    [](const ::testing::TestParamInfo<ClipFormatCase>& info) { return info.param.name; });

TEST_F(PresetLevelClips, AnMp3ClipIsDecodedAndMeasured) {
    // Fifty frames of 1152 samples are 57600 samples, or 1.2 s.
    WriteClip("quiet.mp3", SilentMp3(50));
    const json reply = MeasureTake();
    ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << reply.dump();
    // All silent, so nothing is trimmed and there is no level to report.
    EXPECT_DOUBLE_EQ(reply["durationSeconds"].get<double>(), 50 * 1152 / kRate);
    // The level of silence is the logarithm of zero, minus infinity, which JSON cannot express, so
    // the reply carries null. A number here would look like a real measurement.
    EXPECT_TRUE(reply["integratedLufs"].is_null()) << reply.dump();
    EXPECT_TRUE(reply["rmsDbfs"].is_null()) << reply.dump();
    EXPECT_TRUE(reply["peakDbfs"].is_null()) << reply.dump();
}

struct ClipFailureCase {
    const char* name;
    std::string bytes;
    const char* message;
};

void PrintTo(const ClipFailureCase& k, std::ostream* out) { *out << k.name; }

class PresetLevelClipFailures : public PresetLevelClips, public ::testing::WithParamInterface<ClipFailureCase> {};

TEST_P(PresetLevelClipFailures, AnswerWithTheReason) {
    const ClipFailureCase& k = GetParam();
    // The name ends in .wav for each row, so the outcome depends on the bytes and not on the
    // extension.
    WriteClip("take.wav", k.bytes);
    // Compared as a whole: a failure carries the request and preset ids and the reason, and no
    // level members at all.
    EXPECT_EQ(MeasureTake(), json({{"type", "presetLevelMeasureFailed"},
                                   {"requestId", "t"},
                                   {"presetId", "dry"},
                                   {"message", k.message}}));
}

// 700 8-bit frames said to be at 1 Hz: 700 s at the render rate.
std::string OneHertzWav() {
    // A file of a few hundred bytes that stands for much audio: 700 s at 48000 Hz would be 33.6
    // million samples, against 28.8 million for ten minutes.
    std::string s = WavHeader(1, 1, 1, 8, 700);
    // 200 lies well away from the 8-bit silence value 128. With silent samples the trimming of
    // trailing silence could shorten the clip and hide the limit.
    s.append(700, static_cast<char>(200));
    return s;
}

// An empty file and a valid header without samples are told apart: the first counts as unreadable,
// the second as an unsupported format, just like bytes that are no audio at all.
INSTANTIATE_TEST_SUITE_P(
    Files, PresetLevelClipFailures,
    ::testing::Values(ClipFailureCase{"Empty", "", "The demo clip could not be read"},
                      ClipFailureCase{"NotAudio", "this is no audio file",
                                      "Unsupported audio format (expected WAV, AIFF, or MP3)"},
                      ClipFailureCase{"WavWithoutFrames", WavHeader(1, 1, 48000, 16, 0),
                                      "Unsupported audio format (expected WAV, AIFF, or MP3)"},
                      ClipFailureCase{"LongerThanTenMinutesAtTheRenderRate", OneHertzWav(), "Audio clip is too long"}),
    [](const ::testing::TestParamInfo<ClipFailureCase>& info) { return info.param.name; });

// The lookup returns null for a type that has no entry, so this fails if the message is listed as
// planned again.
TEST(PresetLevelType, LeavesThePlannedTable) { EXPECT_EQ(FindPlannedUiMessageArea("measurePresetLevel"), nullptr); }

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
