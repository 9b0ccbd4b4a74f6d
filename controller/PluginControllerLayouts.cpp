#include "controller/PluginController.h"

#include <exception>

#include "controller/layouts/LayoutRequests.h"

namespace tonewell {

// ---------------------------------------------------------------------------------------
// Effect layouts

void PluginController::LoadEffectLayoutLibrary() {
    // At start-up and when the page gets ready nobody above would catch a damaged index
    // or an unreadable factory folder; the page then gets no library and the log says why.
    try {
        if (layoutRequests_ != nullptr) SendEffectLayoutLibrary(*layoutRequests_);
    } catch (const std::exception& e) {
        Log(std::string("The effect layout library could not be loaded: ") + e.what());
    }
}

} // namespace tonewell
