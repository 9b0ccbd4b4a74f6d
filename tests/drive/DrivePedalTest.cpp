// The drive pedal template through each of its three types: preparation, setters,
// smoothing and stepped switches, the dry path, the limiter, non-finite input and the
// common effect rules under the allocation guard.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/DriveRegistration.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/drive/SignalTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Runs every test once per pedal type, taking a factory from the kPedals table so that the same
// body serves all three. A test builds one or two fresh processors, plays a sine, silence or
// spoiled input through them in blocks, then checks levels, sample steps or agreement between the
// two. The order of calls matters: settings made before Prepare hold from the first sample, while
// those made afterwards glide or fade in. Tests that compare from sample 0 therefore set first and
// prepare second.
constexpr double kRate = 48000.0;

struct PedalCase {
    const char* name;
    // Gives a new, unprepared processor on each call, so a test can hold two that share no state.
    std::function<std::unique_ptr<EffectProcessor>()> make;
    std::function<EffectTypeDescriptor()> descriptor;
    // Valid "model" values run from 0 to models - 1, and the loops over models rely on that.
    int models;
};

const PedalCase kPedals[] = {
    {"Distortion", [] { return std::make_unique<DistortionEffect>(); }, MakeDistortionTypeDescriptor, 4},
    {"Fuzz", [] { return std::make_unique<FuzzEffect>(); }, MakeFuzzTypeDescriptor, 5},
    {"Overdrive", [] { return std::make_unique<OverdriveEffect>(); }, MakeOverdriveTypeDescriptor, 7},
};

// The factor is read from the concrete type, so each one is tried in turn. The last cast is to a
// reference: a type not handled here throws std::bad_cast instead of yielding a made-up factor.
int FactorOf(EffectProcessor& fx) {
    if (auto* d = dynamic_cast<DistortionEffect*>(&fx)) return d->OversamplingFactor();
    if (auto* f = dynamic_cast<FuzzEffect*>(&fx)) return f->OversamplingFactor();
    return dynamic_cast<OverdriveEffect&>(fx).OversamplingFactor();
}

class DrivePedals : public ::testing::TestWithParam<PedalCase> {
protected:
    std::unique_ptr<EffectProcessor> Prepared(double rate = kRate, int block = 512) {
        auto fx = GetParam().make();
        fx->Prepare(rate, block);
        return fx;
    }
};

// Rate times factor stays near one oversampled rate: 44100 * 8 = 88200 * 4 = 176400 * 2 = 352800,
// and likewise 384000 for the 48 kHz family.
TEST_P(DrivePedals, OversamplingFactorFollowsTheRateBand) {
    for (const auto& [rate, factor] : std::vector<std::pair<double, int>>{
             {44100, 8}, {48000, 8}, {88200, 4}, {96000, 4}, {176400, 2}, {192000, 2}}) {
        auto fx = Prepared(rate);
        EXPECT_EQ(FactorOf(*fx), factor) << rate;
    }
}

TEST_P(DrivePedals, PrepareWithoutARateOrABlockChangesNothing) {
    auto fx = Prepared(96000.0);
    fx->Prepare(0.0, 512);
    // If this call were accepted, the rate would read 48000 and the factor 8, not 96000 and 4, so
    // both checks below would notice.
    fx->Prepare(48000.0, 0);
    EXPECT_EQ(fx->sampleRate, 96000.0);
    EXPECT_EQ(FactorOf(*fx), 4);
}

TEST_P(DrivePedals, SettersIgnoreNonFiniteValuesAndClampTheRest) {
    auto fx = Prepared();
    for (const char* id : {"drive", "level", "mix", "model"}) {
        fx->SetParameter(id, 0.3);
        // Read back instead of assuming 0.3, because "model" is stepped and stores a whole number.
        const double before = fx->GetParameter(id);
        for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
            fx->SetParameter(id, bad);
            EXPECT_EQ(fx->GetParameter(id), before) << id << " " << bad;
        }
    }
    fx->SetParameter("level", 99.0);
    EXPECT_EQ(fx->GetParameter("level"), 24.0);
    fx->SetParameter("model", -1.0);
    EXPECT_EQ(fx->GetParameter("model"), 0.0);
    fx->SetParameter("model", 1.5);
    EXPECT_EQ(fx->GetParameter("model"), 2.0) << "halves round away from zero";
    fx->SetParameter("Drive", 0.9);
    EXPECT_EQ(fx->GetParameter("Drive"), 0.0) << "ids are case-sensitive";
    EXPECT_EQ(fx->GetParameter("nonsense"), 0.0);
}

TEST_P(DrivePedals, GetParameterAnswersTheTargetWhileTheValueGlides) {
    auto fx = Prepared();
    const Signal x = Sine(220.0, kRate, 512, 0.2);
    RunStereo(*fx, x, 64);
    fx->SetParameter("drive", 0.95);
    // 16 samples are a third of a millisecond, so the drive has barely begun to move when the
    // getter is asked.
    RunStereo(*fx, Signal(x.begin(), x.begin() + 16), 16);
    EXPECT_EQ(fx->GetParameter("drive"), 0.95);
}

TEST_P(DrivePedals, SilenceInIsSilenceOutForEveryModel) {
    for (int model = 0; model < GetParam().models; ++model)
        for (const double bias : {0.0, 0.5, 1.0}) {
            auto fx = GetParam().make();
            // Set before Prepare, so the bias point must already be settled at the first sample; a
            // start-up transient would show in the peak.
            fx->SetParameter("model", model);
            fx->SetParameter("drive", 1.0);
            fx->SetParameter("bias", bias);
            fx->Prepare(kRate, 512);
            const Signal out = RunStereo(*fx, Signal(4800, 0.0f), 256);
            EXPECT_LT(Peak(out.data(), out.size()), 1e-9f) << "model " << model << " bias " << bias;
        }
}

TEST_P(DrivePedals, OutputLimiterHoldsAtOneForAnyInput) {
    for (int model = 0; model < GetParam().models; ++model) {
        auto fx = GetParam().make();
        fx->SetParameter("model", model);
        fx->SetParameter("drive", 1.0);
        fx->SetParameter("level", 24.0);
        fx->Prepare(kRate, 512);
        Signal x = Sine(110.0, kRate, 9600, 1.0);
        // Every seventh sample grows to as much as a million times full scale, giving huge
        // isolated spikes within an ordinary tone.
        for (std::size_t i = 0; i < x.size(); i += 7) x[i] *= 1e6f;
        const Signal out = RunStereo(*fx, x, 512);
        ASSERT_TRUE(AllFinite(out));
        EXPECT_LE(Peak(out.data(), out.size()), 1.0f) << "model " << model;
        // The lower bound keeps a muted or over-reduced output from passing as a limited one.
        EXPECT_GT(Peak(out.data(), out.size()), 0.9f) << "model " << model;
    }
}

// A "model" change fades the wet path out within 8 ms, switches, and fades back in; the
// largest step between samples stays that of the steady signal (no click).
TEST_P(DrivePedals, ModelChangeFadesOutAndBackInWithoutAClick) {
    auto fx = Prepared();
    fx->SetParameter("drive", 0.3);
    const Signal x = Sine(196.0, kRate, 48000, 0.3);
    Signal first(x.begin(), x.begin() + 24000);
    const Signal steady = RunStereo(*fx, first, 128);
    double steadyStep = 0.0;
    // Skips the first quarter second, which holds the drive glide and the filters' settling, so
    // only steady steps are measured.
    for (std::size_t i = 12001; i < steady.size(); ++i)
        steadyStep = std::max(steadyStep, std::fabs(static_cast<double>(steady[i]) - steady[i - 1]));

    fx->SetParameter("model", 1);
    fx->SetParameter("model", 2); // two quick changes: one switch to the latest
    // Continues the same sine where the first half stopped, so the input itself has no jump at the
    // switch.
    Signal second(x.begin() + 24000, x.end());
    const Signal after = RunStereo(*fx, second, 128);
    const int fadeSamples = static_cast<int>(0.008 * kRate);
    // Near silence at the bottom of the fade: the fade is at most 8 samples away from 0
    // there (the switch waits for the 16-sample chunk grid).
    const float bottom = Peak(after.data() + fadeSamples - 8, 16);
    // The window covers samples 376 to 391 around the fade's end at 384. Eight samples from the
    // bottom, a linear fade would stand at 8 / 384, about 0.02, which is under the 0.05 allowed.
    EXPECT_LT(bottom, 0.05f * Peak(steady.data() + 12000, 12000));
    EXPECT_EQ(fx->GetParameter("model"), 2.0);
    double switchStep = 0.0;
    // 3 * 384 = 1152 samples take in the fade out, the switch and the fade back in.
    for (std::size_t i = 1; i < 3 * static_cast<std::size_t>(fadeSamples); ++i)
        switchStep = std::max(switchStep, std::fabs(static_cast<double>(after[i]) - after[i - 1]));
    double laterStep = 0.0;
    for (std::size_t i = 12001; i < after.size(); ++i)
        laterStep = std::max(laterStep, std::fabs(static_cast<double>(after[i]) - after[i - 1]));
    // The new model may have steeper steady steps than the old one, so the larger of the two is
    // the yardstick, with 10 % to spare.
    EXPECT_LE(switchStep, 1.1 * std::max(steadyStep, laterStep));
    // Back at full level with the new model.
    EXPECT_GT(Peak(after.data() + 3 * fadeSamples, 4800), 0.3f * Peak(after.data() + 12000, 12000));
}

TEST_P(DrivePedals, AfterResetTheFirstChunkStartsAtTheTargets) {
    auto fx = Prepared();
    const Signal x = Sine(330.0, kRate, 2048, 0.2);
    RunStereo(*fx, x, 256);
    fx->SetParameter("level", -12.0);
    // Reset must both clear the audio state and finish the pending level change; a remaining glide
    // would differ from the fresh pedal, which starts at -12 dB.
    fx->Reset();
    const Signal out = RunStereo(*fx, x, 256);
    auto fresh = GetParam().make();
    fresh->SetParameter("level", -12.0);
    fresh->Prepare(kRate, 512);
    const Signal expected = RunStereo(*fresh, x, 256);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-7) << i;
}

TEST_P(DrivePedals, WithFullMixTheOutputIsTheWetPathScaledByLevel) {
    const Signal x = Sine(250.0, kRate, 9600, 0.2);
    auto a = Prepared();
    auto b = GetParam().make();
    b->SetParameter("level", -6.0);
    b->Prepare(kRate, 512);
    const Signal ya = RunStereo(*a, x, 512);
    const Signal yb = RunStereo(*b, x, 512);
    const double g = std::pow(10.0, -6.0 / 20.0);
    // Near the limiter's ceiling the output no longer scales with level, so those samples are left
    // out. Elsewhere g is about 0.501: a sample of 0.8 should become about 0.401.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(ya[i]) < 0.9f) {
            ASSERT_NEAR(yb[i], g * ya[i], 1e-5) << i;
        }
}

// At mix 0 the output is the input through the dry oversampler: the same phase response
// as the wet path, unity gain, no distortion.
TEST_P(DrivePedals, DryPathIsTheInputThroughMatchingHalfbandFilters) {
    auto fx = GetParam().make();
    fx->SetParameter("mix", 0.0);
    fx->Prepare(kRate, 512);
    const Signal x = Sine(1000.0, kRate, 9600, 0.1);
    const Signal y = RunStereo(*fx, x, 512);
    EXPECT_NEAR(ToneAmplitude(y, 4800, 1000.0, kRate), 0.1, 1e-4);
    // Symmetric clipping would put a third harmonic at 3 kHz, so a trace of the wet path would
    // show here.
    EXPECT_LT(ToneAmplitude(y, 4800, 3000.0, kRate), 1e-6);
}

TEST_P(DrivePedals, NonFiniteInputReadsAsSilenceAndTheOutputStaysFinite) {
    auto fx = Prepared();
    Signal x = Sine(440.0, kRate, 4800, 0.3);
    // The odd step of 97 alternates the parity of i: infinity at 100, NaN at 197, and so on.
    for (std::size_t i = 100; i < 4800; i += 97) x[i] = (i % 2) ? NAN : INFINITY;
    const Signal out = RunStereo(*fx, x, 128);
    EXPECT_TRUE(AllFinite(out));
    // Sound in the second half shows that earlier bad samples did not stay in the filters' memory
    // and silence the pedal.
    EXPECT_GT(Peak(out.data() + 2400, 2400), 0.01f);
}

TEST_P(DrivePedals, MonoProcessingMatchesTheLeftChannel) {
    auto stereo = Prepared();
    auto mono = Prepared();
    const Signal x = Sine(300.0, kRate, 2048, 0.25);
    const Signal expected = RunStereo(*stereo, x, 256);
    Signal out(x.size());
    for (std::size_t k = 0; k < x.size(); k += 256) {
        AllocationGuard guard;
        mono->ProcessMono(x.data() + k, out.data() + k, 256);
    }
    // Exact equality, with no tolerance: both runs use blocks of 256, and mono must compute
    // precisely what stereo does for this channel.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out[i], expected[i]) << i;
}

TEST_P(DrivePedals, NullOutputsAndEmptyBlocksAreHarmless) {
    auto fx = Prepared();
    const Signal x = Sine(300.0, kRate, 64, 0.25);
    const float* in[2] = {x.data(), nullptr};
    Signal left(64, 7.0f);
    float* out[2] = {left.data(), nullptr};
    AllocationGuard guard;
    // The right input and the right output are both null here, while the left side is still
    // played.
    fx->Process(in, out, 64);
    fx->Process(nullptr, out, 64);
    fx->Process(in, nullptr, 64);
    fx->Process(in, out, 0);
    fx->ProcessMono(x.data(), nullptr, 64);
    EXPECT_TRUE(AllFinite(left));
}

TEST_P(DrivePedals, FollowsTheCommonEffectRules) {
    const EffectTypeDescriptor d = GetParam().descriptor();
    ExpectCommonEffectRules(GetParam().make, d.parameters);
    ExpectCommonEffectRules(GetParam().make, d.parameters, {{"model", 1}, {"drive", 1.0}, {"mix", 0.4}});
    // Model 3 is the highest index that all three types have, since the distortion has four
    // models.
    ExpectCommonEffectRules(GetParam().make, d.parameters, {{"model", 3}, {"level", -9.0}},
                            ConformanceOptions{96000.0, 256});
}

// The name becomes part of the test's name, so entries in kPedals need distinct names of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Types, DrivePedals, ::testing::ValuesIn(kPedals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
