// A switch heard at once and as if the new preset had been playing: the recent input is
// kept (exactly, and a copy the writer overtook is refused), a new instance warmed on it
// plays what one that had been playing all along plays, two driven presets held over a
// switch do not bump, and a switch made from another thread while blocks run keeps no
// block waiting for the lock they try.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/mixer/InputHistory.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

float Tone(long long n) {
    const double t = static_cast<double>(n) / kRate;
    return static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                              0.12 * std::sin(2.0 * std::numbers::pi * 330.0 * t + 0.7));
}

PresetDocument Chain(std::vector<TestNode> nodes) {
    PresetDocument preset;
    preset.graph = ChainGraph(nodes);
    return preset;
}

// Blocks of the tone through the mixer, the left output kept.
class TonePlayer {
public:
    explicit TonePlayer(MultiPresetMixer& mixer) : mixer_(mixer) {}
    std::vector<float> Play(int blocks) {
        std::vector<float> kept;
        std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) l[i] = r[i] = Tone(at_ + i);
            at_ += kBlock;
            const ChannelPair in{l.data(), r.data()};
            const OutputChannelPair out{ol.data(), orr.data()};
            {
                AllocationGuard guard;
                mixer_.Process(&in, &out, kBlock);
            }
            kept.insert(kept.end(), ol.begin(), ol.end());
        }
        return kept;
    }

private:
    MultiPresetMixer& mixer_;
    long long at_ = 0;
};

float Peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// A test stage's effect beyond its sound: no parameters, its type id.
template <typename Stage>
class TestStage : public EffectProcessor {
public:
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return Stage::kType; }
    std::string GetGroup() const override { return "test"; }
};

// A stage that, as a hosted plug-in's node, holds a live instance (out = 0.5 x in + 0.03)
// the node of the same id in the next preset takes over: until it has, that node passes its
// input as it comes, and the node it was taken from passes its input from then on, its last
// difference gliding away over 1024 samples (a smoothstep), as a hosted node's does. Filed
// as a reverb: a switch holds it for its tail.
class HandedStage final : public TestStage<HandedStage> {
public:
    static constexpr const char* kType = "test_mixer_handed";
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        const bool holds = holds_.load();
        for (int c = 0; c < 2; ++c) {
            if (out[c] == nullptr) continue;
            for (int i = 0; i < n; ++i) {
                const float x = in[c] != nullptr ? in[c][i] : 0.0f;
                float y = holds ? 0.5f * x + 0.03f : x;
                if (!holds && glide_[c] > 0) {
                    const float left = static_cast<float>(--glide_[c]) / 1024.0f;
                    y += lastDifference_[c] * left * left * (3.0f - 2.0f * left);
                }
                if (holds) lastDifference_[c] = y - x;
                out[c][i] = y;
            }
        }
    }
    bool CanTakeInstanceFrom(EffectProcessor* predecessor) override {
        auto* other = dynamic_cast<HandedStage*>(predecessor);
        if (other == nullptr || !other->holds_.load()) return false;
        holds_.store(false); // awaits the instance instead of loading one
        return true;
    }
    void TakeInstanceFrom(EffectProcessor* predecessor) override {
        auto* other = dynamic_cast<HandedStage*>(predecessor);
        if (other == nullptr) return;
        other->glide_[0] = other->glide_[1] = 1024;
        other->holds_.store(false);
        holds_.store(true);
    }

private:
    std::atomic<bool> holds_{true};
    float lastDifference_[2] = {0.0f, 0.0f};
    int glide_[2] = {0, 0};
};

// Registers Stage (a test type with its kType) once, filed under `category`.
template <typename Stage>
void RegisterStage(const char* category) {
    static const bool registered = [category] {
        EffectTypeDescriptor d;
        d.uuid = Stage::kType;
        d.name = Stage::kType;
        d.category = category;
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<Stage>(); });
        return true;
    }();
    (void)registered;
}

void RegisterHandedStage() { RegisterStage<HandedStage>("reverb"); }

// Passes its input and notes the most samples of a ramp (one step a sample) it missed
// between two calls; while `hearing` is set, each call hands it the samples it took.
class RampWatcher final : public TestStage<RampWatcher> {
public:
    static constexpr const char* kType = "test_mixer_ramp_watch";
    static constexpr float kStep = 1.0f / 1048576.0f;  // exact in a float up to 2^24 steps
    static inline std::function<void(int)> hearing;
    static inline long long largestGap = 0;
    static inline long long calls = 0;
    void Prepare(double, int) override {}
    void Reset() override { heard_ = false; }
    void Process(const float* const* in, float* const* out, int n) override {
        if (in[0] != nullptr && n > 0) {
            if (heard_) largestGap = std::max(largestGap, std::llround((in[0][0] - last_) / kStep) - 1);
            last_ = in[0][n - 1];
            heard_ = true;
            ++calls;
        }
        for (int c = 0; c < 2; ++c)
            if (out[c] != nullptr)
                for (int i = 0; i < n; ++i) out[c][i] = in[c] != nullptr ? in[c][i] : 0.0f;
        if (hearing) hearing(n);
    }

private:
    float last_ = 0.0f;
    bool heard_ = false;
};


class MixerSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        mixer.SetMultiCoreEnabled(false);
        mixer.Prepare(kRate, kBlock);
    }
    void Commit(const PresetDocument& preset, const std::string& id) {
        PresetSwitch change;
        change.kind = PresetSwitch::Kind::Commit;
        change.incoming.push_back(mixer.CreateInstance(preset, id, id));
        ASSERT_TRUE(mixer.MakeSwitch(change, lock));
    }
    MultiPresetMixer mixer;
    std::mutex lock;
};

TEST(InputHistoryTest, GivesBackWhatWasWrittenAndRefusesWhatIsNoLongerHeld) {
    InputHistory history;
    history.Configure(1000, 64);
    std::vector<float> l(64), r(64);
    for (int block = 0; block < 40; ++block) {
        for (int i = 0; i < 64; ++i) {
            l[i] = static_cast<float>(block * 64 + i);
            r[i] = -l[i];
        }
        history.Write(l.data(), r.data(), 64);
    }
    ASSERT_EQ(history.Written(), 2560);
    std::vector<float> cl(1000), cr(1000);
    ASSERT_TRUE(history.Copy(1560, 2560, cl.data(), cr.data()));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(cl[i], static_cast<float>(1560 + i));
        ASSERT_EQ(cr[i], -static_cast<float>(1560 + i));
    }
    // Older than the history holds, or not written yet.
    EXPECT_FALSE(history.Copy(1559, 2560, cl.data(), cr.data()));
    EXPECT_FALSE(history.Copy(2000, 2561, cl.data(), cr.data()));
    // Soon after the start, a stretch reaching back before the first sample.
    InputHistory young;
    young.Configure(1000, 64);
    young.Write(l.data(), r.data(), 64);
    EXPECT_FALSE(young.Copy(-64, 64, cl.data(), cr.data()));
}

// A copy made while the writer runs on is either what was written or refused: never a mix
// of an old stretch and the samples that came round over it.
TEST(InputHistoryTest, ACopyTheWriterOvertookIsRefused) {
    InputHistory history;
    history.Configure(256, 64);
    constexpr std::int64_t kEnd = 1 << 22;  // sample counts stay exact as floats
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> l(64), r(64);
        for (std::int64_t at = 0; at < kEnd; at += 64) {
            for (int i = 0; i < 64; ++i) l[i] = r[i] = static_cast<float>(at + i);
            history.Write(l.data(), r.data(), 64);
        }
        done.store(true);
    });
    std::vector<float> cl(256), cr(256);
    int whole = 0, refused = 0, wrong = 0;
    while (!done.load()) {
        const std::int64_t end = history.Written();
        if (end < 256) continue;
        if (!history.Copy(end - 256, end, cl.data(), cr.data())) {
            ++refused;
            continue;
        }
        ++whole;
        for (int i = 0; i < 256; ++i)
            if (cl[i] != static_cast<float>(end - 256 + i) || cr[i] != cl[i]) ++wrong;
    }
    writer.join();
    EXPECT_GT(whole, 0) << "no copy was made while the writer ran";
    EXPECT_EQ(wrong, 0) << whole << " copies taken, " << refused << " refused";
}

// A level follower swells for a tenth of a second when it meets a note from silence; one
// warmed on the recent input plays, from its first sample, what one that had been
// playing all along plays.
TEST_F(MixerSwitch, WarmedInstancePlaysAsOneThatHadBeenPlaying) {
    const PresetDocument follower = Chain({{"f", kMixerFollowerType}});
    Commit(follower, "a");
    TonePlayer player(mixer);
    player.Play(static_cast<int>(kRate / kBlock)); // a second: settled
    // The same graph under another id: no hand-over of state, a fresh executor.
    Commit(follower, "b");
    const std::vector<float> after = player.Play(40);
    // Two settled followers crossfading give the settled output throughout.
    const float settled = Peak(after, after.size() - 2 * kBlock, after.size());
    ASSERT_GT(settled, 0.1f);
    EXPECT_LT(std::fabs(Peak(after, 0, 2 * kBlock) - settled), 0.01f * settled)
        << "the switch's first moments dipped: the new follower started from silence";
}

// Two driven presets, the outgoing one held for its tail (its input faded, its output
// kept): its level hardly falls as its input does, yet the sum stays at the presets'
// level instead of adding the two.
TEST_F(MixerSwitch, HeldDrivenPresetDoesNotBumpTheSwitch) {
    mixer.SetSwitchTailSeconds(1.0);
    Commit(Chain({{"d", kMixerDriveTailType}}), "a");
    TonePlayer player(mixer);
    const std::vector<float> before = player.Play(static_cast<int>(kRate / kBlock));
    const float settled = Peak(before, before.size() - 4096, before.size());
    Commit(Chain({{"d", kMixerDriveType}, {"g", kMixerGainType, 0.9}}), "b");
    const std::vector<float> after = player.Play(static_cast<int>(0.5 * kRate / kBlock));
    const float loudest = Peak(after, 0, after.size());
    EXPECT_LE(20.0 * std::log10(loudest / settled), 0.5) << "the two driven presets added up";
    // Nor does it dip under the quieter preset: 5 ms windows.
    const float quieter = 0.9f * settled / std::sqrt(2.0f);
    for (std::size_t at = 0; at + 240 <= 4096; at += 240) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 240; ++i) sum += after[i] * after[i];
        const double rms = std::sqrt(sum / 240.0);
        EXPECT_GE(20.0 * std::log10(rms / quieter), -3.0) << "at sample " << at;
    }
}

// A switch between two presets holding the same live stage at one node, which the new
// preset takes over: the levels taken before the hand-over (the new preset heard without
// the instance, the old one with it) say nothing of what sounds after it, so the overlap's
// level is not held to them. Over a constant input the output never falls towards silence,
// never rises over what the old preset passes once the instance has left it, and never
// steps.
TEST_F(MixerSwitch, ALiveInstanceHandedOverMakesNoSwellDipOrStep) {
    RegisterHandedStage();
    mixer.SetSwitchTailSeconds(1.0);
    const float input = 0.5f;
    const auto play = [&](int blocks) {
        std::vector<float> kept;
        std::vector<float> l(kBlock, input), r(kBlock, input), ol(kBlock), orr(kBlock);
        const ChannelPair in{l.data(), r.data()};
        const OutputChannelPair out{ol.data(), orr.data()};
        for (int b = 0; b < blocks; ++b) {
            {
                AllocationGuard guard;
                mixer.Process(&in, &out, kBlock);
            }
            kept.insert(kept.end(), ol.begin(), ol.end());
        }
        return kept;
    };
    Commit(Chain({{"p", HandedStage::kType}}), "a");
    const float levelA = play(static_cast<int>(kRate / kBlock)).back();
    ASSERT_GT(levelA, 0.1f);
    PresetSwitch change;
    change.kind = PresetSwitch::Kind::Commit;
    change.incoming.push_back(mixer.CreateInstance(Chain({{"p", HandedStage::kType}, {"g", kMixerGainType, 0.5}}), "b",
                                                   "b", MultiPresetMixer::Succession::ReplacesLive));
    ASSERT_FALSE(change.incoming.front()->executor.handOvers.empty()) << "the new preset was not offered the stage";
    ASSERT_TRUE(mixer.MakeSwitch(change, lock));
    mixer.CompleteInstanceHandOvers();
    const std::vector<float> out = play(static_cast<int>(1.2 * kRate / kBlock));
    const float levelB = 0.5f * levelA;
    EXPECT_NEAR(out.back(), levelB, 1e-3f) << "the new preset with the stage";
    // What the old preset passes once the stage has left it, at the mixer's level.
    const float passed = levelA * input / (0.5f * input + 0.03f);
    float lowest = out[0], highest = out[0], worstStep = 0.0f;
    std::size_t lowestAt = 0, highestAt = 0, stepAt = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i] < lowest) lowest = out[i], lowestAt = i;
        if (out[i] > highest) highest = out[i], highestAt = i;
        if (std::fabs(out[i] - out[i - 1]) > worstStep) worstStep = std::fabs(out[i] - out[i - 1]), stepAt = i;
    }
    EXPECT_GT(lowest, 0.75f * levelB) << "a dip at sample " << lowestAt;
    EXPECT_LE(highest, 1.01f * passed) << "a swell at sample " << highestAt;
    // The fades move the constant by 0.25 / 1024 a sample at most.
    EXPECT_LT(worstStep, 0.001f) << "a step at sample " << stepAt;
}

// Blocks on another thread take the lock with a try, as the controller's do, and give a
// block up when it is busy. Switches made meanwhile never keep one waiting.
TEST_F(MixerSwitch, SwitchFromAnotherThreadGivesNoBlockUp) {
    Commit(Chain({{"g", kMixerGainType, 0.5}}), "start");
    std::atomic<bool> stop{false};
    std::atomic<int> givenUp{0}, blocks{0};
    std::atomic<std::uint64_t> allocations{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock, 0.1f), r(kBlock, 0.1f), ol(kBlock), orr(kBlock);
        const ChannelPair in{l.data(), r.data()};
        const OutputChannelPair out{ol.data(), orr.data()};
        while (!stop.load()) {
            {
                AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
                std::unique_lock<std::mutex> held(lock, std::try_to_lock);
                if (held.owns_lock())
                    mixer.Process(&in, &out, kBlock);
                else
                    givenUp.fetch_add(1);
                allocations.fetch_add(guard.Allocations() + guard.Deallocations());
            }
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (blocks.load() < 10) std::this_thread::yield();
    for (int i = 0; i < 30; ++i) {
        PresetSwitch change;
        change.kind = i % 3 == 2 ? PresetSwitch::Kind::Swap : PresetSwitch::Kind::Commit;
        const std::string id = i % 3 == 2 ? mixer.GetActivePresetIds().back() : "p" + std::to_string(i);
        change.presetId = id;
        change.incoming.push_back(mixer.CreateInstance(Chain({{"g", kMixerGainType, 0.2 + 0.02 * i}}), id, id));
        EXPECT_TRUE(mixer.MakeSwitch(change, lock)) << i;
        EXPECT_EQ(mixer.GetActivePresetIds().back(), id);
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(givenUp.load(), 0);
    if (AllocationGuard::CountsMalloc()) {
        EXPECT_EQ(allocations.load(), 0u);
    }
}

// A warm run slower than the blocks goes on hearing what came in meanwhile, pass after
// shorter pass, until less than a block is left: the new preset misses no more than that
// at the switch, however many passes it took. Here the blocks come while the warm run
// plays, one block's worth for every two the new preset hears.
TEST_F(MixerSwitch, ASlowWarmRunCatchesUpWithTheBlocksBeforeTheSwitch) {
    RegisterStage<RampWatcher>("utility");
    Commit(Chain({{"g", kMixerGainType, 0.5}}), "start");
    long long at = 0;
    std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
    const auto block = [&] {
        for (int i = 0; i < kBlock; ++i) l[i] = r[i] = static_cast<float>(at + i) * RampWatcher::kStep;
        at += kBlock;
        const ChannelPair in{l.data(), r.data()};
        const OutputChannelPair out{ol.data(), orr.data()};
        mixer.Process(&in, &out, kBlock);
    };
    // Half a second, more than the warm run hears.
    for (int b = 0; b < static_cast<int>(0.5 * kRate / kBlock); ++b) block();
    RampWatcher::largestGap = 0;
    RampWatcher::calls = 0;
    int owed = 0;
    RampWatcher::hearing = [&](int n) {
        for (owed += n; owed >= 2 * kBlock; owed -= 2 * kBlock) block();
    };
    PresetSwitch change;
    change.kind = PresetSwitch::Kind::Commit;
    change.incoming.push_back(mixer.CreateInstance(Chain({{"w", RampWatcher::kType}}), "watched", "watched"));
    const bool made = mixer.MakeSwitch(change, lock);
    RampWatcher::hearing = nullptr;
    ASSERT_TRUE(made);
    const long long warmed = RampWatcher::calls;
    for (int b = 0; b < 8; ++b) block();
    ASSERT_GT(warmed, 8) << "the new preset was not warmed";
    ASSERT_GT(RampWatcher::calls, warmed) << "the new preset does not play";
    EXPECT_LT(RampWatcher::largestGap, kBlock) << "the new preset missed that much input at the switch";
}

// Two presets whose outputs cancel cross quickly. Where the crossing falls is settled
// where their waveforms meet, so the note's wave stays whole: no step from one sample to
// the next larger than the louder preset's own. Here the middle of the fade falls on the
// tone's crest, where a crossing would jump from one side's crest to the other's trough.
TEST_F(MixerSwitch, AQuickCrossingFallsWhereTheTwoWaveformsMeet) {
    Commit(Chain({{"g", kMixerGainType, 1.0}}), "a");
    const int before = static_cast<int>(kRate / kBlock) * kBlock;
    constexpr int kFade = 1024;  // no latency on either side: no delay, the shortest fade
    const auto tone = [&](long long n) {
        return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 110.0 * static_cast<double>(n - before - kFade / 2) / kRate));
    };
    std::vector<float> heard;
    long long at = 0;
    const auto play = [&](int blocks) {
        std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
        const ChannelPair in{l.data(), r.data()};
        const OutputChannelPair out{ol.data(), orr.data()};
        for (int b = 0; b < blocks; ++b, at += kBlock) {
            for (int i = 0; i < kBlock; ++i) l[i] = r[i] = tone(at + i);
            {
                AllocationGuard guard;
                mixer.Process(&in, &out, kBlock);
            }
            heard.insert(heard.end(), ol.begin(), ol.end());
        }
    };
    play(before / kBlock);
    Commit(Chain({{"g", kMixerGainType, -0.8}}), "b");
    play(3 * kFade / kBlock);
    const auto largestStep = [&](std::size_t from, std::size_t to) {
        float step = 0.0f;
        for (std::size_t i = from + 1; i < to; ++i) step = std::max(step, std::fabs(heard[i] - heard[i - 1]));
        return step;
    };
    const float own = largestStep(static_cast<std::size_t>(before - 2048), static_cast<std::size_t>(before));
    ASSERT_GT(own, 0.0f);
    // The new preset plays: the tone at -0.8 of the old one's level.
    const float gain = heard[static_cast<std::size_t>(before - 1)] / tone(before - 1);
    const long long last = static_cast<long long>(heard.size()) - 1;
    ASSERT_NEAR(heard[static_cast<std::size_t>(last)], -0.8f * gain * tone(last), 1e-3f) << "the switch was not made";
    EXPECT_LE(largestStep(static_cast<std::size_t>(before), heard.size()), 1.5f * own)
        << "the crossing broke the wave";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
