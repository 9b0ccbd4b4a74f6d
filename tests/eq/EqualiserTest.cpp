// Both equalisers: every band's magnitude at its centre measured with a sine and a DFT
// against the cookbook's values (a bell gives its gain at f0, a shelf half of it, and
// the full gain far into the shelf), layouts and presets, band glides, id parsing,
// setters, non-finite audio and denormal flushing on any thread.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/eq/GraphicEQEffect.h"
#include "effects/amp/eq/ParametricEQEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/drive/SignalTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// At this rate the 2 s that MeasuredGainDb evaluates are 96000 samples, so a tone completes whole
// cycles there if its frequency is a multiple of 0.5 Hz. Tests about the frequency limit pass
// 32000 to DesignBand directly instead.
constexpr double kRate = 48000.0;

// Steady-state gain in dB of the effect at `frequency` (4 s of sine, the last 2 s measured:
// a whole number of cycles for every frequency used here).
double MeasuredGainDb(EffectProcessor& fx, double frequency) {
    // The amplitude 0.1 is also the divisor of the result below, so both must change together. A
    // 12 dB boost brings the output to about 0.4, well below full scale.
    const Signal x = Sine(frequency, kRate, 192000, 0.1);
    const Signal y = RunStereo(fx, x, 512);
    // Starting at sample 96000 leaves out the filter's onset and any glide caused by a setting
    // changed just before the call, so callers may change parameters on a running effect and
    // measure straight away.
    return Db(ToneAmplitude(y, 96000, frequency, kRate) / 0.1);
}

// ---- graphic -------------------------------------------------------------------------------

class GraphicBands : public ::testing::TestWithParam<int> {};

// The tested band is the only one switched on, so the skirts of neighbouring bands cannot add to
// the reading at its centre.
TEST_P(GraphicBands, BandGainAtItsCentreIsTheSetGain) {
    const int band = GetParam();
    const std::string key = "band" + std::to_string(band);
    for (const double gain : {9.0, -12.0}) {
        // A new instance for each gain starts without filter history or a glide left over from the
        // other gain.
        GraphicEQEffect fx;
        fx.SetParameter("bandCount", 10);
        for (int n = 1; n <= 10; ++n) fx.SetParameter("band" + std::to_string(n) + "Enabled", n == band ? 1 : 0);
        fx.SetParameter(key + "Gain", gain);
        fx.SetParameter(key + "Freq", GraphicEQEffect::DefaultFrequency(band));
        fx.SetParameter(key + "Q", 1.4);
        fx.Prepare(kRate, 512);
        // A margin of 0.02 dB allows an amplitude error of only about 0.23 %, so a slightly wrong
        // centre gain already fails.
        EXPECT_NEAR(MeasuredGainDb(fx, GraphicEQEffect::DefaultFrequency(band)), gain, 0.02) << band;
    }
}

// Range leaves out its end value, so this gives bands 1 to 10, matching the one-based numbers in
// the parameter ids.
INSTANTIATE_TEST_SUITE_P(AllTen, GraphicBands, ::testing::Range(1, 11));

// A fresh node plays the default layout it names: its profile, band switches, frequencies
// and widths are that layout's, and so are the registered defaults (what a new node on the
// page starts from), every one of the 42.
TEST(GraphicEQ, FreshNodeHasItsBandsOnTheDefaultLayoutAndPassesAudio) {
    const std::vector<EffectParameterDescriptor> parameters = GraphicEQEffect::Parameters();
    const std::vector<FactoryPreset> layouts = GraphicEQEffect::Layouts(parameters);
    const auto layout = std::find_if(layouts.begin(), layouts.end(), [](const FactoryPreset& p) { return p.isDefault; });
    // A fatal check, because the lines below dereference the iterator.
    ASSERT_NE(layout, layouts.end());
    EXPECT_EQ(layout->id, "general-5");
    GraphicEQEffect fx;
    // Equal sizes together with the lookup of each descriptor key below show that the layout has
    // no additional keys either, as long as the descriptor keys are distinct.
    ASSERT_EQ(parameters.size(), layout->parameters.size());
    for (const EffectParameterDescriptor& d : parameters) {
        // Fatal as well: at() on a missing key would throw and end the test without naming the
        // key.
        ASSERT_TRUE(layout->parameters.count(d.key)) << d.key;
        EXPECT_EQ(fx.GetParameter(d.key), layout->parameters.at(d.key)) << d.key;
        EXPECT_EQ(d.defaultValue, layout->parameters.at(d.key)) << d.key;
    }
    // The profile shown is the layout the bands stand on.
    EXPECT_EQ(parameters.front().key, "preset");
    // The value of "preset" is an index into the labels of its own descriptor, kept as a double
    // like the other parameters, hence the cast.
    EXPECT_EQ(parameters.front().labels.at(static_cast<std::size_t>(fx.GetParameter("preset"))), layout->name);
    EXPECT_EQ(fx.GetParameter("band1Freq"), 60.0);
    EXPECT_EQ(fx.GetParameter("band5Freq"), 10000.0);
    EXPECT_EQ(fx.GetParameter("band6Enabled"), 0.0);
    fx.Prepare(kRate, 512);
    const Signal x = Sine(777.0, kRate, 4096, 0.3);
    const Signal y = RunStereo(fx, x, 128);
    // Compared for equality, not nearness: with every gain at 0 dB the samples have to come
    // through without even a rounding error, which a filter that merely computes a flat response
    // would not ensure.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]);
    // Audible at once where the layout puts the band: band 3 at 1 kHz, without switching
    // anything on; a band the layout leaves off does nothing.
    fx.SetParameter("band3Gain", 6.0);
    fx.SetParameter("band6Gain", 9.0);
    fx.Reset();
    EXPECT_NEAR(MeasuredGainDb(fx, 1000.0), 6.0, 0.05);
    // The margin is wider than for the boosted band because the skirt of band 3 still adds a
    // little this far above its 1 kHz centre.
    EXPECT_NEAR(MeasuredGainDb(fx, 12000.0), 0.0, 0.3);
}

// A refused id must store nothing and read as 0, while an accepted one returns what was written.
struct IdCase {
    const char* id;
    bool accepted;
};

class GraphicIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(GraphicIds, OnlyWellFormedBandIdsAreAccepted) {
    GraphicEQEffect fx;
    // 7.0 lies inside the gain range, so an accepted id returns it without clamping, and it
    // differs from the 0 that a refused id reads.
    fx.SetParameter(GetParam().id, 7.0);
    EXPECT_EQ(fx.GetParameter(GetParam().id), GetParam().accepted ? 7.0 : 0.0);
    const std::string id = GetParam().id;
    // Band 3 is checked for every id, so a malformed one such as "band3GainX" cannot slip through
    // by matching only at its start. "band03Gain" is the one other spelling that reaches the same
    // value, since a leading zero does not change the number.
    EXPECT_EQ(fx.GetParameter("band3Gain"), id == "band03Gain" || id == "band3Gain" ? 7.0 : 0.0);
}

// The long run of nines does not fit in 64 bits, so the parser has to refuse a number that
// overflows instead of letting it wrap into a valid band.
INSTANTIATE_TEST_SUITE_P(
    Ids, GraphicIds,
    ::testing::Values(IdCase{"band3Gain", true}, IdCase{"band03Gain", true}, IdCase{"band11Gain", false},
                      IdCase{"band0Q", false}, IdCase{"bandGain", false}, IdCase{"band3gain", false},
                      IdCase{"band3", false}, IdCase{"band-3Gain", false}, IdCase{"band 3Gain", false},
                      IdCase{"band99999999999999999999999Gain", false}, IdCase{"band3GainX", false},
                      IdCase{"", false}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names and requires them
        // to be unique. "band-3Gain" and "band 3Gain" both turn into "band_3Gain", so the index is
        // appended to tell them apart, and the empty id needs a name of its own.
        std::string n;
        // The cast is needed because std::isalnum has undefined behaviour for a negative char.
        for (const char c : std::string(info.param.id)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n.empty() ? std::string("Empty") : n + "_" + std::to_string(info.index);
    });

TEST(GraphicEQ, SettersClampRoundAndIgnoreNonFiniteValues) {
    GraphicEQEffect fx;
    // Pairs of input and stored value: 7.4 and 7.5 show rounding to the nearest whole number with
    // halves going up, 3 and 12 show the limits of 5 and 10 bands.
    const std::vector<std::pair<double, double>> counts = {{7.4, 7}, {7.5, 8}, {3, 5}, {12, 10}};
    for (const auto& [in, out] : counts) {
        fx.SetParameter("bandCount", in);
        EXPECT_EQ(fx.GetParameter("bandCount"), out) << in;
    }
    // Unlike the band settings, the profile number is not clamped and reads back as written, even
    // when negative.
    fx.SetParameter("preset", -3);
    EXPECT_EQ(fx.GetParameter("preset"), -3.0);
    // Each of the next three values lies beyond one limit: gain stops at 18 dB, frequency at 20
    // kHz, and Q does not go below 0.2.
    fx.SetParameter("band3Gain", 30);
    EXPECT_EQ(fx.GetParameter("band3Gain"), 18.0);
    fx.SetParameter("band2Freq", 50000);
    EXPECT_EQ(fx.GetParameter("band2Freq"), 20000.0);
    fx.SetParameter("band4Q", 0.01);
    EXPECT_EQ(fx.GetParameter("band4Q"), 0.2);
    fx.SetParameter("band7Freq", 3000);
    for (const char* id : {"bandCount", "preset", "band3Gain", "band7Freq", "band4Q", "band5Enabled"}) {
        const double before = fx.GetParameter(id);
        // Non-finite values have to be refused before clamping. Clamping alone would turn infinity
        // into the upper limit, moving band7Freq from 3000 to 20000, and NaN fails every
        // comparison, so it could pass through a clamp unchanged.
        fx.SetParameter(id, std::nan(""));
        fx.SetParameter(id, INFINITY);
        EXPECT_EQ(fx.GetParameter(id), before) << id;
    }
}

TEST(GraphicEQ, DesignsAtTheLimitedFrequency) {
    eq::Section a, b;
    // At 32 kHz half the rate is 16 kHz, so 20 kHz cannot be realised. The design falls back to
    // 0.49 of the rate, 15680 Hz, and must then equal a design asked for at that frequency.
    GraphicEQEffect::DesignBand(a, 6.0, 20000.0, 1.0, 32000.0);
    GraphicEQEffect::DesignBand(b, 6.0, 15680.0, 1.0, 32000.0);
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.a2, b.a2);
    // A gain this close to 0 dB yields a section marked as identity. Because `a` still holds the 6
    // dB design, this also shows that DesignBand replaces an earlier result.
    GraphicEQEffect::DesignBand(a, 0.0005, 1000.0, 1.0, 48000.0);
    EXPECT_TRUE(a.identity);
}

TEST(GraphicEQ, BandsAboveTheCountKeepTheirSettingsAndComeBack) {
    GraphicEQEffect fx;
    fx.SetParameter("bandCount", 10);
    fx.SetParameter("band8Enabled", 1.0);
    fx.SetParameter("band8Freq", 4000.0);
    fx.SetParameter("band8Gain", 5.0);
    // Lowering the count silences band 8 without touching its switch, frequency or gain. The other
    // bands are flat by default, so the reading at 4 kHz depends on band 8 alone.
    fx.SetParameter("bandCount", 5);
    fx.Prepare(kRate, 512);
    EXPECT_NEAR(MeasuredGainDb(fx, 4000.0), 0.0, 0.01);
    EXPECT_EQ(fx.GetParameter("band8Gain"), 5.0);
    // The count rises while the effect is running, and the 2 s that MeasuredGainDb skips give the
    // band time to reach its level.
    fx.SetParameter("bandCount", 10);
    EXPECT_NEAR(MeasuredGainDb(fx, 4000.0), 5.0, 0.05);
}

TEST(GraphicEQ, SixFlatLayoutsWithTheDefaultOnGeneralFive) {
    const auto presets = GraphicEQEffect::Layouts(GraphicEQEffect::Parameters());
    ASSERT_EQ(presets.size(), 6u);
    const char* ids[] = {"bass-5", "bass-10", "guitar-5", "guitar-10", "general-5", "general-10"};
    for (std::size_t i = 0; i < 6; ++i) {
        const FactoryPreset& p = presets[i];
        EXPECT_EQ(p.id, ids[i]);
        // Compared for each layout, so this also ensures that no second layout carries the default
        // flag.
        EXPECT_EQ(p.isDefault, p.id == "general-5");
        // Ten bands with Enabled, Freq, Gain and Q give 40 keys, and bandCount and preset make 42.
        EXPECT_EQ(p.parameters.size(), 42u);
        ASSERT_EQ(p.parameterOrder.size(), 42u);
        // These four positions pin the order: the frequencies of bands 1 and 10 at 0 and 9, the
        // first switch directly after them, and the profile at the very end.
        EXPECT_EQ(p.parameterOrder[0], "band1Freq");
        EXPECT_EQ(p.parameterOrder[9], "band10Freq");
        EXPECT_EQ(p.parameterOrder[10], "band10Enabled");
        EXPECT_EQ(p.parameterOrder[41], "preset");
        // Each layout stores its own list position, so applying all its parameters also selects
        // the matching profile. Reordering the list therefore changes the stored numbers.
        EXPECT_EQ(p.parameters.at("preset"), static_cast<double>(i));
        const double count = p.parameters.at("bandCount");
        for (int n = 1; n <= 10; ++n) {
            EXPECT_EQ(p.parameters.at("band" + std::to_string(n) + "Enabled"), n <= count ? 1.0 : 0.0);
            EXPECT_EQ(p.parameters.at("band" + std::to_string(n) + "Gain"), 0.0);
        }
    }
    // Five-band layouts also give bands 6 to 10 a frequency, which is there when a user raises the
    // count later.
    EXPECT_EQ(presets[0].parameters.at("band10Freq"), 16000.0);
    EXPECT_EQ(presets[2].parameters.at("band10Freq"), 19000.0);
    EXPECT_EQ(presets[4].parameters.at("band1Freq"), 60.0);
    EXPECT_EQ(presets[5].parameters.at("band7Q"), 1.4142135623730951);
}

TEST(GraphicEQ, ALayoutAppliedWhileRunningGlidesWithoutClearingState) {
    GraphicEQEffect fx;
    fx.Prepare(kRate, 512);
    const Signal x = Sine(1000.0, kRate, 9600, 0.3);
    // 4800 samples are exactly 100 cycles of the 1 kHz tone. The second run takes up the same
    // signal at the next sample, so a jump in the output can only come from the effect.
    RunStereo(fx, Signal(x.begin(), x.begin() + 4800), 512);
    const std::vector<FactoryPreset> layouts = GraphicEQEffect::Layouts(GraphicEQEffect::Parameters());
    // The parameters arrive one by one without a Reset or Prepare between them, so the effect has
    // to take them in whatever order the container yields.
    for (const auto& [key, value] : layouts[3].parameters) fx.SetParameter(key, value);
    fx.SetParameter("band7Gain", 8.0); // 1000 Hz in "guitar-10"
    const Signal y = RunStereo(fx, Signal(x.begin() + 4800, x.end()), 512);
    // The largest difference between neighbouring samples exposes a click. Here the limit is about
    // 0.104: a 0.3 tone raised by 8 dB has amplitude 0.754, moves at most 0.0986 per sample, and
    // gets 5 % on top.
    double step = 0.0;
    for (std::size_t i = 1; i < y.size(); ++i) step = std::max(step, std::fabs(double(y[i]) - y[i - 1]));
    // A sine of amplitude a at 1 kHz moves at most 2π·1000/48000·a per sample.
    EXPECT_LT(step, 2.0 * std::numbers::pi * 1000.0 / kRate * 0.3 * std::pow(10.0, 8.0 / 20.0) * 1.05);
    // Changing band7Gain after the layout does not alter the profile number.
    EXPECT_EQ(fx.GetParameter("preset"), 3.0);
}

// ---- parametric ----------------------------------------------------------------------------

struct ParametricCase {
    const char* name;
    // Joined with "Gain", "Freq" or "Q" to form the parameter id, as in "lowMidGain".
    const char* prefix;
    double frequency;
    double shape; // -1 for the two middle bands
    // For a shelf the corner frequency is the halfway point in dB, hence 0.5, while a bell has its
    // full gain there.
    double expectedAtF0Share; // share of the set gain at f0
    double farFrequency;      // where a shelf reaches its full gain (0 = not checked)
};

class ParametricBands : public ::testing::TestWithParam<ParametricCase> {};

TEST_P(ParametricBands, GainAtTheCentreFollowsTheCookbook) {
    const ParametricCase& p = GetParam();
    for (const double gain : {8.0, -10.0}) {
        ParametricEQEffect fx;
        fx.SetParameter(std::string(p.prefix) + "Gain", gain);
        fx.SetParameter(std::string(p.prefix) + "Freq", p.frequency);
        fx.SetParameter(std::string(p.prefix) + "Q", 0.707);
        // Only the low and high bands have a shape parameter, so the middle bands skip this with
        // -1.
        if (p.shape >= 0) fx.SetParameter(std::string(p.prefix) == "low" ? "lowShape" : "highShape", p.shape);
        fx.Prepare(kRate, 512);
        // A low shelf set to 8 dB has to read 4 dB at 200 Hz, and -5 dB when set to -10.
        EXPECT_NEAR(MeasuredGainDb(fx, p.frequency), gain * p.expectedAtF0Share, 0.02) << gain;
        if (p.farFrequency > 0.0) {
            fx.Reset();
            // A shelf only approaches its full gain, so the margin is wider: 20 Hz is a tenth of
            // the low shelf's corner, and 20 kHz is five times the high shelf's.
            EXPECT_NEAR(MeasuredGainDb(fx, p.farFrequency), gain, 0.3) << gain;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, ParametricBands,
    ::testing::Values(ParametricCase{"LowShelf", "low", 200, 0, 0.5, 20},
                      ParametricCase{"LowBell", "low", 200, 1, 1.0, 0},
                      ParametricCase{"LowMid", "lowMid", 400, -1, 1.0, 0},
                      ParametricCase{"HighMid", "highMid", 2500, -1, 1.0, 0},
                      ParametricCase{"HighShelf", "high", 4000, 0, 0.5, 20000},
                      ParametricCase{"HighBell", "high", 6000, 1, 1.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParametricEQ, SettersCleanValuesAndIgnoreNonFiniteOnes) {
    ParametricEQEffect fx;
    // The low band's frequency ends at 500 Hz and, just below, Q ends at 10. A NaN leaves lowQ on
    // its default of 0.707.
    fx.SetParameter("lowFreq", 5000);
    EXPECT_EQ(fx.GetParameter("lowFreq"), 500.0);
    fx.SetParameter("highMidQ", 50);
    EXPECT_EQ(fx.GetParameter("highMidQ"), 10.0);
    fx.SetParameter("lowQ", std::nan(""));
    EXPECT_EQ(fx.GetParameter("lowQ"), 0.707);
    fx.SetParameter("lowMidGain", -4);
    fx.SetParameter("lowMidGain", -INFINITY);
    EXPECT_EQ(fx.GetParameter("lowMidGain"), -4.0) << "never the lower bound";
    // The shape is a two-way switch kept as a number: 0.7 rounds to 1, a bell, and the high band's
    // own switch stays at 0, a shelf.
    fx.SetParameter("lowShape", 0.7);
    EXPECT_EQ(fx.GetParameter("lowShape"), 1.0);
    fx.SetParameter("lowShape", NAN);
    EXPECT_EQ(fx.GetParameter("lowShape"), 1.0);
    EXPECT_EQ(fx.GetParameter("highShape"), 0.0);
    EXPECT_EQ(fx.GetParameter("nonsense"), 0.0);
}

TEST(ParametricEQ, AtThirtyTwoKilohertzTheHighBandIsDesignedAtTheLimit) {
    eq::Section a, b;
    // 16 kHz is exactly half the rate. There the sine in the cookbook formulas is zero and the
    // filter degenerates, so the design uses 15680 Hz, 0.49 of the rate.
    ParametricEQEffect::DesignBand(a, ParametricEQEffect::Shape::HighShelf, 6.0, 16000.0, 0.707, 32000.0);
    ParametricEQEffect::DesignBand(b, ParametricEQEffect::Shape::HighShelf, 6.0, 15680.0, 0.707, 32000.0);
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.a1, b.a1);
}

TEST(ParametricEQ, EightPresetsHoldEveryKeyAndFlatIsTheDefaults) {
    const auto params = CollectParameterDescriptors(ParametricEQEffect::ParameterTable());
    const auto presets = ParametricEQEffect::FactoryPresets(params);
    ASSERT_EQ(presets.size(), 8u);
    for (const FactoryPreset& p : presets) {
        // Four bands with Gain, Freq and Q give 12 keys, and the two shape switches make 14.
        EXPECT_EQ(p.parameters.size(), 14u) << p.id;
        EXPECT_EQ(p.parameterOrder.size(), 14u) << p.id;
        EXPECT_EQ(p.isDefault, p.id == "flat");
    }
    for (const auto& d : params) EXPECT_EQ(presets[0].parameters.at(d.key), d.defaultValue) << d.key;
    const FactoryPreset& mud = presets[1];
    EXPECT_EQ(mud.id, "mud-cut");
    EXPECT_EQ(mud.parameters.at("lowMidGain"), -4.0);
    EXPECT_EQ(mud.parameters.at("lowMidFreq"), 300.0);
    EXPECT_EQ(mud.parameters.at("lowMidQ"), 1.2);
    EXPECT_EQ(mud.parameters.at("highMidFreq"), 2000.0);
    EXPECT_EQ(mud.parameters.at("highFreq"), 8000.0);
    EXPECT_EQ(presets[7].parameters.at("highGain"), 4.0);
}

// A gain change glides: 5 ms later the band is part of the way, 300 ms later there.
TEST(ParametricEQ, GainChangesAreSmoothed) {
    ParametricEQEffect fx;
    fx.Prepare(kRate, 512);
    RunStereo(fx, Sine(1000, kRate, 4800, 0.1), 480);
    fx.SetParameter("highMidGain", 12.0);
    fx.SetParameter("highMidFreq", 1000.0);
    RunStereo(fx, Sine(1000, kRate, 240, 0.1), 240);
    EXPECT_TRUE(fx.IsGliding());
    // This is a reference into the running effect, not a copy, so the comparison at the end of the
    // test reads the coefficients as they are after the later audio.
    const eq::Section& s = fx.BandSection(ParametricEQEffect::kHighMid);
    eq::Section final;
    // The test leaves highMidQ alone, so the Q of 1.0 given here has to match that parameter's
    // default.
    ParametricEQEffect::DesignBand(final, ParametricEQEffect::Shape::Bell, 12.0, 1000.0, 1.0, kRate);
    EXPECT_FALSE(s.identity);
    EXPECT_GT(std::fabs(s.b0 - final.b0), 1e-3) << "not yet at the target after 5 ms";
    RunStereo(fx, Sine(1000, kRate, 14400, 0.1), 480);
    EXPECT_FALSE(fx.IsGliding());
    // Equality requires the glide to finish on the target itself rather than come ever closer to
    // it.
    EXPECT_EQ(s.b0, final.b0);
}

TEST(ParametricEQ, ShapeChangePassesThroughZeroDecibels) {
    ParametricEQEffect fx;
    fx.SetParameter("lowGain", 9.0);
    fx.Prepare(kRate, 512);
    EXPECT_EQ(fx.BandShape(ParametricEQEffect::kLow), ParametricEQEffect::Shape::LowShelf);
    fx.SetParameter("lowShape", 1.0);
    bool sawIdentity = false;
    // IsGliding has to be true as soon as the shape is set, before audio runs, or the loop body
    // would be skipped. The limit of 100 blocks of 10 ms ends the test after 1 s of audio if the
    // glide never stops.
    for (int block = 0; block < 100 && fx.IsGliding(); ++block) {
        RunStereo(fx, Sine(100, kRate, 480, 0.1), 480);
        // The section is inspected only between blocks, so the 0 dB point where the shape can
        // change without a jump has to be visible at a block boundary.
        sawIdentity = sawIdentity || fx.BandSection(ParametricEQEffect::kLow).identity;
    }
    EXPECT_TRUE(sawIdentity);
    EXPECT_EQ(fx.BandShape(ParametricEQEffect::kLow), ParametricEQEffect::Shape::Bell);
    // After the switch the gain has to come back up; ending on an identity section would mean that
    // the 9 dB were lost.
    EXPECT_FALSE(fx.BandSection(ParametricEQEffect::kLow).identity);
}

// A blow-up on the left restarts the left history only: the right channel plays on
// exactly as an instance that never saw the left signal.
TEST(ParametricEQ, BlownLeftChannelLeavesTheRightChannelAlone) {
    ParametricEQEffect fx, reference;
    for (EffectProcessor* e : {static_cast<EffectProcessor*>(&fx), static_cast<EffectProcessor*>(&reference)}) {
        e->SetParameter("lowGain", 12.0);
        e->SetParameter("highMidGain", 12.0);
        e->Prepare(kRate, 512);
    }
    const Signal right = Sine(300, kRate, 2048, 0.2);
    Signal left(2048, 0.0f);
    // 3e38 is finite and just below the largest float, about 3.4e38, so a check for NaN and
    // infinity lets it through, yet sums of such values in a filter can overflow. The burst
    // crosses the block boundary at sample 512, so the recovery has to work across blocks too.
    for (std::size_t i = 500; i < 540; ++i) left[i] = (i % 2) ? 3e38f : -3e38f;
    Signal silent(2048, 0.0f), outL(2048), outR(2048), refL(2048), refR(2048);
    for (std::size_t k = 0; k < 2048; k += 256) {
        const float* in[2] = {left.data() + k, right.data() + k};
        float* out[2] = {outL.data() + k, outR.data() + k};
        fx.Process(in, out, 256);
        const float* rin[2] = {silent.data() + k, right.data() + k};
        float* rout[2] = {refL.data() + k, refR.data() + k};
        reference.Process(rin, rout, 256);
    }
    // Equality shows that the channels share no history: a restart that also cleared the right
    // side would change its samples.
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(outR[i], refR[i]) << i;
    EXPECT_TRUE(AllFinite(outL));
    // Sample 1500 comes 960 samples, or 20 ms, after the burst ends. Its input is zero by then, so
    // only leftover filter history could still sound.
    EXPECT_LT(Peak(outL.data() + 1500, 548), 1e-3f) << "the left side recovers";
}

TEST(Equalisers, NonFiniteInputReadsAsSilence) {
    GraphicEQEffect g;
    ParametricEQEffect p;
    // A boost on each effect makes the filters really run, because one bad sample kept in
    // recursive history would spoil everything after it.
    g.SetParameter("band2Gain", 6);
    p.SetParameter("lowGain", 6);
    for (EffectProcessor* fx : {static_cast<EffectProcessor*>(&g), static_cast<EffectProcessor*>(&p)}) {
        fx->Prepare(kRate, 512);
        Signal x = Sine(440, kRate, 2048, 0.3);
        // The bad samples sit at 3, 53, 103 and so on. Index 3 is divisible by three and gets
        // -INFINITY, 53 and 103 get NAN, and the pattern repeats.
        for (std::size_t i = 3; i < x.size(); i += 50) x[i] = (i % 3) ? NAN : -INFINITY;
        EXPECT_TRUE(AllFinite(RunStereo(*fx, x, 128))) << fx->GetTypeId();
    }
}

// Decaying filter history lands on exactly 0 instead of lingering in denormals, also
// when the node runs on a thread other than the caller's (a worker pool's).
TEST(Equalisers, FilterHistoryFlushesDenormalsOnAnyThread) {
    GraphicEQEffect g;
    ParametricEQEffect p;
    g.SetParameter("band1Gain", 12);
    p.SetParameter("lowGain", 12);
    p.SetParameter("lowFreq", 20);
    // The processor's flush-to-zero mode belongs to each thread, so setting it on the test's
    // thread would not help the worker. Prepare runs in the worker too.
    std::thread worker([&] {
        for (EffectProcessor* fx : {static_cast<EffectProcessor*>(&g), static_cast<EffectProcessor*>(&p)}) {
            fx->Prepare(kRate, 512);
            Signal x(96000, 0.0f);
            // 1e-30 is still a normal float, but the decay that follows over 2 s of silence takes
            // the history down through the denormal range below about 1.2e-38.
            x[0] = 1e-30f;
            RunStereo(*fx, x, 512);
        }
    });
    // The sections may be read only after the join, since the worker writes them until then.
    worker.join();
    const auto normalOrZero = [](float v) { return v == 0.0f || std::fabs(v) >= FLT_MIN; };
    // BandSection counts from zero, so index 0 is the band that the ids call band1.
    const eq::Section& a = g.BandSection(0);
    const eq::Section& b = p.BandSection(ParametricEQEffect::kLow);
    for (const eq::Section* s : {&a, &b})
        for (int side = 0; side < 2; ++side) {
            EXPECT_TRUE(normalOrZero(s->y1[side]) && normalOrZero(s->y2[side])) << s->y1[side];
            EXPECT_TRUE(normalOrZero(s->x1[side]) && normalOrZero(s->x2[side]));
        }
}

TEST(Equalisers, FollowTheCommonEffectRules) {
    // A factory is passed instead of an instance so that the shared checks can build effects of
    // their own, and the listed settings move them away from the flat defaults.
    ExpectCommonEffectRules([] { return std::make_unique<GraphicEQEffect>(); }, GraphicEQEffect::Parameters(),
                            {{"bandCount", 10}, {"band2Gain", 6}, {"band9Gain", -9}, {"band9Q", 4}});
    ExpectCommonEffectRules([] { return std::make_unique<ParametricEQEffect>(); },
                            CollectParameterDescriptors(ParametricEQEffect::ParameterTable()),
                            {{"lowGain", 6}, {"highMidGain", -8}, {"highShape", 1}, {"highGain", 5}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
