// Fills the library export requests' ports: the host's save dialog, file writes, the
// page, the log, and the liveness the export's late answers check.

#include "controller/PluginController.h"

#include "controller/resources/LibraryArchive.h"

namespace tonewell {

void PluginController::FillLibraryArchivePorts(LibraryArchiveRequestContext& c) {
    c.saveFileAsync = SaveDialog();
    c.writeFile = [this](const std::filesystem::path& path, const ByteBuffer& bytes) {
        return documents_ && documents_->WriteFileOrReport(path, bytes);
    };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.log = [this](const std::string& line) { Log(line); };
    c.alive = liveness_;
}

} // namespace tonewell
