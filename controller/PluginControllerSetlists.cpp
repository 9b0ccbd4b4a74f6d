/*
 * Moves through setlists and their slots on request from the page, the host or automation, and
 * keeps the stored document, the atomic cursor and the page in step. Each change loads the
 * document, checks the target, then writes the cursor to both setlistCursor_ and the document
 * before saving; the save also publishes the host programs. Picking a slot loads its preset, while
 * switching setlists only puts the cursor back to the first slot. MIDI output is sent by the
 * page's request handlers alone, after the change has taken effect.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "controller/ControllerHelpers.h"
#include "controller/automation/SetlistDocument.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Setlists and host programs

json PluginController::LoadSetlistsDocument() {
    if (!documents_) throw std::runtime_error("The document store is not open yet");
    return documents_->LoadUIStorageDocument("setlists.json", json::object());
}

// Edits of the setlists go through here rather than straight to the store, since the host's
// program list is derived from the same document and has to follow it.
void PluginController::SaveSetlistsDocument(const json& document) {
    if (!documents_) throw std::runtime_error("The document store is not open yet");
    documents_->SaveUIStorageDocument("setlists.json", document);
    PublishHostPrograms(document);
}

// Returns false, with nothing changed, when there is no active setlist, the index is outside its
// slots, or the slot names no preset. Callers use the result to decide whether anything else
// should follow the pick.
bool PluginController::SetSetlistCursor(int index) {
    json document = LoadSetlistsDocument();
    const json* setlist = FindActiveSetlist(document);
    const json* slots = SetlistSlots(setlist);
    if (slots == nullptr || index < 0 || static_cast<std::size_t>(index) >= slots->size()) return false;
    const std::string presetId = ActiveSetlistSlotPresetId(document, index);
    if (presetId.empty()) return false;
    const std::string activeSetlistId = ActiveSetlistId(document);

    setlistCursor_.store(index);
    if (document.is_object()) {
        document["cursorIndex"] = index;
        SaveSetlistsDocument(document);
    }
    // The load is skipped only when the working copy is this preset and it is also the only one in
    // the mixer. With a second preset active beside it, the pick loads again so that the slot's
    // preset is what plays.
    const std::vector<std::string> active = GetActivePresetIds();
    const bool inPlace = workingCopy_ && workingCopy_->id == presetId && active.size() == 1 && active[0] == presetId;
    if (!inPlace) LoadPresetById(presetId);
    SendToUI(ToCompactJson(json{{"type", "setlistCursorChanged"},
                                {"activeSetlistId", activeSetlistId},
                                {"cursorIndex", index},
                                {"presetId", presetId}}));
    return true;
}

// On the message thread the pick runs at once, but the relay is pumped first so that host changes
// already waiting in it come before this newer one.
void PluginController::ApplySetlistPresetByIndex(int index) {
    if (host_.IsMessageThread()) {
        relay_->Pump();
        SetSetlistCursor(index);
        return;
    }
    // Never from the host's thread: the work (store, preset load) waits for the message
    // thread, which the relay runs it on.
    RunHostChangeOnMessageThread([this, index] { SetSetlistCursor(index); }, true, std::nullopt);
}

// A message without cursorIndex picks slot 0. The MIDI goes out only for a pick that succeeded, so
// a refused index sends nothing to outside gear.
void PluginController::HandleSetSetlistCursorRequest(const json& message) {
    const int index = Member<int>(message, "cursorIndex", 0);
    relay_->Pump();
    if (SetSetlistCursor(index)) SendSetlistPickMidiOut(index);
}

// The caller must have checked that the document holds a setlist array and that index lies inside
// it, as neither is tested here. The cursor restarts at 0, but no preset is loaded: the sound
// stays until a slot is picked.
void PluginController::ActivateSetlist(json& document, int index) {
    const json& setlists = *SetlistArray(document);
    const std::string id = SetlistId(setlists[static_cast<std::size_t>(index)]);
    setlistCursor_.store(0);
    document["activeSetlistId"] = id;
    document["cursorIndex"] = 0;
    SaveSetlistsDocument(document);
    SendToUI(ToCompactJson(json{{"type", "setlistCursorChanged"}, {"activeSetlistId", id}, {"cursorIndex", 0}}));
}

void PluginController::StepActiveSetlist(int delta) {
    if (delta == 0) return;
    json document = LoadSetlistsDocument();
    const json* setlists = SetlistArray(document);
    if (setlists == nullptr || setlists->empty()) return;
    const int count = static_cast<int>(std::min<std::size_t>(setlists->size(), std::numeric_limits<int>::max()));
    const std::string activeId = ActiveSetlistId(document);
    // An active id that is empty or no longer in the list counts as position 0, so stepping still
    // has a place to start from.
    const int current = activeId.empty() ? 0 : std::max(0, FindSetlistIndexById(document, activeId));
    // The sum is made in 64 bits so that a large delta cannot overflow, then held to the list's
    // ends without wrapping. With 3 setlists, current 1 and delta 5, wanted is 6 and target
    // becomes 2; a step past either end from that end does nothing.
    const long long wanted = static_cast<long long>(current) + delta;
    const int target = static_cast<int>(std::clamp<long long>(wanted, 0, count - 1));
    if (target == current) return;
    ActivateSetlist(document, target);
}

void PluginController::SelectSetlistBank(int bank) {
    json document = LoadSetlistsDocument();
    const json* setlists = SetlistArray(document);
    if (setlists == nullptr || setlists->empty()) return;
    const int index = FindSetlistIndexForBank(document, bank);
    // A setlist without an id cannot be made active, since the active one is stored by id, so it
    // is treated like a bank with no setlist.
    if (index < 0 || SetlistId((*setlists)[static_cast<std::size_t>(index)]).empty()) {
        Log("[Automation] Select Bank " + std::to_string(bank) + ": no setlist mapped to this bank number");
        return;
    }
    if (SetlistId((*setlists)[static_cast<std::size_t>(index)]) == ActiveSetlistId(document)) return;
    ActivateSetlist(document, index);
}

// Returns 0 both for a real bank 0 and when the active setlist has no bank, or one that is
// negative or too large for an int.
int PluginController::GetActiveSetlistBankNumber() {
    const std::optional<std::int64_t> bank = ActiveSetlistBank(LoadSetlistsDocument());
    return bank && *bank >= 0 && *bank <= std::numeric_limits<int>::max() ? static_cast<int>(*bank) : 0;
}

// Returns -1 when there is no working copy or the active scene id matches none of its scenes.
int PluginController::GetActiveSceneIndex() const {
    if (!workingCopy_) return -1;
    for (std::size_t i = 0; i < workingCopy_->scenes.size(); ++i)
        if (workingCopy_->scenes[i].id == activeSceneId_) return static_cast<int>(i);
    return -1;
}

// Sends the active setlist's bank and, when slot is given, a program for that slot. Output is off
// unless the setting is a real boolean true. Selecting a setlist passes no slot, which leaves just
// the bank to send.
void PluginController::SendSetlistPickMidiOut(std::optional<int> slot) {
    const json& settings = settings_->Document();
    auto setting = [&](const char* key) -> const json* {
        if (!settings.is_object()) return nullptr;
        auto it = settings.find(key);
        return it == settings.end() ? nullptr : &*it;
    };
    const json* enabled = setting("midi.setlistOut.enabled");
    if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return;
    long long channel = 1;
    // An unsigned value is capped before the conversion, as one above the signed 64-bit range
    // would turn negative. Anything that is not an integer leaves channel 1 in force.
    if (const json* c = setting("midi.setlistOut.channel"); c != nullptr && c->is_number_integer())
        channel = c->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(c->get<std::uint64_t>(), 1u << 30))
                                          : c->get<long long>();
    const json* modeText = setting("midi.setlistOut.bankSelect");
    const BankSelectMode mode =
        ParseBankSelectMode(modeText != nullptr && modeText->is_string() ? modeText->get<std::string>() : std::string());
    const std::optional<std::int64_t> bank = ActiveSetlistBank(LoadSetlistsDocument());
    if (!slot && (!bank || mode == BankSelectMode::None)) return;
    // 0 and 17 are the nearest values outside MIDI channels 1 to 16. Clamping to them keeps a
    // wrong channel wrong: 40 becomes 17, not a valid 16 that other gear may be listening to.
    const int safeChannel = static_cast<int>(std::clamp<long long>(channel, 0, 17));
    std::optional<std::int64_t> program;
    if (slot) program = *slot;
    // The message shows the slot counted from 1, so cursor index 0 is logged as slot 1, and it
    // gives the channel as it was set, before the clamp.
    if (!BuildSetlistPickMidi(*setlistPick_, safeChannel, mode, bank, program))
        Log("[MIDI out] Setlist pick not sent: bank " + (bank ? std::to_string(*bank) : std::string("none")) +
            ", slot " + (slot ? std::to_string(static_cast<long long>(*slot) + 1) : std::string("none")) +
            " cannot be sent on channel " + std::to_string(channel) + " with this bank select setting");
}

// A missing list goes out as an empty array. The cursor is taken from setlistCursor_, not from the
// document just loaded.
void PluginController::SendSetlists() {
    // Also part of the shared-state reply: a damaged document reads as an empty one here.
    const json document = LoadSetlistsDocument();
    const json* setlists = SetlistArray(document);
    // The cursor too: the page sends it back with every edit of the list, and a page opened
    // after a pick (by MIDI or the host) would otherwise put it back to the first slot.
    SendToUI(ToCompactJson(json{{"type", "setlists"},
                                {"setlists", setlists != nullptr ? *setlists : json::array()},
                                {"activeSetlistId", ActiveSetlistId(document)},
                                {"cursorIndex", setlistCursor_.load()}}));
}

// Builds the whole document anew from the message, so members of the stored one beyond these four
// are not carried over. A missing list means an empty one, but a list of another type throws
// before anything is stored.
void PluginController::HandleSetSetlistsRequest(const json& message) {
    json setlists = json::array();
    if (auto it = message.find("setlists"); it != message.end()) {
        if (!it->is_array())
            throw json::type_error::create(302, std::string("type must be array, but is ") + it->type_name(), &*it);
        setlists = *it;
    }
    const std::string activeId = StringMember(message, "activeSetlistId");
    const int bankSize = Member<int>(message, "bankSize", 8);
    const int cursor = Member<int>(message, "cursorIndex", 0);
    json document = {{"setlists", std::move(setlists)},
                     {"activeSetlistId", activeId},
                     {"bankSize", bankSize},
                     {"cursorIndex", cursor}};
    setlistBankSize_ = bankSize;
    setlistCursor_.store(cursor);
    SaveSetlistsDocument(document);
}

void PluginController::HandleSelectSetlistRequest(const json& message) {
    const std::string setlistId = StringMember(message, "setlistId");
    json document = LoadSetlistsDocument();
    // A stored document that is not an object raises the type error here.
    (void)document.value("setlists", json::array());
    const int index = FindSetlistIndexById(document, setlistId);
    // An unknown id, or the setlist that is already active, ends here, so selecting it again
    // neither resets the cursor nor sends MIDI.
    if (index < 0 || document.value("activeSetlistId", std::string()) == setlistId) return;
    ActivateSetlist(document, index);
    SendSetlistPickMidiOut(std::nullopt);
}

} // namespace tonewell
