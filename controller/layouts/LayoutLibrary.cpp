/*
 * Maps layout ids to paths below the data root, reads and writes the index that ties effect keys
 * to layout ids, and builds the layout library as one JSON object. Reading the index does not fail
 * towards the caller: a missing or damaged file gives an empty index. The library is built in
 * three passes whose order matters, with user layouts first, factory layouts put in front of them,
 * and the defaults settled once both are there.
 */
#include "controller/layouts/LayoutLibrary.h"

#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "controller/UiMessageParse.h"
#include "controller/presets/ArchiveFileNames.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path LayoutContentFolder(const fs::path& dataRoot) { return dataRoot / "layouts" / "content"; }

// One value from the text; whatever follows it is ignored. The text is bounded in depth
// first, so a damaged file cannot exhaust the stack of the walks that follow.
json ParseFirstValue(const std::string& text) {
    if (JsonNestingDepth(text, kMaxUiMessageDepth) > kMaxUiMessageDepth)
        throw std::runtime_error("nested too deeply");
    // A syntax error throws just as the depth check does. The index reader answers either with its
    // fallback, the factory loader with a log line for that folder.
    std::istringstream in(text);
    json value;
    in >> value;
    return value;
}

} // namespace

fs::path GetLayoutIndexPath(const fs::path& dataRoot) {
    return dataRoot / "layouts" / "indexes" / "effect-layouts.json";
}

fs::path GetLayoutDirectory(const fs::path& dataRoot, const std::string& layoutId) {
    // The folder name is the sanitized id and need not equal the id, so a layout's path has to be
    // built here, not joined by hand.
    return LayoutContentFolder(dataRoot) / SanitizeFileNameComponent(layoutId, true);
}

fs::path GetLayoutJsonPath(const fs::path& dataRoot, const std::string& layoutId) {
    return GetLayoutDirectory(dataRoot, layoutId) / "layout.json";
}

fs::path GetSharedLayoutImagesDirectory(const fs::path& dataRoot) { return LayoutContentFolder(dataRoot) / "images"; }

fs::path GetFactoryLayoutsDirectory(const fs::path& resourceRoot) {
    // An empty root must stay empty: joined as below it would become a relative path, searched
    // from the current directory. Callers take the empty path as having no factory layouts.
    if (resourceRoot.empty()) return {};
    return resourceRoot / "ui" / "assets" / "layouts";
}

std::string MakeLayoutLookupKey(const std::string& effectType, const std::string& blendId) {
    // Type "delay" with blend "b1" gives "delay::b1", without a blend just "delay". Factory
    // layouts are filed under this key, so an index key must have the same form for both to share
    // a list.
    return blendId.empty() ? effectType : effectType + "::" + blendId;
}

bool IsUsableLayoutId(const std::string& layoutId) {
    // Two dots are refused anywhere, so "a..b" fails as well.
    if (layoutId.empty() || layoutId.find("..") != std::string::npos) return false;
    for (const char c : layoutId)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    // "images" is the shared image folder beside the layout folders. The test uses the sanitized,
    // lower-cased form because that is the folder name, and some file systems ignore letter case.
    return LowerAscii(SanitizeFileNameComponent(layoutId, true)) != "images";
}

std::string LayoutPathText(const fs::path& path) {
    // Gives UTF-8 on every platform, while string() would use the narrow encoding on Windows and
    // could fail on some names. LayoutPathFromText is the way back.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path LayoutPathFromText(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

json ReadLayoutIndex(const fs::path& dataRoot) {
    const json fallback = {{"version", 1}, {"associations", json::object()}};
    try {
        const fs::path path = GetLayoutIndexPath(dataRoot);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return fallback;
        const ByteBuffer bytes = ReadFileToString(path);
        json index = ParseFirstValue(std::string(bytes.begin(), bytes.end()));
        if (!index.is_object()) return fallback;
        // Repairs the index instead of dropping it: other members stay, and callers may look up
        // "associations" without a test. What the associations contain is not checked.
        if (!index.contains("associations") || !index["associations"].is_object())
            index["associations"] = json::object();
        if (!index.contains("version") || !index["version"].is_number()) index["version"] = 1;
        return index;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool WriteLayoutIndex(const fs::path& dataRoot, const json& index) {
    try {
        const fs::path path = GetLayoutIndexPath(dataRoot);
        EnsureDirectory(path.parent_path());
        // Invalid UTF-8 throws here, before the file is touched, so the stored index survives and
        // the caller gets false.
        const std::string text = index.dump(2, ' ', false, json::error_handler_t::strict);
        return WriteTextFileAtomically(path, text);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

void AddUserLayouts(json& library, const fs::path& dataRoot, storage::JsonStore& store) {
    const json index = ReadLayoutIndex(dataRoot);
    const json& associations = index["associations"];
    for (auto it = associations.begin(); it != associations.end(); ++it) {
        const json& association = it.value();
        if (!association.is_object()) continue;
        const std::string defaultId = StringMember(association, "defaultLayoutId");
        const json ids = association.value("layoutIds", json::array());
        json entries = json::array();
        if (ids.is_array()) {
            for (const json& element : ids) {
                if (!element.is_string()) continue;
                const std::string id = element.get<std::string>();
                std::optional<json> document = store.GetJson(kLayoutStoreType, id);
                // An id whose document the store cannot give as an object is left out; the index
                // itself is not changed.
                if (!document || !document->is_object()) continue;
                (*document)["layoutId"] = id;
                entries.push_back({{"layout", std::move(*document)},
                                   {"isDefault", id == defaultId},
                                   {"layoutId", id},
                                   {"filePath", LayoutPathText(GetLayoutJsonPath(dataRoot, id))}});
            }
        }
        // With no usable entry the recorded default is passed over too, which leaves the key free
        // for a factory layout to become the default.
        if (entries.empty()) continue;
        library["byEffectType"][it.key()] = std::move(entries);
        if (!defaultId.empty()) library["defaults"][it.key()] = defaultId;
    }
}

void AddFactoryLayout(json& library, const fs::path& folder, const fs::path& file) {
    const ByteBuffer bytes = ReadFileToString(file);
    // A file that cannot be opened is skipped; an empty one is a syntax error of its folder.
    std::error_code ec;
    if (bytes.empty() && !fs::is_regular_file(file, ec)) return;
    const json value = ParseFirstValue(std::string(bytes.begin(), bytes.end()));
    if (!value.is_object() || !value.contains("layout") || !value["layout"].is_object()) return;
    json layout = value["layout"];
    const std::string effectType = StringMember(layout, "effectType");
    if (effectType.empty()) return;
    const std::string key = MakeLayoutLookupKey(effectType, StringMember(layout, "blendId"));
    std::string layoutId = StringMember(layout, "layoutId");
    if (layoutId.empty()) {
        // A folder "Clean" gives "factory::Clean", written into the layout as well so that both
        // places agree. The colons make it an id that IsUsableLayoutId refuses.
        layoutId = "factory::" + LayoutPathText(folder.filename());
        layout["layoutId"] = layoutId;
    }
    json entry = {{"layout", std::move(layout)},
                  {"isDefault", false},
                  {"layoutId", layoutId},
                  {"isFactory", true},
                  {"filePath", LayoutPathText(file)}};
    json& list = library["byEffectType"][key];
    // Looking up a new key creates a null value, which has to become an array before the insert.
    if (!list.is_array()) list = json::array();
    // Each insert goes to the front: folders A then B with a user layout U give B, A, U.
    list.insert(list.begin(), std::move(entry));
}

void AddFactoryLayouts(json& library, const fs::path& factoryFolder,
                       const std::function<void(const std::string&)>& log) {
    if (factoryFolder.empty() || !fs::exists(factoryFolder)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(factoryFolder)) {
        if (!entry.is_directory()) continue;
        const fs::path file = entry.path() / "layout.json";
        if (!fs::exists(file)) continue;
        // The try is inside the loop, so one broken layout is logged and the remaining folders
        // still load.
        try {
            AddFactoryLayout(library, entry.path(), file);
        } catch (const std::exception& e) {
            log("Failed to load factory layout from " + LayoutPathText(entry.path()) + ": " + e.what());
        }
    }
}

void CompleteDefaults(json& library) {
    json& defaults = library["defaults"];
    for (auto it = library["byEffectType"].begin(); it != library["byEffectType"].end(); ++it) {
        json& entries = it.value();
        auto known = defaults.find(it.key());
        // A default from the index wins over any factory layout. The values are strings, as both
        // places that fill this object write nothing else.
        if (known == defaults.end() || known->get<std::string>().empty()) {
            for (const json& entry : entries) {
                // Takes the first factory entry, which is the folder listed last. A key with user
                // layouts alone and no recorded default gets none.
                if (entry.value("isFactory", false) && !entry.value("layoutId", std::string()).empty()) {
                    defaults[it.key()] = entry["layoutId"];
                    break;
                }
            }
        }
        // Looked up again because the loop above may just have added the default.
        auto chosen = defaults.find(it.key());
        const std::string d = chosen == defaults.end() ? std::string() : chosen->get<std::string>();
        // Overwrites the flag in all entries, so a factory layout chosen above changes from false
        // to true. With no default every entry ends up false.
        for (json& entry : entries) entry["isDefault"] = !d.empty() && entry["layoutId"] == d;
    }
}

} // namespace

json BuildEffectLayoutLibrary(const fs::path& dataRoot, const fs::path& factoryFolder, storage::JsonStore& store,
                              const std::function<void(const std::string&)>& log) {
    json library = {{"byEffectType", json::object()}, {"defaults", json::object()}, {"images", json::array()}};
    // Must come before the factory pass: it assigns the whole list of a key and would wipe out
    // factory entries already there.
    AddUserLayouts(library, dataRoot, store);
    AddFactoryLayouts(library, factoryFolder, log);
    // Needs the lists of both passes, since it picks missing defaults from the factory entries.
    // The "images" array is still empty when the library is returned.
    CompleteDefaults(library);
    return library;
}

} // namespace tonewell
