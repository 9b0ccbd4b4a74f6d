#pragma once

// Parameter definitions several effect types share, so each is written once: the
// compressors' stereo link, the tempo-sync label lists. Registration time only
// (message thread); allocates.

#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

// "stereoLink": "Stereo Link", 0..1, default 1, step 1, labels "Independent" and
// "Linked", advanced, no unit or group. The last row of both compressor tables.
EffectParameterDescriptor MakeStereoLinkParameter();

// "Free", "Tempo": the labels of every "syncMode" parameter.
std::vector<std::string> SyncModeLabels();

// Labels of the tempo-sync pair by key: "syncMode" as above, "syncDivision" the fifteen
// divisions "1/1" .. "1/32T" (values 0..14); any other key gets none.
std::vector<std::string> TempoSyncLabels(const std::string& key);

} // namespace tonewell
