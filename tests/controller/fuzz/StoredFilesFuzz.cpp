// libFuzzer target: the controller starts on top of whatever a guitarist's data folder can
// hold after a crash, a full disk, a hand edit or an older build, and loses none of it.
//
// An input is one stored file: the first byte picks where it goes (kModes below), the rest
// is its content. Each input gets a fresh data folder: the file is put in place (a store
// item is written with JsonStore::Put before the controller opens the store), a controller
// is built, the page asks for every list the start-up reads feed, two audio blocks play
// under the allocation guard, and the controller goes again. Then:
//   - every reply is JSON and every sample finite;
//   - a file the controller only reads (legacy tree, loose presets, composite definitions)
//     is byte-for-byte as it was;
//   - the text of a store item that does not parse is still in the store, under its id or
//     kept aside as "<id>.unreadable-<time>": nothing the page did not ask to save may
//     replace it by a default;
//   - a database file that failed its check survives byte-for-byte in the moved-aside copy
//     (with the -wal written beside it), and one that was not moved aside opens healthy.
//
// QV_STORED_FUZZ_ECHO=1 prints the mode, the file and every reply.

#include "controller/PluginController.h"
#include "storage/JsonStore.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/fuzz/FuzzAudioBlock.h"
#include "tests/support/TempFolder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tonewell::PluginController;
using tonewell::test::FakePluginHost;


enum class Where {
    DataFile,     // a file below the data root the controller only reads
    UserFile,     // a file below the host's per-user folder the controller only reads
    StoreItem,    // an item of the document store
    Database,     // the database file itself
    DatabaseWal,  // the database file and its -wal (4-byte little-endian length of the first)
};

struct Mode {
    Where where;
    const char* a; // file path (relative) or item type
    const char* b; // item id
    // Store items the controller rewrites by design whatever they held: no text check.
    bool rewrittenByDesign = false;
};

// The item ids of the UI storage documents are their legacy file names without ".json".
const Mode kModes[] = {
    // Loose preset files: the legacy user presets the first open imports, and the factory
    // presets listed from the per-user folder when there is no resource root.
    {Where::DataFile, "presets/user/stored.json", nullptr},
    {Where::UserFile, "presets/factory/stored.json", nullptr},
    // UI storage documents.
    {Where::StoreItem, "document", "automation"},
    {Where::StoreItem, "document", "setlists"},
    {Where::StoreItem, "document", "preset-folders"},
    {Where::StoreItem, "document", "preset-favorites"},
    {Where::StoreItem, "document", "preset-ratings"},
    {Where::StoreItem, "document", "effect-presets"},
    {Where::StoreItem, "document", "factory-archive-state"},
    // A change counter every save bumps; it carries no user data.
    {Where::StoreItem, "document", "shared-sync-state", true},
    // The other stored kinds the start-up reads.
    {Where::StoreItem, "setting", "lastPresetId"},
    {Where::StoreItem, "setting", "globalFx.settings"},
    {Where::StoreItem, "setting", "audio.dsp.nominalOperatingLevelDbfs"},
    {Where::StoreItem, "setting", "factoryPresets.archiveLoadingEnabled"},
    {Where::StoreItem, "setting", "app.instanceId"},
    {Where::StoreItem, "preset", "stored"},
    {Where::StoreItem, "resource", "ir:stored"},
    {Where::StoreItem, "resource", "nam:stored"},
    {Where::StoreItem, "blend", "stored"},
    {Where::StoreItem, "composite", "stored"},
    // The legacy tree the first open imports.
    {Where::DataFile, "settings/app.json", nullptr},
    {Where::DataFile, "blends/library.json", nullptr},
    {Where::DataFile, "resources/indexes/resources-index.json", nullptr},
    {Where::DataFile, "custom-effects/indexes/custom-effects-index.json", nullptr},
    {Where::DataFile, "settings/ui/automation.json", nullptr},
    {Where::DataFile, "settings/ui/setlists.json", nullptr},
    {Where::DataFile, "settings/ui/preset-favorites.json", nullptr},
    {Where::DataFile, "settings/ui/effect-presets.json", nullptr},
    {Where::DataFile, "settings/ui/effect-layouts.json", nullptr},
    {Where::DataFile, "presets/preset-folders.json", nullptr},
    {Where::DataFile, "presets/preset-ratings.json", nullptr},
    {Where::DataFile, "presets/factory-archive-state.json", nullptr},
    {Where::DataFile, "settings/shared-sync-state.json", nullptr},
    {Where::DataFile, "layouts/content/stored/layout.json", nullptr},
    {Where::DataFile, "riff-library/riff-library-index.json", nullptr},
    {Where::UserFile, "composite-presets/stored.composite.json", nullptr},
    // Composite effect definitions, read from the data root at start-up.
    {Where::DataFile, "composites/user/stored.json", nullptr},
    // The resource library's old index file (not read by this build; must stay as it is).
    {Where::DataFile, "resources/library.json", nullptr},
    {Where::Database, nullptr, nullptr},
    {Where::DatabaseWal, nullptr, nullptr},
};
constexpr std::size_t kModeCount = std::size(kModes);

// The page's requests for the lists the stored files feed.
const char* const kPageRequests[] = {
    R"({"type":"uiReady"})",
    R"({"type":"requestState"})",
    R"({"type":"getAppInfo"})",
    R"({"type":"getSharedSyncState"})",
    R"({"type":"getGlobalChain"})",
    R"({"type":"getPresetList"})",
    R"({"type":"getPresetRecents"})",
    R"({"type":"getPresetFolders"})",
    R"({"type":"getPresetFavorites"})",
    R"({"type":"getPresetRatings"})",
    R"({"type":"getSetlists"})",
    R"({"type":"getAutomation"})",
    R"({"type":"requestResourceLibrary"})",
    R"({"type":"getEffectPresets"})",
    R"({"type":"getCompositePresetList"})",
    R"({"type":"requestCompositeLibrary"})",
    R"({"type":"requestCustomEffectLibrary"})",
    R"({"type":"getPresetById","presetId":"stored"})",
};

bool Echo() {
    static const bool echo = [] {
        const char* value = std::getenv("QV_STORED_FUZZ_ECHO");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return echo;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "stored_files_fuzz: %s\n", what.c_str());
    std::abort();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("could not write " + path.string());
}

std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Parses(std::string_view text) {
    // As the store reads its items: no comments.
    return !nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false).is_discarded();
}

void TakeReplies(FakePluginHost& host) {
    for (const std::string& text : host.TakeSent()) {
        if (Echo()) std::fprintf(stderr, "reply: %.400s\n", text.c_str());
        if (nlohmann::json::parse(text, nullptr, false).is_discarded())
            Fail("the controller sent text that is not JSON: " + text.substr(0, 200));
    }
}

void RunController(const fs::path& root) {
    FakePluginHost host;
    host.userDataFolder = root / "user";
    host.blockSize = tonewell::test::kFuzzBlock;
    auto controller = std::make_unique<PluginController>(host);
    controller->Initialize();
    controller->Mixer().SetMultiCoreEnabled(false);
    controller->PrepareToPlay(48000.0, tonewell::test::kFuzzBlock);
    host.RunPosted();
    TakeReplies(host);
    for (const char* request : kPageRequests) {
        controller->HandleUIMessage(request);
        host.RunPosted();
        TakeReplies(host);
    }
    controller->OnEditorTick();
    controller->OnHostTick();
    host.RunPosted();
    TakeReplies(host);
    tonewell::test::PlayFuzzBlock(*controller);
    tonewell::test::PlayFuzzBlock(*controller);
    controller.reset();
    host.RunPosted();
    TakeReplies(host);
}

std::optional<fs::path> MovedAsideCopy(const fs::path& dataRoot) {
    std::error_code ec;
    for (fs::directory_iterator it(dataRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("quillvane.db.damaged-", 0) == 0 && name.find('-', 21) == std::string::npos) return it->path();
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Mode& mode = kModes[data[0] % kModeCount];
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

    const tonewell::test::TempFolder folder("qv-stored-fuzz");
    const fs::path& root = folder.path();
    // The per-user folders of the product live under the temporary root.
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    const fs::path dataRoot = root / "xdg" / "Quillvane Guitar" / "data" / "v1";
    const fs::path database = dataRoot / "quillvane.db";
    // An installation has a factory folder, even an empty one; archives are looked for there.
    fs::create_directories(root / "user" / "presets" / "factory");

    fs::path file;
    std::string dbBytes, walBytes;
    switch (mode.where) {
    case Where::DataFile:
        file = dataRoot / mode.a;
        WriteFile(file, content);
        break;
    case Where::UserFile:
        file = root / "user" / mode.a;
        WriteFile(file, content);
        break;
    case Where::StoreItem: {
        tonewell::storage::JsonStore store;
        std::string error;
        if (!store.TryOpen(database, error)) Fail("could not make the store: " + error);
        // Put writes the text as it is, parsed or not.
        if (!store.Put(mode.a, mode.b, content)) Fail("could not put the item");
        store.Close();
        break;
    }
    case Where::Database:
        dbBytes = std::string(content);
        WriteFile(database, dbBytes);
        break;
    case Where::DatabaseWal: {
        std::size_t first = 0;
        for (std::size_t i = 0; i < 4 && i < content.size(); ++i)
            first |= static_cast<std::size_t>(static_cast<unsigned char>(content[i])) << (8 * i);
        const std::string_view rest = content.size() > 4 ? content.substr(4) : std::string_view();
        first = std::min(first, rest.size());
        dbBytes = std::string(rest.substr(0, first));
        walBytes = std::string(rest.substr(first));
        WriteFile(database, dbBytes);
        WriteFile(fs::path(database) += "-wal", walBytes);
        break;
    }
    }
    if (Echo()) {
        std::fprintf(stderr, "mode %u: %s %s\n", static_cast<unsigned>(data[0] % kModeCount), mode.a ? mode.a : "quillvane.db",
                     mode.b ? mode.b : "");
        std::fprintf(stderr, "content: %.*s\n", static_cast<int>(std::min<std::size_t>(content.size(), 400)),
                     content.data());
    }

    RunController(root);

    switch (mode.where) {
    case Where::DataFile:
    case Where::UserFile: {
        const std::optional<std::string> now = ReadFile(file);
        if (!now) Fail("start-up removed " + file.string());
        if (*now != content) Fail("start-up changed " + file.string());
        break;
    }
    case Where::StoreItem: {
        if (mode.rewrittenByDesign || Parses(content)) break;
        tonewell::storage::JsonStore store;
        std::string error;
        if (!store.TryOpen(database, error)) Fail("the store no longer opens: " + error);
        const std::optional<std::string> now = store.Get(mode.a, mode.b);
        // A text replaced by a fresh document may live on under "<id>.unreadable-<time>".
        const std::string aside = std::string(mode.b) + ".unreadable-";
        bool keptAside = false;
        for (const tonewell::storage::StoreItem& item : store.List(mode.a))
            keptAside = keptAside || (item.id.rfind(aside, 0) == 0 && item.json == content);
        store.Close();
        if (keptAside || (now && *now == content)) break;
        if (!now) Fail(std::string("start-up removed the unreadable item ") + mode.a + ":" + mode.b);
        Fail(std::string("start-up replaced the unreadable item ") + mode.a + ":" + mode.b + " by " +
             now->substr(0, 200));
    }
    case Where::Database:
    case Where::DatabaseWal: {
        if (const std::optional<fs::path> moved = MovedAsideCopy(dataRoot)) {
            const std::optional<std::string> copy = ReadFile(*moved);
            if (!copy) Fail("the moved-aside copy of the damaged store is gone");
            if (*copy != dbBytes)
                Fail("the moved-aside copy of the damaged store differs from the file (" + std::to_string(copy->size()) +
                     " bytes, was " + std::to_string(dbBytes.size()) + ")");
            if (mode.where == Where::DatabaseWal) {
                const std::optional<std::string> wal = ReadFile(fs::path(*moved) += "-wal");
                if (!wal) Fail("the moved-aside -wal of the damaged store is gone");
                if (*wal != walBytes)
                    Fail("the moved-aside -wal of the damaged store differs from the file (" + std::to_string(wal->size()) +
                         " bytes, was " + std::to_string(walBytes.size()) + ")");
            }
        } else {
            // Not moved aside: it must have been a healthy store (or none at all).
            tonewell::storage::JsonStore store;
            std::string error;
            const auto result = store.Open(database, error);
            if (result != tonewell::storage::JsonStore::OpenResult::Ok)
                Fail("the store file was neither healthy nor moved aside: " + error);
            store.Close();
        }
        break;
    }
    }
    return 0;
}
