// Stand-in editor until the web editor is linked: a plain component that says the UI is
// loading. Compiled into each binary that links it, so exactly one factory is present.

#include "plugin/adapter/PluginEditorFactory.h"
#include "plugin/adapter/PluginProcessorAdapter.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tonewell {
namespace {

class PlaceholderEditor final : public juce::AudioProcessorEditor {
public:
    explicit PlaceholderEditor(PluginProcessorAdapter& adapter) : juce::AudioProcessorEditor(adapter)
    {
        setResizable(true, true);
        setResizeLimits(640, 400, 8192, 8192);
        setSize(1200, 900);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colour(0xff16181c));
        g.setColour(juce::Colours::white);
        g.setFont(20.0f);
        g.drawText("Quillvane Guitar: the user interface is loading", getLocalBounds(),
                   juce::Justification::centred);
    }
};

} // namespace

juce::AudioProcessorEditor* CreatePluginEditor(PluginProcessorAdapter& adapter)
{
    return new PlaceholderEditor(adapter);
}

} // namespace tonewell
