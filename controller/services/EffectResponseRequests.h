#pragma once

// The tonal fingerprint of an effect type, away from the playing presets: "getEffectResponse"
// answers its magnitude response on a log grid from 20 Hz to 20 kHz with the page's parameter
// values (and its finite readouts), for the types that can state a fixed response (the simple
// cabinet and the pickup match); "exportEffectAsIr" renders its impulse response and stores
// it in the resource library as a new cabinet impulse. Each request builds private instances
// of its own. Message thread; no engine lock.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "controller/resources/ResourceRequests.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

// n points (at least 2): 20 x 1000^(i / (n - 1)) Hz.
std::vector<double> MakeLogFrequencyGrid(int n);
// The number members of "params", by id.
std::map<std::string, double> ReadEffectParams(const nlohmann::json& request);
// An instance of the type (the pass-through one for a type the registry does not know), its
// parameters set in id order, prepared at 48 kHz in blocks of 512 and reset.
std::unique_ptr<EffectProcessor> CreateConfiguredEffect(const std::string& type, const std::map<std::string, double>& params);

struct RenderedImpulse {
    std::vector<std::vector<float>> channels; // one when both sides are the same
    bool rendered = false;
};
// `length` samples of the type's answer to a -60 dBFS impulse at 48 kHz, brought back to unit
// level with a raised-cosine fade over its last tenth; nothing for a type with no fixed response.
RenderedImpulse RenderEffectImpulse(const std::string& type, const std::map<std::string, double>& params, int length);

struct EffectResponseRequestContext {
    ResourceRequestContext* resources = nullptr;
    std::function<void(const std::string&)> log;
};

bool RegisterEffectResponseRequests(MessageHandlerRegistry& registry, EffectResponseRequestContext& context);

} // namespace tonewell
