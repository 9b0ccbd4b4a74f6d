#pragma once

// "eq_parametric": a four-band stereo equaliser in single precision: a low band (shelf
// or bell), two bells (low-mid, high-mid) and a high band (shelf or bell), each with
// gain, frequency and Q. Eight factory presets.
//
// Changes glide: gain, frequency and Q move to their settings in a straight line over
// 20 ms, the band designed again every 16 samples; a shape change (shelf <-> bell) glides the band to 0 dB, switches there,
// and glides back. Filter states are never cleared by a setting. A non-finite result of
// one channel resets that channel's history only; the other channel keeps playing.
//
// Threads: SetParameter, GetParameter, Prepare and Reset run between blocks on the
// thread that drives the node (an analysis service may also own an instance); Process
// never allocates, locks or does I/O and flushes denormals on whatever thread runs it.

#include <span>
#include <string>
#include <vector>

#include "effects/amp/eq/EqSection.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class ParametricEQEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "eq_parametric";
    static constexpr const char* kUuid = "4b4025ca-64cd-4180-be79-81873b618dba";
    static constexpr int kBands = 4;
    enum BandIndex { kLow = 0, kLowMid = 1, kHighMid = 2, kHigh = 3 };
    enum class Shape { Bell, LowShelf, HighShelf };

    ParametricEQEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    // The twelve gain, frequency and Q ids are limited to their rows; "lowShape" and
    // "highShape" choose a shelf below 0.5 and a bell from 0.5 on. Non-finite values and
    // unknown ids are ignored.
    void SetParameter(const std::string& id, double value) override;
    // Stored value; shapes 0 (shelf) or 1 (bell); 0 for an unknown id.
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

    const eq::Section& BandSection(int index) const noexcept { return bands_[index].section; }
    Shape BandShape(int index) const noexcept { return bands_[index].current; }
    bool IsGliding() const noexcept;

    // Cookbook section in single precision with the Q-form shelves; identity below
    // 0.001 dB, for a degenerate a0 or non-finite coefficients. Frequency limited to
    // max(0.49·rate, 20).
    static void DesignBand(eq::Section& out, Shape shape, double gainDb, double frequency, double q,
                           double sampleRate) noexcept;

    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

private:
    struct Band {
        double gain = 0.0, frequency = 100.0, q = 1.0;
        bool shelf = false;  // wanted shape (low and high band only)
        Shape current = Shape::Bell; // shape in use
        eq::BandGlide glide;
        eq::Section section;
    };

    Shape WantedShape(int index) const noexcept;
    void SnapAll() noexcept;
    void StepGlides() noexcept;

    Band bands_[kBands];
    double glideCoefficient_ = 1.0;
    bool primed_ = false;
};

void RegisterParametricEQEffect();
EffectTypeDescriptor MakeParametricEQTypeDescriptor();

} // namespace tonewell
