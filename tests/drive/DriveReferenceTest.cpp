// The drive pedals against the outputs their old per-sample chain played (the chain sample
// by sample through every stage, scalar, as it was before the block kernels), frozen in
// tests/reference/drive.frozen by tests/reference/FreezeReferenceOutputs.cpp. Both forms of
// the kernels (AVX2/FMA and portable) must stay within 1e-5 of full scale of every kept
// number for every model and the main settings, through glides, a model switch, the dry
// path, odd block sizes, mono and silence.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "tests/drive/DriveReferenceCases.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/FrozenOutput.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using drive_reference::ReferenceCase;

std::unique_ptr<EffectProcessor> MakeCurrent(const std::string& type) {
    if (type == "fuzz") return std::make_unique<FuzzEffect>();
    if (type == "distortion") return std::make_unique<DistortionEffect>();
    return std::make_unique<OverdriveEffect>();
}

const FrozenSet& Frozen() {
    static const FrozenSet set = ReadFrozenSet(TONEWELL_FROZEN_DIR "/drive.frozen");
    return set;
}

class DriveReferenceTest : public KernelFormTest<ReferenceCase> {};

TEST_P(DriveReferenceTest, MatchesThePerSampleChainWithinRounding) {
    const ReferenceCase& c = CaseParam();
    const FrozenOutput& old = FrozenFor(Frozen(), c.name, Form() == KernelForm::Avx2);
    auto current = MakeCurrent(c.type);
    const FrozenDifference d = CompareToFrozen(old, drive_reference::PlayDriveCase(*current, c, true));
    RecordLargestDifference(d.largest);
    EXPECT_LE(d.largest, 1e-5) << d.where;
}

INSTANTIATE_TEST_SUITE_P(Pedals, DriveReferenceTest, WithKernelForms(drive_reference::Cases()), KernelFormTestName());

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
