/*
 * Provides the parts of an editor that do not depend on how its UI is drawn: opening size,
 * periodic tick, size memory, the ready signal and visibility events. A derived editor calls
 * chooseInitialSize() once its content exists, which sets the size and starts the timer, and calls
 * markReadyToShow() when that content has loaded. Sizes are read from and stored in the adapter's
 * controller, so they outlive the editor. The flags here make the ready signal a one-time event
 * and suppress repeated visibility events.
 */
#include "plugin/editor/QuillvaneEditorBase.h"

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "storage/StartupLog.h"

#include <algorithm>
#include <cmath>

namespace quillvane::editor {

namespace {

// Gives roughly 62 ticks per second (1000 / 16).
constexpr int kTickIntervalMs = 16;

void Log(const juce::String& line) { tonewell::StartupLog::Append(line.toStdString()); }

// The cases are plain numbers that must match the order of JUCE's WrapperType enumeration. An
// unlisted value gives an empty string, which leaves empty brackets in the log line.
juce::String WrapperDescription(juce::AudioProcessor::WrapperType type) {
    switch (static_cast<int>(type)) {
    case 0: return "Undefined";
    case 1: return "VST";
    case 2: return "VST3";
    case 3: return "AU";
    case 4: return "AUv3";
    case 5: return "AAX";
    case 6: return "Standalone";
    case 7: return "Unity";
    case 8: return "LV2";
    default: return {};
    }
}

juce::String OperatingSystemName() {
    switch (juce::SystemStats::getOperatingSystemType()) {
    case juce::SystemStats::Win2000: return "Windows 2000";
    case juce::SystemStats::WinXP: return "Windows XP";
    case juce::SystemStats::WinVista: return "Windows Vista";
    case juce::SystemStats::Windows7: return "Windows 7";
    case juce::SystemStats::Windows8_0: return "Windows 8.0";
    case juce::SystemStats::Windows8_1: return "Windows 8.1";
    case juce::SystemStats::Windows10: return "Windows 10";
    case juce::SystemStats::Windows11: return "Windows 11";
    default: break;
    }
    // Outside Windows the framework's own name says more than "Unknown OS".
    const juce::String name = juce::SystemStats::getOperatingSystemName();
    return name.isNotEmpty() ? name : juce::String("Unknown OS");
}

// Returns null when there is no message manager or no display, so callers must test the result.
// The first check keeps the Desktop object from being touched without a message manager.
const juce::Displays::Display* PrimaryDisplay() {
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr) return nullptr;
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
}

} // namespace

// The construction time is taken in the initialiser list, so the delay logged by markReadyToShow()
// also covers the derived editor's construction.
QuillvaneEditorBase::QuillvaneEditorBase(tonewell::PluginProcessorAdapter& owner, const EditorSizeLimits& limits)
    : juce::AudioProcessorEditor(owner), adapter(owner), sizeLimits(limits),
      constructedAtMs(juce::Time::getMillisecondCounterHiRes()) {
    juce::String line = "[Editor] Quillvane Guitar 1.7.3 (" + WrapperDescription(owner.wrapperType) + ")";
    if (owner.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        line << " in " << juce::PluginHostType().getHostDescription();
    line << "; " << OperatingSystemName() << "; " << juce::SystemStats::getJUCEVersion();
    if (const auto* display = PrimaryDisplay()) {
        line << "; display " << display->totalArea.getWidth() << "x" << display->totalArea.getHeight() << " @ "
             << juce::String(display->scale) << "x, " << juce::roundToInt(display->dpi) << " dpi";
    }
    Log(line);
}

QuillvaneEditorBase::~QuillvaneEditorBase() {
    // Stopped first so that no tick can arrive while the editor is being taken down.
    stopTimer();
    notifyVisibility(false);
    const auto [rw, rh] = adapter.getController().GetRememberedEditorSize();
    const juce::String remembered =
        (rw > 0 && rh > 0) ? juce::String(rw) + "x" + juce::String(rh) : juce::String("nothing");
    Log("[Editor] closing at " + juce::String(getWidth()) + "x" + juce::String(getHeight()) + "; remembered " +
        remembered);
    readyCallback = nullptr;
}

// Limits each side on its own, so proportions may change. With widths of 640 to 8192 and heights
// of 400 to 8192, a size of 500 x 9000 becomes 640 x 8192.
EditorSize QuillvaneEditorBase::ClampToLimits(const EditorSizeLimits& limits, EditorSize size) {
    auto clampOne = [](int value, int lo, int hi) { return value < lo ? lo : (value > hi ? hi : value); };
    return {clampOne(size.width, limits.minWidth, limits.maxWidth),
            clampOne(size.height, limits.minHeight, limits.maxHeight)};
}

// Shrinks the default to at most 80 % of the usable screen, side by side. A default of 1600 x 1100
// on a 1920 x 1040 area gives 1536 x 832. The limits are applied last, so on a very small screen
// the minimum size wins over the 80 % rule. An area with a zero or negative side is ignored.
EditorSize QuillvaneEditorBase::DefaultSizeForUserArea(const EditorSizeLimits& limits, int userAreaWidth,
                                                       int userAreaHeight) {
    EditorSize size{limits.defaultWidth, limits.defaultHeight};
    if (userAreaWidth > 0 && userAreaHeight > 0) {
        size.width = std::min(size.width, static_cast<int>(std::lround(0.8 * userAreaWidth)));
        size.height = std::min(size.height, static_cast<int>(std::lround(0.8 * userAreaHeight)));
    }
    return ClampToLimits(limits, size);
}

EditorSize QuillvaneEditorBase::defaultSizeForDisplay() const {
    if (const auto* display = PrimaryDisplay())
        return DefaultSizeForUserArea(sizeLimits, display->userArea.getWidth(), display->userArea.getHeight());
    // Zeros mean that the area is unknown, so the plain default is used, still held within the
    // limits.
    return DefaultSizeForUserArea(sizeLimits, 0, 0);
}

void QuillvaneEditorBase::chooseInitialSize() {
    setResizable(true, true);
    setResizeLimits(sizeLimits.minWidth, sizeLimits.minHeight, sizeLimits.maxWidth, sizeLimits.maxHeight);
    const auto [rw, rh] = adapter.getController().GetRememberedEditorSize();
    const bool remembered = rw > 0 && rh > 0;
    // A remembered size is clamped as well, because the stored numbers may lie outside the current
    // limits. It counts as remembered only if both sides are positive.
    const EditorSize size = remembered ? ClampToLimits(sizeLimits, {rw, rh}) : defaultSizeForDisplay();
    setSize(size.width, size.height);
    Log("[Editor] opening at " + juce::String(size.width) + "x" + juce::String(size.height) +
        (remembered ? " (remembered)" : " (default for this display)"));
    // Ticks begin only here, so an editor that never calls this method gets none.
    startTimer(kTickIntervalMs);
}

void QuillvaneEditorBase::timerCallback() {
    adapter.getController().OnEditorTick();
    onEditorTick();
}

// Stores the size only while the editor can really be seen, so layout done before the window is
// shown does not replace the user's choice. Inside a parent, the parent must be showing; as a
// top-level window, it needs a peer that is not minimised.
void QuillvaneEditorBase::rememberSize() {
    bool showing = isVisible();
    if (showing) {
        if (auto* parent = getParentComponent()) {
            showing = parent->isShowing();
        } else {
            auto* peer = getPeer();
            showing = peer != nullptr && !peer->isMinimised();
        }
    }
    if (showing) {
        adapter.getController().RememberEditorSize(getWidth(), getHeight());
        return;
    }
    const EditorSize size{getWidth(), getHeight()};
    // Repeated resizes to the same off-screen size are logged once.
    if (size == lastOffscreenSize) return;
    lastOffscreenSize = size;
    Log("[Editor] not remembering off-screen resize to " + juce::String(size.width) + "x" +
        juce::String(size.height));
}

void QuillvaneEditorBase::setScaleFactor(float newScale) {
    hostScaleApplied = true;
    juce::AudioProcessorEditor::setScaleFactor(newScale);
    pinPeerScale();
}

void QuillvaneEditorBase::parentHierarchyChanged() {
    juce::AudioProcessorEditor::parentHierarchyChanged();
    pinPeerScale();
}

void QuillvaneEditorBase::pinPeerScale() {
    // This framework version has no per-peer custom scale to pin: the host's factor is
    // applied as the editor transform only, so there is nothing more to do here.
    if (!hostScaleApplied || getPeer() == nullptr) return;
}

void QuillvaneEditorBase::markReadyToShow() {
    if (readyShown) return;
    // Set before the callback runs, so a nested call to this method returns at once and a callback
    // registered from inside it runs immediately.
    readyShown = true;
    const auto elapsed = juce::roundToInt(juce::Time::getMillisecondCounterHiRes() - constructedAtMs);
    Log("[Editor] ready to show after " + juce::String(elapsed) + " ms");
    if (readyCallback) {
        // A copy: the callback may replace or clear the stored one.
        auto callback = readyCallback;
        callback();
    }
}

// Registration may come before or after the ready moment. A late callback is called at once and
// not stored, so it cannot be missed; an early one replaces any callback stored before it.
void QuillvaneEditorBase::setReadyToShowCallback(std::function<void()> callback) {
    if (readyShown) {
        if (callback) callback();
        return;
    }
    readyCallback = std::move(callback);
}

void QuillvaneEditorBase::notifyVisibility(bool visible) {
    const int value = visible ? 1 : 0;
    // Sends an event only when the state changes, so repeated calls with the same value are
    // harmless. The destructor relies on this when it reports the editor as hidden.
    if (value == lastVisibilitySent) return;
    lastVisibilitySent = value;
    adapter.dispatchUiEvent("uiVisibility", nlohmann::json{{"visible", visible}});
}

// This base version ignores the link text and only brings the window to the front; a derived
// editor overrides it to pass the link on.
void QuillvaneEditorBase::handleDeepLink(const juce::String&) {
    juce::Component* top = getTopLevelComponent();
    if (top == nullptr) top = this;
    top->toFront(true);
}

} // namespace quillvane::editor
