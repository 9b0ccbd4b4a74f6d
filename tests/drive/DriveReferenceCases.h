#pragma once

// The cases the drive pedals are held to their old per-sample chain in, and how each is
// played: shared by the suite (tests/drive/DriveReferenceTest.cpp), which plays them through
// the shipped pedals, and by the tool that froze the old chain's outputs
// (tests/reference/FreezeReferenceOutputs.cpp). A change here means freezing them again.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/FrozenOutput.h"

namespace tonewell::test::drive_reference {

using Settings = std::vector<std::pair<std::string, double>>;

struct ReferenceCase {
    std::string name;
    std::string type;
    double rate;
    Settings settings;
    Settings later; // applied half way through
    bool mono;
};

// Left: plucked notes at about the nominal level and a loud one, with silence between;
// right: a rising sweep and a burst, so the channels differ.
inline void MakeInput(double rate, std::size_t count, std::vector<float>& left, std::vector<float>& right) {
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

inline std::vector<ReferenceCase> Cases() {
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

// One case through `fx`: its settings, then blocks of 128, 37, 256, 1, 64 and 200 samples
// in turn over one second of MakeInput, the later settings from the first block at or
// past half way. Each block runs under the allocation guard when `guard` is set.
inline Channels PlayDriveCase(EffectProcessor& fx, const ReferenceCase& c, bool guard) {
    for (const auto& [id, value] : c.settings) fx.SetParameter(id, value);
    fx.Prepare(c.rate, 256);
    const auto count = static_cast<std::size_t>(c.rate);
    std::vector<float> left, right;
    MakeInput(c.rate, count, left, right);
    Channels out(c.mono ? 1 : 2, std::vector<float>(count));
    constexpr int kBlocks[] = {128, 37, 256, 1, 64, 200};
    std::size_t at = 0;
    bool changed = false;
    for (int b = 0; at < count; ++b) {
        if (!changed && at >= count / 2) {
            changed = true;
            for (const auto& [id, value] : c.later) fx.SetParameter(id, value);
        }
        const int n = static_cast<int>(std::min<std::size_t>(kBlocks[b % 6], count - at));
        const float* in[2] = {left.data() + at, right.data() + at};
        float* o[2] = {out[0].data() + at, c.mono ? nullptr : out[1].data() + at};
        std::optional<AllocationGuard> armed;
        if (guard) armed.emplace();
        if (c.mono)
            fx.ProcessMono(in[0], o[0], n);
        else
            fx.Process(in, o, n);
        at += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace tonewell::test::drive_reference
