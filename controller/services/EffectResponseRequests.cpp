/*
 * Answers two page requests by building throwaway effect instances, so the playing presets are not
 * touched. One asks an instance for its magnitudes over a frequency grid. The other feeds an
 * instance a single quiet impulse, scales and fades the result, encodes it as WAV and saves it
 * under a free name in the resource library. Both go through CreateConfiguredEffect, which fixes
 * the sample rate and block size used throughout.
 */
#include "controller/services/EffectResponseRequests.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "controller/ControllerHelpers.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/resources/WavEncoder.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// About 171 ms at 48 kHz, of which RenderEffectImpulse fades the last 819 samples.
constexpr int kExportLength = 8192;
constexpr float kImpulse = 0.001f; // -60 dBFS: well inside every effect's linear range
constexpr const char* kNoFixedResponse = "This effect has no fixed response to capture as an IR";
constexpr const char* kResponseSaveFailed = "Local resource save failed";


// A missing or non-integer "points" gives 160. The value is clamped as long long before it is
// narrowed to int, so 5000 becomes 1024 and 0 becomes 2.
int PointCount(const json& m) {
    auto it = m.find("points");
    if (it == m.end() || !it->is_number_integer()) return 160;
    return static_cast<int>(std::clamp<long long>(it->get<long long>(), 2, 1024));
}

// The type is looked up by its resolved alias, but the reply echoes the text the page sent, so the
// page can match it to its own request.
void HandleGetEffectResponse(EffectResponseRequestContext& c, const json& m) {
    const std::string raw = RequestTextIfString(m, "effectType");
    const std::string type = EffectRegistry::Instance().ResolveAlias(raw);
    const std::map<std::string, double> params = ReadEffectParams(m);
    const std::vector<double> grid = MakeLogFrequencyGrid(PointCount(m));
    // Sized to the grid beforehand, one slot for each frequency.
    std::vector<double> magnitudes(grid.size(), 0.0);
    bool supported = false;
    {
        const std::unique_ptr<EffectProcessor> effect = CreateConfiguredEffect(type, params);
        supported = effect->GetFrequencyResponseDb(grid, magnitudes);
    }
    json reply = {{"type", "effectResponse"}, {"requestId", RequestTextIfString(m, "requestId")}, {"effectType", raw},
                  {"supported", supported}};
    if (supported) {
        json db = json::array();
        for (double v : magnitudes) db.push_back(RoundDecimals(v, 2));
        reply["frequencies"] = grid;
        reply["magnitudesDb"] = std::move(db);
        json summary = json::object();
        // The readouts come from a fresh instance; the one that gave the response is gone by the
        // end of its block.
        const std::unique_ptr<EffectProcessor> second = CreateConfiguredEffect(type, params);
        // JSON has no NaN or infinity and the library would write them as null, so such readouts
        // are left out.
        for (const auto& [name, value] : second->GetReadouts())
            if (std::isfinite(value)) summary[name] = value;
        if (!summary.empty()) reply["summary"] = std::move(summary);
    }
    // The type and request id come from the page; with the replace handler, invalid UTF-8 in them
    // is substituted instead of making dump throw.
    c.resources->sendToUi(reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

void HandleExportEffectAsIr(EffectResponseRequestContext& c, const json& m) {
    const std::string requestId = RequestTextIfString(m, "requestId");
    const std::string type = EffectRegistry::Instance().ResolveAlias(RequestTextIfString(m, "effectType"));
    RenderedImpulse ir = RenderEffectImpulse(type, ReadEffectParams(m), kExportLength);
    if (!ir.rendered) return SendResourceImportFailed(*c.resources, kResponseSaveFailed, kNoFixedResponse, requestId);
    // The 16-bit file cannot hold samples beyond full scale. One factor serves all channels, which
    // keeps their balance: a peak of 2.0 scales everything by 0.4995. Quieter responses are not
    // raised.
    float peak = 0.0f;
    for (const auto& channel : ir.channels)
        for (float v : channel) peak = std::max(peak, std::fabs(v));
    if (peak > 0.999f)
        for (auto& channel : ir.channels)
            for (float& v : channel) v *= 0.999f / peak;
    // These point into ir.channels, which must stay unchanged until the encoding is done.
    std::vector<const std::vector<float>*> pointers;
    for (const auto& channel : ir.channels) pointers.push_back(&channel);
    const std::vector<std::uint8_t> wav = EncodeWav16(pointers, static_cast<std::int32_t>(kRate));

    const std::optional<EffectTypeDescriptor> descriptor = EffectRegistry::Instance().FindDescriptor(type);
    std::string base = RequestTextIfString(m, "name");
    if (base.empty()) base = (descriptor ? descriptor->name : std::string("Effect")) + " IR";
    // A name, or the file it would be stored as, that an impulse of the library has already.
    ResourceLibraryService& library = c.resources->service();
    const std::vector<ResourceRecord> records = library.ListAll();
    // Two different names can sanitise to the same file name, so both the name and the resulting
    // file are compared, and only against records of type "ir".
    const auto taken = [&](const std::string& name) {
        const std::string file = SanitizeFileName(name + ".wav");
        return std::any_of(records.begin(), records.end(), [&](const ResourceRecord& r) {
            return r.type == "ir" && (r.name == name || (!r.filePath.empty() && r.filePath.filename().string() == file));
        });
    };
    std::string name = base;
    // Numbering starts at 2: if "Cab IR" and "Cab IR 2" are taken, the result is "Cab IR 3". The
    // records were listed once, so the loop ends after finitely many tries.
    for (int k = 2; taken(name); ++k) name = base + " " + std::to_string(k);

    const json request = {{"resourceType", "ir"},
                          {"data", Base64Encode(ByteView(wav.data(), wav.size()))},
                          {"fileName", name + ".wav"},
                          {"name", name},
                          {"category", "cab"},
                          {"description", "Exported from " + (descriptor ? descriptor->name : type)},
                          {"tags", json::array({"exported"})}};
    const ResourceOutcome outcome = library.SaveLocalResource(request);
    if (!outcome.record) return SendResourceImportFailed(*c.resources, kResponseSaveFailed, outcome.error, requestId);
    if (c.log) c.log("Exported " + type + " as IR " + outcome.record->id);
    SendResourceImported(*c.resources, *outcome.record, requestId);
}

} // namespace

std::vector<double> MakeLogFrequencyGrid(int n) {
    // At least two points, since the exponent divides by n - 1. For n = 4 the grid is 20, 200,
    // 2000 and 20000 Hz.
    n = std::max(n, 2);
    std::vector<double> grid(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) grid[static_cast<std::size_t>(i)] = 20.0 * std::pow(1000.0, static_cast<double>(i) / (n - 1));
    return grid;
}

// Members that are not numbers are skipped, and a missing or non-object "params" gives an empty
// map, which leaves the effect's parameters as created.
std::map<std::string, double> ReadEffectParams(const json& request) {
    std::map<std::string, double> params;
    auto it = request.find("params");
    if (it == request.end() || !it->is_object()) return params;
    for (auto p = it->begin(); p != it->end(); ++p)
        if (p.value().is_number()) params[p.key()] = p.value().get<double>();
    return params;
}

std::unique_ptr<EffectProcessor> CreateConfiguredEffect(const std::string& type, const std::map<std::string, double>& params) {
    std::unique_ptr<EffectProcessor> effect = EffectRegistry::Instance().Create(type);
    if (!effect) effect = EffectRegistry::Instance().Create(std::string());
    // Parameters go in before Prepare, so that it already sees their final values.
    for (const auto& [id, value] : params) effect->SetParameter(id, value);
    effect->Prepare(kRate, kBlock);
    effect->Reset();
    return effect;
}

// Renders block by block straight into the result, then applies gain and fade in one pass. On an
// early return the result keeps rendered false and has no channels.
RenderedImpulse RenderEffectImpulse(const std::string& type, const std::map<std::string, double>& params, int length) {
    RenderedImpulse out;
    if (length <= 0) return out;
    const std::unique_ptr<EffectProcessor> effect = CreateConfiguredEffect(type, params);
    std::vector<double> probe(1, 0.0);
    // The answer at 1 kHz serves only as a test of whether the type has a fixed response; the
    // value is not used.
    if (!effect->GetFrequencyResponseDb({1000.0}, probe)) return out;
    std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<std::size_t>(length), 0.0f));
    std::vector<float> inL(kBlock), inR(kBlock);
    for (int s = 0; s < length; s += kBlock) {
        // Cleared for each block, otherwise the impulse would repeat every 512 samples.
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        if (s == 0) inL[0] = inR[0] = kImpulse;
        const float* inputs[2] = {inL.data(), inR.data()};
        float* outputs[2] = {channels[0].data() + s, channels[1].data() + s};
        // The last block may be short: a length of 1000 runs as 512 and then 488, so the output is
        // never written past its end.
        effect->Process(inputs, outputs, std::min(kBlock, length - s));
    }
    // At least 1, because the fade divides by it. For 8192 samples b is 819: samples up to index
    // 7373 get the full gain of 1000, which undoes the impulse level, and from there the cosine
    // brings it close to zero at index 8191.
    const int b = std::max(1, length / 10);
    for (auto& channel : channels) {
        for (int j = 0; j < length; ++j) {
            const int k = j + b - length;
            const float gain = k <= 0 ? 1.0f / kImpulse
                                      : (0.5f / kImpulse) * (1.0f + std::cos(static_cast<float>(std::numbers::pi) *
                                                                             static_cast<float>(k) / static_cast<float>(b)));
            channel[static_cast<std::size_t>(j)] *= gain;
        }
    }
    // Only an exact match of every sample drops the second channel; the export is then a mono
    // file.
    if (channels[0] == channels[1]) channels.pop_back();
    out.channels = std::move(channels);
    out.rendered = true;
    return out;
}

bool RegisterEffectResponseRequests(MessageHandlerRegistry& registry, EffectResponseRequestContext& c) {
    return registry.RegisterAll({
        {"getEffectResponse", [&c](const json& m) { HandleGetEffectResponse(c, m); }},
        {"exportEffectAsIr", [&c](const json& m) { HandleExportEffectAsIr(c, m); }},
    });
}

} // namespace tonewell
