// The Quillvane Guitar CLAP deliverable through the test host: identity, ports, latency,
// audio through a restored preset, state, several instances and the plug-in id check.

#include "tests/support/GainPresetState.h"
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/LoadedClapFixture.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/DemoClip.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Tests the plug-in as a host sees it, without an editor: descriptor, ports, parameters, state and
// sound. Most tests take a running instance from Activated, and the audio tests restore a gain
// preset with LoadGainPreset, feed a known signal with RunSettled and compare the last block with
// the input times PresetFactor. The expected output is therefore computed, not recorded. Instances
// go into plugins_, which TearDown empties of live plug-ins, so a test that destroys one itself
// must also take it out of that list.
constexpr const char* kId = "com.quillvane.guitar";
constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 512;

class QuillvaneClap : public tonewell::test::LoadedClapFixture {
protected:
    // Returns a processing instance, or null when creation, activation or the start of processing
    // fails.
    const clap_plugin_t* Activated()
    {
        const clap_plugin_t* p = host_.CreatePlugin(kId);
        if (p == nullptr)
            return nullptr;
        // Registered before activation, so that TearDown also destroys an instance that failed to
        // start.
        plugins_.push_back(p);
        if (!p->activate(p, kRate, 1, kFrames) || !p->start_processing(p))
            return nullptr;
        return p;
    }

    // Parsing throws on malformed text, which fails the test at once; a refused save records a
    // failure and gives null JSON.
    static nlohmann::json StateJson(const clap_plugin_t* p)
    {
        const auto bytes = ClapTestHost::SaveState(p, 1 << 20);
        EXPECT_TRUE(bytes.has_value());
        return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end()) : nlohmann::json();
    }

    // Builds the new state from the instance's own current one, so the instance must be able to
    // save before this is called. It doesn't deactivate, so the restore happens while processing
    // is started.
    static bool LoadGainPreset(const clap_plugin_t* p, double gainDb)
    {
        const std::string text = test::GainPresetState(StateJson(p).dump(), gainDb);
        return ClapTestHost::LoadState(p, std::vector<uint8_t>(text.begin(), text.end()), 4096);
    }

    // The right channel is inverted and at half level, so swapped or mixed channels can't pass.
    // The phase depends only on the index within the block: sample 0 is about 0.005 on the left in
    // every block, and the expected output needs no history.
    static float Signal(int channel, uint32_t i)
    {
        return static_cast<float>((channel == 0 ? 0.5 : -0.25) * std::sin(0.01 * (i + 1)));
    }

    // Processes settled blocks; the last one under the allocation guard.
    static void RunSettled(const clap_plugin_t* p, ClapStereoBlock& block)
    {
        ClapInputEvents in;
        ClapOutputEvents out(64);
        // Ten blocks of 512 frames are 5120 frames, about 107 ms at 48 kHz, which outlasts a 20 ms
        // crossfade of 960 frames. Each pass overwrites the output, so the caller sees only the
        // last block.
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < block.frames; ++i)
                    block.in[c][i] = Signal(c, i);
            auto proc = block.Make(in.List(), out.List());
            clap_process_status status;
            if (b == 9) {
                // The guard lives only for this call, so filling the input and building the
                // process struct aren't covered by it.
                AllocationGuard guard;
                status = p->process(p, &proc);
            } else {
                status = p->process(p, &proc);
            }
            ASSERT_NE(status, CLAP_PROCESS_ERROR);
        }
    }

    // Stops at the first wrong sample, so a bad block gives one message rather than a thousand.
    static void ExpectGain(const ClapStereoBlock& block, double factor)
    {
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < block.frames; ++i)
                ASSERT_NEAR(block.out[c][i], Signal(c, i) * factor, 1e-5) << "channel " << c << " sample " << i;
    }

    // Decibels to amplitude, times the centre-pan factor of about 0.7071. For -6 dB that is 0.5012
    // * 0.7071, about 0.354; even 0 dB doesn't give 1.
    static double PresetFactor(double gainDb) { return std::pow(10.0, gainDb / 20.0) * std::sqrt(0.5); }
};

TEST_F(QuillvaneClap, FactoryOffersOneEffectDescriptor)
{
    const auto* f = host_.Factory();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->get_plugin_count(f), 1u);
    const auto* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->id, kId);
    EXPECT_STREQ(d->name, "Quillvane Guitar");
    EXPECT_STREQ(d->vendor, "Quillvane");
    EXPECT_STREQ(d->version, "1.7.3");
    ASSERT_NE(d->features, nullptr);
    EXPECT_STREQ(d->features[0], "audio-effect");
    // The feature list ends with a null pointer, so this proves that there is exactly one feature.
    EXPECT_EQ(d->features[1], nullptr);
}

TEST_F(QuillvaneClap, WrongPluginIdGivesNullAndTheWarning)
{
    const auto* f = host_.Factory();
    // The first id differs only in the case of its last letter and the second lacks that letter,
    // so a comparison that ignores case or accepts a prefix would fail here.
    for (const std::string wrong : {"com.quillvane.guitaR", "com.quillvane.guita", ""}) {
        // The capture encloses just the create call, because the whole printed text is compared,
        // line end included.
        testing::internal::CaptureStdout();
        const clap_plugin_t* p = f->create_plugin(f, host_.Host(), wrong.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p, nullptr) << wrong;
        EXPECT_EQ(printed,
                  "Warning: CLAP asked for plugin_id '" + wrong + "' and JuceCLAPWrapper ID is '" + kId + "'\n");
    }
}

// A restored preset whose gain makes infinite samples plays silence, never a sample that
// is not finite, the last block without touching the heap.
TEST_F(QuillvaneClap, ARestoredPresetWhoseGainIsNotFinitePlaysSilence)
{
    // 1e308 dB overflows even a double to infinity. 800 dB is a factor of 10^40, which fits a
    // double but exceeds the largest float, about 3.4e38.
    for (const double gainDb : {1e308, 800.0}) {
        const clap_plugin_t* p = Activated();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(LoadGainPreset(p, gainDb));
        ClapStereoBlock block(kFrames);
        RunSettled(p, block);
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < block.frames; ++i)
                ASSERT_EQ(block.out[c][i], 0.0f) << gainDb << " dB, channel " << c << " sample " << i;
    }
}

TEST_F(QuillvaneClap, ReportsStereoPortsMidiPortsLatencyTailAndParameters)
{
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const auto* audio = ClapTestHost::Extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
    ASSERT_NE(audio, nullptr);
    for (bool input : {true, false}) {
        ASSERT_EQ(audio->count(p, input), 1u);
        clap_audio_port_info_t info{};
        ASSERT_TRUE(audio->get(p, 0, input, &info));
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.name, input ? "Input" : "Output");
    }
    const auto* notes = ClapTestHost::Extension<clap_plugin_note_ports_t>(p, CLAP_EXT_NOTE_PORTS);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->count(p, true), 1u);
    EXPECT_EQ(notes->count(p, false), 1u);
    const auto* latency = ClapTestHost::Extension<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(p), 0u);
    const auto* tail = ClapTestHost::Extension<clap_plugin_tail_t>(p, CLAP_EXT_TAIL);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->get(p), 480000u); // 10 s at 48 kHz
    const auto* params = ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->count(p), 33u);
    clap_param_info_t info{};
    // Here 11 is a position in the parameter list; the text conversions in the next test take a
    // parameter id instead.
    ASSERT_TRUE(params->get_info(p, 11, &info));
    EXPECT_STREQ(info.name, "Input Level");
}

// The trim levels show the dB they set and read typed dB back; other parameters show
// their normalised value.
TEST_F(QuillvaneClap, TrimLevelsShowAndReadDecibels)
{
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const auto* params = ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    auto text = [&](clap_id id, double value) {
        char out[CLAP_NAME_SIZE] = {};
        EXPECT_TRUE(params->value_to_text(p, id, value, out, sizeof out)) << id << " " << value;
        return std::string(out);
    };
    // A trim level maps 0..1 linearly to -40..20 dB: dB = -40 + 60 * value. So 0.25 gives -25, 2/3
    // gives 0 and 0.9 gives 14. Ids 10 and 29 cover the plain three-decimal form.
    struct Case {
        clap_id id;
        double value;
        const char* shown;
    } const cases[] = {{11, 0.0, "-40.0 dB"}, {11, 0.25, "-25.0 dB"}, {11, 1.0, "20.0 dB"},
                       {12, 2.0 / 3.0, "0.0 dB"}, {12, 0.9, "14.0 dB"}, {10, 0.25, "0.250"}, {29, 1.0, "1.000"}};
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.id, c.value), c.shown) << c.id << " " << c.value;
        // Starts outside the valid range, so a call that reports success without writing a value
        // is caught.
        double back = -1.0;
        ASSERT_TRUE(params->text_to_value(p, c.id, c.shown, &back)) << c.shown;
        EXPECT_NEAR(back, c.value, 1e-6) << c.id << " '" << c.shown << "'";
    }
    double typed = -1.0;
    // Typed text may have a leading space, a lower-case unit and no decimals. -6 dB reads back as
    // (-6 + 40) / 60 = 34/60.
    ASSERT_TRUE(params->text_to_value(p, 11, " -6 db", &typed));
    EXPECT_NEAR(typed, 34.0 / 60.0, 1e-6);
    EXPECT_EQ(text(11, typed), "-6.0 dB");
    // The full text "-25.0 dB" needs nine bytes with its terminator; six leave room for five
    // characters, and the call must still succeed.
    char small[6] = {};
    ASSERT_TRUE(params->value_to_text(p, 11, 0.25, small, sizeof small));
    EXPECT_STREQ(small, "-25.0") << "a short buffer keeps the start of the text";
}

TEST_F(QuillvaneClap, FreshInstancePlaysTheFirstFactoryPresetAndARestoredPresetHasTheExpectedGain)
{
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const auto* latency = ClapTestHost::Extension<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(p), 0u) << "the preset a fresh instance plays adds no latency";
    // The synthesised demo riff on both inputs: the factory preset changes it audibly.
    const std::vector<float> clip = ReadPcm16WavFirstChannel(TEST_DEMO_CLIP_PATH);
    ASSERT_GT(clip.size(), 2u * kFrames);
    ClapStereoBlock block(kFrames);
    ClapInputEvents in;
    ClapOutputEvents out(64);
    DryDifference left;
    // Only whole blocks are played, from at most about the first two seconds at 48 kHz.
    for (std::size_t at = 0; at + kFrames <= clip.size() && at < 96000; at += kFrames) {
        for (int c = 0; c < 2; ++c)
            std::copy(clip.begin() + static_cast<std::ptrdiff_t>(at), clip.begin() + static_cast<std::ptrdiff_t>(at + kFrames),
                      block.in[c].begin());
        auto proc = block.Make(in.List(), out.List());
        ASSERT_NE(p->process(p, &proc), CLAP_PROCESS_ERROR);
        // The dry signal is scaled by the centre-pan factor, so a plain pass-through at that level
        // doesn't count as a change.
        left.Add(clip.data() + at, block.out[0].data(), kFrames, std::sqrt(0.5));
    }
    EXPECT_TRUE(left.finite);
    EXPECT_GT(left.Ratio(), 0.25) << "the output is the dry input";
    // Needed beside the ratio, since silence differs from the dry input too.
    EXPECT_GT(left.WetRmsDb(), -40.0) << "the output is silent";
    ASSERT_TRUE(LoadGainPreset(p, -6.0));
    // A restored state is no preset switch: the factory preset is gone after a 20 ms
    // crossfade, long before the last of these ten blocks.
    RunSettled(p, block);
    ExpectGain(block, PresetFactor(-6.0));
}

TEST_F(QuillvaneClap, StateBytesAreTheJsonTextAndReproducible)
{
    const clap_plugin_t* a = Activated();
    const clap_plugin_t* b = Activated();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(LoadGainPreset(a, -3.0));
    const auto whole = ClapTestHost::SaveState(a, 1 << 20);
    // A stream that takes only a few bytes at a time must produce the same bytes, so the plug-in
    // has to carry on after partial writes.
    const auto trickle = ClapTestHost::SaveState(a, 7);
    ASSERT_TRUE(whole && trickle);
    EXPECT_EQ(*whole, *trickle);
    const auto json = nlohmann::json::parse(whole->begin(), whole->end());
    EXPECT_EQ(json["presetId"], "gain-preset");
    ASSERT_TRUE(ClapTestHost::LoadState(b, *whole, 13));
    // Saving again after a load must be byte-identical, so the text can't hold anything that
    // varies by instance or by save.
    EXPECT_EQ(*ClapTestHost::SaveState(b, 1 << 20), *whole);
    ClapStereoBlock block(kFrames);
    // Playing b shows that the restored state reached its audio, not just the text it saves.
    RunSettled(b, block);
    ExpectGain(block, PresetFactor(-3.0));
}

TEST_F(QuillvaneClap, SeveralInstancesRunSideBySideAndGoAwayCleanly)
{
    // Three different gains, so settings leaking from one instance to another would show as a
    // wrong factor.
    const double gains[] = {-12.0, 0.0, -6.0};
    const clap_plugin_t* p[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = Activated();
        ASSERT_NE(p[i], nullptr);
        ASSERT_TRUE(LoadGainPreset(p[i], gains[i]));
    }
    // Not the order of creation, so the result can't depend on the instance loaded last being
    // played last.
    for (int i : {2, 0, 1}) {
        ClapStereoBlock block(kFrames);
        RunSettled(p[i], block);
        ExpectGain(block, PresetFactor(gains[i]));
    }
    p[1]->stop_processing(p[1]);
    p[1]->deactivate(p[1]);
    p[1]->destroy(p[1]);
    // TearDown would otherwise stop and destroy this instance a second time.
    plugins_.erase(std::find(plugins_.begin(), plugins_.end(), p[1]));
    // The remaining two play again, to show that destroying the middle one took nothing they share
    // with it.
    for (int i : {0, 2}) {
        ClapStereoBlock block(kFrames);
        RunSettled(p[i], block);
        ExpectGain(block, PresetFactor(gains[i]));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
