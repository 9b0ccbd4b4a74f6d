// The pitch effects on the road a user takes: a preset document that holds one is
// stored, loaded by the page's "loadPreset" message, heard in the controller's blocks
// at the shifted pitch (to a cent), retuned through the mixer's node-parameter road, and
// its latency reaches the host.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/pitch/PitchTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Sends a 196 Hz sine through a controller whose graph holds one pitch node, and compares the
// measured output frequency with the input times an expected ratio. The test body takes its node,
// figures and parameter change from a ControllerCase. It stores the preset before asking for it by
// id, and runs the mixer's housekeeping before the first block. One block index is shared by the
// four Run calls, so the sine goes on unbroken through the latency check and the retuning.
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;
constexpr double kInputHz = 196.0;

// ratio and latency hold for the node as loaded, newRatio once parameter has been set to value.
// TransposeSplice starts at -7 semitones, so about 130.8 Hz is expected; set to 5 it should give
// about 261.6 Hz.
struct ControllerCase {
    const char* name;
    const char* node; // the node's JSON
    double ratio;
    int latency;
    const char* parameter;
    double value;
    double newRatio;
};

class PitchInController : public ControllerFixtureBase, public ::testing::WithParamInterface<ControllerCase> {
protected:
    Signal Run(PluginController& c, std::size_t& index, int blocks) {
        Signal out;
        // The tone is built from sample 0 on every call and only the blocks from index on are
        // used, so a later call picks up the phase where the last one stopped. A restarted sine
        // would put a step into the input.
        const Signal tone = Sine(kInputHz, kBlock * static_cast<std::size_t>(index + blocks), kRate, 0.3f);
        for (int b = 0; b < blocks; ++b, ++index) {
            std::vector<float> left(tone.begin() + static_cast<long>(index * kBlock),
                                    tone.begin() + static_cast<long>((index + 1) * kBlock));
            std::vector<float> right = left;
            // Input and output are the same buffers, so left holds the processed block after the
            // call.
            StereoBlock io{left.data(), right.data()};
            {
                // Covers ProcessBlock alone, since the vectors around it do allocate.
                AllocationGuard guard;
                EXPECT_TRUE(c.ProcessBlock(io, io, kBlock));
            }
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }
};

TEST_P(PitchInController, LoadedPresetShiftsTheGuitarAndTakesParameterChanges) {
    const ControllerCase k = GetParam();
    FakePluginHost host;
    auto c = MakeController(host);
    c->PrepareToPlay(kRate, kBlock);
    RemoveAllActivePresets(*c);
    c->RunMixerHousekeeping();
    host.TakeSent();
    const std::string document = std::string(R"({"id": "pitch", "name": "Pitch", "version": 2, "graph": {"nodes": [)") +
                                 k.node +
                                 R"(], "edges": [{"from": "__input__", "to": "fx"}, {"from": "fx", "to": "__output__"}]}})";
    const auto preset = PresetDocumentFromJson(document);
    ASSERT_TRUE(preset);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *preset));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"pitch"})");
    ASSERT_EQ(c->ActivePresetId(), "pitch");
    c->RunMixerHousekeeping();

    std::size_t index = 0;
    // 24 blocks are 12288 samples, more than the longest latency in the table (3840), so the
    // silent start stays out of the 24576 samples measured next.
    Run(*c, index, 24);
    const Signal shifted = Run(*c, index, 48);
    EXPECT_NEAR(Cents(TrackerHz(shifted, 0, shifted.size(), kRate), kInputHz * k.ratio), 0.0, 8.0);
    EXPECT_NEAR(Cents(DftPeakHz(shifted, 0, shifted.size(), kInputHz * k.ratio, kRate), kInputHz * k.ratio), 0.0, 1.0);

    // Read before the retune because the figure depends on the setting: the splice engine reports
    // 192 samples for a shift down, but PitchEffectShift lists 499 for one up.
    c->UpdateHostLatency();
    ASSERT_FALSE(host.latencies.empty());
    EXPECT_EQ(host.latencies.back(), k.latency);

    {
        // The inner scope gives the controller's mutex back before the next blocks run.
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("pitch", "fx", k.parameter, k.value));
    }
    Run(*c, index, 24);
    const Signal retuned = Run(*c, index, 48);
    EXPECT_NEAR(Cents(TrackerHz(retuned, 0, retuned.size(), kRate), kInputHz * k.newRatio), 0.0, 8.0);
    EXPECT_NEAR(Cents(DftPeakHz(retuned, 0, retuned.size(), kInputHz * k.newRatio, kRate), kInputHz * k.newRatio), 0.0,
                1.0);
}

// voice1Interval counts steps of the scale: 4 gives the ratio of 7 semitones, -7 an octave down.
// Octave with octaveUp at 0 has no voice left, so its new ratio is 1.0, the unshifted pitch.
INSTANTIATE_TEST_SUITE_P(
    Effects, PitchInController,
    ::testing::Values(
        ControllerCase{"PitchShiftSpectral", R"({"id": "fx", "type": "pitch_shift", "params": {"semitones": 12}})", 2.0,
                       3840, "semitones", 7, std::exp2(7.0 / 12.0)},
        ControllerCase{"TransposeSpectralDown",
                       R"({"id": "fx", "type": "transpose", "params": {"semitones": -12}})", 0.5, 3840, "semitones", -24,
                       0.25},
        ControllerCase{"TransposeSplice", R"({"id": "fx", "type": "transpose", "params": {"semitones": -7, "engine": 1}})",
                       std::exp2(-7.0 / 12.0), 192, "semitones", 5, std::exp2(5.0 / 12.0)},
        ControllerCase{"Octave", R"({"id": "fx", "type": "octave", "params": {"octaveUp": 1, "octaveDown": 0, "tone": 1}})",
                       2.0, 3840, "octaveUp", 0, 1.0},
        ControllerCase{"StftLowLatency", R"({"id": "fx", "type": "transpose_stft", "params": {"semitones": -7}})",
                       std::exp2(-7.0 / 12.0), 768, "semitones", 5, std::exp2(5.0 / 12.0)},
        ControllerCase{"StftPolyphonic", R"({"id": "fx", "type": "transpose_stft", "params": {"semitones": 12, "mode": 1}})",
                       2.0, 1536, "semitones", -3, std::exp2(-3.0 / 12.0)},
        ControllerCase{"Hybrid", R"({"id": "fx", "type": "transpose_hybrid", "params": {"semitones": -12}})", 0.5, 1536,
                       "semitones", -5, std::exp2(-5.0 / 12.0)},
        ControllerCase{"HarmonizerFixed",
                       R"({"id": "fx", "type": "harmonizer", "params": {"mode": 1, "voice1Semitones": 7, "dry": 0}})",
                       std::exp2(7.0 / 12.0), 586, "voice1Semitones", 12, 2.0},
        ControllerCase{"HarmonizerScale",
                       R"({"id": "fx", "type": "harmonizer", "params": {"key": 7, "voice1Interval": 4, "dry": 0}})",
                       std::exp2(7.0 / 12.0), 586, "voice1Interval", -7, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
