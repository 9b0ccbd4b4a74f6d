/*
 * Translates the slot table to and from JSON. The stored document is built in three passes over
 * the slots, one for each section, and read back in the same order: defaults are overlaid, custom
 * and preset slots are appended, and binding follows once the addresses are known. Reading works
 * on a local list and uses the table only to bind. Slot values travel separately as a map from
 * slot id to number, so loading a document and applying values are two steps.
 */
#include "controller/automation/AutomationDocument.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

using nlohmann::json;

namespace {

// A missing key gives an empty string, but a key holding another kind, null included, makes get
// throw.
std::string StringOr(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Lets callers test the kind themselves and skip a mismatch, where StringOr throws. The pointer
// refers into the object and lasts only as long as that element does.
const json* Find(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// find on a value that is not an object simply reports nothing found, so without this check a
// number or string would parse as a mapping full of defaults.
[[noreturn]] void ThrowNotObject(const json& value) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(), &value);
}

} // namespace

json MidiMappingToJson(const MidiMapping& m) {
    return json{{"eventType", static_cast<std::int32_t>(m.eventType)},
                {"channel", m.channel},
                {"controller", m.controller},
                {"mode", static_cast<std::int32_t>(m.mode)},
                {"sensitivity", static_cast<double>(m.sensitivity)},
                {"pickupRange", static_cast<double>(m.pickupRange)}};
}

// Absent keys fall back to 0 for the integers and 0.1 for the two floats, so an empty object is a
// valid mapping; a string under one of these keys throws out of get.
MidiMapping ParseMidiMapping(const json& object) {
    if (!object.is_object()) ThrowNotObject(object);
    MidiMapping m;
    auto integer = [&](const char* key, std::int32_t fallback) {
        auto it = object.find(key);
        return it == object.end() ? fallback : it->get<std::int32_t>();
    };
    auto number = [&](const char* key, float fallback) {
        auto it = object.find(key);
        return it == object.end() ? fallback : it->get<float>();
    };
    m.eventType = static_cast<MidiEventType>(integer("eventType", 0));
    m.channel = integer("channel", 0);
    m.controller = integer("controller", 0);
    m.mode = static_cast<MidiMapMode>(integer("mode", 0));
    m.sensitivity = number("sensitivity", 0.1f);
    m.pickupRange = number("pickupRange", 0.1f);
    return m;
}

json KeyMapToJson(const std::vector<KeyMapping>& keyMap) {
    json array = json::array();
    for (const KeyMapping& k : keyMap)
        array.push_back({{"key", k.key}, {"mode", k.mode}, {"value", static_cast<double>(k.value)}});
    return array;
}

// Entries keep their order, and duplicates are kept. Without "mode" or "value" the entry retains
// what KeyMapping starts with; one entry that is not an object abandons the whole list.
std::vector<KeyMapping> ParseKeyMap(const json& array) {
    std::vector<KeyMapping> keyMap;
    for (const json& entry : array) {
        if (!entry.is_object()) ThrowNotObject(entry);
        KeyMapping k;
        k.key = StringOr(entry, "key");
        if (auto it = entry.find("mode"); it != entry.end()) k.mode = it->get<std::int32_t>();
        if (auto it = entry.find("value"); it != entry.end()) k.value = it->get<float>();
        keyMap.push_back(std::move(k));
    }
    return keyMap;
}

json SerializeAutomationDocument(const AutomationSlotTable& table) {
    json overrides = json::object();
    json custom = json::array();
    json preset = json::array();
    for (const AutomationSlot& slot : table.Slots()) {
        if (!slot.isDefault) continue;
        if (!slot.midiMap && slot.keyMap.empty() && slot.label.empty()) continue;
        json entry = json::object();
        // Only a label that differs from the default is stored. An unmapped slot still carrying
        // its default label therefore yields an empty object, which changes nothing when read
        // back.
        if (slot.label != AutomationSlotTable::DefaultSlotLabel(slot.slotId).value_or(std::string()))
            entry["label"] = slot.label;
        if (slot.midiMap) entry["midiMap"] = MidiMappingToJson(*slot.midiMap);
        if (!slot.keyMap.empty()) entry["keyMap"] = KeyMapToJson(slot.keyMap);
        overrides[slot.slotId] = std::move(entry);
    }
    for (const AutomationSlot& slot : table.Slots()) {
        if (!slot.IsCustom()) continue;
        json entry = {{"slotId", slot.slotId}, {"label", slot.label}, {"address", slot.address}};
        if (!slot.nodeSelector.empty()) entry["nodeSelector"] = slot.nodeSelector;
        if (slot.midiMap) entry["midiMap"] = MidiMappingToJson(*slot.midiMap);
        if (!slot.keyMap.empty()) entry["keyMap"] = KeyMapToJson(slot.keyMap);
        custom.push_back(std::move(entry));
    }
    for (const AutomationSlot& slot : table.Slots()) {
        if (slot.presetId.empty()) continue;
        json entry = {{"slotId", slot.slotId}, {"presetId", slot.presetId}, {"label", slot.label},
                      {"address", slot.address}};
        if (slot.midiMap) entry["midiMap"] = MidiMappingToJson(*slot.midiMap);
        preset.push_back(std::move(entry));
    }
    json document = {{"schemaVersion", 1}, {"defaultSlotOverrides", std::move(overrides)}, {"customSlots", std::move(custom)}};
    // The key is left out when there are no preset slots, unlike the two sections above, which are
    // written even when empty.
    if (!preset.empty()) document["presetSlots"] = std::move(preset);
    return document;
}

AutomationSlotList ParseAutomationDocument(const AutomationSlotTable& table, const json& document) {
    AutomationSlotList slots = AutomationSlotTable::BuildDefaultSlots();
    if (!document.is_object()) return slots;
    // Searches the list as it stands, including slots appended further down; the duplicate test
    // for preset slots depends on that.
    auto findSlot = [&](const std::string& id) -> AutomationSlot* {
        for (AutomationSlot& s : slots)
            if (s.slotId == id) return &s;
        return nullptr;
    };

    if (const json* overrides = Find(document, "defaultSlotOverrides"); overrides != nullptr && overrides->is_object()) {
        for (auto it = overrides->begin(); it != overrides->end(); ++it) {
            AutomationSlot* slot = findSlot(it.key());
            // Overrides change existing default slots only: an unknown id is ignored, not added.
            if (slot == nullptr || !slot->isDefault || !it->is_object()) continue;
            if (const json* label = Find(*it, "label"); label != nullptr && label->is_string())
                slot->label = label->get<std::string>();
            // A mapping that is not an object is skipped and the slot stays as it was, but a
            // string where a number belongs inside one throws and ends the parse.
            if (const json* map = Find(*it, "midiMap"); map != nullptr && map->is_object())
                slot->midiMap = ParseMidiMapping(*map);
            if (const json* keys = Find(*it, "keyMap"); keys != nullptr && keys->is_array())
                slot->keyMap = ParseKeyMap(*keys);
        }
    }

    if (const json* custom = Find(document, "customSlots"); custom != nullptr && custom->is_array()) {
        for (const json& entry : *custom) {
            // Stricter than the preset section below: one custom entry that is not an object fails
            // the parse.
            if (!entry.is_object()) ThrowNotObject(entry);
            AutomationSlot slot;
            slot.slotId = StringOr(entry, "slotId");
            slot.label = StringOr(entry, "label");
            slot.address = StringOr(entry, "address");
            slot.nodeSelector = StringOr(entry, "nodeSelector");
            if (const json* map = Find(entry, "midiMap"); map != nullptr && map->is_object())
                slot.midiMap = ParseMidiMapping(*map);
            if (const json* keys = Find(entry, "keyMap"); keys != nullptr && keys->is_array())
                slot.keyMap = ParseKeyMap(*keys);
            if (!slot.slotId.empty()) slots.push_back(std::move(slot));
        }
    }

    if (const json* preset = Find(document, "presetSlots"); preset != nullptr && preset->is_array()) {
        for (const json& entry : *preset) {
            if (!entry.is_object()) continue;
            AutomationSlot slot;
            slot.slotId = StringOr(entry, "slotId");
            slot.presetId = StringOr(entry, "presetId");
            slot.label = StringOr(entry, "label");
            slot.address = StringOr(entry, "address");
            if (const json* map = Find(entry, "midiMap"); map != nullptr && map->is_object())
                slot.midiMap = ParseMidiMapping(*map);
            // The first holder of an id wins, whether default, custom or an earlier preset slot:
            // of two entries with the id "p1" the second is dropped.
            if (slot.slotId.empty() || slot.presetId.empty() || findSlot(slot.slotId) != nullptr) continue;
            slots.push_back(std::move(slot));
        }
    }

    // Done last so that one pass covers all three sources with their final addresses.
    for (AutomationSlot& slot : slots) slot.binding = table.BindAddress(slot.address);
    return slots;
}

// Unlike the stored document, this lists each slot whole, defaults included, with its current
// value.
json AutomationSlotsToJson(const AutomationSlotTable& table) {
    json list = json::array();
    for (const AutomationSlot& slot : table.Slots()) {
        json entry = {{"slotId", slot.slotId},
                      {"label", slot.label},
                      {"address", slot.address},
                      {"isDefault", slot.isDefault},
                      {"value", static_cast<double>(slot.value.load())}};
        if (!slot.nodeSelector.empty()) entry["nodeSelector"] = slot.nodeSelector;
        if (!slot.presetId.empty()) entry["presetId"] = slot.presetId;
        if (slot.midiMap) entry["midiMap"] = MidiMappingToJson(*slot.midiMap);
        if (!slot.keyMap.empty()) entry["keyMap"] = KeyMapToJson(slot.keyMap);
        list.push_back(std::move(entry));
    }
    return list;
}

json AutomationTargetsToJson(const AutomationSlotTable& table) {
    json list = json::array();
    for (const AutomationTargetInfo& t : table.ListTargets())
        list.push_back({{"address", t.address},
                        {"label", t.label},
                        {"unit", t.unit},
                        {"min", t.min},
                        {"max", t.max},
                        {"isStepped", t.stepped},
                        {"isTrigger", t.trigger}});
    return list;
}

// The keys are slot ids, the same ones ApplyAutomationValues looks up.
json CaptureAutomationValues(const AutomationSlotTable& table) {
    json values = json::object();
    for (const AutomationSlot& slot : table.Slots()) values[slot.slotId] = static_cast<double>(slot.value.load());
    return values;
}

// Slots missing from values are reset and not left alone, so a snapshot that is not an object sets
// them all to 0.
void ApplyAutomationValues(AutomationSlotList& slots, const json& values) {
    for (AutomationSlot& slot : slots) {
        float v = 0.0f;
        if (values.is_object()) {
            auto it = values.find(slot.slotId);
            if (it != values.end() && it->is_number()) {
                const double d = it->get<double>();
                // Clamping in double precedes the narrowing, as 1e300 does not fit a float: it
                // becomes 1, and so does 1.7. NaN would survive the clamp, hence the finite test.
                v = std::isfinite(d) ? static_cast<float>(std::clamp(d, 0.0, 1.0)) : 0.0f;
            }
        }
        slot.value.store(v);
        slot.lastApplied.store(v);
        if (slot.hostCell != nullptr) slot.hostCell->store(v);
    }
}

void ApplyAutomationValuesTo(AutomationSlotTable& table, const json& values) {
    ApplyAutomationValues(table.SlotsForValues(), values);
}

} // namespace tonewell
