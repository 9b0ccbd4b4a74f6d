#pragma once

// One active preset in the mixer: its identity and mix controls, its own graph executor
// with the buffers the renderer uses, its cost estimate, and the hand-over fade state.
// A plain record: the instance list and the mixer own the rules that change it.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "engine/SignalGraphExecutor.h"

namespace tonewell {

struct PresetInstance {
    enum HandOverState : int { Steady = 0, FadingIn = 1, Holding = 2, FadingOut = 3 };

    std::string presetId;
    std::string name;
    double mix = 1.0; // 0..1
    bool muted = false;
    bool solo = false;
    double pan = 0.0; // -1..+1
    SignalGraphExecutor executor;
    // Sized to the block size: the executor's output, and the instance's own input
    // while an input fade runs.
    std::vector<float> outputLeft;
    std::vector<float> outputRight;
    std::vector<float> inputLeft;
    std::vector<float> inputRight;
    int weight = 1;           // estimated processing cost of the graph
    bool hasLongTail = false; // the executor's long-tail flag when built
    // Its modulators take their phases from the engine's clock while the transport stands
    // (a pick, a scene, an add); a restored state's run from their own start instead, so
    // it sounds alike in every instance whatever each ran before.
    bool followsClock = false;

    // Written by the audio thread as fades end; read by guarded walks on other threads.
    std::atomic<int> handOverState{Steady};
    int fadeRemaining = 0;   // samples
    int fadeLength = 0;      // samples
    bool inputFadeActive = false;
    float heldGain = 1.0f;
    int inputFadeRemaining = 0;
    int inputFadeLength = 0;
    int holdRemaining = 0;   // samples
    int startDelay = 0;      // samples before the current fade starts
    // How much of the current fade (and of a held side's duck) is a quick crossing in its
    // middle instead of a straight line, 0 to 1: two presets whose outputs cancel would
    // otherwise null each other where they weigh alike. The fade still starts and ends
    // where the timing puts it, and moves from its first sample to its last.
    float crossing = 0.0f;
    // Where the quick crossing's middle falls, as a share of the fade. A switch may leave
    // it open (OpenCrossing): it then stands at the latest it may, until the mixer settles
    // it earlier, where the two sides' waveforms meet (SettleCrossing).
    float crossingCentre = 0.5f;
    bool crossingOpen = false;
    // Held for its tails, the side's output ducks through the switch's fade as its input
    // fades, and comes back once its direct sound is gone: a driven preset's direct sound
    // outlasts its input and would otherwise sound on over the new preset, or cancel it.
    bool ducking = false;
    int heldFor = 0; // samples of the hold gone by

    float fadeGain = 1.0f;   // mute and solo fade
    int tailSamples = 0;     // processing kept up after a full fade-out
    // Mean square of the graph's own output (both channels, before any gain), smoothed
    // over about 20 ms: what a switch weighs the instances against each other with. The
    // audio thread keeps it; a warm run starts it.
    float outputLevel = 0.0f;
    // What the warm run heard of this instance against the mix that sounded over the same
    // input (its last moments): mean squares of each and of their product, both channels,
    // this instance's as its slot's pan and mix would weigh it. For a switch to weigh the two
    // sides, and how far they cancel, before the fade has begun.
    struct AgainstMix {
        float own = 0.0f;
        float mix = 0.0f;
        float product = 0.0f;
        bool taken = false;
    };
    AgainstMix againstMix;
    // The executor's latency as the message thread read it for a switch it hands to the
    // audio thread (reading it there would allocate); -1: read the executor.
    int switchLatency = -1;

    // Live instances answer lookups by preset id; outgoing ones do not.
    bool IsLive() const noexcept { return handOverState == Steady || handOverState == FadingIn; }
    bool IsFadedOut() const noexcept { return handOverState == FadingOut && fadeRemaining <= 0; }

    // All four buffers get max(0, n) samples, new samples 0. Message thread; allocates.
    void ResizeBuffers(int n);

    // Hand-over gain now. Audio thread; no allocation.
    float CurrentGain() const noexcept;
    // Hand-over gain at the start and the end of the next n samples. Audio thread.
    std::pair<float, float> BlockGains(int n) const noexcept;
    // Hand-over gain after `elapsed` samples from now, as AdvanceFade would leave it: exact
    // to the sample, so where a delay ends, a fade starts or ends and a hold gives way does
    // not depend on how the host cuts the stream into blocks. fadeOutLength is the fade
    // after a hold. Audio thread; no allocation.
    float GainAfter(int elapsed, int fadeOutLength) const noexcept;
    // The hold's input fade gain after `elapsed` samples from now, the same way.
    float InputGainAfter(int elapsed) const noexcept;
    // The input faded by the hold's input fade into inputLeft/inputRight (a null channel
    // gives zeros). n must not exceed the buffer size. Audio thread; no allocation.
    void WriteFadedInput(const float* left, const float* right, int n) noexcept;
    // Ends the hand-over at once: a live instance sounds steady, an outgoing one is faded
    // out (silent, reaped by the audio thread). The mute and solo fade stands at its end
    // (silenced is the slot's mute or solo verdict). Any thread that owns the instance.
    void EndHandOver(bool silenced) noexcept;
    // Silent from now on, as a faded-out instance: reaped by the audio thread, while a
    // hand-over may still take its processors until then. Any thread that owns it.
    void FallSilent() noexcept;

    // Fade machine; lengths and delays in samples. Any thread that owns the instance.
    // crossing: see the member (kNoShape: straight, no duck; 0 up: a held side ducks); a
    // fade that starts from a gain between its ends is straight.
    void StartFadeIn(int length, int delay, float crossing = kNoShape) noexcept;
    void StartFadeOut(int length, int delay, float crossing = kNoShape) noexcept;
    void StartHoldThenFadeOut(int length, int hold, int delay, float crossing = kNoShape) noexcept;
    // The share of a fade done after `progress` of it (0 to 1), as `crossing` shapes it
    // with its middle at `centre`.
    static float Shaped(float progress, float crossing, float centre = 0.5f) noexcept;
    // A full crossing takes a twentieth of the fade.
    static constexpr float kCrossingHalfWidth = 0.025f;
    // An open crossing starts between these shares of the fade: late enough that the
    // incoming side has warmed its way in, early enough to find where the sides meet
    // within half a period of a low E.
    static constexpr float kCrossingEarliest = 0.3f;
    static constexpr float kCrossingLatest = 0.8f;
    // A shaped fade's crossing left open (see crossingCentre); without a shape, nothing.
    void OpenCrossing() noexcept;
    // An open crossing's middle settled at `centre` (no earlier than it stood).
    void SettleCrossing(float centre) noexcept;
    // A fade-in's share done after `elapsed` samples from now (0 while its delay runs).
    float FadeInProgressAfter(int elapsed) const noexcept;
    // The fade's shape (clamped to 0..1), its crossing in the middle and settled.
    void ShapeCrossing(float shape) noexcept;
    // A shape for no shaping at all: straight fades, no duck.
    static constexpr float kNoShape = -1.0f;
    // While holding: the output gain `progress` samples on (the duck applied).
    float HeldGainAt(int progress) const noexcept;
    // Moves the machine on by n samples; fadeOutLength is the fade after a hold.
    // Audio thread; no allocation.
    void AdvanceFade(int n, int fadeOutLength) noexcept;
};

} // namespace tonewell
