/*
 * Runs one of several mono models at a time and lets another thread change which one without
 * blocking the audio thread. ready_ names the published submodel, running_ the one a block is
 * using, and pending_ a choice that could not be taken yet. The block methods enter through
 * BlockScope and never take mutex_, which serialises reset, multiplier changes and switching. A
 * size goes through choose to switch_to, which prepares the submodel before storing it in ready_.
 */
#include "nam/container/Container.h"

#include "nam/Limits.h"
#include "nam/ModelLoader.h"
#include "nam/ModelRegistry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nam::container {

namespace {
std::string format_rate(double rate) {
    std::ostringstream s;
    s << rate;
    return s.str();
}
} // namespace

ContainerModel::ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate)
    : DSP(1, 1, expected_sample_rate), submodels_(std::move(submodels)) {
    if (submodels_.empty())
        throw std::runtime_error("ContainerModel: no submodels provided");
    // The test is negated so that equal neighbours and NaN are refused too; a plain >= would be
    // false for NaN and let the list pass.
    for (size_t i = 1; i < submodels_.size(); ++i)
        if (!(submodels_[i - 1].max_value < submodels_[i].max_value))
            throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
    if (!(submodels_.back().max_value >= 1.0))
        throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
    for (const auto& s : submodels_) {
        // A rate of -1.0 on either side skips the comparison: 48000 against -1.0 passes, 48000
        // against 44100 throws.
        const double S = s.model->get_expected_sample_rate(), R = expected_sample_rate;
        if (S != R && S != -1.0 && R != -1.0)
            throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected " + format_rate(R) +
                                     ", got " + format_rate(S) + ")");
        if (s.model->get_in_channels() != 1 || s.model->get_out_channels() != 1)
            throw std::runtime_error("ContainerModel: submodels must have one input and one output channel");
    }
    ready_.store(submodels_.size() - 1);
}

// max_value is an exclusive upper bound. With bounds 0.3, 0.6 and 1.0, size 0.3 gives index 1, and
// size 1.0 passes every bound and falls through to the last index, 2.
size_t ContainerModel::choose(double size) const {
    if (std::isnan(size))
        return 0;
    for (size_t i = 0; i < submodels_.size(); ++i)
        if (submodels_[i].max_value > size)
            return i;
    return submodels_.size() - 1;
}

DSP& ContainerModel::begin_block() {
    // Publish what we run, then confirm it is still the published choice; a switch that
    // sees running_ != X afterwards knows this thread will not touch X.
    size_t idx = ready_.load();
    // The handshake needs the default sequentially consistent order of both atomics. With a weaker
    // one the store to running_ could become visible after the load of ready_, and switch_to could
    // reset a submodel this thread is entering.
    for (;;) {
        running_.store(idx);
        const size_t again = ready_.load();
        if (again == idx)
            break;
        idx = again;
    }
    return *submodels_[idx].model;
}

void ContainerModel::prewarm() { submodels_[ready_.load()].model->prewarm(); }

void ContainerModel::process(double** input, double** output, int num_frames) {
    BlockScope block(*this);
    block.model().process(input, output, num_frames);
}

bool ContainerModel::supports_process_strided() const { return submodels_[ready_.load()].model->supports_process_strided(); }

void ContainerModel::process_strided(const double* input, int input_stride, double* output, int output_stride,
                                     int num_frames) {
    // Check and run share one scope, so both see the same submodel even if the size changed since
    // the caller asked supports_process_strided.
    BlockScope block(*this);
    if (!block.model().supports_process_strided())
        throw std::runtime_error("ContainerModel active child does not support strided processing.");
    block.model().process_strided(input, input_stride, output, output_stride, num_frames);
}

void ContainerModel::capture_warm_state() { submodels_[ready_.load()].model->capture_warm_state(); }

bool ContainerModel::restore_warm_state() noexcept {
    BlockScope block(*this);
    return block.model().restore_warm_state();
}

bool ContainerModel::warm_state_fits() noexcept {
    BlockScope block(*this);
    return block.model().warm_state_fits();
}

void ContainerModel::reset(double sample_rate, int max_buffer_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_external_sample_rate(sample_rate);
    DSP::set_max_buffer_size(max_buffer_size);
    // Nothing processes during a reset: a size still waiting is taken here, and the reset
    // below prepares its submodel.
    if (const size_t waiting = pending_.load(); waiting != kNone && running_.load() != waiting) {
        // The multiplier needs no update here, because set_dilation_multiplier passes it to every
        // submodel, active or not.
        ready_.store(waiting);
        pending_.store(kNone);
    }
    submodels_[ready_.load()].model->reset(sample_rate, max_buffer_size);
}

void ContainerModel::set_dilation_multiplier(int m) {
    std::lock_guard<std::mutex> lock(mutex_);
    dilation_multiplier_ = m < 2 ? 1 : m;
    for (auto& s : submodels_)
        s.model->set_dilation_multiplier(dilation_multiplier_);
}

std::int64_t ContainerModel::reset_bytes(int m, int max_buffer_size) const {
    std::int64_t bytes = 0;
    // Each submodel counts at the larger of the requested size and its present one: a request for
    // 64 frames counts as 512 where the submodel already holds 512.
    for (const auto& s : submodels_)
        bytes = sat_add(bytes, s.model->reset_bytes(m, std::max(max_buffer_size, s.model->get_max_buffer_size())));
    return bytes;
}

std::unique_ptr<DSP> ContainerModel::clone() const { return submodels_[ready_.load()].model->clone(); }

void ContainerModel::set_slimmable_size(double size) {
    const size_t chosen = choose(size);
    if (chosen == ready_.load()) {
        // The size in force again: a size still waiting gives way to it.
        pending_.store(kNone);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    switch_to(chosen, kSwitchWaitMs);
}

bool ContainerModel::apply_pending_size() {
    if (pending_.load() == kNone)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Read again under the lock, because another thread may have taken or dropped the waiting size
    // since the first look.
    const size_t waiting = pending_.load();
    return waiting == kNone || switch_to(waiting, 0);
}

bool ContainerModel::switch_to(size_t chosen, int waitMs) {
    // Repeated under the lock: a concurrent call may have published this submodel after
    // set_slimmable_size made its own test.
    if (chosen == ready_.load()) {
        pending_.store(kNone);
        return true;
    }
    // The audio thread may still be inside a block on the chosen model (from an earlier
    // choice); wait for it to leave, but not for long: rather than reset a model in use,
    // the size is kept and taken at the next chance.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // With waitMs 0 the deadline has already passed at the first check, so apply_pending_size
    // gives up without sleeping.
    while (running_.load() == chosen) {
        if (std::chrono::steady_clock::now() >= deadline) {
            pending_.store(chosen);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    DSP& model = *submodels_[chosen].model;
    // Multiplier and reset must finish before the store to ready_, since the audio thread may run
    // the model right after it. A rate set from outside wins over the expected one.
    model.set_dilation_multiplier(dilation_multiplier_);
    const double rate = has_external_sample_rate() ? get_external_sample_rate() : get_expected_sample_rate();
    model.reset(rate, get_max_buffer_size());
    ready_.store(chosen);
    pending_.store(kNone);
    return true;
}

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float> weights, double expected_sample_rate) {
    const auto it = config.find("submodels");
    if (it == config.end() || !it->is_array() || it->empty())
        throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
    std::vector<Submodel> submodels;
    submodels.reserve(it->size());
    // Entries keep their JSON order; the ContainerModel constructor refuses a wrong one. A missing
    // max_value or model makes at() throw.
    for (const auto& element : *it) {
        Submodel s;
        s.max_value = element.at("max_value").get<double>();
        const auto& model = element.at("model");
        s.model = create_dsp_from_json(model);
        submodels.push_back(std::move(s));
    }
    return std::make_unique<ContainerModel>(std::move(submodels), expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_container_config(const nlohmann::json& config, double sample_rate) {
    auto c = std::make_unique<ContainerConfig>();
    c->config = config;
    c->sample_rate = sample_rate;
    return c;
}

namespace {
ConfigParserRegistrar kRegisterContainer("SlimmableContainer", create_container_config);
}

} // namespace nam::container
