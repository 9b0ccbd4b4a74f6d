/*
 * Turns the page's JSON messages into changes of the slot table. Handlers that change the table
 * read their members first, hold the mutex just for the table call, and save or send the state
 * after the lock is released. HandleSetAutomationSlot picks one of three table calls, by whether
 * the slot is a default one, belongs to a preset or is neither. Setting a value or cancelling
 * learn neither saves nor sends anything.
 */
#include "controller/automation/AutomationRequests.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "controller/ControllerHelpers.h"
#include "controller/automation/AutomationDocument.h"

namespace tonewell {

using nlohmann::json;

namespace {

// A member applied only when present with the right kind; other kinds are ignored.
std::optional<std::string> OptionalString(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void HandleSetAutomationSlot(AutomationRequestContext& c, const json& m) {
    const std::string slotId = StringMember(m, "slotId");
    if (slotId.empty()) return;
    const AutomationSlot* existing = c.table.FindSlot(slotId);
    const bool exists = existing != nullptr;
    const bool isDefault = exists && existing->isDefault;
    // An existing slot keeps its own preset; the message's presetId counts for a new slot only. A
    // custom slot sent with a presetId therefore still goes to UpsertSlot.
    std::string presetId = exists ? existing->presetId : std::string();
    if (!exists) presetId = OptionalString(m, "presetId").value_or(std::string());

    // Nothing means "leave the field alone", while an empty string is a value and overwrites it.
    const std::optional<std::string> label = OptionalString(m, "label");
    const std::optional<std::string> address = OptionalString(m, "address");
    const std::optional<std::string> nodeSelector = OptionalString(m, "nodeSelector");
    std::optional<MidiMapping> midiMap;
    bool clearMidiMap = false;
    // Three outcomes: an object sets the mapping, null clears it, and a number or string does
    // neither.
    if (auto it = m.find("midiMap"); it != m.end()) {
        if (it->is_object()) midiMap = ParseMidiMapping(*it);
        clearMidiMap = it->is_null();
    }
    std::optional<std::vector<KeyMapping>> keyMap;
    bool clearKeyMap = false;
    if (auto it = m.find("keyMap"); it != m.end()) {
        if (it->is_array()) keyMap = ParseKeyMap(*it);
        clearKeyMap = it->is_null();
    }

    // A default slot keeps its address whatever is sent; any other slot is not pointed at a
    // key that would move nothing.
    if (address && !address->empty() && !isDefault) {
        // An empty address skips this check, so a slot can be left without a target.
        const std::string why = c.table.WhyAddressNamesNothing(*address, c.ownParameters);
        if (!why.empty()) {
            if (c.sendToUi)
                c.sendToUi(CompactJsonLenient(
                    json{{"type", "automationSlotSaveFailed"}, {"slotId", slotId}, {"address", *address}, {"message", why}}));
            c.sendState();
            return;
        }
    }

    {
        // Parsing is done by now and the save comes after this block, so the audio thread, which
        // only tries the mutex, misses it as briefly as possible.
        std::lock_guard<std::mutex> lock(c.mutex);
        if (isDefault)
            c.table.UpdateDefaultSlot(slotId, label, midiMap, keyMap);
        else if (!presetId.empty())
            c.table.AddPresetSlot(slotId, presetId, label, address, midiMap);
        else
            c.table.UpsertSlot(slotId, label, address, nodeSelector, midiMap, keyMap);
        // Clearing needs its own call because an empty optional above means "unchanged". If the
        // table refused to create the slot, this finds no such id and does nothing.
        if (clearMidiMap) c.table.ClearMidiMap(slotId);
        if (clearKeyMap) c.table.ClearKeyMap(slotId);
    }
    c.saveDocument();
    c.sendState();
}

} // namespace

bool RegisterAutomationRequests(MessageHandlerRegistry& registry, AutomationRequestContext& context) {
    // The lambdas refer to the caller's context, not to a copy, so the context must outlive the
    // registered handlers.
    AutomationRequestContext& c = context;
    return registry.RegisterAll({
        {"getAutomation", [&c](const json&) { c.sendState(); }},
        {"setAutomationSlot", [&c](const json& m) { HandleSetAutomationSlot(c, m); }},
        {"removeAutomationSlot", [&c](const json& m) {
            const std::string slotId = StringMember(m, "slotId");
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.table.RemoveCustomSlot(slotId);
            }
            c.saveDocument();
            c.sendState();
        }},
        {"setAutomationValue", [&c](const json& m) {
            const std::string slotId = StringMember(m, "slotId");
            // Read wide, so a huge value is the top of the range rather than an endless one.
            const double wide = Member<double>(m, "value", 0.0);
            // The clamp comes before the narrowing: 1e300 gives 1.0, where a float would already
            // have become infinite. NaN and infinity give 0.
            const float value = std::isfinite(wide) ? static_cast<float>(std::clamp(wide, 0.0, 1.0)) : 0.0f;
            std::lock_guard<std::mutex> lock(c.mutex);
            c.table.SetSlotValue(slotId, value);
        }},
        {"armMidiLearn", [&c](const json& m) {
            const std::string slotId = StringMember(m, "slotId");
            bool armed = false;
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                armed = c.table.ArmMidiLearn(slotId);
            }
            // A slot the table does not hold: the page sees that in the table itself.
            if (!armed) c.sendState();
        }},
        {"cancelMidiLearn", [&c](const json&) {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.table.CancelMidiLearn();
        }},
    });
}

} // namespace tonewell
