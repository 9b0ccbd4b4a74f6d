/*
 * Computes the network over a whole signal at once: each stage turns complete tables of rows by
 * time into new tables, instead of stepping sample by sample. The shared state is one cursor into
 * the flat weight list, so the order of the loops that read from it is itself the weight format
 * and cannot be rearranged. Each array hands two results to the next, its channels and its head
 * output, and the last head output is then scaled or sent through the optional post head. The
 * activation helper is used for layers, gates and post head alike, and takes its tanh from the
 * rational formula here.
 */
#pragma once

// Straightforward double-precision WaveNet written from the layer equations and the
// flat weight order, for checking the fused engine. History before the first sample is
// the first sample's value (clamped index), which for a silent lead-in is the settled
// state of an endless silence.

#include "tests/support/ModelFiles.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell::test {

// A rational approximation, not std::tanh, so results differ slightly from the true curve: x = 1
// gives 0.7618 where tanh gives 0.7616, and large inputs approach about 1.008 rather than 1. The
// denominator is at least 2.4450665, so the division is defined for every finite x.
inline double ReferenceTanh(double x) {
    const double a = std::fabs(x);
    const double num = x * (2.4555075 + 2.4555075 * a + x * x * (0.89322984 + 0.82122666 * a));
    const double den = 2.4450665 + (2.4450665 + x * x) * std::fabs(x + 0.81464273 * x * a);
    return num / den;
}

// activation: a name, or {"type": name, parameters}; row picks a PReLU's slope.
inline double ReferenceActivation(const nlohmann::json& act, double v, int row = 0) {
    const std::string name = act.is_string() ? act.get<std::string>() : act.at("type").get<std::string>();
    // An activation given as a plain name has no parameters and takes the fallbacks; an object may
    // override them key by key.
    auto param = [&](const char* key, double fallback) { return act.is_object() ? act.value(key, fallback) : fallback; };
    const double sigmoid = 1.0 / (1.0 + std::exp(-v));
    if (name == "Tanh" || name == "Fasttanh")
        return ReferenceTanh(v);
    if (name == "ReLU")
        return v > 0 ? v : 0.0;
    if (name == "LeakyReLU")
        return v > 0 ? v : param("negative_slope", 0.01) * v;
    if (name == "PReLU") {
        std::vector<double> slopes{0.01};
        if (act.is_object() && act.contains("negative_slopes"))
            slopes = act.at("negative_slopes").get<std::vector<double>>();
        // Slopes repeat when there are fewer of them than rows: with two slopes, row 3 uses
        // slopes[1].
        return v > 0 ? v : slopes[static_cast<std::size_t>(row) % slopes.size()] * v;
    }
    if (name == "Hardtanh")
        return std::clamp(v, -1.0, 1.0);
    if (name == "LeakyHardtanh") {
        const double lo = param("min_val", -1.0), hi = param("max_val", 1.0);
        // Continuous at both limits. With the defaults, v = 3 gives 1 + 2 * 0.01 = 1.02.
        return v < lo ? lo + (v - lo) * param("min_slope", 0.01) : v > hi ? hi + (v - hi) * param("max_slope", 0.01) : v;
    }
    if (name == "Sigmoid")
        return sigmoid;
    if (name == "SiLU")
        return v * sigmoid;
    if (name == "Hardswish")
        return v <= -3.0 ? 0.0 : v >= 3.0 ? v : v * (v + 3.0) / 6.0;
    if (name == "Softsign")
        return v / (1.0 + std::fabs(v));
    // An unknown name stops the run, so a comparison cannot pass on an activation that was never
    // computed.
    throw std::invalid_argument("reference has no activation " + name);
}

// Returns one output sample per input sample, taken from row 0 of the final stage. Rows must
// chain: an array's input_size matches the channels before it (one for the first array), and its
// head input matches the previous head_size.
inline std::vector<double> ReferenceWaveNetRun(const std::vector<ArrayShape>& arrays, const std::vector<float>& w,
                                               const std::vector<double>& input, int dilation_multiplier = 1,
                                               const std::optional<PostHeadShape>& post_head = std::nullopt) {
    // Signed, so that t - delay can go below zero and be clamped by the lookup.
    const long T = static_cast<long>(input.size());
    std::size_t pos = 0;
    // Each call consumes one weight, so it must stay outside the time loops. A list that runs out
    // throws from at().
    auto next = [&]() { return static_cast<double>(w.at(pos++)); };
    using Rows = std::vector<std::vector<double>>;
    auto at = [](const std::vector<double>& row, long t) { return row[std::max(0L, t)]; };
    Rows prev_x{input}, prev_head;
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        const ArrayShape& s = arrays[a];
        const int C = s.channels, B = s.B(), O = s.head1x1, HI = s.HeadInput(), H = s.head_size, In = s.input_size;
        Rows x(C, std::vector<double>(T, 0.0));
        // The input projection has weights but no bias, stored output row by output row.
        for (int o = 0; o < C; ++o)
            for (int i = 0; i < In; ++i) {
                const double wv = next();
                for (long t = 0; t < T; ++t)
                    x[o][t] += wv * prev_x[i][t];
            }
        // The first array accumulates head contributions from zero; a later one continues from the
        // head output of the array before.
        Rows head_in = a == 0 ? Rows(HI, std::vector<double>(T, 0.0)) : prev_head;
        for (std::size_t l = 0; l < s.dilations.size(); ++l) {
            // The multiplier spreads the taps: dilation 4 with multiplier 2 reads samples 8 apart.
            const int K = s.kernel_size, d = s.dilations[l] * dilation_multiplier;
            const nlohmann::json act = s.activation.is_array() ? s.activation[l] : s.activation;
            const int Z = s.HasGate() ? 2 * B : B;  // gated: the values, then their gates
            // The layer's FiLMs follow its other weights: read them first, then come back.
            struct Film {
                std::vector<double> w, b;  // scales then shifts
            };
            // Slots follow the bit numbers in s.films: 0 convolution input, 1 its output, 2
            // condition, 3 condition mix, 4 their sum, 5 activated values, 6 layer 1x1 output, 7
            // head 1x1 output. A clear bit has no weights in the list.
            std::vector<Film> films(8);
            const std::size_t layer_start = pos;
            // This count must equal what the layer reads below, or the FiLM weights come from the
            // wrong place. The 2 * Z covers the convolution biases and the condition mix weights.
            // With K = 3, C = 4, B = 4, a gate, one group and no head 1x1: 96 + 16 + (16 + 4) =
            // 132.
            pos += static_cast<std::size_t>(K) * C * Z / s.conv_groups + 2 * Z +
                   (s.layer1x1 ? std::size_t(B) * C / s.layer1x1_groups + C : 0) +
                   (O > 0 ? std::size_t(B) * O / s.head1x1_groups + O : 0);
            for (int f = 0; f < 8; ++f) {
                if (!(s.films & (1 << f)))
                    continue;
                // With four rows and shifts there are eight weights, then eight biases; entry 4 +
                // r belongs to the shift of row r.
                const int outputs = (s.film_shift ? 2 : 1) * FilmRows(s, f);
                for (int o = 0; o < outputs; ++o)
                    films[f].w.push_back(next());
                for (int o = 0; o < outputs; ++o)
                    films[f].b.push_back(next());
            }
            const std::size_t layer_end = pos;
            pos = layer_start;
            // x <- (w c + b) x + (w' c + b'), c the model's input, row by row.
            auto film = [&](int f, Rows& rows, int count) {
                if (!(s.films & (1 << f)))
                    return;
                const Film& fm = films[f];
                for (int r = 0; r < count; ++r)
                    for (long t = 0; t < T; ++t) {
                        // The scale comes before the shift, so the shift itself is not scaled. The
                        // modulating signal is the raw input, even when slot 2 has altered the
                        // layer's condition.
                        rows[r][t] *= fm.w[r] * input[t] + fm.b[r];
                        if (s.film_shift)
                            rows[r][t] += fm.w[count + r] * input[t] + fm.b[count + r];
                    }
            };
            // A copy, because slot 0 modulates what the convolution reads while the residual sum
            // further down still starts from the unmodulated x.
            Rows xf = x;
            film(0, xf, C);
            Rows z(Z, std::vector<double>(T, 0.0));
            // In groups: group g's outputs read only group g's inputs, group by group.
            const int G = s.conv_groups, zp = Z / G, cp = C / G;
            // With Z = 8, C = 4 and two groups, group 1 fills rows 4 to 7 from channels 2 and 3.
            for (int g = 0; g < G; ++g)
                for (int o = g * zp; o < (g + 1) * zp; ++o)
                    for (int i = g * cp; i < (g + 1) * cp; ++i)
                        for (int k = 0; k < K; ++k) {
                            const double wv = next();
                            // The first stored tap is the oldest: K = 3 and d = 4 give delays 8,
                            // 4, 0.
                            const long delay = static_cast<long>(K - 1 - k) * d;
                            for (long t = 0; t < T; ++t)
                                z[o][t] += wv * at(xf[i], t - delay);
                        }
            for (int o = 0; o < Z; ++o) {
                const double b = next();
                for (long t = 0; t < T; ++t)
                    z[o][t] += b;
            }
            film(1, z, Z);
            Rows condition{input};
            film(2, condition, 1);
            Rows mix(Z, std::vector<double>(T, 0.0));
            for (int o = 0; o < Z; ++o) {
                const double m = next();
                for (long t = 0; t < T; ++t)
                    mix[o][t] = m * condition[0][t];
            }
            film(3, mix, Z);
            for (int o = 0; o < Z; ++o)
                for (long t = 0; t < T; ++t)
                    z[o][t] += mix[o][t];
            film(4, z, Z);
            for (int o = 0; o < B; ++o)
                for (long t = 0; t < T; ++t) {
                    // Gate rows sit B below their values. Only rows under B are overwritten here,
                    // so every gate is still intact when read. Without a gate the factor is 1, and
                    // without a gate function it is a sigmoid.
                    const double gate = !s.HasGate()               ? 1.0
                                        : s.gate_function.is_null() ? 1.0 / (1.0 + std::exp(-z[o + B][t]))
                                                                    : ReferenceActivation(s.gate_function, z[o + B][t], o);
                    const double value = z[o][t], y = ReferenceActivation(act, value, o);
                    // Blending fades between the activated and the raw value. For value -2, ReLU
                    // and gate 0.25, the blend is 0.75 * -2 = -1.5, while plain gating gives 0.
                    z[o][t] = s.blended ? gate * y + (1.0 - gate) * value : y * gate;
                }
            film(5, z, B);
            // out[o] = sum_i w[o][i] * z[i] + b[o], the weights output by output, then the biases.
            auto one_by_one = [&](int outputs, int groups) {
                Rows out(outputs, std::vector<double>(T, 0.0));
                const int op = outputs / groups, bp = B / groups;
                for (int g = 0; g < groups; ++g)
                    for (int o = g * op; o < (g + 1) * op; ++o)
                        for (int i = g * bp; i < (g + 1) * bp; ++i) {
                            const double wv = next();
                            for (long t = 0; t < T; ++t)
                                out[o][t] += wv * z[i][t];
                        }
                for (int o = 0; o < outputs; ++o) {
                    const double b = next();
                    for (long t = 0; t < T; ++t)
                        out[o][t] += b;
                }
                return out;
            };
            auto add = [&](Rows& to, const Rows& from, int count) {
                for (int o = 0; o < count; ++o)
                    for (long t = 0; t < T; ++t)
                        to[o][t] += from[o][t];
            };
            Rows x1 = x;
            // The layer 1x1 must run before the head 1x1, since both draw from the cursor. Without
            // it z is added directly, which takes B to equal C.
            if (s.layer1x1) {
                Rows out = one_by_one(C, s.layer1x1_groups);
                film(6, out, C);
                add(x1, out, C);
            } else {
                add(x1, z, C);
            }
            if (O > 0) {
                Rows out = one_by_one(O, s.head1x1_groups);
                film(7, out, O);
                add(head_in, out, O);
            } else {
                add(head_in, z, B);
            }
            // Jumps over the FiLM weights, which were already read; otherwise the next layer would
            // take them for its convolution.
            pos = layer_end;
            x = std::move(x1);
        }
        Rows head(H, std::vector<double>(T, 0.0));
        const int Kh = s.head_kernel_size;
        for (int o = 0; o < H; ++o)
            for (int i = 0; i < HI; ++i)
                for (int k = 0; k < Kh; ++k) {
                    const double wv = next();
                    // Head taps are one sample apart before the multiplier is applied.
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
        // After the last array only prev_head is still used.
        prev_x = std::move(x);
        prev_head = std::move(head);
    }
    std::vector<double> out(T);
    if (!post_head) {
        const double scale = next();
        for (long t = 0; t < T; ++t)
            out[t] = scale * prev_head[0][t];
        return out;
    }
    // The head after the arrays: its weights come before the head scale it starts from.
    struct Conv {
        int in, out, k;
        std::vector<double> w, b;  // [out][in][tap], [out]
    };
    std::vector<Conv> convs;
    const auto sizes = PostHeadSizes(*post_head, arrays.back().head_size);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Conv c{sizes[i].first, sizes[i].second, post_head->kernel_sizes[i], {}, {}};
        for (int n = 0; n < c.out * c.in * c.k; ++n)
            c.w.push_back(next());
        for (int n = 0; n < c.out; ++n)
            c.b.push_back(next());
        convs.push_back(std::move(c));
    }
    const double scale = next();
    Rows x = prev_head;
    for (auto& row : x)
        for (double& v : row)
            v *= scale;
    for (const Conv& c : convs) {
        // The activation precedes each convolution, so the last convolution's output is left
        // linear.
        for (std::size_t r = 0; r < x.size(); ++r)
            for (double& v : x[r])
                v = ReferenceActivation(post_head->activation, v, static_cast<int>(r));
        Rows y(c.out, std::vector<double>(T, 0.0));
        for (int o = 0; o < c.out; ++o)
            for (int i = 0; i < c.in; ++i)
                for (int k = 0; k < c.k; ++k) {
                    // Same order as the weights were read: with in = 4 and k = 3, output 1, input
                    // 0, tap 2 is entry (4 + 0) * 3 + 2 = 14.
                    const double wv = c.w[(static_cast<std::size_t>(o) * c.in + i) * c.k + k];
                    const long delay = static_cast<long>(c.k - 1 - k) * dilation_multiplier;
                    for (long t = 0; t < T; ++t)
                        y[o][t] += wv * at(x[i], t - delay);
                }
        for (int o = 0; o < c.out; ++o)
            for (long t = 0; t < T; ++t)
                y[o][t] += c.b[o];
        x = std::move(y);
    }
    return x[0];
}

} // namespace tonewell::test
