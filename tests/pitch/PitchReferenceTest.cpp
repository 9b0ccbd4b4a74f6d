// The spectral pitch engine and the octave effect held to the numbers frozen in
// tests/reference/pitch.frozen by tests/reference/FreezeReferenceOutputs.cpp (first the old
// code's output, from before the engine's band loops and transforms ran over lanes and
// runs; frozen again from the shipped code since). In both kernel forms (AVX2 and
// portable) the engine must stay within 1e-5 of full scale of every kept number: the
// octave effect at its main settings, the engine at the shifts "pitch_shift" and
// "transpose" play, and the practice tool's time stretch. The engine's phase locking
// carries any rounding change on from hop to hop, so a difference in its arithmetic
// shows. No kernel that feeds these lets the compiler fuse a product and a sum, so every
// tree, optimised, instrumented or not, is held to the same numbers in both forms.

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

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using pitch_reference::EngineCase;
using pitch_reference::OctaveCase;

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
    EXPECT_LE(d.largest, 1e-5) << d.where;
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
    EXPECT_LE(d.largest, 1e-5) << d.where;
}

INSTANTIATE_TEST_SUITE_P(Main, OctaveReference, WithKernelForms(pitch_reference::OctaveCases()), KernelFormTestName());

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
