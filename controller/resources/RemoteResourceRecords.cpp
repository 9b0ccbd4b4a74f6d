/*
 * Merges an archive's two lists of remote resources into one array of one record shape, and finds
 * the library record that already holds what such a record names. Legacy elements are rewritten on
 * the way in, so the lookup reads provider, key and ids from the same members for both kinds. Text
 * members of the wrong kind read as empty and are then treated as absent; only the type is strict.
 */
#include "controller/resources/RemoteResourceRecords.h"

#include <unordered_set>

namespace tonewell {

using nlohmann::json;

namespace {

// "type" of a record: "nam" when absent; a present non-string throws.
std::string RecordType(const json& record) {
    if (!record.is_object()) return "nam";
    auto it = record.find("type");
    return it == record.end() ? std::string("nam") : it->get<std::string>();
}

} // namespace

std::string JsonStringMember(const json& value, const char* key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json CollectArchiveRemoteResources(const json& document) {
    json out = json::array();
    std::unordered_set<std::string> seen;
    if (!document.is_object()) return out;
    if (auto list = document.find("remoteResources"); list != document.end() && list->is_array()) {
        for (const json& element : *list) {
            if (!element.is_object()) continue;
            const std::string id = JsonStringMember(element, "id");
            // An element passed over for want of a provider does not mark its id as seen, so a
            // legacy element with that id can still be taken below.
            if (id.empty() || JsonStringMember(element, "provider").empty() || seen.count(id) != 0) continue;
            seen.insert(id);
            out.push_back(element);
        }
    }
    if (auto list = document.find("tone3000Resources"); list != document.end() && list->is_array()) {
        for (const json& element : *list) {
            // An element that is not an object gives an empty id here and is dropped by the next
            // test.
            const std::string id = JsonStringMember(element, "id");
            if (id.empty() || seen.count(id) != 0) continue;
            seen.insert(id);
            const std::string modelId = JsonStringMember(element, "modelId");
            // The model id goes in twice: as providerKey, which is compared on its own, and in
            // providerData, where it counts only together with the tone id.
            json converted = {{"id", id},
                              {"type", RecordType(element)},
                              {"name", JsonStringMember(element, "name")},
                              {"provider", "tone3000"},
                              {"providerKey", modelId},
                              {"providerData", {{"toneId", JsonStringMember(element, "toneId")}, {"modelId", modelId}}}};
            const std::string creator = JsonStringMember(element, "creatorName");
            if (!creator.empty()) converted["creatorName"] = creator;
            out.push_back(std::move(converted));
        }
    }
    return out;
}

bool MatchesRemoteIdentity(const ResourceRecord& record, const RemoteIdentity& identity) {
    if (RecordMetadataValue(record, "provider") != identity.provider) return false;
    // An empty key identifies nothing, so it is never compared.
    if (!identity.providerKey.empty() && identity.providerKey == RecordMetadataValue(record, "providerKey")) return true;
    // Tone and model must both agree, since one tone can have several models. A providerKey that
    // differs does not rule this match out.
    if (identity.provider == "tone3000" && !identity.toneId.empty())
        return RecordMetadataValue(record, "toneId") == identity.toneId &&
               RecordMetadataValue(record, "modelId") == identity.modelId;
    return false;
}

std::optional<std::string> FindLibraryIdForRemoteRecord(const ResourceLibrary& library, const json& remoteRecord) {
    const std::string id = JsonStringMember(remoteRecord, "id");
    const std::string type = RecordType(remoteRecord);
    RemoteIdentity identity;
    identity.provider = JsonStringMember(remoteRecord, "provider");
    identity.providerKey = JsonStringMember(remoteRecord, "providerKey");
    const std::string hash = JsonStringMember(remoteRecord, "hash");
    if (remoteRecord.is_object())
        if (auto data = remoteRecord.find("providerData"); data != remoteRecord.end() && data->is_object()) {
            identity.toneId = JsonStringMember(*data, "toneId");
            identity.modelId = JsonStringMember(*data, "modelId");
        }
    const std::vector<ResourceRecord> records = library.ListAll();
    // Each pass covers the whole list before a weaker one starts, so an id match at the end of the
    // library beats a provider match at its head. The type is checked in each pass, so a model and
    // an impulse response that share an id are not mixed up.
    if (!id.empty())
        for (const ResourceRecord& r : records)
            if (r.type == type && r.id == id) return r.id;
    if (!identity.provider.empty())
        for (const ResourceRecord& r : records)
            if (r.type == type && MatchesRemoteIdentity(r, identity)) return r.id;
    // The hash comes last: it finds the same content stored under another id and without a
    // matching provider identity.
    if (!hash.empty())
        for (const ResourceRecord& r : records)
            if (r.type == type && r.hash == hash) return r.id;
    return std::nullopt;
}

} // namespace tonewell
