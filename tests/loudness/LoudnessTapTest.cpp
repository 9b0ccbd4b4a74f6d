#include "engine/loudness/LoudnessTap.h"

#include "engine/loudness/LoudnessMeter.h"
#include "tests/loudness/TestSignals.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::Sine;

constexpr std::int64_t kSecond = 1'000'000'000;

void PushAll(LoudnessTap& tap, const std::vector<float>& left, const std::vector<float>* right, int block = 512) {
    for (std::size_t i = 0; i < left.size(); i += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - i));
        test::AllocationGuard guard;
        tap.Push(left.data() + i, right != nullptr ? right->data() + i : nullptr, n);
    }
}

// Pushes in 10 ms blocks and reads every 100 ms, as a display timer would.
LoudnessReading PushAndReadPeriodically(LoudnessTap& tap, const std::vector<float>& signal, std::int64_t& now) {
    LoudnessReading last;
    for (std::size_t i = 0; i < signal.size(); i += 480) {
        const int n = static_cast<int>(std::min<std::size_t>(480, signal.size() - i));
        {
            test::AllocationGuard guard;
            tap.Push(signal.data() + i, signal.data() + i, n);
        }
        if ((i / 480) % 10 == 9 || i + 480 >= signal.size()) {
            now += kSecond / 10;
            last = tap.Read(48000.0, now);
        }
    }
    return last;
}

TEST(LoudnessTap, TwoSecondsOfAudioReadLikeTheMeter) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 2.0);
    std::int64_t now = 5 * kSecond;
    const LoudnessReading r = PushAndReadPeriodically(*tap, tone, now);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    ASSERT_TRUE(r.momentary.valid);
    EXPECT_NEAR(r.momentary.value, -23.0, 0.1);
    EXPECT_FALSE(r.shortTerm.valid); // needs 3 s
    ASSERT_TRUE(r.integrated.has_value());
    EXPECT_NEAR(*r.integrated, -23.0, 0.1);

    // Reference: a meter fed the same samples directly.
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    meter.Process(tone.data(), tone.data(), tone.size());
    EXPECT_DOUBLE_EQ(r.momentary.value, meter.WindowLoudness(4).value);
    EXPECT_DOUBLE_EQ(*r.integrated, *meter.Integrated());

    // A second stretch arriving between reads continues the same measurement.
    const std::vector<float> more = Sine(48000.0, 1000.0, -23.0, 1.5);
    const LoudnessReading r2 = PushAndReadPeriodically(*tap, more, now);
    meter.Process(more.data(), more.data(), more.size());
    EXPECT_DOUBLE_EQ(r2.seconds, 3.5);
    ASSERT_TRUE(r2.shortTerm.valid);
    EXPECT_DOUBLE_EQ(r2.shortTerm.value, meter.WindowLoudness(30).value);
}

TEST(LoudnessTap, MonoPushCountsLeftInBothChannels) {
    auto mono = std::make_unique<LoudnessTap>();
    auto stereo = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(44100.0, 997.0, -10.0, 1.0);
    PushAll(*mono, tone, nullptr);
    PushAll(*stereo, tone, &tone);
    const LoudnessReading a = mono->Read(44100.0, kSecond);
    const LoudnessReading b = stereo->Read(44100.0, kSecond);
    ASSERT_TRUE(a.momentary.valid && b.momentary.valid);
    EXPECT_DOUBLE_EQ(a.momentary.value, b.momentary.value);
}

TEST(LoudnessTap, PushIgnoresEmptyCallsAndKeepsNewestFramesOfHugeCalls) {
    auto tap = std::make_unique<LoudnessTap>();
    std::vector<float> big(200000, 0.0f);
    // The newest 65536 frames (all a tone) are what a late read analyses; the older
    // silence must not matter, and a call larger than the ring must not overrun it.
    const std::vector<float> tone = Sine(48000.0, 1000.0, -20.0, 65536.0 / 48000.0);
    std::copy(tone.begin(), tone.end(), big.end() - static_cast<std::ptrdiff_t>(tone.size()));
    {
        test::AllocationGuard guard;
        tap->Push(nullptr, big.data(), 512);
        tap->Push(big.data(), big.data(), 0);
        tap->Push(big.data(), big.data(), -3);
        tap->Push(big.data(), nullptr, static_cast<int>(big.size()));
    }
    const LoudnessReading r = tap->Read(48000.0, kSecond);
    EXPECT_DOUBLE_EQ(r.seconds, 65536.0 / 48000.0);
    ASSERT_TRUE(r.momentary.valid);
    EXPECT_NEAR(r.momentary.value, -20.0, 0.1);
}

TEST(LoudnessTap, ReadingFarBehindAnalysesOnlyHalfTheRing) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -20.0, 100000.0 / 48000.0);
    PushAll(*tap, tone, &tone, 4096);
    const LoudnessReading r = tap->Read(48000.0, kSecond);
    EXPECT_DOUBLE_EQ(r.seconds, 65536.0 / 48000.0);
}

TEST(LoudnessTap, SilenceIsFedWhenAudioStopsAtMost3500msPerRead) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 1.0);
    PushAll(*tap, tone, &tone);
    const std::int64_t t0 = 100 * kSecond;
    const LoudnessReading first = tap->Read(48000.0, t0);
    EXPECT_DOUBLE_EQ(first.seconds, 1.0);

    // 0.2 s later without audio: still waiting, nothing fed.
    EXPECT_DOUBLE_EQ(tap->Read(48000.0, t0 + kSecond / 5).seconds, 1.0);
    // 0.3 s after the last audio: the whole gap since the last feed is filled.
    const LoudnessReading r1 = tap->Read(48000.0, t0 + 3 * kSecond / 10);
    EXPECT_DOUBLE_EQ(r1.seconds, 1.3);
    ASSERT_TRUE(r1.momentary.valid);
    EXPECT_LT(r1.momentary.value, first.momentary.value - 1.0);
    // Ten seconds later: only 3.5 s of silence.
    const LoudnessReading r2 = tap->Read(48000.0, t0 + 3 * kSecond / 10 + 10 * kSecond);
    EXPECT_DOUBLE_EQ(r2.seconds, 1.3 + 3.5);
    EXPECT_TRUE(!r2.momentary.valid || r2.momentary.value < -100.0);
    // Silence itself never enters the integrated value; only the three 400 ms blocks that
    // still reach into the tone do (3/4, 1/2, 1/4 of its power next to seven full
    // blocks): -23 + 10 log10(8.5 / 10), already reached after 0.3 s of silence.
    ASSERT_TRUE(r1.integrated.has_value() && r2.integrated.has_value());
    EXPECT_NEAR(*r1.integrated, -23.0 + 10.0 * std::log10(0.85), 0.03);
    EXPECT_DOUBLE_EQ(*r2.integrated, *r1.integrated);

    // Audio again: the tap follows it and stops feeding silence.
    PushAll(*tap, tone, &tone);
    const LoudnessReading r3 = tap->Read(48000.0, t0 + 11 * kSecond);
    EXPECT_DOUBLE_EQ(r3.seconds, 1.3 + 3.5 + 1.0);
    EXPECT_NEAR(r3.momentary.value, -23.0, 0.1);
}

TEST(LoudnessTap, ChangingTheRateRestartsAndDropsUnreadAudio) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 1.0);
    PushAll(*tap, tone, &tone);
    EXPECT_DOUBLE_EQ(tap->Read(48000.0, kSecond).seconds, 1.0);
    PushAll(*tap, tone, &tone);
    const LoudnessReading r = tap->Read(44100.0, kSecond + 1000);
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_FALSE(r.momentary.valid);
    EXPECT_FALSE(r.integrated.has_value());
    // Audio after the change is measured at the new rate.
    const std::vector<float> tone44 = Sine(44100.0, 1000.0, -23.0, 0.5);
    PushAll(*tap, tone44, &tone44);
    EXPECT_DOUBLE_EQ(tap->Read(44100.0, kSecond + 2000).seconds, 0.5);
}

TEST(LoudnessTap, UnusableRateMeasuresAt48k) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 0.5);
    PushAll(*tap, tone, &tone);
    EXPECT_DOUBLE_EQ(tap->Read(std::nan(""), kSecond).seconds, 0.5);
    // 0 is the same rate (48000), so nothing restarts.
    EXPECT_DOUBLE_EQ(tap->Read(0.0, kSecond + 1).seconds, 0.5);
}

TEST(LoudnessTap, ResetForgetsUnreadAudioAndRestartsTheMeter) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 1.0);
    PushAll(*tap, tone, &tone);
    ASSERT_TRUE(tap->Read(48000.0, kSecond).integrated.has_value());
    PushAll(*tap, tone, &tone);
    tap->Reset();
    const LoudnessReading r = tap->Read(48000.0, kSecond + 1);
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_FALSE(r.integrated.has_value());
}

TEST(LoudnessTap, ConcurrentPushesNeverBlockOrAllocate) {
    auto tap = std::make_unique<LoudnessTap>();
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 0.25);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::int64_t now = 0;
        while (!done.load()) {
            now += kSecond / 100;
            const LoudnessReading r = tap->Read(48000.0, now);
            if (r.momentary.valid) {
                EXPECT_TRUE(std::isfinite(r.momentary.value));
            }
        }
    });
    std::uint64_t heap = 0;
    for (int round = 0; round < 200; ++round) {
        heap += test::CountHeapOperations([&] {
            for (std::size_t i = 0; i + 256 <= tone.size(); i += 256) {
                tap->Push(tone.data() + i, tone.data() + i, 256);
            }
        });
    }
    done = true;
    reader.join();
    EXPECT_EQ(heap, 0u);
    // Half a second of tone fills the momentary window once the reader catches up.
    const std::vector<float> tail = Sine(48000.0, 1000.0, -23.0, 0.5);
    PushAll(*tap, tail, &tail);
    const LoudnessReading last = tap->Read(48000.0, 1000 * kSecond);
    ASSERT_TRUE(last.momentary.valid);
    EXPECT_NEAR(last.momentary.value, -23.0, 0.2);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
