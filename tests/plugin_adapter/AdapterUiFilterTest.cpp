// The UI filter: which page messages the adapter keeps for itself and which reach the
// controller, and the events native code injects through it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/PlannedUiMessages.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Feeds JSON texts to an adapter's UI filter and checks where each one ends: at the URL opener, at
// the window chrome handler, at a handler in the controller's registry, or nowhere. SetUp swaps
// the opener for a recorder and registers recording handlers, so a test acts on the adapter and
// then reads `opened` and `reached`. Events sent from native code are checked through the same two
// lists. The last two tests look elsewhere: one scans the page's scripts for message types, the
// other asks a fresh controller for its visibility.
class AdapterUiFilter : public AdapterFixture {
protected:
    void SetUp() override
    {
        adapter = MakeAdapter();
        adapter->setUrlOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        // Records what reaches the controller's dispatcher, by type.
        for (const char* type : {"openurl", "openUrlx", "setwindowchrome", "probe", "uiEvent"})
            adapter->getController().Registry().Register(type, [this](const nlohmann::json& m) {
                // Only types registered in this loop leave an entry, so a new case expected to
                // reach the controller needs its type in the list. dump() writes no spaces and
                // sorts the keys, which lets a test compare whole strings.
                reached.push_back(m.dump());
            });
    }
    // The recorders write into this fixture's vectors, which are declared after the adapter and so
    // would be destroyed before it; resetting here ends the adapter while they still exist.
    void TearDown() override { adapter.reset(); }

    std::unique_ptr<PluginProcessorAdapter> adapter;
    std::vector<std::string> opened;
    std::vector<std::string> reached;
};

TEST_F(AdapterUiFilter, MessagesAreKeptOrPassedAsTheTableSays)
{
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> opened;
        // False also covers refused openUrl messages: the filter drops those instead of passing
        // them on.
        bool reachesController;
    } const cases[] = {
        {"HttpsOpens", R"({"type":"openUrl","url":"https://example.com/a?b=1"})", {"https://example.com/a?b=1"}, false},
        {"HttpOpens", R"({"type":"openUrl","url":"http://example.com"})", {"http://example.com"}, false},
        {"UpperCaseSchemeIgnored", R"({"type":"openUrl","url":"HTTPS://example.com"})", {}, false},
        {"FileSchemeIgnored", R"({"type":"openUrl","url":"file:///etc/passwd"})", {}, false},
        {"RelativeIgnored", R"({"type":"openUrl","url":"/help"})", {}, false},
        {"MissingUrlIgnored", R"({"type":"openUrl"})", {}, false},
        {"ChromeWithoutHandlerSwallowed", R"({"type":"setWindowChrome","background":"#000"})", {}, false},
        {"TypeCaseDiffers", R"({"type":"openurl","url":"https://example.com"})", {}, true},
        {"TypeLonger", R"({"type":"openUrlx","url":"https://example.com"})", {}, true},
        {"ChromeCaseDiffers", R"({"type":"setwindowchrome"})", {}, true},
        {"OtherType", R"({"type":"probe","value":3})", {}, true},
    };
    // One adapter serves all cases, so both lists are emptied before each.
    for (const auto& c : cases) {
        opened.clear();
        reached.clear();
        adapter->filterUiMessage(c.text);
        EXPECT_EQ(opened, c.opened) << c.name;
        EXPECT_EQ(reached.size(), c.reachesController ? 1u : 0u) << c.name;
        if (c.reachesController && !reached.empty()) {
            // Both sides are parsed, so key order and spacing do not count.
            EXPECT_EQ(nlohmann::json::parse(reached[0]), nlohmann::json::parse(c.text)) << c.name;
        }
    }
}

TEST_F(AdapterUiFilter, TextThatIsNoObjectGoesToTheControllerUnopened)
{
    // The second text lacks only its closing brace: a URL that would otherwise open must not be
    // taken from an incomplete object.
    for (const char* text : {R"(["openUrl","https://example.com"])", R"({"type":"openUrl","url":"https://x.org")",
                             "not json", ""}) {
        adapter->filterUiMessage(text);
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(AdapterUiFilter, WindowChromeGoesToTheInstalledHandlerAsTheParsedObject)
{
    std::vector<juce::var> chrome;
    adapter->setWindowChromeHandler([&](const juce::var& message) { chrome.push_back(message); });
    adapter->filterUiMessage(R"({"type":"setWindowChrome","titleBar":"#112233","text":"#ffffff"})");
    ASSERT_EQ(chrome.size(), 1u);
    EXPECT_EQ(chrome[0].getProperty("titleBar", {}).toString(), "#112233");
    EXPECT_EQ(chrome[0].getProperty("type", {}).toString(), "setWindowChrome");
    EXPECT_TRUE(reached.empty());

    // An empty function uninstalls the handler; the next message is then swallowed, so the count
    // stays at 1.
    adapter->setWindowChromeHandler({});
    adapter->filterUiMessage(R"({"type":"setWindowChrome"})");
    EXPECT_EQ(chrome.size(), 1u);
    EXPECT_TRUE(reached.empty());
}

TEST_F(AdapterUiFilter, DispatchedEventsAreCompactObjectsWithTheirType)
{
    struct Case {
        const char* name;
        // A braced list of pairs that each start with a string becomes a JSON object, hence the
        // explicit array() for the array case.
        nlohmann::json payload;
        nlohmann::json expected;
    } const cases[] = {
        {"ObjectKeepsMembers", {{"visible", true}, {"b", 1}}, {{"b", 1}, {"type", "uiEvent"}, {"visible", true}}},
        {"ArrayBecomesEmpty", nlohmann::json::array({1, 2}), {{"type", "uiEvent"}}},
        {"NumberBecomesEmpty", 5, {{"type", "uiEvent"}}},
        {"TypeIsOverwritten", {{"type", "other"}}, {{"type", "uiEvent"}}},
    };
    for (const auto& c : cases) {
        reached.clear();
        adapter->dispatchUiEvent("uiEvent", c.payload);
        ASSERT_EQ(reached.size(), 1u) << c.name;
        // Compared as text to pin the compact form; the first case must arrive as
        // {"b":1,"type":"uiEvent","visible":true}.
        EXPECT_EQ(reached[0], c.expected.dump()) << c.name;
    }
}

TEST_F(AdapterUiFilter, DispatchedOpenUrlIsHandledByTheFilterItself)
{
    adapter->dispatchUiEvent("openUrl", {{"url", "https://example.com/x"}});
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x"}));
}

// 200 kB of "[" once overflowed the message thread's stack in the filter's recursive parse.
TEST_F(AdapterUiFilter, HostileNestingIsRefusedAndTheFilterKeepsServing)
{
    adapter->filterUiMessage(juce::String(std::string(100000, '[')));
    adapter->filterUiMessage(juce::String(std::string(100000, '{')));
    adapter->filterUiMessage(R"({"type":"openUrl","url":"https://example.com/after"})");
    // The exact list shows both that the nested texts opened nothing and that the filter still
    // works after them.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/after"}));
}

// Every type the page sends must be answered by a registered handler or be listed as not
// built yet; a type that is neither would be dropped without a trace of intent.
TEST_F(AdapterUiFilter, EveryTypeThePageSendsIsRegisteredOrPlanned)
{
    // Finds literal types that come first in the object: send({ type: 'probe' }) yields probe,
    // while a type held in a variable is not seen.
    const std::regex sent(R"(send(?:MixerChange)?\(\s*\{\s*type:\s*['"]([A-Za-z0-9]+)['"])");
    std::set<std::string> types;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(QUILLVANE_UI_SOURCE_DIR "/js")) {
        if (entry.path().extension() != ".js")
            continue;
        std::ifstream in(entry.path());
        // Read whole, since a call may break across lines; the match iterators also point into
        // this string, so it must outlive the loop.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), sent); it != std::sregex_iterator(); ++it)
            types.insert((*it)[1].str());
    }
    // Without this floor, a moved folder or a changed call style would leave the set empty and the
    // loop below would pass unchecked.
    ASSERT_GE(types.size(), 5u) << "the page's send calls were not found";
    for (const std::string& type : types)
        EXPECT_TRUE(adapter->getController().Registry().Contains(type) || FindPlannedUiMessageArea(type) != nullptr)
            << "the page sends \"" << type << "\", which is neither registered nor planned";
}

TEST_F(AdapterUiFilter, ConstructionLeavesTheControllerInTheHiddenUiState)
{
    EXPECT_FALSE(adapter->getController().IsUiVisible());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
