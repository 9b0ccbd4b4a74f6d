// An embedding component that ends while a message it posted about its foreign window is
// still queued: the message runs first, the component is deleted after it, and the foreign
// window is given back to the screen's root at once. A foreign window of another X
// connection stands for the web view program's.

#include "plugin/editor/RetiredEmbed.h"
#include "tests/editor/EditorTestSupport.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using tonewell::RetiredEmbedsWaiting;
using tonewell::RetireEmbed;
using tonewell::test::Pump;
using tonewell::test::PumpUntil;

::Window ParentOf(::Display* display, ::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return parent;
}

TEST(RetiredEmbed, AResizeMessageQueuedBeforeTheEndRunsBeforeTheComponentIsDeleted) {
    tonewell::test::EnsureJuceGui();
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const ::Window root = DefaultRootWindow(other);
    const ::Window client = XCreateSimpleWindow(other, root, 0, 0, 200, 100, 0, 0, 0);
    XSync(other, False);

    juce::Component window;
    window.setBounds(0, 0, 400, 300);
    window.addToDesktop(0);
    window.setVisible(true);
    auto embed = std::make_unique<juce::XEmbedComponent>(client, true, false);
    window.addAndMakeVisible(*embed);
    embed->setBounds(window.getLocalBounds());
    Pump(300ms);
    ASSERT_NE(ParentOf(other, client), root) << "the foreign window was never embedded";

    for (int round = 0; round < 3; ++round) {
        // The foreign program resizes its window; the component hears of it from the X
        // server and posts itself a message, which waits behind this dispatch.
        XResizeWindow(other, client, 320 + 10 * round, 240);
        XSync(other, False);
        std::this_thread::sleep_for(100ms);
        juce::dispatchNextMessageOnSystemQueue(true);
        Pump(50ms);
    }
    XResizeWindow(other, client, 360, 260);
    XSync(other, False);
    std::this_thread::sleep_for(100ms);
    juce::dispatchNextMessageOnSystemQueue(true);

    RetireEmbed(std::move(embed));
    EXPECT_EQ(window.getNumChildComponents(), 0);
    EXPECT_EQ(RetiredEmbedsWaiting(), 1);
    EXPECT_EQ(ParentOf(other, client), root) << "the foreign window was not given back at once";
    // The queued message runs on a live component (a freed one is what the address checker
    // of the sanitised build reports); the component goes after it.
    EXPECT_TRUE(PumpUntil([] { return RetiredEmbedsWaiting() == 0; }, 5s));
    Pump(200ms);

    XDestroyWindow(other, client);
    XCloseDisplay(other);
}

TEST(RetiredEmbed, EachRetiredComponentWaitsForItsOwnMessagesOnly) {
    tonewell::test::EnsureJuceGui();
    RetireEmbed(nullptr);
    EXPECT_EQ(RetiredEmbedsWaiting(), 0);
    auto first = std::make_unique<juce::XEmbedComponent>(true, false);
    auto second = std::make_unique<juce::XEmbedComponent>(true, false);
    RetireEmbed(std::move(first));
    RetireEmbed(std::move(second));
    EXPECT_EQ(RetiredEmbedsWaiting(), 2);
    EXPECT_TRUE(PumpUntil([] { return RetiredEmbedsWaiting() == 0; }, 5s));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
