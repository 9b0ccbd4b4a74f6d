// The harmonizer: the note tracker following plucked notes, voices on diatonic
// intervals of the key and scale, key changes, fixed intervals, pan, high cut, the
// clean-tracking mute on a new attack, read-back and the factory presets.

#include "effects/fx/pitch/HarmonizerEffect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/ParameterTable.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
// One block is 1.33 ms at this rate, which is the resolution of everything the tests observe
// between blocks.
constexpr int kBlock = 64;

// Equal temperament with note 69 at 440 Hz, so note 57 is 220 Hz.
double MidiHz(int note) { return 440.0 * std::exp2((note - 69) / 12.0); }

// Parameters are set before Prepare, so the effect is prepared with the test's settings already in
// place. Anything not listed keeps its default, and several tests depend on those defaults.
std::unique_ptr<HarmonizerEffect> MakeHarmonizer(std::initializer_list<std::pair<const char*, double>> values) {
    auto fx = std::make_unique<HarmonizerEffect>();
    for (const auto& [id, v] : values) fx->SetParameter(id, v);
    fx->Prepare(kRate, kBlock);
    return fx;
}

// Runs `x` through the effect block by block under the allocation guard, calling
// `each` after every block with the index of the next sample.
template <typename F>
std::pair<Signal, Signal> RunWatching(HarmonizerEffect& fx, const Signal& x, F each) {
    Signal l(x.size()), r(x.size());
    for (std::size_t k = 0; k < x.size(); k += kBlock) {
        // The last block is shorter when the signal is not a multiple of kBlock.
        const int n = static_cast<int>(std::min<std::size_t>(kBlock, x.size() - k));
        // Both channels read the same samples, so the input is pure mid with no side content.
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {l.data() + k, r.data() + k};
        {
            // The guard's scope ends before the callback runs, because callbacks may allocate, as
            // the one that collects muted positions does.
            AllocationGuard guard;
            fx.Process(ins, outs, n);
        }
        each(k + static_cast<std::size_t>(n));
    }
    return {std::move(l), std::move(r)};
}

// A played melody: each note a pluck of `length` samples.
Signal Melody(const std::vector<int>& notes, std::size_t length) {
    Signal s;
    for (const int note : notes) {
        const Signal p = Pluck(MidiHz(note), length, kRate, 0, 0.5f);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// key counts semitones up from C, scale is 0 for major and 1 for minor, interval counts scale
// steps and played is a MIDI note. shift is the expected result in semitones: E (64) two steps up
// in C major passes F and lands on G (67), so 3.
struct ScaleCase {
    const char* name;
    int key, scale, interval, played, shift;
};
class HarmonyOnAScale : public ::testing::TestWithParam<ScaleCase> {};

// Checks the chain link by link: the note found, the shift chosen from it, the shift read back as
// a parameter, and finally the pitch heard. A failure then shows which link broke.
TEST_P(HarmonyOnAScale, TrackerFindsThePlayedNoteAndTheVoiceSoundsTheIntervalInTheScale) {
    const ScaleCase c = GetParam();
    auto fx = MakeHarmonizer({{"key", c.key}, {"scale", c.scale}, {"voice1Interval", c.interval}, {"dry", 0}});
    // -1 stands for no note, and it must be readable before any audio has been processed.
    EXPECT_EQ(fx->GetParameter("note"), -1.0) << "nothing played yet";
    const Signal x = Pluck(MidiHz(c.played), 24000, kRate, 2000, 0.5f);
    const auto [l, r] = RunWatching(*fx, x, [](std::size_t) {});
    EXPECT_EQ(fx->HeldNote(), c.played);
    EXPECT_EQ(fx->TargetShift(0), c.shift);
    EXPECT_NEAR(fx->GetParameter("voice1Shift"), c.shift, 1e-6);
    // The harmony alone (dry 0) is at the interval.
    EXPECT_NEAR(Cents(TrackerHz(l, 8000, 24000, kRate), MidiHz(c.played + c.shift)), 0.0, 15.0);
}

// The same interval has to give different shifts: a third is 3 above E but 4 above F in C major,
// and E gets 4 once the key is E major. Downward, five steps from G (67) go F, E, D, C, B (59),
// hence -8. The case names become test names, which gtest limits to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HarmonyOnAScale,
    ::testing::Values(ScaleCase{"CMajorThirdAboveE", 0, 0, 2, 64, 3}, ScaleCase{"CMajorThirdAboveF", 0, 0, 2, 65, 4},
                      ScaleCase{"CMajorThirdAboveB", 0, 0, 2, 59, 3}, ScaleCase{"EMajorThirdAboveE", 4, 0, 2, 64, 4},
                      ScaleCase{"CMajorSixthBelowG", 0, 0, -5, 67, -8}, ScaleCase{"AMinorFifthAboveA", 9, 1, 4, 57, 7},
                      ScaleCase{"CMajorOctaveDownFromC", 0, 0, -7, 60, -12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Harmonizer, TrackerFollowsAPlayedMelodyAndTheHarmonyFollowsIt) {
    // C major, a third above: each note's harmony as the scale gives it.
    const std::vector<int> notes = {64, 67, 69, 72, 71, 65};
    // E to G, G to B, A to C, C to E, B to D and F to A.
    const std::vector<int> shifts = {3, 4, 3, 4, 3, 4};
    constexpr std::size_t kLength = 14400; // 300 ms a note
    // Key, scale and interval are left at their defaults, which must therefore be C major and a
    // third up on voice 1.
    auto fx = MakeHarmonizer({{"dry", 0}});
    const Signal x = Melody(notes, kLength);
    // Filled with -1, so a note whose state was never sampled fails the comparison.
    std::vector<int> heard(notes.size(), -1);
    std::vector<double> shiftAt(notes.size(), 0.0);
    const auto [l, r] = RunWatching(*fx, x, [&](std::size_t end) {
        // Read each note's state near its end.
        const std::size_t i = (end - 1) / kLength;
        // Exactly one block per note qualifies. A note is 225 blocks, and of the block ends only
        // 14272 falls within 14272 to 14335, which is 128 samples before the next pluck.
        if (end % kLength >= kLength - 2 * kBlock && end % kLength < kLength - kBlock) {
            heard[i] = fx->HeldNote();
            shiftAt[i] = fx->TargetShift(0);
        }
    });
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(heard[i], notes[i]) << "note " << i;
        EXPECT_EQ(shiftAt[i], shifts[i]) << "note " << i;
        // Leaves out the first 125 ms of each note, where the harmony may still be settling, and
        // the last 12.5 ms before the next one.
        const std::size_t b = i * kLength + 6000, e = (i + 1) * kLength - 600;
        EXPECT_NEAR(Cents(TrackerHz(l, b, e, kRate), MidiHz(notes[i] + shifts[i])), 0.0, 20.0) << "note " << i;
    }
}

TEST(Harmonizer, AKeyChangeRetunesTheHeldHarmony) {
    auto fx = MakeHarmonizer({{"dry", 0}});
    const Signal x = Pluck(MidiHz(64), 48000, kRate, 1000, 0.5f);
    // The pluck is cut at a block boundary, so the key can change while the same note rings on.
    // The effect keeps its state between the two runs, and the second part contains no new attack.
    Signal first(x.begin(), x.begin() + 16000), rest(x.begin() + 16000, x.end());
    RunWatching(*fx, first, [](std::size_t) {});
    ASSERT_EQ(fx->HeldNote(), 64);
    EXPECT_EQ(fx->TargetShift(0), 3) << "G above E in C major";
    fx->SetParameter("key", 4); // E major: G# above E
    const auto [l, r] = RunWatching(*fx, rest, [](std::size_t) {});
    EXPECT_EQ(fx->HeldNote(), 64);
    EXPECT_EQ(fx->TargetShift(0), 4);
    // 68 is the held 64 plus the new shift of 4, measured from 167 ms after the change.
    EXPECT_NEAR(Cents(TrackerHz(l, 8000, rest.size(), kRate), MidiHz(68)), 0.0, 15.0);
    // A key in which the held note is not a scale note re-snaps it.
    fx->SetParameter("key", 6); // F# major has neither E nor F natural
    // Four silent blocks are enough: the held note must move because of the key alone, with
    // nothing newly played. The scale notes around 64 are 63 and 65, one semitone away on either
    // side, so this also fixes which way a tie goes.
    RunWatching(*fx, Signal(256, 0.0f), [](std::size_t) {});
    EXPECT_EQ(fx->HeldNote(), 63) << "E in F# major snaps to the nearest scale note (D#, the lower on the tie)";
}

TEST(Harmonizer, ScaleModeStaysSilentUntilANoteIsKnown) {
    // A loud rumble below the lowest note gives no note, so no harmony.
    auto fx = MakeHarmonizer({{"dry", 0}});
    const Signal x = Sine(25.0, 9600, kRate, 0.5f);
    const auto [l, r] = RunWatching(*fx, x, [](std::size_t) {});
    EXPECT_EQ(fx->HeldNote(), -1);
    // Compared with exactly zero: with dry at 0 and no note held, not even a trace of the input
    // may come through.
    EXPECT_EQ(Rms(l, 0, l.size()), 0.0);
    // Switches the same instance over and feeds it the same tone, so the earlier silence is shown
    // to come from the mode and not from the signal.
    fx->SetParameter("mode", 1);
    const auto [fl, fr] = RunWatching(*fx, x, [](std::size_t) {});
    EXPECT_GT(Rms(fl, 4800, fl.size()), 0.1) << "the same tone in Fixed mode sounds";
}

TEST(Harmonizer, FixedModeSoundsAnOctaveBelowAtOnceWithoutTracking) {
    // Voice 3 plays alone and its semitones are not set, so the 165 Hz expected below relies on
    // its default of an octave down.
    auto fx = MakeHarmonizer({{"mode", 1}, {"voice1On", 0}, {"voice3On", 1}, {"dry", 0}});
    const Signal x = Sine(330.0, 24000, kRate, 0.4f);
    const auto [l, r] = RunWatching(*fx, x, [](std::size_t) {});
    EXPECT_EQ(fx->HeldNote(), -1) << "the tracker does not run";
    EXPECT_GT(Rms(l, 0, 2400), 0.05) << "sounds within the first 50 ms";
    EXPECT_NEAR(Cents(TrackerHz(l, 4000, 24000, kRate), 165.0), 0.0, 8.0);
    // A second, independent pitch measure, so that a mistake of the tracker-based one cannot hide
    // a wrong pitch. Eight cents at 165 Hz is about 0.8 Hz.
    EXPECT_NEAR(Cents(ZeroCrossingHz(l, 4000, 24000, kRate), 165.0), 0.0, 8.0);
}

TEST(Harmonizer, EveryVoiceSpliceEndsItsCrossfadeInsideItsTravel) {
    // Four voices on the 40 ms splice window, each at its own interval; a splice comes
    // at most every few hundred samples, so one look per block sees each of them.
    auto fx = MakeHarmonizer({{"mode", 1}, {"voice1Semitones", -12}, {"voice2On", 1}, {"voice2Semitones", 7},
                              {"voice3On", 1}, {"voice3Semitones", 12}, {"voice4On", 1}, {"voice4Semitones", -5}});
    const Signal x = Pluck(147.0, 96000, kRate, 0, 0.6f);
    // The splice count last seen for each voice; a change marks a new splice.
    std::vector<std::uint64_t> counts(HarmonizerEffect::kVoices, 0);
    std::vector<int> splices(HarmonizerEffect::kVoices, 0);
    RunWatching(*fx, x, [&](std::size_t) {
        for (int v = 0; v < HarmonizerEffect::kVoices; ++v) {
            const SplicePitchShifter& s = fx->Voice(v).shifter;
            // Details are kept for the latest splice only, so each one has to be examined in the
            // block where the count moves.
            if (s.SpliceCount() == counts[static_cast<std::size_t>(v)]) continue;
            counts[static_cast<std::size_t>(v)] = s.SpliceCount();
            ++splices[static_cast<std::size_t>(v)];
            // The crossfade may last as long as the larger of the travel and the span, with one
            // sample of slack for rounding.
            EXPECT_LE(s.LastSpliceLength(), std::max(s.LastSpliceTravel(), s.Span()) + 1.0) << "voice " << v + 1;
        }
    });
    // Without a minimum number of splices the check above could pass by never having run.
    for (int v = 0; v < HarmonizerEffect::kVoices; ++v) EXPECT_GT(splices[static_cast<std::size_t>(v)], 10) << v + 1;
}

TEST(Harmonizer, PanFullyLeftSendsTheMidAtRootTwoAndNoSide) {
    // A shift of 0 semitones leaves the tone as it is, so the levels show the pan law alone.
    auto fx = MakeHarmonizer({{"mode", 1}, {"voice1Semitones", 0}, {"voice1Pan", -1}, {"dry", 0}});
    const Signal x = Sine(220.0, 24000, kRate, 0.4f);
    const auto [l, r] = RunWatching(*fx, x, [](std::size_t) {});
    // The pan keeps the total power: at full left the gains are root two and 0, whose squares add
    // up to 2, the same as 1 and 1 at the centre.
    EXPECT_NEAR(Rms(l, 9600, 24000), std::sqrt(2.0) * Rms(x, 9600, 24000), 0.1 * Rms(x, 9600, 24000));
    EXPECT_LT(Rms(r, 9600, 24000), 1e-4);
}

struct CutCase {
    const char* name;
    double highCut, hz, gain; // expected output over input level
};
class HarmonyHighCut : public ::testing::TestWithParam<CutCase> {};
// The voice is unshifted, so the test tone reaches the filter at its own frequency and the output
// level over the input level is the filter's gain there.
TEST_P(HarmonyHighCut, FiltersOnlyTheHarmony) {
    const CutCase c = GetParam();
    auto fx = MakeHarmonizer({{"mode", 1}, {"voice1Semitones", 0}, {"dry", 0}, {"highCut", c.highCut}});
    const Signal x = Sine(c.hz, 24000, kRate, 0.3f);
    const auto [l, r] = RunWatching(*fx, x, [](std::size_t) {});
    EXPECT_NEAR(Rms(l, 9600, 24000) / Rms(x, 9600, 24000), c.gain, 0.08);
}
// The expected gains are those of a second-order low-pass: 0.707 at the corner, and (1000 /
// 4000)^2 = 1/16 two octaves up. A first-order filter would give about 0.24 there, outside the
// tolerance of 0.08.
INSTANTIATE_TEST_SUITE_P(Cases, HarmonyHighCut,
                         ::testing::Values(CutCase{"OpenPassesFourKilohertz", 20000, 4000, 1.0},
                                           CutCase{"AtTheCornerHalfPower", 1000, 1000, 1.0 / std::sqrt(2.0)},
                                           CutCase{"TwoOctavesAboveTheCorner", 1000, 4000, 1.0 / 16.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Harmonizer, CleanTrackingMutesOnANewAttackAndRestartsWithTheNote) {
    // tracking is left at its default, which has to be the clean mode; the next test sets it to 1
    // for the other one.
    auto fx = MakeHarmonizer({{"dry", 0}});
    // The sample at which the second note starts, 400 ms in, not a length of one second.
    constexpr std::size_t kSecond = 19200;
    Signal x = Pluck(MidiHz(64), kSecond, kRate, 0, 0.5f);
    const Signal next = Pluck(MidiHz(67), 19200, kRate, 0, 0.6f);
    x.insert(x.end(), next.begin(), next.end());
    std::vector<int> mutedAt;
    const auto [l, r] = RunWatching(*fx, x, [&](std::size_t end) {
        if (fx->Muted()) mutedAt.push_back(static_cast<int>(end));
    });
    ASSERT_FALSE(mutedAt.empty()) << "the second attack mutes the voices";
    // The first mute may not come earlier, so this also shows that the first pluck, starting from
    // silence, mutes nothing.
    EXPECT_GE(mutedAt.front(), static_cast<int>(kSecond));
    // The attack has to be noticed within 50 ms.
    EXPECT_LT(mutedAt.front(), static_cast<int>(kSecond) + 2400);
    const std::size_t muteStart = static_cast<std::size_t>(mutedAt.front());
    // Within 2 ms of the mute (plus a block) the harmony is gone.
    EXPECT_LT(Rms(l, muteStart + 96 + kBlock, muteStart + 96 + 2 * kBlock), 1e-3);
    EXPECT_EQ(fx->HeldNote(), 67);
    // 71 is the new note 67 plus a major third, measured from 125 ms after its attack, so the
    // voices have come back by then.
    EXPECT_NEAR(Cents(TrackerHz(l, kSecond + 6000, x.size(), kRate), MidiHz(71)), 0.0, 15.0) << "B above G";
}

TEST(Harmonizer, FastTrackingKeepsTheHarmonyThroughANewAttack) {
    auto fx = MakeHarmonizer({{"dry", 0}, {"tracking", 1}});
    Signal x = Pluck(MidiHz(64), 19200, kRate, 0, 0.5f);
    const Signal next = Pluck(MidiHz(67), 19200, kRate, 0, 0.6f);
    x.insert(x.end(), next.begin(), next.end());
    bool muted = false;
    // Collected over all blocks, since a mute that came and went would not show in the state at
    // the end.
    RunWatching(*fx, x, [&](std::size_t) { muted = muted || fx->Muted(); });
    EXPECT_FALSE(muted);
    EXPECT_EQ(fx->HeldNote(), 67);
}

TEST(Harmonizer, AMissingRightInputIsTheLeftChannel) {
    // Two instances with equal settings, because each one carries its own state from block to
    // block. The pan moves a voice off centre, so an error in either channel can show.
    auto missing = MakeHarmonizer({{"mode", 1}, {"voice1Pan", 0.5}, {"voice2On", 1}});
    auto copied = MakeHarmonizer({{"mode", 1}, {"voice1Pan", 0.5}, {"voice2On", 1}});
    const Signal x = Pluck(147.0, 9600, kRate);
    Signal l(x.size()), r(x.size()), l2(x.size()), r2(x.size());
    for (std::size_t k = 0; k < x.size(); k += kBlock) {
        const float* ins[2] = {x.data() + k, nullptr};
        const float* both[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {l.data() + k, r.data() + k};
        float* outs2[2] = {l2.data() + k, r2.data() + k};
        // Covers both Process calls, so the path with the null channel is held to the
        // no-allocation rule too.
        AllocationGuard guard;
        missing->Process(ins, outs, kBlock);
        copied->Process(both, outs2, kBlock);
    }
    // Two silent outputs would also be equal, so the right channel must first be shown to carry
    // sound.
    EXPECT_GT(Rms(r, 2400, x.size()), 0.01);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Exact equality: the null channel has to take the very same arithmetic path as a copy of
        // the left.
        ASSERT_EQ(l[i], l2[i]) << i;
        ASSERT_EQ(r[i], r2[i]) << i;
    }
}

TEST(Harmonizer, ReadBackOfStateAndUnknownIds) {
    // Never prepared: parameters must be readable and writable on a fresh instance.
    HarmonizerEffect fx;
    EXPECT_EQ(fx.GetParameter("note"), -1.0);
    // There is no fifth voice, so this id is unknown and reads as 0, like any other unknown name.
    EXPECT_EQ(fx.GetParameter("voice5Shift"), 0.0);
    EXPECT_EQ(fx.GetParameter("nothing"), 0.0);
    fx.SetParameter("voice2Level", 20.0);
    // Values beyond the range are clamped, here from 20 to the upper limit of 6.
    EXPECT_EQ(fx.GetParameter("voice2Level"), 6.0);
    fx.SetParameter("voice2Interval", 3.4);
    // Intervals are whole steps, so 3.4 is stored as 3.
    EXPECT_EQ(fx.GetParameter("voice2Interval"), 3.0);
    fx.SetParameter("voice2Interval", std::nan(""));
    // A NaN is ignored and the previous value stays.
    EXPECT_EQ(fx.GetParameter("voice2Interval"), 3.0);
    EXPECT_EQ(fx.GetGroup(), "pitch");
}

TEST(Harmonizer, FactoryPresetsKeepThePlayersKeyAndLowestNote) {
    const auto parameters = CollectParameterDescriptors(HarmonizerEffect::ParameterTable());
    ASSERT_EQ(parameters.size(), HarmonizerEffect::kRows);
    const auto presets = HarmonizerEffect::FactoryPresets(parameters);
    ASSERT_EQ(presets.size(), 9u);
    EXPECT_EQ(presets[0].id, "third-up");
    EXPECT_TRUE(presets[0].isDefault);
    for (const FactoryPreset& p : presets) {
        EXPECT_EQ(p.parameters.count("key"), 0u) << p.id;
        EXPECT_EQ(p.parameters.count("lowestNote"), 0u) << p.id;
        // With the two player settings left out, the count shows that a preset sets every other
        // row, so loading one leaves nothing behind from the sound before it.
        EXPECT_EQ(p.parameters.size(), HarmonizerEffect::kRows - 2) << p.id;
    }
    // Presets are looked up by position here, so inserting or reordering them means updating these
    // indices.
    EXPECT_EQ(presets[5].id, "choir");
    EXPECT_EQ(presets[5].parameters.at("voice4Interval"), 7.0);
    EXPECT_EQ(presets[5].parameters.at("highCut"), 7000.0);
    EXPECT_EQ(presets[8].parameters.at("voice2Detune"), -7.0);
}

TEST(Harmonizer, CommonEffectRulesWithFourVoices) {
    // First in scale mode, with all four voices sounding plus humanize and glide. The factory
    // builds a new instance at each call, so no state passes from one to the next.
    ExpectCommonEffectRules([] { return std::make_unique<HarmonizerEffect>(); },
                            CollectParameterDescriptors(HarmonizerEffect::ParameterTable()),
                            {{"voice2On", 1}, {"voice3On", 1}, {"voice4On", 1}, {"humanize", 0.8}, {"glide", 40}});
    // Then in Fixed mode, with the voice delay, detune and high cut that the first set leaves at
    // their defaults.
    ExpectCommonEffectRules([] { return std::make_unique<HarmonizerEffect>(); },
                            CollectParameterDescriptors(HarmonizerEffect::ParameterTable()),
                            {{"mode", 1}, {"voice1Delay", 80}, {"voice1Detune", 30}, {"highCut", 3000}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
