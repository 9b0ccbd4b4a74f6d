/*
 * Tests the 16-bit WAV writer by itself, and then the controller messages that state an effect's
 * frequency response or export it as an impulse file. The fixture starts a controller with an
 * empty mixer, and its Ask helper makes one getEffectResponse round trip per call. The export
 * tests send exportEffectAsIr instead, follow the file path in the reply and check the written
 * samples against the stated magnitudes. They also look into the controller's resource library,
 * where a successful export leaves a record and a refused one must not.
 */
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "controller/services/EffectResponseRequests.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

TEST(WavEncoding, HeaderSamplesAndRefusals) {
    const std::vector<float> left = {0.0f, 1.5f, -0.5f, std::nanf("")}, right = {1.0f, -1.0f, 0.25f, 0.0f};
    const std::vector<const std::vector<float>*> both = {&left, &right};
    const std::vector<std::uint8_t> wav = EncodeWav16(both, 44100);
    // 44 header bytes, then 2 bytes for each of 2 channels and 4 frames: 60 in all. This is an
    // ASSERT because the readers below index the buffer without a bounds check.
    ASSERT_EQ(wav.size(), 44u + 2u * 2u * 4u);
    // Reads little-endian. The top byte is widened to unsigned first: a plain byte promotes to
    // int, and 128 or more shifted by 24 would reach the sign bit.
    const auto u32 = [&](std::size_t at) { return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | std::uint32_t(wav[at + 3]) << 24; };
    const auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8); };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 60 - 8 = 52, which is 36 + 16.
    EXPECT_EQ(u32(4), 36u + 16u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(24), 44100u);
    // Bytes per second: a frame is 2 channels of 2 bytes, so 44100 * 4 = 176400.
    EXPECT_EQ(u32(28), 44100u * 4u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    // Interleaved, clamped, x 32767 rounded half away from zero; NaN is -1.
    const std::int16_t want[] = {0, 32767, 32767, -32767, -16384, 8192, -32767, 0};
    // Even entries are the left channel, odd ones the right. Left 1.5 is clamped to 32767, left
    // -0.5 gives -16383.5 and so -16384, and right 0.25 gives 8191.75 and so 8192.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s16(44 + 2 * i), want[i]) << i;
    // The cabinet's own reader takes it back.
    ImpulseResponseData back;
    std::string error;
    ASSERT_TRUE(ParseWavBytes(wav, back, error)) << error;
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sampleRate, 44100.0);

    const std::vector<float> shorter = {0.1f}, empty;
    // Each list breaks one rule: channels of 4 and 1 samples, no channel at all, a channel without
    // samples, and a null channel. The nine channels below are each valid, so there only their
    // number can be refused.
    const std::vector<const std::vector<float>*> unequal = {&left, &shorter}, none = {}, hollow = {&empty},
                                                  missing = {&left, nullptr};
    std::vector<const std::vector<float>*> nine(9, &left);
    for (const std::vector<const std::vector<float>*>* refused :
         std::vector<const std::vector<const std::vector<float>*>*>{&unequal, &none, &hollow, &missing, &nine})
        EXPECT_TRUE(EncodeWav16(*refused, 48000).empty());
    // The same pair was encoded at 44100 above, so the zero rate alone causes this refusal.
    EXPECT_TRUE(EncodeWav16(both, 0).empty());
}

class EffectResponse : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }
    // Takes the request by value, so setting the type leaves the caller's object alone, and
    // returns a copy because the reply points into a local vector. Without a reply the result is
    // null; indexing a const null value by key throws, which fails the calling test.
    json Ask(json request) {
        request["type"] = "getEffectResponse";
        const std::vector<json> replies = Request(request);
        const json* reply = Find(replies, "effectResponse");
        return reply != nullptr ? *reply : json();
    }
};

TEST_F(EffectResponse, TheGridTakesOnlyWholePointCounts) {
    // Whole numbers are held to 2..1024, so 1 becomes 2 and 5000 becomes 1024, while 33 passes
    // unchanged. A float, even the integral 100.0, a string or a missing value gives the default
    // of 160.
    struct Case {
        json points;
        std::size_t want;
    } cases[] = {{1, 2}, {5000, 1024}, {100.0, 160}, {"100", 160}, {nullptr, 160}, {33, 33}};
    for (const Case& k : cases) {
        json request = {{"effectType", "cab_simple"}, {"requestId", "r1"}};
        // A null case means the key is left out of the request, not sent as null.
        if (!k.points.is_null()) request["points"] = k.points;
        const json reply = Ask(request);
        ASSERT_EQ(reply["frequencies"].size(), k.want) << k.points.dump();
        // The grid runs from 20 Hz to 20 kHz whatever the count; with 2 points it is just these
        // two ends.
        EXPECT_DOUBLE_EQ(reply["frequencies"].front().get<double>(), 20.0);
        EXPECT_NEAR(reply["frequencies"].back().get<double>(), 20000.0, 1e-9);
        EXPECT_EQ(reply["requestId"], "r1");
    }
}

TEST_F(EffectResponse, OnlyTypesWithAFixedResponseAnswerWithData) {
    const json cab = Ask({{"effectType", "cab_simple"}});
    EXPECT_EQ(cab["supported"], true);
    EXPECT_EQ(cab["effectType"], "cab_simple");
    EXPECT_FALSE(cab.contains("summary")) << "the cabinet reports no readouts";
    // The unknown parameter with a string value must not make the request fail.
    const json pickup = Ask({{"effectType", "pickup_match"}, {"params", {{"amount", 1.0}, {"target", 3}, {"bogus", "x"}}}});
    EXPECT_EQ(pickup["supported"], true);
    ASSERT_TRUE(pickup.contains("summary")) << pickup.dump();
    for (const auto& [name, value] : pickup["summary"].items()) EXPECT_TRUE(std::isfinite(value.get<double>())) << name;
    // An empty or unknown type gets the same well-formed refusal as a real effect without a fixed
    // response, not an error message.
    for (const char* type : {"reverb_room", "delay_digital", "amp_builtin", "", "no-such-effect"}) {
        const json reply = Ask({{"effectType", type}, {"requestId", 7}});
        EXPECT_EQ(reply["supported"], false) << type;
        EXPECT_EQ(reply["requestId"], "") << "a request id that is not a string is echoed empty";
        EXPECT_FALSE(reply.contains("frequencies") || reply.contains("magnitudesDb") || reply.contains("summary"));
    }
}

// The exported impulse sounds as the stated response says: its spectrum, taken with a plain
// DFT, matches the magnitudes at frequencies through the band.
TEST_F(EffectResponse, TheExportedImpulseCarriesTheStatedResponse) {
    const json params = {{"cabinet", 2}, {"micPosition", 0.7}};
    const json stated = Ask({{"effectType", "cab_simple"}, {"params", params}, {"points", 11}});
    ASSERT_EQ(stated["supported"], true);

    // Sends the same params as the request above; otherwise the file and the stated curve would
    // describe different cabinets.
    Send({{"type", "exportEffectAsIr"}, {"effectType", "cab_simple"}, {"params", params}, {"requestId", "e1"}});
    const std::vector<json> replies = TakeParsed(host);
    const json* imported = Find(replies, "resourceImported");
    ASSERT_NE(imported, nullptr) << (replies.empty() ? "" : replies.back().dump());
    EXPECT_EQ((*imported)["requestId"], "e1");
    EXPECT_EQ((*imported)["name"], "Simple Cabinet IR");
    ImpulseResponseData ir;
    ASSERT_TRUE(ReadWavFile((*imported)["filePath"].get<std::string>(), ir));
    EXPECT_EQ(ir.channels, 1) << "both sides alike: one channel";
    EXPECT_EQ(ir.sampleRate, 48000.0);
    ASSERT_EQ(ir.samples.size(), 8192u);
    double peak = 0.0;
    for (float v : ir.samples) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    const double scale = peak > 0.999 ? peak / 0.999 : 1.0; // undo the peak guard if it acted
    for (std::size_t i = 0; i < stated["frequencies"].size(); ++i) {
        const double f = stated["frequencies"][i].get<double>();
        // 8192 samples at 48 kHz hold about 10 periods of 60 Hz but only about 3.4 of 20 Hz.
        if (f < 60.0 || f > 12000.0) continue; // the 171 ms window and the fade blur the ends
        // The sum is taken at the exact stated frequency, so no FFT bin has to be matched. It is
        // not divided by the length, because the spectrum of an impulse response is the gain
        // itself: a single sample of 1.0 gives a sum of 1, or 0 dB.
        std::complex<double> sum;
        for (std::size_t n = 0; n < ir.samples.size(); ++n)
            sum += static_cast<double>(ir.samples[n]) * std::polar(1.0, -2.0 * std::numbers::pi * f * n / 48000.0);
        EXPECT_NEAR(20.0 * std::log10(std::abs(sum) * scale), stated["magnitudesDb"][i].get<double>(), 1.0) << f << " Hz";
    }

    // The record: a cabinet impulse tagged as exported; two more exports take new names.
    const auto record = c->Resources().Find("ir", (*imported)["id"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->category, "cab");
    EXPECT_EQ(record->description, "Exported from Simple Cabinet");
    EXPECT_EQ(record->tags, std::vector<std::string>{"exported"});
    // The first export took the plain name, so numbering starts at 2. These requests also show
    // that params and requestId may be left out.
    for (const char* want : {"Simple Cabinet IR 2", "Simple Cabinet IR 3"}) {
        Send({{"type", "exportEffectAsIr"}, {"effectType", "cab_simple"}});
        const std::vector<json> more = TakeParsed(host);
        const json* next = Find(more, "resourceImported");
        ASSERT_NE(next, nullptr);
        EXPECT_EQ((*next)["name"], want);
    }
}

TEST_F(EffectResponse, AnEffectWithoutAFixedResponseIsNotExported) {
    // Counted before the request, so that a record left behind by the refused export would show.
    const std::size_t before = c->Resources().ListAll().size();
    Send({{"type", "exportEffectAsIr"}, {"effectType", "reverb_room"}, {"requestId", "e2"}});
    const std::vector<json> replies = TakeParsed(host);
    const json* failed = Find(replies, "resourceImportFailed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ((*failed)["detail"], "This effect has no fixed response to capture as an IR");
    EXPECT_EQ((*failed)["requestId"], "e2");
    EXPECT_EQ(c->Resources().ListAll().size(), before);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
