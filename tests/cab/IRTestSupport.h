#pragma once

// Cabinets and reverbs loaded with impulse files the test writes (32-bit float WAV, so
// the samples arrive exactly), and references built from the same impulses.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects/amp/cab/IRCabEffect.h"
#include "effects/amp/cab/IRReverbEffect.h"
#include "tests/cab/CabTestSupport.h"

namespace tonewell::test {

constexpr double kRate = 48000.0;

// Writes a mono (right empty) or stereo impulse as a float WAV.
inline std::filesystem::path WriteImpulse(const ScratchFolder& folder, const std::string& name,
                                          const std::vector<float>& left, const std::vector<float>& right = {},
                                          std::uint32_t rate = 48000) {
    if (right.empty()) return folder.Write(name, WavFloat(left, 1, rate));
    return folder.Write(name, WavFloat(Interleave({left, right}), 2, rate));
}

inline NodeResource SlotResource(const std::filesystem::path& file, double slotIndex) {
    NodeResource r;
    r.resourceType = "ir";
    r.filePath = file;
    r.parameters["resourceSlotIndex"] = slotIndex;
    return r;
}

// A prepared cabinet that plays the impulses as they are: "Full" quality, no
// normalisation, no trim. settings are applied before the impulses are loaded.
inline std::unique_ptr<IRCabEffect> MakeCab(const std::vector<std::filesystem::path>& files,
                                            const std::vector<std::pair<std::string, double>>& settings = {},
                                            int block = 256, double rate = kRate) {
    auto cab = std::make_unique<IRCabEffect>();
    cab->SetParameter("quality", 3);
    cab->SetParameter("normalizeIR", 0);
    for (const auto& [id, value] : settings) cab->SetParameter(id, value);
    if (!files.empty()) {
        std::vector<NodeResource> resources;
        for (std::size_t i = 0; i < files.size(); ++i) resources.push_back(SlotResource(files[i], static_cast<double>(i)));
        cab->LoadResources(resources, files);
    }
    cab->Prepare(rate, block);
    return cab;
}

inline std::unique_ptr<IRReverbEffect> MakeReverb(const std::filesystem::path& file,
                                                  const std::vector<std::pair<std::string, double>>& settings = {},
                                                  int block = 256, double rate = kRate) {
    auto reverb = std::make_unique<IRReverbEffect>();
    for (const auto& [id, value] : settings) reverb->SetParameter(id, value);
    if (!file.empty()) reverb->LoadResource(file);
    reverb->Prepare(rate, block);
    return reverb;
}

inline double WorstDifference(const std::vector<float>& a, const std::vector<double>& b, std::size_t from = 0,
                              std::size_t to = static_cast<std::size_t>(-1)) {
    double worst = 0.0;
    for (std::size_t i = from; i < std::min({a.size(), b.size(), to}); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

inline std::vector<double> Scaled(const std::vector<double>& x, double g) {
    std::vector<double> y = x;
    for (double& v : y) v *= g;
    return y;
}

inline std::vector<double> Sum(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> y = a;
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[i];
    return y;
}

inline std::vector<double> ToDouble(const std::vector<float>& x) { return std::vector<double>(x.begin(), x.end()); }

} // namespace tonewell::test
