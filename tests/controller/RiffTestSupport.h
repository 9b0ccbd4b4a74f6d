#pragma once

// Riff tests drive a started controller (48 kHz, blocks of up to 512, an empty mixer) as the
// page does: requests in, input blocks through ProcessBlock under the allocation guard,
// editor ticks for the capture events, and WAV files made here byte by byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

// A WAV of 32-bit float frames (format 3), one vector per channel, equal lengths.
inline std::string FloatWav(const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
    const auto count = static_cast<std::uint16_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    std::string s = WavHeader(3, count, rate, 32, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& c : channels) {
            std::uint32_t raw = 0;
            std::memcpy(&raw, &c[i], sizeof raw);
            Put32(s, raw);
        }
    return s;
}

// A 16-bit PCM WAV of integer frames.
inline std::string Pcm16Wav(const std::vector<std::vector<std::int16_t>>& channels, std::uint32_t rate) {
    const auto count = static_cast<std::uint16_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    std::string s = WavHeader(1, count, rate, 16, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& c : channels) Put16(s, static_cast<std::uint16_t>(c[i]));
    return s;
}

inline std::string Base64Of(const std::string& bytes) { return Base64Encode(AsBytes(bytes)); }

class RiffFixture : public StartedControllerFixture<> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }

    // The page's request; what the controller sent in answer, parsed.
    std::vector<nlohmann::json> Page(const nlohmann::json& message) { return Request(message); }
    std::vector<nlohmann::json> Tick() {
        c->OnEditorTick();
        return TakeParsed(host);
    }
    static std::vector<nlohmann::json> Only(const std::vector<nlohmann::json>& replies, const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& r : replies)
            if (r.value("type", "") == type) out.push_back(r);
        return out;
    }
    static std::vector<std::string> Types(const std::vector<nlohmann::json>& replies) {
        std::vector<std::string> out;
        for (const nlohmann::json& r : replies) out.push_back(r.value("type", ""));
        return out;
    }
    // The error details sent with this "message" title.
    static std::vector<std::string> Errors(const std::vector<nlohmann::json>& replies, const std::string& title) {
        std::vector<std::string> out;
        for (const nlohmann::json& r : replies)
            if (r.value("type", "") == "error" && r.value("message", "") == title) out.push_back(r.value("detail", ""));
        return out;
    }

    // The signal through ProcessBlock in blocks of `block`, each under the allocation
    // guard; a null right feeds a mono input. The input buffers stay separate from the
    // output, so lastInput holds what the block entry left in the input.
    void Feed(const std::vector<float>& left, const std::vector<float>* right, int block) {
        std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL.size()), outL(inL.size()), outR(inL.size());
        for (std::size_t done = 0; done < left.size(); done += static_cast<std::size_t>(block)) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - done));
            std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(done), n, inL.begin());
            if (right != nullptr) std::copy_n(right->begin() + static_cast<std::ptrdiff_t>(done), n, inR.begin());
            const StereoBlock in{inL.data(), right != nullptr ? inR.data() : nullptr};
            const StereoBlock out{outL.data(), outR.data()};
            {
                AllocationGuard guard;
                ASSERT_TRUE(c->ProcessBlock(in, out, n));
            }
            lastInput.assign(inL.begin(), inL.begin() + n);
        }
    }
    void FeedStereo(const std::vector<float>& both, int block = 500) { Feed(both, &both, block); }
    // `count` blocks of `block` samples of one value on both channels.
    void FeedConstant(int count, int block, float value) {
        FeedStereo(std::vector<float>(static_cast<std::size_t>(count) * static_cast<std::size_t>(block), value), block);
    }

    // A completed take from a float WAV at `rate`; returns the "riffCaptureStopped" reply.
    nlohmann::json ImportTake(const std::vector<std::vector<float>>& channels, std::uint32_t rate = 48000,
                              nlohmann::json members = nlohmann::json::object()) {
        members["type"] = "importRiffWav";
        members["data"] = Base64Of(FloatWav(channels, rate));
        const std::vector<nlohmann::json> replies = Only(Page(members), "riffCaptureStopped");
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? nlohmann::json() : replies.front();
    }

    // The take the controller holds, or null.
    std::shared_ptr<RiffCaptureRuntime> Take() { return c->RiffCapture().Current(); }

    std::vector<float> lastInput;
};

// n samples of `seed`-distinct values in (-0.5, 0.5), none of magnitude below 0.001.
inline std::vector<float> DistinctSignal(std::size_t n, unsigned seed = 1) {
    std::vector<float> out(n);
    std::uint32_t state = seed;
    for (float& x : out) {
        state = state * 1664525u + 1013904223u;
        const float v = static_cast<float>(static_cast<double>(state >> 8) / 16777216.0) - 0.5f;
        x = v >= 0.0f ? std::max(v, 0.01f) : std::min(v, -0.01f);
    }
    return out;
}

} // namespace tonewell::test
