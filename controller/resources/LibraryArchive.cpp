/*
 * Takes a library export from the page as Base64, whole or in parts, and saves it where the user
 * chooses. Both handlers end in the host's save dialog and share WriteLibraryExport for the write
 * and its reply. Parts gather in the context's partial export, which is emptied on failure and
 * before the dialog opens.
 */
#include "controller/resources/LibraryArchive.h"

#include <nlohmann/json.hpp>

#include "controller/ControllerHelpers.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;

namespace {

void SendLibraryExportSaved(LibraryArchiveRequestContext& c, const std::filesystem::path& path) {
    c.sendToUi(CompactJsonLenient({{"type", "libraryExportSaved"}, {"path", PathToGenericUtf8(path)}}));
}

void SendLibraryExportFailed(LibraryArchiveRequestContext& c, const std::string& message) {
    c.sendToUi(CompactJsonLenient({{"type", "libraryExportFailed"}, {"message", message}}));
}

void WriteLibraryExport(LibraryArchiveRequestContext& c, const BrowseFileResult& result, const ByteBuffer& bytes) {
    if (!c.writeFile(result.path, bytes)) return SendLibraryExportFailed(c, "Failed to save file");
    SendLibraryExportSaved(c, result.path);
    c.log("Library export saved: " + PathToGenericUtf8(result.path));
}

// The single-message path decodes only after a place is chosen, so undecodable data is reported
// after the dialog, not before it.
void OnLibraryExportPlaceChosen(LibraryArchiveRequestContext& c, const BrowseFileResult& result,
                                const std::string& data) {
    if (!result.success) return SendLibraryExportFailed(c, "Save cancelled");
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) return SendLibraryExportFailed(c, "Invalid export data");
    WriteLibraryExport(c, result, bytes);
}

void HandleSaveLibraryArchive(LibraryArchiveRequestContext& c, const json& m) {
    std::string data = StringMember(m, "data");
    const std::string fileName = StringMember(m, "fileName", kDefaultLibraryExportName);
    if (data.empty()) return SendLibraryExportFailed(c, "Missing export data");
    LibraryArchiveRequestContext* context = &c;
    c.saveFileAsync(BrowseFileType::PresetArchive, "Save Library Export", fileName,
                    [context, alive = c.alive, data = std::move(data)](const BrowseFileResult& result) {
                        // Must come before any use of context: the pointer does not keep its
                        // target alive, and the dialog may answer after the controller is gone.
                        if (alive.expired()) return;
                        OnLibraryExportPlaceChosen(*context, result, data);
                    });
}

// Gives -1 for an absent or non-integer member. The part handler's range check refuses that for
// both index and count.
long long IntegerOrZero(const json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

void HandleSaveLibraryArchivePart(LibraryArchiveRequestContext& c, const json& m) {
    const std::string exportId = StringMember(m, "exportId");
    const long long index = IntegerOrZero(m, "index");
    const long long count = IntegerOrZero(m, "count");
    const std::string fileName = StringMember(m, "fileName", kDefaultLibraryExportName);
    // Dropping the partial export makes its remaining parts fail too, until a part with index 0
    // starts again.
    auto fail = [&c](const char* message) {
        c.partial.reset();
        SendLibraryExportFailed(c, message);
    };
    if (exportId.empty() || count < 1 || index < 0 || index >= count) return fail("Invalid export part");
    // Index 0 replaces whatever export was in progress, finished or not.
    if (index == 0) c.partial = PartialLibraryExport{exportId, count, 0, {}};
    PartialLibraryExport* partial = c.partial ? &*c.partial : nullptr;
    // With count 3, next runs 0, 1, 2 and reaches 3 after the last part. A repeated part 1 arrives
    // when next is 2 and is refused like a skipped one.
    if (partial == nullptr || partial->exportId != exportId || partial->count != count || partial->next != index)
        return fail("Export part missing");
    const ByteBuffer bytes = Base64Decode(StringMember(m, "data"));
    if (bytes.empty()) return fail("Invalid export data");
    // Checked before the append, so the buffer does not grow past the limit; a total exactly at it
    // is accepted.
    if (partial->bytes.size() + bytes.size() > kMaxLibraryExportBytes) return fail("Export too large");
    partial->bytes.insert(partial->bytes.end(), bytes.begin(), bytes.end());
    ++partial->next;
    if (partial->next < count) return;
    // The bytes are moved out before the reset, which destroys what partial points to. The shared
    // pointer lets copies of the callback share one buffer.
    auto joined = std::make_shared<const ByteBuffer>(std::move(partial->bytes));
    c.partial.reset();
    LibraryArchiveRequestContext* context = &c;
    c.saveFileAsync(BrowseFileType::PresetArchive, "Save Library Export", fileName,
                    [context, alive = c.alive, joined](const BrowseFileResult& result) {
                        if (alive.expired()) return;
                        if (!result.success) return SendLibraryExportFailed(*context, "Save cancelled");
                        WriteLibraryExport(*context, result, *joined);
                    });
}

} // namespace

// The handlers keep a plain pointer to context, so it must outlive their use by the registry.
bool RegisterLibraryArchiveRequests(MessageHandlerRegistry& registry, LibraryArchiveRequestContext& context) {
    LibraryArchiveRequestContext* c = &context;
    return registry.RegisterAll({
        {"saveLibraryArchive", [c](const json& m) { HandleSaveLibraryArchive(*c, m); }},
        {"saveLibraryArchivePart", [c](const json& m) { HandleSaveLibraryArchivePart(*c, m); }},
    });
}

} // namespace tonewell
