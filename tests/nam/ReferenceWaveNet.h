/*
 * Computes the expected output of a WaveNet, so that tests can compare a loaded model with it.
 * ReferenceWaveNet walks one pointer through the flat weight list: each RefConv or RefFilm reads
 * its share in file order and is then applied to whole signals held as rows of channels.
 * ReferenceWeightCount follows the same layout rules without reading anything, which tells a test
 * how many weights to generate, and WaveNetConfigJson writes the matching config. A change to the
 * layout therefore has to be made in the reading, the counting and the JSON together.
 */
#pragma once

// A plain re-computation of the WaveNet forward pass over a whole signal, written from
// the model equations with loops and no shared code: y[o][s] = sum_t sum_i W_t[o][i] *
// x[i][s - (K - 1 - t) d] + b[o], gating, blending, FiLM and heads as defined.

#include "NamTestModels.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace namtest {

using Sig = std::vector<std::vector<float>>;  // [channel][frame]

// An unknown name throws instead of passing the value through, so a misspelt activation cannot
// yield a plausible reference signal.
inline float RefAct(const std::string& name, float x) {
    if (name == "Tanh")
        return std::tanh(x);
    if (name == "Sigmoid")
        return 1.0f / (1.0f + std::exp(-x));
    if (name == "ReLU")
        return x > 0 ? x : 0.0f;
    if (name == "LeakyReLU")
        return x > 0 ? x : 0.01f * x;
    if (name == "Hardtanh")
        return x < -1 ? -1.0f : (x > 1 ? 1.0f : x);
    if (name == "SiLU")
        return x / (1.0f + std::exp(-x));
    if (name == "Softsign")
        return x / (1.0f + std::fabs(x));
    throw std::runtime_error("reference: unknown activation " + name);
}

// Convolution with optional groups and bias. Read must run before Apply, because it alone sizes W
// and b.
struct RefConv {
    RefConv() = default;
    RefConv(int in_, int out_, int K_, int d_, int groups_, bool bias_)
        : in(in_), out(out_), K(K_), d(d_), groups(groups_), bias(bias_) {}
    int in = 0, out = 0, K = 1, d = 1, groups = 1;
    bool bias = false;
    std::vector<std::vector<std::vector<float>>> W;  // [tap][out][in]
    std::vector<float> b;

    // Takes weights by group, then output, then input, then tap, with all biases last, and moves
    // the caller's pointer past them. With in = out = 4, two groups and K = 3 it reads 2 * 2 * 2 *
    // 3 = 24 weights; entries that link different groups stay zero, so Apply needs no group logic.
    // in and out must be multiples of groups.
    void Read(const float*& w) {
        W.assign(K, std::vector<std::vector<float>>(out, std::vector<float>(in, 0.0f)));
        const int op = out / groups, ip = in / groups;
        for (int g = 0; g < groups; ++g)
            for (int j = 0; j < op; ++j)
                for (int k = 0; k < ip; ++k)
                    for (int t = 0; t < K; ++t)
                        W[t][g * op + j][g * ip + k] = *w++;
        b.assign(out, 0.0f);
        if (bias)
            for (int o = 0; o < out; ++o)
                b[o] = *w++;
    }
    // Causal: the last tap reads the current frame and earlier taps reach back. With K = 3, d = 4
    // and multiplier 2 the step is 8, so frame 10 wants frames -6, 2 and 10, and the first is
    // skipped, which acts as silence before the signal. x needs at least one row.
    Sig Apply(const Sig& x, int multiplier) const {
        const size_t T = x[0].size();
        Sig y(out, std::vector<float>(T, 0.0f));
        const int dil = (d < 2 ? 1 : d) * multiplier;
        for (int o = 0; o < out; ++o)
            for (size_t s = 0; s < T; ++s) {
                // Sums in double and rounds to float once per frame, so the reference adds little
                // rounding error of its own.
                double acc = b[o];
                for (int t = 0; t < K; ++t) {
                    // Signed arithmetic is needed here: with size_t, a position before the start
                    // would wrap to a huge index and the test below would never catch it.
                    const long long src = static_cast<long long>(s) - static_cast<long long>(K - 1 - t) * dil;
                    if (src < 0)
                        continue;
                    for (int i = 0; i < in; ++i)
                        acc += static_cast<double>(W[t][o][i]) * x[i][src];
                }
                y[o][s] = static_cast<float>(acc);
            }
        return y;
    }
};

// Scales, and optionally shifts, each channel of a signal by values that a 1x1 conv derives from
// the condition. Setup only fixes the sizes; the caller must still read the conv weights when
// active is set.
struct RefFilm {
    bool active = false, shift = false;
    int dim = 0;
    RefConv conv;
    void Setup(const std::tuple<std::string, bool, int>* setting, int condition_size, int d) {
        active = setting != nullptr;
        if (!active)
            return;
        shift = std::get<1>(*setting);
        dim = d;
        conv.in = condition_size;
        // With shift the conv yields two rows per channel, all scales first and then all shifts.
        // For d = 2, rows 0 and 1 scale channels 0 and 1, and rows 2 and 3 shift them.
        conv.out = shift ? 2 * d : d;
        conv.groups = std::get<2>(*setting);
        conv.bias = true;
    }
    Sig Apply(const Sig& x, const Sig& cond) const {
        const Sig c = conv.Apply(cond, 1);
        Sig y = x;
        for (int j = 0; j < dim; ++j)
            for (size_t t = 0; t < x[0].size(); ++t)
                y[j][t] = c[j][t] * x[j][t] + (shift ? c[dim + j][t] : 0.0f);
        return y;
    }
};

inline Sig RowsOf(const Sig& s, int first, int count) { return Sig(s.begin() + first, s.begin() + first + count); }

// The shape comes from a, so b must have at least as many rows and frames.
inline Sig Add(const Sig& a, const Sig& b) {
    Sig y = a;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t t = 0; t < a[0].size(); ++t)
            y[c][t] += b[c][t];
    return y;
}

// Full forward pass. arrays: the layer arrays; weights: the flat list (last value is
// the head scale); input: mono signal; multiplier: dilation multiplier.
inline std::vector<double> ReferenceWaveNet(const std::vector<ArrayLayout>& arrays, const std::vector<float>& weights,
                                            const std::vector<double>& input, int multiplier = 1,
                                            const json* post_head = nullptr) {
    // Advanced by every Read below, so the order of the Read calls is the file format. Moving one,
    // or reading an inactive part, would shift all weights after it.
    const float* w = weights.data();
    const size_t T = input.size();
    Sig x(1, std::vector<float>(T));
    for (size_t t = 0; t < T; ++t)
        x[0][t] = static_cast<float>(input[t]);
    // The raw input conditions every layer of every array, not the output of an earlier array. It
    // has one row, so the layouts must keep condition_size at 1.
    const Sig cond = x;
    static const char* film_names[] = {"conv_pre_film",         "conv_post_film",      "input_mixin_pre_film",
                                       "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                       "layer1x1_post_film",    "head1x1_post_film"};
    // Two signals pass from array to array: layer_in carries the residual and head_prev the head
    // output.
    Sig layer_in = x;
    Sig head_prev;
    for (size_t ai = 0; ai < arrays.size(); ++ai) {
        const ArrayLayout& A = arrays[ai];
        const int C = A.channels, B = A.bottleneck, cs = A.condition_size;
        // The next array's input_size must equal this array's channels, since layer_in is then the
        // residual of the array before.
        RefConv rechannel{A.input_size, C, 1, 1, 1, false};
        rechannel.Read(w);
        Sig residual = rechannel.Apply(layer_in, 1);
        const int H = A.head1x1 ? A.head1x1_out : B;
        Sig head(H, std::vector<float>(T, 0.0f));
        // Later arrays continue the sum from the previous head output. Add takes its shape from
        // head, so the previous head_size must equal this H.
        if (ai > 0)
            head = head_prev;
        for (size_t li = 0; li < A.dilations.size(); ++li) {
            // Both gating and blending need a second set of B rows for the secondary activation,
            // so conv and mixin then produce 2 * B rows.
            const bool gated = A.gating[li] != "none";
            const int Z = gated ? 2 * B : B;
            RefConv conv{C, Z, A.kernel_sizes[li], A.dilations[li], A.groups_input, true};
            conv.Read(w);
            RefConv mixin{cs, Z, 1, 1, A.groups_mixin, false};
            mixin.Read(w);
            RefConv l1{B, C, 1, 1, A.layer1x1_groups, true};
            if (A.layer1x1)
                l1.Read(w);
            RefConv h1{B, A.head1x1_out, 1, 1, A.head1x1_groups, true};
            if (A.head1x1)
                h1.Read(w);
            // Channels each FiLM modulates, in the order of film_names. The two lists are matched
            // by index and must change together.
            const int dims[] = {C, Z, cs, Z, Z, B, C, A.head1x1_out};
            RefFilm films[8];
            for (int f = 0; f < 8; ++f) {
                const std::tuple<std::string, bool, int>* setting = nullptr;
                // A layout should name each film once: a repeated name leaves the last setting
                // here, while ReferenceWeightCount adds up both.
                for (const auto& s : A.films)
                    if (std::get<0>(s) == film_names[f])
                        setting = &s;
                // These two films act on the output of an optional 1x1 conv. Without that conv
                // they are dropped, so no weights are read for them.
                if ((f == 6 && !A.layer1x1) || (f == 7 && !A.head1x1))
                    setting = nullptr;
                films[f].Setup(setting, cs, dims[f]);
                // Film weights follow all convs of the layer, so this loop has to stay after the
                // reads above and before the forward pass.
                if (films[f].active)
                    films[f].conv.Read(w);
            }
            // Forward.
            Sig conv_in = films[0].active ? films[0].Apply(residual, cond) : residual;
            // Only this conv and the head rechannel use the multiplier. The 1x1 convs have a
            // single tap at offset zero, where dilation has no effect.
            Sig c = conv.Apply(conv_in, multiplier);
            if (films[1].active)
                c = films[1].Apply(c, cond);
            Sig m_in = films[2].active ? films[2].Apply(cond, cond) : cond;
            Sig m = mixin.Apply(m_in, 1);
            if (films[3].active)
                m = films[3].Apply(m, cond);
            // The condition enters before the activation, and the next film sees the sum,
            // including the secondary rows if there are any.
            Sig z = Add(c, m);
            if (films[4].active)
                z = films[4].Apply(z, cond);
            Sig a(B, std::vector<float>(T));
            for (int r = 0; r < B; ++r)
                for (size_t t = 0; t < T; ++t) {
                    // The first B rows go through the main activation; the secondary activation
                    // takes its partner from B rows further down.
                    const float p = RefAct(A.activations[li], z[r][t]);
                    if (A.gating[li] == "none")
                        a[r][t] = p;
                    else if (A.gating[li] == "gated")
                        a[r][t] = p * RefAct(A.secondary[li], z[B + r][t]);
                    else {
                        // Blending mixes the activated value with the value before activation.
                        // With z = -2, ReLU and alpha = 0.25 the result is 0.25 * 0 + 0.75 * -2 =
                        // -1.5.
                        const float alpha = RefAct(A.secondary[li], z[B + r][t]);
                        a[r][t] = alpha * p + (1.0f - alpha) * z[r][t];
                    }
                }
            if (films[5].active)
                a = films[5].Apply(a, cond);
            Sig next;
            if (A.layer1x1) {
                Sig l = l1.Apply(a, 1);
                if (films[6].active)
                    l = films[6].Apply(l, cond);
                // The skip path uses the residual as it was before conv_pre_film, which touched
                // only the conv input.
                next = Add(residual, l);
            } else {
                // Without the 1x1 conv the B activation rows are added straight to the C residual
                // rows, so bottleneck must equal channels.
                next = Add(residual, a);
            }
            // The head takes the activation output after its film but before the 1x1 conv of the
            // residual path.
            Sig contribution = a;
            if (A.head1x1) {
                contribution = h1.Apply(a, 1);
                if (films[7].active)
                    contribution = films[7].Apply(contribution, cond);
            }
            head = Add(head, contribution);
            residual = next;
        }
        // Its weights come after those of all layers in the array, and it may span several frames
        // when head_kernel is above 1.
        RefConv head_rechannel{H, A.head_size, A.head_kernel, 1, 1, A.head_bias};
        head_rechannel.Read(w);
        head_prev = head_rechannel.Apply(head, multiplier);
        layer_in = residual;
    }
    // Post-stack head convs come before head_scale in the list.
    std::vector<RefConv> head_convs;
    std::string head_act;
    if (post_head) {
        const auto ks = (*post_head).at("kernel_sizes").get<std::vector<int>>();
        const int ch = post_head->at("channels").get<int>(), out = post_head->at("out_channels").get<int>();
        head_act = post_head->at("activation").get<std::string>();
        // With kernel_sizes {3, 1}, channels 4, out_channels 1 and a last head_size of 2, the
        // convs go 2 to 4 and then 4 to 1. A single entry goes straight from head_size to
        // out_channels.
        for (size_t i = 0; i < ks.size(); ++i) {
            RefConv hc{i == 0 ? arrays.back().head_size : ch, i + 1 == ks.size() ? out : ch, ks[i], 1, 1, true};
            hc.Read(w);
            head_convs.push_back(hc);
        }
    }
    // The scale comes from the list and not from the config, and must be the last value read.
    const float head_scale = *w++;
    // Leftover weights mean that the layout and the list disagree, so the result would not be a
    // valid reference.
    if (static_cast<size_t>(w - weights.data()) != weights.size())
        throw std::runtime_error("reference: weight count mismatch");
    Sig h = head_prev;
    for (auto& row : h)
        for (auto& v : row)
            v *= head_scale;
    if (post_head) {
        // The scale is already applied when the post-stack head starts, and it cannot move past
        // the nonlinear activations. Each conv follows an activation, and the last conv's output
        // is left as it is.
        for (auto& hc : head_convs) {
            for (auto& row : h)
                for (auto& v : row)
                    v = RefAct(head_act, v);
            h = hc.Apply(h, multiplier);
        }
    }
    std::vector<double> y(T);
    for (size_t t = 0; t < T; ++t)
        y[t] = h[0][t];
    return y;
}

// Weights the layout takes, counted from the layer sizes.
inline size_t ReferenceWeightCount(const std::vector<ArrayLayout>& arrays, const json* post_head = nullptr) {
    // For a default ArrayLayout: 2 for the rechannel, two layers of 14 + 2 + 6, 2 for the head and
    // 1 for the scale, which gives 49.
    size_t n = 0;
    for (const auto& A : arrays) {
        const int C = A.channels, B = A.bottleneck, cs = A.condition_size;
        n += static_cast<size_t>(C) * A.input_size;
        for (size_t li = 0; li < A.dilations.size(); ++li) {
            const int Z = A.gating[li] != "none" ? 2 * B : B;
            // Multiplying before dividing keeps the integer result exact whenever the groups
            // divide the channels. Biases are not divided, as there is one per output.
            n += static_cast<size_t>(A.kernel_sizes[li]) * Z * C / A.groups_input + Z;
            n += static_cast<size_t>(Z) * cs / A.groups_mixin;
            if (A.layer1x1)
                n += static_cast<size_t>(C) * B / A.layer1x1_groups + C;
            if (A.head1x1)
                n += static_cast<size_t>(A.head1x1_out) * B / A.head1x1_groups + A.head1x1_out;
            const int dims[] = {C, Z, cs, Z, Z, B, C, A.head1x1_out};
            static const char* names[] = {"conv_pre_film",         "conv_post_film",      "input_mixin_pre_film",
                                          "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                          "layer1x1_post_film",    "head1x1_post_film"};
            for (int f = 0; f < 8; ++f)
                for (const auto& s : A.films)
                    if (std::get<0>(s) == names[f] && !(f == 6 && !A.layer1x1) && !(f == 7 && !A.head1x1)) {
                        // A shift doubles both weights and biases: 2 channels, one condition
                        // channel and one group take 4 + 4 = 8.
                        const int F = std::get<1>(s) ? 2 : 1;
                        n += static_cast<size_t>(F) * dims[f] * cs / std::get<2>(s) + F * dims[f];
                    }
        }
        const int H = A.head1x1 ? A.head1x1_out : B;
        n += static_cast<size_t>(A.head_kernel) * A.head_size * H + (A.head_bias ? A.head_size : 0);
    }
    if (post_head) {
        const auto ks = post_head->at("kernel_sizes").get<std::vector<int>>();
        const int ch = post_head->at("channels").get<int>(), out = post_head->at("out_channels").get<int>();
        for (size_t i = 0; i < ks.size(); ++i) {
            const int in = i == 0 ? arrays.back().head_size : ch, o = i + 1 == ks.size() ? out : ch;
            n += static_cast<size_t>(ks[i]) * o * in + o;
        }
    }
    // The extra one is the head scale.
    return n + 1;
}

inline json WaveNetConfigJson(const std::vector<ArrayLayout>& arrays, float head_scale = 0.5f,
                              const json* post_head = nullptr) {
    // Starts as an explicit array, so that an empty layout gives [] and not null.
    json layers = json::array();
    for (const auto& a : arrays)
        layers.push_back(a.ToJson());
    json c = {{"layers", layers}, {"head_scale", head_scale}};
    if (post_head)
        c["head"] = *post_head;
    return c;
}

} // namespace namtest
