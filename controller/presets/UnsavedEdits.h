#pragma once

// Which presets hold edits not yet saved. The edited preset is compared with its baseline
// (the copy it was loaded or saved as, and that copy's text as the dirty rule compares it);
// each mixer slot the page is not editing keeps the baseline and the mark it had when the
// page left it, so that its mark comes back with its edits. A slot restored from a saved
// state may be marked without a baseline: it stays marked until it is saved or loaded.
//
// Message thread only; allocates. Owned by the controller, which tells the page.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "controller/presets/PresetDocument.h"

namespace tonewell {

class UnsavedEdits {
public:
    // Preset text as the dirty rule compares it: scenes carry the graphs, no hosted
    // plug-in state blobs, no modification time.
    static std::string CanonicalText(const PresetDocument& preset);

    // The edited preset as it is now (none: no preset) is the clean baseline of that id.
    void ResetBaseline(const std::optional<PresetDocument>& working, const std::string& presetId);
    // The id the baseline belongs to; another id is edited until its baseline is taken.
    const std::string& BaselinePresetId() const { return baselinePresetId_; }
    // The edited preset's mark as last found.
    bool IsDirty() const { return dirty_; }
    // Sets the mark; true when it changed (the page is then told).
    bool SetDirty(bool dirty);
    // The next paced check compares at once.
    void CheckSoon() { nextCheck_ = 0.0; }
    // Compares the edited preset with its baseline now.
    bool Differs(const PresetDocument& working);
    // At most every 0.4 s (now in seconds): compares and sets the mark; true when it changed.
    bool CheckPaced(const PresetDocument& working, double now);

    // The baseline the edited slot saved as, while the baseline is that slot's; what an
    // edit made by automation also changes, so that it does not count as unsaved.
    PresetDocument* SavedCopyOf(const std::string& presetId);
    // The saved copy changed behind the compared text: it is compared anew.
    void MarkBaselineStale() { baselineStale_ = true; }

    // The edited slot's baseline goes with it when the page edits another slot, its mark
    // compared now so that it holds the edits made just before.
    void KeepEditedSlot(const PresetDocument& working);
    // The baseline that slot kept becomes the edited one's; false when it kept none.
    bool TakeKept(const std::string& presetId);
    // A slot that was dropped, reloaded or saved keeps nothing; every slot at once when
    // the mixer plays one preset again.
    void ForgetSlot(const std::string& presetId) { kept_.erase(presetId); }
    void ForgetAllSlots() { kept_.clear(); }
    // Whether that slot holds unsaved edits: the edited slot's mark, else what it kept.
    bool IsSlotDirty(const std::string& presetId, const std::string& editedPresetId) const;

    // After a restore of the edited preset and the mixer's slots: the slots of those ids
    // hold unsaved edits, every other slot reads as clean. True when the edited preset's
    // mark changed.
    bool RestoreMarks(const std::set<std::string>& marked, const std::optional<PresetDocument>& working,
                      const std::string& presetId);

private:
    struct Kept {
        std::optional<PresetDocument> savedCopy;
        std::string text;
        bool dirty = false;
    };
    const std::string& BaselineText();

    std::optional<PresetDocument> savedCopy_;
    std::string baselineText_;
    std::string baselinePresetId_;
    bool baselineStale_ = false;
    double nextCheck_ = 0.0;
    bool dirty_ = false;
    std::map<std::string, Kept> kept_;
};

} // namespace tonewell
