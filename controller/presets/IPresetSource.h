#pragma once

// Where the controller finds the user's preset documents by id. The preset library
// fills this in later (aliases, factory archives, archive sessions); until then the
// controller reads the document store, and tests or a session may install another
// source. Message thread; implementations may allocate and do I/O.

#include <optional>
#include <string>
#include <vector>

#include "controller/presets/PresetDocument.h"

namespace tonewell {

class IPresetSource {
public:
    virtual ~IPresetSource() = default;
    // The document stored under that id, or nothing (also for an id that could not be
    // a plain name). Never throws for a missing or unreadable document.
    virtual std::optional<Preset> LoadPresetDocument(const std::string& id) = 0;
    // The same; for a document that is kept but does not read, `why` tells the reason
    // ("not valid JSON at line 3"). Sources that cannot tell leave it empty.
    virtual std::optional<Preset> ReadPresetDocument(const std::string& id, std::string& why) {
        (void)why;
        return LoadPresetDocument(id);
    }
    // Every readable document, in the source's order; unreadable ones are left out.
    virtual std::vector<Preset> ListPresetDocuments() = 0;
    // Whether a document is kept under that id; a read-only source may keep none.
    virtual bool PresetDocumentExists(const std::string& id) { return LoadPresetDocument(id).has_value(); }
    // Writes the document under its id; false when nothing could be written (a read-only
    // source writes nothing).
    virtual bool SavePresetDocument(const Preset& preset) {
        (void)preset;
        return false;
    }
    // Removes the document of that id; false when the removal failed.
    virtual bool RemovePresetDocument(const std::string& id) {
        (void)id;
        return false;
    }
};

} // namespace tonewell
