#pragma once

// The program's own small audio-file layer: whole files held in memory (WAV, AIFF/AIFC, MP3)
// become de-interleaved channels, channels are converted to another sample rate, stereo
// buffers become short peak lists for the page's waveform drawings. No shared state: every
// call owns what it allocates and may run on any thread but the audio thread. Failures are
// an empty result; only the clip decoder also says why. WAV writing lives in WavEncoder.h.

#include <cstdint>
#include <optional>
#include <string>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/resources/WavEncoder.h"

namespace tonewell {

struct DecodedAudio {
    double sampleRate = 0.0;         // as the file states it
    std::uint32_t channelCount = 0;
    std::uint32_t bitsPerSample = 0; // stored sample width (MP3: 32)
    std::vector<std::vector<double>> channels; // equal lengths, every sample in [-1, 1]
};

struct ClipAudio {
    std::string id;
    std::string title;
    double sampleRate = 0.0; // the rate the clip was converted to
    std::vector<std::vector<float>> channels; // equal, non-zero lengths
};

// Chooses the reader from the leading bytes ("RIFF", "FORM", an ID3 tag or an MPEG sync).
std::optional<DecodedAudio> DecodeAudioBytes(const std::vector<std::uint8_t>& bytes);
std::optional<DecodedAudio> ReadWavBytes(const std::vector<std::uint8_t>& bytes);
std::optional<DecodedAudio> ReadAiffBytes(const std::vector<std::uint8_t>& bytes);
std::optional<DecodedAudio> ReadMp3Bytes(const std::vector<std::uint8_t>& bytes);

// Linear interpolation to `targetRate`; one float channel per input channel.
std::vector<std::vector<float>> ResampleAudio(const DecodedAudio& audio, double targetRate);
// Quality 0 linear, 1 a 12-tap-a-side windowed sinc, anything else 64 taps a side.
std::vector<std::vector<float>> ResampleDecodedAudio(const DecodedAudio& audio, double targetRate, int quality);

// The windowed-sinc resampler's working object: a 1024-phase kernel table, built once and
// rebuilt only when the taps or the cutoff change.
class SincResampler {
public:
    SincResampler(double sourceRate, double targetRate, int quality);
    void BuildKernel(int taps, double cutoff);
    // Writes m output samples from n input samples; returns m, or 0 when nothing was written.
    std::size_t Process(const double* input, std::size_t n, float* output, std::size_t m);

    int Taps() const noexcept { return quality_ == 1 ? 12 : 64; }
    const std::vector<double>& Kernel() const noexcept { return kernel_; }

private:
    double sourceRate_;
    double targetRate_;
    int quality_;
    int cachedTaps_ = -1;
    double cachedCutoff_ = -1.0;
    std::vector<double> kernel_;
};

// Decodes, converts to `targetRate` (64-tap sinc) and trims trailing near-silence. Empty with
// `error` set to the reason on failure; `error` untouched on success. A clip that would be
// longer than `maxFrames` at the target rate is refused before it is converted, with
// `tooLong` as the reason: a file may claim a rate of 1 Hz.
std::optional<ClipAudio> DecodeAndResampleClip(const std::vector<std::uint8_t>& bytes, double targetRate,
                                               const std::string& id, const std::string& title, std::string& error,
                                               double maxFrames = std::numeric_limits<double>::infinity(),
                                               const char* tooLong = "Audio clip is too long");

// The length to keep once a quiet tail of at least `minimumRun` samples is cut; L when the
// tail is shorter, 0 when everything is quiet.
std::size_t TrimTrailingSilence(const std::vector<float>& a, const std::vector<float>& b, float threshold,
                                std::size_t minimumRun);

// At most `maximumPeaks` bucket peaks of max(|left|, |right|), each in [0, 1]; an empty array
// for empty or unequal channels or a zero maximum.
nlohmann::json WaveformPeaksJson(const std::vector<float>& left, const std::vector<float>& right,
                                 std::size_t maximumPeaks);

} // namespace tonewell
