/*
 * Picks the slots to mix and weights that sum to 1. One current value whose key is among the slot
 * keys is enough to select the distance rule, which ignores the blend position; otherwise the two
 * slots around that position are crossfaded. Both rules return slot 0 at full weight for fewer
 * than two slots, even for an empty list, and a snap result names one slot twice.
 */
#include "engine/dsp/BlendSelection.h"

#include <algorithm>
#include <cmath>

namespace tonewell {
namespace {

bool IsSlotKey(const BlendSelectionInput& in, const std::string& key) {
    return in.slotKeys != nullptr && in.slotKeys->find(key) != in.slotKeys->end();
}

} // namespace

bool IsBlendSnapMode(std::string_view blendMode, bool snapFlag) noexcept {
    return blendMode.empty() ? snapFlag : blendMode == "snap";
}

double SlotDistance(const BlendSlot& slot, const BlendSelectionInput& in) noexcept {
    if (in.currentValues == nullptr || in.currentValues->empty()) return 9.0;
    double sum = 0.0;
    bool compared = false;
    for (const auto& [key, current] : *in.currentValues) {
        if (!IsSlotKey(in, key)) continue;
        const auto it = slot.captureValues.find(key);
        if (it != slot.captureValues.end()) {
            const double d = it->second - current;
            sum += d * d;
            compared = true;
        } else {
            // A parameter this slot lacks costs as much as a difference of 2. With gain 0.5 and
            // tone 0.2 set, a slot captured only at gain 0.8 scores 0.09 + 4 = 4.09.
            sum += 4.0;
        }
    }
    if (!compared) sum += 9.0;
    return sum;
}

BlendSelection NearestSlotWeights(const BlendSelectionInput& in) noexcept {
    const int count = static_cast<int>(in.slots.size());
    if (count < 2) return {};
    const double d0 = SlotDistance(in.slots[0], in);
    const double d1 = SlotDistance(in.slots[1], in);
    int best = 0, second = 1;
    double bestD = d0, secondD = d1;
    // Strict comparisons here and in the loop keep the earlier slot ahead on equal distances.
    if (d1 < d0) {
        std::swap(best, second);
        std::swap(bestD, secondD);
    }
    for (int i = 2; i < count; ++i) {
        const double d = SlotDistance(in.slots[static_cast<std::size_t>(i)], in);
        if (d < bestD) {
            second = best;
            secondD = bestD;
            best = i;
            bestD = d;
        } else if (d < secondD) {
            second = i;
            secondD = d;
        }
    }
    if (in.snap) return {best, best, 1.0, 0.0};
    // The floor keeps the inverse of an exact match finite. Distances 1 and 3 give s = 4/3 and
    // weights 0.75 and 0.25.
    const double dA = std::max(bestD, 1e-6);
    const double dB = std::max(secondD, 1e-6);
    const double s = std::max(1.0 / dA + 1.0 / dB, 1e-6);
    return {best, second, 1.0 / (dA * s), 1.0 / (dB * s)};
}

BlendSelection ComputeBlendWeights(const BlendSelectionInput& in) noexcept {
    if (in.currentValues != nullptr) {
        for (const auto& entry : *in.currentValues)
            if (IsSlotKey(in, entry.first)) return NearestSlotWeights(in);
    }
    const int count = static_cast<int>(in.slots.size());
    if (count < 2) return {};

    // A blend outside 0..1 (or NaN) would search past the slot list.
    const double blend = std::isnan(in.blend) ? 0.0 : std::clamp(in.blend, 0.0, 1.0);
    const double p0 = in.slots.front().position;
    const double pN = in.slots.back().position;
    const double g = p0 + (pN - p0) * blend;
    if (g <= p0) return {0, 0, 1.0, 0.0};
    if (g >= pN) return {count - 1, count - 1, 1.0, 0.0};

    // Here p0 < g < pN, so the search ends on slot 1 or later and b is a valid index. For
    // positions 0, 0.4 and 1 with blend 0.55, b is 1, a is 2 and t = 0.15/0.6 = 0.25.
    int a = count - 1;
    for (int i = 1; i < count; ++i) {
        if (!(in.slots[static_cast<std::size_t>(i)].position < g)) {
            a = i;
            break;
        }
    }
    const int b = a - 1;
    const double h = in.slots[static_cast<std::size_t>(b)].position;
    const double l = in.slots[static_cast<std::size_t>(a)].position;
    if (in.snap) {
        // A tie goes to the lower slot.
        const int k = std::fabs(l - g) >= std::fabs(g - h) ? b : a;
        return {k, k, 1.0, 0.0};
    }
    const double t = std::clamp((g - h) / std::max(l - h, 1e-9), 0.0, 1.0);
    return {b, a, 1.0 - t, t};
}

} // namespace tonewell
