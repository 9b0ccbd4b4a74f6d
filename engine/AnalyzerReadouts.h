#pragma once

// What an analysing node measures, as the executor's diagnostics records read it. The
// input analyzer effect fills these and implements AnalyzerReadoutSource; the engine
// knows only this header, not the effect.

#include <array>
#include <cstdint>
#include <limits>

namespace tonewell {

struct AnalyzerReadouts {
    static constexpr int kSpectrumBins = 64;
    static constexpr int kBands = 24;
    // Loudness readings hold this when they have no value.
    static constexpr double kNoValue = std::numeric_limits<double>::lowest();

    bool hasData = false;
    double peakPercent = 0.0; // peak follower, % of full scale, 0..100
    double rmsPercent = 0.0;  // RMS follower, % of full scale, 0..100
    double levelDbu = 0.0;
    double levelDbv = 0.0;
    double levelVolts = 0.0; // volts RMS
    bool loudnessValid = false;
    double momentaryLufs = kNoValue;  // 400 ms window
    double shortTermLufs = kNoValue;  // 3 s window
    double integratedLufs = kNoValue; // gated, over the momentary history
    int activeChannels = 0;           // channels with signal in the last 2 s, 0..2
    bool stereo = false;
    std::array<float, kSpectrumBins> spectrum; // dB, -120..0, smoothed
    std::array<float, kBands> bands;           // dB, -96..0, smoothed
    std::int64_t lastAnalysisMs = 0;           // wall clock, ms since 1970

    AnalyzerReadouts() {
        spectrum.fill(-120.0f);
        bands.fill(-96.0f);
    }
};

// A node whose latest measurements the diagnostics snapshot reads. Read while the audio
// thread does not run the node (the engine lock is held).
class AnalyzerReadoutSource {
public:
    virtual const AnalyzerReadouts& GetAnalyzerReadouts() const noexcept = 0;

protected:
    ~AnalyzerReadoutSource() = default;
};

} // namespace tonewell
