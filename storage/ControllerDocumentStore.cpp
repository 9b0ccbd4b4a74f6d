/*
 * Opens the document database on first demand, recovers it when its check fails, and keeps named
 * JSON documents in it. GetJsonStore guards OpenDocumentStore, so a plain load or save may be the
 * call that sets off the open, the salvage and the legacy import. Those steps record their outcome
 * in report_, whose movedTo path also decides whether a salvage runs. A save goes to the store
 * first and tells the controller through the env_ callbacks only after the store has accepted it.
 */
#include "storage/ControllerDocumentStore.h"

#include "platform/FileSystemOps.h"
#include "storage/FileUtilities.h"
#include "storage/LegacyMigration.h"
#include "storage/StoreSalvage.h"

#include <cerrno>
#include <chrono>
#include <exception>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

// On POSIX a backslash is an ordinary file name character that generic_string leaves alone, hence
// the loop. The result is for log text: a name that really contains a backslash no longer matches
// its file.
std::string PathText(const fs::path& p) {
    std::string s = p.generic_string();
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// Each entry brings its own leading line break, so an empty report adds nothing and the log
// message stays on one line. One line "a" and one warning "b" give two indented lines, the second
// marked with "!".
std::string FormatReport(const storage::MigrationReport& report) {
    std::string text;
    for (const std::string& line : report.lines) text += "\n  " + line;
    for (const std::string& warning : report.warnings) text += "\n  ! " + warning;
    return text;
}

} // namespace

ControllerDocumentStore::ControllerDocumentStore(Environment environment) : env_(std::move(environment)) {}

ControllerDocumentStore::~ControllerDocumentStore() { Close(); }

// openOnce_ is not reset here: once an open has run, a later GetJsonStore hands back the closed
// store and does not open it again.
void ControllerDocumentStore::Close() { store_.Close(); }

void ControllerDocumentStore::Log(const std::string& text) const {
    if (env_.log) env_.log(text);
}

fs::path ControllerDocumentStore::DocumentStorePath() const { return env_.dataRoot / "quillvane.db"; }

// An open that fails by returning, not by throwing, counts as done. It is not retried, and later
// callers get the same unopened store.
storage::JsonStore& ControllerDocumentStore::GetJsonStore() {
    // A throwing open leaves the flag unset, so the next caller tries again.
    std::call_once(openOnce_, [this] { OpenDocumentStore(); });
    return store_;
}

// Either all files of the database move or the ones already moved are put back, so a false return
// means the caller must not create a new database at the old path.
bool ControllerDocumentStore::MoveDamagedAside(const fs::path& path, const fs::path& target) {
    // The += appends to the file name without a separator, giving "quillvane.db-wal"; the /
    // operator would make a child path instead.
    auto with = [](fs::path p, const char* suffix) { return p += suffix; };
    // The side files hold committed pages and belong to the damaged file; they go with it
    // under matching names. They move first: left behind at the old path they would be
    // replayed into the new database made there, now or at a later launch.
    std::vector<const char*> moved;
    // Only suffixes whose move succeeded are in the list. The results are ignored because the
    // caller already gets false for the failure that led here.
    auto undo = [&] {
        for (const char* suffix : moved) (void)platform::MoveReplace(with(target, suffix), with(path, suffix));
    };
    for (const char* suffix : {"-wal", "-shm"}) {
        const int code = platform::MoveReplace(with(path, suffix), with(target, suffix));
        // A missing side file is normal, for instance after a clean close, and it stays out of the
        // undo list.
        if (code == ENOENT) continue;
        if (code != 0) {
            undo();
            Log("The document store at " + PathText(path) + " is damaged and its " + suffix +
                " file could not be moved aside: " + platform::SystemErrorMessage(code));
            return false;
        }
        moved.push_back(suffix);
    }
    // The database itself goes last: until this succeeds, undoing the side files restores the
    // starting state.
    const int code = platform::MoveReplace(path, target);
    if (code != 0) {
        undo();
        Log("The document store at " + PathText(path) + " is damaged and could not be moved aside: " +
            platform::SystemErrorMessage(code));
        return false;
    }
    return true;
}

// The order matters: open, move a damaged file aside and open afresh, salvage, then import. The
// salvage needs the new store to be open, and the import must find the salvaged rows already
// there.
void ControllerDocumentStore::OpenDocumentStore() {
    const fs::path path = DocumentStorePath();
    std::string error;
    storage::JsonStore::OpenResult result = store_.Open(path, error);
    if (result == storage::JsonStore::OpenResult::Damaged) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // The suffix is the Unix time in seconds, so a copy looks like
        // "quillvane.db.damaged-1700000000" and stays in the same folder as the database.
        const fs::path target = path.parent_path() / (path.filename().string() + ".damaged-" + std::to_string(seconds));
        report_.damaged = true;
        if (!MoveDamagedAside(path, target)) {
            return;
        }
        report_.movedTo = target;
        Log("The document store at " + PathText(path) + " was damaged (" + error + "). It has been moved to " +
            PathText(target) + " and the library will be rebuilt from the legacy files.");
        // Without this the message of the damaged file could be reported as the reason for a
        // failure of the second open.
        error.clear();
        // There is one retry only. A second Damaged result falls into the branch below like any
        // other failure.
        result = store_.Open(path, error);
    }
    if (result != storage::JsonStore::OpenResult::Ok) {
        Log("Could not open the document store at " + PathText(path) + ": " + error);
        // A non-empty openError is the sign that no store is open, so an open that failed without
        // a message still needs some text.
        report_.openError = error.empty() ? std::string("unknown error") : error;
        return;
    }
    // movedTo is set only after a successful move, and this point is reached only with an open
    // store, so both ends of the copy exist.
    if (!report_.movedTo.empty()) {
        const storage::SalvageResult salvage = storage::SalvageDamagedStore(report_.movedTo, store_);
        report_.itemsSalvaged = salvage.itemsSalvaged;
        report_.metaSalvaged = salvage.metaSalvaged;
        report_.itemsLost = salvage.itemsLost;
        report_.salvageComplete = salvage.complete;
        report_.salvageError = salvage.error;
        std::string line = "Salvaged " + std::to_string(salvage.itemsSalvaged) + " items and " +
                           std::to_string(salvage.metaSalvaged) + " meta values from " + PathText(report_.movedTo) +
                           " into " + PathText(path) + "; " + std::to_string(salvage.itemsLost) +
                           " items it still lists could not be read";
        // An error means that nothing was read at all, so it takes precedence over the weaker note
        // about an incomplete read.
        if (!salvage.error.empty()) line += "; nothing could be read: " + salvage.error;
        else if (!salvage.complete) line += "; parts of the file could not be read";
        Log(line);
    }
    const fs::path userPresets = env_.presetsFolder / "user";
    const fs::path composites = env_.userDataFolder / "composite-presets";
    storage::MigrationReport report = storage::MigrateLegacyJsonTree(store_, env_.dataRoot, userPresets, composites);
    if (report.ran) {
        Log("Imported the legacy JSON tree into " + PathText(path) + ": " + std::to_string(report.itemsImported) +
            " items" + FormatReport(report));
    }
    // This runs on every open, after the main import, and is logged only when it has lines or
    // warnings to show.
    storage::MigrationReport missed = storage::ImportMissedCompositePresets(store_, composites);
    if (missed.ran && (!missed.lines.empty() || !missed.warnings.empty())) {
        Log("Imported Multi-Rig presets the storage migration had missed: " + std::to_string(missed.itemsImported) +
            FormatReport(missed));
    }
}

// "setlists.json" becomes "setlists" and "a.json.json" becomes "a.json". Load and save both build
// their key here, so changing the rule would orphan documents already stored.
std::string ControllerDocumentStore::UIStorageItemKey(const std::string& fileName) {
    if (fileName.size() < 5) return fileName;
    std::size_t at = fileName.rfind(".json");
    if (at == std::string::npos) return fileName;
    return fileName.substr(0, at);
}

nlohmann::json ControllerDocumentStore::LoadUIStorageDocument(const std::string& fileName,
                                                              const nlohmann::json& defaultValue) {
    std::optional<nlohmann::json> value = GetJsonStore().GetJson("document", UIStorageItemKey(fileName));
    // A stored JSON null counts as absent, so the caller gets its default in that case too.
    if (value && !value->is_null()) return *value;
    return defaultValue;
}

bool ControllerDocumentStore::SaveUIStorageDocument(const std::string& fileName, const nlohmann::json& value) {
    const std::string id = UIStorageItemKey(fileName);
    if (!GetJsonStore().PutJson("document", id, value)) {
        Log("Failed to save UI storage document: " + id);
        return false;
    }
    // The domain is chosen by the full file name, not by the shortened key. "setlists.json" gives
    // "setlists", and a name not listed below stays "uiStorage".
    std::string domain = "uiStorage";
    if (fileName == "automation.json") {
        domain = "automation";
        if (env_.automationSaved) env_.automationSaved(value);
    } else if (fileName == "setlists.json") {
        domain = "setlists";
    } else if (fileName == "preset-folders.json" || fileName == "preset-favorites.json" ||
               fileName == "preset-ratings.json") {
        domain = "presetMetadata";
    }
    if (env_.touchSharedSyncState) (void)env_.touchSharedSyncState({domain});
    return true;
}

bool ControllerDocumentStore::WriteFileOrReport(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    try {
        std::string error;
        if (WriteFileAtomically(path, ByteView(bytes.data(), bytes.size()), &error)) return true;
        Log("Failed to write " + PathText(path) + ": " + error);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tonewell
