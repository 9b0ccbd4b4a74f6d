#pragma once

// Where effect layouts live and how the library the page draws from is gathered: the
// user's layouts are "layout" items of the document store, the index
// "effect-layouts.json" ties them to lookup keys (an effect type, or an effect type and a
// model blend) with one default each, and the factory layouts are folders among the
// page's assets, read on every load and never written. A layout's folder holds only its
// images. Nothing is cached: every build reads the index, the store and the factory
// folder afresh. Message thread; allocates and does file I/O.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell {

namespace storage {
class JsonStore;
}

inline constexpr const char* kLayoutStoreType = "layout";

// data root / "layouts" / "indexes" / "effect-layouts.json".
std::filesystem::path GetLayoutIndexPath(const std::filesystem::path& dataRoot);
// data root / "layouts" / "content" / the id cleaned into one file name (dots kept).
std::filesystem::path GetLayoutDirectory(const std::filesystem::path& dataRoot, const std::string& layoutId);
// The layout folder / "layout.json" (named in the library; the document itself is in the store).
std::filesystem::path GetLayoutJsonPath(const std::filesystem::path& dataRoot, const std::string& layoutId);
// data root / "layouts" / "content" / "images".
std::filesystem::path GetSharedLayoutImagesDirectory(const std::filesystem::path& dataRoot);
// UI resource root / "ui" / "assets" / "layouts"; empty for an empty root, so that a host
// without page resources never reads a folder relative to the working directory.
std::filesystem::path GetFactoryLayoutsDirectory(const std::filesystem::path& resourceRoot);

// The effect type, or the effect type, "::" and the blend id when the blend id is non-empty.
std::string MakeLayoutLookupKey(const std::string& effectType, const std::string& blendId);

// A layout id that may name a folder: non-empty, no separator, drive colon, ".." or
// control byte, and not cleaned into "images" (that folder is the shared images folder,
// which deleting such a layout would take with it).
bool IsUsableLayoutId(const std::string& layoutId);

// The index, or {"version": 1, "associations": {}} when it is missing, unreadable, not
// JSON or not an object; a wrong "associations" becomes {} and a wrong "version" 1.
// Never throws.
nlohmann::json ReadLayoutIndex(const std::filesystem::path& dataRoot);
// Two-space indented UTF-8, written atomically; false (the old file kept) on any failure.
bool WriteLayoutIndex(const std::filesystem::path& dataRoot, const nlohmann::json& index);

// Path text for the page and the log.
std::string LayoutPathText(const std::filesystem::path& path);
std::filesystem::path LayoutPathFromText(const std::string& text);

// The library document {"byEffectType", "defaults", "images": []}: user layouts by index
// order, factory layouts in front of them (last listed first), defaults completed from the
// factory entries. A factory folder that cannot be read is logged and skipped; listing
// errors of the factory folder and a non-text "defaultLayoutId" in the index throw.
nlohmann::json BuildEffectLayoutLibrary(const std::filesystem::path& dataRoot,
                                        const std::filesystem::path& factoryFolder, storage::JsonStore& store,
                                        const std::function<void(const std::string&)>& log);

} // namespace tonewell
