#pragma once

// Feeds the page's meters and analysis views from what the audio thread leaves in the
// multi-preset mixer: the probe roster ("sldRoster"), block and node meters ("sld", with
// the selected input's held peak "h" while a calibration holds it), input analyzer
// figures ("sldA"), the watched node's spectrum ("sldS"), loudness watches ("sldL"),
// processing figures ("dspPerformance"), spatial positions ("spatialPosition") and the
// notes guitar-to-MIDI nodes play ("guitarToMidiNote", on change, with the spatial). The
// editor tick drives it; the diagnostics requests steer it. Most messages go out only
// while the page says it is visible.
//
// Periods (in editor ticks): performance 12, roster 3, spatial 3, spectrum 2, loudness 6;
// a roster cycle at most every 50 ms, a performance report at most every 200 ms. A watch
// lapses 5 s after its last renewal.
//
// Threads: message thread only; allocates. The mixer queries take the mixer's own reader
// guard, never the controller mutex: holding that would silence audio blocks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mixer/MultiPresetMixer.h"
#include "storage/DiagnosticsRequests.h"

namespace tonewell {

class AnalysisTelemetry final : public DiagnosticsTelemetry {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kPerformancePeriod = 12;
    static constexpr int kRosterPeriod = 3;
    static constexpr int kSpatialPeriod = 3;
    static constexpr int kSpectrumPeriod = 2;
    static constexpr int kLoudnessPeriod = 6;
    static constexpr std::chrono::nanoseconds kRosterSpacing{50'000'000};
    static constexpr std::chrono::nanoseconds kPerformanceSpacing{200'000'000};
    static constexpr std::chrono::seconds kWatchLifetime{5};
    // The spatial positioner's type; its nodes report where the source sits.
    static constexpr const char* kSpatialType = "a3196960-a89b-4388-829e-cbf8d8dd91c3";
    // The guitar-to-MIDI converter's type; its nodes report the note they play.
    static constexpr const char* kGuitarToMidiType = "guitar_to_midi";

    struct Environment {
        MultiPresetMixer* mixer = nullptr;
        std::function<void(const std::string&)> sendToUi;
        // The host's current sample rate and block size.
        std::function<std::pair<double, int>()> hostFormat;
        // Audio blocks the controller gave up because it was busy; empty reads as none.
        std::function<std::uint64_t()> blocksGivenUp;
        // Tests replace the clock; empty means the steady clock.
        std::function<Clock::time_point()> now;
    };

    explicit AnalysisTelemetry(Environment environment);

    // One editor tick: the periodic work, in the order performance, roster, spatial,
    // spectrum, loudness.
    void Tick();

    // "uiVisibility": gates the periodic messages.
    void SetPageVisible(bool visible) { pageVisible_ = visible; }
    bool PageVisible() const { return pageVisible_; }
    // A page opened ("uiReady"): the figures sent only on change go out again.
    void PageOpened() { lastGuitarNotes_ = nullptr; }
    std::uint32_t RosterSequence() const { return rosterSequence_; }

    // DiagnosticsTelemetry (the diagnostics requests).
    void RequestSignalDiagnostics() override;
    void RequestPerformanceStats() override;
    void MarkProbeListChanged() override { rosterForced_ = true; }
    bool IsDiagnosticsEnabled() const override { return pageVisible_; }
    void SetSpectrumWatch(const std::string& scope, const std::string& presetId, const std::string& nodeId) override;
    void ClearSpectrumWatch() override;
    void SetLoudnessWatch(const std::string& scope, const std::string& presetId, const std::string& nodeId) override;
    void ClearLoudnessWatch() override;
    void WatchOutputLoudness() override;
    void ClearOutputLoudnessWatch() override;

private:
    struct RosterEntry {
        std::string scope;
        std::string presetId;
        std::string nodeId;
        std::string nodeType;
        bool analyzer = false;
        bool operator==(const RosterEntry&) const = default;
    };
    struct Watch {
        WatchTarget target;
        Clock::time_point expiry{};
    };

    Clock::time_point Now() const;
    void Send(const nlohmann::json& message) const;
    void RunRosterCycle(Clock::time_point now);
    void SendPerformance(Clock::time_point now);
    void SendSpatialPositions();
    void SendGuitarToMidiNotes();
    void SendSpectrum();
    void SendLoudness(const std::string& scope, const std::string& presetId, const std::string& nodeId,
                      const LoudnessReading& reading, bool outputSlot);
    static bool PeriodMet(int& counter, int period);

    Environment env_;
    bool pageVisible_ = true;
    int performanceTicks_ = 0;
    int rosterTicks_ = 0;
    int spatialTicks_ = 0;
    int spectrumTicks_ = 0;
    int loudnessTicks_ = 0;
    bool rosterRequested_ = false;
    bool performanceRequested_ = false;
    std::optional<Clock::time_point> lastRoster_;
    std::optional<Clock::time_point> lastPerformance_;
    std::vector<RosterEntry> roster_;
    bool rosterForced_ = false;
    std::uint32_t rosterSequence_ = 0;
    std::optional<bool> spatialActive_;
    nlohmann::json lastGuitarNotes_; // the last "guitarToMidiNote" list sent; null before any
    std::optional<Watch> spectrumWatch_;
    std::optional<Watch> loudnessWatch_;
    std::optional<Clock::time_point> outputWatchExpiry_;
};

} // namespace tonewell
