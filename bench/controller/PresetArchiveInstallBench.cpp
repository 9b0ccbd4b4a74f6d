// Installing a pack of 100 presets and one impulse response through the page's request,
// into a fresh library each time.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "controller/presets/PresetDocumentJson.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/controller/ZipFixtures.h"
#include "tests/support/TempFolder.h"

namespace {

using nlohmann::json;

// Returns the pack as Base64 text because the request carries it inside a JSON string. Presets p0
// to p99 each just wire the input to the output, and none refers to the impulse response, which
// travels as a separate zip entry.
std::string PackOf100() {
    json presets = json::array();
    for (int i = 0; i < 100; ++i) {
        tonewell::Preset p;
        p.id = "p" + std::to_string(i);
        p.name = "Pack preset " + std::to_string(i);
        tonewell::GraphNode in, out;
        in.id = tonewell::kGraphInputNodeId;
        in.type = tonewell::kGraphInputNodeType;
        out.id = tonewell::kGraphOutputNodeId;
        out.type = tonewell::kGraphOutputNodeType;
        p.graph.nodes = {in, out};
        p.graph.edges = {tonewell::GraphEdge{tonewell::kGraphInputNodeId, tonewell::kGraphOutputNodeId}};
        presets.push_back(tonewell::PresetDocumentToJsonObject(p));
    }
    // The resource's fileName matches the zip entry below resources/; the extra braces make the
    // value a list of one object.
    const json document = {{"presets", presets},
                           {"resources", {{{"id", "cab"}, {"type", "ir"}, {"fileName", "cab.wav"}}}}};
    return tonewell::Base64Encode(
        tonewell::test::BuildZip({{"presets.json", document.dump()}, {"resources/cab.wav", tonewell::test::DecayWav(0.2, 0.2)}}));
}

// The request is built once, before the loop, so making the presets, zipping and encoding them
// stay out of the measurement.
void BM_InstallArchiveOf100Presets(benchmark::State& state) {
    const std::string request = json{{"type", "installPresetArchives"},
                                     {"entry", {{"id", "bench"}, {"title", "Bench"}}},
                                     {"folder", "Bench"},
                                     {"archives", {{{"title", "Bench"}, {"data", PackOf100()}}}}}
                                    .dump();
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder, host and controller per iteration keep the installation from meeting the
        // same pack already in the library. Folder and controller are held by pointers so that
        // they can be taken down while the clock is paused.
        auto folder = std::make_unique<tonewell::test::TempFolder>("qv-bench-install");
        tonewell::SetDataRootOverride(*folder / "data");
        tonewell::test::FakePluginHost host;
        host.userDataFolder = *folder / "user";
        auto controller = std::make_unique<tonewell::PluginController>(host);
        controller->Initialize();
        state.ResumeTiming();
        controller->HandleUIMessage(request);
        state.PauseTiming();
        // The controller goes first, while the host it was given and its data folder still exist.
        controller.reset();
        folder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InstallArchiveOf100Presets)->Unit(benchmark::kMillisecond);

} // namespace
