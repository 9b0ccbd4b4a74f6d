/*
 * Turns three page messages into calls on the context's ports and reports failures back to the
 * page as typed messages. An export has two stages: stored presets are packed before the save
 * dialog opens, and the file is written in the dialog's completion. Starting a session decodes the
 * payload and leaves the rest to the session port, whose exceptions become a failure message.
 */
#include "controller/presets/PresetArchiveRequests.h"

#include <exception>

#include "controller/ControllerHelpers.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;

namespace {

void SendSessionFailed(PresetArchiveRequestContext& c, const std::string& message) {
    c.sendToUi(CompactJson(json{{"type", "presetArchiveSessionFailed"}, {"message", message}}));
}

// Empty data and data that decodes to nothing are told apart by their messages, and neither
// reaches the session port. Success sends nothing from here.
void HandleStartSession(PresetArchiveRequestContext& c, const json& m) {
    const std::string data = StringMember(m, "data");
    const std::string fileName = StringMember(m, "fileName", "preset-archive.quillvane.presets");
    if (data.empty()) return SendSessionFailed(c, "Missing archive data");
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) return SendSessionFailed(c, "Invalid archive payload");
    try {
        c.startSession(fileName, bytes);
    } catch (const std::exception& e) {
        // The reason goes out twice, once as a general error and once as the session reply.
        c.postError("Preset archive session failed", e.what());
        SendSessionFailed(c, e.what());
    }
}

void SendExportFailed(PresetArchiveRequestContext& c, const std::string& message) {
    c.sendToUi(CompactJson(json{{"type", "presetExportFailed"}, {"message", message}}));
}

// The dialog's answer: the bytes go to the chosen place, one archive ending kept.
void WriteExport(PresetArchiveRequestContext& c, const BrowseFileResult& result, const ByteBuffer& bytes) {
    if (!result.success) return SendExportFailed(c, "Save cancelled");
    // The collapsed path is the one written, reported and logged, so the page learns the real file
    // name even when it differs from the dialog's answer.
    const std::filesystem::path path = CollapseRepeatedArchiveExtension(result.path);
    if (bytes.empty()) return SendExportFailed(c, "Invalid export data");
    if (!c.writeFile(path, bytes)) return SendExportFailed(c, "Failed to save file");
    const std::string shown = PathToGenericUtf8(path);
    c.sendToUi(CompactJson(json{{"type", "presetExportSaved"}, {"path", shown}}));
    c.log("Preset export saved: " + shown);
}

// "data" carries an archive the page assembled; without it, "presetIds" names stored
// presets (or the edited one) that are packed here.
void HandleSavePresetArchive(PresetArchiveRequestContext& c, const json& m) {
    const std::string data = StringMember(m, "data");
    std::vector<std::string> presetIds;
    // A "presetIds" that is not an array, or an id that is not a string, throws out of the handler
    // before any dialog opens.
    if (auto ids = m.find("presetIds"); ids != m.end())
        for (const json& id : ids->get<json::array_t>()) presetIds.push_back(id.get<std::string>());
    // Page data wins over ids. Two ids without data suggest "presets.quillvane.presets"; one id,
    // or any data, suggests "preset.quillvane.preset", unless the message names a file.
    const bool packHere = data.empty() && !presetIds.empty();
    const std::string fallbackName = packHere && presetIds.size() > 1 ? "presets.quillvane.presets" : "preset.quillvane.preset";
    const std::string suggested = SuggestedPresetExportName(StringMember(m, "fileName", fallbackName));
    if (data.empty() && presetIds.empty()) return SendExportFailed(c, "Missing export data");
    ByteBuffer bytes;
    if (packHere) {
        std::string error;
        // Packing first means a preset that cannot be packed is reported without asking for a
        // place.
        std::optional<ByteBuffer> built = c.buildPresetExport(presetIds, error);
        if (!built) return SendExportFailed(c, error);
        bytes = std::move(*built);
    }
    // Page data is decoded only once a place is chosen, as the page expects.
    c.saveFileAsync(suggested, [&c, data, bytes = std::move(bytes), packHere](const BrowseFileResult& result) {
        // The completion may run after the handler has returned, so it owns the data and bytes;
        // the context is held by reference and must outlive the dialog.
        WriteExport(c, result, packHere ? bytes : Base64Decode(data));
    });
}

} // namespace

// The handlers keep a reference to the context, so it must live as long as the registry can call
// them. The result is that of RegisterAll.
bool RegisterPresetArchiveRequests(MessageHandlerRegistry& registry, PresetArchiveRequestContext& context) {
    PresetArchiveRequestContext& c = context;
    return registry.RegisterAll({
        {"startPresetArchiveSession", [&c](const json& m) { HandleStartSession(c, m); }},
        {"endPresetArchiveSession", [&c](const json&) { c.endSession(true); }},
        {"savePresetArchive", [&c](const json& m) { HandleSavePresetArchive(c, m); }},
    });
}

} // namespace tonewell
