#pragma once

// Shared by the mixer's source files only.

#include "engine/mixer/PresetInstanceList.h"

namespace tonewell::mixer_internal {

using Guard = PresetInstanceList::ReaderGuard;

} // namespace tonewell::mixer_internal
