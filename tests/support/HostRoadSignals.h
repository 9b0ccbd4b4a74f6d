#pragma once

// What the host road tests (adapter, VST3, CLAP) feed and compare: the shipped demo riff as
// the guitar, cut into host blocks and rendered as two channels end to end, the renders'
// largest difference and level, and the host block sizes they cut the stream into.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/support/DemoClip.h"

namespace tonewell::test {

using RenderedChannels = std::vector<std::vector<float>>;

// The demo riff (a guitar DI) as it loops; `other` gives a different signal of the same
// kind, for what an instance plays before the part a test compares.
class GuitarSignal {
public:
    explicit GuitarSignal(const std::string& clipPath) : clip_(ReadPcm16WavFirstChannel(clipPath)) {}
    bool Loaded() const { return clip_.size() > 96000; }
    float operator()(long long i, bool other = false) const
    {
        const auto n = static_cast<long long>(clip_.size());
        return other ? 0.5f * clip_[static_cast<std::size_t>((i * 3 + n / 2) % n)] : clip_[static_cast<std::size_t>(i % n)];
    }

private:
    std::vector<float> clip_;
};

// `total` samples of the guitar on both channels in blocks of the sizes given (cycled):
// play(channels, first, n) plays each block in place, n samples from the stream's sample
// `first` on, and what it leaves in the two channels is the render's.
template <typename PlayBlock>
RenderedChannels RenderGuitarInBlocks(const GuitarSignal& guitar, const std::vector<int>& sizes, long long total,
                                      bool other, PlayBlock&& play)
{
    RenderedChannels out(2, std::vector<float>(static_cast<std::size_t>(total)));
    const auto most = static_cast<std::size_t>(*std::max_element(sizes.begin(), sizes.end()));
    std::vector<float> left(most), right(most);
    float* const channels[2] = {left.data(), right.data()};
    long long done = 0;
    std::size_t next = 0;
    while (done < total) {
        const int n = static_cast<int>(std::min<long long>(sizes[next++ % sizes.size()], total - done));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                channels[c][i] = guitar(done + i, other);
        play(channels, done, n);
        for (int c = 0; c < 2; ++c)
            std::copy_n(channels[c], n, out[static_cast<std::size_t>(c)].begin() + done);
        done += n;
    }
    return out;
}

// Largest difference of two renders from sample `from` on; their lengths must match.
inline double PeakDifferenceFrom(const RenderedChannels& a, const RenderedChannels& b, long long from = 0)
{
    double peak = a.size() == b.size() ? 0.0 : 1e30;
    for (std::size_t c = 0; c < a.size() && c < b.size(); ++c) {
        if (a[c].size() != b[c].size())
            return 1e30;
        for (std::size_t i = static_cast<std::size_t>(std::max<long long>(from, 0)); i < a[c].size(); ++i)
            peak = std::max(peak, std::abs(static_cast<double>(a[c][i]) - b[c][i]));
    }
    return peak;
}

// Level of both channels from sample `from` on, in dB of full scale (RMS).
inline double RenderedRmsDb(const RenderedChannels& a, long long from = 0)
{
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& channel : a)
        for (std::size_t i = static_cast<std::size_t>(std::max<long long>(from, 0)); i < channel.size(); ++i, ++n)
            sum += static_cast<double>(channel[i]) * channel[i];
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(n, 1)) + 1e-30);
}

inline bool RenderedFinite(const RenderedChannels& a)
{
    for (const auto& channel : a)
        for (const float x : channel)
            if (!std::isfinite(x))
                return false;
    return true;
}

// 200 block sizes from 1 to 4096, the same for a seed.
inline std::vector<int> RandomBlockSizes(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(1, 4096);
    std::vector<int> sizes(200);
    for (int& s : sizes)
        s = size(random);
    return sizes;
}

// The host block sizes every format is checked with against blocks of 512.
struct NamedBlockSizes {
    const char* name;
    std::vector<int> sizes;
};
inline std::vector<NamedBlockSizes> HostBlockSizeSplits()
{
    return {{"1", {1}},       {"7", {7}},       {"32", {32}},     {"64", {64}},
            {"511", {511}},   {"512", {512}},   {"4096", {4096}}, {"random", RandomBlockSizes(76)}};
}

} // namespace tonewell::test
