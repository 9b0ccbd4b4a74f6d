// The VST3 plug-in driven the way hosts and validators drive it, through JUCE's VST3
// hosting: parameters across save and reload, refused states, state loaded before
// activation, block splits, oversized blocks and automation from another thread.

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <public.sdk/source/common/memorystream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "tests/vst3/Vst3TestSupport.h"
#include "tests/support/BadHostStates.h"

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::test::vst3;
using tonewell::test::BadState;
using tonewell::test::RandomBytes;
using tonewell::test::WithMember;
using Steinberg::kResultOk;
using Steinberg::kResultTrue;

// Feeds a computed signal through hosted plug-in instances and checks the sound and the saved
// state against a reference run, a formula or the value that was set. Input makes each sample from
// its position, Render cuts a run into blocks, and PeakDifference reduces two runs to one number.
// The sound tests load a state from GainStateWithMaster, then prepare, render and release. The
// parameter tests set values as the host does and read them back from the parameter list and from
// PluginJson. This constant is a position in that list, so a parameter inserted before it would
// point these tests at another one.
constexpr int kOutputLevel = 12; // "Output Level"

// Every instance renders as a host bounces, offline (Make): these tests compare rendered
// output sample for sample.
class Vst3Conformance : public Vst3InstanceFixture {};

// The gain preset at gainDb with the mixer's master gain at masterGain.
std::string GainStateWithMaster(juce::AudioPluginInstance& instance, double gainDb, double masterGain)
{
    // Starts from the state the instance holds now, so members the gain preset does not touch keep
    // that instance's values.
    nlohmann::json state = nlohmann::json::parse(GainPresetState(PluginJson(instance), gainDb));
    // Replaces the whole mixer member: anything else it held is dropped from the state, not
    // merged.
    state["mixer"] = {{"masterGain", masterGain}};
    return state.dump();
}

// Depends on the channel and the absolute sample position alone, so every block split feeds
// identical samples. The channels differ in level and sign, which makes swapped or summed channels
// show up in a comparison.
float Input(int channel, long long sample)
{
    // The squared term makes the pitch climb slowly: the phase step is 0.0137 radians at sample 0
    // and about 0.0212 at sample 24000, roughly 105 and 162 Hz at 48 kHz. A sample displaced in
    // time therefore does not line up with a repeating period.
    const double t = static_cast<double>(sample);
    return static_cast<float>((channel == 0 ? 0.4 : -0.3) * std::sin(0.0137 * t + 0.00001 * t * t / 64.0));
}

using Channels = std::vector<std::vector<float>>;

// totalSamples of the input through the instance in blocks of the given sizes (cycled).
Channels Render(juce::AudioPluginInstance& instance, const std::vector<int>& blockSizes, long long totalSamples)
{
    Channels out(2);
    juce::MidiBuffer midi;
    long long done = 0;
    std::size_t next = 0;
    while (done < totalSamples) {
        // The last block is cut to what remains. With sizes 1, 511, 7, 300, 13 (832 a cycle) and
        // 24000 samples, 28 full cycles leave 704, so the run ends with 1, 511, 7 and a block of
        // 185. The list must not be empty, and its sizes must be positive for the loop to advance.
        const int n = static_cast<int>(std::min<long long>(blockSizes[next++ % blockSizes.size()], totalSamples - done));
        // processBlock overwrites the buffer in place, so the input is written anew for each
        // block. Positions count from 0 in every Render call, even when the instance has already
        // played.
        juce::AudioBuffer<float> buffer(2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, Input(c, done + i));
        // The plug-in may write events into this buffer; clearing it keeps them from entering the
        // next block as input.
        midi.clear();
        instance.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                out[static_cast<std::size_t>(c)].push_back(buffer.getSample(c, i));
        done += n;
    }
    return out;
}

double PeakDifference(const Channels& a, const Channels& b)
{
    double peak = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        // A length mismatch fails the test here, while the loop below stays within the shorter
        // run. Both arguments must hold two channels.
        EXPECT_EQ(a[c].size(), b[c].size());
        for (std::size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
            peak = std::max(peak, std::abs(static_cast<double>(a[c][i]) - b[c][i]));
    }
    return peak;
}

// Loads raw component bytes as a host does, returning the component's answer.
Steinberg::tresult LoadComponentState(juce::AudioPluginInstance& instance, const std::string& bytes)
{
    // JUCE's setStateInformation returns nothing, so the component is fetched through the
    // extensions visitor to get at the result of its setState. The pointer stays null if no VST3
    // client is visited.
    struct ComponentOf : juce::ExtensionsVisitor {
        Steinberg::Vst::IComponent* component = nullptr;
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    instance.getExtensions(visitor);
    auto* component = visitor.component;
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the null pointer is handled separately.
    EXPECT_NE(component, nullptr);
    if (component == nullptr)
        return Steinberg::kInternalError;
    // The stream works directly on the string's memory, so the bytes must outlive it. The cast is
    // needed because the constructor takes a non-const pointer.
    Steinberg::MemoryStream stream(const_cast<char*>(bytes.data()), static_cast<Steinberg::TSize>(bytes.size()));
    return component->setState(&stream);
}

// --- parameters --------------------------------------------------------------------------

TEST_F(Vst3Conformance, OutputLevelSetByTheHostComesBackAfterSaveAndReload)
{
    // Saving without a single block processed checks that the value reaches the saved state
    // without help from the audio path.
    struct Case {
        const char* name;
        bool processBefore;
    } const cases[] = {{"set, then saved", false}, {"set, processed, then saved", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = Make();
        ASSERT_NE(first, nullptr);
        first->prepareToPlay(kRate, kBlock);
        first->getParameters()[kOutputLevel]->setValue(0.25f);
        if (c.processBefore)
            Render(*first, {kBlock}, 4 * kBlock);
        EXPECT_FLOAT_EQ(first->getParameters()[kOutputLevel]->getValue(), 0.25f);
        const auto saved = PluginJson(*first);
        // Stops before the slots are read: a missing member would come back as null and the
        // conversions below would throw.
        ASSERT_TRUE(saved["automationValues"].is_object());
        // An exact count, so adding or removing a saved slot means changing this number too.
        EXPECT_EQ(saved["automationValues"].size(), 17u);
        EXPECT_FLOAT_EQ(saved["automationValues"]["default.outputLevel"].get<float>(), 0.25f);
        juce::MemoryBlock hostState;
        first->getStateInformation(hostState);
        first->releaseResources();

        auto second = Make();
        ASSERT_NE(second, nullptr);
        // The second instance is never prepared, so the value has to come back from the load
        // alone.
        second->setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
        EXPECT_FLOAT_EQ(second->getParameters()[kOutputLevel]->getValue(), 0.25f);
        EXPECT_FLOAT_EQ(PluginJson(*second)["automationValues"]["default.outputLevel"].get<float>(), 0.25f);
    }
}

// Each round writes one value to parameters 0 to 32 and reads it back at once, after two blocks,
// and, for two of the slots, from the saved state.
TEST_F(Vst3Conformance, EveryParameterReadsBackWhatTheHostSetFromAnyThread)
{
    auto instance = Make();
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(kRate, kBlock);
    auto& params = instance->getParameters();
    // Neighbouring rounds differ, so a value left over from the round before cannot pass. The list
    // covers both ends of the normalised range and its middle.
    const float rounds[] = {1.0f, 0.0f, 0.5f, 0.0f};
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(testing::Message() << "round " << r);
        // Odd rounds come from an automation thread, even ones from the message thread.
        auto setAll = [&] {
            for (int i = 0; i < 33; ++i)
                params[i]->setValue(rounds[r]);
        };
        // The join comes before any read or block, so the writes are complete and visible to the
        // checks, and the references captured by setAll stay valid while the thread runs.
        if (r % 2 == 1) {
            std::thread automation(setAll);
            automation.join();
        } else {
            setAll();
        }
        for (int i = 0; i < 33; ++i)
            EXPECT_FLOAT_EQ(params[i]->getValue(), rounds[r]) << "parameter " << i << " right after the set";
        Render(*instance, {kBlock}, 2 * kBlock);
        for (int i = 0; i < 33; ++i)
            EXPECT_FLOAT_EQ(params[i]->getValue(), rounds[r]) << "parameter " << i << " after processing";
        const auto values = PluginJson(*instance)["automationValues"];
        EXPECT_FLOAT_EQ(values["default.outputLevel"].get<float>(), rounds[r]);
        // Scene 4 is a momentary trigger (its slot reads 0 once it fired), so only the
        // continuous slots are compared here; the trigger rules have their own tests.
        EXPECT_FLOAT_EQ(values["default.inputLevel"].get<float>(), rounds[r]);
    }
    instance->releaseResources();
}

// --- refused states ----------------------------------------------------------------------

const BadState kBadStates[] = {
    {"OneByte", [](const std::string&) { return std::string("{"); }},
    {"Truncated", [](const std::string& good) { return good.substr(0, good.size() - 9); }},
    {"Random1k", [](const std::string&) { return RandomBytes(1024, 3); }},
    {"Random10M", [](const std::string&) { return RandomBytes(10u << 20, 5); }},
    {"RootArray", [](const std::string&) { return std::string("[]"); }},
    {"RootNumber", [](const std::string&) { return std::string("12"); }},
    {"RootNull", [](const std::string&) { return std::string("null"); }},
    {"MixerIsText", [](const std::string& g) { return WithMember(g, "mixer", "loud"); }},
    {"PresetIsNumber", [](const std::string& g) { return WithMember(g, "preset", 7); }},
    {"AppSettingsIsArray", [](const std::string& g) { return WithMember(g, "appSettings", nlohmann::json::array()); }},
    {"AutomationValuesIsText", [](const std::string& g) { return WithMember(g, "automationValues", "0.25"); }},
    {"GlobalChainIsBoolean", [](const std::string& g) { return WithMember(g, "globalSignalChain", true); }},
};

// Adds the test parameter to the fixture, so one test body runs once for each entry of kBadStates.
class Vst3RefusedState : public Vst3Conformance, public ::testing::WithParamInterface<BadState> {};

// A valid state is loaded first, so there is something distinctive to lose: a refused load that
// changed only part of it would show in the saved bytes or in the sound.
TEST_P(Vst3RefusedState, IsAnsweredAsFailureAndKeepsOutputAndSavedState)
{
    auto instance = Make();
    ASSERT_NE(instance, nullptr);
    const std::string good = GainStateWithMaster(*instance, -6.0, 0.5);
    ASSERT_EQ(LoadComponentState(*instance, good), kResultTrue);
    instance->prepareToPlay(kRate, kBlock);
    const auto before = Render(*instance, {kBlock}, 8 * kBlock);
    // Taken after the render, so anything that playing changes in the state is already in it and
    // only the refused load lies between the two snapshots.
    const std::string savedBefore = ComponentState(*instance);

    // The bad bytes are derived from the instance's own current JSON, so in the wrong-member kinds
    // a single member is at fault and the rest would load.
    const Steinberg::tresult answer = LoadComponentState(*instance, GetParam().make(PluginJson(*instance).dump()));
    EXPECT_NE(answer, kResultTrue);
    EXPECT_NE(answer, kResultOk);

    EXPECT_EQ(ComponentState(*instance), savedBefore);
    // The instance is not reset between the renders, and the input starts again at sample 0. An
    // exact 0.0 therefore relies on a preset whose settled output does not depend on what played
    // before.
    EXPECT_EQ(PeakDifference(before, Render(*instance, {kBlock}, 8 * kBlock)), 0.0);
    instance->releaseResources();
}

// The entry's name becomes the test's suffix, as in OneByte, so names in kBadStates must be unique
// and use only characters GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Kinds, Vst3RefusedState, ::testing::ValuesIn(kBadStates),
                         [](const auto& info) { return std::string(info.param.name); });

// --- activation --------------------------------------------------------------------------

TEST_F(Vst3Conformance, StateLoadedBeforeActivationSurvivesActivationAndChangesOfRateAndBlockSize)
{
    // The preset's gain and the master gain multiply, so losing either one across an activation
    // moves the output off this factor.
    const double factor = tonewell::test::GainPresetFactor(-6.0) * 0.5;
    auto instance = Make();
    ASSERT_NE(instance, nullptr);
    // Restored once, outside the loop: the second and third steps pass only if the state outlives
    // releaseResources and the next prepareToPlay.
    RestorePluginJson(*instance, GainStateWithMaster(*instance, -6.0, 0.5));
    struct Step {
        double rate;
        int block;
    } const steps[] = {{48000.0, 512}, {44100.0, 128}, {96000.0, 256}};
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.rate << " Hz, " << step.block);
        instance->setPlayConfigDetails(2, 2, step.rate, step.block);
        instance->prepareToPlay(step.rate, step.block);
        const auto out = Render(*instance, {step.block}, 16LL * step.block);
        const std::size_t last = out[0].size() - 1;
        // Only the last 101 samples are compared, which leaves the start of the run for gains to
        // settle. With blocks of 512 the run has 8192 samples and positions 8091 to 8191 are
        // checked.
        for (std::size_t i = last - 100; i <= last; ++i)
            ASSERT_NEAR(out[1][i], Input(1, static_cast<long long>(i)) * factor, 1e-5) << i;
        const auto saved = PluginJson(*instance);
        EXPECT_DOUBLE_EQ(saved["mixer"]["masterGain"].get<double>(), 0.5);
        EXPECT_EQ(saved["presetId"], "gain-preset");
        instance->releaseResources();
    }
}

// The Output Level parameter drives the global output trim, which is the master output
// gain: 0.75 is -40 + 45 = +5 dB in place of the restored 0.5, on what the host hears and
// in the mixer gain and slot value it saves.
TEST_F(Vst3Conformance, OutputLevelFromTheHostIsHeardOnTheOutput)
{
    const double preset = tonewell::test::GainPresetFactor(-6.0);
    // +5 dB as a linear factor, about 1.778.
    const double trim = std::pow(10.0, 5.0 / 20.0);
    auto instance = Make();
    ASSERT_NE(instance, nullptr);
    RestorePluginJson(*instance, GainStateWithMaster(*instance, -6.0, 0.5));
    instance->prepareToPlay(kRate, kBlock);
    // Must follow the restore, which would otherwise put the master gain of 0.5 back over the
    // host's value.
    instance->getParameters()[kOutputLevel]->setValue(0.75f);
    const auto out = Render(*instance, {kBlock}, 16LL * kBlock);
    const std::size_t last = out[0].size() - 1;
    for (std::size_t i = last - 100; i <= last; ++i)
        ASSERT_NEAR(out[0][i], Input(0, static_cast<long long>(i)) * preset * trim, 1e-5) << i;
    const auto saved = PluginJson(*instance);
    // The tight tolerance works although the parameter is a float, because 0.75 has an exact
    // binary form.
    EXPECT_NEAR(saved["mixer"]["masterGain"].get<double>(), trim, 1e-9);
    EXPECT_FLOAT_EQ(saved["automationValues"]["default.outputLevel"].get<float>(), 0.75f);
    instance->releaseResources();
}

// --- block splits ------------------------------------------------------------------------

TEST_F(Vst3Conformance, TheSameInputGivesTheSameOutputForAnyBlockSplitAndInstance)
{
    constexpr long long kTotal = 24000;
    std::string state;
    Channels expected;
    {
        // The scope destroys the reference before the other instances are made; only its state
        // text and its output live on.
        auto reference = Make();
        ASSERT_NE(reference, nullptr);
        // All instances load this same text, so differences in the output cannot come from
        // differences in the state.
        state = GainStateWithMaster(*reference, -6.0, 0.5);
        RestorePluginJson(*reference, state);
        reference->prepareToPlay(kRate, kBlock);
        expected = Render(*reference, {kBlock}, kTotal);
        reference->releaseResources();
    }
    // Repeating 512 compares two instances at an equal split. The mixed sizes put block edges at
    // positions that are not multiples of 512.
    struct Split {
        const char* name;
        std::vector<int> sizes;
    } const splits[] = {{"512 again", {512}}, {"1", {1}}, {"7", {7}}, {"32", {32}}, {"mixed", {1, 511, 7, 300, 13}}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        auto instance = Make();
        ASSERT_NE(instance, nullptr);
        RestorePluginJson(*instance, state);
        // Prepared for 512 whatever the split, and no size listed exceeds that.
        instance->prepareToPlay(kRate, kBlock);
        EXPECT_LT(PeakDifference(expected, Render(*instance, split.sizes, kTotal)), 1e-6);
        instance->releaseResources();
    }
}

// Blocks of 4096 and 1000 reach an instance prepared for 64, and the result must match one that is
// fed exactly 64 at a time.
TEST_F(Vst3Conformance, ABlockLongerThanPreparedKeepsTheLevel)
{
    constexpr long long kTotal = 8 * 4096;
    auto instance = Make();
    ASSERT_NE(instance, nullptr);
    const std::string state = GainStateWithMaster(*instance, -6.0, 0.5);
    RestorePluginJson(*instance, state);
    instance->setPlayConfigDetails(2, 2, kRate, 64);
    instance->prepareToPlay(kRate, 64);
    // One cycle is 5160 samples, so the 32768 samples take six cycles and a final block of 1808,
    // again far above the prepared size.
    const auto out = Render(*instance, {4096, 1000, 64}, kTotal);
    instance->releaseResources();

    auto reference = Make();
    ASSERT_NE(reference, nullptr);
    RestorePluginJson(*reference, state);
    reference->prepareToPlay(kRate, 64);
    EXPECT_LT(PeakDifference(Render(*reference, {64}, kTotal), out), 1e-6);
    reference->releaseResources();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
