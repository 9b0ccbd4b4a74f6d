/*
 * Runs one active submodel out of several, found through the atomic index active_. process,
 * restore_warm_state and warm_state_fits raise in_process_ while they use it, and a switch in
 * set_slimmable_size waits for that count to fall to zero before it resets the target submodel and
 * publishes its index. The container keeps the sample rate, buffer size and dilation multiplier
 * itself, so a submodel can be brought up to date at the moment it is chosen.
 */
#include "effects/neural/models/FusedContainer.h"

#include "nam/Limits.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace tonewell::fusedwavenet {

FusedContainer::FusedContainer(std::vector<Submodel> submodels, double expected_sample_rate)
    : nam::DSP(1, 1, expected_sample_rate), submodels_(std::move(submodels)), active_(0) {
    if (submodels_.empty())
        throw std::invalid_argument("FusedContainer: no submodels");
    // Starts on the last submodel, which has the highest max_value given the rising order.
    active_.store(static_cast<int>(submodels_.size()) - 1, std::memory_order_release);
}

void FusedContainer::prewarm() { submodels_[ActiveIndex()].model->prewarm(); }

void FusedContainer::process(double** input, double** output, int num_frames) {
    // The count rises before active_ is read and falls after the model returns, so it covers the
    // whole time the picked submodel is in use.
    in_process_.fetch_add(1, std::memory_order_acq_rel);
    submodels_[active_.load(std::memory_order_acquire)].model->process(input, output, num_frames);
    in_process_.fetch_sub(1, std::memory_order_acq_rel);
}

void FusedContainer::capture_warm_state() { submodels_[ActiveIndex()].model->capture_warm_state(); }

bool FusedContainer::restore_warm_state() noexcept {
    in_process_.fetch_add(1, std::memory_order_acq_rel);
    const bool restored = submodels_[active_.load(std::memory_order_acquire)].model->restore_warm_state();
    in_process_.fetch_sub(1, std::memory_order_acq_rel);
    return restored;
}

bool FusedContainer::warm_state_fits() noexcept {
    in_process_.fetch_add(1, std::memory_order_acq_rel);
    const bool fits = submodels_[active_.load(std::memory_order_acquire)].model->warm_state_fits();
    in_process_.fetch_sub(1, std::memory_order_acq_rel);
    return fits;
}

void FusedContainer::reset(double sample_rate, int max_buffer_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_external_sample_rate(sample_rate);
    nam::DSP::set_max_buffer_size(max_buffer_size);
    submodels_[ActiveIndex()].model->reset(sample_rate, max_buffer_size);
}

void FusedContainer::set_max_buffer_size(int size) {
    nam::DSP::set_max_buffer_size(size);
    submodels_[ActiveIndex()].model->set_max_buffer_size(size);
}

void FusedContainer::set_dilation_multiplier(int multiplier) {
    std::lock_guard<std::mutex> lock(mutex_);
    dilation_multiplier_ = std::max(multiplier, 1);
    for (Submodel& s : submodels_)
        s.model->set_dilation_multiplier(dilation_multiplier_);
}

std::int64_t FusedContainer::reset_bytes(int dilation_multiplier, int max_buffer_size) const {
    std::int64_t bytes = 0;
    // A submodel already sized larger than the request counts at its own size: 256 held against 64
    // asked counts as 256.
    for (const Submodel& s : submodels_)
        bytes = nam::sat_add(bytes, s.model->reset_bytes(dilation_multiplier,
                                                         std::max(max_buffer_size, s.model->get_max_buffer_size())));
    return bytes;
}

std::unique_ptr<nam::DSP> FusedContainer::clone() const { return submodels_[ActiveIndex()].model->clone(); }

void FusedContainer::set_slimmable_size(double size) {
    const int count = static_cast<int>(submodels_.size());
    // max_value is an exclusive bound. With bounds 0.5 and 1.0, size 0.5 picks index 1, and size
    // 1.0 matches none and keeps the last.
    int wanted = count - 1;
    if (std::isnan(size)) {
        // Every comparison with NaN is false, so the loop would end on the last submodel; NaN
        // takes the first instead.
        wanted = 0;
    } else {
        for (int i = 0; i < count; ++i)
            if (submodels_[i].max_value > size) {
                wanted = i;
                break;
            }
    }
    if (wanted == ActiveIndex())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again because another switch may have finished while this one waited for the lock.
    if (wanted == ActiveIndex())
        return;
    // A block that started before an earlier switch may still run on the submodel about
    // to be re-prepared: let the audio thread leave process first (it never waits itself).
    while (in_process_.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    FusedWaveNet& model = *submodels_[wanted].model;
    model.set_dilation_multiplier(dilation_multiplier_);
    const double rate = has_external_sample_rate() ? get_external_sample_rate() : get_expected_sample_rate();
    const int max_size = get_max_buffer_size() > 0 ? get_max_buffer_size() : 64;
    model.reset(rate, max_size);
    // Stored last: the release pairs with the acquire loads, so a thread that sees the new index
    // also sees the prepared submodel.
    active_.store(wanted, std::memory_order_release);
}

} // namespace tonewell::fusedwavenet
