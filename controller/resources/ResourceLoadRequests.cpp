#include "controller/resources/ResourceLoadRequests.h"

#include <exception>
#include <system_error>

#include "controller/ControllerHelpers.h"
#include "controller/graph/NodeResourceRequests.h"
#include "controller/resources/ResourceRecord.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "nam/ModelLoader.h"

namespace tonewell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// "path", else "filePath"; empty when neither holds text.
std::string RequestedPath(const json& m) {
    std::string path = StringMember(m, "path");
    return path.empty() ? StringMember(m, "filePath") : path;
}

bool FileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Why the file cannot play as a model, or empty. The engine would refuse it the same way
// at the rebuild; asking first keeps the node on its previous model.
std::string ModelProblem(const fs::path& path) {
    try {
        if (nam::create_dsp_from_file(path) == nullptr) return "The file holds no model";
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string ImpulseProblem(const fs::path& path) {
    ImpulseResponseData data;
    std::string error;
    if (!ReadImpulseResponseFile(path, data, &error)) return error.empty() ? "The file is not an impulse response" : error;
    if (data.samples.empty()) return "The impulse response holds no samples";
    return {};
}

void RememberFolder(ResourceLoadRequestContext& c, const char* key, const fs::path& file) {
    c.settings()[key] = PathToGenericUtf8(file.parent_path());
    c.saveSettings();
}

void HandleLoadModel(ResourceLoadRequestContext& c, const json& m) {
    const std::string text = RequestedPath(m);
    if (text.empty()) return;
    const fs::path path = PathFromUtf8(text);
    if (!FileExists(path)) return c.postError("Model file not found", text);
    if (const std::string problem = ModelProblem(path); !problem.empty()) return c.postError("Model load failed", problem);

    const json add = {{"resourceType", "nam"},
                      {"filePath", PathToGenericUtf8(path)},
                      {"name", PathToGenericUtf8(path.stem())},
                      {"category", "Local"},
                      {"metadata", {{"provider", "local"}}}};
    const ResourceOutcome outcome = c.service().SaveLocalResource(add);
    if (!outcome.record)
        return c.postError("Model load failed",
                           outcome.error.empty() ? "Could not register model in the resource library" : outcome.error);
    c.libraryChanged();
    if (outcome.storeFailed)
        c.postError("The resource library could not be saved",
                    "\"" + outcome.record->name + "\" stays in the library until the program ends");

    bool placed = false;
    for (const char* type : kModelTargetTypes)
        if (c.setNodeResourceFromFile(type, outcome.record->type, path)) {
            placed = true;
            break;
        }
    if (!placed) return;
    RememberFolder(c, "lastModelPath", path);
    c.sendToUi(CompactJsonLenient(json{{"type", "modelLoaded"}, {"path", PathToGenericUtf8(path)}}));
}

void HandleLoadIR(ResourceLoadRequestContext& c, const json& m) {
    const std::string text = RequestedPath(m);
    if (text.empty()) return;
    const fs::path path = PathFromUtf8(text);
    if (!FileExists(path)) return c.postError("IR file not found", text);
    if (const std::string problem = ImpulseProblem(path); !problem.empty()) return c.postError("IR load failed", problem);
    if (!c.setNodeResourceFromFile(kImpulseTargetType, "ir", path)) return;
    RememberFolder(c, "lastIRPath", path);
    c.sendToUi(CompactJsonLenient(json{{"type", "irLoaded"}, {"path", PathToGenericUtf8(path)}}));
}

void BrowseAndLoad(ResourceLoadRequestContext& c, BrowseFileType kind, const char* title,
                   void (*load)(ResourceLoadRequestContext&, const json&)) {
    c.browseFile(kind, title, [&c, load](const BrowseFileResult& result) {
        if (!result.success) return;
        try {
            load(c, json{{"path", PathToGenericUtf8(result.path)}});
        } catch (const std::exception& e) {
            c.postError("Resource load failed", e.what());
        }
    });
}

void HandleBrowseResourceFolder(ResourceLoadRequestContext& c) {
    c.browseFile(BrowseFileType::Folder, "Select Resource Folder", [&c](const BrowseFileResult& result) {
        std::error_code ec;
        if (!result.success || !fs::is_directory(result.path, ec))
            return c.sendToUi(CompactJsonLenient(json{{"type", "resourceFolderPicked"}, {"success", false}}));
        fs::path folder = result.path;
        std::string name = PathToGenericUtf8(folder.filename());
        if (name.empty()) name = PathToGenericUtf8(folder.parent_path().filename());
        if (name.empty()) name = PathToGenericUtf8(folder);
        c.sendToUi(CompactJsonLenient(json{{"type", "resourceFolderPicked"},
                                           {"success", true},
                                           {"path", PathToGenericUtf8(folder)},
                                           {"name", name}}));
    });
}

void HandleBrowseLibraryResourcePath(ResourceLoadRequestContext& c, const json& m) {
    const std::string type = StringMember(m, "resourceType");
    const std::string id = StringMember(m, "resourceId");
    if (type.empty() || id.empty()) return;
    c.browseFile(BrowseFileTypeForResource(type), "Select Local Resource",
                 [&c, request = m, type, id](const BrowseFileResult& result) {
                     if (!result.success) return;
                     json update = request;
                     update["resourceType"] = type;
                     update["resourceId"] = id;
                     update["filePath"] = PathToGenericUtf8(result.path);
                     // The chooser's completion has no dispatcher around it to catch a
                     // member of the wrong kind in the page's request.
                     try {
                         c.updateLibraryResource(update);
                     } catch (const std::exception& e) {
                         c.postError("Resource update failed", e.what());
                     }
                 });
}

void HandleSetResourceFavorite(ResourceLoadRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "resourceId");
    const bool favorite = Member<bool>(m, "favorite", true);
    if (id.empty()) return;
    json& settings = c.settings();
    json list = settings.contains(kResourceFavoritesKey) && settings[kResourceFavoritesKey].is_array()
                    ? settings[kResourceFavoritesKey]
                    : json::array();
    auto at = list.begin();
    for (; at != list.end(); ++at)
        if (at->is_string() && at->get<std::string>() == id) break;
    const bool present = at != list.end();
    if (favorite == present) return;
    if (favorite) list.push_back(id);
    else list.erase(at);
    settings[kResourceFavoritesKey] = list;
    c.saveSettings();
    c.sendToUi(CompactJsonLenient(json{{"type", "appSettingChanged"}, {"key", kResourceFavoritesKey}, {"value", list}}));
}

} // namespace

json ResourceFavorites(const json& settings) {
    json out = json::array();
    auto it = settings.find(kResourceFavoritesKey);
    if (it == settings.end() || !it->is_array()) return out;
    for (const json& id : *it)
        if (id.is_string()) out.push_back(id);
    return out;
}

bool RegisterResourceLoadRequests(MessageHandlerRegistry& registry, ResourceLoadRequestContext& context) {
    ResourceLoadRequestContext& c = context;
    return registry.RegisterAll({
        {"loadModel", [&c](const json& m) { HandleLoadModel(c, m); }},
        {"loadIR", [&c](const json& m) { HandleLoadIR(c, m); }},
        {"browseModel", [&c](const json&) { BrowseAndLoad(c, BrowseFileType::NamModel, "Select NAM Model", HandleLoadModel); }},
        {"browseIR", [&c](const json&) { BrowseAndLoad(c, BrowseFileType::ImpulseResponse, "Select IR File", HandleLoadIR); }},
        {"browseResourceFolder", [&c](const json&) { HandleBrowseResourceFolder(c); }},
        {"browseLibraryResourcePath", [&c](const json& m) { HandleBrowseLibraryResourcePath(c, m); }},
        {"setResourceFavorite", [&c](const json& m) { HandleSetResourceFavorite(c, m); }},
    });
}

} // namespace tonewell
