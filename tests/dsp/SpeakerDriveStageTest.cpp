// The cabinets' speaker drive: the setter's rules, the 20 ms glide of the drive and
// its gain, and the per-sample law against the formula written out here.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/SpeakerDriveStage.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// The stage's law for one channel at a fixed drive, written from its description.
struct ReferenceDrive {
    // The last three are per-sample smoothing coefficients; band and level carry over between
    // calls, so one instance serves one channel.
    double drive, gain, lowpass, attack, release;
    double band = 0.0, level = 0.0;

    // The coefficients have the form 1 - exp(-k / rate), so the level rises with a time constant
    // of 1/20 s = 50 ms and falls with 1/2.5 s = 400 ms.
    ReferenceDrive(double d, double rate, double crossover)
        : drive(d), gain(std::pow(10.0, 0.9 * d)),
          lowpass(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(crossover, rate / 4.0) / rate)),
          attack(1.0 - std::exp(-20.0 / rate)), release(1.0 - std::exp(-2.5 / rate)) {}

    double Step(double x) {
        band += (x - band) * lowpass;
        const double e = std::clamp(band * gain, -1.5, 1.5);
        // The cubic meets the clamp smoothly: at e = 1.5 it gives 1.5 - 0.5 = 1 with zero slope.
        // For small e it is nearly e, so s / gain nearly equals band and the output nearly equals
        // x.
        const double s = e - (4.0 / 27.0) * e * e * e;
        level += (x * x - level) * (level < x * x ? attack : release);
        // The cap bounds the reduction: (0.0158 / 0.2504)^0.25 is about 0.501, so at full drive y
        // is scaled by no less than about half.
        level = std::min(level, 0.2504131244088605);
        const double y = x + drive * (s / gain - band);
        return level > 0.0158 ? y * (1.0 - drive * (1.0 - std::pow(0.0158 / level, 0.25))) : y;
    }
};

TEST(SpeakerDriveStage, SetterClampsAndIgnoresNonFiniteValues) {
    SpeakerDriveStage stage;
    stage.SetDrive(1.5);
    EXPECT_EQ(stage.DriveTarget(), 1.0);
    stage.SetDrive(std::nan(""));
    EXPECT_EQ(stage.DriveTarget(), 1.0);
    // Clamping would turn minus infinity into 0, so a target still at 1.0 shows that the call was
    // ignored.
    stage.SetDrive(-INFINITY);
    EXPECT_EQ(stage.DriveTarget(), 1.0);
    stage.SetDrive(-0.2);
    EXPECT_EQ(stage.DriveTarget(), 0.0);
}

TEST(SpeakerDriveStage, AtAFixedDriveFollowsTheLawSampleForSample) {
    for (double drive : {0.3, 1.0}) {
        SpeakerDriveStage stage;
        stage.SetCrossoverHz(180.0);
        stage.SetDrive(drive);
        // No StepSmoothing call follows, so the match from the first sample on needs Prepare to
        // start at the drive already set.
        stage.Prepare(48000.0);
        ReferenceDrive reference(drive, 48000.0, 180.0);
        double worst = 0.0;
        for (int i = 0; i < 9600; ++i) {
            // A loud low note with a decaying envelope crosses the level knee both ways.
            const double x = 0.9 * std::exp(-i / 3000.0) * std::sin(2.0 * std::numbers::pi * 82.0 * i / 48000.0);
            worst = std::max(worst, std::fabs(stage.ProcessSample(x, 0) - reference.Step(x)));
        }
        EXPECT_LT(worst, 1e-12) << drive;
    }
}

TEST(SpeakerDriveStage, DriveGlidesWithATwentyMillisecondTimeConstantAndLandsOnTheTarget) {
    SpeakerDriveStage stage;
    stage.Prepare(48000.0);
    stage.SetDrive(0.5);
    EXPECT_EQ(stage.CurrentDrive(), 0.0);
    for (int i = 0; i < 960; ++i) stage.StepSmoothing(); // 20 ms
    EXPECT_NEAR(stage.CurrentDrive(), 0.5 * (1.0 - std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(stage.OutputGain(), std::pow(10.0, 0.9 * stage.CurrentDrive()), 1e-12);
    // A further second is 50 time constants; the exact comparison also demands that the glide ends
    // on the target instead of stopping just short.
    for (int i = 0; i < 48000; ++i) stage.StepSmoothing();
    EXPECT_EQ(stage.CurrentDrive(), 0.5);
    EXPECT_NEAR(stage.OutputGain(), std::pow(10.0, 0.45), 1e-12);
}

TEST(SpeakerDriveStage, OffPassesTheSampleAndJumpClearsTheStates) {
    SpeakerDriveStage stage;
    stage.Prepare(48000.0);
    EXPECT_FALSE(stage.IsActive());
    EXPECT_EQ(stage.ProcessSample(0.7, 1), 0.7);
    stage.SetDrive(0.8);
    // Setting the target is enough to activate the stage, before the glide has taken a step.
    EXPECT_TRUE(stage.IsActive());
    stage.JumpToTarget();
    // Only channel 0 is fed, so a non-zero state on channel 1 would mean the channels share
    // memory.
    for (int i = 0; i < 100; ++i) stage.ProcessSample(0.5, 0);
    EXPECT_NE(stage.LowState(0), 0.0);
    EXPECT_EQ(stage.LowState(1), 0.0);
    stage.JumpToTarget();
    EXPECT_EQ(stage.LowState(0), 0.0);
    EXPECT_EQ(stage.LevelState(0), 0.0);
    EXPECT_EQ(stage.CurrentDrive(), 0.8);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
