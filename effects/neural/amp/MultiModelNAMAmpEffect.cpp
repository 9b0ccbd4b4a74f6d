/*
 * Blends several neural amp captures, each loaded as a slot with one model per channel, by weights
 * worked out from a knob or named parameter values. Loading sorts and prepares the slots, bringing
 * each model to rest on silence, and aligns them all to the largest resampler latency. On the
 * audio thread each block picks the slots needed, lets new ones warm up unheard, ramps the weights
 * and mixes the result with an equally delayed dry signal. Setters write targets that the next
 * block ramps to, while a reset makes that block jump to them. Model work that may allocate waits
 * for the rebuild pass.
 */
#include "effects/neural/amp/MultiModelNAMAmpEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "effects/neural/models/NamModelCache.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

bool ApplySlimmable(nam::DSP* model, double size) { return SetSlimmableSizeOf(model, size, "[MultiModelNAMAmpEffect]"); }

// Silence runs through a prepared model in blocks of this many samples, for at most
// kRestProbeSeconds, to read the level it rests on (as the amp does).
constexpr int kRestProbeSamples = 64;
constexpr double kRestProbeSeconds = 0.25;

// A model that reports no rate, or one that is not above 0, is taken to run at 48000.
double RateOf(const nam::DSP& model) {
    const double r = model.get_expected_sample_rate();
    return r > 0.0 ? r : 48000.0;
}

} // namespace

// Matches the AddUser call made by the first Prepare; an effect that was never prepared has
// nothing to release.
MultiModelNAMAmpEffect::~MultiModelNAMAmpEffect() {
    if (workerPoolRegistered) RealtimeWorkerPool::ReleaseUser(workerPoolUser);
}

// Each channel gets its own model object, as a model carries state from sample to sample. Any
// exception becomes false, leaving the slot half filled, so the caller must drop it. Levels are
// read from the left model alone because both come from one file.
bool MultiModelNAMAmpEffect::LoadSlotModel(ModelSlot& slot) {
    try {
        slot.leftModel = NamModelCache::CreateDSP(slot.path);
        slot.rightModel = NamModelCache::CreateDSP(slot.path);
        if (!slot.leftModel || !slot.rightModel) return false;
        ApplySlimmable(slot.leftModel.get(), slimmableSize);
        ApplySlimmable(slot.rightModel.get(), slimmableSize);
        if (slot.leftModel->has_input_level()) slot.modelInputLevelDbu = slot.leftModel->get_input_level();
        if (slot.leftModel->has_output_level()) slot.modelOutputLevelDbu = slot.leftModel->get_output_level();
        return true;
    } catch (...) {
        return false;
    }
}

// Sizes the slot's buffers and, once a sample rate is known, its resamplers, filters and rest
// level. The order matters: the warm-up length needs the resampler's target rate, and the
// high-passes must be designed before they are settled.
void MultiModelNAMAmpEffect::PrepareSlot(ModelSlot& slot) {
    const auto n = static_cast<std::size_t>(std::max(1, maxBlockSize));
    slot.leftOut.assign(n, 0.0f);
    slot.rightOut.assign(n, 0.0f);
    slot.leftIn.assign(n, 0.0);
    slot.rightIn.assign(n, 0.0);
    slot.leftModelOut.assign(n, 0.0);
    slot.rightModelOut.assign(n, 0.0);
    // Resources may be loaded before Prepare. The slot then gets buffers only, and
    // PrepareSlotResamplers comes back for the rest.
    if (!prepared) return;
    const double modelRate = RateOf(*slot.leftModel);
    const int factor = NamOversamplingFactor(oversampling);
    const int mode = NamAntiAliasPhaseMode(antiAliasPhase);
    slot.leftOversampler.Prepare(*slot.leftModel, sampleRate, modelRate, std::max(1, maxBlockSize), factor, mode);
    slot.rightOversampler.Prepare(*slot.rightModel, sampleRate, modelRate, std::max(1, maxBlockSize), factor, mode);
    // The dilated reach counts samples at the rate the model runs at once oversampled.
    slot.warmupLength = NamWarmUpSamples(*slot.leftModel, slot.leftOversampler.GetTargetRate(), sampleRate);
    for (NamBiquad* hp : {&slot.leftHighPass, &slot.rightHighPass})
        DesignNamHighPass(*hp, kNamDcHighPassHz, kNamButterworthQ, sampleRate);
    BringSlotToRest(slot);
}

void MultiModelNAMAmpEffect::BringSlotToRest(ModelSlot& slot) {
    // A prepared model rests on what it gives for silence, which need not be 0: the
    // high-pass after it starts at rest on that level, or the offset would be heard as a
    // thump dying away (and swell a crossfade to the slot).
    const int n = std::max(1, std::min(maxBlockSize, kRestProbeSamples));
    bool failed = false;
    slot.leftRest = RunNamModelToRest(*slot.leftModel, slot.leftOversampler, slot.leftIn.data(),
                                      slot.leftModelOut.data(), n, sampleRate, kRestProbeSeconds, failed);
    slot.rightRest = RunNamModelToRest(*slot.rightModel, slot.rightOversampler, slot.rightIn.data(),
                                       slot.rightModelOut.data(), n, sampleRate, kRestProbeSeconds, failed);
    if (failed) lastError = "A blend model failed while coming to rest: " + slot.path.filename().string();
    // A rest level that is not finite would poison the recursive high-pass for good, so 0 stands
    // in for it.
    slot.leftHighPass.SettleAt(std::isfinite(slot.leftRest) ? slot.leftRest : 0.0);
    slot.rightHighPass.SettleAt(std::isfinite(slot.rightRest) ? slot.rightRest : 0.0);
}

// A size change makes the kept rest copies and levels those of another submodel. The flag makes
// Reset ask for a rebuild until the models have come to rest again. Before Prepare there are no
// such copies to go stale.
void MultiModelNAMAmpEffect::MarkRestStaleIfSlimmable() noexcept {
    if (!prepared) return;
    for (const ModelSlot& s : slots)
        for (const nam::DSP* model : {s.leftModel.get(), s.rightModel.get()})
            if (dynamic_cast<const nam::SlimmableModel*>(model) != nullptr) restStale = true;
}

bool MultiModelNAMAmpEffect::LoadResources(const std::vector<NodeResource>& records,
                                           const std::vector<std::filesystem::path>& files) {
    // The old blend goes first, so every failing return below leaves no slots and Process passes
    // the sound through. With no slots the latency falls to 0.
    slots.clear();
    selectionSlots.clear();
    slotParameterIds.clear();
    resetWeights = true;
    UpdateSlotLatencies();
    const std::size_t n = std::min(records.size(), files.size());
    if (n == 0) return false;
    // A capture that cannot be made (its file missing or unreadable) leaves the blend
    // passing the sound through until it is there: the others alone would play the whole
    // knob's range on what is left of the blend.
    std::string unmade;
    for (std::size_t i = 0; i < n; ++i) {
        const NodeResource& r = records[i];
        // A record bound to another parameter than the configured one is skipped; a blank id on
        // either side matches.
        if (!parameterId.empty() && !r.parameterId.empty() && parameterId != r.parameterId) continue;
        ModelSlot slot;
        slot.path = files[i];
        slot.parameterId = r.parameterId;
        // Without a value of its own a capture takes its place in the list, so three such captures
        // sit at 0, 1 and 2.
        slot.value = r.parameterValue ? *r.parameterValue : static_cast<double>(i);
        slot.parameters = r.parameters;
        // Each model's own trim keeps the blend's loudness even as it moves between models.
        if (r.levelTrimDb && std::isfinite(*r.levelTrimDb) && *r.levelTrimDb != 0.0)
            slot.levelTrim = static_cast<float>(std::pow(10.0, 0.05 * std::clamp(*r.levelTrimDb, -24.0, 24.0)));
        // A record with a single id and value is turned into a one-entry map, so the selection
        // sees a single form. The trim above is in decibels: -6 gives a factor of about 0.501.
        if (slot.parameters.empty() && !r.parameterId.empty() && r.parameterValue)
            slot.parameters[r.parameterId] = *r.parameterValue;
        // The loop goes on after a failure so that the message can name each capture that could
        // not be made.
        if (!LoadSlotModel(slot)) {
            unmade += (unmade.empty() ? "" : ", ") + slot.path.filename().string();
            continue;
        }
        for (const auto& kv : slot.parameters) slotParameterIds.insert(kv.first);
        try {
            PrepareSlot(slot);
        } catch (const std::exception& e) {
            lastError = "Slot preparation failed: " + std::string(e.what());
            continue;
        }
        slots.push_back(std::move(slot));
    }
    if (!unmade.empty()) {
        slots.clear();
        slotParameterIds.clear();
        lastError = "Blend model could not be loaded: " + unmade + "; the blend passes the sound through";
        LogLine("[MultiModelNAMAmpEffect] " + lastError);
        return false;
    }
    if (slots.empty()) {
        slotParameterIds.clear();
        lastError = "No blend model could be loaded";
        return false;
    }
    // Neighbouring slots must be neighbours in value for the blend. The stable sort keeps captures
    // of equal value in the order they were given.
    std::stable_sort(slots.begin(), slots.end(),
                     [](const ModelSlot& a, const ModelSlot& b) { return a.value < b.value; });
    // Built after the sort, because the weights computed from selectionSlots are used as indexes
    // into slots. The two lists must stay in the same order.
    for (const ModelSlot& s : slots) selectionSlots.push_back(BlendSlot{s.value, s.parameters});
    UpdateSlotLatencies();
    UpdateCalibrationGains(ComputeBlendWeights());
    lastError.clear();
    return true;
}

// May be called again with a new rate or block size; the worker pool is told of this effect once.
// prepared has to be set before the slots are handled, or PrepareSlot would stop after sizing its
// buffers.
void MultiModelNAMAmpEffect::Prepare(double rate, int maxBlock) {
    if (!workerPoolRegistered) {
        workerPoolUser = RealtimeWorkerPool::AddUser();
        workerPoolRegistered = true;
    }
    maxBlockSize = std::max(1, maxBlock);
    prepared = true;
    // A full weight change from 0 to 1 takes 30 ms: at 48000 that is 1440 samples, hence steps of
    // 1/1440. The lower limit of 1 keeps the step from exceeding 1.
    weightStep = 1.0 / std::max(1.0, 0.03 * rate);
    sampleRate = rate;
    const auto n = static_cast<std::size_t>(maxBlockSize);
    for (auto* v : {&leftIn, &rightIn, &leftDry, &rightDry, &leftWet, &rightWet}) v->assign(n, 0.0f);
    // A factor given before the slots were prepared that one cannot take gives way to the
    // largest all of them can, so the blend still plays.
    const int fitted = FitOversamplingSetting(oversampling, [this](int factor) { CheckSlotBuffers(factor); },
                                              prepareNotice);
    // A notice means the wanted factor did not fit, and the fitted one replaces the setting before
    // any slot is prepared.
    if (!prepareNotice.empty()) {
        LogLine("[MultiModelNAMAmpEffect] " + prepareNotice);
        oversampling = fitted;
    }
    PrepareSlotResamplers();
}

// Every slot's buffers at a factor, checked before any slot changes: a factor one slot
// cannot take leaves all of them playing undisturbed.
void MultiModelNAMAmpEffect::CheckSlotBuffers(int factor) const {
    // Nothing is returned, so a factor that does not fit can reach the callers only as an
    // exception.
    for (const ModelSlot& s : slots) {
        const double modelRate = RateOf(*s.leftModel);
        for (const nam::DSP* model : {s.leftModel.get(), s.rightModel.get()})
            NamOversamplingProcessor::CheckModelBuffers(*model, sampleRate, modelRate, std::max(1, maxBlockSize),
                                                        factor);
    }
}

// Prepares all slots afresh, which also brings their models to rest. That is why a pending reset
// request and the stale mark can be dropped, and why the next block starts without ramps.
void MultiModelNAMAmpEffect::PrepareSlotResamplers() {
    if (!prepared) return;
    for (ModelSlot& s : slots) PrepareSlot(s);
    UpdateSlotLatencies();
    resetWeights = true;
    modelResetRequested = false;
    restStale = false;
}

void MultiModelNAMAmpEffect::UpdateSlotLatencies() {
    // A model running at the host rate has no resampler and counts as 0 samples late.
    auto lat = [](const NamOversamplingProcessor& p) { return p.HasResampler() ? p.GetLatencySamples() : 0; };
    latency = 0;
    for (const ModelSlot& s : slots) latency = std::max({latency, lat(s.leftOversampler), lat(s.rightOversampler)});
    const auto extra = static_cast<std::size_t>(std::max(2, maxBlockSize + 1));
    for (ModelSlot& s : slots) {
        // Each channel is held back by what it lacks to the slowest. With latencies of 10 and 4
        // samples the delays are 0 and 6, so the slots add up in step; otherwise a crossfade would
        // comb-filter.
        const int dl = std::max(0, latency - lat(s.leftOversampler));
        const int dr = std::max(0, latency - lat(s.rightOversampler));
        s.leftAlign.Configure(dl, static_cast<std::size_t>(dl) + extra);
        s.rightAlign.Configure(dr, static_cast<std::size_t>(dr) + extra);
    }
    // The dry path is delayed by the full latency, so that it lines up with the wet one when mix
    // lies between 0 and 1. The buffer holds the delay plus one block.
    const auto size = static_cast<std::size_t>(std::max(1, maxBlockSize) + latency + 1);
    leftDryDelay.Configure(latency, size);
    rightDryDelay.Configure(latency, size);
}

bool MultiModelNAMAmpEffect::IsSnapBlendMode() const noexcept { return IsBlendSnapMode(blendModeOverride, snap); }

// The selection works on the value list rather than the slots, and its first and second index
// both. The pointers refer to members and are needed just for this call.
BlendWeights MultiModelNAMAmpEffect::ComputeBlendWeights() const noexcept {
    BlendSelectionInput in;
    in.slots = selectionSlots;
    in.blend = blend;
    in.currentValues = &parameterValues;
    in.slotKeys = &slotParameterIds;
    in.snap = IsSnapBlendMode();
    return tonewell::ComputeBlendWeights(in);
}

// Sets the gain targets, not the gains in use: ProcessBlockCore ramps to them. Needs weights
// computed from the present slots, since first and second are used as indexes unchecked.
void MultiModelNAMAmpEffect::UpdateCalibrationGains(const BlendWeights& w) noexcept {
    calibrationInputGain = calibrationOutputGain = 1.0;
    if (slots.empty() || !useCalibration) {
        targetInputGain = inputGain;
        targetOutputGain = outputGain;
        return;
    }
    const ModelSlot& lo = slots[static_cast<std::size_t>(w.first)];
    const ModelSlot& hi = slots[static_cast<std::size_t>(w.second)];
    auto weighted = [&](const std::optional<double>& l, const std::optional<double>& h) -> std::optional<double> {
        // With both levels known the result follows the blend; with one known it stands for both
        // slots; with neither the calibration gain stays 1.
        if (l && h) return w.secondWeight * *h + w.firstWeight * *l;
        if (h) return h;
        return l;
    };
    const auto levelIn = weighted(lo.modelInputLevelDbu, hi.modelInputLevelDbu);
    const auto levelOut = weighted(lo.modelOutputLevelDbu, hi.modelOutputLevelDbu);
    if (calibrationLevelEnabled && calibrationLevelDbu) {
        const double l = *calibrationLevelDbu;
        // A setting of 12 against a model level of 18 gives -6 dB, a factor of about 0.501, at the
        // input and +6 dB, about 1.995, at the output. The differences are held within 24 dB
        // either way.
        if (levelIn) calibrationInputGain = std::pow(10.0, std::clamp(l - *levelIn, -24.0, 24.0) / 20.0);
        if (levelOut) calibrationOutputGain = std::pow(10.0, std::clamp(*levelOut - l, -24.0, 24.0) / 20.0);
    }
    // Remembers which settings these gains belong to, so CheckLevelGeneration does not compute
    // them again.
    calibrationGeneration = OutputLevelSettingsGeneration.load(std::memory_order_acquire);
    targetInputGain = inputGain * calibrationInputGain;
    targetOutputGain = outputGain * calibrationOutputGain;
}

// Stores one value and recomputes the gain targets, as blend or any named parameter can change
// which slots count. An id not listed here is kept in parameterValues, where the blend selection
// looks it up.
void MultiModelNAMAmpEffect::SetParameter(const std::string& id, double value) {
    // std::clamp would hand a NaN straight through, so NaN becomes the lower bound.
    auto clampTo = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
    if (id == "blend") blend = clampTo(value, 0.0, 1.0);
    else if (id == "inputGain") inputGain = std::pow(10.0, clampTo(value, -24.0, 24.0) / 20.0);
    else if (id == "outputGain") outputGain = std::pow(10.0, clampTo(value, -24.0, 24.0) / 20.0);
    else if (id == "mix") mix = clampTo(value, 0.0, 1.0);
    else if (id == "useCalibration") useCalibration = value > 0.5;
    else if (id == "enabled") enabled = value > 0.5;
    else if (id == "calibrationInputLevel") {
        // A value that is not finite means no level is known, which switches the calibration off
        // in UpdateCalibrationGains.
        if (std::isfinite(value)) calibrationLevelDbu = value;
        else calibrationLevelDbu.reset();
    } else if (id == "calibrationInputLevelEnabled") calibrationLevelEnabled = value > 0.5;
    else if (!id.empty()) parameterValues[id] = value;
    else return;
    if (!slots.empty()) {
        UpdateCalibrationGains(ComputeBlendWeights());
    } else {
        targetInputGain = inputGain * calibrationInputGain;
        targetOutputGain = outputGain * calibrationOutputGain;
    }
}

double MultiModelNAMAmpEffect::GetParameter(const std::string& id) const {
    // Gains are stored as factors and reported in decibels. SetParameter keeps them at -24 dB or
    // more, so the logarithm it leads to stays finite.
    if (id == "inputGain") return 20.0 * std::log10(inputGain);
    if (id == "outputGain") return 20.0 * std::log10(outputGain);
    if (id == "mix") return mix;
    if (id == "blend") return blend;
    if (id == "enabled") return enabled ? 1.0 : 0.0;
    if (id == "useCalibration") return useCalibration ? 1.0 : 0.0;
    const auto it = parameterValues.find(id);
    return it == parameterValues.end() ? 0.0 : it->second;
}

void MultiModelNAMAmpEffect::ApplySlimmableSize() {
    bool taken = true;
    for (ModelSlot& s : slots) {
        // The call stands left of && so that each model is asked for the new size even after
        // another has refused it. Swapping the operands would leave the remaining models at the
        // old size.
        taken = ApplySlimmable(s.leftModel.get(), slimmableSize) && taken;
        taken = ApplySlimmable(s.rightModel.get(), slimmableSize) && taken;
    }
    FollowSlimmableSize(taken, slimmableSize, slimmableSizeWaiting, "[MultiModelNAMAmpEffect]");
}

// Applies sizes that had to wait, and may re-size models, so it belongs in the rebuild pass. The
// stale mark comes first because the rest copies will no longer match.
void MultiModelNAMAmpEffect::ApplyWaitingSlimmableSize() {
    MarkRestStaleIfSlimmable();
    bool taken = true;
    for (ModelSlot& s : slots) {
        taken = ApplyPendingSlimmableSizeOf(s.leftModel.get(), "[MultiModelNAMAmpEffect]") && taken;
        taken = ApplyPendingSlimmableSizeOf(s.rightModel.get(), "[MultiModelNAMAmpEffect]") && taken;
    }
    FollowWaitingSlimmableSize(taken, slimmableSize, slimmableSizeWaiting, "[MultiModelNAMAmpEffect]");
}

void MultiModelNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    // A refusal describes the latest call alone.
    configRefusal.clear();
    if (key == "parameterId") {
        parameterId = value;
    } else if (key == "blendMode") {
        // Any value other than "snap" means interpolation.
        snap = value == "snap";
    } else if (key == "blendModeOverride") {
        // An unknown value clears the override, which leaves the choice to snap.
        blendModeOverride = (value == "snap" || value == "interpolate") ? value : std::string();
    } else if (key == "slimmableSize") {
        const double before = slimmableSize;
        // Text that is not a number keeps the present size, which is then applied again; the rest
        // copies become stale solely on a real change.
        if (auto v = TryParseDouble(value)) slimmableSize = ClampSlimmableSize(*v);
        if (slimmableSize != before) MarkRestStaleIfSlimmable();
        ApplySlimmableSize();
    } else if (key == "oversampling" || key == "antiAliasPhase") {
        // Kept so that a setting the slots cannot take can be undone.
        const int oldOversampling = oversampling, oldAntiAliasPhase = antiAliasPhase;
        if (!ApplyOversamplingSetting(key, value, oversampling, antiAliasPhase, configRefusal)) return;
        if (!PrepareOversamplingOrRestore(oversampling, antiAliasPhase, oldOversampling, oldAntiAliasPhase,
                                          [this] {
                                              // Checked before anything is re-prepared. Without a
                                              // Prepare call there is no sample rate to check
                                              // against, and the setting is simply stored.
                                              if (prepared) CheckSlotBuffers(NamOversamplingFactor(oversampling));
                                          },
                                          [this] { PrepareSlotResamplers(); },
                                          lastError, "[MultiModelNAMAmpEffect]"))
            configRefusal = lastError;
    }
}

// Returns to the state after preparation without loading or re-sizing anything, as
// ClearIfNonFinite also calls it on the audio thread. The next block jumps to its weights, gains
// and mix.
void MultiModelNAMAmpEffect::Reset() {
    for (ModelSlot& s : slots) {
        s.leftAlign.Clear();
        s.rightAlign.Clear();
    }
    for (auto* v : {&leftIn, &rightIn, &leftDry, &rightDry}) std::fill(v->begin(), v->end(), 0.0f);
    leftDryDelay.Clear();
    rightDryDelay.Clear();
    resetWeights = true;
    // Every slot's models, sounding or not, return to the state their preparation left
    // from the copies at rest kept then (re-sizing and pre-warming allocate), and the
    // high-passes rest on the level they gave. Only a model without a fitting copy is left
    // to the next rebuild pass, and so are models whose slimmable size changed since they
    // came to rest: the copies and rests belong to the submodel played before.
    if (slots.empty()) return;
    bool restored = true;
    for (ModelSlot& s : slots) {
        // The restore stands before && so that it runs for each model even after one has failed.
        restored = s.leftOversampler.RestorePreparedState(*s.leftModel) && restored;
        restored = s.rightOversampler.RestorePreparedState(*s.rightModel) && restored;
        s.leftHighPass.SettleAt(std::isfinite(s.leftRest) ? s.leftRest : 0.0);
        s.rightHighPass.SettleAt(std::isfinite(s.rightRest) ? s.rightRest : 0.0);
    }
    // Stale copies count as not restored, so the models are rebuilt later by ResetModels although
    // the old state was put back for now.
    RequestModelResetUnlessRestored(restored && !restStale, modelResetRequested);
}

// The longest of all slots, sounding or not, since a later blend move can bring in any of them.
int MultiModelNAMAmpEffect::GetWarmUpSamples() const {
    int longest = 0;
    for (const ModelSlot& slot : slots) longest = std::max(longest, slot.warmupLength);
    return longest;
}

void MultiModelNAMAmpEffect::ResetModels() {
    // Cleared first, so a model that throws is not tried again in each rebuild pass until
    // something asks for it.
    modelResetRequested = false;
    try {
        // The reset dropped the copies at rest: the models come to rest again, as a fresh
        // preparation brings them, or every later reset would settle the high-passes on a
        // level the restarted models do not give. The rebuild pass runs with the audio
        // thread outside the node (controller mutex), so the models may run here.
        for (ModelSlot& s : slots) {
            // Both resets come before the run to rest, which works on the two channels together.
            // Before Prepare there is no rate to run at, so that step is left out.
            s.leftOversampler.ResetModel(*s.leftModel);
            s.rightOversampler.ResetModel(*s.rightModel);
            if (prepared) BringSlotToRest(s);
        }
        restStale = false;
    } catch (const std::exception& e) {
        lastError = std::string("Model reset failed: ") + e.what();
        LogLine("[MultiModelNAMAmpEffect] ERROR: " + lastError);
    }
}

// Does its work on the spot rather than handing over an object to finish later, hence the null
// result.
std::unique_ptr<DeferredRebuild> MultiModelNAMAmpEffect::CreateDeferredRebuild() {
    // The audio thread is outside the node here (controller mutex), so models may re-size.
    // A waiting size first: the reset below then brings its submodel to rest.
    if (slimmableSizeWaiting) ApplyWaitingSlimmableSize();
    if (modelResetRequested) ResetModels();
    return nullptr;
}

int MultiModelNAMAmpEffect::ActiveSlotCount() const noexcept {
    int n = 0;
    for (const ModelSlot& s : slots) n += s.active ? 1 : 0;
    return n;
}

// ---- audio thread ----

void MultiModelNAMAmpEffect::UpdateSlotTargets() noexcept {
    // Turns the blend weights into per-slot targets and decides which slots run. Called once at
    // the start of each block and needs at least one slot.
    const BlendWeights w = ComputeBlendWeights();
    for (ModelSlot& s : slots) s.desiredWeight = 0.0;
    // When both ends are the same slot its weight must not count twice.
    double hw = w.first == w.second ? 0.0 : w.secondWeight;
    double lw = w.firstWeight;
    // A share under 2 % is dropped so that its model need not run, and the other is scaled up:
    // 0.985 and 0.015 become 1 and 0.
    if (hw >= 0.02) {
        if (lw < 0.02) lw = 0.0;
    } else {
        hw = 0.0;
    }
    if (lw + hw > 0.0) {
        slots[static_cast<std::size_t>(w.first)].desiredWeight = lw / (lw + hw);
        if (hw > 0.0) slots[static_cast<std::size_t>(w.second)].desiredWeight = hw / (lw + hw);
    } else {
        slots[static_cast<std::size_t>(w.first)].desiredWeight = 1.0;
    }
    // After a load, prepare or reset the weights jump with no warm-up or ramp. The flag stays set
    // here because ProcessBlockCore still needs it for the gains and then clears it.
    if (resetWeights) {
        for (ModelSlot& s : slots) {
            s.targetWeight = s.currentWeight = s.desiredWeight;
            s.warmupRemaining = 0;
            s.active = s.desiredWeight > 0.0;
        }
        return;
    }
    for (ModelSlot& s : slots) {
        // A slot coming in runs unheard until its model has seen enough input, as its state is
        // left over from when it last ran. Its weight starts at 0 so that it fades in afterwards.
        if (!s.active && s.desiredWeight > 0.0) {
            s.active = true;
            s.warmupRemaining = s.warmupLength;
            s.currentWeight = 0.0;
            // Its high-pass stood still while the slot did: it starts again from the level
            // the models rest on, not from where it stopped.
            s.leftHighPass.SettleAt(std::isfinite(s.leftRest) ? s.leftRest : 0.0);
            s.rightHighPass.SettleAt(std::isfinite(s.rightRest) ? s.rightRest : 0.0);
        }
    }
    // Weights are shared out among warmed-up slots alone. If A wants 0.4 while B wants 0.6 and is
    // still warming, A is raised to 1 until B is ready.
    double sum = 0.0;
    for (const ModelSlot& s : slots)
        if (s.active && s.warmupRemaining <= 0) sum += s.desiredWeight;
    for (ModelSlot& s : slots) {
        if (sum > 0.0) s.targetWeight = (s.active && s.warmupRemaining <= 0) ? s.desiredWeight / sum : 0.0;
        else s.targetWeight = s.currentWeight;
    }
    // Fast knob moves can leave many slots fading out. Above four the quietest slot no longer
    // wanted is cut without a fade; at most two are wanted, so one can be found.
    while (ActiveSlotCount() > 4) {
        ModelSlot* drop = nullptr;
        for (ModelSlot& s : slots) {
            if (s.active && s.desiredWeight <= 0.0 && (drop == nullptr || s.currentWeight < drop->currentWeight)) drop = &s;
        }
        if (drop == nullptr) break;
        drop->active = false;
        drop->desiredWeight = drop->targetWeight = drop->currentWeight = 0.0;
        drop->warmupRemaining = 0;
    }
}

// Runs one channel of each active slot, warming ones included. The two channels use separate
// buffers, models and filters and merely read the active flag, so they may run on two threads at
// once.
void MultiModelNAMAmpEffect::ProcessModelSlots(int m, bool right) noexcept {
    const std::vector<float>& input = right ? rightIn : leftIn;
    for (ModelSlot& s : slots) {
        if (!s.active) continue;
        std::vector<double>& in = right ? s.rightIn : s.leftIn;
        std::vector<double>& raw = right ? s.rightModelOut : s.leftModelOut;
        std::vector<float>& out = right ? s.rightOut : s.leftOut;
        for (int i = 0; i < m; ++i) in[i] = input[i];
        RunNamModelBlock(right ? *s.rightModel : *s.leftModel, right ? s.rightOversampler : s.leftOversampler,
                         in.data(), raw.data(), m);
        // The DC high-pass before the alignment delay: the delay's zeros then match the
        // high-passed level at rest.
        NamBiquad& hp = right ? s.rightHighPass : s.leftHighPass;
        for (int i = 0; i < m; ++i) out[i] = static_cast<float>(hp.Process(static_cast<float>(raw[i])));
        (right ? s.rightAlign : s.leftAlign).Process(out.data(), m);
    }
}

// Runs the left channel and times it in microseconds per sample. The first measure is taken as it
// is and later ones move the estimate by an eighth: 1.0 followed by 2.0 gives 1.125. Only this job
// writes loadEstimate, so the right channel's thread does not race with it.
void MultiModelNAMAmpEffect::RunModelsJob(int m) noexcept {
    const auto start = std::chrono::steady_clock::now();
    ProcessModelSlots(m, false);
    const float c = static_cast<float>(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / std::max(1, m));
    loadEstimate = loadEstimate <= 0.0f ? c : loadEstimate + 0.125f * (c - loadEstimate);
}

void MultiModelNAMAmpEffect::RunModelJob(void* context, int jobIndex) noexcept {
    auto* ctx = static_cast<JobContext*>(context);
    if (jobIndex == 0) ctx->effect->RunModelsJob(ctx->m);
    else ctx->effect->ProcessModelSlots(ctx->m, true);
}

// Output level settings can change without a call to this effect. A counter read with acquire
// shows it, and the targets are then worked out again before the block.
void MultiModelNAMAmpEffect::CheckLevelGeneration() noexcept {
    if (OutputLevelSettingsGeneration.load(std::memory_order_acquire) == calibrationGeneration) return;
    if (!slots.empty()) {
        UpdateCalibrationGains(ComputeBlendWeights());
    } else {
        targetInputGain = inputGain * calibrationInputGain;
        targetOutputGain = outputGain * calibrationOutputGain;
    }
    // Stored here as well, since the gain update returns before storing it when calibration is
    // off.
    calibrationGeneration = OutputLevelSettingsGeneration.load(std::memory_order_acquire);
}

// Processes one block whose input the caller has already copied into both the In and the Dry
// buffers. Needs m >= 1 and at least one slot. In mono the right channel's models, delays and
// outputs are left alone.
void MultiModelNAMAmpEffect::ProcessBlockCore(int m, bool stereo, float* outL, float* outR) noexcept {
    UpdateSlotTargets();
    // Starting the ramps at their targets makes the first block after a reset play at its full
    // settings.
    if (resetWeights) {
        previousInputGain = targetInputGain;
        previousOutputGain = targetOutputGain;
        previousMix = mix;
        resetWeights = false;
    }
    const double a = (targetInputGain - previousInputGain) / m;
    for (int j = 0; j < m; ++j) {
        // With j + 1 the last sample lands on the target: from 1 to 2 over four samples gives
        // 1.25, 1.5, 1.75 and 2.
        const float g = static_cast<float>(previousInputGain + (j + 1) * a);
        leftIn[j] *= g;
        if (stereo) rightIn[j] *= g;
    }
    previousInputGain = targetInputGain;
    // The dry copy was taken before the input gain, so it is delayed but not scaled.
    leftDryDelay.Process(leftDry.data(), m);
    if (stereo) rightDryDelay.Process(rightDry.data(), m);
    if (stereo) {
        // The context lives on this stack frame, so both jobs have to be done before the call
        // returns.
        JobContext ctx{this, m};
        const bool parallel =
            TryRunChannelPairOnSharedPool(&MultiModelNAMAmpEffect::RunModelJob, &ctx, m, loadEstimate);
        // With no parallel run both channels are processed here, one after the other.
        if (!parallel) {
            RunModelsJob(m);
            ProcessModelSlots(m, true);
        }
    } else {
        RunModelsJob(m);
    }
    std::fill(leftWet.begin(), leftWet.begin() + m, 0.0f);
    std::fill(rightWet.begin(), rightWet.begin() + m, 0.0f);
    for (ModelSlot& s : slots) {
        if (!s.active) continue;
        // The slot has run this block but is not mixed in. With 100 samples to go and blocks of 64
        // the count falls to 36, then 0, and the third block starts its fade.
        if (s.warmupRemaining >= 1) {
            s.warmupRemaining = std::max(0, s.warmupRemaining - m);
            continue;
        }
        for (int j = 0; j < m; ++j) {
            // Moves by at most weightStep per sample. The last step is the exact remainder, so a
            // fade out ends on 0 and the slot can be switched off below.
            s.currentWeight += std::clamp(s.targetWeight - s.currentWeight, -weightStep, weightStep);
            const float w = static_cast<float>(s.currentWeight) * s.levelTrim;
            leftWet[j] += w * s.leftOut[j];
            if (stereo) rightWet[j] += w * s.rightOut[j];
        }
    }
    for (ModelSlot& s : slots) {
        if (s.active && s.desiredWeight <= 0.0 && s.currentWeight <= 0.0) {
            s.active = false;
            s.warmupRemaining = 0;
        }
    }
    // The dry share ramps over the block with the wet one: a mix moved once per block
    // would otherwise step the dry signal.
    const double x = previousMix * previousOutputGain;
    const double y = (mix * targetOutputGain - x) / m;
    const double z = 1.0 - previousMix;
    const double dz = (previousMix - mix) / m;
    previousOutputGain = targetOutputGain;
    previousMix = mix;
    for (int j = 0; j < m; ++j) {
        const double g = x + (j + 1) * y;
        const double d = z + (j + 1) * dz;
        if (outL) outL[j] = static_cast<float>(g * leftWet[j] + d * leftDry[j]);
        if (stereo && outR) outR[j] = static_cast<float>(g * rightWet[j] + d * rightDry[j]);
    }
}

// One NaN or infinity would live on in the models and recursive filters, so a single bad sample
// resets the whole effect and silences this block on all channels.
void MultiModelNAMAmpEffect::ClearIfNonFinite(float* const* outputs, int channels, int m) noexcept {
    bool bad = false;
    for (int c = 0; c < channels && !bad; ++c) {
        if (outputs[c] == nullptr) continue;
        for (int i = 0; i < m; ++i) {
            if (!std::isfinite(outputs[c][i])) {
                bad = true;
                break;
            }
        }
    }
    if (!bad) return;
    Reset();
    for (int c = 0; c < channels; ++c)
        if (outputs[c]) std::fill(outputs[c], outputs[c] + m, 0.0f);
}

void MultiModelNAMAmpEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    CheckLevelGeneration();
    // Callers should give at most maxBlockSize samples: the buffers hold no more, and output past
    // that point is not written.
    const int m = std::min(maxBlockSize, numSamples);
    if (m <= 0 || leftIn.size() < static_cast<std::size_t>(m)) return;
    // When given, the channel arrays need two entries, either of which may be null.
    float* outL = outputs ? outputs[0] : nullptr;
    float* outR = outputs ? outputs[1] : nullptr;
    const float* inL = inputs ? inputs[0] : nullptr;
    const float* inR = inputs ? inputs[1] : nullptr;
    if (!inL && !inR) {
        if (outL) std::fill(outL, outL + m, 0.0f);
        if (outR) std::fill(outR, outR + m, 0.0f);
        return;
    }
    // A signal on the left alone feeds both channels. With only the right present, the left is
    // taken as silence.
    if (!inR) inR = inL;
    for (int i = 0; i < m; ++i) {
        const float l = inL ? inL[i] : 0.0f;
        // Both inputs are copied before any output is written, so an output may be the same buffer
        // as an input.
        leftDry[i] = leftIn[i] = l;
        rightDry[i] = rightIn[i] = inR ? inR[i] : 0.0f;
    }
    // With no slots or when disabled, the input goes out without gain, mix or delay.
    if (slots.empty() || !enabled) {
        if (outL) std::copy(leftIn.begin(), leftIn.begin() + m, outL);
        if (outR) std::copy(rightIn.begin(), rightIn.begin() + m, outR);
        return;
    }
    ProcessBlockCore(m, true, outL, outR);
    float* outs[2] = {outL, outR};
    ClearIfNonFinite(outs, 2, m);
}

// Runs the left half of the effect alone, so the right models and delays do not advance. A null
// input gives silence.
void MultiModelNAMAmpEffect::ProcessMono(const float* input, float* output, int numSamples) {
    CheckLevelGeneration();
    const int m = std::min(maxBlockSize, numSamples);
    if (output == nullptr || m <= 0 || leftIn.size() < static_cast<std::size_t>(m)) return;
    if (input == nullptr) {
        std::fill(output, output + m, 0.0f);
        return;
    }
    std::copy(input, input + m, leftIn.begin());
    std::copy(input, input + m, leftDry.begin());
    if (slots.empty() || !enabled) {
        std::copy(input, input + m, output);
        return;
    }
    ProcessBlockCore(m, false, output, nullptr);
    float* outs[1] = {output};
    ClearIfNonFinite(outs, 1, m);
}

} // namespace tonewell
