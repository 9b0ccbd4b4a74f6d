// "getSharedSyncState" as pages ask it: once per version, again for a page that was
// closed and opened, and again when another instance wrote.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

class SharedSyncRequests : public ControllerFixtureBase {};

// The steps run on one controller and build on each other: the second gets no reply because the
// first was already answered for that version, and uiReady in the third makes the same version
// count as new again.
TEST_F(SharedSyncRequests, AReopenedPageIsAnsweredForTheSameVersion) {
    FakePluginHost host, otherHost;
    auto c = MakeController(host);
    auto other = MakeController(otherHost);
    // The write has to come from another instance and leave a version above 0, so that there is
    // something to answer about.
    other->TouchSharedSyncState({"presetLibrary"});
    ASSERT_NE(c->LoadSharedSyncState(), 0u);
    // Taking the messages empties the host's queue, so this can be asked once per step; a second
    // call would see nothing.
    const auto answered = [&] {
        const std::vector<std::string> types = TypesOf(host.TakeSent());
        return std::find(types.begin(), types.end(), "sharedSyncState") != types.end();
    };
    struct Step {
        const char* name;
        std::vector<const char*> messages;
        bool answered;
    } const steps[] = {
        {"FirstRequest", {R"({"type":"uiReady"})", R"({"type":"getSharedSyncState"})"}, true},
        {"SameVersionAgain", {R"({"type":"getSharedSyncState"})"}, false},
        {"PageReopened", {R"({"type":"uiReady"})", R"({"type":"getSharedSyncState"})"}, true},
        {"ReopenedPageAsksTwice", {R"({"type":"getSharedSyncState"})"}, false},
    };
    for (const Step& step : steps) {
        host.TakeSent();
        for (const char* m : step.messages) c->HandleUIMessage(m);
        EXPECT_EQ(answered(), step.answered) << step.name;
    }
    other->TouchSharedSyncState({"appSettings"});
    c->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    EXPECT_TRUE(answered()) << "another instance wrote";
}

// A page told that another instance wrote gets every library view again, in this order.
TEST_F(SharedSyncRequests, TheReplyResendsEveryLibraryViewInOrder) {
    FakePluginHost host, otherHost;
    auto c = MakeController(host);
    auto other = MakeController(otherHost);
    other->TouchSharedSyncState({"presetLibrary"});
    ASSERT_NE(c->LoadSharedSyncState(), 0u);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    // Drops what uiReady itself sent, so the messages examined below come from the sync request.
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    std::vector<std::string> types = TypesOf(host.TakeSent());
    const auto reply = std::find(types.begin(), types.end(), "sharedSyncState");
    // Must stop the test here, because reply + 1 is undefined when nothing was found.
    ASSERT_NE(reply, types.end());
    const std::vector<std::string> after(reply + 1, types.end());
    // The whole remainder is compared, so an extra, absent or reordered message fails.
    EXPECT_EQ(after, (std::vector<std::string>{"theme", "presetList", "presetFolders", "presetFavorites", "presetRatings",
                                               "setlists", "automation", "compositeLibrary", "compositePresetList",
                                               "riffLibraryState"}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
