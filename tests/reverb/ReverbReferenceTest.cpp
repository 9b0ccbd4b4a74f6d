// The spring and multi-machine reverbs against their per-line reference (tests/reference:
// every line one after the other, scalar, as they were before their lines ran side by
// side). Both forms of the lane kernels (AVX2 and portable) must give the reference's
// output within 1e-5 of full scale for the main settings, through parameter changes and
// odd block sizes.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reference/reverb/SpringReverbEffect.h"
#include "tests/reference/reverb/VerbalEffect.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using Settings = std::vector<std::pair<std::string, double>>;

struct ReverbReferenceCase {
    std::string name;
    std::string type;
    Settings settings;
    Settings later; // applied half way through
    double seconds;
};

std::unique_ptr<EffectProcessor> MakeCurrent(const std::string& type) {
    if (type == "reverb_spring") return std::make_unique<SpringReverbEffect>();
    return std::make_unique<VerbalEffect>();
}

std::unique_ptr<EffectProcessor> MakeReference(const std::string& type) {
    if (type == "reverb_spring") return std::make_unique<reference::SpringReverbEffect>();
    return std::make_unique<reference::VerbalEffect>();
}

// Plucked notes on the left, clicks and a short sweep on the right, then a tail of silence.
void MakeReverbInput(std::size_t count, std::vector<float>& left, std::vector<float>& right) {
    constexpr double kRate = 48000.0;
    left.assign(count, 0.0f);
    right.assign(count, 0.0f);
    const double notes[] = {110.0, 246.94, 392.0};
    for (int n = 0; n < 3; ++n) {
        const auto start = static_cast<std::size_t>((0.02 + 0.15 * n) * kRate);
        for (std::size_t i = start; i < std::min(count, start + static_cast<std::size_t>(0.12 * kRate)); ++i) {
            const double t = static_cast<double>(i - start) / kRate;
            double v = 0.0;
            for (int h = 1; h <= 5; ++h) v += std::exp(-t * (8.0 + 2.0 * h)) / h * std::sin(2.0 * std::numbers::pi * notes[n] * h * t);
            left[i] = static_cast<float>(0.6 * std::min(1.0, t / 0.002) * v);
        }
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(count, static_cast<std::size_t>(0.4 * kRate)); ++i) {
        const double t = static_cast<double>(i) / kRate;
        right[i] = static_cast<float>((i % 4800 < 3 ? 0.7 : 0.0) + 0.2 * std::sin(2.0 * std::numbers::pi * (200.0 + 3000.0 * t) * t));
    }
}

double LargestReverbDifference(const ReverbReferenceCase& c) {
    auto current = MakeCurrent(c.type);
    auto reference = MakeReference(c.type);
    for (auto* fx : {current.get(), reference.get()}) {
        for (const auto& [id, value] : c.settings) fx->SetParameter(id, value);
        fx->Prepare(48000.0, 256);
    }
    const auto count = static_cast<std::size_t>(c.seconds * 48000.0);
    std::vector<float> left, right;
    MakeReverbInput(count, left, right);
    std::vector<float> outA[2] = {std::vector<float>(count), std::vector<float>(count)};
    std::vector<float> outB[2] = {std::vector<float>(count), std::vector<float>(count)};
    constexpr int kBlocks[] = {128, 37, 256, 1, 64};
    std::size_t at = 0;
    bool changed = false;
    for (int b = 0; at < count; ++b) {
        if (!changed && at >= count / 2) {
            changed = true;
            for (auto* fx : {current.get(), reference.get()})
                for (const auto& [id, value] : c.later) fx->SetParameter(id, value);
        }
        const int n = static_cast<int>(std::min<std::size_t>(kBlocks[b % 5], count - at));
        const float* in[2] = {left.data() + at, right.data() + at};
        float* a[2] = {outA[0].data() + at, outA[1].data() + at};
        float* r[2] = {outB[0].data() + at, outB[1].data() + at};
        {
            AllocationGuard guard;
            current->Process(in, a, n);
        }
        reference->Process(in, r, n);
        at += static_cast<std::size_t>(n);
    }
    double largest = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < count; ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(outA[ch][i]) - outB[ch][i]));
    return largest;
}

std::vector<ReverbReferenceCase> ReverbCases() {
    std::vector<ReverbReferenceCase> out;
    out.push_back({"spring_defaults", "reverb_spring", {}, {}, 1.0});
    out.push_back({"spring_full_mix_long_clean", "reverb_spring", {{"mix", 1}, {"decay", 1}, {"drive", 0}}, {}, 1.0});
    out.push_back({"spring_tone_and_drive_moves", "reverb_spring", {{"tone", 0}, {"drive", 1}}, {{"tone", 1}, {"drive", 0.3}}, 1.0});
    const char* machines[] = {"Room",  "Hall",    "Plate",    "Spring",    "Swell",     "Bloom",
                              "Cloud", "Choir",   "Shimmer",  "TapeEcho",  "Nonlinear", "Reflections"};
    for (int m = 0; m < 12; ++m)
        out.push_back({std::string("verbal_") + machines[m], "reverb_verbal", {{"machine", m}, {"mix", 0.8}}, {}, 0.8});
    out.push_back({"verbal_defaults", "reverb_verbal", {}, {}, 1.0});
    out.push_back({"verbal_hall_arena_hold", "reverb_verbal", {{"hallSize", 1}, {"mod", 1}}, {{"hold", 1}, {"decay", 8}}, 1.0});
    out.push_back({"verbal_plate_to_cloud", "reverb_verbal", {{"machine", 2}, {"tone", 0.1}}, {{"machine", 6}, {"lowEnd", 1}}, 1.0});
    out.push_back({"verbal_room_club_freeze", "reverb_verbal", {{"machine", 0}, {"roomSize", 1}}, {{"hold", 1}, {"holdMode", 1}}, 1.0});
    return out;
}

class ReverbReferenceTest : public KernelFormTest<ReverbReferenceCase> {};

TEST_P(ReverbReferenceTest, MatchesThePerLineCodeWithinRounding) {
    const double largest = LargestReverbDifference(CaseParam());
    RecordLargestDifference(largest);
    EXPECT_LE(largest, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Reverbs, ReverbReferenceTest, WithKernelForms(ReverbCases()), KernelFormTestName());

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
