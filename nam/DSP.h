#pragma once

// Model interface of the neural model library.
//
// Threading: a model is built and sized (constructor, reset, set_max_buffer_size,
// set_dilation_multiplier) off the audio thread; process/process_strided run on one
// audio thread at a time and never allocate. A block longer than the prepared maximum
// is processed in chunks of the prepared maximum, so no buffer is overrun.
//
// The pre-warmed state: reset keeps a copy of the model's signal state as its prewarm
// left it, and restore_warm_state puts that copy back on the audio thread, so a host's
// reset returns the model to its just-prepared state without sizing or prewarming again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nam {

// Walks the signal state a model carries from one block to the next (histories,
// recurrent states and their positions), in an order fixed for given sizes. Scratch that
// every block overwrites before reading is not state and is not listed.
class StateVisitor {
public:
    virtual ~StateVisitor() = default;
    // State kept as it is.
    virtual void floats(float* data, std::size_t count) = 0;
    virtual void doubles(double* data, std::size_t count) = 0;
    virtual void ints(int* data, std::size_t count) = 0;
    // A history: rows of `length` values, value k of row r at data[r * rowStep + k * step],
    // value `newest` of each row the one written last. A prewarm on silence leaves most
    // histories steady (every value of a row equal to its newest); such a history is kept
    // as one value per row and filled back from it, any other one whole.
    virtual void history(float* data, std::size_t rows, std::size_t rowStep, std::size_t length, std::size_t step,
                         std::size_t newest) = 0;
};

class DSP {
public:
    // Throws std::runtime_error "Channel counts must be positive" for counts below 1.
    DSP(int in_channels, int out_channels, double expected_sample_rate);
    virtual ~DSP() = default;

    // Sizes buffers (4096 frames when none set) and runs prewarm_samples() frames of
    // silence. Allocates; not for the audio thread.
    virtual void prewarm();
    // Audio thread. One pointer per channel, each to num_frames samples.
    virtual void process(double** input, double** output, int num_frames);
    virtual bool supports_process_strided() const { return false; }
    virtual void process_strided(const double* input, int input_stride, double* output, int output_stride,
                                 int num_frames) {}
    // Stores the rate (Hz), sizes for max_buffer_size frames and prewarms. Allocates.
    virtual void reset(double sample_rate, int max_buffer_size);
    virtual void set_dilation_multiplier(int multiplier) {}
    // Bytes of buffers the model holds once set_dilation_multiplier(dilation_multiplier)
    // and reset(rate, max_buffer_size) have run, figured from its dimensions without
    // allocating (saturating). Callers check it before a size change that could be huge.
    // 0 for a model without buffers that grow with either.
    virtual std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const { return 0; }
    virtual std::unique_ptr<DSP> clone() const { return nullptr; }
    virtual int prewarm_samples() { return 0; }
    virtual void set_max_buffer_size(int size) { max_buffer_size_ = size; }

    // Lists the signal state to the visitor; never allocates. A model without state
    // between blocks lists nothing.
    virtual void visit_state(StateVisitor& visitor) {}
    // Keeps a copy of the signal state as it is now (reset takes one after its prewarm).
    // A model that runs others keeps it in the ones it runs. Allocates; not for the audio
    // thread.
    virtual void capture_warm_state();
    // Puts the copy the last capture kept back. Audio thread: no allocation, no lock.
    // False, with nothing changed, when no copy is kept or the model was re-sized since.
    virtual bool restore_warm_state() noexcept;
    // Whether restore_warm_state would take the kept copy; changes nothing, no allocation.
    virtual bool warm_state_fits() noexcept;

    double get_loudness() const;
    bool has_loudness() const { return has_loudness_; }
    void set_loudness(double loudness_db);
    double get_input_level() const { return input_level_; }
    double get_output_level() const { return output_level_; }
    bool has_input_level() const { return has_input_level_; }
    bool has_output_level() const { return has_output_level_; }
    void set_input_level(double dbu);
    void set_output_level(double dbu);

    double get_expected_sample_rate() const { return expected_sample_rate_; }
    bool has_external_sample_rate() const { return has_external_sample_rate_; }
    double get_external_sample_rate() const { return external_sample_rate_; }
    int get_max_buffer_size() const { return max_buffer_size_; }
    int get_in_channels() const { return in_channels_; }
    int get_out_channels() const { return out_channels_; }

protected:
    void store_external_sample_rate(double rate);

private:
    // The kept copy: the listed values in order, and each entry's kind and count (a
    // history's also whether it was kept steady).
    struct WarmState {
        std::vector<float> floats;
        std::vector<double> doubles;
        std::vector<int> ints;
        std::vector<std::uint64_t> layout;
        bool kept = false;
    };
    WarmState warm_;

    bool has_loudness_ = false;
    double loudness_ = 0.0;
    double expected_sample_rate_ = -1.0;
    bool has_external_sample_rate_ = false;
    double external_sample_rate_ = -1.0;
    int max_buffer_size_ = 0;
    int in_channels_ = 1;
    int out_channels_ = 1;
    bool has_input_level_ = false;
    float input_level_ = 0.0f;
    bool has_output_level_ = false;
    float output_level_ = 0.0f;
};

// Second base of models whose size can change while they run.
class SlimmableModel {
public:
    virtual ~SlimmableModel() = default;
    // size in [0, 1]; called off the audio thread, taken over at the next block.
    virtual void set_slimmable_size(double size) = 0;
    // True while a size given earlier waits to be taken (the model it needs was still in
    // use): it is kept, and apply_pending_size, a later size or a reset takes it. Off the
    // audio thread.
    virtual bool slimmable_size_pending() const { return false; }
    // Takes a waiting size now when it can; true when none waits any longer. Off the audio
    // thread; allocates.
    virtual bool apply_pending_size() { return true; }
};

// Per-architecture configuration: parsed off the audio thread, then create() builds.
class ModelConfig {
public:
    virtual ~ModelConfig() = default;
    virtual std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) = 0;
};

} // namespace nam
