// The Quillvane Guitar CLAP deliverable's editor and main-thread work through the test
// host: the web editor embedded into a host X11 window, the controller's editor tick
// committing a new size to the host state, each change reaching the host's mark_dirty
// (also right after a state restore), with host timers and with callbacks only.

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/X11TestWindow.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

// Drives the plug-in's X11 editor from a test host, once per host mode. SetUp loads the library,
// creates one instance and fetches its gui extension; OpenEditor then embeds the editor in
// parent_. The tests judge the result from outside: by the child windows of parent_, by the
// markDirty count and rescan flags host_ records, and by the saved state. Waits go through host_'s
// main loop, so that main-thread work can run while a condition is polled. The gui is destroyed
// before TearDown destroys the instance.
constexpr const char* kId = "com.quillvane.guitar";

// One test parameter. The name becomes the suffix of the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct Mode {
    const char* name;
    ClapHostFeatures features;
};

class QuillvaneClapEditor : public ::testing::TestWithParam<Mode> {
protected:
    // The features are fixed when the host is built, before SetUp loads the plug-in, so an
    // instance sees one mode for its whole life.
    QuillvaneClapEditor() : host_(GetParam().features) {}

    // Runs before the first SetUp, so the variables are in place when the library is loaded. The
    // last argument 1 replaces values inherited from the user's session.
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempFolder>("qv-clap-editor");
        ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    }
    static void TearDownTestSuite() { home_.reset(); }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host_.Load(TEST_QUILLVANE_CLAP_PATH, &error)) << error;
        plugin_ = host_.CreatePlugin(kId);
        ASSERT_NE(plugin_, nullptr);
        gui_ = ClapTestHost::Extension<clap_plugin_gui_t>(plugin_, CLAP_EXT_GUI);
        ASSERT_NE(gui_, nullptr);
        ASSERT_TRUE(parent_.IsOpen());
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, so plugin_ may still be
    // null.
    void TearDown() override {
        if (plugin_ != nullptr) host_.DestroyPlugin(plugin_);
    }

    void OpenEditor() {
        // The false asks for an embedded window, not a floating one; an embedded editor needs its
        // parent set before it is shown.
        ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
        clap_window_t window{};
        window.api = CLAP_WINDOW_API_X11;
        window.x11 = parent_.Id();
        ASSERT_TRUE(gui_->set_parent(plugin_, &window));
        ASSERT_TRUE(gui_->show(plugin_));
        // Mapping a window is asynchronous in X11, so success is polled: exactly one child, and
        // viewable.
        ASSERT_TRUE(host_.RunMainLoopUntil(
            [&] {
                const auto c = parent_.Children();
                return c.size() == 1 && c[0].viewable;
            },
            10s));
    }

    // Malformed text yields a discarded value instead of an exception, and a refused save records
    // a failure and yields null JSON.
    nlohmann::json State() const {
        const auto bytes = ClapTestHost::SaveState(plugin_, 1 << 20);
        EXPECT_TRUE(bytes.has_value());
        return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false) : nlohmann::json();
    }
    // False when the state has no editorWindow, also for null or discarded JSON; a missing width
    // or height counts as 0.
    static bool HasEditorSize(const nlohmann::json& state, int width, int height) {
        const auto it = state.find("editorWindow");
        return it != state.end() && it->value("width", 0) == width && it->value("height", 0) == height;
    }

    ClapTestHost host_;
    X11TestWindow parent_{1920, 1080};
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    static std::unique_ptr<TempFolder> home_;
};

std::unique_ptr<TempFolder> QuillvaneClapEditor::home_;

TEST_P(QuillvaneClapEditor, EditorTickCommitsTheSizeAndEachChangeReachesTheHost) {
    OpenEditor();
    // Lets dirty marks caused by opening arrive before the count is taken; a late one would
    // otherwise end the wait below without any resize.
    host_.RunMainLoop(200ms);
    const int before = host_.Record(plugin_).markDirty;

    ASSERT_TRUE(gui_->set_size(plugin_, 1000, 700));
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return host_.Record(plugin_).markDirty > before; }, 5s))
        << "the editor tick never committed the size";
    EXPECT_TRUE(HasEditorSize(State(), 1000, 700)) << State().dump();

    // A restore holds host calls until the host's loop has run once more; the next change
    // must still reach the host afterwards.
    const auto saved = ClapTestHost::SaveState(plugin_, 1 << 20);
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(ClapTestHost::LoadState(plugin_, *saved, 4096));
    // Read after the restore returns, so marks made during it don't count. The new size differs
    // from the restored 1000 x 700, which makes it a real change.
    const int afterRestore = host_.Record(plugin_).markDirty;
    ASSERT_TRUE(gui_->set_size(plugin_, 1100, 750));
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return host_.Record(plugin_).markDirty > afterRestore; }, 5s))
        << "the change after the restore never reached the host";
    EXPECT_TRUE(HasEditorSize(State(), 1100, 750)) << State().dump();
    // The restore told the host that the parameter values may have moved.
    const auto& rescans = host_.Record(plugin_).rescans;
    // The flags are a bit mask, so the values bit is tested on its own and may come with others.
    EXPECT_TRUE(std::any_of(rescans.begin(), rescans.end(),
                            [](uint32_t f) { return (f & CLAP_PARAM_RESCAN_VALUES) != 0; }));
    gui_->destroy(plugin_);
}

TEST_P(QuillvaneClapEditor, OpensEmbeddedAndClosesFiveTimesLeavingTheHostAlive) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        OpenEditor();
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
        const auto children = parent_.Children();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].width, static_cast<int>(w));
        EXPECT_EQ(children[0].height, static_cast<int>(h));
        ASSERT_TRUE(gui_->hide(plugin_));
        // Hiding must unmap the child yet keep it: at(0) throws if the window is already gone.
        ASSERT_TRUE(host_.RunMainLoopUntil([&] { return !parent_.Children().at(0).viewable; }, 5s));
        gui_->destroy(plugin_);
        // The next round's OpenEditor waits for exactly one child, so a leftover window would make
        // it time out.
        ASSERT_TRUE(host_.RunMainLoopUntil([&] { return parent_.Children().empty(); }, 5s));
    }
    // Still a working instance: it processes audio and saves its state.
    ASSERT_TRUE(plugin_->activate(plugin_, 48000.0, 1, 512));
    ASSERT_TRUE(plugin_->start_processing(plugin_));
    ClapStereoBlock block(512);
    ClapInputEvents in;
    ClapOutputEvents out(64);
    auto proc = block.Make(in.List(), out.List());
    EXPECT_NE(plugin_->process(plugin_, &proc), CLAP_PROCESS_ERROR);
    plugin_->stop_processing(plugin_);
    plugin_->deactivate(plugin_);
    EXPECT_TRUE(State().is_object());
}

const Mode kModes[] = {
    {"TimersAndFds", {true, true}},
    {"CallbackOnly", {false, false}},
};

INSTANTIATE_TEST_SUITE_P(HostModes, QuillvaneClapEditor, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
