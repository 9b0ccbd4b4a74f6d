#include "engine/mixer/PresetInstance.h"

#include <algorithm>
#include <cmath>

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

float PresetInstance::CurrentGain() const noexcept {
    if (handOverState == Holding) return heldGain;
    if (handOverState == Steady || fadeLength <= 0) return 1.0f;
    const float r = static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
    return handOverState == FadingOut ? r : 1.0f - r;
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
        if (progress < holdRemaining) return heldGain;
        const int length = std::max(1, fadeOutLength);
        const int remaining = std::max(0, RoundedFraction(length, heldGain) - (progress - holdRemaining));
        return static_cast<float>(remaining) / static_cast<float>(length);
    }
    case FadingIn:
        if (fadeLength <= 0) return 1.0f;
        return 1.0f - static_cast<float>(std::max(0, fadeRemaining - progress)) / static_cast<float>(fadeLength);
    case FadingOut:
        if (fadeLength <= 0) return 1.0f;
        return static_cast<float>(std::max(0, fadeRemaining - progress)) / static_cast<float>(fadeLength);
    default:
        return 1.0f;
    }
}

float PresetInstance::InputGainAfter(int elapsed) const noexcept {
    const float denominator = static_cast<float>(std::max(1, inputFadeLength));
    const int t = std::max(0, elapsed);
    const int progress = t < startDelay ? 0 : t - startDelay;
    return static_cast<float>(std::max(0, inputFadeRemaining - progress)) / denominator;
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

void PresetInstance::StartFadeIn(int length, int delay) noexcept {
    handOverState = FadingIn;
    fadeLength = length;
    fadeRemaining = length;
    startDelay = std::max(0, delay);
}

void PresetInstance::StartFadeOut(int length, int delay) noexcept {
    const float g = CurrentGain();
    handOverState = FadingOut;
    startDelay = std::max(0, delay);
    fadeLength = std::max(1, length);
    fadeRemaining = RoundedFraction(fadeLength, g);
}

void PresetInstance::StartHoldThenFadeOut(int length, int hold, int delay) noexcept {
    startDelay = std::max(0, delay);
    const float g = CurrentGain();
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
            break;
        }
        {
            const int afterHold = progress - holdRemaining;
            holdRemaining = 0;
            startDelay = 0;
            handOverState = FadingOut;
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
