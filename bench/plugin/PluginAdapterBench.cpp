// Cost of the adapter's processBlock around the controller's own block entry, with a one-
// node gain preset running, at 64, 128 and 512 samples: the difference is the adapter's
// overhead (play head, MIDI hand-off, automation try-lock, outgoing MIDI).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "storage/AppDataPaths.h"
#include "tests/support/TempFolder.h"

namespace {

// Times one audio block through two entry points of the same fixture: the adapter's processBlock,
// and ProcessBlock on the controller that adapter hands out. Each benchmark function builds its
// own fixture before its loop, so loading state and preparing stay off the clock. Both refill the
// buffer inside the timed loop, so the cost of the sine is in both figures and drops out when one
// is subtracted from the other.
struct BenchAdapter {
    explicit BenchAdapter(int block)
    {
        // Set before the adapter is constructed, so its constructor already finds the temporary
        // data root.
        tonewell::SetDataRootOverride(folder / "product");
        adapter = std::make_unique<tonewell::PluginProcessorAdapter>();
        // Starting from the adapter's own serialized state keeps the remaining keys as the
        // controller wrote them; only the mixer and preset entries are changed.
        nlohmann::json state = nlohmann::json::parse(adapter->getController().SerializeState());
        state.erase("mixer");
        state["presetId"] = "bench";
        state["preset"] = {
            {"id", "bench"},
            {"name", "Gain"},
            {"graph",
             {{"nodes", {{{"id", "g"}, {"type", "gain"}, {"params", {{"gainDb", -6.0}}}}}},
              {"edges", {{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}}}}}};
        const std::string text = state.dump();
        adapter->setStateInformation(text.data(), static_cast<int>(text.size()));
        // In JUCE, prepareToPlay does not itself update what getSampleRate and getBlockSize
        // return, so both are set first.
        adapter->setRateAndBufferSizeDetails(48000.0, block);
        adapter->prepareToPlay(48000.0, block);
        buffer.setSize(2, block);
        midi.ensureSize(4096);
    }
    ~BenchAdapter()
    {
        adapter->releaseResources();
        adapter.reset();
        tonewell::SetDataRootOverride({});
    }
    void Fill()
    {
        // Processing happens in place, so without a refill each block would lose another 6 dB and
        // the signal would shrink towards zero.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample(c, i, 0.25f * std::sin(0.01f * static_cast<float>(i + c)));
    }

    // Members are destroyed in reverse order, so JUCE stays initialised until the adapter, buffers
    // and folder are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    const tonewell::test::TempFolder folder{"qv-bench"};
    std::unique_ptr<tonewell::PluginProcessorAdapter> adapter;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

void BM_AdapterProcessBlock(benchmark::State& state)
{
    BenchAdapter bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench.Fill();
        bench.adapter->processBlock(bench.buffer, bench.midi);
        benchmark::DoNotOptimize(bench.buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ControllerProcessBlock(benchmark::State& state)
{
    BenchAdapter bench(static_cast<int>(state.range(0)));
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bench.Fill();
        tonewell::StereoBlock block{bench.buffer.getWritePointer(0), bench.buffer.getWritePointer(1)};
        benchmark::DoNotOptimize(bench.adapter->getController().ProcessBlock(block, block, n));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AdapterProcessBlock)->Arg(64)->Arg(128)->Arg(512);
BENCHMARK(BM_ControllerProcessBlock)->Arg(64)->Arg(128)->Arg(512);

} // namespace
