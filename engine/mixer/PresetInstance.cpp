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
    if (handOverState == Holding) return {heldGain, heldGain};
    if (handOverState == Steady || fadeLength <= 0) return {1.0f, 1.0f};
    if (startDelay > 0) {
        const float g = CurrentGain();
        return {g, g};
    }
    const float length = static_cast<float>(fadeLength);
    const float s = static_cast<float>(fadeRemaining) / length;
    const float e = static_cast<float>(std::max(0, fadeRemaining - n)) / length;
    if (handOverState == FadingOut) return {s, e};
    return {1.0f - s, 1.0f - e};
}

void PresetInstance::WriteFadedInput(const float* left, const float* right, int n) noexcept {
    if (n <= 0) return;
    const int len = inputFadeLength;
    const int rem = inputFadeRemaining;
    const int end = startDelay <= 0 ? std::max(0, rem - n) : rem;
    const float denominator = static_cast<float>(std::max(1, len));
    float g = static_cast<float>(rem) / denominator;
    const float step = static_cast<float>(end - rem) / (static_cast<float>(std::max(1, n)) * denominator);
    float* outL = inputLeft.data();
    float* outR = inputRight.data();
    for (int i = 0; i < n; ++i) {
        outL[i] = left != nullptr ? g * left[i] : 0.0f;
        outR[i] = right != nullptr ? g * right[i] : 0.0f;
        g += step;
    }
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

void PresetInstance::AdvanceFade(int n, int fadeOutLength) noexcept {
    if (handOverState == Steady) return;
    if (startDelay > 0) {
        startDelay = std::max(0, startDelay - n);
        return;
    }
    if (inputFadeActive) inputFadeRemaining = std::max(0, inputFadeRemaining - n);
    switch (handOverState) {
    case Holding:
        holdRemaining = std::max(0, holdRemaining - n);
        if (holdRemaining == 0) {
            startDelay = 0;
            handOverState = FadingOut;
            fadeLength = std::max(1, fadeOutLength);
            fadeRemaining = RoundedFraction(fadeLength, heldGain);
        }
        break;
    case FadingIn:
        fadeRemaining = std::max(0, fadeRemaining - n);
        if (fadeRemaining == 0) {
            handOverState = Steady;
            fadeLength = 0;
        }
        break;
    case FadingOut:
        fadeRemaining = std::max(0, fadeRemaining - n);
        break;
    default:
        break;
    }
}

} // namespace tonewell
