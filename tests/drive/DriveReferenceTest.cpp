// The drive pedals against their per-sample reference (tests/reference: the chain sample
// by sample through every stage, scalar, as it was before the block kernels). Both forms
// of the kernels (AVX2/FMA and portable) must give the reference's output within 1e-5 of
// full scale for every model and the main settings, through glides, a model switch, the
// dry path, odd block sizes, mono and silence.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "tests/reference/drive/DistortionEffect.h"
#include "tests/reference/drive/FuzzEffect.h"
#include "tests/reference/drive/OverdriveEffect.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using Settings = std::vector<std::pair<std::string, double>>;

struct ReferenceCase {
    std::string name;
    std::string type;
    double rate;
    Settings settings;
    Settings later; // applied half way through
    bool mono;
};

std::unique_ptr<EffectProcessor> MakeCurrent(const std::string& type) {
    if (type == "fuzz") return std::make_unique<FuzzEffect>();
    if (type == "distortion") return std::make_unique<DistortionEffect>();
    return std::make_unique<OverdriveEffect>();
}

std::unique_ptr<EffectProcessor> MakeReference(const std::string& type) {
    if (type == "fuzz") return std::make_unique<reference::FuzzEffect>();
    if (type == "distortion") return std::make_unique<reference::DistortionEffect>();
    return std::make_unique<reference::OverdriveEffect>();
}

// Left: plucked notes at about the nominal level and a loud one, with silence between;
// right: a rising sweep and a burst, so the channels differ.
void MakeInput(double rate, std::size_t count, std::vector<float>& left, std::vector<float>& right) {
    left.assign(count, 0.0f);
    right.assign(count, 0.0f);
    const double notes[] = {82.41, 196.0, 329.63};
    const double levels[] = {0.15, 0.5, 0.9};
    for (int n = 0; n < 3; ++n) {
        const auto start = static_cast<std::size_t>((0.05 + 0.3 * n) * rate);
        const auto end = std::min(count, start + static_cast<std::size_t>(0.2 * rate));
        for (std::size_t i = start; i < end; ++i) {
            const double t = static_cast<double>(i - start) / rate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::exp(-t * (3.0 + h)) / h * std::sin(2.0 * std::numbers::pi * notes[n] * h * t);
            left[i] = static_cast<float>(levels[n] * std::min(1.0, t / 0.002) * v);
        }
    }
    double phase = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2.0 * std::numbers::pi * (60.0 + 6000.0 * t * t) / rate;
        const double burst = (t > 0.6 && t < 0.65) ? 0.8 : 0.0;
        right[i] = static_cast<float>((t < 0.5 ? 0.3 : 0.05) * std::sin(phase) + burst * std::sin(3.1 * phase));
    }
}

double LargestDifference(const ReferenceCase& c) {
    auto current = MakeCurrent(c.type);
    auto reference = MakeReference(c.type);
    for (auto* fx : {current.get(), reference.get()})
        for (const auto& [id, value] : c.settings) fx->SetParameter(id, value);
    current->Prepare(c.rate, 256);
    reference->Prepare(c.rate, 256);
    const auto count = static_cast<std::size_t>(c.rate);
    std::vector<float> left, right;
    MakeInput(c.rate, count, left, right);
    std::vector<float> outA[2] = {std::vector<float>(count), std::vector<float>(count)};
    std::vector<float> outB[2] = {std::vector<float>(count), std::vector<float>(count)};
    constexpr int kBlocks[] = {128, 37, 256, 1, 64, 200};
    std::size_t at = 0;
    bool changed = false;
    for (int b = 0; at < count; ++b) {
        if (!changed && at >= count / 2) {
            changed = true;
            for (auto* fx : {current.get(), reference.get()})
                for (const auto& [id, value] : c.later) fx->SetParameter(id, value);
        }
        const int n = static_cast<int>(std::min<std::size_t>(kBlocks[b % 6], count - at));
        const float* in[2] = {left.data() + at, right.data() + at};
        float* a[2] = {outA[0].data() + at, outA[1].data() + at};
        float* r[2] = {outB[0].data() + at, outB[1].data() + at};
        {
            AllocationGuard guard;
            if (c.mono)
                current->ProcessMono(in[0], a[0], n);
            else
                current->Process(in, a, n);
        }
        if (c.mono)
            reference->ProcessMono(in[0], r[0], n);
        else
            reference->Process(in, r, n);
        at += static_cast<std::size_t>(n);
    }
    double largest = 0.0;
    for (int ch = 0; ch < (c.mono ? 1 : 2); ++ch)
        for (std::size_t i = 0; i < count; ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(outA[ch][i]) - outB[ch][i]));
    return largest;
}

std::vector<ReferenceCase> Cases() {
    std::vector<ReferenceCase> out;
    const auto add = [&](std::string name, std::string type, Settings s, Settings later = {}, double rate = 48000.0,
                         bool mono = false) {
        out.push_back({std::move(name), std::move(type), rate, std::move(s), std::move(later), mono});
    };
    const char* fuzzModels[] = {"FuzzFace", "BigMuff", "ToneBender", "FuzzTone", "SuperFuzz"};
    for (int m = 0; m < 5; ++m) add(std::string("fuzz_") + fuzzModels[m], "fuzz", {{"model", m}});
    add("fuzz_FuzzFace_full_bias_and_fuzz", "fuzz", {{"drive", 1}, {"bias", 1}, {"bass", 0}});
    add("fuzz_ToneBender_bias_low_mix_half", "fuzz", {{"model", 2}, {"bias", 0}, {"mix", 0.5}});
    add("fuzz_BigMuff_tone_glide", "fuzz", {{"model", 1}, {"tone", 0}}, {{"tone", 1}, {"drive", 0.2}});
    add("fuzz_switch_to_SuperFuzz", "fuzz", {}, {{"model", 4}, {"level", 6}});
    add("fuzz_mono", "fuzz", {}, {}, 48000.0, true);
    add("fuzz_96k", "fuzz", {{"model", 3}}, {}, 96000.0);
    const char* distortionModels[] = {"RAT", "DS1", "DistortionPlus", "MetalZone"};
    for (int m = 0; m < 4; ++m) add(std::string("distortion_") + distortionModels[m], "distortion", {{"model", m}});
    add("distortion_RAT_asymmetric_full_drive", "distortion", {{"clipping", 2}, {"drive", 1}, {"tight", 0}});
    add("distortion_DS1_germanium_mix_half", "distortion", {{"model", 1}, {"clipping", 4}, {"mix", 0.5}});
    add("distortion_MetalZone_open_eq", "distortion", {{"model", 3}, {"clipping", 6}, {"low", 12}, {"high", -9}});
    add("distortion_drive_glide_and_switch", "distortion", {{"drive", 0.1}}, {{"drive", 0.9}, {"clipping", 5}});
    add("distortion_44k1_mono", "distortion", {{"model", 2}}, {}, 44100.0, true);
    const char* overdriveModels[] = {"TS808", "Centaur", "Bluesbreaker", "Marnel", "Fulldrive", "LPB1", "Rangemaster"};
    for (int m = 0; m < 7; ++m) add(std::string("overdrive_") + overdriveModels[m], "overdrive", {{"model", m}});
    add("overdrive_TS808_led_full_drive", "overdrive", {{"clipping", 3}, {"drive", 1}, {"bass", 1}});
    add("overdrive_Centaur_mosfet_mix_glide", "overdrive", {{"model", 1}, {"clipping", 5}}, {{"mix", 0.3}, {"tone", 1}});
    add("overdrive_192k", "overdrive", {{"model", 2}}, {}, 192000.0);
    return out;
}

class DriveReferenceTest : public KernelFormTest<ReferenceCase> {};

TEST_P(DriveReferenceTest, MatchesThePerSampleChainWithinRounding) {
    const double largest = LargestDifference(CaseParam());
    RecordLargestDifference(largest);
    EXPECT_LE(largest, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Pedals, DriveReferenceTest, WithKernelForms(Cases()), KernelFormTestName());

// Silence into a pedal at rest is not computed again, and a note after it is.
TEST(DriveRest, SilenceRestsAndANoteWakesEveryChannel) {
    FuzzEffect fuzz;
    fuzz.SetParameter("model", 2); // Tone Bender: a biased first stage, whose history is not 0 at rest
    fuzz.Prepare(48000.0, 128);
    std::vector<float> silence(128, 0.0f), note(128, 0.0f), outL(128), outR(128);
    for (int i = 0; i < 128; ++i) note[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.2f * static_cast<float>(i));
    const auto run = [&](const std::vector<float>& l, const std::vector<float>& r) {
        const float* in[2] = {l.data(), r.data()};
        float* out[2] = {outL.data(), outR.data()};
        fuzz.Process(in, out, 128);
    };
    run(silence, silence);
    run(silence, silence);
    EXPECT_TRUE(fuzz.Resting(0));
    EXPECT_TRUE(fuzz.Resting(1));
    for (float v : outL) EXPECT_EQ(v, 0.0f);
    run(silence, note);
    EXPECT_TRUE(fuzz.Resting(0));
    EXPECT_FALSE(fuzz.Resting(1));
    EXPECT_NE(*std::max_element(outR.begin(), outR.end()), 0.0f);
    fuzz.SetParameter("bias", 0.9); // moves where the second stage's clipper rests
    run(silence, silence);
    EXPECT_FALSE(fuzz.Resting(0));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
