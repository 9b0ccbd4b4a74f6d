/*
 * Applies the activation functions, with some of them choosing an AVX2 or a portable kernel on
 * each call, and hands out instances through a registry keyed by name. parse_activation_config
 * turns JSON into an ActivationConfig, and get_activation turns that into a shared registry
 * instance or a new one with its own parameters. Enabling a lookup table or the fast tanh swaps a
 * registry entry and keeps the replaced one in saved. A swap reaches only later lookups; a model
 * that already holds an instance keeps it. The registry has no lock, so swaps must not overlap
 * with lookups.
 */
#include "nam/activations/Activations.h"

#include "nam/kernels/ActivationKernels.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace nam::activations {

// A plain bool without synchronization, so change it only while no other thread reads it.
bool fast_tanh_enabled = false;

namespace {

template <typename T>
std::shared_ptr<Activation> make_singleton_ptr(T& instance) {
    // The empty deleter lets a static object sit behind a shared_ptr; the default one would call
    // delete on memory that never came from new.
    return std::shared_ptr<Activation>(&instance, [](Activation*) {});
}

ActivationTanh g_tanh;
ActivationHardTanh g_hardtanh;
ActivationFastTanh g_fasttanh;
ActivationReLU g_relu;
ActivationLeakyReLU g_leaky_relu(0.01f);
ActivationPReLU g_prelu(std::vector<float>{0.01f});
ActivationSigmoid g_sigmoid;
ActivationSwish g_silu;
ActivationHardSwish g_hardswish;
ActivationLeakyHardTanh g_leaky_hardtanh(-1.0f, 1.0f, 0.01f, 0.01f);
ActivationSoftsign g_softsign;

// Stores only the addresses of the objects above, so creating it does not depend on their
// constructors having run.
struct Registry {
    std::map<std::string, std::shared_ptr<Activation>> entries{
        {"Tanh", make_singleton_ptr(g_tanh)},
        {"Hardtanh", make_singleton_ptr(g_hardtanh)},
        {"Fasttanh", make_singleton_ptr(g_fasttanh)},
        {"ReLU", make_singleton_ptr(g_relu)},
        {"LeakyReLU", make_singleton_ptr(g_leaky_relu)},
        {"PReLU", make_singleton_ptr(g_prelu)},
        {"Sigmoid", make_singleton_ptr(g_sigmoid)},
        {"SiLU", make_singleton_ptr(g_silu)},
        {"Hardswish", make_singleton_ptr(g_hardswish)},
        {"LeakyHardtanh", make_singleton_ptr(g_leaky_hardtanh)},
        {"Softsign", make_singleton_ptr(g_softsign)},
    };
    std::map<std::string, std::shared_ptr<Activation>> saved;  // "Tanh", "Sigmoid", "SiLU"
};

Registry& activation_registry() {
    static Registry r;
    return r;
}

// Names accepted in JSON configs. Both spellings of LeakyHardtanh lead to the same type.
const std::unordered_map<std::string, ActivationType>& name_table() {
    static const std::unordered_map<std::string, ActivationType> table{
        {"Tanh", ActivationType::Tanh},           {"Hardtanh", ActivationType::Hardtanh},
        {"Fasttanh", ActivationType::Fasttanh},   {"ReLU", ActivationType::ReLU},
        {"LeakyReLU", ActivationType::LeakyReLU}, {"PReLU", ActivationType::PReLU},
        {"Sigmoid", ActivationType::Sigmoid},     {"SiLU", ActivationType::SiLU},
        {"Hardswish", ActivationType::Hardswish}, {"LeakyHardtanh", ActivationType::LeakyHardtanh},
        {"LeakyHardTanh", ActivationType::LeakyHardtanh}, {"Softsign", ActivationType::Softsign},
    };
    return table;
}

ActivationType lookup_type(const std::string& name) {
    const auto& table = name_table();
    const auto it = table.find(name);
    if (it == table.end())
        throw std::runtime_error("Unknown activation type: " + name);
    return it->second;
}

// Gives the registry key for types without parameters. The null result covers LeakyReLU, PReLU and
// LeakyHardtanh, which get_activation deals with before it asks.
const char* registry_name(ActivationType type) {
    switch (type) {
    case ActivationType::Tanh: return "Tanh";
    case ActivationType::Hardtanh: return "Hardtanh";
    case ActivationType::Fasttanh: return "Fasttanh";
    case ActivationType::ReLU: return "ReLU";
    case ActivationType::Sigmoid: return "Sigmoid";
    case ActivationType::SiLU: return "SiLU";
    case ActivationType::Hardswish: return "Hardswish";
    case ActivationType::Softsign: return "Softsign";
    default: return nullptr;
    }
}

bool is_lut_name(const std::string& name) { return name == "Tanh" || name == "Sigmoid" || name == "SiLU"; }

} // namespace

void ActivationTanh::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i)
        data[i] = std::tanh(data[i]);
}

void ActivationHardTanh::apply(float* data, int count) const {
    if (tonewell::platform::UseAvx2Fma())
        return kernels::HardTanhAvx2(data, count);
    kernels::HardTanhPortable(data, count);
}

// Both outer lines meet the middle part at the bounds, so there is no jump. With bounds of -1 and
// 1 and slopes of 0.01, x = 3 becomes (3 - 1) * 0.01 + 1 = 1.02. Values within the bounds, and
// NaN, stay as they are.
void ActivationLeakyHardTanh::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        const float x = data[i];
        if (x < min_val_)
            data[i] = (x - min_val_) * min_slope_ + min_val_;
        else if (x > max_val_)
            data[i] = (x - max_val_) * max_slope_ + max_val_;
    }
}

// The numerator is odd in x and the denominator even, so fast_tanh(-x) = -fast_tanh(x). The
// denominator is at least 2.4450665 for finite results, so it is never zero. For x = 1 the
// quotient is about 6.6255 / 8.6966 = 0.7618, against 0.7616 for tanh.
float fast_tanh(float x) {
    const float a = std::fabs(x);
    const float x2 = x * x;
    const float num = x * (2.4555075f + 2.4555075f * a + x2 * (0.89322984f + 0.82122666f * a));
    const float den = 2.4450665f + (2.4450665f + x2) * std::fabs(x + 0.8146427f * x * a);
    return num / den;
}

void ActivationFastTanh::apply(float* data, int count) const {
    if (tonewell::platform::UseAvx2Fma())
        return kernels::FastTanhAvx2(data, count);
    kernels::FastTanhPortable(data, count);
}

void ActivationReLU::apply(float* data, int count) const {
    if (tonewell::platform::UseAvx2Fma())
        return kernels::ReluAvx2(data, count);
    kernels::ReluPortable(data, count);
}

void ActivationLeakyReLU::apply(float* data, int count) const {
    if (tonewell::platform::UseAvx2Fma())
        return kernels::LeakyReluAvx2(data, count, slope_);
    kernels::LeakyReluPortable(data, count, slope_);
}

ActivationPReLU::ActivationPReLU(std::vector<float> slopes) : slopes_(std::move(slopes)) {
    // Both apply forms take an index modulo the number of slopes, so the list must never be empty.
    if (slopes_.empty())
        slopes_.push_back(0.01f);
}

// Slopes repeat along the flat index, which matches channels only when the data is column-major
// with as many rows as there are slopes, or when there is a single slope.
void ActivationPReLU::apply(float* data, int count) const {
    const size_t n = slopes_.size();
    for (int i = 0; i < count; ++i)
        if (!(data[i] > 0.0f))
            data[i] *= slopes_[static_cast<size_t>(i) % n];
}

// Restarts the slopes at the top of each column, so row r gets slope r % n. With 3 rows and 2
// slopes, the first value of the second column uses slope 0 here, but slope 1 in the flat form,
// where its index is 3.
void ActivationPReLU::apply(Eigen::MatrixXf& matrix) const {
    const size_t n = slopes_.size();
    for (Eigen::Index c = 0; c < matrix.cols(); ++c)
        for (Eigen::Index r = 0; r < matrix.rows(); ++r)
            if (!(matrix(r, c) > 0.0f))
                matrix(r, c) *= slopes_[static_cast<size_t>(r) % n];
}

// For a strongly negative input such as -100 the exponential overflows to infinity and the
// quotient becomes 0, as it should.
void ActivationSigmoid::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i)
        data[i] = 1.0f / (1.0f + std::exp(-data[i]));
}

// This is x times the sigmoid of x, done with one division.
void ActivationSwish::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i)
        data[i] = data[i] / (1.0f + std::exp(-data[i]));
}

void ActivationHardSwish::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        const float x = data[i];
        // Computes x * min(x + 3, 6) / 6 without a division: x = 1 gives 4 / 6, about 0.667, and
        // from x = 3 upwards the result is x itself up to rounding. NaN fails the comparison and
        // becomes 0.
        data[i] = x >= -3.0f ? x * std::min(x + 3.0f, 6.0f) * 0.16666667f : 0.0f;
    }
}

void ActivationSoftsign::apply(float* data, int count) const {
    // The divisor is at least 1, so zero needs no special case.
    for (int i = 0; i < count; ++i)
        data[i] = data[i] / (1.0f + std::fabs(data[i]));
}

FastLUTActivation::FastLUTActivation(float min_x, float max_x, std::uint64_t size,
                                     const std::function<float(float)>& f)
    : min_x_(min_x), max_x_(max_x), size_(size) {
    // Two entries are the least that leave an interval, since the step divides by size - 1. Up to
    // the upper limit every index converts to float exactly.
    if (size < 2 || size > (1ULL << 24))
        throw std::runtime_error("Lookup table size must be between 2 and 16777216");
    if (!std::isfinite(min_x) || !std::isfinite(max_x) || !(max_x > min_x))
        throw std::runtime_error("Lookup table range must be finite and non-empty");
    step_ = (max_x - min_x) / static_cast<float>(size - 1);
    inv_step_ = 1.0f / step_;
    table_.resize(size);
    // Entry i holds f at min_x + i * step_, so the first and last entries lie at the two ends of
    // the range.
    for (std::uint64_t i = 0; i < size; ++i)
        table_[i] = f(min_x + static_cast<float>(i) * step_);
}

// Interpolates linearly between neighbouring entries. A tanh table of 9 entries over [-4, 4] has
// step 1, so x = 0.5 gives t = 4.5 and index 4, halfway between tanh(0) and tanh(1), about 0.381.
void FastLUTActivation::apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        const float x = data[i];
        // Inputs outside the range take the value at the nearer end. The comparison is written so
        // that NaN falls to min_x_, because converting NaN to an integer is undefined.
        const float clamped = x >= min_x_ ? std::min(x, max_x_) : min_x_;
        const float t = (clamped - min_x_) * inv_step_;
        const auto index = static_cast<std::uint64_t>(t);
        // At max_x there is no right-hand neighbour, so the last entry is used as it is instead of
        // reading beyond the table.
        if (index < size_ - 1)
            data[i] = table_[index] + (t - static_cast<float>(index)) * (table_[index + 1] - table_[index]);
        else
            data[i] = table_[size_ - 1];
    }
}

void Activation::enable_lut(const std::string& function_name, float min_x, float max_x, std::uint64_t size) {
    std::function<float(float)> f;
    if (function_name == "Tanh")
        f = [](float x) { return std::tanh(x); };
    else if (function_name == "Sigmoid")
        f = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    else if (function_name == "SiLU")
        f = [](float x) { return x / (1.0f + std::exp(-x)); };
    else
        throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
    // Built before the registry is touched, so a size or range that the constructor rejects leaves
    // both maps unchanged.
    auto table = std::make_shared<FastLUTActivation>(min_x, max_x, size, f);
    auto& r = activation_registry();
    r.saved[function_name] = r.entries[function_name];
    r.entries[function_name] = std::move(table);
}

void Activation::disable_lut(const std::string& function_name) {
    if (!is_lut_name(function_name))
        throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
    auto& r = activation_registry();
    // Uses find, so disabling a table that was never enabled adds nothing to saved and changes
    // nothing.
    auto it = r.saved.find(function_name);
    // Never leave an empty registry entry behind.
    if (it != r.saved.end() && it->second)
        r.entries[function_name] = it->second;
}

// The string form leaves all parameters unset, and get_activation fills in defaults. In the object
// form, keys that the chosen type does not use are ignored, while a used key of the wrong JSON
// type raises the JSON library's own exception.
ActivationConfig parse_activation_config(const nlohmann::json& config) {
    if (config.is_string())
        return ActivationConfig(lookup_type(config.get<std::string>()));
    if (!config.is_object())
        throw std::runtime_error("Invalid activation config: expected string or object");
    const auto type_it = config.find("type");
    if (type_it == config.end())
        throw std::runtime_error("Invalid activation config: object without \"type\"");
    ActivationConfig result(lookup_type(type_it->get<std::string>()));
    switch (result.type) {
    case ActivationType::LeakyReLU:
        // Always sets a slope, so the object form of LeakyReLU leads to a new instance, whereas
        // the plain string leads to the shared one.
        result.negative_slope = config.value("negative_slope", 0.01f);
        break;
    case ActivationType::PReLU:
        // A single negative_slope wins over negative_slopes when both are present; with neither,
        // get_activation uses 0.01.
        if (config.contains("negative_slope"))
            result.negative_slope = config.at("negative_slope").get<float>();
        else if (config.contains("negative_slopes"))
            result.negative_slopes = config.at("negative_slopes").get<std::vector<float>>();
        break;
    case ActivationType::LeakyHardtanh:
        result.min_val = config.value("min_val", -1.0f);
        result.max_val = config.value("max_val", 1.0f);
        result.min_slope = config.value("min_slope", 0.01f);
        result.max_slope = config.value("max_slope", 0.01f);
        break;
    default:
        break;
    }
    return result;
}

// Types with parameters get a new instance, except LeakyReLU without a slope. The rest share the
// registry's instance, so they pick up a lookup table or the fast tanh if it is enabled at this
// moment.
std::shared_ptr<Activation> get_activation(const ActivationConfig& config) {
    switch (config.type) {
    case ActivationType::LeakyReLU:
        if (config.negative_slope)
            return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
        return activation_registry().entries.at("LeakyReLU");
    case ActivationType::PReLU:
        // If a config built in code sets both fields, the list is used and the single slope
        // ignored.
        if (config.negative_slopes)
            return std::make_shared<ActivationPReLU>(*config.negative_slopes);
        return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(0.01f));
    case ActivationType::LeakyHardtanh:
        return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                         config.min_slope.value_or(0.01f),
                                                         config.max_slope.value_or(0.01f));
    default:
        break;
    }
    const char* name = registry_name(config.type);
    if (name == nullptr)
        return nullptr;
    return activation_registry().entries.at(name);
}

// Returns null for a name that is not a registry key, where parsing a config throws, so callers
// must check the result.
std::shared_ptr<Activation> get_activation(const std::string& name) {
    auto& entries = activation_registry().entries;
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second;
}

void enable_fast_tanh() {
    fast_tanh_enabled = true;
    auto& r = activation_registry();
    // Skipped when the swap is already in place; a second call would otherwise save the fast
    // version as the entry to return to and lose the previous one.
    if (r.entries["Tanh"] != r.entries["Fasttanh"]) {
        r.saved["Tanh"] = r.entries["Tanh"];
        r.entries["Tanh"] = r.entries["Fasttanh"];
    }
}

void disable_fast_tanh() {
    fast_tanh_enabled = false;
    auto& r = activation_registry();
    // Restores only if "Tanh" still is the fast instance, so a lookup table installed in the
    // meantime stays.
    if (r.entries["Tanh"] == r.entries["Fasttanh"] && r.saved["Tanh"])
        r.entries["Tanh"] = r.saved["Tanh"];
}

} // namespace nam::activations
