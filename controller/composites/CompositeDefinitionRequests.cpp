/*
 * Answers the page's requests to save, delete and edit composite effect definitions. A definition
 * reaches the library by two ways, directly from the page's JSON or from the controller's edit
 * slot when edit mode ends, and both go through the same order: nesting check, file write, library
 * entry, shared sync, message to the page. A failed step posts an error and skips the later ones,
 * so the library does not take a definition whose file could not be written. Handlers that change
 * the library or leave edit mode finish with a full state broadcast.
 */
#include "controller/composites/CompositeDefinitionRequests.h"

#include <exception>
#include <optional>

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kCompositeSaveFailed = "Composite save failed";
constexpr const char* kCompositeDeleteFailed = "Composite delete failed";
constexpr const char* kEnterFailed = "Enter composite edit failed";

// Sent for a replaced definition as well as a new one, so the message alone does not tell the page
// which of the two happened.
void SendDefinitionAdded(CompositeDefinitionRequestContext& c, const CompositeEffectDefinition& definition) {
    c.sendToUi(CompactJsonLenient(json{{"type", "compositeDefinitionAdded"}, {"definition", CompositeEffectDefinitionToJson(definition)}}));
}

void SendDefinitionRemoved(CompositeDefinitionRequestContext& c, const std::string& id) {
    c.sendToUi(CompactJsonLenient(json{{"type", "compositeDefinitionRemoved"}, {"id", id}}));
}

// The id is empty when the exit request came while no definition was being edited.
void SendEditModeExited(CompositeDefinitionRequestContext& c, const std::string& id, bool saved) {
    c.sendToUi(CompactJsonLenient(json{{"type", "compositeEditModeExited"}, {"compositeId", id}, {"saved", saved}}));
}

void HandleSave(CompositeDefinitionRequestContext& c, const json& m) {
    // The contains test is needed because reading a missing key of a const json object with [] is
    // undefined behaviour. The empty object used instead is caught by the check below.
    const json payload = m.contains("definition") ? m["definition"] : json::object();
    if (!payload.is_object() || payload.empty()) {
        c.postError(kCompositeSaveFailed, "Missing definition payload");
        return;
    }
    CompositeEffectDefinition definition;
    // A payload of the wrong shape makes the conversion throw; catching it here turns the
    // exception's text into the error detail the page gets.
    try {
        definition = CompositeEffectDefinitionFromJson(payload);
    } catch (const std::exception& e) {
        c.postError(kCompositeSaveFailed, std::string("Invalid definition: ") + e.what());
        return;
    }
    // Parsing without an exception is not enough: a definition can be read and still lack its id,
    // name or inner graph.
    if (!definition.IsValid()) {
        c.postError(kCompositeSaveFailed, "Definition is invalid (missing id/name/innerGraph)");
        return;
    }
    CompositeEffectLibrary& library = c.library();
    // A composite that holds itself would be written and then refused by every load:
    // refuse it before anything is written.
    if (const std::string nesting = library.CheckNesting(definition); !nesting.empty()) {
        c.postError(kCompositeSaveFailed, nesting);
        return;
    }
    // The file goes first, so a failed write leaves the library's previous entry in use.
    if (!library.SaveDefinitionFile(definition, c.userFolder())) {
        c.postError(kCompositeSaveFailed, "Could not write definition file");
        return;
    }
    library.AddOrReplaceDefinition(definition);
    c.touchSharedSync({"composites"});
    // The page gets this definition ahead of the full state.
    SendDefinitionAdded(c, definition);
    c.broadcastFullState();
}

void HandleDelete(CompositeDefinitionRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "id");
    if (id.empty()) {
        c.postError(kCompositeDeleteFailed, "Missing definition id");
        return;
    }
    CompositeEffectLibrary& library = c.library();
    // An id that cannot name a file has no user file; a factory definition of that id
    // still leaves the library.
    if (!library.DeleteDefinitionFile(id, c.userFolder())) library.RemoveDefinition(id);
    // Reached whichever way the definition was removed, by its file or from the library alone.
    c.touchSharedSync({"composites"});
    SendDefinitionRemoved(c, id);
    c.broadcastFullState();
}

void HandleEnterEditMode(CompositeDefinitionRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "compositeId");
    if (id.empty()) {
        c.postError(kEnterFailed, "Missing compositeId");
        return;
    }
    const CompositeEffectDefinition* found = c.library().FindDefinition(id);
    if (found == nullptr) {
        c.postError(kEnterFailed, "Composite not found: " + id);
        return;
    }
    // The pointer leads to the library's own entry, so the edit is started from a copy and the
    // entry stays as it is until a save.
    const CompositeEffectDefinition copy = *found;
    c.log("Entered composite edit mode: " + id + " (" + copy.name + ")");
    c.beginEdit(copy);
}

// True when the edited definition was written and taken into the library.
bool SaveEdited(CompositeDefinitionRequestContext& c, const CompositeEffectDefinition& edited) {
    // The nesting is checked again because the inner graph may have changed since editing began,
    // for example by gaining a node that leads back to this composite.
    CompositeEffectLibrary& library = c.library();
    if (const std::string nesting = library.CheckNesting(edited); !nesting.empty()) {
        c.postError(kCompositeSaveFailed, nesting);
        return false;
    }
    if (!library.SaveDefinitionFile(edited, c.userFolder())) {
        c.postError(kCompositeSaveFailed, "Could not write definition file on exit");
        return false;
    }
    library.AddOrReplaceDefinition(edited);
    c.touchSharedSync({"composites"});
    SendDefinitionAdded(c, edited);
    c.log("Saved composite from edit mode: " + edited.id);
    return true;
}

void HandleExitEditMode(CompositeDefinitionRequestContext& c, const json& m) {
    // A request without "save" counts as a cancel, so the edit is dropped rather than written.
    const bool save = Member<bool>(m, "save", false);
    std::optional<CompositeEffectDefinition> edited;
    // Copied out of the edit slot because endEdit closes that slot, while the id is still needed
    // for the message after it.
    if (const CompositeEffectDefinition* open = c.edited()) edited = *open;
    if (save && edited) SaveEdited(c, *edited);
    // Edit mode ends in every case, also when the write failed.
    const std::string id = edited ? edited->id : std::string();
    c.endEdit();
    c.log(std::string("Exited composite edit mode") + (save ? " (saved)" : " (cancelled)"));
    SendEditModeExited(c, id, save);
    c.broadcastFullState();
}

} // namespace

bool RegisterCompositeDefinitionRequests(MessageHandlerRegistry& registry, CompositeDefinitionRequestContext& context) {
    // Capturing this reference by reference binds the lambdas to the context itself, not to the
    // local name, so they stay valid after this function returns for as long as the context lives.
    CompositeDefinitionRequestContext& c = context;
    return registry.RegisterAll({
        {"saveCompositeDefinition", [&c](const json& m) { HandleSave(c, m); }},
        {"deleteCompositeDefinition", [&c](const json& m) { HandleDelete(c, m); }},
        {"enterCompositeEditMode", [&c](const json& m) { HandleEnterEditMode(c, m); }},
        {"exitCompositeEditMode", [&c](const json& m) { HandleExitEditMode(c, m); }},
    });
}

} // namespace tonewell
