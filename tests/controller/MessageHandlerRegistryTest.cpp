/*
 * Checks the table that maps a message's type to its handler: Register refuses a taken name, an
 * empty name or an empty handler, and TryDispatch returns whether a handler was found and run.
 */
#include "controller/MessageHandlerRegistry.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(MessageHandlerRegistry, FirstRegistrationWinsAndEmptyOnesAreRefused) {
    MessageHandlerRegistry registry;
    int first = 0;
    int second = 0;
    EXPECT_TRUE(registry.Register("tuner", [&](const nlohmann::json&) { ++first; }));
    EXPECT_FALSE(registry.Register("tuner", [&](const nlohmann::json&) { ++second; }));
    EXPECT_FALSE(registry.Register("", [&](const nlohmann::json&) { ++second; }));
    EXPECT_FALSE(registry.Register("gateLearn", MessageHandlerRegistry::Handler{}));
    EXPECT_EQ(registry.Size(), 1u);

    EXPECT_TRUE(registry.TryDispatch("tuner", nlohmann::json::object()));
    EXPECT_EQ(first, 1);
    // Both refused handlers that count up `second` must stay uncalled, so zero covers the
    // duplicate name and the empty one.
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(registry.TryDispatch("gateLearn", nlohmann::json::object()));
    EXPECT_FALSE(registry.TryDispatch("Tuner", nlohmann::json::object())) << "matching is case-sensitive";
}

TEST(MessageHandlerRegistry, HandlerGetsWholeMessageAndItsExceptionsPass) {
    MessageHandlerRegistry registry;
    nlohmann::json seen;
    registry.Register("measurePresetLevel", [&](const nlohmann::json& m) { seen = m; });
    registry.Register("boom", [](const nlohmann::json&) { throw std::runtime_error("bad"); });
    const auto message = nlohmann::json::parse(R"({"type":"measurePresetLevel","requestId":"r1","x":[1,2]})");
    ASSERT_TRUE(registry.TryDispatch("measurePresetLevel", message));
    EXPECT_EQ(seen, message);
    // A throwing handler is not turned into a false result: the exception reaches whoever called
    // TryDispatch, who has to catch it.
    EXPECT_THROW(registry.TryDispatch("boom", message), std::runtime_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
