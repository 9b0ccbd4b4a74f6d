#pragma once

// Ends an embedding component (juce::XEmbedComponent) safely. Such a component answers a
// resize of its foreign window by posting a message to itself that names it by address; one
// deleted before that message ran would be reached through freed memory when it does (the
// plug-in's message thread of a VST3 wrapper runs it after the editor is gone). So the
// component gives up its foreign window at once (no further message can be posted) and is
// deleted by a message of its own, queued after every message it posted.
//
// Message thread. When the message queue never runs again (the framework shuts down first),
// the component is deleted as the framework shuts down, before the display closes.

#include <memory>

namespace juce {
class XEmbedComponent;
}

namespace tonewell {

void RetireEmbed(std::unique_ptr<juce::XEmbedComponent> embed);

// Components retired and not yet deleted (tests).
int RetiredEmbedsWaiting();

} // namespace tonewell
