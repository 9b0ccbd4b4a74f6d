#include "effects/neural/amp/OptimizedNAMAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <numbers>

#include "effects/neural/models/NamModelCache.h"
#include "engine/dsp/LinearGlide.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

constexpr double kButterworthQ = 0.7071067811865476;

std::string PathForLog(const std::filesystem::path& path) {
    const auto u8 = path.generic_u8string();
    std::string text(reinterpret_cast<const char*>(u8.data()), u8.size());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}


double ModelRateOf(const nam::DSP& model) {
    const double r = model.get_expected_sample_rate();
    return r > 0.0 ? r : 48000.0;
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) && !ec;
}

} // namespace

OptimizedNAMAmpEffect::~OptimizedNAMAmpEffect() {
    if (workerPoolRegistered) RealtimeWorkerPool::ReleaseUser(workerPoolUser);
}

bool OptimizedNAMAmpEffect::ApplySlimmable(nam::DSP* model, double size) {
    return SetSlimmableSizeOf(model, size, "[OptimizedNAMAmpEffect]");
}

void OptimizedNAMAmpEffect::ApplySlimmableSize() {
    const bool left = ApplySlimmable(leftModel.get(), slimmableSize);
    const bool right = ApplySlimmable(rightModel.get(), slimmableSize);
    FollowSlimmableSize(left && right, slimmableSize, slimmableSizeWaiting, "[OptimizedNAMAmpEffect]");
}

void OptimizedNAMAmpEffect::MarkRestStaleIfSlimmable() noexcept {
    if (!prepared) return;
    if (dynamic_cast<nam::SlimmableModel*>(leftModel.get()) != nullptr ||
        dynamic_cast<nam::SlimmableModel*>(rightModel.get()) != nullptr)
        modelRestStale = true;
}

void OptimizedNAMAmpEffect::ApplyWaitingSlimmableSize() {
    MarkRestStaleIfSlimmable();
    const bool left = ApplyPendingSlimmableSizeOf(leftModel.get(), "[OptimizedNAMAmpEffect]");
    const bool right = ApplyPendingSlimmableSizeOf(rightModel.get(), "[OptimizedNAMAmpEffect]");
    FollowWaitingSlimmableSize(left && right, slimmableSize, slimmableSizeWaiting, "[OptimizedNAMAmpEffect]");
}

void OptimizedNAMAmpEffect::Prepare(double rate, int maxBlock) {
    if (!workerPoolRegistered) {
        workerPoolUser = RealtimeWorkerPool::AddUser();
        workerPoolRegistered = true;
    }
    maxBlockSize = std::max(1, maxBlock);
    sampleRate = rate;
    prepared = true;
    const auto n = static_cast<std::size_t>(maxBlockSize);
    leftIn.assign(n, 0.0);
    rightIn.assign(n, 0.0);
    leftOut.assign(n, 0.0);
    rightOut.assign(n, 0.0);
    leftDry.assign(n, 0.0f);
    rightDry.assign(n, 0.0f);
    inputGainBuffer.assign(n, 1.0f);
    outputGainBuffer.assign(n, 1.0f);
    mixBuffer.assign(n, 1.0f);
    rampLength = GlideSamples(0.01, sampleRate);
    const double tone[4] = {bassDb, midDb, trebleDb, presenceDb};
    for (int band = 0; band < 4; ++band) {
        toneGlides[static_cast<std::size_t>(band)].SetTime(0.02, sampleRate);
        toneGlides[static_cast<std::size_t>(band)].Jump(tone[band]);
    }
    UpdateToneFilters();
    FitOversamplingToModels();
    try {
        UpdateOversamplingRate();
    } catch (const std::exception& e) {
        lastError = kOversamplingFailed + std::string(e.what());
        LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
        throw;
    }
}

// A factor given before the models were prepared (the engine setting, a stored node) that
// they cannot take gives way to the largest one they can, so the amp still plays.
void OptimizedNAMAmpEffect::FitOversamplingToModels() {
    const double rate = leftModel ? ModelRateOf(*leftModel) : sampleRate;
    const int fitted =
        FitOversamplingSetting(oversampling, [&](int factor) { CheckModels(rate, factor); }, prepareNotice);
    if (prepareNotice.empty()) return;
    LogLine("[OptimizedNAMAmpEffect] " + prepareNotice);
    oversampling = fitted;
}

void OptimizedNAMAmpEffect::CheckModels(double rate, int factor) const {
    for (const nam::DSP* model : {leftModel.get(), rightModel.get()})
        if (model != nullptr)
            NamOversamplingProcessor::CheckModelBuffers(*model, sampleRate, rate, maxBlockSize, factor);
}

void OptimizedNAMAmpEffect::UpdateOversamplingRate() {
    modelRate = leftModel ? ModelRateOf(*leftModel) : sampleRate;
    const int factor = NamOversamplingFactor(oversampling);
    targetRate = modelRate;
    if (modelRate > 0.0 && sampleRate > 0.0 && factor > 1) {
        targetRate = std::max(1.0, std::round(factor * sampleRate / modelRate)) * modelRate;
    }
    modelMaxBlock = std::max(1, static_cast<int>(std::ceil(maxBlockSize * targetRate / std::max(sampleRate, 1.0))) + 1);
    SetupOutputFilter(5.0, kButterworthQ);
    ResetModelsIfNeeded();
}

void OptimizedNAMAmpEffect::SetupOutputFilter(double frequencyHz, double q) {
    if (!(sampleRate > 0.0)) return;
    for (Biquad& b : outputHighPass) DesignNamHighPass(b, frequencyHz, q, sampleRate);
}

void OptimizedNAMAmpEffect::ResetModelsIfNeeded() {
    if (!prepared) return;
    const int factor = NamOversamplingFactor(oversampling);
    const int mode = NamAntiAliasPhaseMode(antiAliasPhase);
    if (!resetPending && targetRate == lastTargetRate && modelMaxBlock == lastModelMaxBlock &&
        sampleRate == lastHostRate && maxBlockSize == lastMaxBlock && factor == lastFactor && mode == lastMode) {
        return;
    }
    // Both models are checked before either changes: a factor they cannot take leaves the
    // node playing, undisturbed, what it was prepared for.
    CheckModels(modelRate, factor);
    // A failure from here on may leave a channel half prepared: the next pass prepares again.
    resetPending = true;
    if (leftModel && rightModel) {
        // The two channels share nothing, so their (slow) preparation overlaps.
        auto right = std::async(std::launch::async, [&] {
            rightOversampler.Prepare(*rightModel, sampleRate, modelRate, maxBlockSize, factor, mode);
        });
        std::exception_ptr leftFailure;
        try {
            leftOversampler.Prepare(*leftModel, sampleRate, modelRate, maxBlockSize, factor, mode);
        } catch (...) {
            leftFailure = std::current_exception();
        }
        right.get();
        if (leftFailure) std::rethrow_exception(leftFailure);
    } else if (leftModel) {
        leftOversampler.Prepare(*leftModel, sampleRate, modelRate, maxBlockSize, factor, mode);
    } else if (rightModel) {
        rightOversampler.Prepare(*rightModel, sampleRate, modelRate, maxBlockSize, factor, mode);
    }
    const int latency = std::max(0, GetLatencySamples());
    const auto size = static_cast<std::size_t>(latency + std::max(2, maxBlockSize + 1));
    leftDryDelay.Configure(latency, size);
    rightDryDelay.Configure(latency, size);
    lastTargetRate = targetRate;
    lastModelMaxBlock = modelMaxBlock;
    lastHostRate = sampleRate;
    lastMaxBlock = maxBlockSize;
    lastFactor = factor;
    lastMode = mode;
    resetPending = false;
    modelResetRequested = false;
    SettleFiltersOnModelRest();
}

void OptimizedNAMAmpEffect::SettleFiltersOnModelRest() {
    const int n = std::min(maxBlockSize, kRestProbeSamples);
    modelRest = {0.0, 0.0};
    modelRestStale = false;
    if (!leftModel || n <= 0 || leftIn.size() < static_cast<std::size_t>(n)) return;
    // A re-prepared model rests on what it gives for silence, which need not be 0: the
    // filters after it start at rest on that level, or a model's offset would be heard as a
    // thump dying away through the 5 Hz high-pass (and swell a switch to it mid-note).
    bool failed = false;
    modelRest[0] = RunToRest(*leftModel, leftOversampler, leftIn.data(), leftOut.data(), n, sampleRate, failed);
    // Without a right model the right channel plays the left model's output.
    modelRest[1] = rightModel ? RunToRest(*rightModel, rightOversampler, rightIn.data(), rightOut.data(), n,
                                          sampleRate, failed)
                              : modelRest[0];
    if (failed) processFailure = true;
    SettleFilters();
}

double OptimizedNAMAmpEffect::RunToRest(nam::DSP& model, NamOversamplingProcessor& processor, double* in,
                                        double* out, int n, double hostRate, bool& failed) {
    return RunNamModelToRest(model, processor, in, out, n, hostRate, kRestProbeSeconds, failed);
}

void OptimizedNAMAmpEffect::SettleFilters() noexcept {
    bool flat = true;
    for (const ChunkGlide& g : toneGlides) flat = flat && g.value == 0.0;
    for (int ch = 0; ch < 2; ++ch) {
        double x = modelRest[static_cast<std::size_t>(ch)];
        if (!std::isfinite(x)) continue;
        if (!flat)
            for (int band = 0; band < 4; ++band) x = toneFilters[static_cast<std::size_t>(band * 2 + ch)].SettleAt(x);
        outputHighPass[static_cast<std::size_t>(ch)].SettleAt(x);
    }
}

int OptimizedNAMAmpEffect::GetWarmUpSamples() const {
    if (!leftModel) return 0;
    // Besides the model's reach, the 5 Hz high-pass must take up the offset a note gives
    // the model (another than the silence one the filters rest on): after the settle time a
    // new right model is given, about 2% of it is left.
    const int settle = std::max(0, static_cast<int>(sampleRate * kModelSettleSeconds));
    return std::max(NamWarmUpSamples(*leftModel, targetRate, sampleRate), settle);
}

int OptimizedNAMAmpEffect::GetLatencySamples() const {
    const int l = leftModel && leftOversampler.HasResampler() ? leftOversampler.GetLatencySamples() : 0;
    const int r = rightModel && rightOversampler.HasResampler() ? rightOversampler.GetLatencySamples() : 0;
    return std::max({0, l, r});
}

bool OptimizedNAMAmpEffect::LoadResources(const std::vector<NodeResource>&,
                                          const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return false;
    return LoadModel(files.front());
}

bool OptimizedNAMAmpEffect::LoadModel(const std::filesystem::path& path) {
    const std::string shown = PathForLog(path);
    try {
        if (!FileExists(path)) {
            lastError = "Model file not found: " + shown;
            LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
            return false;
        }
        std::string why;
        std::unique_ptr<nam::DSP> left = NamModelCache::CreateDSP(path, &why);
        std::unique_ptr<nam::DSP> right;
        if (left && stereoInput) right = NamModelCache::CreateDSP(path, &why);
        if (!left || (stereoInput && !right)) {
            lastError = "Failed to parse NAM model file: " + shown + (why.empty() ? "" : " (" + why + ")");
            LogLine("[OptimizedNAMAmpEffect] ERROR: Failed to parse NAM model file: " + shown);
            return false;
        }
        ApplySlimmable(left.get(), slimmableSize);
        ApplySlimmable(right.get(), slimmableSize);

        // Keep the previous state so that a failing preparation leaves it in force.
        std::unique_ptr<nam::DSP> oldLeft = std::move(leftModel);
        std::unique_ptr<nam::DSP> oldRight = std::move(rightModel);
        const std::filesystem::path oldPath = modelPath;
        leftModel = std::move(left);
        rightModel = std::move(right);
        modelPath = path;
        try {
            resetPending = true;
            UpdateOversamplingRate();
        } catch (...) {
            leftModel = std::move(oldLeft);
            rightModel = std::move(oldRight);
            modelPath = oldPath;
            resetPending = true;
            try {
                UpdateOversamplingRate();
            } catch (...) {
            }
            throw;
        }
        modelGeneration += 1;
        rightModelPending = false;
        rightModelFailed = false;
        rightFadePosition = -1;
        modelInputLevelDbu.reset();
        modelOutputLevelDbu.reset();
        if (leftModel->has_input_level()) modelInputLevelDbu = leftModel->get_input_level();
        if (leftModel->has_output_level()) modelOutputLevelDbu = leftModel->get_output_level();
        UpdateCalibrationGains();
        lastError.clear();
        return true;
    } catch (const std::exception& e) {
        lastError = "Exception loading model " + shown + ": " + e.what();
        LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
    } catch (...) {
        lastError = "Unknown exception loading model " + shown;
        LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
    }
    return false;
}

void OptimizedNAMAmpEffect::SetStereoInput(bool on) {
    stereoInput = on;
    if (on) {
        if (leftModel && !rightModel && !modelPath.empty()) {
            if (!prepared) {
                std::string why;
                rightModel = NamModelCache::CreateDSP(modelPath, &why);
                ApplySlimmable(rightModel.get(), slimmableSize);
                if (!rightModel) lastError = "Failed to create right-channel model: " + PathForLog(modelPath);
                resetPending = true;
            } else if (!rightModelPending) {
                // A new request: a right model that failed before is tried once more.
                rightModelPending = true;
                rightModelFailed = false;
                NoteDeferredRebuildPending();
            }
        }
    } else if (!prepared) {
        rightModel.reset();
    }
}

std::unique_ptr<DeferredRebuild> OptimizedNAMAmpEffect::CreateDeferredRebuild() {
    // The audio thread is outside the node here (controller mutex), so models may re-size.
    // A waiting size first: the reset below then brings its submodel to rest.
    if (slimmableSizeWaiting) ApplyWaitingSlimmableSize();
    if (modelResetRequested) ResetModels();
    if (!(rightModelPending && stereoInput && leftModel && !rightModel && !modelPath.empty())) {
        rightModelPending = false;
        return nullptr;
    }
    auto job = std::make_unique<RightModelBuild>();
    job->modelGeneration = modelGeneration;
    job->modelPath = modelPath;
    job->slimmableSize = slimmableSize;
    job->hostRate = sampleRate;
    job->modelRate = modelRate;
    job->maxBlock = maxBlockSize;
    job->oversamplingFactor = NamOversamplingFactor(oversampling);
    job->antiAliasMode = NamAntiAliasPhaseMode(antiAliasPhase);
    return job;
}

void OptimizedNAMAmpEffect::RightModelBuild::Run() {
    try {
        std::string why;
        model = NamModelCache::CreateDSP(modelPath, &why);
        if (!model) {
            error = "Failed to create right-channel model: " + PathForLog(modelPath) +
                    (why.empty() ? "" : " (" + why + ")");
            return;
        }
        ApplySlimmable(model.get(), slimmableSize);
        oversampler.Prepare(*model, hostRate, modelRate, maxBlock, oversamplingFactor, antiAliasMode);
        // It comes to rest as the left model did when it was prepared, so that a reset
        // returns both channels to rest; the node plays it only after a hold anyway.
        const int n = std::max(1, std::min(maxBlock, kRestProbeSamples));
        std::vector<double> in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
        bool failed = false;
        rest = RunToRest(*model, oversampler, in.data(), out.data(), n, hostRate, failed);
    } catch (const std::exception& e) {
        model.reset();
        error = "Exception building right-channel model " + PathForLog(modelPath) + ": " + e.what();
    } catch (...) {
        model.reset();
        error = "Unknown exception building right-channel model " + PathForLog(modelPath);
    }
}

void OptimizedNAMAmpEffect::CommitDeferredRebuild(DeferredRebuild* job) {
    auto* build = dynamic_cast<RightModelBuild*>(job);
    if (build == nullptr) return;
    if (!build->model) {
        // Only a job for the current model and settings says anything about this node.
        if (build->modelGeneration == modelGeneration && !rightModel && rightModelPending) {
            lastError = build->error.empty() ? "Failed to create right-channel model" : build->error;
            LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
            rightModelPending = false;
            rightModelFailed = true;
        }
        return;
    }
    if (build->modelGeneration != modelGeneration || rightModel || !stereoInput) return;
    // A model prepared for other rates, another block, filter or size would play out of
    // step with the left one: the node asks for one built for what it plays now.
    if (build->oversamplingFactor != NamOversamplingFactor(oversampling) || build->modelRate != modelRate ||
        build->hostRate != sampleRate || build->maxBlock != maxBlockSize ||
        build->antiAliasMode != NamAntiAliasPhaseMode(antiAliasPhase) || build->slimmableSize != slimmableSize) {
        if (rightModelPending && leftModel) NoteDeferredRebuildPending();
        return;
    }
    std::swap(rightModel, build->model);
    std::swap(rightOversampler, build->oversampler);
    // A reset settles the right channel's filters on this model's level, not the left's.
    modelRest[1] = build->rest;
    rightModelPending = false;
    rightFadePosition = 0;
    rightFadeHold = std::max(0, static_cast<int>(sampleRate * kModelSettleSeconds));
    rightFadeLength = std::max(1, static_cast<int>(sampleRate * 0.03));
    // The right channel now adds its own latency to the dry path.
    const int latency = std::max(0, GetLatencySamples());
    if (latency != leftDryDelay.Delay()) {
        const auto size = static_cast<std::size_t>(latency + std::max(2, maxBlockSize + 1));
        leftDryDelay.Configure(latency, size);
        rightDryDelay.Configure(latency, size);
    }
}

void OptimizedNAMAmpEffect::RecomputeTargetGains() noexcept {
    targetInputGain = inputGain * calibrationInputGain;
    targetOutputGain = outputGain * calibrationOutputGain;
}

void OptimizedNAMAmpEffect::UpdateCalibrationGains() noexcept {
    calibrationInputGain = 1.0;
    calibrationOutputGain = 1.0;
    if (useCalibration && calibrationLevelEnabled && calibrationLevelDbu) {
        const double l = *calibrationLevelDbu;
        if (modelInputLevelDbu) calibrationInputGain = std::pow(10.0, std::clamp(l - *modelInputLevelDbu, -24.0, 24.0) / 20.0);
        if (modelOutputLevelDbu) calibrationOutputGain = std::pow(10.0, std::clamp(*modelOutputLevelDbu - l, -24.0, 24.0) / 20.0);
    }
    calibrationGeneration = OutputLevelSettingsGeneration.load(std::memory_order_acquire);
    RecomputeTargetGains();
}

void OptimizedNAMAmpEffect::UpdateToneFilters() {
    if (!(sampleRate > 0.0)) return;
    for (int band = 0; band < 4; ++band) {
        const double db = toneGlides[static_cast<std::size_t>(band)].value;
        for (int ch = 0; ch < 2; ++ch) DesignNamToneBand(toneFilters[static_cast<std::size_t>(band * 2 + ch)], band, db, sampleRate);
    }
}

void OptimizedNAMAmpEffect::StepToneGlides() noexcept {
    if (!(sampleRate > 0.0)) return;
    for (int band = 0; band < 4; ++band) {
        ChunkGlide& g = toneGlides[static_cast<std::size_t>(band)];
        if (!g.Step()) continue;
        for (int ch = 0; ch < 2; ++ch) {
            Biquad& f = toneFilters[static_cast<std::size_t>(band * 2 + ch)];
            DesignNamToneBand(f, band, g.value, sampleRate);
            // A band landing on 0 dB is skipped from then on: it starts again from rest.
            if (g.value == 0.0) f.ClearState();
        }
    }
}

bool OptimizedNAMAmpEffect::IsToneFlat() const noexcept {
    return std::fabs(bassDb) <= 1e-6 && std::fabs(midDb) <= 1e-6 && std::fabs(trebleDb) <= 1e-6 &&
           std::fabs(presenceDb) <= 1e-6;
}

void OptimizedNAMAmpEffect::SetParameter(const std::string& id, double value) {
    auto clampTo = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
    if (id == "inputGain") {
        inputGain = std::pow(10.0, clampTo(value, -24.0, 24.0) / 20.0);
        RecomputeTargetGains();
    } else if (id == "outputGain") {
        outputGain = std::pow(10.0, clampTo(value, -24.0, 24.0) / 20.0);
        RecomputeTargetGains();
    } else if (id == "bass" || id == "mid" || id == "treble" || id == "presence") {
        const double db = clampTo(value, -10.0, 10.0);
        const int band = id == "bass" ? 0 : id == "mid" ? 1 : id == "treble" ? 2 : 3;
        (band == 0 ? bassDb : band == 1 ? midDb : band == 2 ? trebleDb : presenceDb) = db;
        // Before the first Prepare the band starts there; afterwards it glides there.
        if (prepared) toneGlides[static_cast<std::size_t>(band)].Aim(db);
        else toneGlides[static_cast<std::size_t>(band)].Jump(db);
    } else if (id == "mix") {
        mix = clampTo(value, 0.0, 1.0);
    } else if (id == "useCalibration") {
        useCalibration = value > 0.5;
        UpdateCalibrationGains();
    } else if (id == "enabled") {
        enabled = value > 0.5;
    } else if (id == "calibrationInputLevel") {
        if (std::isfinite(value)) calibrationLevelDbu = value;
        else calibrationLevelDbu.reset();
        UpdateCalibrationGains();
    } else if (id == "calibrationInputLevelEnabled") {
        calibrationLevelEnabled = value > 0.5;
        UpdateCalibrationGains();
    }
}

double OptimizedNAMAmpEffect::GetParameter(const std::string& id) const {
    if (id == "inputGain") return 20.0 * std::log10(inputGain);
    if (id == "outputGain") return 20.0 * std::log10(outputGain);
    if (id == "mix") return mix;
    if (id == "bass") return bassDb;
    if (id == "mid") return midDb;
    if (id == "treble") return trebleDb;
    if (id == "presence") return presenceDb;
    if (id == "enabled") return enabled ? 1.0 : 0.0;
    if (id == "useCalibration") return useCalibration ? 1.0 : 0.0;
    return 0.0;
}

void OptimizedNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    configRefusal.clear();
    if (key == "useCalibration") {
        useCalibration = value == "1" || value == "true" || value == "True" || value == "TRUE";
        UpdateCalibrationGains();
    } else if (key == "slimmableSize") {
        const double before = slimmableSize;
        if (auto v = TryParseDouble(value)) slimmableSize = ClampSlimmableSize(*v);
        if (slimmableSize != before) MarkRestStaleIfSlimmable();
        ApplySlimmableSize();
    } else if (key == "oversampling" || key == "antiAliasPhase") {
        const int oldOversampling = oversampling, oldAntiAliasPhase = antiAliasPhase;
        if (!ApplyOversamplingSetting(key, value, oversampling, antiAliasPhase, configRefusal)) return;
        // The models' check runs inside the prepare, which needs the new rates first.
        if (!PrepareOversamplingOrRestore(oversampling, antiAliasPhase, oldOversampling, oldAntiAliasPhase, {},
                                          [this] { UpdateOversamplingRate(); }, lastError,
                                          "[OptimizedNAMAmpEffect]"))
            configRefusal = lastError;
    }
}

void OptimizedNAMAmpEffect::Reset() {
    ResetRealtime();
    // Both channels start again from the same pre-warmed state: no right-channel fade-in
    // goes on past a reset.
    rightFadePosition = -1;
}

void OptimizedNAMAmpEffect::ResetRealtime() noexcept {
    std::fill(leftIn.begin(), leftIn.end(), 0.0);
    std::fill(rightIn.begin(), rightIn.end(), 0.0);
    std::fill(leftOut.begin(), leftOut.end(), 0.0);
    std::fill(rightOut.begin(), rightOut.end(), 0.0);
    std::fill(leftDry.begin(), leftDry.end(), 0.0f);
    std::fill(rightDry.begin(), rightDry.end(), 0.0f);
    leftDryDelay.Clear();
    rightDryDelay.Clear();
    inputRamp.Reset();
    outputRamp.Reset();
    mixRamp.Reset();
    for (ChunkGlide& g : toneGlides) g.Jump(g.target);
    UpdateToneFilters();
    for (Biquad& b : toneFilters) b.ClearState();
    for (Biquad& b : outputHighPass) b.ClearState();
    // The filters rest on the level the models gave for silence when they were prepared,
    // as a freshly prepared node's do: a model's offset is no thump after a reset.
    SettleFilters();
    // The models return to the state their preparation left (histories cleared, pre-warmed,
    // then run to rest) from the copy kept then: re-sizing and pre-warming allocate. Only a
    // model without a fitting copy is left to the next rebuild pass (CreateDeferredRebuild),
    // and so are models whose slimmable size changed since they came to rest: the copies
    // and modelRest belong to the submodel played before, so the pass reads the rest again.
    if (!leftModel && !rightModel) return;
    const bool restored = RestoreModels();
    RequestModelResetUnlessRestored(restored && !modelRestStale, modelResetRequested);
}

bool OptimizedNAMAmpEffect::RestoreModels() noexcept {
    bool restored = true;
    if (leftModel) restored = leftOversampler.RestorePreparedState(*leftModel) && restored;
    if (rightModel) restored = rightOversampler.RestorePreparedState(*rightModel) && restored;
    return restored;
}

void OptimizedNAMAmpEffect::ResetModels() {
    modelResetRequested = false;
    try {
        if (leftModel) leftOversampler.ResetModel(*leftModel);
        if (rightModel) rightOversampler.ResetModel(*rightModel);
        // The reset dropped the copies at rest (the resampler's too): without bringing the
        // models to rest again, every later reset would settle the filters on a level the
        // restarted resampler does not give. The rebuild pass runs with the audio thread
        // outside the node (controller mutex), so the models may run here.
        SettleFiltersOnModelRest();
    } catch (const std::exception& e) {
        lastError = std::string("Model reset failed: ") + e.what();
        LogLine("[OptimizedNAMAmpEffect] ERROR: " + lastError);
    }
}

} // namespace tonewell
