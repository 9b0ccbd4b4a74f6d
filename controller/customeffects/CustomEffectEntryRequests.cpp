#include "controller/customeffects/CustomEffectRequests.h"

// Requests on the custom effect library alone: save an entry the page assembled, delete
// one, and write a bundle the page built. None of them touches the graph, and none
// depends on the custom effects switch: a library the user has stays editable.

#include "controller/ControllerHelpers.h"
#include "controller/graph/CustomEffectNodes.h"
#include "controller/resources/ResourceLibraryService.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kCustomEffectSaveFailed = "Custom Effect save failed";
constexpr const char* kCustomEffectDeleteFailed = "Custom Effect delete failed";
constexpr const char* kDefaultBundleName = "custom-effect.custom-effect.zip";

// The page's Base64 text is already bounded by the page road's message limit; this keeps
// the decode bounded on every road, whatever that limit is (a bundle is a module and a
// few texts, far below it).
constexpr std::size_t kMaxBundleBase64 = 64u << 20;

void HandleSaveEntry(CustomEffectRequestContext& c, const json& m) {
    const json entryJson = m.contains("entry") ? m["entry"] : json::object();
    if (!entryJson.is_object()) return c.postError(kCustomEffectSaveFailed, "Missing entry payload");
    std::string error;
    std::optional<CustomEffectEntry> entry = CustomEffectEntryFromJson(entryJson, &error);
    if (!entry) return c.postError(kCustomEffectSaveFailed, error);

    entry->baseEffectType = c.resolveEffectAlias(entry->baseEffectType);
    if (entry->baseEffectType != kCustomEffectTypeKey)
        return c.postError(kCustomEffectSaveFailed, "baseEffectType must resolve to wasm_host");
    if (!c.resources().Find(entry->moduleResourceType, entry->moduleResourceId))
        return c.postError(kCustomEffectSaveFailed, "Referenced module resource was not found in the local library");

    // Only the times and the origin survive a resave the page left them out of; every
    // other field is the page's.
    const CustomEffectEntry* stored = c.library().Find(entry->id);
    if (entry->createdAt.empty())
        entry->createdAt = stored != nullptr && !stored->createdAt.empty() ? stored->createdAt : c.nowTimestamp();
    if (entry->updatedAt.empty()) entry->updatedAt = c.nowTimestamp();
    if (entry->origin.empty() && stored != nullptr) entry->origin = stored->origin;

    c.library().Upsert(std::move(*entry));
    c.saveLibrary();
    c.broadcastFullState();
}

void HandleDeleteEntry(CustomEffectRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "id");
    if (id.empty()) return c.postError(kCustomEffectDeleteFailed, "Missing entry id");
    // The module stays in the resource library and nodes naming the entry keep running it.
    if (!c.library().Remove(id)) return c.postError(kCustomEffectDeleteFailed, "Entry not found");
    c.saveLibrary();
    c.broadcastFullState();
}

void SendBundleExportFailed(CustomEffectRequestContext& c, const char* message) {
    c.sendToUi(CompactJson(json{{"type", "generatedCustomEffectBundleExportFailed"}, {"message", message}}));
}

void HandleExportBundle(CustomEffectRequestContext& c, const json& m) {
    std::string data = StringMember(m, "data");
    const std::string fileName = StringMember(m, "fileName", kDefaultBundleName);
    if (data.empty()) return SendBundleExportFailed(c, "Missing export data");
    // Decoded only once the user has chosen a place; the callback owns its copy of the text.
    c.saveFileAsync("Download Custom Effect Bundle", fileName, [&c, data = std::move(data)](const BrowseFileResult& result) {
        if (!result.success || result.path.empty()) return SendBundleExportFailed(c, "Export cancelled");
        if (data.size() > kMaxBundleBase64) return SendBundleExportFailed(c, "Invalid export data");
        const ByteBuffer bytes = Base64Decode(data);
        if (bytes.empty()) return SendBundleExportFailed(c, "Invalid export data");
        if (!c.writeFile(result.path, bytes)) return SendBundleExportFailed(c, "Failed to write file");
        const std::string path = PathToGenericUtf8(result.path);
        c.sendToUi(CompactJsonLenient(json{{"type", "generatedCustomEffectBundleExportSaved"}, {"path", path}}));
        c.log("Generated Custom Effect bundle exported: " + path);
    });
}

} // namespace

bool RegisterCustomEffectEntryRequests(MessageHandlerRegistry& registry, CustomEffectRequestContext& context) {
    CustomEffectRequestContext& c = context;
    return registry.RegisterAll({
        {"saveCustomEffectEntry", [&c](const json& m) { HandleSaveEntry(c, m); }},
        {"deleteCustomEffectEntry", [&c](const json& m) { HandleDeleteEntry(c, m); }},
        {"exportGeneratedCustomEffectBundle", [&c](const json& m) { HandleExportBundle(c, m); }},
    });
}

} // namespace tonewell
