/*
 * Holds at most one JUCE editor and maps the host's gui calls onto it. Create builds it, SetParent
 * places it in the host's window, and Show refuses until that has worked. Sizes cross the boundary
 * through ToHost and FromHost, which share scale_, so everything between them works in logical
 * units. Resizing runs both ways: SetSize goes through Constrained into the editor, and the
 * editor's own changes leave through componentMovedOrResized. hostResizing_ tells the two apart,
 * which prevents a feedback loop.
 */
#include "clap/ClapEditor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tonewell::clap {

namespace {

constexpr int kLargestSide = 1 << 20;

} // namespace

ClapEditor::ClapEditor(const clap_host_t* host, juce::AudioProcessor& processor, std::function<void()> drainPending)
    : host_(host), processor_(processor), drainPending_(std::move(drainPending)) {
    if (host_ != nullptr && host_->get_extension != nullptr)
        hostGui_ = static_cast<const clap_host_gui_t*>(host_->get_extension(host_, CLAP_EXT_GUI));
}

ClapEditor::~ClapEditor() { Destroy(); }

bool ClapEditor::IsApiSupported(const char* api, bool isFloating) noexcept {
    return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !isFloating;
}

bool ClapEditor::GetPreferredApi(const char** api, bool* isFloating) noexcept {
    if (api != nullptr) *api = CLAP_WINDOW_API_X11;
    if (isFloating != nullptr) *isFloating = false;
    return true;
}

bool ClapEditor::Create(const char* api, bool isFloating) {
    if (!IsApiSupported(api, isFloating) || editor_ != nullptr || !processor_.hasEditor()) return false;
    editor_.reset(processor_.createEditorIfNeeded());
    if (editor_ == nullptr) return false;
    // A scale set before Create was only stored, so it is applied here, ahead of the listener, and
    // causes no resize request.
    if (scale_ != 1.0) editor_->setScaleFactor(static_cast<float>(scale_));
    editor_->addComponentListener(this);
    embedded_ = false;
    return true;
}

// Returns at once without an editor, so the destructor may follow an explicit Destroy.
void ClapEditor::Destroy() {
    if (editor_ == nullptr) return;
    // Detached first, so size changes during teardown no longer reach the host.
    editor_->removeComponentListener(this);
    // Parts of an editor (JUCE's X11 embedding of the web view) post callbacks to
    // themselves without guarding their lifetime: run what is queued while they exist.
    editor_->setVisible(false);
    if (drainPending_) drainPending_();
    if (editor_->isOnDesktop()) editor_->removeFromDesktop();
    editor_.reset();  // the editor tells the processor itself that it is gone
    embedded_ = false;
}

bool ClapEditor::SetScale(double scale) {
    // FromHost divides by scale_, so zero, negative and non-finite values must never be stored.
    if (!std::isfinite(scale) || scale <= 0.0 || scale > 16.0) return false;
    scale_ = scale;
    if (editor_ != nullptr) {
        const juce::ScopedValueSetter<bool> applying(hostResizing_, true);
        editor_->setScaleFactor(static_cast<float>(scale_));
    }
    return true;
}

uint32_t ClapEditor::ToHost(int logical) const {
    return static_cast<uint32_t>(std::max(0L, std::lround(static_cast<double>(logical) * scale_)));
}

// Clamping happens before the cast, so the result fits an int and is at least 1, even for a
// physical size of 0.
int ClapEditor::FromHost(uint32_t physical) const {
    const double logical = std::round(static_cast<double>(physical) / scale_);
    return static_cast<int>(std::clamp(logical, 1.0, static_cast<double>(kLargestSide)));
}

bool ClapEditor::GetSize(uint32_t* width, uint32_t* height) const {
    if (editor_ == nullptr || width == nullptr || height == nullptr) return false;
    *width = ToHost(editor_->getWidth());
    *height = ToHost(editor_->getHeight());
    return true;
}

bool ClapEditor::CanResize() const { return editor_ != nullptr && editor_->isResizable(); }

bool ClapEditor::GetResizeHints(clap_gui_resize_hints_t* hints) const {
    if (editor_ == nullptr || hints == nullptr) return false;
    *hints = {};
    hints->can_resize_horizontally = CanResize();
    hints->can_resize_vertically = CanResize();
    const auto* constrainer = editor_->getConstrainer();
    const double ratio = constrainer != nullptr ? constrainer->getFixedAspectRatio() : 0.0;
    if (ratio > 0.0 && std::isfinite(ratio)) {
        hints->preserve_aspect_ratio = true;
        // The ratio is sent in thousandths: 16:9 gives 1778 to 1000. The lower bound of 1 keeps a
        // tiny ratio from rounding to a zero width.
        hints->aspect_ratio_width = static_cast<uint32_t>(std::max(1L, std::lround(ratio * 1000.0)));
        hints->aspect_ratio_height = 1000;
    }
    return true;
}

// Needs a live editor; both callers check that first.
juce::Rectangle<int> ClapEditor::Constrained(int width, int height) const {
    juce::Rectangle<int> bounds(0, 0, width, height);
    if (auto* constrainer = editor_->getConstrainer()) {
        const juce::Rectangle<int> limits(0, 0, kLargestSide, kLargestSide);
        // The flags mark the bottom and right edges as the dragged ones, so the top left corner
        // stays put.
        constrainer->checkBounds(bounds, editor_->getBounds().withPosition(0, 0), limits, false, false, true, true);
    }
    return bounds;
}

// The answer can differ from the request through rounding alone: at scale 1.5, 100 becomes 67
// logical and returns as 101, which then maps to itself.
bool ClapEditor::AdjustSize(uint32_t* width, uint32_t* height) const {
    if (!CanResize() || width == nullptr || height == nullptr) return false;
    const auto bounds = Constrained(FromHost(*width), FromHost(*height));
    *width = ToHost(bounds.getWidth());
    *height = ToHost(bounds.getHeight());
    return true;
}

bool ClapEditor::SetSize(uint32_t width, uint32_t height) {
    if (editor_ == nullptr) return false;
    const int w = FromHost(width);
    const int h = FromHost(height);
    // A fixed-size editor accepts only the size it already has.
    if (!CanResize()) return w == editor_->getWidth() && h == editor_->getHeight();
    const auto bounds = Constrained(w, h);
    {
        const juce::ScopedValueSetter<bool> applying(hostResizing_, true);
        editor_->setSize(bounds.getWidth(), bounds.getHeight());
    }
    // False means the limits changed the request; the editor has still taken the constrained size.
    return editor_->getWidth() == w && editor_->getHeight() == h;
}

bool ClapEditor::SetParent(const clap_window_t* window) {
    if (editor_ == nullptr || window == nullptr || window->api == nullptr
        || std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0 || window->x11 == 0)
        return false;
    // As JUCE's own plug-in wrappers embed on Linux: a desktop window inside the host's.
    editor_->addToDesktop(0, reinterpret_cast<void*>(window->x11));
    // Show depends on this flag, so it records whether the editor really reached the desktop.
    embedded_ = editor_->isOnDesktop();
    if (embedded_) editor_->setVisible(true);
    return embedded_;
}

bool ClapEditor::Show() {
    if (editor_ == nullptr || !embedded_) return false;
    editor_->setVisible(true);
    return true;
}

bool ClapEditor::Hide() {
    if (editor_ == nullptr) return false;
    editor_->setVisible(false);
    return true;
}

void ClapEditor::componentMovedOrResized(juce::Component& component, bool, bool wasResized) {
    if (!wasResized || hostResizing_ || &component != editor_.get()) return;
    if (hostGui_ != nullptr && hostGui_->request_resize != nullptr)
        hostGui_->request_resize(host_, ToHost(component.getWidth()), ToHost(component.getHeight()));
}

} // namespace tonewell::clap
