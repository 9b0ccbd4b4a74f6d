// The "clap.gui" extension through the test host: which windows it accepts, the editor's
// sizes and limits, its own resizes reaching the host, and the editor embedded into a
// host X11 window and taken out again.

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/X11TestWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

// Drives one plug-in instance through the function table of its "clap.gui" extension, calling it
// in the order a host would: create, optional sizing, set_parent, show, hide and destroy. The
// fixture loads the module and creates a new instance for each test, and the tests share only the
// host, plug-in and extension pointers it holds. Effects that arrive later, such as a resize
// request or a mapped child window, show up only while the host's main loop is run, so those tests
// pump it until a condition holds or a time limit passes.
constexpr const char* kId = "com.quillvane.guitar";

class ClapGui : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host_.Load(TEST_TICK_CLAP_MODULE_PATH, &error)) << error;
        plugin_ = host_.CreatePlugin(kId);
        ASSERT_NE(plugin_, nullptr);
        gui_ = ClapTestHost::Extension<clap_plugin_gui_t>(plugin_, CLAP_EXT_GUI);
        ASSERT_NE(gui_, nullptr);
    }
    // GoogleTest calls TearDown even when an ASSERT in SetUp failed, so plugin_ may still be null
    // here.
    void TearDown() override {
        if (plugin_ != nullptr) host_.DestroyPlugin(plugin_);
    }

    // Uses EXPECT because ASSERT macros need a function returning void. If get_size fails without
    // writing, the result is 0x0, which matches no size the tests expect.
    std::pair<uint32_t, uint32_t> Size() const {
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(gui_->get_size(plugin_, &w, &h));
        return {w, h};
    }
    // Loading state doubles as a command channel: the text goes in as state bytes, as with "resize
    // 700 400" below. A failed ASSERT here marks the test as failed but returns only from Send, so
    // the caller carries on.
    void Send(const std::string& commands) {
        ASSERT_TRUE(ClapTestHost::LoadState(plugin_, std::vector<uint8_t>(commands.begin(), commands.end()), 64));
    }
    clap_window_t X11(unsigned long id) const {
        clap_window_t w{};
        w.api = CLAP_WINDOW_API_X11;
        w.x11 = id;
        return w;
    }

    ClapTestHost host_;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
};

struct ApiCase {
    const char* name;
    const char* api;
    bool floating;
    bool supported;
};

class ClapGuiApi : public ClapGui, public ::testing::WithParamInterface<ApiCase> {};

// is_api_supported and create must give the same answer for a case. get_size then serves as a
// probe for whether an editor exists, and destroy is called only where create was meant to
// succeed.
TEST_P(ClapGuiApi, OnlyEmbeddedX11IsOfferedAndCreated) {
    const ApiCase& c = GetParam();
    EXPECT_EQ(gui_->is_api_supported(plugin_, c.api, c.floating), c.supported);
    EXPECT_EQ(gui_->create(plugin_, c.api, c.floating), c.supported);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(gui_->get_size(plugin_, &w, &h), c.supported);  // no editor after a refusal
    if (c.supported) gui_->destroy(plugin_);
}

// FloatingX11 differs from EmbeddedX11 only in the flag, so its refusal must come from the flag
// and not from the API name. NoApi passes a null name, which has to be refused like an unknown
// one.
const ApiCase kApis[] = {
    {"EmbeddedX11", CLAP_WINDOW_API_X11, false, true},
    {"FloatingX11", CLAP_WINDOW_API_X11, true, false},
    {"Win32", CLAP_WINDOW_API_WIN32, false, false},
    {"Cocoa", CLAP_WINDOW_API_COCOA, false, false},
    {"Wayland", CLAP_WINDOW_API_WAYLAND, false, false},
    {"NoApi", nullptr, false, false},
};
INSTANTIATE_TEST_SUITE_P(Apis, ClapGuiApi, ::testing::ValuesIn(kApis),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClapGui, PrefersEmbeddedX11AndRefusesFloatingCalls) {
    // Both outputs start at the opposite of the expected answer, so the checks below fail if the
    // call returns true without writing them.
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(gui_->get_preferred_api(plugin_, &api, &floating));
    EXPECT_STREQ(api, CLAP_WINDOW_API_X11);
    EXPECT_FALSE(floating);
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false)) << "one editor at a time";
    const clap_window_t window = X11(1);
    EXPECT_FALSE(gui_->set_transient(plugin_, &window));
    // suggest_title returns nothing, so this only exercises the call on an embedded editor.
    gui_->suggest_title(plugin_, "ignored");
    EXPECT_FALSE(gui_->show(plugin_)) << "nothing to show before set_parent";
    gui_->destroy(plugin_);
}

TEST_F(ClapGui, SizesFollowTheEditorAndItsLimits) {
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(gui_->get_size(plugin_, &w, &h));
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    EXPECT_EQ(Size(), std::make_pair(400u, 300u));
    EXPECT_TRUE(gui_->can_resize(plugin_));
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(gui_->get_resize_hints(plugin_, &hints));
    EXPECT_TRUE(hints.can_resize_horizontally);
    EXPECT_TRUE(hints.can_resize_vertically);
    EXPECT_FALSE(hints.preserve_aspect_ratio);

    struct Adjust {
        uint32_t w, h, wantW, wantH;
    };
    // Width and height are limited separately, to 200..1000 and 150..800. For 100x700 only the
    // width is out of range, so it becomes 200 while the height stays 700.
    for (const Adjust a : {Adjust{10, 10, 200, 150}, Adjust{5000, 5000, 1000, 800}, Adjust{640, 480, 640, 480},
                           Adjust{100, 700, 200, 700}}) {
        uint32_t aw = a.w, ah = a.h;
        ASSERT_TRUE(gui_->adjust_size(plugin_, &aw, &ah));
        EXPECT_EQ(std::make_pair(aw, ah), std::make_pair(a.wantW, a.wantH)) << a.w << "x" << a.h;
    }
    EXPECT_EQ(Size(), std::make_pair(400u, 300u)) << "adjust_size changes nothing";

    EXPECT_TRUE(gui_->set_size(plugin_, 640, 480));
    EXPECT_EQ(Size(), std::make_pair(640u, 480u));
    // A refused size still takes effect after limiting: 5000x100 returns false, yet the editor
    // ends at 1000x150.
    EXPECT_FALSE(gui_->set_size(plugin_, 5000, 100)) << "outside the limits";
    EXPECT_EQ(Size(), std::make_pair(1000u, 150u));
    EXPECT_TRUE(host_.Record(plugin_).resizeRequests.empty()) << "sizes from the host are not echoed back";

    // Zero, negative and NaN scales are refused. NaN needs its own case because it compares false
    // with everything, so a plain "scale <= 0" test would let it through.
    EXPECT_FALSE(gui_->set_scale(plugin_, 0.0));
    EXPECT_FALSE(gui_->set_scale(plugin_, -1.0));
    EXPECT_FALSE(gui_->set_scale(plugin_, std::nan("")));
    // The size reported by get_size grows with the scale: 1000x150 at scale 2 reads as 2000x300.
    // The 800x600 set afterwards reads back unchanged, so set_size and get_size use the same
    // scaled units.
    ASSERT_TRUE(gui_->set_scale(plugin_, 2.0));
    EXPECT_EQ(Size(), std::make_pair(2000u, 300u));
    EXPECT_TRUE(gui_->set_size(plugin_, 800, 600));
    EXPECT_EQ(Size(), std::make_pair(800u, 600u));
    gui_->destroy(plugin_);
}

TEST_F(ClapGui, TheEditorsOwnResizeReachesTheHost) {
    X11TestWindow parent(1200, 900);
    ASSERT_TRUE(parent.IsOpen());
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    const clap_window_t window = X11(parent.Id());
    ASSERT_TRUE(gui_->set_parent(plugin_, &window));
    ASSERT_TRUE(gui_->show(plugin_));
    Send("resize 700 400");
    // Held by reference so that the wait below sees requests recorded while the main loop runs.
    const auto& requests = host_.Record(plugin_).resizeRequests;
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return !requests.empty(); }, 5s));
    EXPECT_EQ(requests.back(), std::make_pair(700u, 400u));
    EXPECT_EQ(Size(), std::make_pair(700u, 400u));
    gui_->destroy(plugin_);
}

TEST_F(ClapGui, CallbacksTheEditorQueuedRunBeforeItIsDestroyed) {
    X11TestWindow parent(1200, 900);
    ASSERT_TRUE(parent.IsOpen());
    const clap_window_t window = X11(parent.Id());
    // The main loop is not run inside this loop, so destroy comes right after the callback was
    // queued. The width changes in every round (600, 601, 602), which makes set_size a real
    // change.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
        ASSERT_TRUE(gui_->set_parent(plugin_, &window));
        ASSERT_TRUE(gui_->show(plugin_));
        ASSERT_TRUE(gui_->set_size(plugin_, 600 + round, 420));  // queues the editor's callback
        gui_->destroy(plugin_);
    }
    // Gives a callback that outlived its editor the chance to run, so that it would be counted
    // before the state is read.
    host_.RunMainLoop(200ms);
    const auto bytes = ClapTestHost::SaveState(plugin_, 1 << 16);
    ASSERT_TRUE(bytes.has_value());
    const std::string state(bytes->begin(), bytes->end());
    // The saved state is text that carries a "late" counter, and the whole state is printed when
    // it is not 0.
    EXPECT_NE(state.find(" late=0"), std::string::npos) << state;
}

TEST_F(ClapGui, RefusesParentsItCannotUse) {
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    // Each bad window has a single defect: this one has a non-zero id under the wrong API, the
    // next has the right API with id 0.
    clap_window_t wrongApi = X11(42);
    wrongApi.api = CLAP_WINDOW_API_WIN32;
    const clap_window_t noWindow = X11(0);
    EXPECT_FALSE(gui_->set_parent(plugin_, &wrongApi));
    EXPECT_FALSE(gui_->set_parent(plugin_, &noWindow));
    EXPECT_FALSE(gui_->set_parent(plugin_, nullptr));
    gui_->destroy(plugin_);
    X11TestWindow parent(640, 480);
    const clap_window_t window = X11(parent.Id());
    EXPECT_FALSE(gui_->set_parent(plugin_, &window)) << "no editor after destroy";
}

TEST_F(ClapGui, EmbedsIntoTheHostWindowAndLeavesItFiveTimes) {
    X11TestWindow parent(1200, 900);
    ASSERT_TRUE(parent.IsOpen());
    const clap_window_t window = X11(parent.Id());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
        // The width differs per round, from 500 up to 540, so a window left over from the previous
        // round could not pass the width check. The size is set before set_parent and must survive
        // the embedding.
        ASSERT_TRUE(gui_->set_size(plugin_, 500 + 10 * round, 350));
        ASSERT_TRUE(gui_->set_parent(plugin_, &window));
        ASSERT_TRUE(gui_->show(plugin_));
        auto shown = [&] {
            const auto c = parent.Children();
            return c.size() == 1 && c[0].viewable;
        };
        ASSERT_TRUE(host_.RunMainLoopUntil(shown, 5s));
        EXPECT_EQ(parent.Children()[0].width, 500 + 10 * round);
        EXPECT_EQ(parent.Children()[0].height, 350);
        ASSERT_TRUE(gui_->hide(plugin_));
        // hide has to unmap the window but keep it as a child; only destroy removes it.
        ASSERT_TRUE(host_.RunMainLoopUntil(
            [&] {
                const auto c = parent.Children();
                return c.size() == 1 && !c[0].viewable;
            },
            5s));
        gui_->destroy(plugin_);
        // Waits for the child to be gone, because the next round's check for exactly one child
        // would otherwise count the old window too.
        ASSERT_TRUE(host_.RunMainLoopUntil([&] { return parent.Children().empty(); }, 5s));
    }
    // The instance still works: it activates and processes.
    ASSERT_TRUE(plugin_->activate(plugin_, 48000.0, 1, 256));
    ASSERT_TRUE(plugin_->start_processing(plugin_));
    // Uses the 256 frames given to activate as the maximum, so the block is within the contract.
    ClapStereoBlock block(256);
    ClapInputEvents in;
    ClapOutputEvents out;
    auto proc = block.Make(in.List(), out.List());
    EXPECT_EQ(plugin_->process(plugin_, &proc), CLAP_PROCESS_CONTINUE);
    plugin_->stop_processing(plugin_);
    plugin_->deactivate(plugin_);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
