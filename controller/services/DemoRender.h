#pragma once

// The offline demo render: a clip, a riff take or dropped audio played through the whole
// live chain as fast as it runs, for saving as a WAV file. Message thread.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/services/AudioFile.h"

namespace tonewell {

class MultiPresetMixer;

// 44100, 48000, 88200, 96000, 176400 or 192000 Hz once rounded to the nearest integer.
bool IsSupportedRenderSampleRate(double rate);

// The rate a render request ("renderSampleRate") asks for: the engine's when it names none
// (missing, null, not above 0). 0 with `error` set when the engine has no rate, the value is
// no number, or the rate is not one of the supported ones.
double ResolveRenderSampleRate(const nlohmann::json& request, double engineRate, std::string& error);

// The proposed name of the rendered file: the cleaned suggested name without ".wav", then
// "-", the rate in kHz rounded, ".wav" ("My Take.WAV" at 48000 Hz: "My_Take-48.wav").
std::string MakeRenderFileName(const std::string& suggestedName, double rate);

// Renders the clip (at its own rate) through the mixer in blocks of max(32, blockSize),
// followed by the chain's tail until it has been quiet for a quarter second (eight seconds
// at most), and cuts the quiet end. Holds `controllerMutex` throughout, so the live engine
// is silent meanwhile; the mixer is prepared again for the rate and block it was prepared
// with (the engine's when it never was) before the mutex is released, whatever happens. False for an empty clip or a failed render.
bool RenderClipThroughChain(MultiPresetMixer& mixer, std::mutex& controllerMutex, const ClipAudio& clip,
                            int blockSize, double engineRate, int engineBlockSize, double tempo,
                            std::vector<float>& left, std::vector<float>& right);

} // namespace tonewell
