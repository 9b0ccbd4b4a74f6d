/*
 * Answers the page's resource library messages: handlers read their members from the JSON message,
 * let the library service do the work and report through the context's callbacks. Import, save and
 * update share one success path, SendResourceImported, which sends the full state before the reply
 * that names the record. Refused imports and saves go through SendResourceImportFailed, while a
 * refused update only posts an error. Deletion asks who uses the record first, whereas cleanup
 * hands the service the keys in use. A failed library save is reported apart from a refusal, so an
 * error can follow a success reply.
 */
#include "controller/resources/ResourceRequests.h"

#include "controller/ControllerHelpers.h"
#include "controller/resources/ResourceRecord.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Replies go out through CompactJsonLenient: page text may hold broken UTF-8 (names from
// files), which is replaced, never thrown on.
constexpr const char* kImportFailed = "Import failed";
constexpr const char* kLocalSaveFailed = "Local resource save failed";
constexpr const char* kUpdateFailed = "Resource update failed";
constexpr const char* kDeleteFailed = "Resource delete failed";

// The file a save names, as the player picked it: its "fileName", else the last part of
// its "filePath"; empty when it names neither.
std::string RequestFileName(const json& m) {
    std::string name = StringMember(m, "fileName");
    if (name.empty()) name = PathToGenericUtf8(PathFromUtf8(StringMember(m, "filePath")).filename());
    return name;
}

// The index holds the record; the page learns that it will not survive a restart.
void ReportStoreFailure(ResourceRequestContext& c, const ResourceOutcome& outcome) {
    // Handlers call this last, after the success path, since the request itself was carried out;
    // without a record there is nothing to name.
    if (!outcome.storeFailed || !outcome.record) return;
    c.postError("The resource library could not be saved",
                "\"" + outcome.record->name + "\" stays in the library until the program ends");
}

// Takes the file's bytes as base64 inside the message. The checks run before anything reaches the
// import, and each refusal carries the request id and the file name, so the page can tell which
// file was turned down.
void HandleImportRemoteResource(ResourceRequestContext& c, const json& m) {
    const std::string type = StringMember(m, "resourceType");
    const std::string id = StringMember(m, "resourceId");
    const std::string requestId = StringMember(m, "requestId");
    const std::string data = StringMember(m, "data");
    auto fail = [&](const std::string& detail) {
        SendResourceImportFailed(c, kImportFailed, detail, requestId, RequestFileName(m));
    };
    if (type.empty() || id.empty() || data.empty()) return fail("Missing resource metadata");
    if (type != "nam" && type != "ir")
        return fail("Only models and IRs can be imported from a shared file; \"" + type + "\" was skipped");
    const ByteBuffer bytes = Base64Decode(data);
    // An empty decode result is taken as bad input, so a payload that decodes to no bytes is
    // refused here as well.
    if (bytes.empty()) return fail("Invalid base64 payload");

    ResourceRecord record;
    record.type = type;
    record.id = id;
    record.name = StringMember(m, "name", id);
    record.category = StringMember(m, "category");
    record.description = StringMember(m, "description");
    // Entries without a plain text form are skipped singly: {"gain": 3, "x": null} keeps only
    // "gain", as "3".
    if (auto metadata = m.find("metadata"); metadata != m.end() && metadata->is_object())
        for (auto it = metadata->begin(); it != metadata->end(); ++it)
            if (std::optional<std::string> text = MetadataValueText(it.value())) record.metadata[it.key()] = *text;
    if (auto tags = m.find("tags"); tags != m.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string() && !tag.get<std::string>().empty()) record.tags.push_back(tag.get<std::string>());
    const ResourceOutcome outcome = c.service().ImportResourcePayload(
        record, StringMember(m, "provider", "remote"), StringMember(m, "subfolder"), StringMember(m, "fileName"), bytes);
    if (!outcome.record) return fail(outcome.error);
    // The id may already have been in the library, so presets that play it must hear of the new
    // file. No node edit follows an import, hence false.
    if (c.resourceFileChanged) c.resourceFileChanged(outcome.record->type, outcome.record->id, false);
    SendResourceImported(c, *outcome.record, requestId);
    ReportStoreFailure(c, outcome);
}

// A resource saved for a node (its file chooser) goes into that node's slot.
void ApplySavedResourceToNode(ResourceRequestContext& c, const json& m, const ResourceRecord& record) {
    auto node = m.find("nodeId");
    if (node == m.end() || !node->is_string() || !c.applyToNode) return;
    json update = {{"nodeId", *node}, {"resourceType", record.type}, {"resourceId", record.id}};
    // These members are copied only when the request has them, so the node edit handler can still
    // tell absent from given.
    for (const char* key : {"resourceIndex", "exposedResourceId", "openPluginEditorAfterLoad"})
        if (auto it = m.find(key); it != m.end()) update[key] = *it;
    c.applyToNode(update);
}

void HandleSaveLocalLibraryResource(ResourceRequestContext& c, const json& m) {
    // The order of the steps below matters: the record must be in the library before a slot names
    // it, and the full state goes out only after the node edit has been handed over.
    const ResourceOutcome outcome = c.service().SaveLocalResource(m);
    if (!outcome.record) return SendResourceImportFailed(c, kLocalSaveFailed, outcome.error, std::nullopt, RequestFileName(m));
    // A file imported again under the id it had reaches the pedals that play it.
    if (c.resourceFileChanged) c.resourceFileChanged(outcome.record->type, outcome.record->id, m.contains("nodeId"));
    ApplySavedResourceToNode(c, m, *outcome.record);
    SendResourceImported(c, *outcome.record, std::nullopt);
    ReportStoreFailure(c, outcome);
}

void HandleUpdateLibraryResource(ResourceRequestContext& c, const json& m) {
    // Only a request that brings a path or data sets off the rebuild of running presets; one with
    // neither, such as a new name alone, skips it.
    const ResourceOutcome outcome = c.service().UpdateResource(m);
    if (!outcome.record) return c.postError(kUpdateFailed, outcome.error);
    // A relinked file (another path, or new content) is heard at once.
    if (c.resourceFileChanged && (!StringMember(m, "filePath").empty() || !StringMember(m, "data").empty()))
        c.resourceFileChanged(outcome.record->type, outcome.record->id, false);
    SendResourceImported(c, *outcome.record, std::nullopt);
    ReportStoreFailure(c, outcome);
}

void HandleQueryResourceUsage(ResourceRequestContext& c, const json& m) {
    const std::string type = StringMember(m, "resourceType");
    const std::string id = StringMember(m, "resourceId");
    // A request without a type or id is answered as not in use, not refused, and its reply lacks
    // the descriptive members added below.
    json reply = {{"type", "resourceUsageInfo"}, {"resourceType", type}, {"id", id}, {"inUse", false}};
    if (!type.empty() && !id.empty()) {
        // Asked for often while the page shows the library: the index spares reading
        // every stored document each time.
        const std::vector<ResourceUse> uses = c.findUses(type, id, StoredUseSource::DiskIndex);
        reply["inUse"] = !uses.empty();
        // The blanks keep these members present for an unused resource; for a used one the next
        // call overwrites those that apply. A first use of kind "blend" fills "blendName" and
        // leaves "presetName" empty.
        for (const char* key : {"presetName", "blendName", "usageKind", "usageName", "detail"}) reply[key] = "";
        if (!uses.empty()) AddResourceUsesDetail(reply, uses);
    }
    c.sendToUi(CompactJsonLenient(reply));
}

// Goes from the harmless steps to the final ones: find the record, check for uses, remove the
// file, drop the record. Each refusal returns before the next step starts.
void HandleDeleteLibraryResource(ResourceRequestContext& c, const json& m) {
    const std::string type = StringMember(m, "resourceType");
    const std::string id = StringMember(m, "resourceId");
    auto fail = [&](const std::string& detail) {
        c.sendToUi(CompactJsonLenient(json{{"type", "resourceDeleteFailed"}, {"message", kDeleteFailed}, {"detail", detail}}));
    };
    if (type.empty() || id.empty()) return fail("Missing resource id");
    ResourceLibraryService& service = c.service();
    const std::optional<ResourceRecord> record = service.Find(type, id);
    // A match through the "__" fallback is another record: never delete it in its place.
    if (!record || record->id != id) return fail("Resource not found");
    // Decided on what is stored now, never on an index that might lag behind.
    if (const std::vector<ResourceUse> uses = c.findUses(type, id, StoredUseSource::Live); !uses.empty()) {
        json reply = {{"type", "resourceDeleteFailed"}, {"message", "Resource is in use"}, {"resourceType", type}, {"id", id}};
        AddResourceUsesDetail(reply, uses);
        return c.sendToUi(CompactJsonLenient(reply));
    }
    std::string error;
    // The file goes first: if that fails, the record is still there and the delete can be asked
    // for again. The reverse order could leave a file behind that no record names.
    if (!service.RemoveManagedFile(*record, error))
        return fail("Failed to delete stored file: " + PathToGenericUtf8(record->filePath));
    service.DeleteResourceRecord(type, id);
    c.broadcastFullState();
    c.touchLibrary();
    c.sendToUi(CompactJsonLenient(json{{"type", "resourceRemoved"}, {"resourceType", type}, {"id", id}}));
}

void HandleCleanupResourceLibrary(ResourceRequestContext& c, const json& m) {
    auto resources = m.find("resources");
    // An absent list counts as an empty one and still gets a result reply; a value of another kind
    // gets an error and no result.
    const json list = resources == m.end() ? json::array() : *resources;
    if (!list.is_array()) return c.postError("Cleanup failed", "Missing resource list");
    const std::string scope = StringMember(m, "scope", "all");
    const bool removeFiles = Member<bool>(m, "removeFiles", true);
    const CleanupCounts counts = c.service().Cleanup(list, scope, removeFiles, c.keysInUse());
    // Other instances are told only when something was removed, while the page gets the full state
    // and the counts either way.
    if (counts.removed > 0) c.touchLibrary();
    c.broadcastFullState();
    c.sendToUi(CompactJsonLenient(json{{"type", "resourceCleanupResult"},
                                  {"requested", counts.requested},
                                  {"removed", counts.removed},
                                  {"skipped", counts.skipped},
                                  {"skippedUsed", counts.skippedUsed}}));
}

void HandleRequestResourceData(ResourceRequestContext& c, const json& m) {
    const std::string requestId = StringMember(m, "requestId");
    const std::string type = StringMember(m, "resourceType");
    const std::string id = StringMember(m, "resourceId");
    auto fail = [&](const std::string& message) {
        c.sendToUi(CompactJsonLenient(json{{"type", "resourceDataFailed"}, {"requestId", requestId}, {"message", message}}));
    };
    if (requestId.empty() || type.empty() || id.empty()) return fail("Missing resource request info");
    std::string error;
    // The result pairs a file name with the raw bytes, which travel as base64 because JSON text
    // cannot hold arbitrary bytes. On failure, error holds the text for the reply.
    const auto data = c.service().ReadResourceData(type, id, error);
    if (!data) return fail(error);
    c.sendToUi(CompactJsonLenient(json{{"type", "resourceData"},
                                  {"requestId", requestId},
                                  {"resourceType", type},
                                  {"resourceId", id},
                                  {"fileName", data->first},
                                  {"data", Base64Encode(data->second)}}));
}

} // namespace

void SendResourceImported(ResourceRequestContext& c, const ResourceRecord& record, const std::optional<std::string>& requestId) {
    c.broadcastFullState();
    // A record the library does not hold gets no success reply and no change mark, though the full
    // state has been sent by then.
    if (!c.service().Find(record.type, record.id)) return;
    c.touchLibrary();
    json reply = {{"type", "resourceImported"},
                  {"resourceType", record.type},
                  {"id", record.id},
                  {"name", record.name},
                  {"filePath", PathToGenericUtf8(record.filePath)}};
    // A cut impulse response file is kept with what it holds, and the player is told.
    if (std::optional<ResourceRecord> stored = c.service().Find(record.type, record.id))
        if (const std::string warning = ImpulseResponseCutShortText(*stored); !warning.empty()) reply["warning"] = warning;
    // An import passes its id even when it is empty, which gives "requestId": ""; saves and
    // updates pass nothing, and the member stays out.
    if (requestId) reply["requestId"] = *requestId;
    c.sendToUi(CompactJsonLenient(reply));
}

// A refusal gives the page two messages: a general error, then "resourceImportFailed". With a
// known file name the error is built here, because postError takes only a message and a detail.
void SendResourceImportFailed(ResourceRequestContext& c, const char* message, const std::string& detail,
                              const std::optional<std::string>& requestId, const std::string& fileName) {
    json reply = {{"type", "resourceImportFailed"}, {"message", message}, {"detail", detail}};
    if (fileName.empty()) {
        c.postError(message, detail);
    } else {
        // Among several files picked at once, the refusal says which one it was.
        reply["fileName"] = fileName;
        json error = {{"type", "error"}, {"message", message}, {"fileName", fileName}};
        if (!detail.empty()) error["detail"] = detail;
        c.sendToUi(CompactJsonLenient(error));
    }
    if (requestId) reply["requestId"] = *requestId;
    c.sendToUi(CompactJsonLenient(reply));
}


// The handlers keep a reference to the context, so it must outlive every call the registry makes.
// Its callbacks are read at call time, so they may be filled after registration, but before the
// first message.
bool RegisterResourceRequests(MessageHandlerRegistry& registry, ResourceRequestContext& context) {
    ResourceRequestContext& c = context;
    return registry.RegisterAll({
        {"importRemoteResource", [&c](const json& m) { HandleImportRemoteResource(c, m); }},
        {"saveLocalLibraryResource", [&c](const json& m) { HandleSaveLocalLibraryResource(c, m); }},
        {"deleteLibraryResource", [&c](const json& m) { HandleDeleteLibraryResource(c, m); }},
        {"queryResourceUsage", [&c](const json& m) { HandleQueryResourceUsage(c, m); }},
        {"updateLibraryResource", [&c](const json& m) { HandleUpdateLibraryResource(c, m); }},
        {"cleanupResourceLibrary", [&c](const json& m) { HandleCleanupResourceLibrary(c, m); }},
        {"listResourceFolder", [&c](const json& m) { c.listFolder(StringMember(m, "path")); }},
        {"requestResourceData", [&c](const json& m) { HandleRequestResourceData(c, m); }},
    });
}

} // namespace tonewell
