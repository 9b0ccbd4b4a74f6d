// The spring and multi-machine reverbs against the outputs their old per-line code played
// (every line one after the other, scalar, as they were before their lines ran side by
// side), frozen in tests/reference/reverb.frozen by tests/reference/FreezeReferenceOutputs.cpp.
// Both forms of the lane kernels (AVX2 and portable) must stay within 1e-5 of full scale of
// every kept number for the main settings, through parameter changes and odd block sizes.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reverb/ReverbReferenceCases.h"
#include "tests/support/FrozenOutput.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using reverb_reference::ReverbReferenceCase;

std::unique_ptr<EffectProcessor> MakeCurrent(const std::string& type) {
    if (type == "reverb_spring") return std::make_unique<SpringReverbEffect>();
    return std::make_unique<VerbalEffect>();
}

const FrozenSet& Frozen() {
    static const FrozenSet set = ReadFrozenSet(TONEWELL_FROZEN_DIR "/reverb.frozen");
    return set;
}

class ReverbReferenceTest : public KernelFormTest<ReverbReferenceCase> {};

TEST_P(ReverbReferenceTest, MatchesThePerLineCodeWithinRounding) {
    const ReverbReferenceCase& c = CaseParam();
    const FrozenOutput& old = FrozenFor(Frozen(), c.name, Form() == KernelForm::Avx2);
    auto current = MakeCurrent(c.type);
    const FrozenDifference d = CompareToFrozen(old, reverb_reference::PlayReverbCase(*current, c, true));
    RecordLargestDifference(d.largest);
    EXPECT_LE(d.largest, 1e-5) << d.where;
}

INSTANTIATE_TEST_SUITE_P(Reverbs, ReverbReferenceTest, WithKernelForms(reverb_reference::ReverbCases()),
                         KernelFormTestName());

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
