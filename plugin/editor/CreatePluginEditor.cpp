// Compiled into every binary that links the web editor, so the adapter's factory call
// resolves to it without the adapter library depending on the editor.
#include "plugin/adapter/PluginEditorFactory.h"
#include "plugin/editor/PluginEditor.h"

namespace tonewell {

juce::AudioProcessorEditor* CreatePluginEditor(PluginProcessorAdapter& adapter) { return new PluginEditor(adapter); }

} // namespace tonewell
