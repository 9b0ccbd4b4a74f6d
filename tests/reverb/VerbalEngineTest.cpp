// The multi-machine reverb's engine: its tuning table (cells read by field name), what
// Configure derives for each machine, the tap generators and the voices.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/reverb/VerbalEngine.h"
#include "effects/fx/reverb/VerbalTuning.h"
#include "tests/reverb/ReverbTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// ---- the tuning table ----------------------------------------------------------------------

struct CellCase {
    const char* name;
    int row;
    // A pointer to member lets one test body read any double cell of a row by its field name.
    // Cells of type float or int cannot go through it and are checked in a test of their own
    // below.
    double VerbalMachineVoicing::*field;
    double expected;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class VerbalTuningCells : public ::testing::TestWithParam<CellCase> {};

TEST_P(VerbalTuningCells, HoldsTheValueUnderItsName) {
    const CellCase& c = GetParam();
    // The comparison is exact, so a cell has to hold the very double its literal gives. A value
    // that had been through float, such as 0.3f, would fail.
    EXPECT_EQ(VerbalVoicingRow(c.row).*(c.field), c.expected) << c.name;
}

// Fields that sit next to each other and are easy to swap (the trim and the decay
// scale, the high ratio and the tone low-pass), and the rows beyond the twelve machines.
INSTANTIATE_TEST_SUITE_P(
    Cells, VerbalTuningCells,
    ::testing::Values(CellCase{"arena_pre_delay_offset", kVerbalRowHallArena, &VerbalMachineVoicing::preDelayOffsetMs, 70},
                      CellCase{"arena_early_span", kVerbalRowHallArena, &VerbalMachineVoicing::earlySpanMs, 140},
                      CellCase{"cloud_decay_scale", 6, &VerbalMachineVoicing::decayScale, 2},
                      CellCase{"cloud_decay_max", 6, &VerbalMachineVoicing::decayMaxS, 50},
                      CellCase{"cloud_tone_lowpass_at_0", 6, &VerbalMachineVoicing::toneLowPassAtTone0Hz, 1400},
                      CellCase{"cloud_tone_lowpass_at_1", 6, &VerbalMachineVoicing::toneLowPassAtTone1Hz, 16000},
                      CellCase{"cloud_high_ratio", 6, &VerbalMachineVoicing::highRatioAtTone0, 0.25},
                      CellCase{"reflections_high_ratio", 11, &VerbalMachineVoicing::highRatioAtTone0, 0.3},
                      CellCase{"reflections_decay_scale", 11, &VerbalMachineVoicing::decayScale, 1},
                      CellCase{"choir_tone_lowpass_at_1", 7, &VerbalMachineVoicing::toneLowPassAtTone1Hz, 4000},
                      CellCase{"bloom_decay_scale", 5, &VerbalMachineVoicing::decayScale, 1.07},
                      CellCase{"spring_decay_min", 3, &VerbalMachineVoicing::decayMinS, 0.8},
                      CellCase{"plate_small_mod_rate", kVerbalRowPlateSmall, &VerbalMachineVoicing::modRateBaseHz, 1},
                      CellCase{"club_crossover", kVerbalRowRoomClub, &VerbalMachineVoicing::highCrossoverHz, 3200},
                      CellCase{"tape_tank_last", 9, &VerbalMachineVoicing::tankLastMs, 61}),
    [](const auto& info) { return std::string(info.param.name); });

// The f suffix matters here: 0.45f and the double 0.45 are different numbers, so an exact
// comparison of a float cell with a plain literal would fail.
TEST(VerbalTuning, FloatCellsAndCountsUnderTheirNames) {
    EXPECT_EQ(VerbalVoicingRow(5).outputTrimDb, 2.0f);   // Bloom
    EXPECT_EQ(VerbalVoicingRow(6).outputTrimDb, 9.5f);   // Cloud
    EXPECT_EQ(VerbalVoicingRow(7).outputTrimDb, 6.6f);   // Choir
    EXPECT_EQ(VerbalVoicingRow(11).outputTrimDb, -6.0f); // Reflections
    EXPECT_EQ(VerbalVoicingRow(1).earlyToOutput, 0.45f); // Hall: to the output
    EXPECT_EQ(VerbalVoicingRow(1).earlyIntoTank, 0.6f);  // and into the tank
    EXPECT_EQ(VerbalVoicingRow(kVerbalRowRoomClub).earlyTapCount, 22);
    EXPECT_EQ(VerbalVoicingRow(6).diffuserStages, 8);
    EXPECT_EQ(VerbalVoicingRow(3).diffuserStages, 0);
    EXPECT_EQ(VerbalVoicingRow(kVerbalRowPlateSmall).diffuserGain, 0.72f);
}

TEST(VerbalTuning, RowChoiceByMachineAndSize) {
    // Returns the row chosen for a machine when all three sizes are set, so that an expectation
    // can also give sizes that belong to other machines.
    const auto row = [](int machine, int roomSize, int hallSize, int plateSize) {
        VerbalSettings s;
        s.machine = machine;
        s.roomSize = roomSize;
        s.hallSize = hallSize;
        s.plateSize = plateSize;
        return VerbalVoicingRowFor(s);
    };
    // Plate counts the other way round from Room and Hall: size 1 is its plain row 2 and size 0
    // the small one, while Room and Hall leave their plain rows at size 1.
    EXPECT_EQ(row(0, 0, 0, 1), 0);
    EXPECT_EQ(row(0, 1, 0, 1), kVerbalRowRoomClub);
    EXPECT_EQ(row(1, 0, 1, 1), kVerbalRowHallArena);
    EXPECT_EQ(row(2, 0, 0, 0), kVerbalRowPlateSmall);
    EXPECT_EQ(row(2, 0, 0, 1), 2);
    EXPECT_EQ(row(5, 1, 1, 0), 5); // sizes belong to their own machines only
}

// No index gives unison: 12 and 13 sit on either side of it at a tenth of a semitone. The upper
// steps checked here follow index − 13 (20 gives 7, 25 gives 12), and then 26 and 27 jump to 19
// and 24.
TEST(VerbalTuning, ShiftIndexesMeanTheirLabelledIntervals) {
    EXPECT_EQ(VerbalShiftSemitones(0), -12.0);
    EXPECT_EQ(VerbalShiftSemitones(12), -0.1);
    EXPECT_EQ(VerbalShiftSemitones(13), 0.1);
    EXPECT_EQ(VerbalShiftSemitones(20), 7.0);  // "+P5"
    EXPECT_EQ(VerbalShiftSemitones(25), 12.0); // "+Oct"
    EXPECT_EQ(VerbalShiftSemitones(26), 19.0);
    EXPECT_EQ(VerbalShiftSemitones(27), 24.0);
}

// ---- configuration --------------------------------------------------------------------------

VerbalSettings Machine(int machine) {
    VerbalSettings s;
    s.machine = machine;
    return s;
}

struct RowCase {
    std::string name;
    VerbalSettings settings;
    int row;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// One case for each row of the table: the twelve machines at their default sizes, then the three
// size variants. The names become test name suffixes, so they must be unique and hold only
// letters, digits and underscores.
std::vector<RowCase> AllRows() {
    std::vector<RowCase> out;
    const char* names[] = {"room", "hall", "plate", "spring", "swell", "bloom", "cloud", "choir", "shimmer", "tape_echo",
                           "nonlinear", "reflections"};
    // Row m equals machine m only while the default sizes select the plain rows. A changed default
    // size in VerbalSettings would show up here as a wrong row.
    for (int m = 0; m < 12; ++m) out.push_back({names[m], Machine(m), m});
    VerbalSettings club = Machine(0), arena = Machine(1), small = Machine(2);
    club.roomSize = 1;
    arena.hallSize = 1;
    small.plateSize = 0;
    out.push_back({"room_club", club, kVerbalRowRoomClub});
    out.push_back({"hall_arena", arena, kVerbalRowHallArena});
    out.push_back({"plate_small", small, kVerbalRowPlateSmall});
    return out;
}

class VerbalEngineRows : public ::testing::TestWithParam<RowCase> {};

// Every machine configures on the audio thread without the heap, and its tank lines are
// pairwise coprime at 44.1 and 48 kHz.
TEST_P(VerbalEngineRows, ConfiguresWithoutAllocatingWithCoprimeTankLines) {
    for (const double rate : {44100.0, 48000.0}) {
        VerbalEngine engine;
        // Prepare stays outside the guard, as memory may be taken there; what follows it must
        // manage with that memory.
        engine.Prepare(rate);
        {
            // The guard ends with its block, before the expectations and their messages, which may
            // use the heap themselves.
            AllocationGuard guard;
            engine.Configure(GetParam().settings, false);
            engine.UpdateChoirFormants(256);
            float l = 0.0f, r = 0.0f;
            // One impulse followed by 511 zeros runs the sample path of the chosen machine, so its
            // processing is held to the same rule as Configure.
            for (int i = 0; i < 512; ++i) engine.ProcessSample(i == 0 ? 1.0f : 0.0f, 0.0f, 1.0f, 0.0f, l, r);
            // Configured a second time with the snap flag set, so both ways of applying settings
            // are covered.
            engine.Configure(GetParam().settings, true);
            engine.Reset();
        }
        EXPECT_EQ(engine.Row(), GetParam().row);
        // Each pair is compared once. Two lengths with no common factor first coincide after their
        // product in samples, so the repeats of two lines do not pile up on a short shared period.
        for (int a = 0; a < VerbalTank::kLines; ++a)
            for (int b = a + 1; b < VerbalTank::kLines; ++b)
                EXPECT_EQ(std::gcd(engine.LineLength(a), engine.LineLength(b)), 1)
                    << GetParam().name << " " << rate << " lines " << a << " " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, VerbalEngineRows, ::testing::ValuesIn(AllRows()),
                         [](const auto& info) { return info.param.name; });

TEST(VerbalEngineConfigure, HallLinesStartAtTheRowsFirstDelay) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    engine.Configure(Machine(1), true);
    EXPECT_EQ(engine.LineLength(0), 1104); // 23 ms, no jitter at j = 0
    // Line n takes length index 7n mod 16: line 1 has index 7.
    const double g7 = 23.0 * std::pow(71.0 / 23.0, 7.0 / 15.0);
    // The ungrown length is 23·(71/23)^(7/15) ≈ 38.92 ms. The jitter factor is 1 + 0.03·sin(16.1)
    // ≈ 0.9885, which makes 38.47 ms, or 1847 samples. This is only a lower bound, because the
    // lengths must also be pairwise coprime and the final one may lie above the rounded one.
    EXPECT_GE(engine.LineLength(1), static_cast<int>(std::round((1.0 + 0.03 * std::sin(2.3 * 7)) * g7 * 48.0)));
    // The delay the tank is steering to must be the same whole number of samples as the line
    // length reported by the engine.
    EXPECT_EQ(engine.Tank().TargetDelay(0), 1104.0);
}

TEST(VerbalEngineConfigure, DecayIsClampedToTheRowBeforeScaling) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(0);
    s.decay = 60.0;
    engine.Configure(s, true);
    // 60 s is first limited to the row's 20 s and then scaled, giving 21.8 s. In the other order,
    // 65.4 s would be cut to 20 s and the scale would be lost.
    EXPECT_DOUBLE_EQ(engine.Tank().T60(), 20.0 * 1.09);
    s.machine = 11;
    s.size = 1.0;
    engine.Configure(s, true);
    // The decay setting is still 60 here, yet the result is 0.65 s: for this machine the time
    // follows from size, 0.3 s plus 0.35 s at size 1.
    EXPECT_DOUBLE_EQ(engine.Tank().T60(), 0.3 + 0.35);
    // The mid band of line 0 loses 60 dB in that time: 10^(−3·t/T).
    const double t = engine.Tank().TargetDelay(0) / 48000.0;
    // The second argument picks the band, 1 being the middle one. As an example, a line of 65 ms
    // is a tenth of the 0.65 s and would get 10^(−0.3) ≈ 0.501 for each pass.
    EXPECT_NEAR(engine.Tank().TargetGain(0, 1), std::pow(10.0, -3.0 * t / 0.65), 1e-6);
}

TEST(VerbalEngineConfigure, PreDelayOfTheArenaFitsTheRing) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(1);
    s.hallSize = 1;
    s.preDelay = 1500.0;
    engine.Configure(s, true);
    // The row's own offset of 70 ms is added to the 1500 ms asked for, which makes 75360 samples.
    EXPECT_DOUBLE_EQ(engine.PreDelayTarget(), 1.570 * 48000.0);
    EXPECT_EQ(engine.PreDelayCurrent(), engine.PreDelayTarget()); // snapped
    // The arena's early span of 140 ms, 6720 samples, has to fit behind the pre-delay in the same
    // ring. With the 4 samples kept free, the ring must be longer than 82084 samples.
    EXPECT_GT(static_cast<double>(engine.PreDelayRingLength()) - 4.0, engine.PreDelayTarget() + 140.0 * 48.0);
}

TEST(VerbalEngineConfigure, OutputSectionsAreTransparentAtZeroGain) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(2);
    s.lowEnd = 0.75; // 12·0.75 − 9 = 0 dB shelf
    engine.Configure(s, true);
    for (const int section : {1, 2}) {
        const BiquadCoefficients& c = engine.OutputSection(section);
        // Exactly 1 and 0, with no tolerance: a section at 0 dB has to pass the signal bit for
        // bit. Shelf formulas evaluated at 0 dB usually give matching but nonzero b and a terms,
        // which would not meet this.
        EXPECT_EQ(c.b0, 1.0) << section;
        EXPECT_EQ(c.b1 + c.b2 + c.a1 + c.a2, 0.0) << section;
    }
    s.machine = 1;
    s.midEq = 1.0; // Hall: +8 dB at 650 Hz
    engine.Configure(s, true);
    EXPECT_NE(engine.OutputSection(2).b0, 1.0);
    // Hall's trim of −0.9 dB becomes a linear factor of about 0.9016.
    EXPECT_FLOAT_EQ(engine.OutputTrim(), static_cast<float>(std::pow(10.0, -0.9 / 20.0)));
}

TEST(VerbalEngineConfigure, MachinesWithoutEarlyTapsHaveNone) {
    for (const int m : {2, 3, 5, 6, 9, 10}) {
        VerbalEngine engine;
        engine.Prepare(48000.0);
        engine.Configure(Machine(m), true);
        EXPECT_EQ(engine.EarlyReflections().Count(), 0) << m;
    }
    // Hall is the counterpart: without it, an engine that never made any early taps would pass the
    // loop above.
    VerbalEngine hall;
    hall.Prepare(48000.0);
    hall.Configure(Machine(1), true);
    EXPECT_EQ(hall.EarlyReflections().Count(), 16);
}

TEST(VerbalEngineConfigure, ShimmerPairsFollowTheirShifts) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(8);
    // The two shifts are numbered differently. shift1 indexes the interval list directly, so 25 is
    // an octave. shift2 keeps 0 for "off" and is one higher than the list index, so 28 below means
    // index 27, 24 semitones.
    s.shift1 = 25;
    s.shift2 = 0;
    engine.Configure(s, true);
    EXPECT_EQ(engine.Shimmer().Voice(0).Interval(), 12.0);
    EXPECT_FALSE(engine.Shimmer().SecondPairOn());
    s.shift2 = 28;
    engine.Configure(s, true);
    EXPECT_TRUE(engine.Shimmer().SecondPairOn());
    // Voice 2 is looked at because voices 0 and 1 form the first pair and the second pair starts
    // here.
    EXPECT_EQ(engine.Shimmer().Voice(2).Interval(), 24.0);
    EXPECT_EQ(engine.Shimmer().Voice(0).Window(), 0.06 * 48000.0);
}

TEST(VerbalEngineConfigure, TapeHeadsSixUnevenAt400Milliseconds) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(9);
    s.heads = 2;
    s.spacing = 1;
    s.echoTime = 400.0;
    engine.Configure(s, true);
    // The reference stays good across the second Configure below, so the later expectations read
    // the new head layout through it.
    const VerbalTapeEcho& tape = engine.TapeEcho();
    // An assertion rather than an expectation, since the loop below reads six heads.
    ASSERT_EQ(tape.HeadCount(), 6);
    const double expectedMs[6] = {52, 116, 176, 248, 332, 400};
    // Positions are fractions of the echo time, so they are scaled by 400 ms before comparing:
    // 0.13 is 52 ms, 0.29 is 116 ms, and the last head sits at the full time.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(tape.HeadPosition(i) * 400.0, expectedMs[i], 1e-9) << i;
    // Dividing by √6 keeps the summed power of the heads independent of their number: six heads at
    // about 0.388 add up to 0.95² in power.
    EXPECT_FLOAT_EQ(tape.HeadGain(), static_cast<float>(0.95 / std::sqrt(6.0)));
    EXPECT_TRUE(tape.Uneven());
    s.spacing = 0;
    s.heads = 0;
    engine.Configure(s, false);
    EXPECT_EQ(tape.HeadCount(), 3);
    // Evenly spaced, the first of three heads sits at a third of the echo time.
    EXPECT_NEAR(tape.HeadPosition(0), 1.0 / 3.0, 1e-12);
}

TEST(VerbalEngineConfigure, SpringCountsItsSprings) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(3);
    s.springs = 1; // "2"
    engine.Configure(s, true);
    EXPECT_EQ(engine.Spring().SpringCount(), 2);
    // Two springs at about 0.707 each carry the power of one at full level.
    EXPECT_FLOAT_EQ(engine.Spring().OutputGain(), static_cast<float>(1.0 / std::sqrt(2.0)));
    s.dwell = 3;
    engine.Configure(s, false);
    EXPECT_EQ(engine.Spring().DriveGain(), 5.5f);
    EXPECT_EQ(engine.Spring().DriveCeiling(), 0.17f);
}

// Gate: every tap has the same power; Reverse grows with the tap time.
TEST(VerbalEngineConfigure, ShapeTapsFollowTheirEnvelope) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(10);
    s.shape = 3;
    engine.Configure(s, true);
    const VerbalShapeTaps& taps = engine.ShapeTaps();
    // Power of a tap over both channels, so that panning a tap does not change the result.
    const auto power = [&](int i) { return taps.TapLeft(i) * taps.TapLeft(i) + taps.TapRight(i) * taps.TapRight(i); };
    double total = 0.0;
    for (int i = 0; i < VerbalShapeTaps::kTaps; ++i) {
        EXPECT_NEAR(power(i), power(0), 1e-6) << i;
        total += power(i);
    }
    // The sum covers left and right, so unit power for each channel on average makes 2 in total,
    // hence the halving.
    EXPECT_NEAR(total / 2.0, 1.0, 1e-5); // scaled to unit power
    s.shape = 1;
    engine.Configure(s, false);
    // taps refers to the engine's own object, so after the second Configure it already shows the
    // Reverse shape, where a later tap is the stronger one.
    EXPECT_LT(power(2), power(40));
    EXPECT_LT(taps.TapTime(0), taps.TapTime(47));
    // The last tap may lie at most two samples beyond 800 ms, that is at 38402 samples.
    EXPECT_LE(taps.TapTime(47), 2.0 + 800.0 * 48.0);
}

TEST(VerbalEngineConfigure, ChoirAahHoldsItsFormantsAndOnlyTheVibratoMovesThem) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(7);
    s.vowel = 1; // "Aah"
    s.mod = 1.0;
    engine.Configure(s, true);
    const double ah[3] = {730, 1090, 2440};
    // 400 blocks of 512 samples are about 4.3 s, time enough for a vowel that moved on by itself
    // to leave its formants.
    for (int block = 0; block < 400; ++block) {
        engine.UpdateChoirFormants(512);
        for (int i = 0; i < 3; ++i) {
            // Full modulation may move a formant by up to 4 %, so the first one stays within about
            // 700.8 to 759.2 Hz. The 1e-9 only absorbs rounding.
            EXPECT_NEAR(engine.Choir().Centre(0, i), ah[i], 0.04 * ah[i] + 1e-9);
            // The second channel's formants sit 1.2 % higher, 730 Hz becoming 738.76 Hz, and the
            // tolerance grows by the same factor: 0.04·1.012 = 0.04048.
            EXPECT_NEAR(engine.Choir().Centre(1, i), 1.012 * ah[i], 0.04048 * ah[i] + 1e-9);
        }
        // The fourth formant takes no part in the vibrato, so it is compared exactly.
        EXPECT_EQ(engine.Choir().Centre(0, 3), 2800.0);
    }
    EXPECT_EQ(engine.Choir().Q(), 9.0);
}

// ---- tap generators -----------------------------------------------------------------------

TEST(VerbalEarlyReflections, ScatteredTapsHaveUnitPowerInsideTheirSpan) {
    VerbalEarlyReflections er;
    er.GenerateScattered(16, 0.5, 70.0, 8.0, 31 * 1 + 2021, 48000.0);
    ASSERT_EQ(er.Count(), 16);
    double power = 0.0;
    for (int i = 0; i < er.Count(); ++i) {
        const auto& t = er.TapAt(i);
        EXPECT_GE(t.time, 0.5 * 48.0);
        EXPECT_LE(t.time, 70.0 * 48.0);
        power += t.left * t.left + t.right * t.right;
    }
    EXPECT_NEAR(power / 2.0, 1.0, 1e-5);
    // A request for 200 taps is capped at 64.
    er.GenerateScattered(200, 0.5, 70.0, 8.0, 7, 48000.0);
    EXPECT_EQ(er.Count(), 64);
    // A count of 0 must also clear the 64 taps of the previous call; the generator replaces its
    // taps and does not add to them.
    er.GenerateScattered(0, 0.5, 1.0, 0.0, 7, 48000.0);
    EXPECT_EQ(er.Count(), 0);
}

// A listener on the source: the direct distance counts as 0.5 m, so the floor image
// 2.4 m away arrives (2.4 − 0.5)/343 s late with the level (1 − loss)·0.5/2.4.
TEST(VerbalEarlyReflections, RoomImagesMeasureFromHalfAMetreAtLeast) {
    VerbalEarlyReflections er;
    const double loss = 0.3;
    er.GenerateRoomImages(400.0, 1.0, 0.5, -0.1425 / 0.76, loss, 48000.0);
    ASSERT_GT(er.Count(), 0);
    ASSERT_LE(er.Count(), VerbalEarlyReflections::kMaxTaps);
    // About 265.9 samples, or 5.54 ms.
    const float expectedTime = static_cast<float>((2.4 - 0.5) * 48000.0 / 343.0);
    bool found = false;
    for (int i = 0; i < er.Count(); ++i) {
        const auto& t = er.TapAt(i);
        EXPECT_GE(t.time, 1.0f);
        // The image is recognised by its arrival time, to a hundredth of a sample, so the test
        // does not depend on the order of the taps.
        if (std::fabs(t.time - expectedTime) < 1e-2f && !t.late) {
            found = true;
            // 0.7·0.5/2.4 ≈ 0.1458 is the level, and √0.5 is each channel's share of a centred,
            // equal-power pan, leaving about 0.1031.
            EXPECT_NEAR(t.left, std::sqrt(0.5) * (1.0 - loss) * 0.5 / 2.4, 1e-6);
            EXPECT_NEAR(t.right, t.left, 1e-7); // straight below: no pan
        }
    }
    EXPECT_TRUE(found);
}

TEST(VerbalEarlyReflections, TheSmallestRoomStillHasImages) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(11);
    s.size = 0.0;
    engine.Configure(s, true);
    EXPECT_GT(engine.EarlyReflections().Count(), 0);
}

TEST(VerbalDiffuser, StageCountsAreCappedAndOneStageUsesTheFirstDelay) {
    VerbalDiffuser d;
    d.Prepare(48000.0, 80.0);
    // With a single stage there is no way to spread delays between 2 and 9 ms, as a step of
    // i/(stages − 1) would divide by zero. The first delay is used as it stands.
    d.Configure(1, 2.0, 9.0, 48000.0);
    ASSERT_EQ(d.Stages(), 1);
    EXPECT_DOUBLE_EQ(d.LeftDelay(0), 2.0 * 48.0);
    // The right side runs 7.31 % longer than the left, 103.02 samples against 96, so the two
    // channels do not ring alike.
    EXPECT_DOUBLE_EQ(d.RightDelay(0), 2.0 * 0.0010731 * 48000.0);
    d.Configure(12, 2.0, 9.0, 48000.0);
    ASSERT_EQ(d.Stages(), 8);
    // The spread runs over the capped count: stage 7 is the last of 8 and gets the full 9 ms.
    // Spread over the 12 asked for, it would still fall short of that.
    EXPECT_NEAR(d.LeftDelay(7), 9.0 * 48.0, 1e-9);
    d.Configure(8, 6.0, 500.0, 48000.0); // longer than its ring: limited to ring length − 8
    EXPECT_EQ(d.LeftDelay(7), static_cast<double>(d.RingLength()) - 8.0);
}

// A hold amount of 1 makes the band gains 1: the held network keeps its energy (the
// output, one projection of it, wanders by a few dB but neither dies nor grows), and
// without hold the same tail dies.
TEST(VerbalTank, FullHoldSustainsTheTail) {
    VerbalEngine engine;
    engine.Prepare(48000.0);
    VerbalSettings s = Machine(2);
    s.decay = 0.5;
    engine.Configure(s, true);
    float l = 0.0f, r = 0.0f;
    // Feeds silence and sums the squared output. Each call carries on from the state the last one
    // left, so the order of the calls below is part of the test.
    const auto energy = [&](float hold, int samples) {
        double e = 0.0;
        for (int i = 0; i < samples; ++i) {
            engine.ProcessSample(0.0f, 0.0f, 0.0f, hold, l, r);
            e += l * l + r * r;
        }
        return e;
    };
    const std::vector<float> burst = Noise(4800, 21, 0.3f);
    // A tenth of a second of noise and as much silence, with the hold on throughout, so that the
    // tank is filled before the first measured second.
    for (int i = 0; i < 9600; ++i) engine.ProcessSample(i < 4800 ? burst[i] : 0.0f, 0.0f, 1.0f, 1.0f, l, r);
    const double first = energy(1.0f, 48000);
    double lowest = first, highest = first;
    for (int second = 0; second < 6; ++second) {
        const double e = energy(1.0f, 48000);
        lowest = std::min(lowest, e);
        highest = std::max(highest, e);
    }
    // Half and double the energy allow about 3 dB either way over the six seconds.
    EXPECT_GT(lowest, 0.5 * first);
    EXPECT_LT(highest, 2.0 * first);
    // With a T60 of 0.55 s the power falls as 10^(−6t/0.55), and its sum over the second is about
    // 0.04 of a steady one, well below the limit of 0.1.
    EXPECT_LT(energy(0.0f, 48000), 0.1 * first); // a 0.55 s tail dies within a second
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
