// Program entry: JUCE's application main loop with our application object; its result is
// the exit code.
#include "standalone/QuillvaneGuitarApplication.h"

namespace {

juce::JUCEApplicationBase* createApplicationInstance()
{
    return new tonewell::standalone::QuillvaneGuitarApplication();
}

} // namespace

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createApplicationInstance;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
