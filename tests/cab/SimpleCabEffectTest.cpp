// The simple cabinet effect: what it plays matches its own transfer function, its
// glides (15 ms ramps, 0.05 samples per sample for delays), stereo spread, mix, level
// matching, non-finite input, preparation and its 27 factory presets.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/CabTypes.h"
#include "effects/amp/cab/SimpleCabEffect.h"
#include "tests/dynamics/DynamicsTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// Settings go in before Prepare, so a test starts with them already in force, while a SetParameter
// made afterwards is a change to a running effect; the glide tests depend on that difference. The
// map hands keys over in alphabetical order, not in the order a test writes them.
std::unique_ptr<SimpleCabEffect> MakeCab(const std::map<std::string, double>& settings, double rate = kRate) {
    auto fx = std::make_unique<SimpleCabEffect>();
    for (const auto& [k, v] : settings) fx->SetParameter(k, v);
    fx->Prepare(rate, 512);
    return fx;
}

// The reference returned points into the caller's vector, so callers first store the descriptor's
// presets in a local. Passing a temporary would leave the reference dangling once the statement
// ends.
const FactoryPreset& PresetById(const std::vector<FactoryPreset>& presets, const std::string& id) {
    const auto it = std::find_if(presets.begin(), presets.end(), [&](const FactoryPreset& p) { return p.id == id; });
    EXPECT_NE(it, presets.end()) << id;
    return *it;
}

class PlaysItsResponse : public ::testing::TestWithParam<const char*> {};

// Steady sines through the running effect come out at the level its frequency
// response (the exact transfer function) gives, for presets that use the second mic,
// distance and floor reflections, spread and level matching.
TEST_P(PlaysItsResponse, SteadySinesMatchTheFrequencyResponse) {
    const std::vector<FactoryPreset> presets = MakeSimpleCabTypeDescriptor().presets;
    const FactoryPreset& preset = PresetById(presets, GetParam());
    // A copy, so that one value can be overridden while the preset itself stays as it is.
    std::map<std::string, double> settings(preset.parameters.begin(), preset.parameters.end());
    settings["speakerDrive"] = 0.0; // the curve leaves the drive out
    auto fx = MakeCab(settings);
    const std::vector<double> freqs = {100.0, 300.0, 1000.0, 2500.0};
    std::vector<double> db(freqs.size());
    // A refusal stops the test here, because the loop would otherwise compare against the zeros
    // that db was created with.
    ASSERT_TRUE(fx->GetFrequencyResponseDb(freqs, db));
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        // Clears the ringing of the previous sine, which would otherwise leak into this
        // measurement.
        fx->Reset();
        const Signal in = Sine(freqs[i], kRate, 24000, 0.1);
        Signal right;
        const auto [l, r] = RunStereo(*fx, in);
        // The tone is measured from sample 14400 to the end at 24000, after 0.3 s of settling.
        // Those 9600 samples hold whole cycles of each test frequency, 20 at 100 Hz and 500 at
        // 2500 Hz. The two channels are averaged as power because spread makes them differ, so
        // neither alone has to match the curve.
        const double power = 0.5 * (std::pow(ToneAmplitude(l, 14400, 9600, freqs[i], kRate), 2.0) +
                                    std::pow(ToneAmplitude(r, 14400, 9600, freqs[i], kRate), 2.0));
        // Power relative to the input tone of amplitude 0.1. If both channels came out at 0.05,
        // power would be 0.0025 and the result 10 * log10(0.25), about -6 dB.
        const double measured = 10.0 * std::log10(power / (0.1 * 0.1));
        EXPECT_NEAR(measured, db[i], 0.25) << freqs[i] << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(SimpleCab, PlaysItsResponse,
                         ::testing::Values("closed-4x12", "dual-mic-4x12", "tweed-4x10-room", "wide-2x12",
                                           "closed-2x12-v30", "twin-2x12"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "closed-4x12" becomes "closed_4x12".
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(SimpleCab, BrightnessAndPlacementMoveTheResponseAsDesigned) {
    // The checks below pick from these by index: 0 is 200 Hz, 1 is 5 kHz and 2 is 8 kHz.
    const std::vector<double> f = {200.0, 5000.0, 8000.0};
    std::vector<double> dark(3), bright(3), edge(3), centre(3);
    MakeCab({{"brightness", 0.0}})->GetFrequencyResponseDb(f, dark);
    MakeCab({{"brightness", 1.0}})->GetFrequencyResponseDb(f, bright);
    EXPECT_NEAR(dark[0], bright[0], 0.3) << "the low end does not move";
    EXPECT_GT(bright[2] - dark[2], 12.0) << "the low-pass moves up by 2.1 kHz";
    // Both cabinets differ in micPosition alone, so the drop of more than 8 dB at 5 kHz comes from
    // moving it from 0.5 to 1.0.
    MakeCab({{"micPosition", 0.5}})->GetFrequencyResponseDb(f, centre);
    MakeCab({{"micPosition", 1.0}})->GetFrequencyResponseDb(f, edge);
    EXPECT_LT(edge[1] - centre[1], -8.0) << "off-centre the cone's treble falls away";
}

TEST(SimpleCab, ChangesGlideOverFifteenMilliseconds) {
    // 15 ms at 44.1 kHz is 661.5 samples, which becomes 662; at 48 kHz it is exactly 720.
    EXPECT_EQ(MakeCab({}, 44100.0)->RampLength(), 662);
    auto fx = MakeCab({});
    EXPECT_EQ(fx->RampLength(), 720);
    // The step change of a parameter reaches the output gradually.
    const Signal in = Sine(1000.0, kRate, 4800, 0.2);
    // Brings the effect to a steady state first, so that only the gain change shows in what
    // follows. At 48 samples a cycle, the blocks of 4800 and 720 samples hold 100 and 15 whole
    // cycles, and the sine runs on from one block to the next without a jump.
    RunStereo(*fx, in);
    fx->SetParameter("outputGain", -12.0);
    // Despite its name, this block is played after the change and spans exactly one ramp of 720
    // samples. Its first 100 samples must still be more than twice as loud as the settled level,
    // which is about 0.25 of the old one.
    const auto before = RunStereo(*fx, Sine(1000.0, kRate, 720, 0.2)).first;
    const Signal after = RunStereo(*fx, Sine(1000.0, kRate, 4800, 0.2)).first;
    const double early = Rms(before, 0, 100), late = Rms(after, 2400, 2400);
    EXPECT_GT(early, 2.0 * late) << "still near the old level at the start of the ramp";
    // The reference is a default effect playing the same sine, measured once it has settled, so
    // the ratio shows the gain change without the cabinet's own level at 1 kHz.
    EXPECT_NEAR(Db(late / Rms(RunStereo(*MakeCab({}), Sine(1000.0, kRate, 9600, 0.2)).first, 4800, 2400)), -12.0, 0.2);
}

// The delay starts at 0 and moves by 0.05 samples for each sample played, so 1000 samples bring it
// to 50. The target is 48000 / 343, about 139.94. Another 2000 samples could carry it to 150, but
// it has to stop exactly on the target without overshooting.
TEST(SimpleCab, MicDelaysGlideAtAFiftiethOfASamplePerSample) {
    auto fx = MakeCab({{"mic2Blend", 0.5}});
    RunStereo(*fx, Signal(1000, 0.0f));
    fx->SetParameter("mic2Distance", 1.0);
    const double target = 48000.0 / 343.0;
    RunStereo(*fx, Signal(1000, 0.0f));
    EXPECT_NEAR(fx->DirectDelayInUse(0, 1), 50.0, 1e-9);
    RunStereo(*fx, Signal(2000, 0.0f));
    EXPECT_NEAR(fx->DirectDelayInUse(0, 1), target, 1e-9);
    // The delay at index 0 must not move at all when only mic2Distance changes.
    EXPECT_EQ(fx->DirectDelayInUse(0, 0), 0.0);
}

TEST(SimpleCab, SpreadMakesTwoChannelsOfOneSignal) {
    const Signal in = WhiteNoise(9600, 0.2);
    const auto [l0, r0] = RunStereo(*MakeCab({}), in);
    // With the default spread the two outputs must be equal bit for bit, not merely close.
    for (std::size_t i = 0; i < l0.size(); ++i) ASSERT_EQ(l0[i], r0[i]);
    const auto [l1, r1] = RunStereo(*MakeCab({{"spread", 0.7}}), in);
    double diff = 0.0;
    for (std::size_t i = 0; i < l1.size(); ++i) diff += std::fabs(l1[i] - r1[i]);
    // The mean absolute difference per sample, so the limit does not depend on the length of the
    // signal.
    EXPECT_GT(diff / l1.size(), 1e-3);
}

// Full drive and another cabinet are set so that any leak from the processed path would show. The
// gain of 6 dB is a factor of about 1.995, so an input of 0.5 must give about 0.998. Comparing
// sample by sample from index 0 also shows that the dry path has no delay and that mix and gain
// are in force at once after Prepare, with no ramp.
TEST(SimpleCab, MixZeroIsTheInputTimesTheOutputGain) {
    auto fx = MakeCab({{"mix", 0.0}, {"outputGain", 6.0}, {"speakerDrive", 1.0}, {"cabinet", 2}});
    const Signal in = WhiteNoise(4800, 0.5);
    const Signal out = RunStereo(*fx, in).first;
    const double g = std::pow(10.0, 6.0 / 20.0);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i] * g, 1e-6) << i;
}

TEST(SimpleCab, AutoLevelAtTheReferenceCabinetChangesNothing) {
    auto off = MakeCab({});
    auto on = MakeCab({{"autoLevel", 1}});
    EXPECT_NEAR(on->MakeupGainTarget(), off->MakeupGainTarget(), 1e-12);
    EXPECT_NEAR(off->MakeupGainTarget(), 1.0, 1e-12);
    auto other = MakeCab({{"cabinet", 4}});
    // The chosen cabinet's compensation reaches the makeup gain even though autoLevel is not set
    // here. The design gives it in decibels, hence the division by 20.
    EXPECT_NEAR(other->MakeupGainTarget(), std::pow(10.0, other->Design().CabinetCompensationDb(4) / 20.0), 1e-12);
    // Keeps the check above from passing on a compensation of 0 dB, which would say nothing.
    EXPECT_NE(other->MakeupGainTarget(), 1.0);
}

// Both bad samples come early and the check runs to the end, because a NaN that got into a
// recursive filter state would stay there and spoil the samples after it. Drive, second mic and
// distance are on so that those paths are covered as well.
TEST(SimpleCab, NonFiniteSamplesAreSilenceAndTheOutputStaysFinite) {
    auto fx = MakeCab({{"speakerDrive", 0.8}, {"mic2Blend", 0.4}, {"micDistance", 0.5}});
    Signal in = WhiteNoise(2048, 0.5);
    in[100] = std::numeric_limits<float>::quiet_NaN();
    in[900] = std::numeric_limits<float>::infinity();
    const auto [l, r] = RunStereo(*fx, in);
    for (std::size_t i = 0; i < l.size(); ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
}

TEST(SimpleCab, PreparationSizesTheRingsAndIgnoresNonsense) {
    // A delay fixed in time takes twice as many samples when the rate doubles: the 140 samples
    // reached in the mic delay test at 48 kHz become 280 at 96 kHz, too long for a ring of 256.
    EXPECT_EQ(MakeCab({}, 44100.0)->RingLength(), 256u);
    EXPECT_EQ(MakeCab({}, 48000.0)->RingLength(), 256u);
    EXPECT_EQ(MakeCab({}, 96000.0)->RingLength(), 512u);
    auto fx = MakeCab({});
    // A call with either argument at zero has to be ignored as a whole. The second one has a
    // usable rate, so taking only that would show up as 96000 Hz and a ring of 512.
    fx->Prepare(0.0, 512);
    fx->Prepare(96000.0, 0);
    EXPECT_EQ(fx->sampleRate, 48000.0);
    EXPECT_EQ(fx->RingLength(), 256u);
    EXPECT_NEAR(fx->SpeakerCrossoverHz(), 1.5 * 140.0, 1e-9);
    // The crossover follows size as soon as the parameter is set, with no Prepare or audio in
    // between: 210 Hz becomes 210 * sqrt(2), about 297 Hz.
    fx->SetParameter("size", 0.0);
    EXPECT_NEAR(fx->SpeakerCrossoverHz(), 1.5 * 140.0 * std::sqrt(2.0), 1e-9);
}

TEST(SimpleCab, DisabledCopiesAndSpeakerDriveGoesToTheSpeakerOnly) {
    auto fx = MakeCab({});
    fx->SetParameter("enabled", 0.0);
    EXPECT_EQ(fx->GetParameter("enabled"), 0.0);
    const Signal in = WhiteNoise(512, 0.3);
    const Signal out = RunStereo(*fx, in).first;
    // The copy has to be exact from the first sample, so switching off before playing involves no
    // fade.
    EXPECT_EQ(out, in);
    fx->SetParameter("speakerDrive", 0.6);
    EXPECT_EQ(fx->Speaker().DriveTarget(), 0.6);
    EXPECT_EQ(fx->GetParameter("speakerDrive"), 0.6);
    // Reset puts the drive in use straight onto its target instead of letting it glide there. At
    // 0.6 the speaker's output gain is then 10^0.54, about 3.47.
    fx->Reset();
    EXPECT_EQ(fx->Speaker().CurrentDrive(), 0.6);
    EXPECT_NEAR(fx->Speaker().OutputGain(), std::pow(10.0, 0.9 * 0.6), 1e-12);
}

// After an impulse the tail falls far below anything audible and never turns
// denormal: recursive states are flushed at 1e-25 instead of decaying into the
// denormal range.
TEST(SimpleCab, SilenceAfterAnImpulseNeverTurnsDenormal) {
    auto fx = MakeCab({{"speakerDrive", 0.5}, {"mic2Blend", 0.5}, {"micDistance", 0.6}, {"spread", 0.5}});
    // Four seconds at 48 kHz, long enough for the tail to decay to where denormals would otherwise
    // turn up.
    Signal in(192000, 0.0f);
    in[0] = 1.0f;
    const auto [l, r] = RunStereo(*fx, in, 512);
    for (std::size_t i = 0; i < l.size(); ++i) {
        // An exact zero is classed as FP_ZERO and passes, so a tail that has been flushed is fine.
        ASSERT_NE(std::fpclassify(l[i]), FP_SUBNORMAL) << i;
        ASSERT_NE(std::fpclassify(r[i]), FP_SUBNORMAL) << i;
    }
    for (std::size_t i = l.size() - 1000; i < l.size(); ++i) ASSERT_LT(std::fabs(l[i]) + std::fabs(r[i]), 1e-20f) << i;
}

// One preset value to pin: the preset's id, the parameter key and the number it must hold.
struct PresetValueCase {
    const char* preset;
    const char* key;
    double value;
};

class SimpleCabPresetValue : public ::testing::TestWithParam<PresetValueCase> {};

TEST_P(SimpleCabPresetValue, HoldsTheListedValue) {
    const std::vector<FactoryPreset> presets = MakeSimpleCabTypeDescriptor().presets;
    const FactoryPreset& p = PresetById(presets, GetParam().preset);
    // Checked first because at() throws when the key is missing.
    ASSERT_EQ(p.parameters.count(GetParam().key), 1u);
    EXPECT_DOUBLE_EQ(p.parameters.at(GetParam().key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(SimpleCab, SimpleCabPresetValue,
                         ::testing::Values(PresetValueCase{"open-1x12-combo", "micPosition", 0.35},
                                           PresetValueCase{"dual-mic-4x12", "mic2Distance", 0.15},
                                           PresetValueCase{"wide-2x12", "spread", 0.7},
                                           PresetValueCase{"cranked-4x12", "speakerDrive", 0.6},
                                           PresetValueCase{"deluxe-1x12", "micDistance", 0.34},
                                           PresetValueCase{"twin-2x12", "mic2Type", 0},
                                           PresetValueCase{"closed-2x12-v30", "mic2Position", 0},
                                           PresetValueCase{"recto-4x12-v30", "cabinet", 0},
                                           PresetValueCase{"1960-4x12-g12t-75", "brightness", 1},
                                           PresetValueCase{"legacy-4x12-v30", "micPosition", 0.5},
                                           PresetValueCase{"svt-8x10-bass", "bass", 0.86}));

TEST(SimpleCab, TwentySevenPresetsEachWithEighteenValues) {
    const EffectTypeDescriptor d = MakeSimpleCabTypeDescriptor();
    const std::vector<std::string> ids = {
        "closed-4x12", "open-1x12-combo", "ribbon-2x12", "dual-mic-4x12", "tweed-4x10-room", "wide-2x12",
        "cranked-4x12", "deluxe-1x12", "ac30-2x12-blue", "twin-2x12", "jc-120-2x12", "dc30-2x12",
        "vintage-15-inch", "closed-2x12-v30", "closed-2x12-evm12l", "super-reverb-4x10", "recto-4x12-v30",
        "1960-4x12-v30", "1960-4x12-greenback", "1960-4x12-g12t-75", "ppc412-v30", "xxl-4x12-v30", "fane-4x12",
        "legacy-4x12-v30", "alnico-cream-4x12", "boutique-4x12", "svt-8x10-bass"};
    // The loop indexes both lists together, so a difference in length must end the test here.
    ASSERT_EQ(d.presets.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const FactoryPreset& p = d.presets[i];
        EXPECT_EQ(p.id, ids[i]);
        // Only the first preset is the default.
        EXPECT_EQ(p.isDefault, i == 0);
        EXPECT_TRUE(p.isFactory);
        // 18 is the 19 parameters less outputGain, which presets leave out so that choosing one
        // does not touch the user's output level.
        EXPECT_EQ(p.parameters.size(), 18u) << p.id;
        EXPECT_EQ(p.parameters.count("outputGain"), 0u) << p.id;
    }
    // The default preset must agree with the parameter defaults, so that loading it gives the same
    // sound as a new effect, output gain aside. A changed default therefore has to be changed in
    // that preset too.
    for (const auto& param : d.parameters) {
        if (param.key != "outputGain") {
            EXPECT_EQ(d.presets[0].parameters.at(param.key), param.defaultValue);
        }
    }
    // These fixed indices pin the order of presets and parameters, so inserting an entry before
    // them breaks the checks.
    EXPECT_EQ(d.presets[9].name, "Twin 2x12");
    EXPECT_EQ(d.parameters.size(), 19u);
    EXPECT_EQ(d.parameters[12].unit, "blend");
    EXPECT_TRUE(d.parameters[18].advanced);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
