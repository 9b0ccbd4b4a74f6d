// Guitar to MIDI on plucked strings: the note, its velocity and its bend across the
// guitar's range, note off on decay, silence on noise and on a weak fundamental, the
// legato and settings changes, and the pass-through.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/synth/GuitarToMidiEffect.h"
#include "tests/synth/SynthTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The factor is fixed at 48 samples per millisecond, so these counts agree with the latency limit
// below only while kRate is 48000. Ms(50) is 2400 samples; a fraction of a sample is cut off, and
// ms must not be negative because the result is unsigned.
constexpr std::size_t Ms(double ms) { return static_cast<std::size_t>(ms * 48.0); }

// A pluck waits at most 120 ms for its pitch; a note-on later than that is a fault.
constexpr std::int64_t kNoteOnLatency = static_cast<std::int64_t>(0.12 * kRate);

// The cast is unchecked, so it holds only for an effect made as "guitar_to_midi". The reference
// points into the object fx owns and ends with it.
GuitarToMidiEffect& AsG2M(std::unique_ptr<EffectProcessor>& fx) { return static_cast<GuitarToMidiEffect&>(*fx); }

// ---- across the range -------------------------------------------------------------

struct RangeCase {
    const char* name;
    int note;
};

// Each RangeCase becomes a test of its own, with a fresh effect, so no note held from one string
// can colour the next.
class PluckAcrossTheNeck : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PluckAcrossTheNeck, OneNoteOnInTimeWithTheRightNumberAndANoteOffWhenDamped) {
    const RangeCase k = GetParam();
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}});
    // The pluck starts at sample 2400 and is damped at 31200. The signal runs on to 48000, which
    // leaves 350 ms for the note-off to arrive before the input ends.
    const std::size_t start = Ms(50), damp = Ms(650);
    const Signal in = Pluck(NoteHz(k.note), Ms(1000), -12.0, start, damp);
    const MidiRun run = RunMidi(*fx, in);

    const auto ons = run.OfKind(NodeMidiEvent::kNoteOn);
    const auto offs = run.OfKind(NodeMidiEvent::kNoteOff);
    // The counts are asserted, not just expected, because the lines after them index the first
    // element; going on with an empty list would read past its end.
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].event.data1, k.note);
    // Events carry the channel counted from 0, while the "channel" parameter counts from 1: the
    // default gives 0 here, and setting 2 gives 1 in the channel test below.
    EXPECT_EQ(ons[0].event.channel, 0);
    EXPECT_GE(ons[0].at, static_cast<std::int64_t>(start));
    EXPECT_LE(ons[0].at - static_cast<std::int64_t>(start), kNoteOnLatency);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].event.data1, k.note);
    // Damped strings fall 20 dB in 23 ms: the off follows within the release window.
    EXPECT_GE(offs[0].at, static_cast<std::int64_t>(damp));
    EXPECT_LE(offs[0].at - static_cast<std::int64_t>(damp), static_cast<std::int64_t>(Ms(60)));
    // -1 is the reading for no sounding note. It shows that the effect's own state was cleared as
    // well as the note-off sent.
    EXPECT_EQ(fx->GetParameter("currentNote"), -1.0);
}

INSTANTIATE_TEST_SUITE_P(Guitar, PluckAcrossTheNeck,
                         ::testing::Values(RangeCase{"OpenLowE", 40}, RangeCase{"OpenA", 45}, RangeCase{"OpenD", 50},
                                           RangeCase{"OpenG", 55}, RangeCase{"OpenB", 59}, RangeCase{"OpenHighE", 64},
                                           RangeCase{"TwelfthFretHighE", 76}, RangeCase{"SeventeenthFretHighE", 81},
                                           RangeCase{"TwentyFourthFretHighE", 88}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuitarToMidi, ANaturallyDecayingPluckEndsItsNote) {
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}});
    // Six seconds of a string left ringing: it falls under the release level on its own.
    const Signal in = Pluck(NoteHz(52), Ms(6000), -12.0, Ms(20), 0, 2.5);
    // The third argument is the block length. Both counts must be exactly one, so a level that
    // hovers around the release point as it decays may not start the note a second time.
    const MidiRun run = RunMidi(*fx, in, 512);
    ASSERT_EQ(run.OfKind(NodeMidiEvent::kNoteOn).size(), 1u);
    ASSERT_EQ(run.OfKind(NodeMidiEvent::kNoteOff).size(), 1u);
    EXPECT_EQ(run.OfKind(NodeMidiEvent::kNoteOff)[0].event.data1, 52);
}

// ---- velocity -----------------------------------------------------------------------

struct VelocityCase {
    const char* name;
    double peakDb;
    // Worked for -40 dB: the level is (-40 + 50) / 44 = 0.227, dynamics turn it into 0.7857 + 0.7
    // × (0.227 - 0.7857) = 0.395, and 1 + 126 × 0.395 = 50.7 rounds to 51. Levels over -6 dB are
    // held at 1, so -1 dB gives the same 119.
    int velocity; // MIDI velocity with the default "dynamics" 0.7
};

class PluckVelocity : public ::testing::TestWithParam<VelocityCase> {};

TEST_P(PluckVelocity, FollowsThePluckLevel) {
    const VelocityCase k = GetParam();
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}});
    const MidiRun run = RunMidi(*fx, Pluck(NoteHz(57), Ms(400), k.peakDb, Ms(20)));
    const auto ons = run.OfKind(NodeMidiEvent::kNoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_NEAR(ons[0].event.data2, k.velocity, 1);
}

// Level → 0..1 from the threshold (−50 dB) to −6 dBFS, then 0.7857 + 0.7 (v − 0.7857)
// scaled to 1..127: −28 dBFS is velocity 0.5 (MIDI 75), −6 dBFS 1 (119), −40 dBFS 51.
INSTANTIATE_TEST_SUITE_P(Levels, PluckVelocity,
                         ::testing::Values(VelocityCase{"Soft", -40.0, 51}, VelocityCase{"Half", -28.0, 75},
                                           VelocityCase{"Full", -6.0, 119}, VelocityCase{"AboveFull", -1.0, 119}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuitarToMidi, TrackerVelocityMapsTheThresholdToZeroAndMinusSixToOne) {
    NoteTracker t;
    t.SetThreshold(-50.0);
    // The two ends of the scale are compared as equal floats and the middle within 1e-6: -28 dB
    // lies 22 dB above the threshold in a span of 44 dB, hence 0.5.
    EXPECT_FLOAT_EQ(t.VelocityOfLevel(std::pow(10.0f, -50.0f / 20.0f)), 0.0f);
    EXPECT_NEAR(t.VelocityOfLevel(std::pow(10.0f, -28.0f / 20.0f)), 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(t.VelocityOfLevel(std::pow(10.0f, -6.0f / 20.0f)), 1.0f);
    // A level of zero has no finite decibel value, so this pins the result to 0 where a plain
    // logarithm would give minus infinity.
    EXPECT_FLOAT_EQ(t.VelocityOfLevel(0.0f), 0.0f);
    // A threshold above -6 dB leaves the scale no span to divide by. The answer is then full
    // velocity, even for 1e-4, which is -80 dB and far below the threshold.
    t.SetThreshold(-3.0);
    EXPECT_FLOAT_EQ(t.VelocityOfLevel(1e-4f), 1.0f);
    // The threshold was -3 just before, so reading -50 shows that NaN selects the default and does
    // not keep the last value.
    t.SetThreshold(std::nan(""));
    EXPECT_EQ(t.ThresholdDb(), -50.0);
}

// With dynamics at 0 the level drops out of the velocity formula and only its fixed point is left:
// 1 + 126 × 0.7857 = 100. The two plucks lie 28 dB apart, so any remaining influence of the level
// would show.
TEST(GuitarToMidi, DynamicsZeroGivesOneHundredForAnyPluck) {
    for (const double db : {-40.0, -12.0}) {
        auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}, {"dynamics", 0}});
        const auto ons = RunMidi(*fx, Pluck(NoteHz(57), Ms(300), db, Ms(20))).OfKind(NodeMidiEvent::kNoteOn);
        ASSERT_EQ(ons.size(), 1u) << db;
        EXPECT_EQ(ons[0].event.data2, 100) << db;
    }
}

// ---- pitch bend ---------------------------------------------------------------------

struct BendCase {
    const char* name;
    double offsetSemitones; // from note 45
    // This is an index, not a number of semitones: 0 to 3 choose a range of 2, 12, 24 or 48. The
    // expected bend is offset / range × 8192, so 0.3 on choice 0 is 1228.8, rounded to 1229, and
    // on choice 1 it is 204.8, rounded to 205.
    double bendRange;       // "bendRange" choice
    int note;
    int bend;      // expected value
    // Two cents are 0.02 semitone, so the tolerance shrinks as the range grows: 0.02 / 2 × 8192 =
    // 82, 0.02 / 12 × 8192 = 14 and 0.02 / 48 × 8192 = 4, the last two rounded up.
    int tolerance; // two cents at the range
};

class PluckBend : public ::testing::TestWithParam<BendCase> {};

TEST_P(PluckBend, AnOffTunePluckSendsItsBendBeforeTheNote) {
    const BendCase k = GetParam();
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 1}, {"bendRange", k.bendRange}});
    const MidiRun run = RunMidi(*fx, Pluck(NoteHz(45.0 + k.offsetSemitones), Ms(400), -12.0, Ms(20)));
    ASSERT_GE(run.events.size(), 2u);
    // The bend of a fresh note comes first, at the note's offset.
    EXPECT_EQ(run.events[0].event.kind, NodeMidiEvent::kPitchBend);
    EXPECT_EQ(run.events[1].event.kind, NodeMidiEvent::kNoteOn);
    // Both events share one sample, so only their order in the list puts the bend first. In the
    // other order a synth would start the note at the wrong pitch and then jump.
    EXPECT_EQ(run.events[0].at, run.events[1].at);
    EXPECT_EQ(run.events[1].event.data1, k.note);
    EXPECT_NEAR(run.events[0].event.value, k.bend, k.tolerance);
    // Every later bend stays near the played pitch.
    for (const PlacedEvent& e : run.OfKind(NodeMidiEvent::kPitchBend)) EXPECT_NEAR(e.event.value, k.bend, k.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PluckBend,
    ::testing::Values(BendCase{"SharpOnTwo", 0.3, 0, 45, 1229, 82}, BendCase{"FlatOnTwo", -0.4, 0, 45, -1638, 82},
                      BendCase{"SharpOnTwelve", 0.3, 1, 45, 205, 14}, BendCase{"FlatOnFortyEight", -0.4, 3, 45, -68, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct BendValueCase {
    double range; // choice 0..3
    double semitones;
    int value;
};

class BendScaling : public ::testing::TestWithParam<BendValueCase> {};

// The value is signed, with 0 as the centre, and must stay within -8192..8191. A bend of +2 on the
// 2-semitone range comes to 8192, one too many, and is held at 8191; -2 fits exactly, and -3 is
// held at -8192.
TEST_P(BendScaling, RoundsAndLimitsToFourteenBits) {
    const BendValueCase k = GetParam();
    GuitarToMidiEffect fx;
    fx.SetParameter("bendRange", k.range);
    fx.Prepare(kRate, 256); // takes the range into use
    EXPECT_EQ(fx.PitchBendValue(k.semitones), k.value);
}

// The fractional cases fix the rounding: 1 / 12 × 8192 = 682.7 gives 683, and -0.5 / 24 × 8192 =
// -170.7 gives -171. Cutting off the fraction would give 682 and -170.
INSTANTIATE_TEST_SUITE_P(Values, BendScaling,
                         ::testing::Values(BendValueCase{0, 0.5, 2048}, BendValueCase{0, 1.0, 4096},
                                           BendValueCase{0, 2.0, 8191}, BendValueCase{0, -2.0, -8192},
                                           BendValueCase{0, -3.0, -8192}, BendValueCase{1, 1.0, 683},
                                           BendValueCase{2, -0.5, -171}, BendValueCase{3, 48.0, 8191}));

// ---- no spurious notes --------------------------------------------------------------

TEST(GuitarToMidi, NoiseAboveTheThresholdPlaysNoNote) {
    // Even the quietest amplitude, 0.01, is -40 dB and so over the default threshold of -50 dB.
    // Level alone therefore cannot keep the effect silent here; the noise has to be turned down
    // for having no pitch.
    for (const double amplitude : {0.01, 0.1, 0.5}) {
        auto fx = MakeEffect("guitar_to_midi");
        const MidiRun run = RunMidi(*fx, Noise(Ms(3000), amplitude));
        EXPECT_TRUE(run.OfKind(NodeMidiEvent::kNoteOn).empty()) << amplitude;
    }
}

TEST(GuitarToMidi, AFundamentalTwentyDecibelsUnderItsOctaveGivesOneSteadyNote) {
    // A held A2 whose second harmonic is ten times its fundamental, as a bridge pickup
    // gives: one note, no octave flapping, no pitch wandering a semitone away.
    const double f = NoteHz(45);
    Signal in(Ms(1500), 0.0f);
    for (std::size_t i = Ms(20); i < in.size(); ++i) {
        const double t = static_cast<double>(i - Ms(20)) / kRate;
        // The 1 ms ramp keeps the start from being a step, which would add a click of its own. The
        // decay leaves about 11 % at the end, so the second harmonic is still near -33 dB and the
        // note has no reason to end by level.
        const double env = std::min(1.0, t / 0.001) * std::exp(-1.5 * t);
        in[i] = static_cast<float>(env * (0.02 * std::sin(2 * std::numbers::pi * f * t) +
                                          0.2 * std::sin(2 * std::numbers::pi * 2 * f * t) +
                                          0.05 * std::sin(2 * std::numbers::pi * 3 * f * t)));
    }
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}});
    const MidiRun run = RunMidi(*fx, in);
    const auto ons = run.OfKind(NodeMidiEvent::kNoteOn);
    // In mode 0 a change of pitch is sent as a new note, so flapping between the octaves would
    // show up as further note-ons.
    ASSERT_EQ(ons.size(), 1u);
    // Either octave is accepted, 45 for the fundamental or 57 for the stronger second harmonic.
    // What the test holds fixed is that the choice does not change during the note.
    EXPECT_TRUE(ons[0].event.data1 == 45 || ons[0].event.data1 == 57) << int(ons[0].event.data1);
}

// ---- notes inside a note ------------------------------------------------------------

struct LegatoCase {
    const char* name;
    double mode;
    double stepSemitones;
    int ons;       // note-ons in all
    int newNote;   // note of the last note-on
    // Read only when mode is 1; the zeros in the mode 0 cases are placeholders.
    int finalBend; // last bend sent (bend mode)
};

class Legato : public ::testing::TestWithParam<LegatoCase> {};

TEST_P(Legato, SlidesBendOrChangeTheNoteInLegatoOrder) {
    const LegatoCase k = GetParam();
    auto fx = MakeEffect("guitar_to_midi", {{"mode", k.mode}});
    // A little hiss, as every pickup has, keeps the pick-attack detector's average
    // above the bare sine's, where the bend's own curve would read as a new attack.
    const Signal in = Add(SteppedSine(NoteHz(45), NoteHz(45 + k.stepSemitones), Ms(400), Ms(800), 0.2),
                          Noise(Ms(800), 0.001));
    const MidiRun run = RunMidi(*fx, in);
    const auto ons = run.OfKind(NodeMidiEvent::kNoteOn);
    ASSERT_EQ(static_cast<int>(ons.size()), k.ons) << run.Describe();
    EXPECT_EQ(ons.back().event.data1, k.newNote);
    // Two note-ons mean that the pitch left the first note, which is 45 in each case. Overlapping
    // the two notes is what lets a synth in legato mode glide without starting its envelope again.
    if (k.ons == 2) {
        // The new note starts, then the old one ends, at the same sample.
        std::size_t i = 0;
        while (!(run.events[i].event.kind == NodeMidiEvent::kNoteOn && run.events[i].event.data1 == k.newNote)) ++i;
        // The note-off is read from the entry after the note-on just found, so that entry must
        // exist first.
        ASSERT_LT(i + 1, run.events.size()) << run.Describe();
        EXPECT_EQ(run.events[i + 1].event.kind, NodeMidiEvent::kNoteOff);
        EXPECT_EQ(run.events[i + 1].event.data1, 45);
        EXPECT_EQ(run.events[i + 1].at, run.events[i].at);
    }
    if (k.mode == 1) {
        // One semitone on the default 2-semitone range is 4096. A fifth lies outside that range,
        // so it becomes note 52, and the bend returns to the centre, within two cents.
        EXPECT_NEAR(fx->GetParameter("currentBend"), k.finalBend, 82);
    }
}

// Half a semitone is not enough to leave note 45 in mode 0, while a whole one is. In mode 1 the
// whole semitone stays a bend, and only the step beyond the bend range starts a new note.
INSTANTIATE_TEST_SUITE_P(Modes, Legato,
                         ::testing::Values(LegatoCase{"NotesHalfSemitoneKeepsTheNote", 0, 0.5, 1, 45, 0},
                                           LegatoCase{"NotesSemitoneChangesTheNote", 0, 1.0, 2, 46, 0},
                                           LegatoCase{"BendSemitoneBendsFourThousand", 1, 1.0, 1, 45, 4096},
                                           LegatoCase{"BendFifthChangesTheNote", 1, 7.0, 2, 52, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- settings and resets ------------------------------------------------------------

TEST(GuitarToMidi, AChannelChangeMovesTheSoundingNoteAtTheStartOfTheNextBlock) {
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 1}}, 256);
    MidiRun run;
    const Signal in = Pluck(NoteHz(45.3), Ms(600), -12.0, Ms(10));
    // The cut falls at 15360 samples, a whole number of 256-sample blocks and 320 ms in. The note
    // is thus already sounding, and the tail opens on a block boundary, which is where the channel
    // change has to appear.
    const Signal head(in.begin(), in.begin() + 256 * 60), tail(in.begin() + 256 * 60, in.end());
    RunMidi(*fx, head, run);
    ASSERT_EQ(fx->GetParameter("currentNote"), 45.0);
    const std::size_t before = run.events.size();
    fx->SetParameter("channel", 2);
    // The last argument is the position of the tail's first sample, so that the events appended to
    // run keep counting from the start of the whole signal.
    RunMidi(*fx, tail, run, 256, false, 256 * 60);
    // Off and back to centre on the old channel, then the note again, with its bend.
    ASSERT_GE(run.events.size(), before + 4) << run.Describe();
    // These references point into run.events, so nothing may be appended to it while they are in
    // use.
    const PlacedEvent& off = run.events[before];
    const PlacedEvent& centre = run.events[before + 1];
    const PlacedEvent& bend = run.events[before + 2];
    const PlacedEvent& on = run.events[before + 3];
    EXPECT_EQ(off.event.kind, NodeMidiEvent::kNoteOff);
    EXPECT_EQ(off.event.channel, 0);
    EXPECT_EQ(off.event.data1, 45);
    EXPECT_EQ(centre.event.kind, NodeMidiEvent::kPitchBend);
    EXPECT_EQ(centre.event.channel, 0);
    // A pitch bend belongs to the channel and outlasts the note. Without this return to the
    // centre, whatever plays next on the old channel would be out of tune.
    EXPECT_EQ(centre.event.value, 0);
    EXPECT_EQ(bend.event.kind, NodeMidiEvent::kPitchBend);
    EXPECT_EQ(bend.event.channel, 1);
    EXPECT_NEAR(bend.event.value, 1229, 82);
    EXPECT_EQ(on.event.kind, NodeMidiEvent::kNoteOn);
    EXPECT_EQ(on.event.channel, 1);
    EXPECT_EQ(on.event.data1, 45);
    for (const PlacedEvent* e : {&off, &centre, &bend, &on}) EXPECT_EQ(e->at, 256 * 60) << run.Describe();
}

TEST(GuitarToMidi, AResetEndsTheHeldNoteInTheNextBlock) {
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}}, 256);
    MidiRun run;
    RunMidi(*fx, Pluck(NoteHz(50), Ms(300), -12.0, Ms(10)), run);
    ASSERT_EQ(fx->GetParameter("currentNote"), 50.0);
    // The reading falls to -1 at once, but the note-off has to wait for a block to carry it. The
    // single block of silence below must bring that one event and nothing else, or a synth would
    // hang on note 50.
    fx->Reset();
    EXPECT_EQ(fx->GetParameter("currentNote"), -1.0);
    const std::size_t before = run.events.size();
    RunMidi(*fx, Signal(256, 0.0f), run);
    ASSERT_EQ(run.events.size(), before + 1);
    EXPECT_EQ(run.events.back().event.kind, NodeMidiEvent::kNoteOff);
    EXPECT_EQ(run.events.back().event.data1, 50);
}

TEST(GuitarToMidi, TheLowestNoteChoiceOpensTheEightStringsLowFSharpAndEndsASoundingNote) {
    const double fSharp1 = NoteHz(30); // 46.2 Hz
    auto eight = MakeEffect("guitar_to_midi", {{"mode", 0}, {"lowestNote", 3}});
    const auto ons = RunMidi(*eight, Pluck(fSharp1, Ms(800), -12.0, Ms(20))).OfKind(NodeMidiEvent::kNoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].event.data1, 30);

    // Choice 0 starts at 78 Hz, well above the 46.2 Hz played. The effect may stay silent or
    // report a harmonic; the check only rules out note 30.
    auto standard = MakeEffect("guitar_to_midi", {{"mode", 0}, {"lowestNote", 0}});
    for (const PlacedEvent& e : RunMidi(*standard, Pluck(fSharp1, Ms(800), -12.0, Ms(20))).OfKind(NodeMidiEvent::kNoteOn))
        EXPECT_NE(e.event.data1, 30);

    // Switching it while a note sounds ends that note at the next block's start.
    MidiRun run;
    RunMidi(*eight, Pluck(NoteHz(45), Ms(300), -12.0, Ms(10)), run);
    ASSERT_EQ(eight->GetParameter("currentNote"), 45.0);
    eight->SetParameter("lowestNote", 0);
    const std::size_t before = run.events.size();
    // The position 1 << 20 lies far beyond the samples played before, so an event stamped with
    // exactly this value can only come from the first sample of this block.
    RunMidi(*eight, Signal(256, 0.0f), run, 256, false, 1 << 20);
    ASSERT_GT(run.events.size(), before);
    EXPECT_EQ(run.events[before].event.kind, NodeMidiEvent::kNoteOff);
    EXPECT_EQ(run.events[before].at, 1 << 20);
    // Reading the limit from the tracker itself shows that the new choice reached the pitch
    // detection and did not merely end the note.
    EXPECT_EQ(AsG2M(eight).Tracker().LowestFrequency(), 78.0);
}

TEST(GuitarToMidi, TransposeMovesTheNoteAndDropsOneOutsideMidi) {
    auto down = MakeEffect("guitar_to_midi", {{"mode", 0}, {"transpose", -24}});
    auto ons = RunMidi(*down, Pluck(NoteHz(40), Ms(400), -12.0, Ms(20))).OfKind(NodeMidiEvent::kNoteOn);
    ASSERT_EQ(ons.size(), 1u);
    // The shift is added to the detected number: 40 - 24 = 16 here, and 88 + 24 = 112 below.
    EXPECT_EQ(ons[0].event.data1, 16);
    auto up = MakeEffect("guitar_to_midi", {{"mode", 0}, {"transpose", 24}});
    ons = RunMidi(*up, Pluck(NoteHz(88), Ms(400), -12.0, Ms(20))).OfKind(NodeMidiEvent::kNoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].event.data1, 112);
}

// ---- block sizes and the audio path -------------------------------------------------

class BlockSizes : public ::testing::TestWithParam<int> {};

TEST_P(BlockSizes, EventsLandOnTheSameSamplesWhateverTheBlockAndPath) {
    // The fractional pitch of 47.2 in the default bend mode puts bends among the compared events.
    // The first string is damped at 500 ms, before the second starts at 600 ms, so a note-off is
    // compared as well.
    const Signal in = Add(Pluck(NoteHz(47.2), Ms(900), -10.0, Ms(30), Ms(500)), Pluck(NoteHz(54), Ms(900), -14.0, Ms(600)));
    auto reference = MakeEffect("guitar_to_midi", {}, 64);
    const MidiRun expected = RunMidi(*reference, in, 64);
    // Without this check two empty event lists would agree and the test would pass without having
    // compared anything.
    ASSERT_GE(expected.OfKind(NodeMidiEvent::kNoteOn).size(), 2u);
    for (const bool mono : {false, true}) {
        // Prepared for 128: longer host blocks are analysed in pieces.
        auto fx = MakeEffect("guitar_to_midi", {}, 128);
        const MidiRun got = RunMidi(*fx, in, GetParam(), mono);
        ASSERT_EQ(got.events.size(), expected.events.size()) << mono;
        for (std::size_t i = 0; i < got.events.size(); ++i) {
            // Positions must match exactly, not nearly. That holds only if the analysis steps are
            // counted in samples of the signal and not from the start of each block, since 100 and
            // 1500 do not line up with the reference's 64.
            EXPECT_EQ(got.events[i].at, expected.events[i].at) << i;
            EXPECT_EQ(got.events[i].event.kind, expected.events[i].event.kind) << i;
            EXPECT_EQ(got.events[i].event.data1, expected.events[i].event.data1) << i;
            EXPECT_EQ(got.events[i].event.value, expected.events[i].event.value) << i;
        }
        // With "thru" left at its default the guitar must come out bit for bit, so the comparison
        // allows no tolerance.
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got.left[i], in[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, ::testing::Values(32, 100, 128, 512, 1500));

TEST(GuitarToMidi, ThruOffFadesTheGuitarOverFiveMillisecondsWhileMidiGoesOn) {
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}}, 256);
    const Signal in = Pluck(NoteHz(57), Ms(500), -12.0, Ms(10));
    MidiRun run;
    const Signal head(in.begin(), in.begin() + 2560), tail(in.begin() + 2560, in.end());
    RunMidi(*fx, head, run);
    fx->SetParameter("thru", 0);
    RunMidi(*fx, tail, run);
    for (std::size_t i = 0; i < 2560; ++i) ASSERT_EQ(run.left[i], in[i]);
    for (std::size_t k = 0; k < 240; ++k) {
        // The ramp already moves on its first sample: k = 0 gives 239/240 and k = 239 gives
        // exactly 0. From sample 2800 on the output must therefore be a true zero, not just a
        // small value.
        const float g = 1.0f - static_cast<float>(k + 1) / 240.0f;
        ASSERT_NEAR(run.left[2560 + k], in[2560 + k] * g, 1e-6f) << k;
    }
    for (std::size_t i = 2560 + 240; i < in.size(); ++i) ASSERT_EQ(run.left[i], 0.0f);
    EXPECT_EQ(run.OfKind(NodeMidiEvent::kNoteOn).size(), 1u);

    // When "thru" is off from the beginning there is nothing to fade from, so even the first
    // sample must be silent. The note-on still comes, as the tracker listens to the input and not
    // to the muted output.
    auto muted = MakeEffect("guitar_to_midi", {{"mode", 0}, {"thru", 0}});
    const MidiRun silent = RunMidi(*muted, in);
    for (float v : silent.left) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(silent.OfKind(NodeMidiEvent::kNoteOn).size(), 1u);
}

TEST(GuitarToMidi, ReadBackAndTableLookups) {
    GuitarToMidiEffect fx;
    EXPECT_EQ(fx.GetParameter("mode"), 1.0);
    EXPECT_EQ(fx.GetParameter("lowestNote"), 1.0);
    EXPECT_EQ(fx.GetParameter("currentNote"), -1.0);
    EXPECT_EQ(fx.GetParameter("nope"), 0.0);
    EXPECT_EQ(GuitarToMidiEffect::ParameterIndex("thru"), 7u);
    // 8 is the answer for a name that is not in the table, one past the index of "thru"; a caller
    // must test for it before using it as an index.
    EXPECT_EQ(GuitarToMidiEffect::ParameterIndex("bogus"), 8u);
    fx.SetParameter("channel", 40);
    EXPECT_EQ(fx.GetParameter("channel"), 16.0);
    fx.SetParameter("channel", std::nan(""));
    // NaN leaves the channel at the 16 that the limit on 40 has just set.
    EXPECT_EQ(fx.GetParameter("channel"), 16.0);
    fx.SetParameter("transpose", 3.6);
    EXPECT_EQ(fx.GetParameter("transpose"), 4.0);
    EXPECT_EQ(GuitarToMidiEffect::LowestNoteFrequency(3), 45.0);
    // Indices outside 0..3 are held at the nearest end, so 9 reads as choice 3 and -2 as choice 0.
    EXPECT_EQ(GuitarToMidiEffect::LowestNoteFrequency(9), 45.0);
    EXPECT_EQ(GuitarToMidiEffect::LowestNoteFrequency(-2), 78.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// How long after a legato move of `semitones` the new note starts, in samples.
std::int64_t ChangeDelay(double semitones) {
    auto fx = MakeEffect("guitar_to_midi", {{"mode", 0}});
    const std::size_t at = 19200;
    const Signal in = Add(SteppedSine(NoteHz(45), NoteHz(45 + semitones), at, 38400, 0.2), Noise(38400, 0.001));
    const MidiRun run = RunMidi(*fx, in);
    const auto ons = run.OfKind(NodeMidiEvent::kNoteOn);
    // Anything but two note-ons means the move was missed or split, and there is no delay to
    // measure. The -1 then fails the caller's checks for a value above 0.
    if (ons.size() != 2) return -1;
    return ons[1].at - static_cast<std::int64_t>(at);
}

// One octave-wrong estimate must never become a note: an octave move is taken on its
// third result in a row, two 5 ms hops after a fifth would be.
TEST(GuitarToMidi, AnOctaveMoveWaitsTwoMoreResultsThanAFifth) {
    const std::int64_t fifth = ChangeDelay(7.0), octave = ChangeDelay(12.0), twelfth = ChangeDelay(19.0);
    ASSERT_GT(fifth, 0);
    ASSERT_GT(octave, 0);
    ASSERT_GT(twelfth, 0);
    // Two hops of 240 samples make 480. The margin of 60 is a quarter of a hop, so a wait that is
    // one hop too short or too long fails.
    EXPECT_NEAR(static_cast<double>(octave - fifth), 480.0, 60.0);
    // Nineteen semitones are an octave and a fifth, close to the third harmonic. Expecting no
    // difference here shows that the longer wait is not simply applied to every wide leap.
    EXPECT_NEAR(static_cast<double>(twelfth - fifth), 0.0, 60.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
