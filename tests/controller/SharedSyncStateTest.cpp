/*
 * Checks the shared version document through which instances tell each other about writes. Touch
 * raises its version and names the changed domains, Load reads the version, and Poll sends the
 * page a message when the version has moved through another instance's write. Each test makes its
 * instances over one store and collects their page messages in vectors, passing times to Poll
 * instead of waiting.
 */
#include "controller/SharedSyncState.h"

#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using namespace std::chrono_literals;

class SharedSync : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.TryOpen(temp.path() / "db.sqlite", error)) << error;
    }
    std::unique_ptr<SharedSyncState> Make(std::vector<std::string>* sent, std::string instanceId = {}) {
        SharedSyncState::Environment env;
        // The return type is spelled out because a lambda would otherwise deduce a plain JsonStore
        // and try to copy the store.
        env.store = [this]() -> storage::JsonStore& { return store; };
        env.log = [](const std::string&) {};
        // The vector is held by pointer, so it must outlive the instance; the tests declare it
        // first.
        env.sendToUi = [sent](const std::string& m) { sent->push_back(m); };
        env.instanceId = [instanceId] { return instanceId; };
        return std::make_unique<SharedSyncState>(std::move(env));
    }
    json Document() { return store.GetJson(SharedSyncState::kItemType, SharedSyncState::kItemId).value_or(json()); }

    // Declared before the store, so the database is closed before the folder object is destroyed.
    test::TempFolder temp;
    storage::JsonStore store;
};

TEST_F(SharedSync, TouchesCountUpAndRecordOnlyNamedDomains) {
    std::vector<std::string> sent;
    auto a = Make(&sent);
    EXPECT_EQ(a->Load(), 0u);
    a->Touch({});
    EXPECT_TRUE(Document().is_null()) << "an empty list writes nothing";
    a->Touch({"", "blends"});
    EXPECT_EQ(Document()["version"], 1);
    EXPECT_EQ(Document()["domains"], json::array({"blends"}));
    EXPECT_FALSE(Document().contains("writerInstanceId"));
    auto named = Make(&sent, "inst-9");
    named->Touch({"appSettings"});
    EXPECT_EQ(Document()["version"], 2);
    EXPECT_EQ(Document()["writerInstanceId"], "inst-9");
    EXPECT_EQ(Document()["updatedAt"].get<std::string>().size(), 20u);
}

TEST_F(SharedSync, OtherInstancesWriteIsAnnouncedOnceOnlyWhenPageIsReady) {
    std::vector<std::string> sentA, sentB, sentC;
    auto a = Make(&sentA);
    auto b = Make(&sentB);
    auto c = Make(&sentC);
    a->Touch({"x"});
    const auto t0 = SharedSyncState::Clock::now();
    // Without this first poll at version 1, the later write would be the first version b sees and
    // would be recorded silently.
    for (auto* s : {a.get(), b.get(), c.get()}) s->Poll(true, t0); // first polls only record
    a->Touch({"presetLibrary", "resourceLibrary"});
    a->Poll(true, t0 + 2s);
    b->Poll(true, t0 + 1s);
    EXPECT_TRUE(sentB.empty()) << "polls run every 2 s";
    b->Poll(true, t0 + 2s);
    // c takes note of version 2 while its page is not ready, which is why its poll at 4 s stays
    // silent.
    c->Poll(false, t0 + 2s);
    b->Poll(true, t0 + 4s);
    EXPECT_TRUE(sentA.empty()) << "own write is not announced";
    ASSERT_EQ(sentB.size(), 1u);
    const json m = json::parse(sentB[0]);
    EXPECT_EQ(m["type"], "sharedSyncUpdated");
    EXPECT_EQ(m["version"], 2);
    EXPECT_EQ(m["domains"], json::array({"presetLibrary", "resourceLibrary"}));
    EXPECT_TRUE(m.contains("updatedAt"));
    c->Poll(true, t0 + 4s);
    EXPECT_TRUE(sentC.empty()) << "a version seen while not ready is not announced later";
}

// The version here is the text "7", not a number, so it loads as 0 and the next touch writes 1,
// not 8.
TEST_F(SharedSync, DocumentWithoutUnsignedVersionReadsAsZero) {
    std::vector<std::string> sent;
    auto a = Make(&sent);
    store.PutJson(SharedSyncState::kItemType, SharedSyncState::kItemId, json{{"version", "7"}});
    EXPECT_EQ(a->Load(), 0u);
    a->Touch({"x"});
    EXPECT_EQ(Document()["version"], 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
