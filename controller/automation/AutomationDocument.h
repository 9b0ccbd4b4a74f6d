#pragma once

// The JSON forms of the automation slot table: the stored document ("automation.json" and
// the host state's "automation"), the value snapshot ("automationValues"), the editor's
// slot list and target list, and the mapping objects.
//
// Readers throw the JSON library's type error for a member of the wrong kind where the
// format reads it directly; the table is then left as it was (the caller installs a parsed
// list only after a successful parse). Message thread; everything allocates.

#include <nlohmann/json.hpp>

#include "controller/automation/AutomationSlotTable.h"

namespace tonewell {

nlohmann::json MidiMappingToJson(const MidiMapping& mapping);
MidiMapping ParseMidiMapping(const nlohmann::json& object);
nlohmann::json KeyMapToJson(const std::vector<KeyMapping>& keyMap);
std::vector<KeyMapping> ParseKeyMap(const nlohmann::json& array);

nlohmann::json SerializeAutomationDocument(const AutomationSlotTable& table);
// The default slots overlaid with the document, bindings built; values 0.
AutomationSlotList ParseAutomationDocument(const AutomationSlotTable& table, const nlohmann::json& document);

// The editor's form of the slot list, in table order.
nlohmann::json AutomationSlotsToJson(const AutomationSlotTable& table);
// One object per target, by address.
nlohmann::json AutomationTargetsToJson(const AutomationSlotTable& table);

// Every slot's value by slot id.
nlohmann::json CaptureAutomationValues(const AutomationSlotTable& table);
// Each slot takes the number under its id, cleaned to 0..1 (missing or not finite: 0),
// as its value, host cell and last applied value. Nothing is driven, no trigger fires.
void ApplyAutomationValues(AutomationSlotList& slots, const nlohmann::json& values);
void ApplyAutomationValuesTo(AutomationSlotTable& table, const nlohmann::json& values);

} // namespace tonewell
