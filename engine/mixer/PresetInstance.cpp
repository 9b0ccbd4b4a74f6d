#include "engine/mixer/PresetInstance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tonewell {

namespace {

int RoundedFraction(int length, float gain) noexcept {
    const long r = std::lround(static_cast<double>(length) * static_cast<double>(gain));
    return static_cast<int>(std::clamp<long>(r, 0, length));
}

} // namespace

void PresetInstance::ResizeBuffers(int n) {
    const std::size_t size = static_cast<std::size_t>(std::max(0, n));
    outputLeft.resize(size, 0.0f);
    outputRight.resize(size, 0.0f);
    inputLeft.resize(size, 0.0f);
    inputRight.resize(size, 0.0f);
}

namespace {

// A ducked held side comes back over the second fade's length after one and a half fades:
// by then its direct sound has died and only its tails ring on.
constexpr float kDuckReturnFrom = 1.5f;
constexpr float kDuckReturnLength = 1.0f;

float SmoothStep(float x) noexcept {
    const float t = std::clamp(x, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

} // namespace

float PresetInstance::Shaped(float progress, float crossing, float centre) noexcept {
    const float u = std::clamp(progress, 0.0f, 1.0f);
    if (crossing <= 0.0f) return u;
    // A smoothstep around the centre, the rest of the fade a straight line.
    const float t = (u - centre + kCrossingHalfWidth) / (2.0f * kCrossingHalfWidth);
    const float c = std::min(crossing, 1.0f);
    return (1.0f - c) * u + c * SmoothStep(t);
}

float PresetInstance::HeldGainAt(int progress) const noexcept {
    if (!ducking) return heldGain;
    const float length = static_cast<float>(std::max(1, inputFadeLength));
    const float u = static_cast<float>(static_cast<std::int64_t>(heldFor) + progress) / length;
    // Down as the incoming side comes in, back once the direct sound is gone.
    const float down = Shaped(u, crossing, crossingCentre);
    const float back = SmoothStep((u - kDuckReturnFrom) / kDuckReturnLength);
    return heldGain * (1.0f - down * (1.0f - back));
}

float PresetInstance::CurrentGain() const noexcept {
    if (handOverState == Holding) return HeldGainAt(0);
    if (handOverState == Steady || fadeLength <= 0) return 1.0f;
    const float r = static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
    return handOverState == FadingOut ? 1.0f - Shaped(1.0f - r, crossing, crossingCentre)
                                      : Shaped(1.0f - r, crossing, crossingCentre);
}

std::pair<float, float> PresetInstance::BlockGains(int n) const noexcept {
    // Only the fade-out after a hold needs its length; a hold that gives way inside these
    // n samples is not one BlockGains can describe, so the held gain stands for it.
    if (handOverState == Holding) return {heldGain, heldGain};
    return {GainAfter(0, 1), GainAfter(std::max(0, n), 1)};
}

float PresetInstance::GainAfter(int elapsed, int fadeOutLength) const noexcept {
    if (handOverState == Steady) return 1.0f;
    const int t = std::max(0, elapsed);
    if (t < startDelay) return CurrentGain();
    const int progress = t - startDelay;
    switch (handOverState) {
    case Holding: {
        if (progress < holdRemaining) return HeldGainAt(progress);
        const int length = std::max(1, fadeOutLength);
        const int remaining = std::max(0, RoundedFraction(length, HeldGainAt(holdRemaining)) - (progress - holdRemaining));
        return static_cast<float>(remaining) / static_cast<float>(length);
    }
    case FadingIn:
        if (fadeLength <= 0) return 1.0f;
        return Shaped(FadeInProgressAfter(elapsed), crossing, crossingCentre);
    case FadingOut:
        if (fadeLength <= 0) return 1.0f;
        return 1.0f - Shaped(1.0f - static_cast<float>(std::max(0, fadeRemaining - progress)) /
                                        static_cast<float>(fadeLength),
                             crossing, crossingCentre);
    default:
        return 1.0f;
    }
}

float PresetInstance::InputGainAfter(int elapsed) const noexcept {
    const float denominator = static_cast<float>(std::max(1, inputFadeLength));
    const int t = std::max(0, elapsed);
    const int progress = t < startDelay ? 0 : t - startDelay;
    const float straight = static_cast<float>(std::max(0, inputFadeRemaining - progress)) / denominator;
    if (!ducking || crossing <= 0.0f) return straight;
    // Where the switch crosses quickly, the direct sound must stand until the output's duck
    // takes it away: an input faded from the start would let it fall before the new side
    // comes in. It fades straight from the crossing on, so the echoes end on a ramp.
    const float from = crossingCentre - kCrossingHalfWidth;
    const float u = 1.0f - straight;
    const float late = u < from ? 1.0f : straight / (1.0f - from);
    const float c = std::min(crossing, 1.0f);
    return (1.0f - c) * straight + c * late;
}

void PresetInstance::OpenCrossing() noexcept {
    if (crossing <= 0.0f) return;
    crossingCentre = kCrossingLatest + kCrossingHalfWidth;
    crossingOpen = true;
}

void PresetInstance::SettleCrossing(float centre) noexcept {
    if (!crossingOpen) return;
    crossingCentre = std::min(crossingCentre, centre);
    crossingOpen = false;
}

float PresetInstance::FadeInProgressAfter(int elapsed) const noexcept {
    if (handOverState != FadingIn || fadeLength <= 0) return handOverState == Steady ? 1.0f : 0.0f;
    const int t = std::max(0, elapsed);
    const int progress = t < startDelay ? 0 : t - startDelay;
    return 1.0f - static_cast<float>(std::max(0, fadeRemaining - progress)) / static_cast<float>(fadeLength);
}

void PresetInstance::WriteFadedInput(const float* left, const float* right, int n) noexcept {
    if (n <= 0) return;
    float* outL = inputLeft.data();
    float* outR = inputRight.data();
    for (int i = 0; i < n; ++i) {
        const float g = InputGainAfter(i);
        outL[i] = left != nullptr ? g * left[i] : 0.0f;
        outR[i] = right != nullptr ? g * right[i] : 0.0f;
    }
}

void PresetInstance::EndHandOver(bool silenced) noexcept {
    startDelay = 0;
    holdRemaining = 0;
    if (IsLive()) {
        handOverState = Steady;
        fadeLength = 0;
        fadeRemaining = 0;
    } else {
        handOverState = FadingOut;
        fadeLength = std::max(1, fadeLength);
        fadeRemaining = 0;
    }
    fadeGain = silenced ? 0.0f : 1.0f;
    tailSamples = 0;
}

void PresetInstance::ShapeCrossing(float shape) noexcept {
    crossing = std::clamp(shape, 0.0f, 1.0f);
    crossingCentre = 0.5f;
    crossingOpen = false;
}

void PresetInstance::StartFadeIn(int length, int delay, float shape) noexcept {
    ShapeCrossing(shape);
    handOverState = FadingIn;
    fadeLength = length;
    fadeRemaining = length;
    startDelay = std::max(0, delay);
}

void PresetInstance::StartFadeOut(int length, int delay, float shape) noexcept {
    const float g = CurrentGain();
    // From a gain between the ends the fade is straight, so it goes on from where it is.
    ShapeCrossing(g >= 1.0f ? shape : 0.0f);
    handOverState = FadingOut;
    startDelay = std::max(0, delay);
    fadeLength = std::max(1, length);
    fadeRemaining = RoundedFraction(fadeLength, g);
}

void PresetInstance::StartHoldThenFadeOut(int length, int hold, int delay, float shape) noexcept {
    startDelay = std::max(0, delay);
    const float g = CurrentGain();
    ShapeCrossing(shape);
    ducking = shape >= 0.0f && g >= 1.0f;
    heldFor = 0;
    inputFadeActive = true;
    handOverState = Holding;
    fadeRemaining = 0;
    heldGain = g;
    fadeLength = 0;
    inputFadeLength = std::max(1, length);
    inputFadeRemaining = inputFadeLength;
    holdRemaining = std::max(0, hold);
}

void PresetInstance::FallSilent() noexcept {
    handOverState = FadingOut;
    startDelay = 0;
    holdRemaining = 0;
    fadeLength = std::max(1, fadeLength);
    fadeRemaining = 0;
}

void PresetInstance::AdvanceFade(int n, int fadeOutLength) noexcept {
    if (handOverState == Steady || n <= 0) return;
    // The delay is used up first; what is left of the n samples moves the fade on at once.
    const int delayed = std::min(n, startDelay);
    startDelay -= delayed;
    const int progress = n - delayed;
    if (progress <= 0) return;
    if (inputFadeActive) inputFadeRemaining = std::max(0, inputFadeRemaining - progress);
    switch (handOverState) {
    case Holding:
        if (progress < holdRemaining) {
            holdRemaining -= progress;
            heldFor = std::min(heldFor + progress, 1 << 30);
            break;
        }
        {
            const int afterHold = progress - holdRemaining;
            // The fade goes on from the gain the hold reached (a duck is over long before).
            heldGain = HeldGainAt(holdRemaining);
            holdRemaining = 0;
            startDelay = 0;
            handOverState = FadingOut;
            // The tail's fade is straight (its input fade, if it still ran, ends straight too).
            crossing = 0.0f;
            ducking = false;
            fadeLength = std::max(1, fadeOutLength);
            fadeRemaining = std::max(0, RoundedFraction(fadeLength, heldGain) - afterHold);
        }
        break;
    case FadingIn:
        fadeRemaining = std::max(0, fadeRemaining - progress);
        if (fadeRemaining == 0) {
            handOverState = Steady;
            fadeLength = 0;
        }
        break;
    case FadingOut:
        fadeRemaining = std::max(0, fadeRemaining - progress);
        break;
    default:
        break;
    }
}

} // namespace tonewell
