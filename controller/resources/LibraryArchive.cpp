#include "controller/resources/LibraryArchive.h"

#include <nlohmann/json.hpp>

#include "controller/ControllerHelpers.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;

namespace {

std::string ToCompactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void SendLibraryExportSaved(LibraryArchiveRequestContext& c, const std::filesystem::path& path) {
    c.sendToUi(ToCompactJson({{"type", "libraryExportSaved"}, {"path", PathToGenericUtf8(path)}}));
}

void SendLibraryExportFailed(LibraryArchiveRequestContext& c, const std::string& message) {
    c.sendToUi(ToCompactJson({{"type", "libraryExportFailed"}, {"message", message}}));
}

void OnLibraryExportPlaceChosen(LibraryArchiveRequestContext& c, const BrowseFileResult& result,
                                const std::string& data) {
    if (!result.success) return SendLibraryExportFailed(c, "Save cancelled");
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) return SendLibraryExportFailed(c, "Invalid export data");
    if (!c.writeFile(result.path, bytes)) return SendLibraryExportFailed(c, "Failed to save file");
    SendLibraryExportSaved(c, result.path);
    c.log("Library export saved: " + PathToGenericUtf8(result.path));
}

void HandleSaveLibraryArchive(LibraryArchiveRequestContext& c, const json& m) {
    std::string data = StringMember(m, "data");
    const std::string fileName = StringMember(m, "fileName", kDefaultLibraryExportName);
    if (data.empty()) return SendLibraryExportFailed(c, "Missing export data");
    LibraryArchiveRequestContext* context = &c;
    c.saveFileAsync(BrowseFileType::PresetArchive, "Save Library Export", fileName,
                    [context, alive = c.alive, data = std::move(data)](const BrowseFileResult& result) {
                        if (alive.expired()) return;
                        OnLibraryExportPlaceChosen(*context, result, data);
                    });
}

} // namespace

bool RegisterLibraryArchiveRequests(MessageHandlerRegistry& registry, LibraryArchiveRequestContext& context) {
    LibraryArchiveRequestContext* c = &context;
    return registry.Register("saveLibraryArchive", [c](const json& m) { HandleSaveLibraryArchive(*c, m); });
}

} // namespace tonewell
