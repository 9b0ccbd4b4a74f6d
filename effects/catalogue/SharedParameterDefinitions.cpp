/*
 * Builds parameter pieces that several effects share, taking the tempo-sync texts from
 * CommonParameterLabels.
 */
#include "effects/catalogue/SharedParameterDefinitions.h"

#include "engine/dsp/ParameterLabels.h"

namespace tonewell {

EffectParameterDescriptor MakeStereoLinkParameter() {
    EffectParameterDescriptor p;
    p.key = "stereoLink";
    p.name = "Stereo Link";
    p.defaultValue = 1.0;
    p.min = 0.0;
    p.max = 1.0;
    p.step = 1.0;
    p.advanced = true;
    // The order follows the value: 0 is "Independent" and the default 1 is "Linked".
    p.labels = {"Independent", "Linked"};
    return p;
}

std::vector<std::string> SyncModeLabels() { return TempoSyncLabels("syncMode"); }

std::vector<std::string> TempoSyncLabels(const std::string& key) {
    std::vector<std::string> labels;
    CommonParameterLabels(labels, key);
    return labels;
}

} // namespace tonewell
