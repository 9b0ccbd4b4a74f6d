// libFuzzer target: any file offered as an impulse response is either refused with a reason
// or loaded, and then the cabinet and the convolution reverb play finite audio from it.
// The first byte picks the file's extension (WAV or AIFF reader) and the sample rate the
// effects run at, so resampling from any stored rate is reached too.

#include "effects/amp/cab/IRCabEffect.h"
#include "effects/amp/cab/IRReverbEffect.h"
#include "platform/Log.h"
#include "tests/support/TempFolder.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kBlock = 64;

// One folder for the run, removed at exit.
const std::filesystem::path& Folder() {
    static const tonewell::test::TempFolder folder("qv-ir-fuzz");
    return folder.path();
}

template <typename Effect>
void LoadAndPlay(const std::filesystem::path& file, double rate) {
    Effect effect;
    effect.Prepare(rate, kBlock);
    const bool loaded = effect.LoadResource(file);
    // QV_IR_FUZZ_ECHO shows what each input reached, for checking the seeds.
    static const bool echo = std::getenv("QV_IR_FUZZ_ECHO") != nullptr;
    if (echo) std::fprintf(stderr, "%s at %.0f Hz: %s\n", effect.GetTypeId().c_str(), rate, loaded ? "loaded" : "refused");
    if (!loaded) return;
    float inL[kBlock], inR[kBlock], outL[kBlock], outR[kBlock];
    const float* in[] = {inL, inR};
    float* out[] = {outL, outR};
    for (int block = 0; block < 8; ++block) {
        for (int i = 0; i < kBlock; ++i) inL[i] = inR[i] = (block == 0 && i == 0) ? 1.0f : 0.1f * std::sin(0.3f * i);
        effect.Process(in, out, kBlock);
        for (int i = 0; i < kBlock; ++i) {
            if (!std::isfinite(outL[i]) || !std::isfinite(outR[i])) {
                std::fprintf(stderr, "%s played a sample that is not finite\n", effect.GetTypeId().c_str());
                std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every refusal logs a line; thousands a second say nothing here.
    static const bool quiet = (tonewell::SetLogSink([](std::string_view) {}), true);
    (void)quiet;
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::filesystem::path file = Folder() / ((pick & 1) ? "impulse.aiff" : "impulse.wav");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    static constexpr double kRates[] = {44100.0, 48000.0, 96000.0, 22050.0};
    const double rate = kRates[(pick >> 1) & 3];
    LoadAndPlay<tonewell::IRCabEffect>(file, rate);
    LoadAndPlay<tonewell::IRReverbEffect>(file, rate);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
}
