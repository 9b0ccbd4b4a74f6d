#pragma once

// Element-wise non-linearities, applied in place to float signals on the audio thread.
// Instances hold only read-only parameters, so one instance (registry singletons in
// particular) may be applied from several threads at once. apply never allocates.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nam::activations {

using ColumnBlock = Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true>;

class Activation {
public:
    virtual ~Activation() = default;
    // Flat form: count contiguous values; count <= 0 changes nothing.
    virtual void apply(float* data, int count) const = 0;
    // Whole columns of a column-major matrix (contiguous).
    virtual void apply(ColumnBlock block) const { apply(block.data(), static_cast<int>(block.rows() * block.cols())); }
    // Whole matrix: row r is channel r.
    virtual void apply(Eigen::MatrixXf& matrix) const { apply(matrix.leftCols(matrix.cols())); }

    // Replace the "Tanh", "Sigmoid" or "SiLU" registry entry by a lookup table of size
    // entries over [min_x, max_x] (size >= 2). Not while models are being built.
    static void enable_lut(const std::string& function_name, float min_x, float max_x, std::uint64_t size);
    static void disable_lut(const std::string& function_name);
};

class ActivationTanh : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationHardTanh : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationLeakyHardTanh : public Activation {
public:
    ActivationLeakyHardTanh(float min_val, float max_val, float min_slope, float max_slope)
        : min_val_(min_val), max_val_(max_val), min_slope_(min_slope), max_slope_(max_slope) {}
    void apply(float* data, int count) const override;

private:
    float min_val_, max_val_, min_slope_, max_slope_;
};

// Rational tanh approximation; approaches +-1.0081 for large |x|.
float fast_tanh(float x);

class ActivationFastTanh : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationReLU : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationLeakyReLU : public Activation {
public:
    explicit ActivationLeakyReLU(float slope) : slope_(slope) {}
    void apply(float* data, int count) const override;

private:
    float slope_;
};

class ActivationPReLU : public Activation {
public:
    explicit ActivationPReLU(float slope) : slopes_{slope} {}
    // An empty list counts as the single slope 0.01.
    explicit ActivationPReLU(std::vector<float> slopes);
    void apply(float* data, int count) const override;
    void apply(Eigen::MatrixXf& matrix) const override;
    using Activation::apply;

private:
    std::vector<float> slopes_;
};

class ActivationSigmoid : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationSwish : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationHardSwish : public Activation {
public:
    void apply(float* data, int count) const override;
};

class ActivationSoftsign : public Activation {
public:
    void apply(float* data, int count) const override;
};

class FastLUTActivation : public Activation {
public:
    // Throws std::runtime_error for size < 2 or a non-finite or empty range.
    FastLUTActivation(float min_x, float max_x, std::uint64_t size, const std::function<float(float)>& f);
    void apply(float* data, int count) const override;

private:
    float min_x_, max_x_, step_, inv_step_;
    std::uint64_t size_;
    std::vector<float> table_;
};

enum class ActivationType : int {
    Tanh = 0,
    Hardtanh = 1,
    Fasttanh = 2,
    ReLU = 3,
    LeakyReLU = 4,
    PReLU = 5,
    Sigmoid = 6,
    SiLU = 7,
    Hardswish = 8,
    LeakyHardtanh = 9,
    Softsign = 10,
};

struct ActivationConfig {
    ActivationConfig() = default;
    explicit ActivationConfig(ActivationType t) : type(t) {}
    ActivationType type = ActivationType::Tanh;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val, max_val, min_slope, max_slope;
};

// Set by enable_fast_tanh; the LSTM reads it for its own tanh and sigmoid.
extern bool fast_tanh_enabled;

// Throws std::runtime_error "Unknown activation type: <name>" or
// "Invalid activation config: expected string or object".
ActivationConfig parse_activation_config(const nlohmann::json& config);
std::shared_ptr<Activation> get_activation(const ActivationConfig& config);
std::shared_ptr<Activation> get_activation(const std::string& name);
void enable_fast_tanh();
void disable_fast_tanh();

} // namespace nam::activations
