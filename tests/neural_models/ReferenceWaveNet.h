#pragma once

// Straightforward double-precision WaveNet written from the layer equations and the
// flat weight order, for checking the fused engine. History before the first sample is
// the first sample's value (clamped index), which for a silent lead-in is the settled
// state of an endless silence.

#include "tests/neural_models/ModelFiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tonewell::test {

inline double ReferenceTanh(double x) {
    const double a = std::fabs(x);
    const double num = x * (2.4555075 + 2.4555075 * a + x * x * (0.89322984 + 0.82122666 * a));
    const double den = 2.4450665 + (2.4450665 + x * x) * std::fabs(x + 0.81464273 * x * a);
    return num / den;
}

// activation: "Tanh", "LeakyReLU" or {"type": "LeakyReLU", "negative_slope": s}.
inline double ReferenceActivation(const nlohmann::json& act, double v) {
    const std::string name = act.is_string() ? act.get<std::string>() : act.at("type").get<std::string>();
    if (name == "Tanh")
        return ReferenceTanh(v);
    const double slope = act.is_object() ? act.value("negative_slope", 0.01) : 0.01;
    return v > 0 ? v : slope * v;
}

inline std::vector<double> ReferenceWaveNetRun(const std::vector<ArrayShape>& arrays, const std::vector<float>& w,
                                               const std::vector<double>& input, int dilation_multiplier = 1) {
    const long T = static_cast<long>(input.size());
    std::size_t pos = 0;
    auto next = [&]() { return static_cast<double>(w.at(pos++)); };
    using Rows = std::vector<std::vector<double>>;
    auto at = [](const std::vector<double>& row, long t) { return row[std::max(0L, t)]; };
    Rows prev_x{input}, prev_head;
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        const ArrayShape& s = arrays[a];
        const int C = s.channels, H = s.head_size, In = s.input_size;
        Rows x(C, std::vector<double>(T, 0.0));
        for (int o = 0; o < C; ++o)
            for (int i = 0; i < In; ++i) {
                const double wv = next();
                for (long t = 0; t < T; ++t)
                    x[o][t] += wv * prev_x[i][t];
            }
        Rows head_in = a == 0 ? Rows(C, std::vector<double>(T, 0.0)) : prev_head;
        for (std::size_t l = 0; l < s.dilations.size(); ++l) {
            const int K = s.kernel_size, d = s.dilations[l] * dilation_multiplier;
            const nlohmann::json act = s.activation.is_array() ? s.activation[l] : s.activation;
            Rows z(C, std::vector<double>(T, 0.0));
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < C; ++i)
                    for (int k = 0; k < K; ++k) {
                        const double wv = next();
                        const long delay = static_cast<long>(K - 1 - k) * d;
                        for (long t = 0; t < T; ++t)
                            z[o][t] += wv * at(x[i], t - delay);
                    }
            for (int o = 0; o < C; ++o) {
                const double b = next();
                for (long t = 0; t < T; ++t)
                    z[o][t] += b;
            }
            for (int o = 0; o < C; ++o) {
                const double m = next();
                for (long t = 0; t < T; ++t) {
                    z[o][t] = ReferenceActivation(act, z[o][t] + m * input[t]);
                    head_in[o][t] += z[o][t];
                }
            }
            Rows x1 = x;
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < C; ++i) {
                    const double wv = next();
                    for (long t = 0; t < T; ++t)
                        x1[o][t] += wv * z[i][t];
                }
            for (int o = 0; o < C; ++o) {
                const double b = next();
                for (long t = 0; t < T; ++t)
                    x1[o][t] += b;
            }
            x = std::move(x1);
        }
        Rows head(H, std::vector<double>(T, 0.0));
        const int Kh = s.head_kernel_size;
        for (int o = 0; o < H; ++o)
            for (int i = 0; i < C; ++i)
                for (int k = 0; k < Kh; ++k) {
                    const double wv = next();
                    const long delay = static_cast<long>(Kh - 1 - k) * dilation_multiplier;
                    for (long t = 0; t < T; ++t)
                        head[o][t] += wv * at(head_in[i], t - delay);
                }
        if (s.head_bias)
            for (int o = 0; o < H; ++o) {
                const double b = next();
                for (long t = 0; t < T; ++t)
                    head[o][t] += b;
            }
        prev_x = std::move(x);
        prev_head = std::move(head);
    }
    const double scale = next();
    std::vector<double> out(T);
    for (long t = 0; t < T; ++t)
        out[t] = scale * prev_head[0][t];
    return out;
}

} // namespace tonewell::test
