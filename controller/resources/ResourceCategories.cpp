/*
 * Sorts impulse responses into cabinets and reverbs by trying the evidence in order: the given
 * word, the decay of the file's sound, then hint words in the word and folder. The two decay
 * measures work on a mono mix, and either one alone can make a file a reverb. Both give zero
 * seconds for silence or an unusable sample rate, which sorts such a file as a cabinet. User
 * labels are tested against the same word lists, so a category word never becomes a label.
 */
#include "controller/resources/ResourceCategories.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "effects/amp/cab/ImpulseResponseReader.h"
#include "effects/neural/models/NamModelMetadata.h"

namespace tonewell {

namespace {

constexpr std::array<std::string_view, 6> kCabWords = {"cab", "cabs", "cabinet", "cabinets", "cab-ir", "cab-irs"};
constexpr std::array<std::string_view, 9> kReverbWords = {"reverb", "reverbs", "reverb-ir", "reverb-irs", "space",
                                                          "room",   "rooms",   "hall",      "plate"};
// Unlike the lists above, these are searched for inside a longer text, so a stem works: "ambien"
// finds both "ambient" and "ambience".
constexpr std::array<std::string_view, 8> kReverbHints = {"reverb", "room",  "hall",   "plate",
                                                          "spring", "space", "ambien", "chamber"};
constexpr std::array<std::string_view, 12> kGenericWords = {"local",  "imported",      "ir",     "irs",
                                                            "pedal",  "outboard",      "uncategorized",
                                                            "folder", "user",          "custom", "built-in",
                                                            "other"};

// Thresholds of the audio classification.
constexpr double kDecayDropDb = 30.0;
constexpr double kDecayWindowSeconds = 0.01;
constexpr double kDecayReverbSeconds = 0.14;
constexpr double kTailDropDb = 20.0;
constexpr double kTailSpanSeconds = 0.4;
constexpr double kTailReverbSeconds = 0.15;

template <std::size_t N>
bool IsOneOf(const std::string& token, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), token) != words.end();
}

} // namespace

std::optional<std::string> ResourceCategoryFromWord(const std::string& word) {
    const std::string token = NormalizeToken(word);
    if (IsOneOf(token, kCabWords)) return std::string("cab");
    if (IsOneOf(token, kReverbWords)) return std::string("reverb");
    return std::nullopt;
}

double WindowedDecaySeconds(std::span<const float> x, double rate, double dropDb, double window) {
    if (x.empty() || !(rate > 0.0)) return 0.0;
    // A window holds at least one sample; a width of zero would keep the loop below from ever
    // advancing.
    const std::size_t w = std::max<std::size_t>(1, static_cast<std::size_t>(rate * window));
    std::vector<double> energy;
    energy.reserve(x.size() / w + 1);
    for (std::size_t start = 0; start < x.size(); start += w) {
        double sum = 0.0;
        const std::size_t end = std::min(x.size(), start + w);
        for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
        energy.push_back(sum);
    }
    // The first of equally loud windows is taken. energy is not empty here, because x is not.
    const std::size_t p = static_cast<std::size_t>(std::max_element(energy.begin(), energy.end()) - energy.begin());
    // These are energies, so the divisor is 10 and not 20: a drop of 30 dB is a factor of 1000.
    const double threshold = energy[p] * std::pow(10.0, -dropDb / 10.0);
    // Stops at the first window at or below the threshold, so a later swell is not counted. When
    // the sound never falls that far, the result is the time from the peak to the end of the file.
    std::size_t j = p;
    while (j < energy.size() && energy[j] > threshold) ++j;
    // At 48000 Hz a window of 0.01 s is 480 samples, so 14 windows give 6720 / 48000 = 0.14 s,
    // which just reaches the reverb limit.
    return static_cast<double>((j - p) * w) / rate;
}

double EnergyTailSeconds(std::span<const float> x, double rate, double dropDb, double span) {
    if (x.empty() || !(rate > 0.0)) return 0.0;
    std::size_t m = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[m])) m = i;
    // The span is cut at the end of the file. At a very low rate it can round to no samples at
    // all, which the next line turns into zero.
    const std::size_t end = std::min(x.size(), m + static_cast<std::size_t>(rate * span));
    if (m >= end) return 0.0;
    double total = 0.0;
    for (std::size_t i = m; i < end; ++i) total += static_cast<double>(x[i]) * x[i];
    if (total <= 0.0) return 0.0;
    const double threshold = total * std::pow(10.0, -dropDb / 10.0);
    std::size_t j = m;
    double remaining = total;
    // remaining is the energy still to come after sample j. With a drop of 20 dB the loop runs
    // until one hundredth of the total is left. The test on j is needed because rounding can hold
    // remaining above the threshold up to the end.
    while (remaining > threshold && j < end) {
        remaining -= static_cast<double>(x[j]) * x[j];
        ++j;
    }
    return static_cast<double>(j - m) / rate;
}

std::optional<std::string> ClassifyImpulseResponseAudio(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    // The cabinet's own reader, so a file is sorted by the same samples it would play.
    ImpulseResponseData impulse;
    if (!ReadImpulseResponseFile(path, impulse) || impulse.channels == 0 || impulse.samples.empty())
        return std::nullopt;
    std::vector<float> mono;
    if (impulse.channels == 1) {
        mono = std::move(impulse.samples);
    } else {
        const std::size_t c = impulse.channels;
        // Samples are interleaved: with two channels, frame 3 is samples 6 and 7. The whole-number
        // division drops an incomplete last frame.
        const std::size_t frames = impulse.samples.size() / c;
        mono.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum += impulse.samples[f * c + k];
            mono[f] = static_cast<float>(sum / static_cast<double>(c));
        }
    }
    if (WindowedDecaySeconds(mono, impulse.sampleRate, kDecayDropDb, kDecayWindowSeconds) >= kDecayReverbSeconds)
        return std::string("reverb");
    if (EnergyTailSeconds(mono, impulse.sampleRate, kTailDropDb, kTailSpanSeconds) >= kTailReverbSeconds)
        return std::string("reverb");
    return std::string("cab");
}

std::string NormalizeResourceCategory(const ResourceRecord& record, const std::string& word) {
    if (std::optional<std::string> fromWord = ResourceCategoryFromWord(word)) return *fromWord;
    if (std::optional<std::string> fromSound = ClassifyImpulseResponseAudio(record.filePath)) return *fromSound;
    // Reached only when the file could not be read as an impulse response. A readable cabinet in a
    // folder named "Room" therefore stays a cabinet.
    const std::string text = NormalizeToken(word + " " + PathToGenericUtf8(record.filePath.parent_path()));
    for (std::string_view hint : kReverbHints)
        if (text.find(hint) != std::string::npos) return "reverb";
    return "cab";
}

std::optional<std::string> UserCategoryLabel(const std::string& category) {
    const std::string token = NormalizeToken(category);
    if (token.empty() || ResourceCategoryFromWord(category) || IsOneOf(token, kGenericWords)) return std::nullopt;
    const char* space = " \t\r\n";
    // The label is cut from the text as given, not from the token, so its case and inner spaces
    // stay: " Vintage 4x12 " becomes "Vintage 4x12".
    const std::size_t first = category.find_first_not_of(space);
    const std::size_t last = category.find_last_not_of(space);
    return category.substr(first, last - first + 1);
}

} // namespace tonewell
