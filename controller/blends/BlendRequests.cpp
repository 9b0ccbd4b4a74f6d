/*
 * Answers the page's three blend requests, each handler checking its input before it changes a
 * blend. Saving and deleting work on the shared BlendLibraryState and then run callbacks that get
 * no more than the blend id, so the new library must be in the state before saveLibrary,
 * mergeLibrary or refreshPresetsUsingBlend is called. The archive request touches no blend state
 * and finishes later, in the save dialog's callback.
 */
#include "controller/blends/BlendRequests.h"

#include <algorithm>

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kBlendSaveFailed = "Blend save failed";
constexpr const char* kBlendDeleteFailed = "Blend delete failed";

// Copies the library without the elements of that id, duplicates included, and keeps the order of
// the rest. The flag is only ever set to true, so the caller must start it at false.
json WithoutBlend(const json& library, const std::string& id, bool& removed) {
    json kept = json::array();
    for (const json& element : library) {
        if (element.is_object() && BlendTextMember(element, "id") == id) {
            removed = true;
            continue;
        }
        kept.push_back(element);
    }
    return kept;
}

void HandleSaveBlend(BlendRequestContext& c, const json& m) {
    // A request without "blend" becomes {}, passes the object check and fails as a missing id;
    // "blend": 5 fails as a missing payload.
    json blend = m.contains("blend") ? m["blend"] : json::object();
    if (!blend.is_object()) return c.postError(kBlendSaveFailed, "Missing blend payload");
    const std::string id = BlendTextMember(blend, "id");
    if (id.empty()) return c.postError(kBlendSaveFailed, "Missing blend id");
    if (!IsValidBlendCategory(BlendTextMember(blend, "category"))) return c.postError(kBlendSaveFailed, "Invalid category");

    BlendLibraryState& s = c.state();
    if (!s.library.is_array()) s.library = json::array();
    // A saved factory blend becomes the user's own under the same id and hides the factory one.
    blend.erase("factory");
    // HandleDeleteBlend refuses ids in this set, so the user's own copy could not be deleted if
    // the id stayed.
    s.factoryIds.erase(id);
    // An open archive's blend keeps its edit for as long as the archive stays open.
    if (s.archiveIds.count(id) != 0)
        for (json& element : s.archiveBlends)
            if (element.is_object() && BlendTextMember(element, "id") == id) element = blend;
    bool removed = false;
    // Removing and then appending covers both a new and a changed blend: saving b into [a, b, c]
    // gives [a, c, b].
    json library = WithoutBlend(s.library, id, removed);
    library.push_back(std::move(blend));
    s.library = std::move(library);
    c.saveLibrary();
    c.refreshPresetsUsingBlend(id);
    c.broadcastFullState();
}

void HandleDeleteBlend(BlendRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "blendId");
    if (id.empty()) return c.postError(kBlendDeleteFailed, "Missing blend id");
    BlendLibraryState& s = c.state();
    // A user blend that hides a factory one passes here, because saving it took its id out of this
    // set.
    if (s.factoryIds.count(id) != 0)
        return c.postError(kBlendDeleteFailed, "Factory blends come with their preset archive and cannot be deleted");
    if (s.archiveIds.count(id) != 0) return c.postError(kBlendDeleteFailed, "This blend belongs to the open preset archive");
    // A user blend hiding a factory one may go while presets use the id: they get the factory one back.
    const bool restoresFactory = FindBlendById(s.factoryBlends, id) != nullptr;
    if (!restoresFactory)
        if (std::optional<std::string> user = c.findPresetUsingBlend(id))
            return c.postError(kBlendDeleteFailed, "Used by preset: " + *user);
    if (!s.library.is_array()) s.library = json::array();
    bool removed = false;
    json library = WithoutBlend(s.library, id, removed);
    if (!removed) return c.postError(kBlendDeleteFailed, "Blend not found");
    s.library = std::move(library);
    c.saveLibrary();
    // Without a factory blend to fall back on, the check above found no preset using the id, so
    // nothing needs a rebuild. Otherwise the merge must come first, so that the refreshed presets
    // find the factory definition.
    if (restoresFactory) {
        c.mergeLibrary();
        c.refreshPresetsUsingBlend(id);
    }
    c.broadcastFullState();
}

void SendBlendExportFailed(BlendRequestContext& c, const std::string& message) {
    c.sendToUi(CompactJsonLenient(json{{"type", "blendExportFailed"}, {"message", message}}));
}

void HandleSaveBlendArchive(BlendRequestContext& c, const json& m) {
    const std::string data = StringMember(m, "data");
    const std::string fileName = StringMember(m, "fileName", "blend.namz");
    if (data.empty()) return SendBlendExportFailed(c, "Missing export data");
    // The callback keeps its own copy of the data and touches nothing else of ours.
    c.saveFileAsync(fileName, [&c, data](const BrowseFileResult& result) {
        if (!result.success) return SendBlendExportFailed(c, "Save cancelled");
        // Data that decodes to nothing is refused here, before a file is written.
        const ByteBuffer bytes = Base64Decode(data);
        if (bytes.empty()) return SendBlendExportFailed(c, "Invalid export data");
        if (!c.writeFile(result.path, bytes)) return SendBlendExportFailed(c, "Failed to save file");
        std::string shown = result.path.string();
        // Only the path shown to the page and the log changes, as from C:\a\b.namz to C:/a/b.namz;
        // the file was written to the unchanged path.
        std::replace(shown.begin(), shown.end(), '\\', '/');
        c.sendToUi(CompactJsonLenient(json{{"type", "blendExportSaved"}, {"path", shown}}));
        c.log("Blend export saved: " + shown);
    });
}

} // namespace

// The handlers, and the archive callback after them, hold a reference to the context, so it must
// outlive both.
bool RegisterBlendRequests(MessageHandlerRegistry& registry, BlendRequestContext& context) {
    BlendRequestContext& c = context;
    return registry.RegisterAll({
        {"saveBlendDefinition", [&c](const json& m) { HandleSaveBlend(c, m); }},
        {"deleteBlendDefinition", [&c](const json& m) { HandleDeleteBlend(c, m); }},
        {"saveBlendArchive", [&c](const json& m) { HandleSaveBlendArchive(c, m); }},
    });
}

} // namespace tonewell
