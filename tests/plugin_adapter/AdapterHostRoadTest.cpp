// experiment
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/DemoClip.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

using Channels = std::vector<std::vector<float>>;

const std::vector<float>& Clip()
{
    static const std::vector<float> clip = ReadPcm16WavFirstChannel(TEST_DEMO_CLIP_PATH);
    return clip;
}

float In(int c, long long i)
{
    const auto& clip = Clip();
    const float x = clip[static_cast<std::size_t>(i % static_cast<long long>(clip.size()))];
    return c == 0 ? x : 0.8f * x;
}

Channels Render(PluginProcessorAdapter& adapter, const std::vector<int>& sizes, long long total)
{
    Channels out(2);
    juce::MidiBuffer midi;
    long long done = 0;
    std::size_t next = 0;
    while (done < total) {
        const int n = static_cast<int>(std::min<long long>(sizes[next++ % sizes.size()], total - done));
        juce::AudioBuffer<float> buffer(2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, In(c, done + i));
        midi.clear();
        adapter.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                out[c].push_back(buffer.getSample(c, i));
        done += n;
    }
    return out;
}

class HostRoad : public AdapterFixture {};

TEST_F(HostRoad, Experiment)
{
    ASSERT_FALSE(Clip().empty());
    const long long total = 96000;
    auto ref = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
    ref->setNonRealtime(true);
    Prepare(*ref, kRate, 4096);
    std::printf("preset %s\n", ref->getController().ActivePresetId().c_str());
    const auto expected = Render(*ref, {512}, total);
    for (int size : {1, 7, 32, 64, 511, 512, 4096}) {
        auto a = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
        a->setNonRealtime(true);
        Prepare(*a, kRate, 4096);
        const auto out = Render(*a, {size}, total);
        double peak = 0; long long at = -1;
        for (int c = 0; c < 2; ++c) for (long long i = 0; i < total; ++i) {
            double d = std::abs(out[c][i] - expected[c][i]);
            if (d > peak) { peak = d; }
            if (d > 1e-6 && at < 0) at = i;
        }
        std::printf("size %d peak %g first %lld\n", size, peak, at);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
