#pragma once

// The host side of an embedded editor: a top-level X11 window of the test's own
// connection, and what the X server says about the windows inside it. (Xlib stays in the
// source file: its macros clash with GoogleTest.)

#include <vector>

namespace tonewell::test {

class X11TestWindow {
public:
    struct Child {
        unsigned long window = 0;
        int width = 0;
        int height = 0;
        bool viewable = false;
    };

    X11TestWindow(int width, int height);
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    bool IsOpen() const { return display_ != nullptr && window_ != 0; }
    unsigned long Id() const { return window_; }
    std::vector<Child> Children() const;

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

} // namespace tonewell::test
