/*
 * Decides whether a preset has unsaved edits by comparing canonical texts, the edited preset's
 * against its baseline's. One baseline is current at a time; the others wait in kept_ under their
 * preset ids. When the page changes slots, KeepEditedSlot has to run while the baseline still
 * belongs to the slot being left, and TakeKept then brings back the other one.
 */
#include "controller/presets/UnsavedEdits.h"

#include <utility>

#include "controller/presets/PresetDocumentJson.h"

namespace tonewell {

std::string UnsavedEdits::CanonicalText(const PresetDocument& preset) {
    PresetDocument copy = preset;
    // With scenes present the top-level graph is left out, so a difference in it alone is no edit;
    // without scenes it is the graph compared.
    if (!copy.scenes.empty()) copy.graph = SignalGraph{};
    auto strip = [](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            node.config.erase("pluginStateBase64");
            node.config.erase("pluginStateBase64Length");
        }
    };
    strip(copy.graph);
    for (PresetScene& scene : copy.scenes) strip(scene.graph);
    copy.modifiedAt.clear();
    return PresetDocumentToJson(copy);
}

// The dirty mark is left alone here; SetDirty or a later check updates it.
void UnsavedEdits::ResetBaseline(const std::optional<PresetDocument>& working, const std::string& presetId) {
    savedCopy_ = working;
    baselineText_ = working ? CanonicalText(*working) : std::string();
    baselineStale_ = false;
    baselinePresetId_ = presetId;
}

bool UnsavedEdits::SetDirty(bool dirty) {
    if (dirty == dirty_) return false;
    dirty_ = dirty;
    return true;
}

const std::string& UnsavedEdits::BaselineText() {
    if (baselineStale_ && savedCopy_) {
        baselineText_ = CanonicalText(*savedCopy_);
        baselineStale_ = false;
    }
    return baselineText_;
}

bool UnsavedEdits::Differs(const PresetDocument& working) { return CanonicalText(working) != BaselineText(); }

bool UnsavedEdits::CheckPaced(const PresetDocument& working, double now) {
    if (now < nextCheck_) return false;
    // A check at 10.0 s sets the next to 10.4, so a call at 10.2 returns false without comparing.
    nextCheck_ = now + 0.4;
    return SetDirty(Differs(working));
}

PresetDocument* UnsavedEdits::SavedCopyOf(const std::string& presetId) {
    return savedCopy_ && baselinePresetId_ == presetId ? &*savedCopy_ : nullptr;
}

void UnsavedEdits::KeepEditedSlot(const PresetDocument& working) {
    // Differs also refreshes a stale baseline text, so it must run before the text is stored;
    // TakeKept relies on this when it clears the stale flag.
    const bool dirty = Differs(working);
    kept_[baselinePresetId_] = Kept{savedCopy_, baselineText_, dirty};
}

bool UnsavedEdits::TakeKept(const std::string& presetId) {
    auto kept = kept_.find(presetId);
    if (kept == kept_.end()) return false;
    Kept baseline = std::move(kept->second);
    kept_.erase(kept);
    savedCopy_ = std::move(baseline.savedCopy);
    baselineText_ = std::move(baseline.text);
    baselineStale_ = false;
    baselinePresetId_ = presetId;
    return true;
}

bool UnsavedEdits::IsSlotDirty(const std::string& presetId, const std::string& editedPresetId) const {
    if (presetId == editedPresetId) return dirty_;
    auto kept = kept_.find(presetId);
    return kept != kept_.end() && kept->second.dirty;
}

bool UnsavedEdits::RestoreMarks(const std::set<std::string>& marked, const std::optional<PresetDocument>& working,
                                const std::string& presetId) {
    // A restored slot holds no saved copy to compare with: a marked one is compared with
    // nothing, so it stays marked until it is saved or loaded again.
    kept_.clear();
    // The edited preset's mark lives in dirty_, not kept_: with A and B marked and A edited, only
    // B gets an entry.
    for (const std::string& id : marked)
        if (id != presetId) kept_[id] = Kept{std::nullopt, std::string(), true};
    ResetBaseline(working, presetId);
    const bool dirty = working && marked.count(presetId) > 0;
    if (dirty) {
        savedCopy_.reset();
        baselineText_.clear();
    }
    CheckSoon();
    return SetDirty(dirty);
}

} // namespace tonewell
