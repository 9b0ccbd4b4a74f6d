#include "tests/clap/X11TestWindow.h"

#include <X11/Xlib.h>

namespace tonewell::test {

namespace {
Display* D(void* display) { return static_cast<Display*>(display); }

// Xlib's default handler ends the process on any error of any connection in it. Hosts
// install their own, as this one does: on a bare virtual display without a window manager
// JUCE asks for window-manager atoms that do not exist there.
int KeepGoing(Display*, XErrorEvent*) { return 0; }
} // namespace

X11TestWindow::X11TestWindow(int width, int height) {
    XSetErrorHandler(&KeepGoing);
    Display* display = XOpenDisplay(nullptr);
    display_ = display;
    if (display == nullptr) return;
    const int screen = DefaultScreen(display);
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, BlackPixel(display, screen),
                                  BlackPixel(display, screen));
    XMapWindow(display, window_);
    XSync(display, False);
}

X11TestWindow::~X11TestWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(D(display_), window_);
    XCloseDisplay(D(display_));
}

std::vector<X11TestWindow::Child> X11TestWindow::Children() const {
    std::vector<Child> out;
    if (!IsOpen()) return out;
    Display* display = D(display_);
    XSync(display, False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window_, &root, &parent, &children, &count) == 0) return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
        out.push_back({children[i], attributes.width, attributes.height, attributes.map_state == IsViewable});
    }
    if (children != nullptr) XFree(children);
    return out;
}

} // namespace tonewell::test
