/*
 * Turns the page's preset messages into calls on the context's ports and looks after the folders,
 * favourites and ratings documents. A request that sets a whole list or map replaces the stored
 * document and sends no reply, while one that changes a single preset's favourite or rating loads
 * the document, edits one entry, saves it and sends the result to the page. Members stored in a
 * document fall back to a default when they have the wrong kind, whereas lists and maps sent by
 * the page throw.
 */
#include "controller/presets/PresetRequests.h"

#include <algorithm>

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The document's member when it has the wanted JSON kind, else the default.
json DocumentMember(const json& document, const char* key, const json& fallback) {
    // The result has the fallback's kind, so a caller that passes a JSON string as fallback can
    // call get<std::string>() on it without a type error, even when the stored document is
    // damaged.
    if (!document.is_object()) return fallback;
    auto it = document.find(key);
    if (it == document.end() || it->type() != fallback.type()) return fallback;
    return *it;
}

// A request member taken whole; absent gives the default, another kind is a type error.
json RequestMember(const json& message, const char* key, const json& fallback) {
    // The typed get throws on another kind, which ends the handler before saveDocument runs, so a
    // malformed request leaves the stored document as it was.
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (fallback.is_array()) return json(it->get<json::array_t>());
    return json(it->get<json::object_t>());
}

// rfind with position 0 tests the start of the id only: "factory-archive::x" matches,
// "my-factory-archive::x" does not. The second prefix needs its own test because it continues with
// "-folder" where the first has "::".
bool IsFactoryFolderId(const std::string& id) {
    return id.rfind("factory-archive::", 0) == 0 || id.rfind("factory-archive-folder::", 0) == 0;
}

void HandleSetPresetFolders(PresetRequestContext& c, const json& m) {
    json document = {{"folders", RequestMember(m, "folders", json::array())},
                     {"activeFolderId", Member<std::string>(m, "activeFolderId", kAllPresetsFolderId)}};
    c.saveDocument(kPresetFoldersDocument, document);
}

void HandleSetPresetFavorites(PresetRequestContext& c, const json& m) {
    c.saveDocument(kPresetFavoritesDocument, json{{"favorites", RequestMember(m, "favorites", json::array())}});
}

void HandleSetPresetRatings(PresetRequestContext& c, const json& m) {
    c.saveDocument(kPresetRatingsDocument, json{{"ratings", RequestMember(m, "ratings", json::object())}});
}

// A request without "favorite" adds the preset. When the list already agrees with the request,
// nothing is saved and no reply is sent.
void HandleSetPresetFavorite(PresetRequestContext& c, const json& m) {
    const std::string presetId = StringMember(m, "presetId");
    const bool favorite = Member<bool>(m, "favorite", true);
    if (presetId.empty()) return;
    json document = c.loadDocument(kPresetFavoritesDocument);
    // Assigning a member by key throws on an array or a string, so a stored document of another
    // kind is replaced by an empty object. Other members of a proper document survive the save.
    if (!document.is_object()) document = json::object();
    json list = DocumentMember(document, "favorites", json::array());
    auto found = std::find(list.begin(), list.end(), json(presetId));
    const bool present = found != list.end();
    if (favorite && !present)
        list.push_back(presetId);
    else if (!favorite && present)
        list.erase(found);
    else
        return;
    document["favorites"] = std::move(list);
    c.saveDocument(kPresetFavoritesDocument, document);
    SendPresetFavorites(c);
}

void HandleSetPresetRating(PresetRequestContext& c, const json& m) {
    const std::string presetId = StringMember(m, "presetId");
    // Ratings run from 0 to 5 and 0 means unrated: 9 is stored as 5, while -2 becomes 0 and
    // removes the entry.
    const long long rating = std::clamp<long long>(Member<long long>(m, "rating", 0), 0, 5);
    if (presetId.empty()) return;
    json document = c.loadDocument(kPresetRatingsDocument);
    if (!document.is_object()) document = json::object();
    json ratings = DocumentMember(document, "ratings", json::object());
    if (rating == 0)
        ratings.erase(presetId);
    else
        ratings[presetId] = rating;
    document["ratings"] = std::move(ratings);
    c.saveDocument(kPresetRatingsDocument, document);
    SendPresetRatings(c);
}

} // namespace

void SendPresetFolders(PresetRequestContext& c) {
    const json document = c.loadDocument(kPresetFoldersDocument);
    json folders = DocumentMember(document, "folders", json::array());
    std::string active = DocumentMember(document, "activeFolderId", json(kAllPresetsFolderId)).get<std::string>();
    if (!c.factoryArchiveLoadingEnabled()) {
        // Hidden from the page only; the stored document keeps the factory folders.
        json kept = json::array();
        // With the factory archive switched off, entries that are not objects are dropped too; a
        // folder without a string id reads as "" and is kept.
        for (const json& folder : folders)
            if (folder.is_object() && !IsFactoryFolderId(DocumentMember(folder, "id", json("")).get<std::string>()))
                kept.push_back(folder);
        folders = std::move(kept);
        // The active folder must be one the page was sent, so a hidden factory folder gives way to
        // the all-presets id.
        if (IsFactoryFolderId(active)) active = kAllPresetsFolderId;
    }
    c.sendToUi(CompactJson(json{{"type", "presetFolders"}, {"folders", std::move(folders)}, {"activeFolderId", active}}));
}

void SendPresetFavorites(PresetRequestContext& c) {
    const json document = c.loadDocument(kPresetFavoritesDocument);
    c.sendToUi(CompactJson(json{{"type", "presetFavorites"}, {"favorites", DocumentMember(document, "favorites", json::array())}}));
}

void SendPresetRatings(PresetRequestContext& c) {
    const json document = c.loadDocument(kPresetRatingsDocument);
    c.sendToUi(CompactJson(json{{"type", "presetRatings"}, {"ratings", DocumentMember(document, "ratings", json::object())}}));
}

// The handlers capture the context by reference and look up its ports when a message arrives. The
// context must outlive them, and a port must be filled before its message comes, as calling an
// empty std::function throws.
bool RegisterPresetRequests(MessageHandlerRegistry& registry, PresetRequestContext& context) {
    PresetRequestContext& c = context;
    return registry.RegisterAll({
        {"loadPreset", [&c](const json& m) { c.loadPreset(m); }},
        {"newPreset", [&c](const json& m) { c.newPreset(m); }},
        {"getPresetRecents", [&c](const json&) { c.sendRecents(); }},
        {"savePreset", [&c](const json& m) { c.savePreset(m); }},
        {"deletePreset", [&c](const json& m) { c.deletePreset(m); }},
        {"getPresetById", [&c](const json& m) { c.getPresetById(m); }},
        {"getPresetFolders", [&c](const json&) { SendPresetFolders(c); }},
        {"setPresetFolders", [&c](const json& m) { HandleSetPresetFolders(c, m); }},
        {"getPresetFavorites", [&c](const json&) { SendPresetFavorites(c); }},
        {"setPresetFavorites", [&c](const json& m) { HandleSetPresetFavorites(c, m); }},
        {"getPresetRatings", [&c](const json&) { SendPresetRatings(c); }},
        {"setPresetRatings", [&c](const json& m) { HandleSetPresetRatings(c, m); }},
        {"setPresetFavorite", [&c](const json& m) { HandleSetPresetFavorite(c, m); }},
        {"setPresetRating", [&c](const json& m) { HandleSetPresetRating(c, m); }},
    });
}

} // namespace tonewell
