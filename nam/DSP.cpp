/*
 * Runs the base model's life cycle and keeps a copy of its warmed-up signal state. A reset stores
 * the rate, sizes the buffers, pushes silence through process and then captures what the model
 * holds. Capture and restore both go through visit_state: a counting pass records the layout and
 * the space needed, a copying pass moves the values, and a checking pass compares the present
 * listing with the kept layout before anything is written back. Values are paired purely by
 * position, so visit_state has to list the same entries in the same order each time.
 */
#include "nam/DSP.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nam {

DSP::DSP(int in_channels, int out_channels, double expected_sample_rate)
    : expected_sample_rate_(expected_sample_rate), in_channels_(in_channels), out_channels_(out_channels) {
    if (in_channels < 1 || out_channels < 1)
        throw std::runtime_error("Channel counts must be positive");
}

void DSP::prewarm() {
    if (max_buffer_size_ == 0)
        set_max_buffer_size(4096);
    const int n = prewarm_samples();
    if (n <= 0)
        return;
    // Read again because the call above may just have set it; a size of zero or less gives blocks
    // of one frame.
    const int block = std::max(1, max_buffer_size_);
    std::vector<std::vector<double>> in(in_channels_, std::vector<double>(block, 0.0));
    std::vector<std::vector<double>> out(out_channels_, std::vector<double>(block, 0.0));
    std::vector<double*> inPtr, outPtr;
    for (auto& v : in)
        inPtr.push_back(v.data());
    for (auto& v : out)
        outPtr.push_back(v.data());
    // Whole blocks only, so the silence may overshoot: 5000 samples at a block of 4096 run 8192
    // frames. The 64-bit counter cannot overflow when n is close to the int maximum.
    for (long long done = 0; done < n; done += block)
        process(inPtr.data(), outPtr.data(), block);
}

void DSP::process(double** input, double** output, int num_frames) {
    const int common = std::min(in_channels_, out_channels_);
    // Default model: a pass-through on the channels both sides have, zeros on the further outputs.
    // With 1 input and 2 outputs, input[1] is never read.
    for (int c = 0; c < out_channels_; ++c)
        for (int k = 0; k < num_frames; ++k)
            output[c][k] = c < common ? input[c][k] : 0.0;
}

// The order matters: prewarm picks 4096 frames if the size is still 0, and the capture has to come
// last so that the copy holds the state the silence left.
void DSP::reset(double sample_rate, int max_buffer_size) {
    store_external_sample_rate(sample_rate);
    set_max_buffer_size(max_buffer_size);
    prewarm();
    capture_warm_state();
}

namespace {

enum StateKind : std::uint64_t { kFloats = 0, kDoubles = 1, kInts = 2, kHistory = 3 };
// An entry packs the kind into bits 62 and 63, the steady flag into bit 61 and the value count
// into the bits below. Five doubles become (1 << 62) | 5.
constexpr std::uint64_t kSteadyBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kCountMask = kSteadyBit - 1;

std::uint64_t layout_entry(StateKind kind, std::size_t count) {
    return (static_cast<std::uint64_t>(kind) << 62) | (static_cast<std::uint64_t>(count) & kCountMask);
}

// Compares bit patterns rather than values, because a steady row is rebuilt from one value and
// must come back exactly: 0.0 beside -0.0 is not steady, while identical NaNs are.
bool is_steady(const float* data, std::size_t rows, std::size_t rowStep, std::size_t length, std::size_t step,
               std::size_t newest) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = data + r * rowStep;
        const float v = row[newest * step];
        for (std::size_t k = 0; k < length; ++k)
            if (std::memcmp(&row[k * step], &v, sizeof v) != 0)
                return false;
    }
    return true;
}

// First pass of a capture: the layout, and how many values of each kind it keeps.
class StateCounter final : public StateVisitor {
public:
    explicit StateCounter(std::vector<std::uint64_t>& layout) : layout_(layout) {}
    void floats(float*, std::size_t count) override { add(kFloats, count, floats_, count); }
    void doubles(double*, std::size_t count) override { add(kDoubles, count, doubles_, count); }
    void ints(int*, std::size_t count) override { add(kInts, count, ints_, count); }
    void history(float* data, std::size_t rows, std::size_t rowStep, std::size_t length, std::size_t step,
                 std::size_t newest) override {
        // The length test comes first, as an empty row has no newest value to read.
        const bool steady = length > 0 && is_steady(data, rows, rowStep, length, step, newest);
        // The layout records the full size even when less is kept, so a later check does not
        // depend on steadiness. A steady history of 8 rows by 100 values is listed as 800 but adds
        // 8 floats.
        add(kHistory, rows * length, floats_, steady ? rows : rows * length);
        if (steady)
            layout_.back() |= kSteadyBit;
    }
    std::size_t floats_ = 0, doubles_ = 0, ints_ = 0;

private:
    void add(StateKind kind, std::size_t count, std::size_t& total, std::size_t kept) {
        layout_.push_back(layout_entry(kind, count));
        total += kept;
    }
    std::vector<std::uint64_t>& layout_;
};

// Copies the listed values out (capture) or back in (restore), in listing order.
template <bool kRestore>
class StateCopier final : public StateVisitor {
public:
    StateCopier(std::vector<float>& f, std::vector<double>& d, std::vector<int>& i,
                const std::vector<std::uint64_t>& layout)
        : f_(f), d_(d), i_(i), layout_(layout) {}
    void floats(float* data, std::size_t count) override {
        // Each kind of entry advances entry_, even where the layout is not consulted, so that
        // history finds its own flag.
        ++entry_;
        copy(data, count, f_, fp_);
    }
    void doubles(double* data, std::size_t count) override {
        ++entry_;
        copy(data, count, d_, dp_);
    }
    void ints(int* data, std::size_t count) override {
        ++entry_;
        copy(data, count, i_, ip_);
    }
    void history(float* data, std::size_t rows, std::size_t rowStep, std::size_t length, std::size_t step,
                 std::size_t newest) override {
        // The flag comes from the capture and is not worked out again: by the time of a restore
        // the live history holds other audio, and only the layout tells how many floats were kept.
        const bool steady = (layout_[entry_++] & kSteadyBit) != 0;
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = data + r * rowStep;
            if (steady) {
                if (kRestore)
                    for (std::size_t k = 0; k < length; ++k)
                        row[k * step] = f_[fp_];
                else
                    f_[fp_] = row[newest * step];
                ++fp_;
                continue;
            }
            for (std::size_t k = 0; k < length; ++k, ++fp_) {
                if (kRestore)
                    row[k * step] = f_[fp_];
                else
                    f_[fp_] = row[k * step];
            }
        }
    }

private:
    template <typename T>
    static void copy(T* data, std::size_t count, std::vector<T>& kept, std::size_t& at) {
        if (count == 0)
            return;
        if (kRestore)
            std::copy_n(kept.data() + at, count, data);
        else
            std::copy_n(data, count, kept.data() + at);
        at += count;
    }
    std::vector<float>& f_;
    std::vector<double>& d_;
    std::vector<int>& i_;
    const std::vector<std::uint64_t>& layout_;
    std::size_t fp_ = 0, dp_ = 0, ip_ = 0, entry_ = 0;
};

// Compares the model's listing with the kept layout; reads nothing else.
class StateLayoutCheck final : public StateVisitor {
public:
    explicit StateLayoutCheck(const std::vector<std::uint64_t>& layout) : layout_(layout) {}
    void floats(float*, std::size_t count) override { check(kFloats, count); }
    void doubles(double*, std::size_t count) override { check(kDoubles, count); }
    void ints(int*, std::size_t count) override { check(kInts, count); }
    void history(float*, std::size_t rows, std::size_t, std::size_t length, std::size_t, std::size_t) override {
        check(kHistory, rows * length);
    }
    bool matches() const { return ok_ && at_ == layout_.size(); }

private:
    void check(StateKind kind, std::size_t count) {
        // The bound is tested before the index, and a mismatch sticks. The steady bit is masked
        // out because it describes the captured values, not the sizes.
        ok_ = ok_ && at_ < layout_.size() && (layout_[at_] & ~kSteadyBit) == layout_entry(kind, count);
        ++at_;
    }
    const std::vector<std::uint64_t>& layout_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

void DSP::capture_warm_state() {
    // Built aside and swapped in: a copy taken at a larger size gives its memory back.
    WarmState next;
    // Two passes are needed because the vectors must have their final size before the copier
    // writes through them. The model must not process between the passes, or a history counted as
    // steady may no longer be so.
    StateCounter counter(next.layout);
    visit_state(counter);
    next.floats.resize(counter.floats_);
    next.doubles.resize(counter.doubles_);
    next.ints.resize(counter.ints_);
    StateCopier<false> copier(next.floats, next.doubles, next.ints, next.layout);
    visit_state(copier);
    // Set even when nothing was listed, so a model without state restores successfully. If an
    // allocation above throws, the earlier copy in warm_ is still whole.
    next.kept = true;
    warm_ = std::move(next);
}

bool DSP::warm_state_fits() noexcept {
    if (!warm_.kept)
        return false;
    StateLayoutCheck check(warm_.layout);
    visit_state(check);
    return check.matches();
}

bool DSP::restore_warm_state() noexcept {
    // The qualified call bypasses overrides, so the check covers the same listing and layout that
    // the copier is about to use.
    if (!DSP::warm_state_fits())
        return false;
    StateCopier<true> copier(warm_.floats, warm_.doubles, warm_.ints, warm_.layout);
    visit_state(copier);
    return true;
}

void DSP::store_external_sample_rate(double rate) {
    external_sample_rate_ = rate;
    has_external_sample_rate_ = true;
}

double DSP::get_loudness() const {
    if (!has_loudness_)
        throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
    return loudness_;
}

void DSP::set_loudness(double loudness_db) {
    loudness_ = loudness_db;
    has_loudness_ = true;
}

void DSP::set_input_level(double dbu) {
    // Held as a float, so the getter returns the rounded value: 0.1 reads back as about
    // 0.1000000015.
    input_level_ = static_cast<float>(dbu);
    has_input_level_ = true;
}

void DSP::set_output_level(double dbu) {
    output_level_ = static_cast<float>(dbu);
    has_output_level_ = true;
}

} // namespace nam
