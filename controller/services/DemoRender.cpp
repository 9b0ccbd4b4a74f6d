/*
 * Runs a clip through the live mixer offline and collects the output together with the chain's
 * tail; helpers settle the render rate and the file name. RenderClipThroughChain borrows the mixer
 * under the controller mutex, prepares it for the clip's rate and leaves it to LiveRestore to
 * prepare it for live use again. That guard is declared after the lock and so destroyed before it,
 * which keeps the mutex held until the mixer is restored.
 */
#include "controller/services/DemoRender.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "controller/presets/ArchiveFileNames.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

namespace {

constexpr std::array<int, 6> kRenderRates = {44100, 48000, 88200, 96000, 176400, 192000};
// A linear peak, about 62.5 dB below full scale. The tail detection and the final trim share it,
// so both mean the same by quiet.
constexpr float kQuietLevel = 0.00075f;

void PrepareAndReset(MultiPresetMixer& mixer, double rate, int block) {
    mixer.Prepare(rate, block);
    mixer.Reset();
}

// Puts the mixer back for the live engine on every way out of a render.
class LiveRestore {
public:
    LiveRestore(MultiPresetMixer& mixer, double rate, int block) : mixer_(mixer), rate_(rate), block_(block) {}
    // Does nothing without a usable rate and block size. The catch is needed because a destructor
    // is noexcept by default: an escaping exception would end the process.
    ~LiveRestore() {
        if (rate_ <= 0.0 || block_ <= 0) return;
        try {
            PrepareAndReset(mixer_, rate_, block_);
        } catch (...) {
            // Nothing can be reported from here; the next prepare from the host mends it.
        }
    }
    LiveRestore(const LiveRestore&) = delete;
    LiveRestore& operator=(const LiveRestore&) = delete;

private:
    MultiPresetMixer& mixer_;
    double rate_;
    int block_;
};

} // namespace

bool IsSupportedRenderSampleRate(double rate) {
    // The negated test also rejects NaN, and the upper bound keeps the cast to int in range. A
    // rate of 44100.4 rounds to 44100 and passes.
    if (!(rate > 0.0) || rate > 192000.0) return false;
    const double rounded = std::round(rate);
    return std::find(kRenderRates.begin(), kRenderRates.end(), static_cast<int>(rounded)) != kRenderRates.end();
}

double ResolveRenderSampleRate(const nlohmann::json& request, double engineRate, std::string& error) {
    if (!(engineRate > 0.0)) {
        error = "Audio device sample rate is unavailable";
        return 0.0;
    }
    auto it = request.find("renderSampleRate");
    if (it == request.end() || it->is_null()) return engineRate;
    if (!it->is_number()) {
        error = "Render sample rate is invalid";
        return 0.0;
    }
    const double requested = it->get<double>();
    // The engine's own rate is returned as it is, without being held to the supported list.
    if (!(requested > 0.0)) return engineRate;
    if (!IsSupportedRenderSampleRate(requested)) {
        error = "Unsupported render sample rate";
        return 0.0;
    }
    return std::round(requested);
}

std::string MakeRenderFileName(const std::string& suggestedName, double rate) {
    std::string name = SanitizeFileName(suggestedName.empty() ? std::string("demo-audio.wav") : suggestedName);
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tail == ".wav") name.resize(name.size() - 4);
    }
    if (name.empty()) name = "demo-audio";
    // The kilohertz are rounded to a whole number: 44100 Hz gives "-44" and 176400 Hz gives
    // "-176".
    return name + "-" + std::to_string(static_cast<long long>(std::llround(rate * 0.001))) + ".wav";
}

bool RenderClipThroughChain(MultiPresetMixer& mixer, std::mutex& controllerMutex, const ClipAudio& clip,
                            int blockSize, double engineRate, int engineBlockSize, double tempo,
                            std::vector<float>& left, std::vector<float>& right) {
    if (clip.channels.empty() || clip.channels[0].empty()) return false;
    const double rate = clip.sampleRate;
    if (!(rate > 0.0)) return false;
    const std::vector<float>& in0 = clip.channels[0];
    // A second channel of another length is ignored and the first feeds both sides, so the copies
    // below never read past the end of in1.
    const std::vector<float>& in1 = clip.channels.size() > 1 && clip.channels[1].size() == in0.size()
                                        ? clip.channels[1]
                                        : clip.channels[0];
    const std::size_t n = in0.size();
    const int block = std::max(32, blockSize);
    // Both limits count blocks, rounded up. At 48000 Hz with blocks of 512, a quarter second is 24
    // blocks and eight seconds are 750.
    const std::size_t quietLimit = std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(rate * 0.25 / block)));
    const std::size_t tailLimit =
        std::max(quietLimit, static_cast<std::size_t>(std::ceil(rate * 8.0 / block)));

    left.clear();
    right.clear();
    // Room for the longest possible result is reserved before the mutex is taken, so the inserts
    // in the loop do not reallocate while the live engine waits.
    left.reserve(n + tailLimit * static_cast<std::size_t>(block));
    right.reserve(n + tailLimit * static_cast<std::size_t>(block));
    std::vector<float> inL(block), inR(block), outL(block), outR(block);

    std::lock_guard<std::mutex> lock(controllerMutex);
    // Back to what the device prepared, not the host's current block: a host may send
    // blocks up to the largest it announced.
    const bool live = mixer.prepared && mixer.sampleRate > 0.0 && mixer.maxBlockSize > 0;
    // Must be built before the next line prepares the mixer for the clip, while the mixer still
    // holds its live settings.
    LiveRestore restore(mixer, live ? mixer.sampleRate : engineRate, live ? mixer.maxBlockSize : engineBlockSize);
    PrepareAndReset(mixer, rate, block);
    // A render of its own, off the host's timeline: its modulators run free.
    mixer.SetTransport(HostTransport{});

    std::size_t t = 0;
    std::size_t tailBlocks = 0;
    std::size_t quietRun = 0;
    // The clip comes first, then blocks of silence that let the chain ring out. A clip of 1000
    // frames with blocks of 512 runs as 512, then 488, then full tail blocks.
    while (t < n || tailBlocks < tailLimit) {
        const bool input = t < n;
        const int k = input ? static_cast<int>(std::min<std::size_t>(n - t, block)) : block;
        // Cleared on each pass, so a short last block or a tail block carries no samples left from
        // the one before.
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);
        if (input) {
            std::copy_n(in0.begin() + static_cast<std::ptrdiff_t>(t), k, inL.begin());
            std::copy_n(in1.begin() + static_cast<std::ptrdiff_t>(t), k, inR.begin());
        }
        mixer.SetTempo(tempo);
        const ChannelPair source{inL.data(), inR.data()};
        const OutputChannelPair sink{outL.data(), outR.data()};
        mixer.Process(&source, &sink, k);
        left.insert(left.end(), outL.begin(), outL.begin() + k);
        right.insert(right.end(), outR.begin(), outR.begin() + k);
        if (input) {
            t += static_cast<std::size_t>(k);
            continue;
        }
        ++tailBlocks;
        float peak = 0.0f;
        for (int i = 0; i < k; ++i) peak = std::max({peak, std::abs(outL[i]), std::abs(outR[i])});
        // One louder block starts the count again, so echoes less than a quarter second apart are
        // not cut off between repeats.
        quietRun = peak > kQuietLevel ? 0 : quietRun + 1;
        if (quietRun >= quietLimit) break;
    }

    // Only a real quiet tail goes, and all of it; an all-quiet render is kept whole.
    const std::size_t keepRun = std::max<std::size_t>(1, static_cast<std::size_t>(std::nearbyint(rate * 0.05)));
    const std::size_t keep = TrimTrailingSilence(left, right, kQuietLevel, keepRun);
    if (keep > 0) {
        left.resize(keep);
        right.resize(keep);
    }
    // Clears the clip's remains from the mixer even when LiveRestore has no valid format and does
    // nothing.
    mixer.Reset();
    return !left.empty() && left.size() == right.size();
}

} // namespace tonewell
