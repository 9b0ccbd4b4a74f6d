#pragma once

// "eq_graphic": a stereo equaliser of 5 to 10 peaking bands, each with its own switch,
// frequency, gain and Q, in single precision. Six flat layouts (bass, guitar, general
// purpose; 5 and 10 bands) are its factory presets; the effect itself only stores the
// "preset" number, a layout is chosen by applying its parameter set.
//
// A fresh node plays the default layout, and its parameters' defaults are that layout's
// values: profile "General Purpose · 5 Band", five bands switched on at its frequencies
// and widths (60 Hz to 10 kHz), the other five off, all gains 0 dB (so it passes audio
// unchanged and answers at once when a band's gain moves).
//
// Changes glide: a band's gain, frequency and Q move to their settings in a straight
// line over 20 ms (the band designed again every 16 samples), and a band switched off (or above the band count) glides to
// 0 dB before it drops out; filter states are never cleared by a setting.
//
// Threads: SetParameter, GetParameter, Prepare and Reset run between blocks on the
// thread that drives the node; Process never allocates, locks or does I/O and flushes
// denormals on whatever thread runs it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effects/amp/eq/EqSection.h"
#include "engine/EffectTypeDescriptor.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class GraphicEQEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "eq_graphic";
    static constexpr const char* kUuid = "ef8240ba-c973-4e09-ab65-4faf56a8ecbf";
    static constexpr int kBands = 10;
    static constexpr int kDefaultPreset = 4; // "general-5"

    GraphicEQEffect();

    // The octave grid of band n (1..10), 31.25 · 2^(n−1) Hz, that the 10-band general
    // layout stands on.
    static double DefaultFrequency(int band) noexcept;

    // "bandCount" (rounded, 5..10), "preset" (rounded, not limited) and
    // "band<n><Enabled|Gain|Freq|Q>" with n 1..10 (leading zeros allowed). A non-finite
    // value, an unknown id, a band number out of range or an unreadable number is ignored.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears every band's history and lands every glide on its target.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    bool LoadResource(const std::filesystem::path&) override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "eq"; }

    // The section a band runs now (for measurement).
    const eq::Section& BandSection(int index) const noexcept { return bands_[index].section; }
    bool IsGliding() const noexcept;

    // The 42 descriptors and the six layouts, as registered.
    static std::vector<EffectParameterDescriptor> Parameters();
    static std::vector<FactoryPreset> Layouts(const std::vector<EffectParameterDescriptor>& parameters);

    // Peaking section of the equaliser (no 1 Hz floor; frequency limited to
    // max(min(0.49·rate, 20000), 20)); identity below 0.001 dB or for a degenerate a0.
    static void DesignBand(eq::Section& out, double gainDb, double frequency, double q, double sampleRate) noexcept;

private:
    struct Band {
        bool on = true;
        double gain = 0.0;
        double frequency = 1000.0;
        double q = 1.0;
        eq::BandGlide glide;
        eq::Section section;
    };

    double EffectiveGain(int index) const noexcept;
    void SnapAll() noexcept;
    void StepGlides() noexcept;
    // A band id's number (1..10) and suffix; false when id is not of that form.
    static bool ParseBandId(std::string_view id, int& band, std::string_view& suffix) noexcept;

    Band bands_[kBands];
    int bandCount_ = 5;
    int preset_ = kDefaultPreset;
    double glideCoefficient_ = 1.0;
    bool primed_ = false;
};

void RegisterGraphicEQEffect();
EffectTypeDescriptor MakeGraphicEQTypeDescriptor();

} // namespace tonewell
