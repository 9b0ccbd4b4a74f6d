// The adapter driven the way plug-in hosts drive it: parameters that survive a save and a
// reload, states that are refused without touching the instance, state loaded before the
// host activates, block splits and oversized blocks, and program names read from any thread.

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller/PluginController.h"
#include "plugin/adapter/AutomationSlotParameter.h"
#include "controller/automation/AutomationSlotTable.h"
#include "plugin/adapter/HostStateLoadReport.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Drives adapters from AdapterFixture in a host's order: load a state, prepare, process blocks,
// save, release. Saved and Load move the state as JSON text, which the tests edit with
// nlohmann::json before giving it back. Render sends a signal computed from the sample number
// through processBlock and collects the output, so two renders of equal length can be compared
// with PeakDifference. Parameters are set by index through setValue, and their effect is read from
// the controller's mixer after a block has run. AllocationGuard and CountHeapOperations wrap the
// calls that must stay off the heap.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kOutputLevel = 12; // "Output Level"

std::string Saved(PluginProcessorAdapter& adapter)
{
    juce::MemoryBlock block;
    adapter.getStateInformation(block);
    return block.toString().toStdString();
}

// setStateInformation returns nothing, so the verdict comes from the report that
// RunReportedStateLoad collects around the call.
HostStateLoad Load(PluginProcessorAdapter& adapter, const std::string& bytes)
{
    return RunReportedStateLoad(
        [&] { adapter.setStateInformation(bytes.data(), static_cast<int>(bytes.size())); });
}

// The gain preset at gainDb with the mixer's master gain set to masterGain.
std::string GainStateWithMaster(PluginProcessorAdapter& adapter, double gainDb, double masterGain)
{
    nlohmann::json state = nlohmann::json::parse(GainPresetState(Saved(adapter), gainDb));
    // The double braces build a JSON object, and the assignment replaces the whole mixer entry:
    // masterGain is the only key left in it.
    state["mixer"] = {{"masterGain", masterGain}};
    return state.dump();
}

// A signal that is not periodic within a block, so misplaced samples show.
float Input(int channel, long long sample)
{
    const double t = static_cast<double>(sample);
    // The phase starts at 0.0137 radians a sample (a period of about 459 samples, 105 Hz at 48
    // kHz) and the squared term raises that to about 0.029 by sample 48000. The channels differ in
    // size and sign, so swapped channels show as well.
    return static_cast<float>((channel == 0 ? 0.4 : -0.3) * std::sin(0.0137 * t + 0.00001 * t * t / 64.0));
}

// Renders totalSamples of the input through the adapter in blocks of the given sizes
// (cycled), returning both channels end to end.
std::vector<std::vector<float>> Render(PluginProcessorAdapter& adapter, const std::vector<int>& blockSizes,
                                       long long totalSamples, bool guardLastBlocks = false)
{
    // The sample counter starts at 0 on every call, so two renders of the same adapter get
    // identical input. blockSizes must not be empty, and its sizes must be positive for the loop
    // to advance.
    std::vector<std::vector<float>> out(2);
    juce::MidiBuffer midi;
    long long done = 0;
    std::size_t next = 0;
    juce::AudioBuffer<float> buffer(2, *std::max_element(blockSizes.begin(), blockSizes.end()));
    while (done < totalSamples) {
        // The last block is cut to what remains. With sizes 2048, 100, 4096 and a total of 32768,
        // five full cycles make 31220 samples, and the sixteenth block has 1548 instead of 2048.
        const int n = static_cast<int>(std::min<long long>(blockSizes[next++ % blockSizes.size()], totalSamples - done));
        // The view borrows the big buffer's channels and has exactly n samples, so the adapter
        // sees the block size under test and not the capacity.
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                view.setSample(c, i, Input(c, done + i));
        midi.clear();
        // Only the final processBlock call is guarded. The view is built before the guard and the
        // output vectors grow after it, so the test's own allocations don't count.
        if (guardLastBlocks && done + n >= totalSamples) {
            AllocationGuard guard;
            adapter.processBlock(view, midi);
        } else {
            adapter.processBlock(view, midi);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                out[static_cast<std::size_t>(c)].push_back(view.getSample(c, i));
        done += n;
    }
    return out;
}

// Only the samples both renders have are compared, so callers must render the same total on both
// sides.
double PeakDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    double peak = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
            peak = std::max(peak, std::abs(static_cast<double>(a[c][i]) - b[c][i]));
    return peak;
}

class AdapterConformance : public AdapterFixture {
protected:
    static juce::AudioProcessorParameter& Param(PluginProcessorAdapter& adapter, int index)
    {
        return *adapter.getParameters()[index];
    }
    static double TrimDb(PluginProcessorAdapter& adapter, bool input)
    {
        // The trims are read straight from the mixer's global chain in dB, which shows that a
        // parameter reached its target and not merely that it reads back.
        const auto& chain = adapter.getController().Mixer().globalChain.chain;
        return input ? chain.inputGain : chain.outputGain;
    }
    // A slot value v puts a trim at -40 + 60 v dB.
    static double TrimDbFor(float v) { return -40.0 + 60.0 * v; }
};

// --- host parameters through save and reload --------------------------------------------

TEST_F(AdapterConformance, ParameterSetByTheHostComesBackInAFreshInstanceAndTheStateHoldsEverySlot)
{
    struct Case {
        const char* name;
        bool prepared;
    } const cases[] = {{"released", false}, {"prepared, no block yet", true}};
    // Both cases save before any block has run, so the saved values must come from the parameters
    // themselves and not from something processBlock does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
        if (c.prepared)
            Prepare(*first, kRate, kBlock);
        // setValue is the call a host makes to move a parameter. Index 11 is the input level, as
        // the slot ids checked below confirm.
        Param(*first, kOutputLevel).setValue(0.25f);
        Param(*first, 11).setValue(0.5f);
        EXPECT_FLOAT_EQ(Param(*first, kOutputLevel).getValue(), 0.25f);
        const std::string saved = Saved(*first);
        const auto values = nlohmann::json::parse(saved).at("automationValues");
        ASSERT_TRUE(values.is_object());
        const auto defaults = AutomationSlotTable::BuildDefaultSlots();
        // contains must come first: values is const, and operator[] on a const JSON object needs
        // the key to exist. Once every default id is found, the size check below rules out extra
        // entries.
        for (const auto& slot : defaults)
            ASSERT_TRUE(values.contains(slot.slotId) && values[slot.slotId].is_number()) << slot.slotId;
        EXPECT_EQ(values.size(), defaults.size());
        EXPECT_FLOAT_EQ(values["default.outputLevel"].get<float>(), 0.25f);
        EXPECT_FLOAT_EQ(values["default.inputLevel"].get<float>(), 0.5f);
        if (c.prepared)
            first->releaseResources();

        // The second instance is never prepared, so what it reads back can only come from the
        // load.
        auto second = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
        ASSERT_EQ(Load(*second, saved), HostStateLoad::Accepted);
        EXPECT_FLOAT_EQ(Param(*second, kOutputLevel).getValue(), 0.25f);
        EXPECT_FLOAT_EQ(Param(*second, 11).getValue(), 0.5f);
        EXPECT_EQ(Param(*second, 1).getValue(), 0.0f);
        // Saving again must give the same text byte for byte, so a project that is opened and
        // saved unchanged keeps its state.
        EXPECT_EQ(Saved(*second), saved);
    }
}

TEST_F(AdapterConformance, RestoredValuesAreCleanedAndMissingSlotsGetZero)
{
    auto adapter = MakeAdapter();
    // A value other than zero is set first, so the zero expected later proves that the load
    // overwrote it and did not just leave a default in place.
    Param(*adapter, kOutputLevel).setValue(0.8f);
    nlohmann::json state = nlohmann::json::parse(Saved(*adapter));
    // One entry of each kind: a valid number, text where a number belongs, a trigger at full value
    // and an id that no slot has. All other slots are missing.
    state["automationValues"] = {{"default.inputLevel", 0.5},
                                 {"default.outputLevel", "loud"},
                                 {"default.setlistPreset1", 1.0},
                                 {"unknown.slot", 1.0}};
    ASSERT_EQ(Load(*adapter, state.dump()), HostStateLoad::Accepted);
    // A restore only stores the values: neither a trim nor a trigger is driven.
    EXPECT_FLOAT_EQ(Param(*adapter, 0).getValue(), 1.0f);
    EXPECT_FALSE(adapter->getController().MidiLog().ActionsPending());
    EXPECT_FLOAT_EQ(Param(*adapter, 11).getValue(), 0.5f);
    EXPECT_EQ(Param(*adapter, kOutputLevel).getValue(), 0.0f);
    // An unknown id is dropped on load, so it must not travel on into the next save.
    EXPECT_FALSE(nlohmann::json::parse(Saved(*adapter))["automationValues"].contains("unknown.slot"));
}

TEST_F(AdapterConformance, ChangesFromAnotherThreadReadBackAtOnceAndReachTheTargetInTheNextBlock)
{
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    // Each row holds the values for parameters 10, 11 and 12. The first row puts the input trim at
    // -10 dB and the output trim at 20 dB, the second at -40 and -25 dB, the third both at -40 dB.
    const float rounds[][3] = {{0.0f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.25f}, {0.0f, 0.0f, 0.0f}};
    for (const auto& round : rounds) {
        std::thread automation([&] {
            for (int p = 0; p < 3; ++p)
                Param(*adapter, 10 + p).setValue(round[p]);
        });
        // The join comes before the reads, so the values must read back with no block processed in
        // between.
        automation.join();
        for (int p = 0; p < 3; ++p)
            EXPECT_FLOAT_EQ(Param(*adapter, 10 + p).getValue(), round[p]) << "parameter " << 10 + p;
        // The total equals one block, so this single block is also the last one and runs under the
        // allocation guard.
        Render(*adapter, {kBlock}, kBlock, true);
        for (int p = 0; p < 3; ++p)
            if (p > 0) {
                // Parameter 11 drives the input trim and 12 the output trim. For parameter 10 only
                // the value read back is checked.
                EXPECT_NEAR(TrimDb(*adapter, p == 1), TrimDbFor(round[p]), 1e-4) << "parameter " << 10 + p;
            }
    }
    adapter->releaseResources();
}

TEST_F(AdapterConformance, AnEmptyBlockCarriesPendingChangesToTheirTargets)
{
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    Param(*adapter, kOutputLevel).setValue(0.75f);
    // Two channels with no samples: the shape of a block that carries parameter changes and no
    // audio. It is built before the guard, so its setup isn't counted.
    juce::AudioBuffer<float> empty(2, 0);
    juce::MidiBuffer midi;
    {
        AllocationGuard guard;
        adapter->processBlock(empty, midi);
    }
    EXPECT_NEAR(TrimDb(*adapter, false), TrimDbFor(0.75f), 1e-4);
    adapter->releaseResources();
}

// --- refused states --------------------------------------------------------------------

std::string RandomBytes(std::size_t size, unsigned seed)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// make gets the instance's current saved state, so a case can damage one part of an otherwise
// valid state or ignore it. It is a plain function pointer, so the lambdas in the table can't
// capture anything.
struct BadState {
    const char* name;
    std::string (*make)(const std::string& good);
};

// The first cases are not parseable or have a root that is no object. The later ones are valid
// JSON with one field of the wrong type, which a check of the syntax alone would let through.
const BadState kBadStates[] = {
    {"OneByte", [](const std::string&) { return std::string("{"); }},
    {"Truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"Random1k", [](const std::string&) { return RandomBytes(1024, 7); }},
    {"Random10M", [](const std::string&) { return RandomBytes(10u << 20, 11); }},
    {"DeepNesting", [](const std::string&) { return std::string(100000, '['); }},
    {"RootArray", [](const std::string&) { return std::string("[1,2,3]"); }},
    {"RootNumber", [](const std::string&) { return std::string("0.5"); }},
    {"RootString", [](const std::string&) { return std::string("\"state\""); }},
    {"MixerIsText",
     [](const std::string& good) {
         auto j = nlohmann::json::parse(good);
         j["mixer"] = "loud";
         return j.dump();
     }},
    {"PresetIsArray",
     [](const std::string& good) {
         auto j = nlohmann::json::parse(good);
         j["preset"] = nlohmann::json::array();
         return j.dump();
     }},
    {"PresetIdIsNumber",
     [](const std::string& good) {
         auto j = nlohmann::json::parse(good);
         j["presetId"] = 42;
         return j.dump();
     }},
    {"AutomationValuesIsArray",
     [](const std::string& good) {
         auto j = nlohmann::json::parse(good);
         // A braced list with a single number becomes the JSON array [0.25], where the save writes
         // an object.
         j["automationValues"] = {0.25};
         return j.dump();
     }},
    {"MixerSlotNameIsNumber",
     [](const std::string& good) {
         auto j = nlohmann::json::parse(good);
         // The wrong type sits deep, in the name of one slot, so a load that applied fields as it
         // read them could fail with the instance half changed.
         j["mixer"]["presets"] = {{"gain-preset", {{"name", 3}}}};
         return j.dump();
     }},
};

class RefusedState : public AdapterConformance, public ::testing::WithParamInterface<BadState> {};

TEST_P(RefusedState, IsAnsweredAsFailureAndLeavesOutputAndStateAsTheyWere)
{
    auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
    const std::string good = GainStateWithMaster(*adapter, -6.0, 0.5);
    ASSERT_EQ(Load(*adapter, good), HostStateLoad::Accepted);
    Param(*adapter, kOutputLevel).setValue(0.25f);
    Prepare(*adapter, kRate, kBlock);
    // Played before the bad load as the yardstick. The second render feeds the same 4096 samples
    // again, so the difference can be required to be exactly zero.
    const auto before = Render(*adapter, {kBlock}, 8 * kBlock);
    const std::string savedBefore = Saved(*adapter);

    EXPECT_EQ(Load(*adapter, GetParam().make(savedBefore)), HostStateLoad::Refused);

    EXPECT_EQ(Saved(*adapter), savedBefore);
    const auto after = Render(*adapter, {kBlock}, 8 * kBlock);
    EXPECT_EQ(PeakDifference(before, after), 0.0);
    EXPECT_FLOAT_EQ(Param(*adapter, kOutputLevel).getValue(), 0.25f);
    adapter->releaseResources();
}

// The case name becomes part of the test name, so names in the table must be unique and use only
// characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Kinds, RefusedState, ::testing::ValuesIn(kBadStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterConformance, NullOrEmptyStateIsRefusedAndAGoodOneAccepted)
{
    auto adapter = MakeAdapter();
    const std::string before = Saved(*adapter);
    // Pointer and size are checked separately: a null pointer with a size of 10, then a valid
    // pointer with a size of 0.
    EXPECT_EQ(RunReportedStateLoad([&] { adapter->setStateInformation(nullptr, 10); }), HostStateLoad::Refused);
    EXPECT_EQ(RunReportedStateLoad([&] { adapter->setStateInformation("x", 0); }), HostStateLoad::Refused);
    EXPECT_EQ(Saved(*adapter), before);
    // A state with nothing but a version is accepted, so missing sections alone are no reason to
    // refuse.
    EXPECT_EQ(Load(*adapter, R"({"version":1})"), HostStateLoad::Accepted);
}

// --- state loaded before activation --------------------------------------------------------

TEST_F(AdapterConformance, StateLoadedBeforeActivationSurvivesEveryPrepare)
{
    const double factor = GainPresetFactor(-6.0) * 0.5;
    auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
    const std::string state = GainStateWithMaster(*adapter, -6.0, 0.5);
    ASSERT_EQ(Load(*adapter, state), HostStateLoad::Accepted);
    // Rate and block size go both down and up, and the last step returns to the first setup. The
    // state is loaded only once, so each prepare has to carry it over.
    struct Step {
        double rate;
        int block;
    } const steps[] = {{48000.0, 512}, {44100.0, 128}, {96000.0, 1024}, {48000.0, 512}};
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.rate << " Hz, " << step.block);
        Prepare(*adapter, step.rate, step.block);
        const auto out = Render(*adapter, {step.block}, 16LL * step.block);
        const std::size_t last = out[0].size() - 1;
        // Only the last 101 samples are compared, which leaves out whatever happens at the start.
        // At 512 samples a block these are samples 8091 to 8191, and the index is also the input's
        // sample number.
        for (std::size_t i = last - 100; i <= last; ++i)
            ASSERT_NEAR(out[0][i], Input(0, static_cast<long long>(i)) * factor, 1e-5) << i;
        const auto saved = nlohmann::json::parse(Saved(*adapter));
        EXPECT_DOUBLE_EQ(saved["mixer"]["masterGain"].get<double>(), 0.5);
        EXPECT_EQ(saved["presetId"], "gain-preset");
        adapter->releaseResources();
    }
}

// --- block splits --------------------------------------------------------------------------

TEST_F(AdapterConformance, TheSameInputGivesTheSameOutputForAnyBlockSplit)
{
    constexpr long long kTotal = 48000;
    auto reference = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
    const std::string state = GainStateWithMaster(*reference, -6.0, 0.5);
    ASSERT_EQ(Load(*reference, state), HostStateLoad::Accepted);
    Prepare(*reference, kRate, kBlock);
    const auto expected = Render(*reference, {kBlock}, kTotal);

    // No size exceeds the 512 prepared for, so only the split varies. The mixed sizes add up to
    // 1344 and don't divide the total, so the last block is a cut one of 441 samples.
    struct Split {
        const char* name;
        std::vector<int> sizes;
    } const splits[] = {{"1", {1}}, {"7", {7}}, {"32", {32}}, {"mixed", {1, 511, 7, 512, 300, 13}}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
        ASSERT_EQ(Load(*adapter, state), HostStateLoad::Accepted);
        Prepare(*adapter, kRate, kBlock);
        const auto out = Render(*adapter, split.sizes, kTotal);
        EXPECT_LT(PeakDifference(expected, out), 1e-6);
    }
}

TEST_F(AdapterConformance, ABlockLongerThanPreparedRunsInPiecesWithoutTouchingTheHeap)
{
    constexpr long long kTotal = 16 * 2048;
    auto reference = MakeAdapter();
    const std::string state = GainStateWithMaster(*reference, -6.0, 0.5);
    ASSERT_EQ(Load(*reference, state), HostStateLoad::Accepted);
    Prepare(*reference, kRate, kBlock);
    const auto expected = Render(*reference, {kBlock}, kTotal);

    auto adapter = MakeAdapter();
    ASSERT_EQ(Load(*adapter, state), HostStateLoad::Accepted);
    // Prepared for 64 samples but given up to 4096. The guarded last block has 1548, so the guard
    // covers an oversized one.
    Prepare(*adapter, kRate, 64);
    const auto out = Render(*adapter, {2048, 100, 4096}, kTotal, true);
    EXPECT_LT(PeakDifference(expected, out), 1e-6);
}

// --- program names ---------------------------------------------------------------------------

TEST_F(AdapterConformance, ProgramNamesAreReadFromAnyThreadWithoutTouchingTheHeap)
{
    auto adapter = MakeAdapter();
    // The middle slot names no preset, so program index 1 falls back to a name counted from one,
    // "Program 2".
    adapter->getController().PublishHostPrograms(nlohmann::json::parse(
        R"({"activeSetlistId":"live","setlists":[{"id":"live","slots":[{"presetId":"clean-amp"},{},{"presetId":"lead"}]}]})"));
    adapter->refreshProgramNames();
    ASSERT_EQ(adapter->getNumPrograms(), 3);
    const char* const expected[] = {"clean-amp", "Program 2", "lead"};
    // Sized before the thread starts. The expected names are short enough for std::string's inline
    // storage, so copying them adds nothing to the heap count; a much longer name would.
    std::vector<std::string> names(3);
    std::uint64_t heap = 0;
    std::thread audio([&] {
        heap = CountHeapOperations([&] {
            for (int i = 0; i < 3; ++i) {
                const juce::String name = adapter->getProgramName(i);
                names[static_cast<std::size_t>(i)].assign(name.toRawUTF8());
            }
        });
    });
    // names and heap are read only after the join, so the two threads never touch them at once.
    audio.join();
    EXPECT_EQ(heap, 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(names[static_cast<std::size_t>(i)], expected[i]);
    // A name published after the last refresh is still right on the message thread.
    adapter->getController().PublishHostPrograms(nlohmann::json::parse(
        R"({"setlists":[{"id":"other","slots":[{"presetId":"crunch"}]}]})"));
    EXPECT_EQ(adapter->getProgramName(0), "crunch");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
