// The Quillvane Guitar CLAP plug-in driven the way hosts and validators drive it:
// parameters through process events and flushes (active or not, processing or not) across
// save and reload, refused states, state loaded before activation, block splits and blocks
// longer than the activation's maximum.

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/LoadedClapFixture.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/BadHostStates.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Compares what the plug-in plays, saves and reports after different host call sequences. Most
// tests build a state from the instance's own save, load it, start the instance and render a
// computed signal, then compare the result with a second render, a second instance or the expected
// gain. Rendering restarts the signal at sample 0 on every call, which is what makes two renders
// comparable. Offline mode is set before the instance is started, and an instance is stopped
// before it is started again at another rate.
constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 512;
constexpr clap_id kOutputLevel = 12; // "Output Level"

// A pure function of channel and sample position, so any split into blocks feeds identical
// samples. The pitch rises slowly, which makes a shifted or repeated block visible, and the
// channels differ in level and sign (0.4 and -0.3), which makes a swap visible.
float Input(int channel, long long sample)
{
    const double t = static_cast<double>(sample);
    return static_cast<float>((channel == 0 ? 0.4 : -0.3) * std::sin(0.0137 * t + 0.00001 * t * t / 64.0));
}

using Channels = std::vector<std::vector<float>>;

class ClapConformance : public tonewell::test::LoadedClapFixture {
protected:
    // Answers false both when the plug-in has no render extension and when it refuses offline
    // mode.
    static bool RenderOffline(const clap_plugin_t* p)
    {
        const auto* render = ClapTestHost::Extension<clap_plugin_render_t>(p, CLAP_EXT_RENDER);
        return render != nullptr && render->set(p, CLAP_RENDER_OFFLINE);
    }

    static double Value(const clap_plugin_t* p, clap_id id)
    {
        // Starts outside the 0..1 range of the values set here, so a get_value that fails without
        // writing cannot look like a real reading.
        double v = -1.0;
        EXPECT_TRUE(Params(p)->get_value(p, id, &v));
        return v;
    }

    static nlohmann::json SavedJson(const clap_plugin_t* p)
    {
        const auto bytes = Saved(p);
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    }
    static std::string GainStateWithMaster(const clap_plugin_t* p, double gainDb, double masterGain)
    {
        nlohmann::json state = nlohmann::json::parse(GainPresetState(SavedJson(p).dump(), gainDb));
        // Replaces the whole "mixer" object, so the state carries masterGain and no other mixer
        // member.
        state["mixer"] = {{"masterGain", masterGain}};
        return state.dump();
    }

    // totalSamples of the input in blocks of the given sizes (cycled); the last block under
    // the allocation guard.
    static Channels Render(const clap_plugin_t* p, const std::vector<uint32_t>& sizes, long long totalSamples,
                           ClapInputEvents* firstEvents = nullptr)
    {
        Channels out(2);
        ClapInputEvents none;
        ClapOutputEvents events(64);
        long long done = 0;
        std::size_t next = 0;
        while (done < totalSamples) {
            // The last block is cut to what is left. With 512-frame blocks and 24000 samples, 46
            // full blocks make 23552 and the last one has 448 frames.
            const auto n = static_cast<uint32_t>(std::min<long long>(sizes[next++ % sizes.size()], totalSamples - done));
            ClapStereoBlock block(n);
            for (int c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < n; ++i)
                    block.in[c][i] = Input(c, done + i);
            // Events go to the first block only. Later blocks get the empty list, since passing
            // the same list again would repeat the changes.
            const ClapInputEvents& in = done == 0 && firstEvents != nullptr ? *firstEvents : none;
            auto proc = block.Make(in.List(), events.List());
            clap_process_status status;
            if (done + n >= totalSamples) {
                // The guard's scope holds nothing but the process call, because the block and the
                // output vectors around it allocate.
                AllocationGuard guard;
                status = p->process(p, &proc);
            } else {
                status = p->process(p, &proc);
            }
            EXPECT_NE(status, CLAP_PROCESS_ERROR);
            events.Clear();
            for (int c = 0; c < 2; ++c)
                out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), block.out[c].begin(),
                                                        block.out[c].end());
            done += n;
        }
        return out;
    }

    // The largest absolute sample difference over both channels. Differing lengths fail the test
    // but do not stop the loop, which then covers the common part only. Callers that expect 0.0
    // demand sample-exact equality.
    static double PeakDifference(const Channels& a, const Channels& b)
    {
        double peak = 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_EQ(a[c].size(), b[c].size());
            for (std::size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
                peak = std::max(peak, std::abs(static_cast<double>(a[c][i]) - b[c][i]));
        }
        return peak;
    }
};

// --- parameters --------------------------------------------------------------------------

enum class Road { ProcessEvent, FlushWhileProcessing, FlushActiveNotProcessing, FlushInactive };

struct ParamRoad {
    const char* name;
    Road road;
};
// By name: the test runner would otherwise print the bytes, padding included.
void PrintTo(const ParamRoad& r, std::ostream* os) { *os << r.name; }

class ClapParameterRoad : public ClapConformance, public ::testing::WithParamInterface<ParamRoad> {};

TEST_P(ClapParameterRoad, OutputLevelReadsBackAtOnceAndComesBackAfterSaveAndReload)
{
    const clap_plugin_t* first = Created();
    ASSERT_NE(first, nullptr);
    const Road road = GetParam().road;
    // The four roads differ in how far the instance is taken: FlushInactive skips activation,
    // FlushActiveNotProcessing stops after it, and the other two also start processing.
    if (road != Road::FlushInactive) {
        ASSERT_TRUE(first->activate(first, kRate, 1, kFrames));
    }
    if (road == Road::ProcessEvent || road == Road::FlushWhileProcessing) {
        ASSERT_TRUE(first->start_processing(first));
    }

    if (road == Road::ProcessEvent) {
        ClapInputEvents in;
        in.Add(ClapParamValueEvent(kOutputLevel, 0.25, 3));
        Render(first, {kFrames}, kFrames, &in);
    } else {
        Flush(first, {{kOutputLevel, 0.25}});
    }
    // Read with no main loop run in between, so the value must be current as soon as the process
    // or flush call has returned.
    EXPECT_DOUBLE_EQ(Value(first, kOutputLevel), 0.25);
    const auto saved = Saved(first);
    const auto json = nlohmann::json::parse(saved.begin(), saved.end());
    ASSERT_TRUE(json["automationValues"].is_object());
    EXPECT_EQ(json["automationValues"].size(), 17u);
    EXPECT_FLOAT_EQ(json["automationValues"]["default.outputLevel"].get<float>(), 0.25f);

    const clap_plugin_t* second = Created();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(ClapTestHost::LoadState(second, saved, 4096));
    // Checked both before and after Start, so that neither the load nor the activation may put a
    // default back.
    EXPECT_DOUBLE_EQ(Value(second, kOutputLevel), 0.25);
    ASSERT_TRUE(Start(second));
    EXPECT_DOUBLE_EQ(Value(second, kOutputLevel), 0.25);
    // Saving, loading and saving again must give the same bytes, not merely equivalent JSON.
    EXPECT_EQ(Saved(second), saved);
}

INSTANTIATE_TEST_SUITE_P(Roads, ClapParameterRoad,
                         ::testing::Values(ParamRoad{"ProcessEvent", Road::ProcessEvent},
                                           ParamRoad{"FlushWhileProcessing", Road::FlushWhileProcessing},
                                           ParamRoad{"FlushActiveNotProcessing", Road::FlushActiveNotProcessing},
                                           ParamRoad{"FlushInactive", Road::FlushInactive}),
                         [](const auto& info) { return std::string(info.param.name); });

// A parameter event inside process moves the global output trim, which is the master
// output gain: Output Level 0.75 is +5 dB in place of the restored 0.5, heard from the next
// block on.
TEST_F(ClapConformance, OutputLevelEventIsHeardOnTheOutput)
{
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Load(p, GainStateWithMaster(p, -6.0, 0.5)));
    ASSERT_TRUE(Start(p));
    const auto before = Render(p, {kFrames}, 8 * kFrames);
    ClapInputEvents in;
    in.Add(ClapParamValueEvent(kOutputLevel, 0.75, 0));
    const auto after = Render(p, {kFrames}, 8 * kFrames, &in);
    // Output Level spans -40 to +20 dB, so 0.75 is 0.75 * 60 - 40 = +5 dB, a gain of about 1.778.
    // It replaces the restored 0.5 instead of multiplying it, so the output grows by 1.778 / 0.5,
    // about 3.56.
    const double ratio = std::pow(10.0, 5.0 / 20.0) / 0.5;
    const std::size_t last = after[0].size() - 1;
    // Compares only the last 101 of 4096 samples, well after the event, so a gain ramp at the
    // start does not matter.
    for (std::size_t i = last - 100; i <= last; ++i)
        ASSERT_NEAR(after[0][i], before[0][i] * ratio, 1e-5) << i;
    // Without this, two silent renders would satisfy the ratio check.
    EXPECT_GT(std::abs(before[0][last - 50]), 1e-3) << "the reference is not silence";
}

// Input and Output Level read the trims they drive: 0 dB at start, the restored trims after
// a state load (the host is asked to read the values again), and a host that writes back
// what it read changes nothing it plays.
TEST_F(ClapConformance, TheLevelsReadTheTrimsTheyDriveAndWritingThemBackChangesNothing)
{
    constexpr clap_id kInputLevel = 11;
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    // (0 + 40) / 60 is 2/3. The expected value is computed in float because the reading carries
    // float precision, and the double 2.0 / 3.0 would be too far away for EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(Value(p, kInputLevel), 2.0f / 3.0f) << "0 dB of -40 .. +20 dB";
    EXPECT_DOUBLE_EQ(Value(p, kOutputLevel), 2.0f / 3.0f);
    char text[64] = {};
    ASSERT_TRUE(Params(p)->value_to_text(p, kOutputLevel, Value(p, kOutputLevel), text, sizeof(text)));
    EXPECT_STREQ(text, "0.0 dB");

    nlohmann::json state = SavedJson(p);
    state["globalSignalChain"]["outputGain"] = -12.0;
    // Counted before the load, since creating the instance may already have recorded rescans; only
    // a new one proves the load asked for it.
    const std::size_t rescansBefore = host_.Record(p).rescans.size();
    ASSERT_TRUE(Load(p, state.dump()));
    // -12 dB lies 28 dB above the bottom of the 60 dB range, so the parameter reads 28 / 60, about
    // 0.467.
    EXPECT_NEAR(Value(p, kOutputLevel), 28.0 / 60.0, 1e-6) << "Output Level after the restored -12 dB";
    EXPECT_DOUBLE_EQ(Value(p, kInputLevel), 2.0f / 3.0f);
    host_.RunMainLoopUntil([&] { return host_.Record(p).rescans.size() > rescansBefore; }, std::chrono::seconds(20));
    ASSERT_GT(host_.Record(p).rescans.size(), rescansBefore) << "the host was not asked to read the values again";
    // The rescan flags are a bit mask, so other bits may be set beside the values bit.
    EXPECT_NE(host_.Record(p).rescans.back() & CLAP_PARAM_RESCAN_VALUES, 0u);

    ASSERT_TRUE(RenderOffline(p));
    ASSERT_TRUE(Start(p));
    const auto plain = Render(p, {kFrames}, 8 * kFrames);
    // Saved after the reference render, so the second instance starts from the state that was just
    // heard.
    const std::string saved = SavedJson(p).dump();
    const clap_plugin_t* other = Created();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Load(other, saved));
    ASSERT_TRUE(RenderOffline(other));
    ASSERT_TRUE(Start(other));
    ClapInputEvents back;
    back.Add(ClapParamValueEvent(kInputLevel, Value(other, kInputLevel), 0));
    back.Add(ClapParamValueEvent(kOutputLevel, Value(other, kOutputLevel), 0));
    // Exactly 0.0: a value rounded on the way from trim to parameter and back would already show
    // up here.
    EXPECT_EQ(PeakDifference(Render(other, {kFrames}, 8 * kFrames, &back), plain), 0.0);
}

TEST_F(ClapConformance, EveryParameterReadsBackWhatTheHostSetRoundAfterRound)
{
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    // Activated but never set processing, so Flush has to deliver the changes without any process
    // call.
    ASSERT_TRUE(p->activate(p, kRate, 1, kFrames));
    const uint32_t count = Params(p)->count(p);
    ASSERT_EQ(count, 33u);
    // Every round uses a value different from the one before, so a parameter that ignored the
    // change would be caught. The second 0.0 checks the way back from a middle value.
    for (const double v : {1.0, 0.0, 0.5, 0.0}) {
        std::vector<std::pair<clap_id, double>> all;
        // Relies on the parameter ids being exactly 0 to count - 1.
        for (clap_id id = 0; id < count; ++id)
            all.emplace_back(id, v);
        Flush(p, all);
        // The setlist picks, bank steps and scenes are momentary triggers: once a change
        // reached them they read 0 again. Every other parameter keeps what the host set.
        for (clap_id id = 0; id < count; ++id) {
            // Ids 0..9 and 29..32 are the 14 triggers; the remaining 19 parameters must hold the
            // value. Adding or reordering parameters means updating these bounds along with the
            // count above.
            const bool trigger = id <= 9 || id >= 29;
            EXPECT_DOUBLE_EQ(Value(p, id), trigger ? 0.0 : v) << "parameter " << id;
        }
        const auto values = SavedJson(p)["automationValues"];
        EXPECT_EQ(values["default.scene4"].get<double>(), 0.0);
        EXPECT_DOUBLE_EQ(values["default.outputLevel"].get<double>(), v);
    }
}

// --- refused states ----------------------------------------------------------------------

const BadState kBadStates[] = {
    {"OneByte", [](const std::string&) { return std::string("x"); }},
    {"Truncated", [](const std::string& good) { return good.substr(0, good.size() - 1); }},
    {"Random1k", [](const std::string&) { return RandomBytes(1024, 17); }},
    {"Random10M", [](const std::string&) { return RandomBytes(10u << 20, 19); }},
    {"RootArray", [](const std::string&) { return std::string("[{}]"); }},
    {"RootString", [](const std::string&) { return std::string("\"{}\""); }},
    {"MixerIsNumber", [](const std::string& g) { return WithMember(g, "mixer", 1); }},
    {"PresetIsText", [](const std::string& g) { return WithMember(g, "preset", "gain"); }},
    {"UiSettingsIsArray", [](const std::string& g) { return WithMember(g, "uiSettings", nlohmann::json::array()); }},
    {"AutomationIsNumber", [](const std::string& g) { return WithMember(g, "automation", 2); }},
    {"NamQualityIsText", [](const std::string& g) { return WithMember(g, "namQuality", "high"); }},
};

// Runs the same check for every entry of kBadStates; its make function turns a good saved state
// into the bad one.
class ClapRefusedState : public ClapConformance, public ::testing::WithParamInterface<BadState> {};

TEST_P(ClapRefusedState, IsAnsweredAsFailureAndKeepsOutputAndSavedState)
{
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Load(p, GainStateWithMaster(p, -6.0, 0.5)));
    // Set after the load, so this value is not part of the loaded state. A refused load that
    // applied something first or fell back to defaults would lose it.
    Flush(p, {{kOutputLevel, 0.25}});
    ASSERT_TRUE(Start(p));
    const auto before = Render(p, {kFrames}, 8 * kFrames);
    const auto savedBefore = Saved(p);

    // The bad state derives from this instance's current save, so "Truncated" is one byte short of
    // a state it would accept, and the WithMember cases differ in one member.
    const std::string good(savedBefore.begin(), savedBefore.end());
    EXPECT_FALSE(Load(p, GetParam().make(good)));

    EXPECT_EQ(Saved(p), savedBefore);
    // Both renders feed the signal from sample 0, and the refused load must leave even the
    // smallest sample value unchanged.
    EXPECT_EQ(PeakDifference(before, Render(p, {kFrames}, 8 * kFrames)), 0.0);
    EXPECT_DOUBLE_EQ(Value(p, kOutputLevel), 0.25);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClapRefusedState, ::testing::ValuesIn(kBadStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClapConformance, AnEmptyStateIsRefused)
{
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    const auto before = Saved(p);
    const auto* state = ClapTestHost::Extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
    ASSERT_NE(state, nullptr);
    // The read callback returns 0 at once, which in CLAP means end of stream, so the plug-in gets
    // no bytes at all. The context pointer can be null because the lambda does not use it.
    const clap_istream_t empty{nullptr, [](const clap_istream_t*, void*, uint64_t) -> int64_t { return 0; }};
    EXPECT_FALSE(state->load(p, &empty));
    EXPECT_EQ(Saved(p), before);
}

// --- activation --------------------------------------------------------------------------

TEST_F(ClapConformance, StateLoadedBeforeActivationSurvivesActivationAndChangesOfRateAndBlockSize)
{
    // The expected level is the preset's gain for -6 dB times the master gain of 0.5, applied to
    // the input directly, so no reference instance is needed.
    const double factor = GainPresetFactor(-6.0) * 0.5;
    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Load(p, GainStateWithMaster(p, -6.0, 0.5)));
    struct Step {
        double rate;
        uint32_t block;
    } const steps[] = {{48000.0, 512}, {44100.0, 128}, {96000.0, 1024}};
    // The same instance goes through all three steps with a single load before the first, so the
    // state has to survive every deactivation. Stop at the end of the step is what allows the next
    // activation at another rate.
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.rate << " Hz, " << step.block);
        ASSERT_TRUE(Start(p, step.rate, step.block));
        const auto out = Render(p, {step.block}, 16LL * step.block);
        const std::size_t last = out[0].size() - 1;
        // The length depends on the block size (8192, 2048 and 16384 samples), and only the last
        // 101 samples are compared, after any fade-in has settled.
        for (std::size_t i = last - 100; i <= last; ++i)
            ASSERT_NEAR(out[0][i], Input(0, static_cast<long long>(i)) * factor, 1e-5) << i;
        const auto saved = SavedJson(p);
        // Saved while the instance is active, to show that the new rate did not alter the stored
        // state either.
        EXPECT_DOUBLE_EQ(saved["mixer"]["masterGain"].get<double>(), 0.5);
        EXPECT_EQ(saved["presetId"], "gain-preset");
        Stop(p);
    }
}

// --- block splits ------------------------------------------------------------------------

// Rendered as a host bounces, offline (clap.render): every block waits for the controller
// instead of being given up as silence when it is busy.
TEST_F(ClapConformance, TheSameInputGivesTheSameOutputForAnyBlockSplitAndInstance)
{
    constexpr long long kTotal = 24000;
    const clap_plugin_t* reference = Created();
    ASSERT_NE(reference, nullptr);
    const std::string state = GainStateWithMaster(reference, -6.0, 0.5);
    ASSERT_TRUE(Load(reference, state));
    ASSERT_TRUE(RenderOffline(reference));
    ASSERT_TRUE(Start(reference));
    const auto expected = Render(reference, {kFrames}, kTotal);

    struct Split {
        const char* name;
        std::vector<uint32_t> sizes;
    } const splits[] = {{"512 again", {512}}, {"1", {1}}, {"7", {7}}, {"32", {32}}, {"mixed", {1, 511, 7, 300, 13}}};
    // Each split gets a new instance with the same state, and "512 again" repeats the reference
    // split to show that the instance alone makes no difference. The "mixed" sizes add up to 832,
    // so after 28 cycles 704 samples remain: blocks of 1, 511 and 7, then the 300 cut to 185.
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        const clap_plugin_t* p = Created();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(Load(p, state));
        ASSERT_TRUE(RenderOffline(p));
        ASSERT_TRUE(Start(p));
        EXPECT_LT(PeakDifference(expected, Render(p, split.sizes, kTotal)), 1e-6);
    }
}

TEST_F(ClapConformance, ABlockLongerThanTheActivationMaximumKeepsTheLevel)
{
    // 32768 samples. The reference gets 512 blocks of 64, exactly its activation maximum.
    constexpr long long kTotal = 8 * 4096;
    const clap_plugin_t* reference = Created();
    ASSERT_NE(reference, nullptr);
    const std::string state = GainStateWithMaster(reference, -6.0, 0.5);
    ASSERT_TRUE(Load(reference, state));
    ASSERT_TRUE(Start(reference, kRate, 64));
    const auto expected = Render(reference, {64}, kTotal);

    const clap_plugin_t* p = Created();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Load(p, state));
    // Activated for at most 64 frames and then given 4096, 64 times as many, so the plug-in has to
    // cope with a block larger than what it prepared for. The 1000-frame block is also no multiple
    // of 64, which leaves a remainder of 40.
    ASSERT_TRUE(Start(p, kRate, 64));
    EXPECT_LT(PeakDifference(expected, Render(p, {4096, 1000, 64}, kTotal)), 1e-6);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
