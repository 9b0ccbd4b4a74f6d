#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "controller/services/EffectResponseRequests.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {

using nlohmann::json;

class SimpleCabMatch : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }
    // A library impulse of these channels, by the page's local save; its id.
    std::string Store(const std::string& name, const std::vector<std::vector<float>>& channels) {
        std::vector<const std::vector<float>*> pointers;
        for (const auto& ch : channels) pointers.push_back(&ch);
        const std::vector<std::uint8_t> wav = EncodeWav16(pointers, 48000);
        const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"},
                                                   {"name", name}, {"fileName", name + ".wav"}, {"category", "cab"},
                                                   {"data", Base64Encode(ByteView(wav.data(), wav.size()))}});
        const json* imported = Find(replies, "resourceImported");
        return imported != nullptr ? (*imported)["id"].get<std::string>() : std::string();
    }
    json Match(const json& request) {
        json m = request;
        m["type"] = "matchSimpleCabToIr";
        const std::vector<json> replies = Request(m);
        const json* reply = Find(replies, "simpleCabIrMatch");
        return reply != nullptr ? *reply : json();
    }
};

// The cabinet's own impulse is matched by the cabinet and microphone it came from, at any
// level, and by a curve that follows it.
TEST_F(SimpleCabMatch, ACabinetsOwnImpulseIsFoundAgain) {
    const std::map<std::string, double> source = {{"cabinet", 3}, {"micType", 1}, {"size", 0.75}, {"bass", 0.25},
                                                  {"mids", 0.5}, {"presence", 0.75}, {"brightness", 0.25},
                                                  {"micPosition", 0.5}};
    const RenderedImpulse ir = RenderEffectImpulse("cab_simple", source, 8192);
    ASSERT_TRUE(ir.rendered);
    std::vector<float> quiet = ir.channels[0], loud = ir.channels[0];
    float peak = 0.0f;
    for (float v : loud) peak = std::max(peak, std::fabs(v));
    for (float& v : quiet) v *= 0.25f / peak;
    for (float& v : loud) v *= 0.99f / peak;

    const json a = Match({{"requestId", "m1"}, {"resourceId", Store("quiet", {quiet})}});
    const json b = Match({{"requestId", "m2"}, {"resourceId", Store("loud", {loud})}});
    for (const json* r : {&a, &b}) {
        ASSERT_FALSE(r->contains("error")) << r->dump();
        EXPECT_EQ((*r)["params"]["cabinet"], 3.0);
        EXPECT_EQ((*r)["params"]["micType"], 1.0);
        EXPECT_LT((*r)["rmsErrorDb"].get<double>(), 1.0);
    }
    EXPECT_EQ(a["params"], b["params"]) << "a level offset costs nothing";
    EXPECT_EQ(a["requestId"], "m1");

    // The fitted cabinet's response has the source's shape within a dB or so.
    const std::vector<double> grid = MakeLogFrequencyGrid(24);
    std::map<std::string, double> fitted;
    for (const auto& [key, value] : a["params"].items()) fitted[key] = value.get<double>();
    std::vector<double> want(grid.size()), got(grid.size());
    ASSERT_TRUE(CreateConfiguredEffect("cab_simple", source)->GetFrequencyResponseDb(grid, want));
    ASSERT_TRUE(CreateConfiguredEffect("cab_simple", fitted)->GetFrequencyResponseDb(grid, got));
    double offset = 0.0;
    int counted = 0;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i] >= 80.0 && grid[i] <= 7000.0) offset += got[i] - want[i], ++counted;
    offset /= counted;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i] >= 80.0 && grid[i] <= 7000.0) {
            EXPECT_NEAR(got[i] - want[i], offset, 1.5) << grid[i] << " Hz";
        }

    // What is reported: never the level settings, the fixed ones at their starting values.
    for (const char* absent : {"speakerDrive", "outputGain", "autoLevel"}) EXPECT_FALSE(a["params"].contains(absent));
    const std::pair<const char*, double> fixed[] = {{"micDistance", 0},   {"mic2Blend", 0},    {"mic2Type", 1},
                                                    {"mic2Position", 0.5}, {"mic2Distance", 0}, {"mic2Polarity", 0},
                                                    {"spread", 0},        {"mix", 1}};
    for (const auto& [key, value] : fixed) EXPECT_EQ(a["params"][key], value) << key;
    EXPECT_EQ(a["params"].size(), 16u);
}

TEST_F(SimpleCabMatch, RefusalsNameTheReason) {
    const json none = Match({{"requestId", "r"}});
    EXPECT_EQ(none, (json{{"type", "simpleCabIrMatch"}, {"requestId", "r"}, {"error", "No IR chosen"}}));
    const json unknown = Match({{"resourceId", "no-such-ir"}});
    EXPECT_EQ(unknown["error"], "The IR's file is missing");
    EXPECT_EQ(unknown["resourceId"], "no-such-ir");
    EXPECT_EQ(unknown["requestId"], "");
}

} // namespace
} // namespace tonewell::test
