/*
 * Turns the page's layout messages into changes to the document store, the layout index and the
 * layout folders, and answers through the context's ports. RegisterLayoutRequests binds each
 * message type to one handler, and all of them share one context. A save goes store, images,
 * index; a delete rescues shared images, then goes store, index, folder, so a failing store stops
 * either one before the index changes. A layout id sent by the page has to pass IsUsableLayoutId
 * before a path is built from it. Dialog callbacks run after their handler has returned and still
 * use the context, so it must outlive them.
 */
#include "controller/layouts/LayoutRequests.h"

#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "controller/ControllerHelpers.h"
#include "controller/layouts/LayoutImageImport.h"
#include "controller/layouts/LayoutImages.h"
#include "controller/layouts/LayoutLibrary.h"
#include "storage/AppDataPaths.h"
#include "storage/JsonStore.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kLayoutDeleteFailed = "Delete layout failed";
constexpr const char* kLayoutImageImportFailed = "Image import failed";
// One text for the save, delete, browse and upload handlers, which refuse an unusable id before
// touching any file.
constexpr const char* kUnusableLayoutId = "The layout id cannot be used as a folder name";
// Stands in both for an absent "fileName" and for one that is not a plain file name.
constexpr const char* kDefaultExportName = "layout.vexolayout.zip";

// A 32-bit integer member; 0 when absent. Text, arrays, objects, null, fractions and values
// out of range end the request.
std::int32_t Int32Member(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end()) return 0;
    // The JSON parser stores 2.0 as a floating-point number, so even a whole value written with a
    // fraction fails here and reaches the last throw.
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        // Tested in unsigned form because the conversion to 64-bit signed can wrap:
        // 18446744073709551615 would become -1 and pass the range test below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument(std::string("member \"") + key + "\" is out of range");
        if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(value);
    }
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a 32-bit integer");
}

fs::path FactoryFolder(LayoutRequestContext& c) { return GetFactoryLayoutsDirectory(c.resourceRoot()); }

// Brings the images the layout refers to into its own folder. The ids that could not be supplied
// go to the caller through missing, which may be null when the caller has no use for them.
void CopyLayoutImages(LayoutRequestContext& c, const std::string& layoutId, const json& layout,
                      std::vector<std::string>* missing) {
    std::vector<std::string> left = EnsureLayoutImagesPresent(c.dataRoot(), FactoryFolder(c), layoutId,
                                                              CollectLayoutImageIds(layout), c.log);
    if (missing) *missing = std::move(left);
}

// The id can be empty here: a new layout that is refused for missing data has not been given one
// yet.
void SendSaveFailed(LayoutRequestContext& c, const std::string& layoutId, const std::string& reason) {
    c.log("Save layout failed (" + layoutId + "): " + reason);
    c.sendToUi(CompactJsonLenient(json{{"type", "layoutSaveFailed"}, {"layoutId", layoutId}, {"message", reason}}));
}

void SendLayoutSaved(LayoutRequestContext& c, const std::string& effectType, const std::string& blendId,
                     const std::string& key, const std::string& layoutId, const json& layout) {
    c.sendToUi(CompactJsonLenient(json{{"type", "layoutSaved"},
                                       {"effectType", effectType},
                                       {"blendId", blendId},
                                       {"lookupKey", key},
                                       {"layoutId", layoutId},
                                       {"layout", layout}}));
}

// The saved layout joins its key's list (once) and becomes the key's default.
void AssociateLayout(json& index, const std::string& key, const std::string& layoutId) {
    // The index file may hold anything, and indexing a JSON value of the wrong type by key throws,
    // so each level is replaced by an object before it is entered.
    if (!index.contains("associations") || !index["associations"].is_object()) index["associations"] = json::object();
    json& associations = index["associations"];
    if (!associations.contains(key) || !associations[key].is_object())
        associations[key] = {{"defaultLayoutId", layoutId}, {"layoutIds", json::array()}};
    json& association = associations[key];
    // A copy, with a list of the wrong type counting as empty; it is written back once the id is
    // in it.
    json ids = association.contains("layoutIds") && association["layoutIds"].is_array() ? association["layoutIds"]
                                                                                        : json::array();
    bool listed = false;
    // Entries that are not text are kept in the list but never match. With ["a", "b"], saving "a"
    // leaves the list as it is and makes "a" the default; saving "c" gives ["a", "b", "c"] with
    // "c" as default.
    for (const json& id : ids) listed = listed || (id.is_string() && id.get<std::string>() == layoutId);
    if (!listed) ids.push_back(layoutId);
    association["layoutIds"] = std::move(ids);
    association["defaultLayoutId"] = layoutId;
}

void HandleSaveEffectLayout(LayoutRequestContext& c, const json& m) {
    const std::string effectType = StringMember(m, "effectType");
    const std::string blendId = StringMember(m, "blendId");
    std::string layoutId = StringMember(m, "layoutId");
    auto sent = m.find("layout");
    if (effectType.empty() || sent == m.end() || !sent->is_object())
        return SendSaveFailed(c, layoutId, "Missing effect type or layout data");
    // An empty id is let through on purpose: it means a new layout, which gets a random id below.
    if (!layoutId.empty() && !IsUsableLayoutId(layoutId)) return SendSaveFailed(c, layoutId, kUnusableLayoutId);
    const std::string key = MakeLayoutLookupKey(effectType, blendId);
    if (layoutId.empty()) layoutId = MakeRandomId();
    json layout = *sent;
    // The id inside the document is overwritten, so it agrees with the store key whatever the page
    // put there.
    layout["layoutId"] = layoutId;
    // The store comes before the index, so that a failed write here returns without the index
    // naming a layout that was not stored.
    if (!StoreEffectLayout(c, layoutId, layout))
        return SendSaveFailed(c, layoutId, "The layout could not be written to the library");

    // A missing image does not fail the save; the layout is kept and each absent id is only
    // logged.
    std::vector<std::string> missing;
    CopyLayoutImages(c, layoutId, layout, &missing);
    for (const std::string& id : missing)
        c.log("Layout " + layoutId + " refers to an image that is not in the library: " + id);

    // Read just before the change and written back whole, so the associations of other keys are
    // carried over.
    json index = ReadLayoutIndex(c.dataRoot());
    AssociateLayout(index, key, layoutId);
    if (WriteLayoutIndex(c.dataRoot(), index)) {
        SendLayoutSaved(c, effectType, blendId, key, layoutId, layout);
        c.log("Effect layout saved: " + key + " -> " + layoutId);
    } else {
        SendSaveFailed(c, layoutId, "The layout index could not be written");
    }
    // Sent after a failed index write too: the document is already in the store by then, and the
    // page gets the library as it can now be built.
    SendEffectLayoutLibrary(c);
}

// Before anything goes, every other listed layout copies the images it still finds only
// in the deleted layout's folder into its own.
void KeepOtherLayoutsImages(LayoutRequestContext& c, const json& associations, const std::string& deletedId) {
    if (!associations.is_object()) return;
    for (const auto& [key, association] : associations.items()) {
        if (!association.is_object() || !association.contains("layoutIds") || !association["layoutIds"].is_array())
            continue;
        for (const json& element : association["layoutIds"]) {
            // The deleted layout is skipped, as its folder is about to go and copying into it
            // would be wasted.
            if (!element.is_string() || element.get<std::string>() == deletedId) continue;
            const std::string id = element.get<std::string>();
            // An id that is listed but has no document in the store is passed over, since there is
            // nothing to collect image ids from.
            std::optional<json> other = c.store().GetJson(kLayoutStoreType, id);
            if (other) CopyLayoutImages(c, id, *other, nullptr);
        }
    }
}

// Takes the id out of every key's list and repairs the defaults. Deleting "a" from a key with
// ["a", "b"] and default "a" leaves ["b"] with default "b"; a key that listed only "a" disappears.
void ForgetLayout(json& associations, const std::string& deletedId) {
    if (!associations.is_object()) return;
    // Keys are gathered and erased after the loop, because erasing the current entry inside it
    // would invalidate the iterator.
    std::vector<std::string> emptied;
    for (auto it = associations.begin(); it != associations.end(); ++it) {
        json& association = it.value();
        if (!association.is_object()) continue;
        // A copy, because the member it comes from is replaced below.
        const json ids = association.contains("layoutIds") && association["layoutIds"].is_array()
                             ? association["layoutIds"]
                             : json::array();
        json kept = json::array();
        for (const json& id : ids)
            if (!(id.is_string() && id.get<std::string>() == deletedId)) kept.push_back(id);
        association["layoutIds"] = kept;
        auto current = association.find("defaultLayoutId");
        // Another layout's default stays untouched. When the first remaining entry is not text the
        // default becomes "", because BuildEffectLayoutLibrary throws on a default that is not
        // text.
        if (current != association.end() && current->is_string() && current->get<std::string>() == deletedId)
            association["defaultLayoutId"] = !kept.empty() && kept[0].is_string() ? kept[0] : json("");
        // A key whose list was already empty or not an array ends up here as well, whichever
        // layout is being deleted.
        if (kept.empty()) emptied.push_back(it.key());
    }
    for (const std::string& key : emptied) associations.erase(key);
}

// The effect type must be present but does not narrow the deletion: the layout leaves every key
// that lists it.
void HandleDeleteLayout(LayoutRequestContext& c, const json& m) {
    const std::string effectType = StringMember(m, "effectType");
    const std::string layoutId = StringMember(m, "layoutId");
    if (effectType.empty()) return c.postError(kLayoutDeleteFailed, "Missing effect type");
    if (layoutId.empty()) return c.postError(kLayoutDeleteFailed, "Missing layoutId");
    if (!IsUsableLayoutId(layoutId)) return c.postError(kLayoutDeleteFailed, kUnusableLayoutId);

    json index = ReadLayoutIndex(c.dataRoot());
    // Has to run before the folder is removed below, while the images that other layouts borrow
    // from it can still be copied.
    KeepOtherLayoutsImages(c, index["associations"], layoutId);
    // On failure the index and the folder stay as they were, so the layout remains whole apart
    // from the copies made above.
    if (!c.store().Remove(kLayoutStoreType, layoutId)) {
        c.postError(kLayoutDeleteFailed, "The layout could not be removed from the library");
        return SendEffectLayoutLibrary(c);
    }
    c.log("Layout deleted: " + layoutId);
    ForgetLayout(index["associations"], layoutId);
    // Only logged, because the document is already gone from the store and the folder should still
    // be cleared.
    if (!WriteLayoutIndex(c.dataRoot(), index)) c.log("Delete layout: the layout index could not be written");
    const fs::path folder = GetLayoutDirectory(c.dataRoot(), layoutId);
    std::error_code ec;
    // The error_code form reports failure without throwing, so the library is still sent
    // afterwards. A folder that does not exist is not an error.
    fs::remove_all(folder, ec);
    if (ec) c.log("Delete layout: could not remove " + LayoutPathText(folder) + ": " + ec.message());
    SendEffectLayoutLibrary(c);
}

void SendLayoutExportFailed(LayoutRequestContext& c, const std::string& message) {
    c.sendToUi(CompactJsonLenient(json{{"type", "layoutExportFailed"}, {"message", message}}));
}

void HandleExportEffectLayout(LayoutRequestContext& c, const json& m) {
    const std::string data = StringMember(m, "data");
    std::string fileName = StringMember(m, "fileName", kDefaultExportName);
    if (data.empty()) return SendLayoutExportFailed(c, "Missing export data");
    // Only a suggestion for the dialog, but a name with folders in it could point the
    // dialog somewhere the user did not expect.
    if (!IsPlainFileName(fileName)) fileName = kDefaultExportName;
    // The data is captured by value because the message need not live until the dialog closes.
    c.saveFileAsync("Export Effect Layout", fileName, [&c, data](const BrowseFileResult& result) {
        if (!result.success) return SendLayoutExportFailed(c, "Export cancelled");
        // Decoded only once a destination is chosen; an empty result counts as invalid data, so no
        // empty file is written.
        const ByteBuffer bytes = Base64Decode(data);
        if (bytes.empty()) return SendLayoutExportFailed(c, "Invalid export data");
        if (!c.writeFile(result.path, bytes)) return SendLayoutExportFailed(c, "Failed to write file");
        const std::string path = LayoutPathText(result.path);
        c.sendToUi(CompactJsonLenient(json{{"type", "layoutExportSaved"}, {"path", path}}));
        c.log("Layout exported: " + path);
    });
}

void HandleBrowseLayoutImage(LayoutRequestContext& c, const json& m) {
    LayoutImageChooserContext chooser;
    chooser.controller = &c;
    chooser.purpose = StringMember(m, "purpose");
    // A layer index of the wrong type throws here, before any dialog opens; an absent one becomes
    // 0.
    chooser.layerIndex = Int32Member(m, "layerIndex");
    chooser.paramKey = StringMember(m, "paramKey");
    chooser.layoutId = StringMember(m, "layoutId");
    if (chooser.layoutId.empty()) return c.postError(kLayoutImageImportFailed, "Missing layoutId");
    if (!IsUsableLayoutId(chooser.layoutId)) return c.postError(kLayoutImageImportFailed, kUnusableLayoutId);
    // The chooser is copied into the callback, so the import sees the values of this request even
    // if another one arrives while the dialog is open.
    c.browseImageAsync("Select Image",
                       [chooser](const BrowseFileResult& result) { ImportChosenLayoutImage(chooser, result); });
}

void HandleSaveLayoutImage(LayoutRequestContext& c, const json& m) {
    const std::string imageId = StringMember(m, "imageId");
    const std::string fileName = StringMember(m, "fileName");
    const std::string data = StringMember(m, "data");
    const std::string layoutId = StringMember(m, "layoutId");
    if (imageId.empty() || fileName.empty() || data.empty() || layoutId.empty()) {
        c.log("SaveLayoutImage: missing required fields");
        return c.postError(kLayoutImageImportFailed, "The layout's image was incomplete");
    }
    if (!IsUsableLayoutId(layoutId)) {
        c.log("SaveLayoutImage: refused the layout id " + layoutId);
        return c.postError(kLayoutImageImportFailed, kUnusableLayoutId);
    }
    // Checked before the name is joined to the folder, since it comes from the page and decides
    // where the bytes land.
    if (!IsUsableLayoutImageFileName(fileName, imageId)) {
        c.log("SaveLayoutImage: refused the file name " + fileName);
        return c.postError(kLayoutImageImportFailed, "The layout's image has a file name that cannot be used");
    }
    const ByteBuffer bytes = Base64Decode(data);
    const fs::path name = LayoutPathFromText(fileName);
    // The limit applies to the decoded bytes, not to the longer base64 text, and the content must
    // fit the extension the file will carry.
    if (bytes.empty() || bytes.size() > kMaxLayoutImageBytes ||
        !LayoutImageContentMatchesExtension(bytes, LayoutPathText(name.extension()))) {
        c.log("SaveLayoutImage: refused " + fileName + " (" + std::to_string(bytes.size()) +
              " bytes): not an image of its type, or too large");
        return c.postError(kLayoutImageImportFailed, "The layout's image is not a supported image, or is larger than 16 MB");
    }
    const fs::path folder = GetLayoutDirectory(c.dataRoot(), layoutId) / "images";
    // Created only after all the checks, so a refused upload leaves no new folder behind.
    EnsureDirectory(folder);
    const fs::path path = folder / name;
    // Success is only logged; the page gets a message from here just on failure.
    if (c.writeFile(path, bytes)) return c.log("Layout image saved from import: " + LayoutPathText(path));
    c.log("SaveLayoutImage: failed to write " + LayoutPathText(path));
    c.postError(kLayoutImageImportFailed, "The layout's image could not be written");
}

void HandleRequestLayoutImages(LayoutRequestContext& c) {
    json images = BuildLayoutImageList(c.dataRoot(), FactoryFolder(c), c.log);
    c.sendToUi(CompactJsonLenient(json{{"type", "layoutImagesLoaded"}, {"images", std::move(images)}}));
}

} // namespace

// The id must already have passed IsUsableLayoutId, because it names a folder here and is not
// checked again.
bool StoreEffectLayout(LayoutRequestContext& c, const std::string& layoutId, const json& layout) {
    EnsureDirectory(GetLayoutDirectory(c.dataRoot(), layoutId));
    const bool stored = c.store().PutJson(kLayoutStoreType, layoutId, layout);
    c.log((stored ? "Layout saved: " : "Failed to save layout: ") + layoutId);
    return stored;
}

void SendEffectLayoutLibrary(LayoutRequestContext& c) {
    json library = BuildEffectLayoutLibrary(c.dataRoot(), FactoryFolder(c), c.store(), c.log);
    c.sendToUi(CompactJsonLenient(json{{"type", "layoutLibraryLoaded"}, {"layoutLibrary", std::move(library)}}));
}

bool RegisterLayoutRequests(MessageHandlerRegistry& registry, LayoutRequestContext& context) {
    // Capturing this reference by reference binds the handlers to the caller's context rather than
    // to a local, so they stay valid after the return for as long as that context lives.
    LayoutRequestContext& c = context;
    return registry.RegisterAll({
        {"saveEffectLayout", [&c](const json& m) { HandleSaveEffectLayout(c, m); }},
        {"deleteLayout", [&c](const json& m) { HandleDeleteLayout(c, m); }},
        {"exportEffectLayout", [&c](const json& m) { HandleExportEffectLayout(c, m); }},
        {"browseLayoutImage", [&c](const json& m) { HandleBrowseLayoutImage(c, m); }},
        {"saveLayoutImage", [&c](const json& m) { HandleSaveLayoutImage(c, m); }},
        {"requestLayoutImages", [&c](const json&) { HandleRequestLayoutImages(c); }},
    });
}

} // namespace tonewell
