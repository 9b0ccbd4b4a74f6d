/*
 * Turns a "measurePresetLevel" request into a job that is ready to render, or into a reply saying
 * why it cannot be measured. BuildPresetLevelJob picks the preset, settles its scene, checks
 * resources and clip, and only then builds and prepares an executor, so that the cheaper refusals
 * come first. It works on its own copy of the preset and reaches the rest of the program through
 * the context's callbacks. The registered handler only passes the message to the meter.
 */
#include "controller/presets/PresetLevelRequests.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "controller/ControllerHelpers.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "engine/graph/GraphNormalization.h"
#include "controller/services/DemoClips.h"
#include "effects/neural/models/NamModelMetadata.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr double kMaxMeasureSeconds = 600.0;
constexpr const char* kThirdPartyRefusal = "Presets with third-party plugins cannot be measured offline";

// A slot that names something: a library resource, a file or an embedded resource.
bool NamesAResource(const ResourceRef& r) {
    // A library reference needs both type and id; a type alone names nothing and is not reported
    // as missing.
    return (!r.resourceType.empty() && !r.resourceId.empty()) || !r.filePath.empty() || !r.embeddedId.empty();
}

// Disabled nodes are skipped, so a file missing there does not block the measurement. A resource
// used in two slots is listed twice, once for each.
json MissingResources(PresetLevelRequestContext& c, const SignalGraph& graph) {
    json missing = json::array();
    for (const GraphNode& node : graph.nodes) {
        if (!node.enabled) continue;
        for (const ResourceRef& slot : node.resources) {
            if (!NamesAResource(slot)) continue;
            const std::optional<std::filesystem::path> file = c.resolveResourcePath(slot);
            std::error_code ec;
            // The error_code overload does not throw; a path that cannot be examined counts as
            // missing.
            if (file && !file->empty() && std::filesystem::exists(*file, ec)) continue;
            std::string path = slot.filePath.generic_string();
            // On POSIX a backslash is an ordinary character that generic_string keeps, so
            // "amps\clean" needs this step to become "amps/clean".
            std::replace(path.begin(), path.end(), '\\', '/');
            missing.push_back(json{{"nodeId", node.id},
                                   {"nodeType", node.type},
                                   {"resourceType", slot.resourceType},
                                   {"resourceId", slot.resourceId},
                                   {"name", c.resourceName(slot.resourceType, slot.resourceId)},
                                   {"filePath", path}});
        }
    }
    return missing;
}

} // namespace

// Refusals write into `reply` and return nothing; fields set before the refusal, such as presetId,
// stay in it.
std::optional<PresetLevelJob> BuildPresetLevelJob(PresetLevelRequestContext& c, const json& request, json& reply) {
    auto refuse = [&reply](const std::string& message) -> std::optional<PresetLevelJob> {
        reply["message"] = message;
        return std::nullopt;
    };
    std::string presetId = TextOrEmpty(request, "presetId");
    std::optional<PresetDocument> preset;
    // A preset sent along is used ahead of any stored one, and an explicit presetId still replaces
    // its own id in the reply. A "preset" that is not an object is ignored and the presetId
    // decides.
    if (auto sent = request.find("preset"); sent != request.end() && sent->is_object()) {
        preset = ReadPresetObject(*sent);
        if (!preset) return refuse("The preset could not be read");
        if (presetId.empty()) presetId = preset->id;
    } else if (presetId.empty()) {
        return refuse("Send a preset or a presetId to measure");
    } else {
        // A stored preset wins: unsaved edits are measured only for a preset never stored.
        preset = c.loadStoredPreset(presetId);
        const PresetDocument* working = c.workingCopy();
        if (!preset && working != nullptr && (presetId == working->id || presetId == c.currentPresetId()))
            preset = *working;
        if (!preset) {
            reply["presetId"] = presetId;
            return refuse("Preset '" + presetId + "' not found");
        }
    }
    reply["presetId"] = presetId;

    const std::string requestedScene = TextOrEmpty(request, "sceneId");
    preset->EnsureScenes();
    // The lookup follows EnsureScenes, so it also sees scenes added by that call. An empty scene
    // id passes, and the job reports the id that prepareForActivation returns.
    if (!requestedScene.empty() && preset->FindScene(requestedScene) == nullptr)
        return refuse("Scene '" + requestedScene + "' not found in preset '" + presetId + "'");
    // As for playing (legacy neural keys dropped, blends and custom modules in place), but
    // the preset's graph alone: a blank chain, neither the controller's nor its own.
    const std::string sceneId = c.prepareForActivation(*preset, requestedScene);
    if (std::any_of(preset->graph.nodes.begin(), preset->graph.nodes.end(), IsHostedPluginNode))
        return refuse(kThirdPartyRefusal);

    // Checked after activation, on the graph that will be rendered, not on the preset as it was
    // stored.
    const json missing = MissingResources(c, preset->graph);
    if (!missing.empty()) {
        reply["missingResources"] = missing;
        const std::size_t n = missing.size();
        return refuse(std::to_string(n) + (n == 1 ? " resource is" : " resources are") +
                      " missing, so the preset would not sound as it should");
    }

    std::string clipId = TextOrEmpty(request, "clipId");
    if (clipId.empty()) clipId = kDefaultDemoClipId;
    const std::filesystem::path clipPath = FindDemoClip(c.resourceRoot(), clipId);
    std::error_code ec;
    if (clipPath.empty() || !std::filesystem::is_regular_file(clipPath, ec)) return refuse("Unknown demo clip: " + clipId);

    PresetLevelJob job;
    job.presetId = presetId;
    job.sceneId = sceneId;
    job.clipId = clipId;
    job.clipPath = clipPath;
    const double hostRate = c.hostSampleRate();
    // A rate outside 8000 to 384000 Hz, including zero or NaN, falls back to 48000.
    job.sampleRate = hostRate >= 8000.0 && hostRate <= 384000.0 ? hostRate : 48000.0;
    job.blockSize = 512;
    constexpr double kQuarterPi = 0.78539816339744830962;
    // Both gains are about 0.7071, or -3.01 dB, so their squares add up to one.
    job.slotGainLeft = static_cast<float>(std::cos(kQuarterPi));
    job.slotGainRight = static_cast<float>(std::sin(kQuarterPi));
    if (auto seconds = request.find("maxSeconds"); seconds != request.end() && seconds->is_number()) {
        const double value = seconds->get<double>();
        // 900 becomes 600, and a negative value becomes 0, which means the whole clip.
        job.maxSeconds = std::isfinite(value) ? std::clamp(value, 0.0, kMaxMeasureSeconds) : 0.0;
    }

    job.executor = c.makeExecutor();
    SignalGraphExecutor& executor = *job.executor;
    executor.SetStereoInput(0);
    executor.SetDualMono(false);
    // The worker runs every level itself: no pool threads beside the audio thread's.
    executor.parallelLevelsAllowed = false;
    // Normalized in a copy; the preset's own graph keeps its nodes for the loop below.
    SignalGraph graph = preset->graph;
    NormalizeSignalGraph(graph);
    executor.BuildFromGraph(graph);
    if (!executor.built) return refuse("The preset's signal graph is not valid");
    // A second test, on the built executor, since the first one looks only at the node types in
    // the graph.
    if (executor.HasSerialPrepareNode()) return refuse(kThirdPartyRefusal);
    // These must be the values stored in the job, because the worker renders with them and does
    // not prepare again.
    executor.Prepare(job.sampleRate, job.blockSize);
    // The loop does not look at `enabled`, so switched-off NAM nodes get the same settings.
    for (const GraphNode& node : preset->graph.nodes) {
        if (!IsNamEffectType(node.type)) continue;
        executor.SetNodeParameter(node.id, "calibrationInputLevel", 12.0);
        executor.SetNodeParameter(node.id, "calibrationInputLevelEnabled", 1.0);
    }
    // The tempo is read once here; a change while the job waits does not reach it.
    executor.SetTempo(c.tempo());
    c.log("measurePresetLevel: " + presetId + " scene=" + sceneId + " clip=" + clipId + " at " +
          std::to_string(static_cast<long long>(job.sampleRate)) + " Hz");
    return job;
}

// The handler keeps a reference to the context, which must outlive the registry's use of it. The
// meter is looked up on each message, so it may be set after registration; while it is null,
// requests go unanswered.
bool RegisterPresetLevelRequests(MessageHandlerRegistry& registry, PresetLevelRequestContext& context) {
    PresetLevelRequestContext& c = context;
    return registry.RegisterAll({
        {"measurePresetLevel", [&c](const json& m) {
             if (c.meter != nullptr) c.meter->HandleMeasureRequest(m);
         }},
    });
}

} // namespace tonewell
