/*
 * Turns the mixer's current line-up into a stored record and back again, on requests from the
 * page. The registered handlers do all their work through the functions in the context and keep no
 * state between calls, so the mixer and the store are the only memory. A save reads the mixer,
 * settles the id, looks up an older record under that id and then writes. A load must find its
 * record before it empties the mixer, then adds presets one by one and sets each one's balance. A
 * successful save or removal ends by sending the fresh list.
 */
#include "controller/presets/CompositePresetRequests.h"

#include <ctime>
#include <set>

#include "controller/ControllerHelpers.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/CompositePreset.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

std::string Trimmed(const std::string& text) {
    // "  lead \n" gives first 2 and last 5, so 5 - 2 + 1 = 4 characters are kept. Text of white
    // space only leaves early, because substr from npos would throw.
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Text elements only, trimmed, empty ones dropped; order and repeats kept.
std::vector<std::string> CleanTags(const json& message) {
    std::vector<std::string> tags;
    auto it = message.find("tags");
    // A missing or non-array "tags" counts as no tags. With ["  lead ", 5, " "] the result is just
    // "lead".
    if (it == message.end() || !it->is_array()) return tags;
    for (const json& tag : *it) {
        if (!tag.is_string()) continue;
        std::string cleaned = Trimmed(tag.get<std::string>());
        if (!cleaned.empty()) tags.push_back(std::move(cleaned));
    }
    return tags;
}

std::string UtcStamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so no static buffer is shared with other threads.
    // The epoch comes out as "1970-01-01T00:00:00Z".
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

std::string UnixSeconds(std::chrono::system_clock::time_point when) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

void SendCompositePresetSaved(CompositePresetRequestContext& c, const CompositePreset& preset) {
    // With the replace handler, invalid UTF-8 in a name goes out as replacement characters; the
    // default handler would throw here.
    c.sendToUi(json{{"type", "compositePresetSaved"}, {"id", preset.id}, {"name", preset.name}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
}

void SendCompositePresetLoaded(CompositePresetRequestContext& c, const CompositePreset& preset) {
    c.sendToUi(json{{"type", "compositePresetLoaded"}, {"id", preset.id}, {"name", preset.name}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
}

void HandleSaveCompositePreset(CompositePresetRequestContext& c, const json& m) {
    const std::string name = StringMember(m, "name");
    const std::string description = StringMember(m, "description");
    const std::string requestedId = StringMember(m, "id");
    if (name.empty()) return c.postError(kSaveMultiRigFailed, "A name is required");

    CompositePreset preset;
    preset.name = name;
    preset.description = description;
    preset.mixGainDb = c.mixGainDb();
    for (const MultiPresetMixer::SlotState& state : c.mixerSlots()) {
        CompositePresetSlot slot;
        // The slot id repeats the preset id. Loading reads only presetId, so the two need not
        // differ.
        slot.slotId = state.presetId;
        slot.presetId = state.presetId;
        slot.mix = state.mix;
        slot.pan = state.pan;
        slot.mute = state.muted;
        slot.solo = state.solo;
        preset.slots.push_back(std::move(slot));
    }
    // An empty mixer is refused before the store is touched, so it cannot overwrite an existing
    // record with an empty line-up.
    if (preset.slots.empty()) return c.postError(kSaveMultiRigFailed, "No active presets in mixer");
    // Tags come from the message alone. Saving over a record without sending "tags" clears the
    // ones it had, since only createdAt is carried over.
    preset.tags = CleanTags(m);

    // One clock reading for the id suffix and both stamps.
    const std::chrono::system_clock::time_point now = c.now();
    preset.id = !requestedId.empty() ? requestedId
                                     : SanitizeFileNameComponent(name, true) + "_" + UnixSeconds(now);
    // Replacing a Multi-Rig (named, or made again within the same second) keeps its birth.
    if (std::optional<CompositePreset> stored = LoadCompositePreset(c.store(), preset.id))
        preset.createdAt = stored->createdAt;
    const std::string stamp = UtcStamp(now);
    // Empty here means there was no readable record under this id, or one without a creation
    // stamp. Both stamps are then equal.
    if (preset.createdAt.empty()) preset.createdAt = stamp;
    preset.modifiedAt = stamp;

    if (!StoreCompositePreset(c.store(), preset))
        return c.postError(kSaveMultiRigFailed, "Could not write the Multi-Rig to the library");
    SendCompositePresetSaved(c, preset);
    SendCompositePresetList(c);
}

void HandleLoadCompositePreset(CompositePresetRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "id");
    if (id.empty()) return c.postError(kLoadMultiRigFailed, "Missing preset id");
    const std::optional<CompositePreset> preset = LoadCompositePreset(c.store(), id);
    // This must stay ahead of the removals below: an unknown id then leaves the playing line-up as
    // it was.
    if (!preset) return c.postError(kLoadMultiRigFailed, "Preset not found: " + id);

    // The ids arrive as a vector by value, so removing presets does not disturb the loop.
    for (const std::string& active : c.activePresetIds()) c.removePreset(active);
    // A preset named by two slots plays once, with the first slot's settings.
    std::set<std::string> added;
    std::vector<std::string> order;
    for (const CompositePresetSlot& slot : preset->slots) {
        // The mixer keys the slot by the resolved id; the balance must reach that slot.
        const std::string presetId = c.resolvePresetId ? c.resolvePresetId(slot.presetId) : slot.presetId;
        if (added.count(presetId) != 0) continue;
        std::string error;
        // A slot that fails is skipped and the load goes on. Its id is not put in added, so a
        // later slot that resolves to the same id gets its own try.
        if (!c.addPresetById(slot.presetId, error)) {
            if (!error.empty()) c.postError(kCannotAddPresetToMixer, error);
            continue;
        }
        added.insert(presetId);
        order.push_back(presetId);
        c.setMix(presetId, slot.mix);
        c.setPan(presetId, slot.pan);
        c.setMute(presetId, slot.mute);
        c.setSolo(presetId, slot.solo);
    }
    // The gain is set even when no slot could be added.
    c.setMixGainDb(preset->mixGainDb);
    // The Rig and the Mixer's "editing" mark name a slot of the line-up, never a preset
    // that left the mixer with the old one.
    if (c.editSlotOf) c.editSlotOf(order);
    SendCompositePresetLoaded(c, *preset);
    // Sent last, so the state includes the balances, the gain and the edited slot.
    c.broadcastFullState();
}

// Existence is checked separately because the store's delete also reports true for an item that
// was not there; an unknown id would otherwise be answered with a list instead of an error.
void HandleRemoveCompositePreset(CompositePresetRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "id");
    if (id.empty()) return c.postError(kRemoveMultiRigFailed, "Missing preset id");
    // The raw item, so a text that no longer reads can still be removed.
    if (!c.store().Exists(kCompositePresetItemType, id) || !RemoveCompositePreset(c.store(), id))
        return c.postError(kRemoveMultiRigFailed, "Preset not found: " + id);
    SendCompositePresetList(c);
}

} // namespace

void SendCompositePresetList(CompositePresetRequestContext& c) {
    // Starting from an array makes an empty library go out as [] and not as null.
    json list = json::array();
    for (const CompositePreset& preset : ListCompositePresets(c.store())) list.push_back(CompositePresetToJson(preset));
    c.sendToUi(json{{"type", "compositePresetList"}, {"compositePresets", std::move(list)}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
}

bool RegisterCompositePresetRequests(MessageHandlerRegistry& registry, CompositePresetRequestContext& context) {
    // The handlers hold a reference to the context, which must outlive them in the registry.
    CompositePresetRequestContext& c = context;
    return registry.RegisterAll({
        {"saveCompositePreset", [&c](const json& m) { HandleSaveCompositePreset(c, m); }},
        {"loadCompositePreset", [&c](const json& m) { HandleLoadCompositePreset(c, m); }},
        {"getCompositePresetList", [&c](const json&) { SendCompositePresetList(c); }},
        {"removeCompositePreset", [&c](const json& m) { HandleRemoveCompositePreset(c, m); }},
    });
}

} // namespace tonewell
