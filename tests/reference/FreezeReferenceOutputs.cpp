// Plays the reference suites' cases through the shipped drive pedals, reverbs, spectral
// pitch engine and octave effect and writes what they played, kept as FrozenOutput
// numbers, to drive.frozen, reverb.frozen and pitch.frozen in the folder given:
//
//   freeze_reference_outputs <folder> [drive] [reverb] [pitch]   (no set named: all three)
//
// Run when one of those sounds changes on purpose (README.md beside this file). Each case
// is played with the portable kernels and with the AVX2 ones; where the two played
// differently, the AVX2 output is kept too, as "<name>@avx2". Neither form depends on the
// compiler (no kernel that feeds these lets it fuse a product and a sum), so any tree
// writes the same bytes. The two forms differ only in the rounding of the same
// arithmetic, which the pitch engine's
// phase locking carries on from hop to hop, growing over each sound and starting afresh
// after a silence. Both entries then keep, sample for sample, the last kKeptStretch
// samples before each end of a sound where the two forms differ by more than
// kSensitiveDifference: a rounding change elsewhere (a coefficient's last bit) has grown
// largest there, on a few samples that no sampled value would catch. And both watch the
// kWatched samples outside those stretches where the two forms differ most.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "platform/CpuFeatures.h"
#include "tests/drive/DriveReferenceCases.h"
#include "tests/pitch/PitchReferenceCases.h"
#include "tests/reverb/ReverbReferenceCases.h"
#include "tests/support/FrozenOutput.h"

namespace tonewell::test {
namespace {

std::unique_ptr<EffectProcessor> Drive(const std::string& type) {
    if (type == "fuzz") return std::make_unique<FuzzEffect>();
    if (type == "distortion") return std::make_unique<DistortionEffect>();
    return std::make_unique<OverdriveEffect>();
}

std::unique_ptr<EffectProcessor> Reverb(const std::string& type) {
    if (type == "reverb_spring") return std::make_unique<SpringReverbEffect>();
    return std::make_unique<VerbalEffect>();
}

constexpr std::size_t kWatched = 128;
// With one coefficient changed in its last bit (the phase advance, a window value, the atan
// fit), the pitch engine went past the suites' 1e-5 from its unchanged output, where
// nothing else kept saw it, as far as 1,936 samples before the end of a sound, and always
// where its two forms differed by 1.3e-4 or more over the last 2,000. Where they
// differ by less than ten times the tolerance the stretch is left out: kept everywhere,
// the stretches would take nearly twice the room.
constexpr std::uint32_t kKeptStretch = 2000;
constexpr double kSensitiveDifference = 1e-4;
// A sound ends where the output stays below this share of the channel's peak for two
// segments.
constexpr double kQuietShare = 0.05;
constexpr std::uint32_t kQuietLength = 2 * kFrozenSegment;

// One past the last sample of each sound of x, and x's end.
std::vector<std::uint32_t> SoundEnds(const std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    std::vector<std::uint32_t> ends;
    bool sounding = false;
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= kQuietShare * peak) {
            sounding = true;
            last = i;
        } else if (sounding && i - last >= kQuietLength) {
            ends.push_back(last + 1);
            sounding = false;
        }
    }
    ends.push_back(static_cast<std::uint32_t>(x.size()));
    return ends;
}

// The stretches of a channel played as `a` and `b` in the two forms to keep whole:
// start and end, in order and apart.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SensitiveStretches(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    for (std::uint32_t end : SoundEnds(a)) {
        std::uint32_t start = end > kKeptStretch ? end - kKeptStretch : 0;
        if (!kept.empty()) start = std::max(start, kept.back().second);
        float largest = 0.0f;
        for (std::uint32_t i = start; i < end; ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
        if (largest > kSensitiveDifference) kept.push_back({start, end});
    }
    return kept;
}

// The positions of the `count` largest differences between a and b outside `skip` (none
// where they agree), ascending.
std::vector<std::uint32_t> LargestDifferences(const std::vector<float>& a, const std::vector<float>& b, std::size_t count,
                                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& skip) {
    std::vector<std::uint32_t> at;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
        const bool kept = std::any_of(skip.begin(), skip.end(), [i](const auto& s) { return i >= s.first && i < s.second; });
        if (a[i] != b[i] && !kept) at.push_back(i);
    }
    const auto larger = [&](std::uint32_t i, std::uint32_t j) {
        const float di = std::fabs(a[i] - b[i]), dj = std::fabs(a[j] - b[j]);
        return di != dj ? di > dj : i < j;
    };
    if (at.size() > count) {
        std::nth_element(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(count), at.end(), larger);
        at.resize(count);
    }
    std::sort(at.begin(), at.end());
    return at;
}

// `play` once in each kernel form; the AVX2 output is kept only where it differs.
template <class Play>
void FreezeBothForms(FrozenSet& set, const std::string& name, Play play) {
    platform::ForceScalarKernels(true);
    const Channels portable = play();
    platform::ForceScalarKernels(false);
    if (!platform::CpuHasAvx2Fma()) throw std::runtime_error("the AVX2 outputs need a processor with AVX2/FMA");
    const Channels avx2 = play();
    set[name] = Freeze(portable);
    if (avx2 != portable) {
        FrozenOutput& other = set[name + "@avx2"] = Freeze(avx2);
        for (std::size_t ch = 0; ch < portable.size(); ++ch) {
            const auto stretches = SensitiveStretches(portable[ch], avx2[ch]);
            const std::vector<std::uint32_t> at = LargestDifferences(portable[ch], avx2[ch], kWatched, stretches);
            for (auto [output, played] : {std::pair{&set[name], &portable}, std::pair{&other, &avx2}}) {
                FrozenChannel& c = output->channels[ch];
                const std::vector<float>& x = (*played)[ch];
                c.watchedAt = at;
                for (std::uint32_t i : at) c.watched.push_back(x[i]);
                for (const auto& [start, end] : stretches) c.stretches.push_back({start, std::vector<float>(x.begin() + start, x.begin() + end)});
            }
        }
    }
    std::printf("%-48s %s\n", name.c_str(), avx2 != portable ? "portable and avx2" : "one for both forms");
}

void FreezeSets(const std::string& dir, const std::set<std::string>& sets) {
    if (sets.count("drive")) {
        FrozenSet drive;
        for (const drive_reference::ReferenceCase& c : drive_reference::Cases())
            FreezeBothForms(drive, c.name, [&] {
                auto fx = Drive(c.type);
                return drive_reference::PlayDriveCase(*fx, c, false);
            });
        WriteFrozenSet(dir + "/drive.frozen", drive);
    }
    if (sets.count("reverb")) {
        FrozenSet reverb;
        for (const reverb_reference::ReverbReferenceCase& c : reverb_reference::ReverbCases())
            FreezeBothForms(reverb, c.name, [&] {
                auto fx = Reverb(c.type);
                return reverb_reference::PlayReverbCase(*fx, c, false);
            });
        WriteFrozenSet(dir + "/reverb.frozen", reverb);
    }
    if (sets.count("pitch")) {
        FrozenSet pitch;
        const auto [left, right] = pitch_reference::ReferenceInput();
        for (const pitch_reference::EngineCase& c : pitch_reference::EngineCases())
            FreezeBothForms(pitch, "engine_" + c.name, [&] {
                PitchShifterEngine engine;
                return pitch_reference::PlayEngine(engine, c, left, right, false);
            });
        SetPitchEngineSeedSource([]() -> std::uint32_t { return 5; });
        for (const pitch_reference::OctaveCase& c : pitch_reference::OctaveCases())
            FreezeBothForms(pitch, "octave_" + c.name, [&] {
                OctaveEffect fx;
                return pitch_reference::PlayOctave(fx, c, left, right, false);
            });
        SetPitchEngineSeedSource(nullptr);
        WriteFrozenSet(dir + "/pitch.frozen", pitch);
    }
}

} // namespace
} // namespace tonewell::test

int main(int argc, char** argv) {
    const std::set<std::string> known = {"drive", "reverb", "pitch"};
    if (argc < 2) {
        std::fprintf(stderr, "usage: freeze_reference_outputs <folder> [drive] [reverb] [pitch]\n");
        return 2;
    }
    std::set<std::string> sets(argv + 2, argv + argc);
    for (const std::string& s : sets)
        if (!known.count(s)) {
            std::fprintf(stderr, "freeze_reference_outputs: no set \"%s\" (drive, reverb, pitch)\n", s.c_str());
            return 2;
        }
    if (sets.empty()) sets = known;
    // Every case is played in both forms; a processor without the wide one cannot.
    if (!tonewell::platform::CpuHasAvx2Fma()) {
        std::fprintf(stderr, "freeze_reference_outputs: skipped: the AVX2 outputs need a processor with AVX2/FMA\n");
        return 77;
    }
    try {
        tonewell::test::FreezeSets(argv[1], sets);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "freeze_reference_outputs: %s\n", e.what());
        return 1;
    }
    return 0;
}
