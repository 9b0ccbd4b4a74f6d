#include "custom/wasm/WasmEffect.h"

#include <algorithm>
#include <cmath>

#include "custom/wasm/WasmEffectInternal.h"
#include "custom/wasm/WasmSharedRuntime.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/ParameterTable.h"

namespace tonewell {

namespace {

std::atomic<bool> g_customEffectsEnabled{false};
std::atomic<std::uint64_t> g_guestStops{0};

constexpr std::array<double, WasmEffect::kGuestSlots> kInitialSlots{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// The packed audio-side failure record: call, kind and trap code, with a bit that says
// the record is complete.
constexpr std::uint32_t kPublished = 1u << 31;

// "param1".."param8" -> slot 0..7.
std::optional<std::size_t> GenericSlot(const std::string& id) {
    if (id.compare(0, 5, "param") != 0) return std::nullopt;
    const std::optional<std::uint32_t> n = wasm_effect_detail::ParseUnsignedText(std::string_view(id).substr(5));
    if (!n || *n < 1 || *n > 8) return std::nullopt;
    return static_cast<std::size_t>(*n - 1);
}

bool IsHostId(const std::string& id) {
    return id == "mix" || id == "inputGainDb" || id == "outputGainDb" || id == "bpm";
}

EffectParameterDescriptor HostParameter(const char* key, const char* name, double min, double max, double def,
                                        const char* unit, double step, bool advanced) {
    EffectParameterDescriptor p = MakeParameterDescriptor(key, name, def, min, max, unit, "Host", advanced);
    p.step = step;
    return p;
}

} // namespace

void SetCustomEffectsEnabled(bool enabled) { g_customEffectsEnabled.store(enabled); }

bool AreCustomEffectsEnabled() { return g_customEffectsEnabled.load(); }

std::uint64_t WasmGuestStopCount() { return g_guestStops.load(std::memory_order_acquire); }

// ---- registration -------------------------------------------------------------------

EffectTypeDescriptor MakeWasmEffectTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = WasmEffect::kUuid;
    d.typeIds = {WasmEffect::kTypeId};
    d.name = "Custom Effect";
    d.category = "utility";
    d.description = "Runs a stereo WASM effect that can self-describe guest parameters and optional resource slots.";
    d.requiresResource = true;
    d.resourceType = "wasm";
    d.receivesTempo = true;
    d.parameters = {HostParameter("mix", "Mix", 0.0, 1.0, 1.0, "", 0.01, false),
                    HostParameter("inputGainDb", "Input Gain", -24.0, 24.0, 0.0, "dB", 0.1, true),
                    HostParameter("outputGainDb", "Output Gain", -24.0, 24.0, 0.0, "dB", 0.1, true)};
    ExposedResource module;
    module.resourceId = "module";
    module.displayName = "Module";
    module.resourceType = "wasm";
    module.resourceIndex = 0;
    module.allowBrowseFile = true;
    d.exposedResources.push_back(std::move(module));
    return d;
}

void RegisterWasmEffect() {
    const EffectTypeDescriptor d = MakeWasmEffectTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new WasmEffect()); });
}

// ---- node ---------------------------------------------------------------------------

WasmEffect::WasmEffect() {
    ResetDescriptor();
    fallbackLength_ = GlideSamples(kGainGlideSeconds, sampleRate);
    runtime_ = GetWasmSharedRuntime();
    engine_ = runtime_->GetEngine();
    if (engine_ == nullptr) SetLastError("Failed to create the WASM runtime engine: " + runtime_->EngineError());
}

WasmEffect::~WasmEffect() {
    Teardown();
    runtime_.reset(); // the last node ends the runtime and its ticker
}

void WasmEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize < 1) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    latency_ = 0;
    const int glide = GlideSamples(kGainGlideSeconds, rate);
    for (LinearGlide* g : {&mixGlide_, &inputGlide_, &outputGlide_}) g->SetLength(glide);
    glidesPrimed_ = false;
    fallbackLength_ = glide;
    fallbackLeft_ = 0;
    held_ = false;
    if (!moduleBytes_.empty()) Activate();
}

void WasmEffect::Reset() {
    glidesPrimed_ = false;
    fallbackLeft_ = 0;
    held_ = false;
    if (!ready_.load(std::memory_order_relaxed) || !reset_.found || store_ == nullptr) return;
    SetTimeLimit(0.2);
    const wasm::CallOutcome outcome = store_->Call(reset_.function, nullptr, 0, nullptr, 0);
    if (outcome.status == wasm::CallOutcome::Status::Error) NoteAudioFailure(AudioCall::Reset, AudioFailure::CallError, outcome);
    else if (outcome.status == wasm::CallOutcome::Status::Trap) NoteAudioFailure(AudioCall::Reset, AudioFailure::Trap, outcome);
}

void WasmEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (outputs == nullptr || n < 1) return;
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (outL == nullptr && outR == nullptr) return;
    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;

    const double mixClamped = std::isnan(mix_) ? 0.0 : std::clamp(mix_, 0.0, 1.0);
    const double targets[3] = {mixClamped, std::pow(10.0, 0.05 * inputGainDb_), std::pow(10.0, 0.05 * outputGainDb_)};
    LinearGlide* glides[3] = {&mixGlide_, &inputGlide_, &outputGlide_};
    for (int k = 0; k < 3; ++k) {
        // A gain that is not a finite number has nothing to glide to; the last one holds.
        if (!std::isfinite(targets[k])) continue;
        if (glidesPrimed_) glides[k]->Aim(targets[k]);
        else glides[k]->Jump(targets[k]);
    }
    glidesPrimed_ = true;
    const bool gliding = mixGlide_.Gliding() || inputGlide_.Gliding() || outputGlide_.Gliding();
    float mix = static_cast<float>(mixGlide_.value);
    float gIn = static_cast<float>(inputGlide_.value);
    float gOut = static_cast<float>(outputGlide_.value);

    if (ready_.load(std::memory_order_relaxed)) {
        const double blockSeconds = sampleRate > 0.0 ? 4.0 * n / sampleRate : 0.0;
        SetTimeLimit(std::max(blockSeconds, 0.2));
    }

    const bool stereo = inR != nullptr;
    const auto dryAt = [&](int i, float& dryL, float& dryR) {
        if (stereo) {
            dryR = inR[i];
            dryL = inL != nullptr ? inL[i] : dryR;
        } else {
            dryL = dryR = inL != nullptr ? inL[i] : 0.0f;
        }
    };
    // In chunks: the guest's inputs first, then one runtime call for all of them, then the mix.
    for (int start = 0; start < n; start += kGuestChunk) {
        const int count = std::min(kGuestChunk, n - start);
        for (int i = 0; i < count; ++i) {
            if (gliding) gIn = static_cast<float>(inputGlide_.Next());
            float dryL, dryR;
            dryAt(start + i, dryL, dryR);
            guestInL_[static_cast<std::size_t>(i)] = dryL * gIn;
            guestInR_[static_cast<std::size_t>(i)] = dryR * gIn;
        }
        const bool guestOn = ready_.load(std::memory_order_relaxed);
        const int given = guestOn ? CallProcessFrames(guestInL_.data(), guestInR_.data(), guestOutL_.data(),
                                                      guestOutR_.data(), count)
                                  : 0;
        for (int i = 0; i < count; ++i) {
            if (gliding) {
                mix = static_cast<float>(mixGlide_.Next());
                gOut = static_cast<float>(outputGlide_.Next());
            }
            float dryL, dryR;
            dryAt(start + i, dryL, dryR);
            bool wet = guestOn && i < given;
            float wetL = 0.0f, wetR = 0.0f;
            if (wet) {
                wetL = guestOutL_[static_cast<std::size_t>(i)];
                wetR = guestOutR_[static_cast<std::size_t>(i)];
                heldWetL_ = wetL;
                heldWetR_ = wetR;
                held_ = true;
            } else if (guestOn && i == given && held_) {
                fallbackLeft_ = fallbackLength_; // the guest stopped at this frame
                held_ = false;
            }
            if (!wet && fallbackLeft_ > 0) {
                // What the guest last gave, fading into the dry signal, goes through the mix.
                const float fade = static_cast<float>(fallbackLeft_) / static_cast<float>(fallbackLength_ + 1);
                --fallbackLeft_;
                wetL = dryL + (heldWetL_ - dryL) * fade;
                wetR = dryR + (heldWetR_ - dryR) * fade;
                wet = true;
            }
            float yL, yR;
            if (!wet) {
                // The dry signal alone, exactly: the mix of dry with itself would round.
                yL = dryL * gOut;
                yR = dryR * gOut;
            } else if (stereo) {
                yL = (dryL - dryL * mix + wetL * mix) * gOut;
                yR = (dryR - dryR * mix + wetR * mix) * gOut;
            } else {
                yL = (dryL * (1.0f - mix) + wetL * mix) * gOut;
                yR = (dryL * (1.0f - mix) + wetR * mix) * gOut;
            }
            if (outL != nullptr) outL[start + i] = yL;
            if (outR != nullptr) outR[start + i] = yR;
        }
    }
}

void WasmEffect::SetParameter(const std::string& id, double value) {
    if (id == "mix") mix_ = value;
    else if (id == "inputGainDb") inputGainDb_ = value;
    else if (id == "outputGainDb") outputGainDb_ = value;
    else if (id == "bpm") bpm_ = value;
    if (IsHostId(id)) return;
    storedValues_[id] = value;
    if (const std::optional<std::size_t> slot = GenericSlot(id)) {
        slotValues_[*slot] = value;
    } else if (auto it = slotMap_.find(id); it != slotMap_.end()) {
        slotValues_[it->second] = value;
    }
}

double WasmEffect::GetParameter(const std::string& id) const {
    if (id == "mix") return mix_;
    if (id == "inputGainDb") return inputGainDb_;
    if (id == "outputGainDb") return outputGainDb_;
    if (id == "bpm") return bpm_;
    if (const std::optional<std::size_t> slot = GenericSlot(id)) return slotValues_[*slot];
    if (auto it = storedValues_.find(id); it != storedValues_.end()) return it->second;
    if (auto it = slotMap_.find(id); it != slotMap_.end()) return slotValues_[it->second];
    return 0.0;
}

std::string WasmEffect::GetConfig(const std::string& key) const {
    if (key != "lastError") return {};
    const std::uint32_t record = audioFailureRecord_.load(std::memory_order_acquire);
    if ((record & kPublished) != 0) {
        const auto call = static_cast<AudioCall>(record & 0xffu);
        const auto how = static_cast<AudioFailure>((record >> 8) & 0xffu);
        const auto trap = static_cast<wasm::TrapCode>((record >> 16) & 0xffu);
        const char* message = audioFailureMessage_.load(std::memory_order_relaxed);
        const std::string name = call == AudioCall::Reset ? "reset" : "process";
        switch (how) {
        case AudioFailure::CallError: return "WASM " + name + " failed: " + (message != nullptr ? message : "");
        case AudioFailure::Trap: return "WASM " + name + " trapped: " + wasm_effect_detail::TrapText(trap, message);
        case AudioFailure::ResultTypes: return "WASM process returned unexpected result types.";
        }
    }
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_;
}

float WasmEffect::ReadParam(int index) const {
    if (index >= 0 && index < kGuestSlots) return static_cast<float>(slotValues_[static_cast<std::size_t>(index)]);
    if (index == kGuestSlots) return static_cast<float>(bpm_);
    return 0.0f;
}

std::int32_t WasmEffect::ReadResourceSize(std::int32_t slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= resourceBytes_.size()) return 0;
    const std::size_t size = resourceBytes_[static_cast<std::size_t>(slot)].size();
    return static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX));
}

std::int32_t WasmEffect::ReadResourceByte(std::int32_t slot, std::int32_t offset) const {
    if (slot < 0 || offset < 0 || static_cast<std::size_t>(slot) >= resourceBytes_.size()) return 0;
    const std::vector<std::uint8_t>& bytes = resourceBytes_[static_cast<std::size_t>(slot)];
    if (static_cast<std::size_t>(offset) >= bytes.size()) return 0;
    return bytes[static_cast<std::size_t>(offset)];
}

void WasmEffect::SetLastError(std::string text) {
    audioFailureRecord_.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = std::move(text);
}

void WasmEffect::ClearLastError() { SetLastError({}); }

void WasmEffect::NoteAudioFailure(AudioCall call, AudioFailure how, const wasm::CallOutcome& outcome) noexcept {
    ready_.store(false, std::memory_order_relaxed);
    audioFailureMessage_.store(outcome.message, std::memory_order_relaxed);
    const std::uint32_t record = kPublished | static_cast<std::uint32_t>(call) |
                                 (static_cast<std::uint32_t>(how) << 8) |
                                 (static_cast<std::uint32_t>(outcome.trap) << 16);
    audioFailureRecord_.store(record, std::memory_order_release);
    g_guestStops.fetch_add(1, std::memory_order_acq_rel);
}

// ---- descriptor ---------------------------------------------------------------------

void WasmEffect::ResetDescriptor() {
    descriptor_ = WasmGuestDescriptor{};
    slotMap_.clear();
    slotDefaults_ = kInitialSlots;
    slotValues_ = kInitialSlots;
}

void WasmEffect::ApplyDescriptor(const WasmGuestDescriptor& descriptor) {
    descriptor_ = descriptor;
    slotMap_.clear();
    slotDefaults_.fill(0.0);
    for (const WasmGuestParameter& p : descriptor_.parameters) {
        if (p.slot >= static_cast<std::uint32_t>(kGuestSlots)) continue; // the builder never makes one
        slotMap_[p.descriptor.key] = p.slot;
        slotDefaults_[p.slot] = p.descriptor.defaultValue;
    }
    slotValues_ = slotDefaults_;
    ApplyStoredParameterValues();
}

void WasmEffect::ApplyStoredParameterValues() {
    for (int n = 1; n <= kGuestSlots; ++n) {
        if (auto it = storedValues_.find("param" + std::to_string(n)); it != storedValues_.end())
            slotValues_[static_cast<std::size_t>(n - 1)] = it->second;
    }
    for (const auto& [id, value] : storedValues_) {
        if (GenericSlot(id)) continue;
        if (auto it = slotMap_.find(id); it != slotMap_.end()) slotValues_[it->second] = value;
    }
}

} // namespace tonewell
