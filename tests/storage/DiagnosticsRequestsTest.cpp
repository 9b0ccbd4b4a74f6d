#include "storage/DiagnosticsRequests.h"
#include "storage/SecretRedaction.h"

#include "tests/storage/StorageTestSupport.h"

#include <regex>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadText;
using test::TempFolder;

TEST(SecretRedaction, KeysAreMatchedBySubstringCaseInsensitively) {
    const std::pair<const char*, bool> cases[] = {
        {"accessToken", true}, {"tokenizerMode", true}, {"Authorization", true}, {"X-API_KEY", true},
        {"sessionId", true},   {"session-id", true},    {"userPassword", true},  {"cookieJar", true},
        {"credentials", true}, {"clientSecret", true},  {"apikey", true},        {"user", false},
        {"session", false},    {"tok", false},          {"", false}};
    for (const auto& [key, secret] : cases) EXPECT_EQ(IsSecretLikeKey(key), secret) << key;
}

TEST(SecretRedaction, ValuesThatCarryACredentialAreRecognised) {
    const std::pair<const char*, bool> cases[] = {
        {"Bearer abc.def", true},
        {"basic dXNlcjpwYXNz", true},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
        {"https://x.example/cb?access_token=abc123&x=1", true},
        {"password=hunter2", true},
        {"api_key: 42", true},
        {"ghp_0123456789abcdefghijABCDEFGHIJ", true},
        {"token", false},
        {"the token expired", false},
        {"password=", false},
        {"Bearer", false},
        {"eyJ-not-a-jwt", false},
        {"/home/u/secrets/file.json", false},
        {"Clean Lead", false}};
    for (const auto& [text, secret] : cases) EXPECT_EQ(IsSecretLikeValue(text), secret) << text;
}

TEST(SecretRedaction, WalksObjectsAndArraysReplacingWholeValues) {
    json doc = json::parse(R"({
        "accessToken": "t-1", "user": "ann",
        "list": [{"password": "p", "name": "n"}, "token", "Bearer zzz"],
        "Authorization": {"scheme": "x", "deep": [1, 2]},
        "nested": {"cookie": 5, "plain": {"v": "password=xyz"}},
        "n": 3
    })");
    RedactSecrets(doc, {});
    const json expected = json::parse(R"({
        "accessToken": "<redacted>", "user": "ann",
        "list": [{"password": "<redacted>", "name": "n"}, "token", "<redacted>"],
        "Authorization": "<redacted>",
        "nested": {"cookie": "<redacted>", "plain": {"v": "<redacted>"}},
        "n": 3
    })");
    EXPECT_EQ(doc, expected);
    json whole = {{"a", 1}};
    RedactSecrets(whole, "secretStuff");
    EXPECT_EQ(whole, json("<redacted>"));
}

struct WatchCase {
    const char* name;
    const char* request;
    std::optional<WatchTarget> expected;
};

TEST(WatchTargets, ResolveOnlyKnownScopesWithANode) {
    const WatchCase cases[] = {
        {"preset default", R"({"scope":"preset","nodeId":"n1"})", WatchTarget{"preset", "active", "n1"}},
        {"preset explicit", R"({"scope":"preset","nodeId":"n1","presetId":"p9"})", WatchTarget{"preset", "p9", "n1"}},
        {"preset empty id", R"({"scope":"preset","nodeId":"n1","presetId":""})", WatchTarget{"preset", "active", "n1"}},
        {"pre ignores preset", R"({"scope":"pre","nodeId":"n2","presetId":"p9"})", WatchTarget{"pre", "", "n2"}},
        {"post", R"({"scope":"post","nodeId":"n3"})", WatchTarget{"post", "", "n3"}},
        {"capital P", R"({"scope":"Preset","nodeId":"n1"})", std::nullopt},
        {"empty node", R"({"scope":"pre","nodeId":""})", std::nullopt},
        {"no members", R"({})", std::nullopt},
    };
    for (const WatchCase& c : cases) {
        auto got = ResolveWatchTarget(json::parse(c.request), "active");
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->scope, c.expected->scope) << c.name;
            EXPECT_EQ(got->presetId, c.expected->presetId) << c.name;
            EXPECT_EQ(got->nodeId, c.expected->nodeId) << c.name;
        }
    }
    EXPECT_THROW(ResolveWatchTarget(json::parse(R"({"scope":1,"nodeId":"n"})"), ""), json::type_error);
}

class FakeTelemetry : public DiagnosticsTelemetry {
public:
    std::vector<std::string> calls;
    bool enabled = true;
    void RequestSignalDiagnostics() override { calls.push_back("diagnostics"); }
    void RequestPerformanceStats() override { calls.push_back("performance"); }
    void MarkProbeListChanged() override { calls.push_back("probes"); }
    bool IsDiagnosticsEnabled() const override { return enabled; }
    void SetSpectrumWatch(const std::string& s, const std::string& p, const std::string& n) override {
        calls.push_back("spectrum " + s + "/" + p + "/" + n);
    }
    void ClearSpectrumWatch() override { calls.push_back("spectrum clear"); }
    void SetLoudnessWatch(const std::string& s, const std::string& p, const std::string& n) override {
        calls.push_back("loudness " + s + "/" + p + "/" + n);
    }
    void ClearLoudnessWatch() override { calls.push_back("loudness clear"); }
    void WatchOutputLoudness() override { calls.push_back("output"); }
    void ClearOutputLoudnessWatch() override { calls.push_back("output clear"); }
};

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsRequestHandler Make() {
        DiagnosticsRequestHandler::Dependencies deps;
        deps.dataRoot = temp.path() / "v1";
        deps.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        deps.sessionState = [this] { return state; };
        deps.serializeState = [this] { return hostState; };
        deps.telemetry = &telemetry;
        deps.setAnalyzerTaps = [this](bool on) { taps.push_back(on); };
        return DiagnosticsRequestHandler(std::move(deps));
    }
    fs::path SnapshotPath() const { return temp.path() / "v1" / "logs" / "debug-state.json"; }

    TempFolder temp;
    std::vector<json> sent;
    std::vector<bool> taps;
    DebugSessionState state{"p1", "scene-2", false, true, {"p1", "p2"}, true, "graph: none"};
    std::string hostState = R"({"settings":{"cloud.apiKey":"k","volume":1}})";
    FakeTelemetry telemetry;
};

TEST_F(DiagnosticsTest, BackendOnlyCaptureBeforeThePageIsReady) {
    auto handler = Make();
    handler.CaptureDebugSnapshot(json::object());
    ASSERT_EQ(sent.size(), 1u);
    const std::string path = SnapshotPath().generic_string();
    EXPECT_EQ(sent[0], (json{{"type", "debugSnapshotWritten"}, {"path", path}, {"source", "manual:backend-only"}, {"ok", true}}));
    const json doc = json::parse(ReadText(SnapshotPath()));
    EXPECT_EQ(doc["type"], "debugSnapshot");
    EXPECT_EQ(doc["source"], "manual:backend-only");
    EXPECT_FALSE(doc.contains("ui"));
    EXPECT_TRUE(std::regex_match(doc["capturedAt"].get<std::string>(),
                                 std::regex("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$")));
    EXPECT_EQ(doc["paths"], (json{{"sessionLog", (temp.path() / "v1" / "logs" / "session-log.txt").generic_string()},
                                  {"snapshot", path}}));
    EXPECT_EQ(doc["session"], json::parse(R"({"activePresetId":"p1","activeSceneId":"scene-2","uiReady":false,
                                             "pendingStateBroadcast":true,"activePresetIds":["p1","p2"]})"));
    EXPECT_EQ(doc["backend"], json::parse(R"({"settings":{"cloud.apiKey":"<redacted>","volume":1}})"));
    EXPECT_EQ(doc["activePresetSummary"], "graph: none");
    EXPECT_EQ(ReadText(SnapshotPath()).substr(0, 4), "{\n  "); // two-space indentation
}

TEST_F(DiagnosticsTest, AReadyPageIsAskedForItsPartWhichIsRedacted) {
    state.uiReady = true;
    state.presetLoaded = false;
    auto handler = Make();
    handler.CaptureDebugSnapshot(json{{"source", "hotkey"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"type", "captureDebugSnapshot"}, {"source", "hotkey"}}));
    EXPECT_FALSE(fs::exists(SnapshotPath()));

    handler.WriteDebugSnapshot(json::parse(R"({"snapshot":{"accessToken":"x","user":"u",
                                               "list":[{"password":"p"},"token"]}})"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["source"], "ui-auto");
    const json doc = json::parse(ReadText(SnapshotPath()));
    EXPECT_EQ(doc["ui"], json::parse(R"({"accessToken":"<redacted>","user":"u","list":[{"password":"<redacted>"},"token"]})"));
    EXPECT_FALSE(doc.contains("activePresetSummary"));
}

TEST_F(DiagnosticsTest, AFailedWriteIsReportedInTheReply) {
    test::WriteText(temp.path() / "v1" / "logs", "a file where the folder should be");
    auto handler = Make();
    handler.WriteDebugSnapshot(json{{"source", "s"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "debugSnapshotWritten");
    EXPECT_EQ(sent[0]["ok"], false);
    EXPECT_EQ(sent[0]["error"].get<std::string>().rfind("The debug snapshot could not be written: ", 0), 0u);
}

TEST_F(DiagnosticsTest, AnUnparseableHostStateWritesNothingAndThrowsForTheDispatcher) {
    hostState = "{broken";
    auto handler = Make();
    EXPECT_THROW(handler.WriteDebugSnapshot(json::object()), json::parse_error);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(fs::exists(SnapshotPath()));
    EXPECT_THROW(handler.WriteDebugSnapshot(json{{"source", 5}}), json::type_error);
}

TEST_F(DiagnosticsTest, WatchAndTelemetryRequestsReachTheService) {
    auto handler = Make();
    handler.HandleSetSpectrumWatchRequest(json::parse(R"({"scope":"preset","nodeId":"n"})"));
    handler.HandleSetSpectrumWatchRequest(json::parse(R"({"scope":"Preset","nodeId":"n"})"));
    handler.HandleSetLoudnessWatchRequest(json::parse(R"({"slot":1,"scope":"output"})"));
    handler.HandleSetLoudnessWatchRequest(json::parse(R"({"slot":1,"scope":"pre","nodeId":"n"})"));
    handler.HandleSetLoudnessWatchRequest(json::parse(R"({"slot":1.0,"scope":"pre","nodeId":"n"})"));
    handler.HandleSetLoudnessWatchRequest(json::parse(R"({"slot":2,"scope":"post","nodeId":""})"));
    handler.SendSignalDiagnostics(json::object());
    handler.SendPerformanceStats(json::object());
    telemetry.enabled = false;
    handler.HandleSetSignalDiagnosticsEnabledRequest(json::object());
    const std::vector<std::string> expected = {
        "spectrum preset/p1/n", "spectrum clear", "output", "output clear", "loudness pre//n", "loudness clear",
        "probes", "diagnostics", "performance", "probes"};
    EXPECT_EQ(telemetry.calls, expected);
    EXPECT_EQ(taps, std::vector<bool>{false});
}

TEST(DebugStatePath, LiesInTheLogsFolderOfTheDataRoot) {
    EXPECT_EQ(DebugStatePath("/d/v1"), fs::path("/d/v1/logs/debug-state.json"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
