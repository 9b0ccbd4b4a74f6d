/*
 * Runs commands found in loaded state text from the message queue and reports through counters
 * what has run. setStateInformation only posts; the effects come later, so a state read straight
 * after a load may not show them yet. The editor holds the processor by reference and adds to the
 * same set of counters.
 */
#include "tests/clap/TestTickProcessor.h"

namespace tonewell::test {

namespace {

class TestTickEditor final : public juce::AudioProcessorEditor {
public:
    explicit TestTickEditor(TestTickProcessor& p) : juce::AudioProcessorEditor(p), owner_(p) {
        setResizable(true, false);
        setResizeLimits(200, 150, 1000, 800);
        // Sets off resized() while still in the constructor; owner_ is already bound by then, so
        // the callback it posts has its target.
        setSize(400, 300);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkslateblue); }
    void resized() override {
        // Unguarded on purpose; the callback only compares the pointer.
        juce::MessageManager::callAsync([owner = &owner_, self = static_cast<const void*>(this)] {
            owner->EditorCallback(self);
        });
    }

private:
    TestTickProcessor& owner_;
};

} // namespace

TestTickProcessor::TestTickProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    startTimer(kTickMs);
}

// Stops the timer while ticks_ still exists; the Timer base is destroyed only after the members.
TestTickProcessor::~TestTickProcessor() { stopTimer(); }

juce::AudioProcessorEditor* TestTickProcessor::createEditor() { return new TestTickEditor(*this); }

void TestTickProcessor::getStateInformation(juce::MemoryBlock& dest) {
    const juce::String text = "ticks=" + juce::String(ticks_.load()) + " posted=" + juce::String(posted_.load())
                             + " late=" + juce::String(late_.load());
    dest.append(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void TestTickProcessor::setStateInformation(const void* data, int size) {
    // A saved text such as "ticks=5 posted=0 late=0" holds no command word, so loading it back
    // posts nothing.
    const auto words = juce::StringArray::fromTokens(
        juce::String::fromUTF8(static_cast<const char*>(data), size), " \n", "");
    // Lets a message that outlives the processor find null and do nothing.
    juce::WeakReference<TestTickProcessor> weak(this);
    for (int i = 0; i < words.size(); ++i) {
        if (words[i] == "post") {
            juce::MessageManager::callAsync([weak] {
                if (weak != nullptr) ++weak->posted_;
            });
        } else if (words[i] == "dirty") {
            juce::MessageManager::callAsync([weak] {
                if (weak != nullptr) weak->updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
            });
        } else if (words[i] == "resize" && i + 2 < words.size()) {
            const int w = words[i + 1].getIntValue();
            const int h = words[i + 2].getIntValue();
            // Steps over both numbers, so "resize 500 400 post" goes on at "post"; with a number
            // missing, the word is ignored.
            i += 2;
            juce::MessageManager::callAsync([weak, w, h] {
                if (weak == nullptr) return;
                if (auto* editor = weak->getActiveEditor()) editor->setSize(w, h);
            });
        }
    }
}

} // namespace tonewell::test

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tonewell::test::TestTickProcessor(); }
