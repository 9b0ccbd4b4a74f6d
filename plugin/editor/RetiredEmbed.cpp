#include "plugin/editor/RetiredEmbed.h"

#include "plugin/editor/XErrorTrap.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <vector>

namespace tonewell {
namespace {

// Created with the first retired component, so after the window system, and therefore
// ended before it when the framework shuts down: what still waits then (its queued
// messages will never run) is deleted while the display is open.
class RetiredEmbeds : public juce::DeletedAtShutdown {
public:
    ~RetiredEmbeds() override {
        RunIgnoringXErrors([this] { waiting.clear(); });
        clearSingletonInstance();
    }

    std::vector<std::unique_ptr<juce::XEmbedComponent>> waiting;

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL(RetiredEmbeds)
};

JUCE_IMPLEMENT_SINGLETON(RetiredEmbeds)

void DeleteRetired(const juce::XEmbedComponent* which) {
    auto* retired = RetiredEmbeds::getInstanceWithoutCreating();
    if (retired == nullptr) return;
    auto& waiting = retired->waiting;
    const auto found = std::find_if(waiting.begin(), waiting.end(), [&](const auto& e) { return e.get() == which; });
    if (found == waiting.end()) return;
    std::unique_ptr<juce::XEmbedComponent> embed = std::move(*found);
    waiting.erase(found);
    // Its host window may have gone with the window it was last in.
    RunIgnoringXErrors([&] { embed.reset(); });
}

} // namespace

void RetireEmbed(std::unique_ptr<juce::XEmbedComponent> embed) {
    if (embed == nullptr) return;
    // The foreign window belongs to another program, which may be gone already.
    RunIgnoringXErrors([&] {
        embed->removeClient();
        if (auto* parent = embed->getParentComponent()) parent->removeChildComponent(embed.get());
    });
    const juce::XEmbedComponent* which = embed.get();
    RetiredEmbeds::getInstance()->waiting.push_back(std::move(embed));
    // Each deletes only its own component: a later one may still have messages queued behind this.
    juce::MessageManager::callAsync([which] { DeleteRetired(which); });
}

int RetiredEmbedsWaiting() {
    const auto* retired = RetiredEmbeds::getInstanceWithoutCreating();
    return retired != nullptr ? static_cast<int>(retired->waiting.size()) : 0;
}

} // namespace tonewell
