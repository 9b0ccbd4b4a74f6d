// Preset library timings: loading and activating a preset with the built-in amplifier and
// two impulse-response cabinets up to its first processed block, and unpacking a factory
// archive of 100 presets into a fresh store.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "controller/presets/FactoryArchiveLoader.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "storage/AppDataPaths.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/ZipFixtures.h"
#include "tests/support/TempFolder.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A mono 32-bit float WAV of a decaying noise burst.
void WriteImpulse(const fs::path& path, double seconds, unsigned seed) {
    const std::uint32_t rate = 48000;
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<float> samples(frames);
    // A fixed seed repeats the same samples from run to run; the two cabinets' files use seeds 1
    // and 2, so their impulses differ.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // The envelope falls from 1 to about 0.05 half-way and 0.0025 at the end, whatever the length,
    // because i is divided by frames.
    for (std::uint32_t i = 0; i < frames; ++i)
        samples[i] = noise(random) * std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(frames));
    // Both helpers write the value's bytes in machine order, which gives a valid header on
    // little-endian machines, as WAV fields are little-endian.
    auto u32 = [](std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    // For 0.2 s this is 9600 frames and 38400 bytes. The RIFF size is then 38436: the 44-byte
    // header less its first 8 bytes, plus the data.
    const std::uint32_t dataBytes = frames * 4;
    out.write("RIFF", 4);
    u32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(out, 16);
    // Format code 3 is IEEE float, which goes with the 32 bits per sample below.
    u16(out, 3);
    u16(out, 1);
    u32(out, rate);
    u32(out, rate * 4);
    u16(out, 4);
    u16(out, 32);
    out.write("data", 4);
    u32(out, dataBytes);
    // The stream closes on return, so the file is complete before a preset that names it is
    // loaded.
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// The amplifier feeds both cabinets side by side and both feed the output, five edges in all.
// __input__ and __output__ appear only as edge ends, not in the node list.
json AmpWithTwoCabs(const std::string& id, const fs::path& irA, const fs::path& irB) {
    auto cab = [](const char* nodeId, const fs::path& file) {
        return json{{"id", nodeId}, {"type", "cab_ir"}, {"resources", {{{"resourceType", "ir"}, {"filePath", file.string()}}}}};
    };
    return json{{"id", id},
                {"name", id},
                {"version", 2},
                {"graph",
                 {{"nodes", {{{"id", "amp"}, {"type", "amp_builtin"}, {"params", {{"gain", 0.6}}}}, cab("cabA", irA), cab("cabB", irB)}},
                  {"edges", {{{"from", "__input__"}, {"to", "amp"}}, {{"from", "amp"}, {"to", "cabA"}},
                             {{"from", "amp"}, {"to", "cabB"}}, {{"from", "cabA"}, {"to", "__output__"}},
                             {{"from", "cabB"}, {"to", "__output__"}}}}}}};
}

// From the "loadPreset" message to the first block the new preset processed.
void BM_LoadAndActivateAmpWithTwoIRs(benchmark::State& state) {
    const tonewell::test::TempFolder folder("qv-bench-presets");
    tonewell::SetDataRootOverride(folder / "data");
    tonewell::test::FakePluginHost host;
    host.userDataFolder = folder / "user";
    WriteImpulse(folder / "a.wav", 0.2, 1);
    WriteImpulse(folder / "b.wav", 0.2, 2);
    auto controller = std::make_unique<tonewell::PluginController>(host);
    controller->Initialize();
    controller->PrepareToPlay(48000.0, 256);
    // Two presets with the same graph and files, differing only in id and name. The loop
    // alternates them, bench-a first, so that each message asks for another preset than the one
    // before, with equal work to do.
    for (const char* id : {"bench-a", "bench-b"})
        tonewell::StorePreset(controller->GetJsonStore(),
                              *tonewell::PresetDocumentFromJson(AmpWithTwoCabs(id, folder / "a.wav", folder / "b.wav").dump()));
    std::vector<float> left(256, 0.1f), right(256, 0.1f);
    tonewell::StereoBlock block{left.data(), right.data()};
    int n = 0;
    for (auto _ : state) {
        controller->HandleUIMessage(std::string(R"({"type":"loadPreset","presetId":")") + (n++ % 2 ? "bench-b" : "bench-a") + "\"}");
        controller->RunMixerHousekeeping();
        benchmark::DoNotOptimize(controller->ProcessBlock(block, block, 256));
        // Off the clock, eight blocks of 256 make 2048 frames, about 43 ms at 48 kHz, and the sent
        // messages are dropped, so that the next load does not start in the middle of this one's
        // hand-over.
        state.PauseTiming();
        host.TakeSent();
        for (int i = 0; i < 8; ++i) controller->ProcessBlock(block, block, 256); // finish the hand-over
        controller->RunMixerHousekeeping();
        state.ResumeTiming();
    }
    controller.reset();
}
BENCHMARK(BM_LoadAndActivateAmpWithTwoIRs)->Unit(benchmark::kMillisecond);

// One factory archive of 100 presets (amplifier, cabinet, delay each) into an empty store.
void BM_UnpackFactoryArchiveOf100Presets(benchmark::State& state) {
    const tonewell::test::TempFolder folder("qv-bench-presets");
    json presets = json::array();
    for (int i = 0; i < 100; ++i) {
        json p = AmpWithTwoCabs("p" + std::to_string(i), "a.wav", "b.wav");
        p["name"] = "Preset " + std::to_string(i);
        presets.push_back(p);
    }
    const tonewell::ByteBuffer zip = tonewell::test::BuildZip({{"presets.json", json{{"presets", presets}}.dump()}});
    fs::create_directories(folder / "factory");
    // The temporary stream is destroyed at the end of the statement, so the archive is flushed and
    // closed before the loop reads the folder.
    std::ofstream(folder / "factory" / "Bench.quillvane.presets", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tonewell::storage::JsonStore store;
        std::string error;
        // A new file name per pass, store-0.db, store-1.db and so on, gives each unpacking an
        // empty store; opening and closing it are kept off the clock.
        store.TryOpen(folder / ("store-" + std::to_string(run++) + ".db"), error);
        state.ResumeTiming();
        const auto tables = tonewell::LoadFactoryPresetArchives(store, folder / "factory", true, [](const std::string&) {});
        benchmark::DoNotOptimize(tables.presets.size());
        state.PauseTiming();
        store.Close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnpackFactoryArchiveOf100Presets)->Unit(benchmark::kMillisecond);

} // namespace
