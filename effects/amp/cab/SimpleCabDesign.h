#pragma once

// The model behind the simple cabinet: five cabinet voicings and three microphone
// voicings turned into biquad sections, fractional microphone delays, floor reflections
// and gains per output channel, and the level references that keep the cabinet types at
// comparable loudness. Plain value with no locks or heap memory; prepared and used off
// the audio thread or inside the effect's own preparation.
//
// Channel transfer function, microphones m = 1, 2:
//   H(z) = C1(z)···C7(z) · Σm gain_m · Low_m · Mid_m · High_m ·
//          (z^−directDelay_m + reflectionGain_m · L_m(z) · z^−reflectionDelay_m),
//   L_m(z) = (1 − a) / (1 − a·z^−1), a = reflectionSmoothing_m.
// The effect runs the delays with linear interpolation; MeasureLevel and
// EvaluateChannel use exact delays.

#include <array>
#include <complex>
#include <cstdint>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

struct SimpleCabSettings {
    std::int32_t cabinet = 0;
    double size = 0.5;
    double bass = 0.5;
    double mids = 0.5;
    double presence = 0.5;
    double brightness = 0.5;
    std::int32_t micType = 0;
    double micPosition = 0.5;
    double micDistance = 0.0;
    std::int32_t mic2Type = 1;
    double mic2Position = 0.5;
    double mic2Distance = 0.0;
    double mic2Blend = 0.0;
    bool mic2Polarity = false;
    double spread = 0.0;
    double outputGain = 0.0; // dB
    bool autoLevel = false;
    double mix = 1.0;
};

struct SimpleCabMicDesign {
    BiquadCoefficients low;  // low shelf at 200 Hz
    BiquadCoefficients mid;  // peaking section at 4000 Hz
    BiquadCoefficients high; // high shelf at 3000 Hz
    double directDelay = 0.0;     // samples
    double reflectionDelay = 0.0; // samples, counted from the channel input
    double reflectionGain = 0.0;
    double reflectionSmoothing = 0.0;
    double gain = 0.0;
};

struct SimpleCabChannelDesign {
    // High-pass, resonance, mids, presence, three low-pass sections.
    std::array<BiquadCoefficients, 7> cabinet{};
    SimpleCabMicDesign mic[2];
};

struct SimpleCabFilterSet {
    SimpleCabChannelDesign channel[2];
    double makeupGain = 1.0;
    double outputGain = 1.0;
    double mix = 1.0;
    bool mic2Active = false;
    bool spreadActive = false;
};

struct SimpleCabCabinetVoicing {
    const char* label;
    double hpFreq, hpBassSlope;
    double resonanceFreq, resonanceQ, resonanceGain, resonanceGainPerBass;
    double midFreq, midGain;
    double presenceFreq, presenceFreqSlope, presenceGain, presenceGainSlope;
    double lpFreq, lpSlope;
    double micHeight; // metres
};

struct SimpleCabMicVoicing {
    const char* label;
    double lowDb, peakDb, highDb, proximity;
};

const SimpleCabCabinetVoicing& SimpleCabCabinet(int cabinet) noexcept;
const SimpleCabMicVoicing& SimpleCabMic(int type) noexcept;

class SimpleCabDesign {
public:
    static constexpr int kAnalysisPoints = 54;
    static constexpr double kSpeedOfSound = 343.0; // m/s

    // Rate, analysis frequencies (60 Hz to 6 kHz, logarithmic), reference level and the
    // per-cabinet compensation.
    void Prepare(double sampleRate) noexcept;
    SimpleCabFilterSet Compute(const SimpleCabSettings& settings) const noexcept;
    // Mean power over the analysis frequencies, dB (both channels averaged when spread).
    double MeasureLevel(const SimpleCabFilterSet& set) const noexcept;
    // H of one channel at ω (radians per sample), exact delays.
    static std::complex<double> EvaluateChannel(const SimpleCabFilterSet& set, int channel, double omega) noexcept;

    double SampleRate() const noexcept { return sampleRate_; }
    double ReferenceLevelDb() const noexcept { return referenceLevelDb_; }
    double CabinetCompensationDb(int cabinet) const noexcept;
    double AnalysisFrequency(int i) const noexcept { return analysis_[static_cast<std::size_t>(i)]; }

private:
    SimpleCabChannelDesign DesignChannel(const SimpleCabSettings& s, int side) const noexcept;
    SimpleCabMicDesign DesignMic(int type, double position, double distance, const SimpleCabCabinetVoicing& r) const noexcept;

    double sampleRate_ = 48000.0;
    double referenceLevelDb_ = 0.0;
    std::array<double, kAnalysisPoints> analysis_{};
    std::array<double, 5> cabinetCompensationDb_{};
};

} // namespace tonewell
