/*
 * Copies a tree of JSON files into the document store once and collects counts, warnings and
 * left-out files in a MigrationReport. MigrateLegacyJsonTree looks for the schema_version key,
 * opens one transaction, looks again and lets an Importer walk the sources; the meta keys go in
 * last, so they commit with the data or not at all. The Importer's steps share a failed flag that
 * turns the remaining sources into no-ops after a failed write, while an unreadable file only adds
 * to the report. ImportMissedCompositePresets repeats the pattern for composite presets alone,
 * under its own meta key.
 */
#include "storage/LegacyMigration.h"

#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"
#include "storage/SessionLog.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tonewell::storage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kLegacyEmDash = " \xE2\x80\x94 ";
constexpr const char* kRolledBack = "the import was rolled back; it will run again next launch";
constexpr const char* kWriteFailed = "write failed; nothing from this source was imported";

// Process-wide and atomic, so one thread can set the hook while another is about to read it inside
// the import transaction.
std::atomic<MigrationHook> g_hook{nullptr};

// Gives text for logs, reports and meta values, not a path to open again: on a platform where a
// backslash is an ordinary file name character it is replaced too, so the result may name a
// different file.
std::string LegacyPathText(const fs::path& p) {
    std::string s = p.generic_string();
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

std::int64_t NowUnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Log(const fs::path& logRoot, const std::string& text) {
    SessionLog::Append(logRoot, "[StorageMigration] " + text);
}

// A legacy file is either absent, parsed, or present but not usable. Only the first may be
// passed over silently: a file that exists and cannot be read is reported.
struct LegacyRead {
    enum class Status { Missing, Value, Unreadable } status = Status::Missing;
    // Holds the parsed document only when status is Value; error is filled only when status is
    // Unreadable and stays empty for Missing.
    json value;
    std::string error;
};

LegacyRead ReadLegacyJson(const fs::path& path, const fs::path& logRoot) {
    LegacyRead result;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // Some implementations set ec for a path that simply does not exist. That case has to stay
        // Missing, or each source the user never had would be reported as unreadable.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            result.status = LegacyRead::Status::Unreadable;
            result.error = "could not be examined: " + ec.message();
        }
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        result.status = LegacyRead::Status::Unreadable;
        result.error = "could not be opened";
        return result;
    }
    try {
        // The third argument asks for exceptions, which the handler below turns into Unreadable;
        // the last one keeps comments in the JSON a parse error.
        result.value = json::parse(in, nullptr, true, false);
        result.status = LegacyRead::Status::Value;
    } catch (const std::exception& e) {
        Log(logRoot, "Could not parse " + LegacyPathText(path) + ": " + e.what());
        result.status = LegacyRead::Status::Unreadable;
        result.error = std::string("could not be parsed: ") + e.what();
    }
    return result;
}

// The fallback covers only an absent member or a value that is no object. A member of another type
// gives an empty string, so callers can tell a bad id from no id: with the fallback "Clean", {}
// gives "Clean" but {"id": 7} gives "".
std::string GetStringField(const json& value, const char* member, const std::string& fallback) {
    if (!value.is_object()) return fallback;
    auto it = value.find(member);
    if (it == value.end()) return fallback;
    return it->is_string() ? it->get<std::string>() : std::string();
}

// Runs after the import has committed, so a failure to write the note is swallowed: it must not
// turn a finished import into a failed one.
void WriteMigrationMarker(const fs::path& legacyRoot, const fs::path& storePath, std::uint64_t count) {
    try {
        std::string text = "The JSON files in this folder were imported into a database on ";
        text += std::to_string(NowUnixMillis());
        text += " (unix ms).\n\n";
        text += "  database: " + LegacyPathText(storePath) + "\n";
        text += "  items:    " + std::to_string(count) + "\n\n";
        text += "They are kept only so an older build of Quillvane Guitar can still read them.\n";
        text += "The running app no longer reads or writes them, so they are frozen at the\n";
        text += "state the library was in at the moment of the upgrade. Editing them has no\n";
        text += "effect; deleting them loses the ability to downgrade, nothing else.\n";
        (void)WriteTextFileAtomically(legacyRoot / kMigrationMarkerFileName, text);
    } catch (const std::exception&) {
    }
}

// Puts the store's default busy timeout back on each way out of the scope, early returns and
// exceptions included. It restores the default constant, not the value that was set before, and
// the store must outlive it.
class BusyTimeoutRestorer {
public:
    explicit BusyTimeoutRestorer(JsonStore& store) : store_(store) {}
    ~BusyTimeoutRestorer() { store_.SetBusyTimeout(JsonStore::kDefaultBusyTimeoutMs); }
    BusyTimeoutRestorer(const BusyTimeoutRestorer&) = delete;
    BusyTimeoutRestorer& operator=(const BusyTimeoutRestorer&) = delete;

private:
    JsonStore& store_;
};

// Carries one import run. It keeps references to the store and the report, so both must outlive
// it, and it remembers which ids this run wrote. Create a new one per run: neither the failed flag
// nor the written ids are ever reset.
class Importer {
public:
    Importer(JsonStore& store, MigrationReport& report, fs::path logRoot)
        : store(store), report(report), logRoot_(std::move(logRoot)) {}

    bool Failed() const { return failed; }

    void Count(const std::string& label, std::int64_t count) {
        report.itemsImported += static_cast<std::uint64_t>(count);
        report.lines.push_back(label + ": " + std::to_string(count));
    }

    // Adds a warning without stopping the import; Fail is the variant that also stops the sources
    // that follow.
    void Report(const std::string& label, const std::string& message) {
        report.warnings.push_back(label + ": " + message);
        Log(logRoot_, label + kLegacyEmDash + message);
    }

    void Fail(const std::string& label, const std::string& message) {
        // Never cleared again. Each Import method tests it on entry, and the caller's transaction
        // body returns false when it is set, which undoes the sources already written.
        failed = true;
        Report(label, message);
    }

    // One legacy file left out: logged by name with the reason, listed for the caller.
    void NotImported(const std::string& label, const fs::path& path, const std::string& why) {
        report.notImported.push_back(LegacyPathText(path) + ": " + why);
        Log(logRoot_, label + kLegacyEmDash + LegacyPathText(path) + " " + why + "; not imported");
    }

    // A file that exists but cannot be read is passed over and reported; failing the
    // whole import for it would fail it again at every launch while the library grows
    // in the store, and a later import would then bring back stale copies.
    std::optional<json> ReadSource(const fs::path& path, const std::string& label) {
        LegacyRead read = ReadLegacyJson(path, logRoot_);
        if (read.status == LegacyRead::Status::Value) return std::move(read.value);
        if (read.status == LegacyRead::Status::Unreadable) {
            // Pushed directly rather than through Report, because NotImported on the next line
            // already writes the log entry and Report would log the same file twice.
            report.warnings.push_back(label + ": " + LegacyPathText(path) + " " + read.error + "; not imported");
            NotImported(label, path, read.error);
        }
        return std::nullopt;
    }

    enum class Put { Written, Existing, Failed };

    // Writes an item unless the store already held it before this import began; an id
    // met twice within the import keeps the one written last.
    Put PutNew(const char* itemType, const std::string& id, const json& value) {
        auto key = std::make_pair(std::string(itemType), id);
        // The written_ test must come first. Once this run has stored an id, Exists would find
        // that row and the second copy would be taken for an item from before the import. With "a"
        // twice in one array, both writes happen, the later value stays and both count as Written.
        if (written_.count(key) == 0 && store.Exists(itemType, id)) return Put::Existing;
        if (!store.PutJson(itemType, id, value)) return Put::Failed;
        written_.insert(std::move(key));
        return Put::Written;
    }

    void CountExisting(const std::string& label, std::int64_t existing) {
        if (existing > 0) {
            report.lines.push_back(label + ": " + std::to_string(existing) + " already in the library, left as they are");
        }
    }

    // Stores each array element as its own item. With resourceIds the key is built from type and
    // id and idMember is not used. An element without a usable id is counted and skipped, while a
    // failed write ends the whole import.
    void ImportArray(const fs::path& file, const char* itemType, const char* idMember, const std::string& label,
                     bool resourceIds = false) {
        if (failed) return;
        std::optional<json> value = ReadSource(file, label);
        if (!value) return;
        if (!value->is_array()) {
            // A file that parses but has the wrong shape is a warning, not a failure, so the
            // sources after it still run.
            Report(label, "expected a JSON array");
            return;
        }
        std::int64_t imported = 0;
        std::int64_t skipped = 0;
        std::int64_t existing = 0;
        bool ok = store.RunInTransaction([&]() {
            for (const json& entry : *value) {
                std::string id;
                if (resourceIds) {
                    std::string type = GetStringField(entry, "type", "");
                    std::string rid = GetStringField(entry, "id", "");
                    // Both parts are needed, since the same id may occur under two types: type
                    // "ir" with id "42" becomes "ir:42". If either is missing or not text, id
                    // stays empty and the entry is skipped below.
                    if (!type.empty() && !rid.empty()) id = type + ":" + rid;
                } else if (entry.is_object()) {
                    id = GetStringField(entry, idMember, "");
                }
                if (id.empty()) {
                    ++skipped;
                    continue;
                }
                const Put put = PutNew(itemType, id, entry);
                // Returning false makes the transaction report failure, which leads to Fail after
                // it.
                if (put == Put::Failed) return false;
                ++(put == Put::Written ? imported : existing);
            }
            return true;
        });
        if (!ok) {
            Fail(label, kWriteFailed);
            return;
        }
        // Totals reach the report only after the transaction has succeeded, so a source that
        // failed adds no count line of its own.
        Count(label, imported);
        CountExisting(label, existing);
        if (skipped > 0) {
            Report(label, std::to_string(skipped) + (resourceIds ? " entries had no type/id and were skipped"
                                                                 : " entries had no usable id and were skipped"));
        }
    }

    void ImportResourceIndex(const fs::path& file) {
        ImportArray(file, "resource", "id", "resources-index", true);
    }

    // Stores each ".json" file directly inside the folder as one item; subfolders are not entered.
    // A non-empty stemSuffix limits the import to files whose stem ends with it, and the suffix is
    // cut off before the stem serves as fallback id.
    void ImportDirectory(const fs::path& folder, const char* itemType, const std::string& label,
                         const std::string& stemSuffix) {
        if (failed) return;
        std::error_code ec;
        // A folder that is not there is normal and leaves no trace in the report.
        if (!fs::is_directory(folder, ec)) return;
        std::int64_t imported = 0, existing = 0, unreadable = 0;
        // A folder that cannot be opened gives nothing and the other sources still come
        // in; one that fails part-way would be marked done with files left behind.
        std::error_code openError, enumError;
        bool ok = store.RunInTransaction([&]() {
            fs::directory_iterator it(folder, openError);
            // Returning true lets the transaction succeed with nothing in it; the problem is
            // reported as a warning at the end instead of through Fail.
            if (openError) return true;
            // The increment that takes an error code does not throw, so enumError has to be tested
            // here and again after the loop. Without the final test a listing cut short would look
            // complete.
            for (; !enumError && it != fs::directory_iterator(); it.increment(enumError)) {
                const fs::directory_entry& entry = *it;
                // The extension is compared exactly, so on any platform "A.JSON" is passed over.
                if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
                std::string stem = entry.path().stem().string();
                if (!stemSuffix.empty()) {
                    // With the suffix ".composite", "Lead.composite.json" has the 14-character
                    // stem "Lead.composite", which is cut to "Lead". A stem no longer than the
                    // suffix is skipped, so a file named just ".composite.json" cannot yield an
                    // empty fallback id.
                    if (stem.size() <= stemSuffix.size() ||
                        stem.compare(stem.size() - stemSuffix.size(), stemSuffix.size(), stemSuffix) != 0) {
                        continue;
                    }
                    stem.resize(stem.size() - stemSuffix.size());
                }
                LegacyRead read = ReadLegacyJson(entry.path(), logRoot_);
                if (read.status != LegacyRead::Status::Value) {
                    ++unreadable;
                    // The error text is empty when the status is Missing, which happens if the
                    // file disappears between the listing and the read.
                    NotImported(label, entry.path(), read.error.empty() ? "could not be read" : read.error);
                    continue;
                }
                if (!read.value.is_object()) {
                    ++unreadable;
                    NotImported(label, entry.path(), "does not hold a JSON object");
                    continue;
                }
                // The id inside the file wins over the file name, so a renamed file keeps its
                // identity.
                std::string id = GetStringField(read.value, "id", stem);
                if (id.empty()) {
                    ++unreadable;
                    NotImported(label, entry.path(), "has an \"id\" that is not a non-empty text");
                    continue;
                }
                const Put put = PutNew(itemType, id, read.value);
                if (put == Put::Failed) return false;
                ++(put == Put::Written ? imported : existing);
            }
            return !enumError;
        });
        if (!ok) {
            // Tells the two kinds of failure apart: a failed write leaves the loop before the next
            // increment, so enumError is still clear in that case.
            if (enumError) {
                Fail(label, "the folder could not be fully enumerated: " + enumError.message());
            } else {
                Fail(label, kWriteFailed);
            }
            return;
        }
        Count(label, imported);
        CountExisting(label, existing);
        if (unreadable > 0) {
            // One summary warning for the folder; the name and reason of each file were already
            // recorded by NotImported.
            Report(label, std::to_string(unreadable) + " files could not be read and were skipped");
        }
        if (openError) Report(label, "the folder could not be fully enumerated: " + openError.message());
    }

    // Expects one subfolder per layout with a layout.json in it, and uses the subfolder's name
    // when the file has no id member. Errors in opening or listing the folder are treated as in
    // ImportDirectory: the first is a warning, the second fails the import.
    void ImportLayouts(const fs::path& folder) {
        if (failed) return;
        const std::string label = "layouts";
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return;
        std::int64_t imported = 0, existing = 0;
        std::error_code openError, enumError;
        bool ok = store.RunInTransaction([&]() {
            fs::directory_iterator it(folder, openError);
            if (openError) return true;
            for (; !enumError && it != fs::directory_iterator(); it.increment(enumError)) {
                const fs::directory_entry& entry = *it;
                if (!entry.is_directory()) continue;
                const fs::path file = entry.path() / "layout.json";
                LegacyRead read = ReadLegacyJson(file, logRoot_);
                // Only Unreadable is listed here. A subfolder without a layout.json is Missing and
                // is passed over without a note.
                if (read.status == LegacyRead::Status::Unreadable) NotImported(label, file, read.error);
                if (read.status != LegacyRead::Status::Value || !read.value.is_object()) continue;
                std::string id = GetStringField(read.value, "id", entry.path().filename().string());
                if (id.empty()) continue;
                const Put put = PutNew("layout", id, read.value);
                if (put == Put::Failed) return false;
                ++(put == Put::Written ? imported : existing);
            }
            return !enumError;
        });
        if (!ok) {
            Fail(label, enumError ? "the folder could not be fully enumerated: " + enumError.message()
                                  : std::string(kWriteFailed));
            return;
        }
        Count(label, imported);
        CountExisting(label, existing);
        if (openError) Report(label, "the folder could not be fully enumerated: " + openError.message());
    }

    // Splits the settings object into one "setting" item per top-level member, keyed by the
    // member's name. A setting the store already holds therefore keeps its value while its
    // neighbours are still imported.
    void ImportAppSettings(const fs::path& file) {
        if (failed) return;
        const std::string label = "app-settings";
        std::optional<json> value = ReadSource(file, label);
        if (!value) return;
        if (!value->is_object()) {
            Report(label, "expected a JSON object");
            return;
        }
        std::int64_t imported = 0, existing = 0;
        bool ok = store.RunInTransaction([&]() {
            for (auto it = value->begin(); it != value->end(); ++it) {
                // JSON allows an empty member name, which cannot serve as an item id here.
                if (it.key().empty()) continue;
                const Put put = PutNew("setting", it.key(), it.value());
                if (put == Put::Failed) return false;
                ++(put == Put::Written ? imported : existing);
            }
            return true;
        });
        if (!ok) {
            Fail(label, kWriteFailed);
            return;
        }
        Count(label, imported);
        CountExisting(label, existing);
    }

    // Stores the whole file as a single item under a fixed id, whatever JSON type it holds. It
    // opens no transaction of its own, since there is only one write, and relies on the caller's
    // to undo it if a later source fails.
    void ImportDocument(const fs::path& file, const char* documentId) {
        if (failed) return;
        const std::string label = std::string("document/") + documentId;
        std::optional<json> value = ReadSource(file, label);
        if (!value) return;
        switch (PutNew("document", documentId, *value)) {
        case Put::Written:
            Count(label, 1);
            break;
        case Put::Existing:
            CountExisting(label, 1);
            break;
        case Put::Failed:
            Fail(label, "write failed");
            break;
        }
    }

    // Must run inside the caller's transaction, which is what makes the sources succeed or vanish
    // together. It returns nothing, so the caller has to ask Failed() afterwards.
    void ImportAll(const fs::path& root, const fs::path& presets, const fs::path& composites) {
        ImportResourceIndex(root / "resources" / "indexes" / "resources-index.json");
        ImportArray(root / "custom-effects" / "indexes" / "custom-effects-index.json", "custom-effect", "id",
                    "custom-effects");
        ImportArray(root / "blends" / "library.json", "blend", "id", "blends");
        ImportDirectory(presets, "preset", "presets", "");
        ImportDirectory(composites, "composite", "composite-presets", ".composite");
        ImportLayouts(root / "layouts" / "content");
        ImportAppSettings(root / "settings" / "app.json");

        fs::path riffFolder = root / "riff-library";
        if (!failed) {
            // The file is read a second time because ImportAppSettings does not hand its value
            // back. The location comes from the legacy file, not from a setting the store may
            // already hold.
            LegacyRead settings = ReadLegacyJson(root / "settings" / "app.json", logRoot_);
            if (settings.status == LegacyRead::Status::Value) {
                // A single member whose name contains a dot, not a path into nested objects.
                std::string custom = GetStringField(settings.value, "riffLibrary.path", "");
                // JSON text is UTF-8. Going through u8string tells the path so; a plain char
                // string would be read in the native narrow encoding, which on Windows can garble
                // names outside ASCII.
                if (!custom.empty()) riffFolder = fs::path(std::u8string(custom.begin(), custom.end()));
            }
        }
        ImportDocument(root / "settings" / "ui" / "automation.json", "automation");
        ImportDocument(root / "settings" / "ui" / "setlists.json", "setlists");
        ImportDocument(root / "settings" / "ui" / "preset-favorites.json", "preset-favorites");
        ImportDocument(root / "settings" / "ui" / "effect-presets.json", "effect-presets");
        ImportDocument(root / "settings" / "ui" / "effect-layouts.json", "effect-layouts");
        ImportDocument(root / "presets" / "preset-folders.json", "preset-folders");
        ImportDocument(root / "presets" / "preset-ratings.json", "preset-ratings");
        ImportDocument(root / "settings" / "shared-sync-state.json", "shared-sync-state");
        ImportDocument(root / "presets" / "factory-archive-state.json", "factory-archive-state");
        ImportDocument(riffFolder / "riff-library-index.json", "riff-library");
    }

private:
    JsonStore& store;
    MigrationReport& report;
    bool failed = false;
    fs::path logRoot_;
    // Pairs of item type and id written in this run, across all sources. The type is part of the
    // key, so a preset and a composite with the same id do not affect each other.
    std::set<std::pair<std::string, std::string>> written_;
};

} // namespace

void SetMigrationHookForTesting(MigrationHook hook) { g_hook.store(hook); }

MigrationReport MigrateLegacyJsonTree(JsonStore& store, const fs::path& legacyRoot, const fs::path& presetsFolder,
                                      const fs::path& compositePresetsFolder) {
    MigrationReport report;
    if (!store.IsOpen()) {
        report.warnings.push_back("store is not open");
        return report;
    }
    // Cheap way out for every launch after the first: no transaction, no longer timeout and no log
    // line.
    if (store.GetMeta("schema_version")) {
        report.ok = true;
        return report;
    }
    const fs::path storePath = store.Path();
    const fs::path logRoot = storePath.parent_path();
    // Has to be set before the transaction starts, because that is where this process waits while
    // another one imports.
    store.SetBusyTimeout(kMigrationBusyTimeoutMs);
    BusyTimeoutRestorer restore(store);
    Log(logRoot, "Importing the legacy library into " + LegacyPathText(storePath) +
                     "; this runs once and other instances wait for it.");

    Importer importer(store, report, logRoot);
    bool alreadyDone = false;
    bool ok = store.RunInTransaction([&]() {
        // Another process may have finished its import between the first check and the moment this
        // transaction began. Without the second look the import would run again on a migrated
        // store.
        if (store.GetMeta("schema_version")) {
            alreadyDone = true;
            return true;
        }
        // Set before any source is read, so the caller can tell a rolled-back attempt from a call
        // that had nothing to do.
        report.ran = true;
        importer.ImportAll(legacyRoot, presetsFolder, compositePresetsFolder);
        if (importer.Failed()) return false;
        if (MigrationHook hook = g_hook.load()) hook();
        // The first key that fails to store ends the chain and makes the body return false, so
        // schema_version cannot remain without the others. composite_presets_imported is set as
        // well because ImportAll has covered that folder, which lets ImportMissedCompositePresets
        // return early.
        return store.SetMeta("schema_version", "1") &&
               store.SetMeta("migrated_at", std::to_string(NowUnixMillis())) &&
               store.SetMeta("migrated_from", LegacyPathText(legacyRoot)) &&
               store.SetMeta("composite_presets_imported", std::to_string(NowUnixMillis()));
    });
    if (alreadyDone) {
        MigrationReport done;
        done.ok = true;
        return done;
    }
    report.ok = ok;
    if (ok) {
        if (report.ran) WriteMigrationMarker(legacyRoot, storePath, report.itemsImported);
    } else {
        report.warnings.push_back(kRolledBack);
        // The total counts rows the rollback has removed, so it goes back to zero; the lines and
        // warnings gathered so far stay in the report.
        report.itemsImported = 0;
    }
    return report;
}

MigrationReport ImportMissedCompositePresets(JsonStore& store, const fs::path& compositePresetsFolder) {
    MigrationReport report;
    if (!store.IsOpen()) {
        report.warnings.push_back("store is not open");
        return report;
    }
    // Without schema_version the full import has not committed yet and will take the composites
    // itself. The report goes back with ok and ran both false and no warning.
    if (!store.GetMeta("schema_version")) return report;
    if (store.GetMeta("composite_presets_imported")) {
        report.ok = true;
        return report;
    }
    Importer importer(store, report, store.Path().parent_path());
    bool alreadyDone = false;
    bool ok = store.RunInTransaction([&]() {
        // Same second look as in the full import: another process may have done this pass before
        // the transaction began.
        if (store.GetMeta("composite_presets_imported")) {
            alreadyDone = true;
            return true;
        }
        report.ran = true;
        importer.ImportDirectory(compositePresetsFolder, "composite", "composite-presets", ".composite");
        if (importer.Failed()) return false;
        // The key is also set when the folder is absent or could not be opened, since neither
        // marks the importer as failed. Composites that appear there later are not picked up by
        // this pass.
        return store.SetMeta("composite_presets_imported", std::to_string(NowUnixMillis()));
    });
    if (alreadyDone) {
        MigrationReport done;
        done.ok = true;
        return done;
    }
    report.ok = ok;
    if (!ok) {
        report.warnings.push_back(kRolledBack);
        report.itemsImported = 0;
    }
    return report;
}

} // namespace tonewell::storage
