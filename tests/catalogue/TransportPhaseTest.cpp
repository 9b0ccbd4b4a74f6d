// Every effect with a free-running modulator, at the effect: while the host's transport
// rolls, its modulators take their phases from the position (the phase at position 0 plus
// rate × position) at a start and at a jump, so a bounce plays the same however long the
// host ran before it; stopped, or without a position, they run free as they always did.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/HostTransport.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr std::int64_t kStart = 90000;   // where the take starts on the timeline (past every warm-up)
constexpr std::size_t kTake = 14400;    // 0.3 s of noise from there
constexpr std::int64_t kShortStart = 3001; // a start inside the first second

struct ModulatorCase {
    const char* name;
    const char* type;
    std::vector<std::pair<std::string, double>> settings;
    // Largest difference allowed between a start at a position and a run from position 0
    // (the running phase's own rounding over the run), and the samples the comparison
    // skips after the start (a voice that fades in afresh).
    // Negative: not compared (what is left of the modulator cannot be played forward).
    double fromZeroTolerance = 1e-4;
    // False: the effect's control steps fall at each block's start, with or without a
    // transport, so no take of it is the same in other block sizes.
    bool blockSizeInvariant = true;
};

void PrintTo(const ModulatorCase& c, std::ostream* os) { *os << c.name; }

using Stereo = std::pair<std::vector<float>, std::vector<float>>;

HostTransport Rolling(std::int64_t position) { return HostTransport{true, true, position}; }
HostTransport Stopped(std::int64_t position) { return HostTransport{false, true, position}; }
// Stopped, with the engine's clock at `position`.
HostTransport Clocked(std::int64_t position) {
    HostTransport t;
    t.hasClock = true;
    t.clockPosition = position;
    return t;
}

// One stretch of a run: `samples` of input (silence when `noise` is false) with the
// transport `at` gives for each block's first sample (none: SetTransport is not called).
struct Stretch {
    std::size_t samples;
    bool noise;
    std::function<HostTransport(std::size_t)> at;
};

Stretch Silence(std::size_t samples, std::function<HostTransport(std::size_t)> at = {}) {
    return {samples, false, std::move(at)};
}

class ModulatorTransport : public ::testing::TestWithParam<ModulatorCase> {
protected:
    static void SetUpTestSuite() { RegisterAllEffects(); }

    std::unique_ptr<EffectProcessor> Make() const {
        const ModulatorCase& c = GetParam();
        std::unique_ptr<EffectProcessor> fx = EffectRegistry::Instance().Create(c.type);
        if (fx == nullptr) return nullptr;
        for (const auto& [key, value] : c.settings) fx->SetParameter(key, value);
        fx->Prepare(kRate, kBlock);
        return fx;
    }

    // The stretches in order through a fresh effect in blocks of `block`; the output of
    // the last stretch. Every block runs under the allocation guard.
    Stereo Run(const std::vector<Stretch>& stretches, int block = kBlock) const {
        std::unique_ptr<EffectProcessor> fx = Make();
        Stereo out;
        if (fx == nullptr) return out;
        const std::vector<float> left = test::ConformanceNoise(kTake, 7u);
        const std::vector<float> right = test::ConformanceNoise(kTake, 11u);
        std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL.size()), outL(inL.size()), outR(inL.size());
        for (std::size_t s = 0; s < stretches.size(); ++s) {
            const Stretch& stretch = stretches[s];
            const bool last = s + 1 == stretches.size();
            for (std::size_t done = 0; done < stretch.samples;) {
                const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), stretch.samples - done));
                for (int i = 0; i < n; ++i) {
                    const std::size_t k = (done + static_cast<std::size_t>(i)) % kTake;
                    inL[static_cast<std::size_t>(i)] = stretch.noise ? left[k] : 0.0f;
                    inR[static_cast<std::size_t>(i)] = stretch.noise ? right[k] : 0.0f;
                }
                const float* ins[2] = {inL.data(), inR.data()};
                float* outs[2] = {outL.data(), outR.data()};
                {
                    test::AllocationGuard guard;
                    if (stretch.at) fx->SetTransport(stretch.at(done));
                    fx->Process(ins, outs, n);
                }
                if (last) {
                    out.first.insert(out.first.end(), outL.begin(), outL.begin() + n);
                    out.second.insert(out.second.end(), outR.begin(), outR.begin() + n);
                }
                done += static_cast<std::size_t>(n);
            }
        }
        return out;
    }

    // The take from `start` after `wait` samples of silence with the transport stopped.
    Stereo TakeAfterStoppedSilence(std::int64_t start, std::size_t wait) const {
        return Take(start, {Silence(wait, [](std::size_t done) { return Stopped(5000 + static_cast<std::int64_t>(done)); })});
    }

    // The take with the transport rolling from `start`, after `before`.
    Stereo Take(std::int64_t start, std::vector<Stretch> before = {}, int block = kBlock) const {
        before.push_back({kTake, true, [start](std::size_t done) { return Rolling(start + static_cast<std::int64_t>(done)); }});
        return Run(before, block);
    }
};

double Largest(const Stereo& a, const Stereo& b, std::size_t from = 0) {
    if (a.first.size() != b.first.size() || a.first.size() != kTake) return 1e9;
    double worst = 0.0;
    for (std::size_t i = from; i < a.first.size(); ++i)
        worst = std::max({worst, static_cast<double>(std::abs(a.first[i] - b.first[i])),
                          static_cast<double>(std::abs(a.second[i] - b.second[i]))});
    return worst;
}

double Rms(const Stereo& a) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.first.size(); ++i) sum += a.first[i] * a.first[i] + a.second[i] * a.second[i];
    return a.first.empty() ? 0.0 : std::sqrt(sum / (2.0 * static_cast<double>(a.first.size())));
}

// The modulator is there to be heard: left to run free, the take after two different
// lengths of silence differs (else every check below would hold for nothing).
TEST_P(ModulatorTransport, RunningFreeTheTakeDependsOnTheSilenceBeforeIt) {
    ASSERT_NE(Make(), nullptr) << "no effect of type " << GetParam().type;
    const Stereo shortWait = Run({Silence(7 * kBlock + 333), {kTake, true, {}}});
    const Stereo longWait = Run({Silence(48000), {kTake, true, {}}});
    EXPECT_GT(Rms(shortWait), 1e-3) << "the effect plays the take";
    EXPECT_GT(Largest(shortWait, longWait), 1e-3) << "the modulator moves the sound while it runs free";
}

// A start at a position plays what a run from position 0 plays there: the modulators
// stand where that run left them. (Both runs heard silence for a while first, so what
// else of the effect moves in silence, a compander's gain, has settled alike.)
TEST_P(ModulatorTransport, AStartTakesThePhaseARunFromZeroReaches) {
    const ModulatorCase& c = GetParam();
    for (const std::int64_t start : {kShortStart, kStart}) {
        SCOPED_TRACE(start);
        const Stereo fromZero = Take(start, {Silence(static_cast<std::size_t>(start), [](std::size_t done) {
                                         return Rolling(static_cast<std::int64_t>(done));
                                     })});
        const Stereo started = TakeAfterStoppedSilence(start, 48000);
        EXPECT_GT(Rms(started), 1e-3);
        if (c.fromZeroTolerance >= 0.0) {
            EXPECT_LE(Largest(fromZero, started), c.fromZeroTolerance);
        }
    }
}

// However long the host ran with its transport stopped before the start, the take is the
// same, sample for sample.
TEST_P(ModulatorTransport, AStartPlaysTheSameAfterAnyStoppedPreRoll) {
    EXPECT_EQ(Largest(TakeAfterStoppedSilence(kStart, 7 * kBlock + 333), TakeAfterStoppedSilence(kStart, 48000)), 0.0);
}

// A locate while rolling (forward, or back as a loop does) takes the phase of the new
// position, as a start there does.
TEST_P(ModulatorTransport, AJumpTakesThePhaseOfTheNewPosition) {
    const Stereo stopped = Take(kStart, {Silence(30000, [](std::size_t done) { return Stopped(static_cast<std::int64_t>(done)); })});
    for (const std::int64_t from : {std::int64_t{12345}, kStart + 200000}) {
        SCOPED_TRACE(from);
        const Stereo jumped = Take(kStart, {Silence(30000, [from](std::size_t done) {
                                       return Rolling(from + static_cast<std::int64_t>(done));
                                   })});
        EXPECT_EQ(Largest(stopped, jumped), 0.0);
    }
}

// The phase taken at a start does not depend on how the host cuts the stream.
TEST_P(ModulatorTransport, AStartSoundsTheSameWhateverTheBlockSize) {
    if (!GetParam().blockSizeInvariant) GTEST_SKIP() << "its control steps follow the blocks, transport or not";
    const Stereo expected = Take(kStart);
    for (const int block : {1, 7, 100}) {
        SCOPED_TRACE(block);
        EXPECT_LE(Largest(expected, Take(kStart, {}, block)), 1e-6);
    }
}

// Stopped, or rolling without a position, the modulators run free: the take is what an
// effect that never heard of a transport plays.
TEST_P(ModulatorTransport, StoppedOrWithoutAPositionTheModulatorsRunFree) {
    const std::vector<Stretch> wait = {Silence(20000)};
    auto free = wait;
    free.push_back({kTake, true, {}});
    const Stereo expected = Run(free);
    auto stopped = wait;
    stopped.push_back({kTake, true, [](std::size_t done) { return Stopped(kStart + static_cast<std::int64_t>(done)); }});
    auto unplaced = wait;
    unplaced.push_back({kTake, true, [](std::size_t) { return HostTransport{true, false, 0}; }});
    EXPECT_EQ(Largest(expected, Run(stopped)), 0.0);
    EXPECT_EQ(Largest(expected, Run(unplaced)), 0.0);
}

// Stopped, the engine's clock stands in for the position: a first block at clock p takes
// the phase a start at p takes, whatever ran before.
TEST_P(ModulatorTransport, StoppedTheEnginesClockStandsInForThePosition) {
    const Stereo started = TakeAfterStoppedSilence(kStart, 48000);
    for (const std::size_t wait : {std::size_t{7 * kBlock + 333}, std::size_t{48000}}) {
        SCOPED_TRACE(wait);
        const Stereo clocked = Run({Silence(wait), {kTake, true, [](std::size_t done) {
                                                         return Clocked(kStart + static_cast<std::int64_t>(done));
                                                     }}});
        EXPECT_EQ(Largest(started, clocked), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryModulator, ModulatorTransport,
    ::testing::Values(
        ModulatorCase{"Chorus", "chorus", {{"rate", 1.3}, {"depth", 4}}},
        ModulatorCase{"ChorusSynced", "chorus", {{"syncMode", 1}, {"syncDivision", 7}, {"bpm", 97}}},
        ModulatorCase{"Flanger", "flanger", {{"rate", 0.9}, {"feedback", 0.6}}},
        // The coefficient follows the sweep in steps of 1 Hz from where it was last taken.
        ModulatorCase{"Phaser", "phaser", {{"rate", 1.1}, {"feedback", 0.5}}, 1e-3},
        ModulatorCase{"Tremolo", "tremolo", {{"rate", 5.5}}},
        ModulatorCase{"TremoloHarmonic", "tremolo", {{"mode", 1}, {"rate", 3.3}}},
        ModulatorCase{"TremoloSlicer", "tremolo", {{"mode", 3}, {"rate", 7}, {"shape", 0.1}}},
        ModulatorCase{"Vibe", "vibe", {{"rate", 3}, {"intensity", 0.9}}},
        ModulatorCase{"Rotary", "rotary", {}},
        ModulatorCase{"RotaryFast", "rotary", {{"speed", 1}}},
        ModulatorCase{"RingMod", "ring_mod", {}},
        // The carrier's phase integrates the swept frequency, which no position gives: it
        // starts at the unswept frequency's phase.
        ModulatorCase{"RingModSwept", "ring_mod", {{"lfoDepth", 0.6}, {"lfoRate", 2.5}}, -1.0},
        ModulatorCase{"Spatial", "spatial_3d", {{"motionMode", 1}, {"motionRate", 1.5}}},
        ModulatorCase{"SpatialDrift", "spatial_3d", {{"motionMode", 5}, {"motionRate", 2}}},
        ModulatorCase{"DigitalDelay", "delay_digital", {{"modRate", 1.2}, {"modDepth", 3}}},
        ModulatorCase{"DigitalDelayReverse", "delay_digital", {{"direction", 1}, {"time", 300}}},
        ModulatorCase{"AnalogDelay", "delay_analog", {{"time", 40}, {"modRate", 0.8}, {"modDepth", 6}}},
        // The wow and flutter oscillators count in single precision: over the 1.9 s to
        // the start their own rounding moves the heads by a fraction of a sample.
        ModulatorCase{"TapeDelay", "delay_tape", {{"time", 60}, {"wow", 0.6}, {"flutter", 0.5}, {"age", 0.8}}, 0.03},
        ModulatorCase{"RoomReverb", "reverb_room", {{"modRate", 1.5}, {"modDepth", 1}}},
        ModulatorCase{"ChamberReverb", "reverb_chamber", {{"modRate", 1.5}, {"modDepth", 1}}},
        ModulatorCase{"AdvancedReverb", "reverb_advanced", {{"modRate", 1.5}, {"modDepth", 1}}},
        ModulatorCase{"AmbientReverb", "reverb_ambient", {{"modRate", 1.5}, {"modDepth", 1}}},
        ModulatorCase{"AmbientShimmer", "reverb_ambient", {{"shimmer", 0.8}}},
        ModulatorCase{"MachineHall", "reverb_verbal", {{"machine", 1}, {"mod", 1}}},
        ModulatorCase{"MachineSpring", "reverb_verbal", {{"machine", 3}, {"mod", 1}}},
        ModulatorCase{"MachineChoir", "reverb_verbal", {{"machine", 7}, {"mod", 1}}, 1e-4, false},
        ModulatorCase{"MachineShimmer", "reverb_verbal", {{"machine", 8}, {"mod", 1}}},
        ModulatorCase{"MachineTapeEcho", "reverb_verbal", {{"machine", 9}, {"mod", 1}}, 0.03},
        ModulatorCase{"MachineNonlinear", "reverb_verbal", {{"machine", 10}, {"mod", 1}}},
        ModulatorCase{"MachineReflections", "reverb_verbal", {{"machine", 11}, {"mod", 1}}},
        // The voice's splices are the pitch shifter's and start afresh on the step.
        ModulatorCase{"Arpeggiator", "arp_auto", {}, -1.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
