#include "controller/customeffects/CustomEffectLibrary.h"

#include <algorithm>

#include "controller/ControllerHelpers.h"
#include "custom/wasm/WasmGuestDescriptor.h"
#include "storage/JsonStore.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kNotAnObject = "Entry must be a JSON object";
constexpr const char* kMissingRequired =
    "Entry is missing required id/name/baseEffectType/moduleResourceType/moduleResourceId fields";

void PutIfAny(json& out, const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
}

} // namespace

std::vector<std::string> CustomEffectTagsFromJson(const json& tags) {
    std::vector<std::string> out;
    if (tags.is_array())
        for (const json& tag : tags)
            if (tag.is_string()) out.push_back(tag.get<std::string>());
    return out;
}

std::map<std::string, double> CustomEffectParamsFromJson(const json& params) {
    std::map<std::string, double> out;
    if (params.is_object())
        for (auto it = params.begin(); it != params.end(); ++it)
            if (it.value().is_number()) out[it.key()] = it.value().get<double>();
    return out;
}

json CustomEffectEntryToJson(const CustomEffectEntry& entry) {
    json out = json::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["category"] = entry.category;
    PutIfAny(out, "description", entry.description);
    out["baseEffectType"] = entry.baseEffectType;
    out["moduleResourceType"] = entry.moduleResourceType;
    out["moduleResourceId"] = entry.moduleResourceId;
    PutIfAny(out, "latestRevisionId", entry.latestRevisionId);
    PutIfAny(out, "thumbnailDataUrl", entry.thumbnailDataUrl);
    if (!entry.tags.empty()) out["tags"] = entry.tags;
    if (!entry.defaultParams.empty()) {
        json params = json::object();
        for (const auto& [id, value] : entry.defaultParams) params[id] = value;
        out["defaultParams"] = std::move(params);
    }
    if (entry.descriptorSummary.is_object() && !entry.descriptorSummary.empty())
        out["descriptorSummary"] = entry.descriptorSummary;
    PutIfAny(out, "origin", entry.origin);
    PutIfAny(out, "createdAt", entry.createdAt);
    PutIfAny(out, "updatedAt", entry.updatedAt);
    return out;
}

std::optional<CustomEffectEntry> CustomEffectEntryFromJson(const json& value, std::string* error) {
    auto fail = [error](const char* text) -> std::optional<CustomEffectEntry> {
        if (error != nullptr) *error = text;
        return std::nullopt;
    };
    if (!value.is_object()) return fail(kNotAnObject);

    CustomEffectEntry entry;
    entry.id = StringMember(value, "id");
    entry.name = StringMember(value, "name");
    entry.category = NormalizeCustomEffectCategory(StringMember(value, "category"));
    entry.description = StringMember(value, "description");
    entry.baseEffectType = StringMember(value, "baseEffectType");
    entry.moduleResourceType = StringMember(value, "moduleResourceType");
    entry.moduleResourceId = StringMember(value, "moduleResourceId");
    entry.latestRevisionId = StringMember(value, "latestRevisionId");
    entry.thumbnailDataUrl = FilterThumbnailDataUrl(StringMember(value, "thumbnailDataUrl"));
    entry.origin = StringMember(value, "origin");
    entry.createdAt = StringMember(value, "createdAt");
    entry.updatedAt = StringMember(value, "updatedAt");

    if (auto tags = value.find("tags"); tags != value.end()) entry.tags = CustomEffectTagsFromJson(*tags);
    if (auto params = value.find("defaultParams"); params != value.end())
        entry.defaultParams = CustomEffectParamsFromJson(*params);
    if (auto summary = value.find("descriptorSummary"); summary != value.end() && summary->is_object())
        entry.descriptorSummary = *summary;

    if (entry.id.empty() || entry.name.empty() || entry.baseEffectType.empty() || entry.moduleResourceType.empty() ||
        entry.moduleResourceId.empty())
        return fail(kMissingRequired);
    return entry;
}

const CustomEffectEntry* CustomEffectLibrary::Find(const std::string& id) const {
    for (const CustomEffectEntry& entry : entries_)
        if (entry.id == id) return &entry;
    return nullptr;
}

void CustomEffectLibrary::Upsert(CustomEffectEntry entry) {
    entry.category = NormalizeCustomEffectCategory(entry.category);
    entry.thumbnailDataUrl = FilterThumbnailDataUrl(entry.thumbnailDataUrl);
    if (!entry.descriptorSummary.is_object()) entry.descriptorSummary = json::object();
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&entry](const CustomEffectEntry& e) { return e.id == entry.id; });
    if (same != entries_.end()) *same = std::move(entry);
    else entries_.push_back(std::move(entry));
}

bool CustomEffectLibrary::Remove(const std::string& id) {
    const auto before = entries_.size();
    std::erase_if(entries_, [&id](const CustomEffectEntry& e) { return e.id == id; });
    return entries_.size() != before;
}

void CustomEffectLibrary::LoadFromStore(storage::JsonStore& store) {
    entries_.clear();
    for (const storage::StoreItem& item : store.List(kCustomEffectStoreType)) {
        const std::optional<json> parsed = storage::JsonStore::ParseItemJson(item);
        if (!parsed) continue;
        // A stored item some other version wrote with a text member of another type
        // must not keep the rest of the library from loading.
        try {
            std::optional<CustomEffectEntry> entry = CustomEffectEntryFromJson(*parsed);
            // Items are keyed by their own id, not the entry's: two items may name one
            // entry id. The first (lower item id) wins so that ids stay unique.
            if (entry && Find(entry->id) == nullptr) entries_.push_back(std::move(*entry));
        } catch (const json::exception&) {
        }
    }
}

bool CustomEffectLibrary::SaveToStore(storage::JsonStore& store) const {
    std::vector<storage::StoreItem> items;
    items.reserve(entries_.size());
    for (const CustomEffectEntry& entry : entries_) {
        if (entry.id.empty()) continue;
        items.push_back({kCustomEffectStoreType, entry.id,
                         CustomEffectEntryToJson(entry).dump(-1, ' ', false, json::error_handler_t::replace), 0});
    }
    return store.ReplaceAll(kCustomEffectStoreType, items);
}

json CustomEffectLibrary::ToJsonArray() const {
    json out = json::array();
    for (const CustomEffectEntry& entry : entries_) out.push_back(CustomEffectEntryToJson(entry));
    return out;
}

} // namespace tonewell
