/*
 * Writes decaying noise bursts to 16-bit WAV files, asks the controller over its JSON messages how
 * two of them line up, and checks the offset, polarity, match and gain it replies with. File saves
 * samples under the test's root and returns the reference a request carries as irA or irB; Analyse
 * sends the request and picks out the reply. The expected numbers follow from the lead, sign and
 * rate each burst was built with.
 */
#include <cmath>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceTestFiles.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// A decaying noise burst, 150 ms at `rate`, its first sound `leadMs` in.
std::vector<float> Burst(double leadMs, double rate = 48000.0, float sign = 1.0f) {
    const std::vector<std::int16_t> noise = DecaySamples(0.05, 0.15, static_cast<std::uint32_t>(rate));
    // The lead is rounded to whole samples: 1 ms at 48000 Hz is 48 zeros, 10 ms at 44100 Hz is
    // 441.
    std::vector<float> x(static_cast<std::size_t>(std::lround(leadMs * rate / 1000.0)), 0.0f);
    for (std::int16_t v : noise) x.push_back(sign * static_cast<float>(v) / 32768.0f);
    return x;
}

class IrAlignment : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }
    json File(const std::string& name, const std::vector<std::vector<float>>& channels, int rate = 48000) {
        std::vector<const std::vector<float>*> pointers;
        for (const auto& c : channels) pointers.push_back(&c);
        const std::vector<std::uint8_t> wav = EncodeWav16(pointers, rate);
        const std::filesystem::path path = Root() / name;
        // The temporary stream closes at the end of this statement, so the whole file is written
        // before a request names it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        return {{"resourceType", "ir"}, {"filePath", path.string()}};
    }
    json Analyse(json request) {
        request["type"] = "analyzeIrAlignment";
        request["requestId"] = "q";
        const std::vector<json> replies = Request(request);
        const json* reply = Find(replies, "irAlignment");
        // The reply is copied out before `replies` goes away; when none came the result is a null
        // json.
        return reply != nullptr ? *reply : json();
    }
};

TEST_F(IrAlignment, APairIsMatchedAtItsOffsetAndPolarity) {
    const json a = File("a.wav", {Burst(1.0)});
    struct Case {
        const char* what;
        json b;
        // The offset is the shift that brings B onto A, negative when B is late: leads of 1 ms and
        // 3 ms give -2 ms, with one sample (1/48 ms) allowed either way.
        double lowMs, highMs;
        bool inverted;
    } cases[] = {
        {"the same", File("same.wav", {Burst(1.0)}), -0.001, 0.001, false},
        {"2 ms later", File("late.wav", {Burst(3.0)}), -2.0 - 1.0 / 48, -2.0 + 1.0 / 48, false},
        {"inverted", File("inverted.wav", {Burst(1.0, 48000.0, -1.0f)}), -0.001, 0.001, true},
        // Past the 10 ms searched: the search stays near the largest offset.
        {"15 ms later", File("far.wav", {Burst(16.0)}), -10.0 - 1.0 / 96, -8.0 + 1.0 / 96, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const json r = Analyse({{"irA", a}, {"irB", k.b}});
        ASSERT_FALSE(r.contains("error")) << r.dump().substr(0, 300);
        EXPECT_EQ(r["requestId"], "q");
        EXPECT_EQ(r["sampleRate"], 48000);
        EXPECT_EQ(r["maxOffsetSamples"], 480);
        // One match value for each sample of shift from -480 to +480, which is 10 ms each way at
        // 48 kHz: 2 * 480 + 1 = 961.
        ASSERT_EQ(r["matchByOffset"].size(), 961u);
        EXPECT_GE(r["alignedOffsetMs"].get<double>(), k.lowMs);
        EXPECT_LE(r["alignedOffsetMs"].get<double>(), k.highMs);
        // Far out of reach only the offset is defined: what lies there is no match.
        if (std::string(k.what) == "15 ms later") {
            EXPECT_LT(r["match"].get<double>(), 0.5);
            continue;
        }
        EXPECT_EQ(r["invertB"], k.inverted);
        EXPECT_NEAR(r["match"].get<double>(), 1.0, 0.002);
    }
    const json same = Analyse({{"irA", a}, {"irB", a}});
    // Index 480 is the middle of the 961 values, no shift at all, where a file matches itself
    // exactly.
    EXPECT_EQ(same["matchByOffset"][480], 1.0);
    EXPECT_EQ(same["onsetAMs"], same["onsetBMs"]);
    EXPECT_NEAR(same["onsetAMs"].get<double>(), 1.0, 0.05);
}

TEST_F(IrAlignment, OneImpulseAloneGivesItsWaveformAndGain) {
    // Stereo with the right side the left negated: its mid is silence, its gain comes from
    // the energy of the sides.
    std::vector<float> left = Burst(0.0), right = left;
    for (float& v : right) v = -v;
    const json sides = File("sides.wav", {left, right});
    const json alone = Analyse({{"irB", sides}});
    ASSERT_FALSE(alone.contains("error"));
    EXPECT_FALSE(alone.contains("waveformA") || alone.contains("normalizeGainA") || alone.contains("match"));
    double energy = 0.0;
    for (float v : left) {
        const double q = std::lround(v * 32767.0f) / 32767.0; // as the 16-bit file holds it
        energy += q * q;
    }
    // Both sides hold the same energy E and the expected gain is 1 / sqrt(E), that of one side;
    // summing the two sides would give a gain smaller by a factor of sqrt(2).
    EXPECT_NEAR(alone["normalizeGainB"].get<double>(), 1.0 / std::sqrt(energy), 1e-6);
    const ByteBuffer wave = Base64Decode(alone["waveformB"].get<std::string>());
    EXPECT_EQ(wave.size(), 2880u * 4u) << "60 ms of 32-bit floats";
    // The comparison is on bytes, so even a negative zero would fail: its sign bit makes one byte
    // non-zero.
    for (std::size_t i = 0; i < wave.size(); ++i) ASSERT_EQ(wave[i], 0) << "the mid of opposite sides is silence";

    // Paired, it is silence.
    const json a = File("a.wav", {Burst(1.0)});
    EXPECT_EQ(Analyse({{"irA", a}, {"irB", sides}})["error"], "One of the IRs is silent");

    // A 44.1 kHz impulse is taken at 48 kHz: its onset 10 ms in stays 10 ms.
    const json slow = Analyse({{"irA", File("slow.wav", {Burst(10.0, 44100.0)}, 44100)}, {"irB", a}});
    ASSERT_FALSE(slow.contains("error"));
    // Taken as if they were 48 kHz samples, the 441 samples of lead would come out as about 9.19
    // ms and miss the tolerance.
    EXPECT_NEAR(slow["onsetAMs"].get<double>(), 10.0, 0.1);
}

TEST_F(IrAlignment, RefusalsNameWhatIsMissing) {
    const json missing = {{"filePath", (Root() / "gone.wav").string()}};
    const json a = File("a.wav", {Burst(1.0)});
    // A is reported first when neither file can be read, and an irA that is a plain string instead
    // of an object counts as no IR given.
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {json::object(), "No IR to analyse"},
        {{{"irA", "a.wav"}}, "No IR to analyse"},
        {{{"irA", missing}, {"irB", missing}}, "IR A could not be read"},
        {{{"irA", a}, {"irB", missing}}, "IR B could not be read"},
        {{{"irA", {{"resourceId", "no-such-record"}}}}, "IR A could not be read"},
    };
    for (const Case& k : cases) {
        const json r = Analyse(k.request);
        EXPECT_EQ(r["error"], k.error) << k.request.dump();
        EXPECT_FALSE(r.contains("sampleRate"));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
