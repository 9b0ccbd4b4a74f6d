// The spectral pitch engine and the octave effect against the outputs their old code played
// (the engine as it was before its band loops and transforms ran over lanes and runs),
// frozen in tests/reference/pitch.frozen by tests/reference/FreezeReferenceOutputs.cpp. In
// both kernel forms (AVX2 and portable) the shipped engine must stay within 1e-5 of full
// scale of every kept number: the octave effect at its main settings, the engine at the
// shifts "pitch_shift" and "transpose" play, and the practice tool's time stretch. The
// engine's phase locking carries any rounding change on from hop to hop, so a difference
// that is not the old code's own arithmetic shows.
//
// The AVX2 numbers are the release build's floats: which of the shared wide FFT's
// (engine/dsp/MixedRadixFftAvx2.cpp, a region that lets products and sums fuse; the pitch
// kernels' own regions do not) products and sums g++ fuses into one rounding follows the
// optimisation level and a sanitizer's
// instrumentation, and the phase locking carries that on (the practice stretch drifted by
// 2e-3 under AddressSanitizer). A sanitizer tree still plays the AVX2 form whole, for what
// it checks there (every load and store of the wide kernels), and holds only the portable
// form, which no compiler fuses on x86-64, to the numbers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "tests/pitch/PitchReferenceCases.h"
#include "tests/support/FrozenOutput.h"
#include "tests/support/KernelForms.h"
#include "tests/support/SanitizedBuild.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using pitch_reference::EngineCase;
using pitch_reference::OctaveCase;

bool HeldToTheNumbers(KernelForm form) { return !(kSanitized && form == KernelForm::Avx2); }

const FrozenSet& Frozen() {
    static const FrozenSet set = ReadFrozenSet(TONEWELL_FROZEN_DIR "/pitch.frozen");
    return set;
}

// ---- the engine -----------------------------------------------------------------------

class PitchEngineReference : public KernelFormTest<EngineCase> {};

TEST_P(PitchEngineReference, PlaysWhatTheReferenceEnginePlaysWithinRounding) {
    const EngineCase& c = CaseParam();
    const FrozenOutput& old = FrozenFor(Frozen(), "engine_" + c.name, Form() == KernelForm::Avx2);
    const auto [left, right] = pitch_reference::ReferenceInput();
    PitchShifterEngine engine;
    const FrozenDifference d = CompareToFrozen(old, pitch_reference::PlayEngine(engine, c, left, right, true));
    RecordLargestDifference(d.largest);
    if (HeldToTheNumbers(Form())) EXPECT_LE(d.largest, 1e-5) << d.where;
    else EXPECT_TRUE(std::isfinite(d.largest)) << "the frozen channels and lengths, finite: " << d.where;
    double level = 0.0;
    for (const FrozenChannel& ch : old.channels)
        for (float peak : ch.segmentPeak) level = std::max(level, static_cast<double>(peak));
    EXPECT_GT(level, 0.05) << "the engine plays";
}

INSTANTIATE_TEST_SUITE_P(Shifts, PitchEngineReference, WithKernelForms(pitch_reference::EngineCases()), KernelFormTestName());

// ---- the octave effect ----------------------------------------------------------------

class OctaveReference : public KernelFormTest<OctaveCase> {
protected:
    void TearDown() override {
        KernelFormTest::TearDown();
        SetPitchEngineSeedSource(nullptr);
    }
};

TEST_P(OctaveReference, PlaysWhatTheReferenceOctavePlaysWithinRounding) {
    const OctaveCase& c = CaseParam();
    const FrozenOutput& old = FrozenFor(Frozen(), "octave_" + c.name, Form() == KernelForm::Avx2);
    SetPitchEngineSeedSource([]() -> std::uint32_t { return 5; });
    const auto [left, right] = pitch_reference::ReferenceInput();
    OctaveEffect fx;
    const FrozenDifference d = CompareToFrozen(old, pitch_reference::PlayOctave(fx, c, left, right, true));
    RecordLargestDifference(d.largest);
    if (HeldToTheNumbers(Form())) EXPECT_LE(d.largest, 1e-5) << d.where;
    else EXPECT_TRUE(std::isfinite(d.largest)) << "the frozen channels and lengths, finite: " << d.where;
}

INSTANTIATE_TEST_SUITE_P(Main, OctaveReference, WithKernelForms(pitch_reference::OctaveCases()), KernelFormTestName());

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
