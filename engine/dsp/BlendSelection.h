#pragma once

// Choice of the two model slots that sound in a model blend, and their weights: a crossfade
// along the blend axis, or, once any parameter the slots were captured at is set, an
// inverse-distance choice in that parameter space. Pure functions over the blend's data;
// they allocate nothing (map and set lookups only), so the effect may call them from its
// processing.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tonewell {

struct BlendSelection {
    int first = 0;
    int second = 0;
    double firstWeight = 1.0;
    double secondWeight = 0.0;
};

// One model slot as the selection sees it.
struct BlendSlot {
    double position = 0.0;                       // place on the blend axis; slots ascend
    std::map<std::string, double> captureValues; // parameter values the model was captured at
};

// Everything the selection reads; the effect owns the storage.
struct BlendSelectionInput {
    std::span<const BlendSlot> slots;
    double blend = 0.0;                                              // 0 .. 1
    const std::map<std::string, double>* currentValues = nullptr;   // other values set on the node
    const std::set<std::string>* slotKeys = nullptr;              // union of the capture keys
    bool snap = false;                                               // see IsBlendSnapMode
};

// Snap mode: the blend mode text when it is not empty ("snap" = on), else the flag.
bool IsBlendSnapMode(std::string_view blendMode, bool snapFlag) noexcept;

// Parameter-space rule when any current value is a capture key, else the blend-axis rule.
BlendSelection ComputeBlendWeights(const BlendSelectionInput& in) noexcept;

// Parameter-space rule: the two nearest slots with inverse-distance weights.
BlendSelection NearestSlotWeights(const BlendSelectionInput& in) noexcept;

// Squared distance of one slot from the current values (9 when nothing is comparable).
double SlotDistance(const BlendSlot& slot, const BlendSelectionInput& in) noexcept;

} // namespace tonewell
