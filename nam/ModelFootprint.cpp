/*
 * Estimates the memory and prewarm work of a model from its parsed configuration, so that an
 * oversized one is refused before it is built. charge_model is the main entry: it turns the
 * dimensions into a float count and then bytes, adds these to a running total and, except for
 * containers, does the same for the prewarm's multiply-adds. The totals belong to the thread and
 * are cleared by the outermost ModelBudgetScope, so nested models draw on one budget. Sums and
 * products saturate, so absurd dimensions end up over the limit instead of wrapping round to a
 * small number.
 */
#include "nam/ModelFootprint.h"

#include "nam/Limits.h"
#include "nam/Linear.h"
#include "nam/ModelLoader.h"
#include "nam/ModelRegistry.h"
#include "nam/container/Container.h"
#include "nam/convnet/ConvNet.h"
#include "nam/lstm/LSTM.h"
#include "nam/slimmable_wavenet/SlimmableWavenet.h"
#include "nam/layers/Conv1x1.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace nam {

namespace {

using Count = std::int64_t;

// Kept per thread, so loads on different threads do not count against each other; a load has to
// charge on the thread that opened its scope.
thread_local int g_scope_depth = 0;
thread_local Count g_charged = 0;
thread_local Count g_prewarm_work = 0;

// Negative terms count as zero, so a bad dimension cannot lower a total: add(-5, 10) is 10. It
// also keeps the overflow test inside sat_add from overflowing on a negative operand.
Count add(Count a, Count b) { return sat_add(std::max<Count>(a, 0), std::max<Count>(b, 0)); }
Count mul(Count a, Count b) { return sat_mul(a, b); }
Count mul(Count a, Count b, Count c) { return sat_mul(sat_mul(a, b), c); }

// The smallest result is 2, and doubling ends at 2^62, the largest power of two the type holds.
// 2148 gives 4096, and an exact power is returned unchanged.
Count pow2_at_least(Count n) {
    Count size = 2;
    while (size < n && size < (Count{1} << 62))
        size *= 2;
    return size;
}

// Floats held by one dilated convolution: its taps stored dense (groups do not shrink
// them), bias, the history of (K - 1) x dilation frames on both sides of a block, output.
Count conv1d_floats(Count in, Count out, Count kernel, Count dilation, Count groups, bool bias, Count frames) {
    // One group per channel with equal widths needs a single row of taps per channel: 8 channels
    // with kernel 3 take 24 values, against 192 for the dense form.
    const bool depthwise = groups == in && in == out;
    const Count taps = depthwise ? mul(kernel, in) : mul(kernel, out, in);
    // Kernel 3 at dilation 4 looks back 8 frames, so each input channel is given the block plus
    // 16. Dilations below 1 count as 1.
    const Count lookback = mul(std::max<Count>(kernel - 1, 0), std::max<Count>(dilation, 1));
    Count n = add(taps, bias ? out : 0);
    n = add(n, mul(in, add(frames, mul(2, lookback))));
    return add(n, mul(out, frames));
}

Count conv1x1_floats(Count in, Count out, Count groups, bool bias, Count frames) {
    const bool depthwise = groups == in && in == out;
    Count n = add(depthwise ? in : mul(out, in), bias ? out : 0);
    return add(n, mul(out, frames));
}

Count film_floats(const wavenet::FiLMParams& p, Count condition, Count dim, Count frames) {
    if (!p.active)
        return 0;
    // A FiLM with shift produces two values per channel from the condition, one without it a
    // single value, so the inner convolution doubles its rows. An inactive one costs nothing.
    const Count rows = p.shift ? mul(2, dim) : dim;
    return add(conv1x1_floats(condition, rows, p.groups, true, frames), mul(dim, frames));
}

// The silence blocks DSP::prewarm runs through a model (doubles).
Count prewarm_floats(Count in, Count out, Count frames) { return mul(2, mul(add(in, out), frames)); }

// Adds up the layer arrays, the optional head and the per-block buffers. Nearly every term grows
// with frames, so for long blocks the buffers outweigh the weights.
Count wavenet_floats(const std::vector<wavenet::LayerArrayParams>& arrays, const std::optional<wavenet::HeadParams>& head,
                     Count in_channels, Count frames) {
    Count n = 0;
    Count out_channels = 1;
    for (const auto& p : arrays) {
        const Count C = p.channels, B = p.bottleneck, cs = p.condition_size;
        const Count head_in = p.head_input_channels();
        n = add(n, conv1x1_floats(p.input_size, C, 1, false, frames));
        n = add(n, conv1d_floats(head_in, p.head_size, p.head_kernel_size, 1, 1, p.head_bias, frames));
        n = add(n, mul(add(C, head_in), frames));
        for (size_t i = 0; i < p.dilations.size(); ++i) {
            // Any gating mode other than NONE makes the convolution and the mixin produce twice
            // the bottleneck, which doubles their taps and outputs as well as the buffers sized by
            // Z.
            const Count Z = p.gating_modes[i] == wavenet::GatingMode::NONE ? B : 2 * B;
            n = add(n, conv1d_floats(C, Z, p.kernel_sizes[i], p.dilations[i], p.groups_input, true, frames));
            n = add(n, conv1x1_floats(cs, Z, p.groups_input_mixin, false, frames));
            n = add(n, mul(add(Z, C), frames));
            if (p.layer1x1.active)
                n = add(n, conv1x1_floats(B, C, p.layer1x1.groups, true, frames));
            if (p.head1x1.active)
                n = add(n, conv1x1_floats(B, p.head1x1.out_channels, p.head1x1.groups, true, frames));
            // Room for the wider of the two: the head1x1 output when it is active, or the
            // bottleneck.
            n = add(n, mul(std::max<Count>(p.head1x1.active ? p.head1x1.out_channels : 0, B), frames));
            n = add(n, film_floats(p.conv_pre_film, cs, C, frames));
            n = add(n, film_floats(p.conv_post_film, cs, Z, frames));
            n = add(n, film_floats(p.input_mixin_pre_film, cs, cs, frames));
            n = add(n, film_floats(p.input_mixin_post_film, cs, Z, frames));
            n = add(n, film_floats(p.activation_pre_film, cs, Z, frames));
            n = add(n, film_floats(p.activation_post_film, cs, B, frames));
            n = add(n, film_floats(p.layer1x1_post_film, cs, C, frames));
            n = add(n, film_floats(p.head1x1_post_film, cs, p.head1x1.out_channels, frames));
            n = add(n, mul(3, B));
        }
        // Overwritten by each array, so the last one's width remains; a head replaces it further
        // down. It is needed only for the prewarm blocks.
        out_channels = p.head_size;
    }
    if (head) {
        const size_t L = head->kernel_sizes.size();
        for (size_t i = 0; i < L; ++i) {
            // Widths run from in_channels through channels to out_channels. Three kernels give in
            // to channels, channels to channels, channels to out; a single kernel goes straight
            // from in to out.
            const Count inputs = i == 0 ? head->in_channels : head->channels;
            const Count outputs = i + 1 == L ? head->out_channels : head->channels;
            n = add(n, conv1d_floats(inputs, outputs, head->kernel_sizes[i], 1, 1, true, frames));
        }
        n = add(n, mul(head->in_channels, frames));
        out_channels = head->out_channels;
    }
    // Input and condition blocks, then the prewarm blocks.
    n = add(n, mul(2, mul(in_channels, frames)));
    return add(n, prewarm_floats(in_channels, out_channels, frames));
}

Count linear_floats(const linear::LinearConfig& c, Count frames) {
    const Count rf = std::max(c.receptive_field, 0);
    // Per input channel: 32 receptive fields plus a power of two that holds 32 blocks and one more
    // receptive field. With rf 100 and 64 frames that is 3200 + 4096 = 7296 floats.
    const Count history = add(mul(32, rf), pow2_at_least(add(mul(32, frames), rf)));
    return add(add(mul(std::max(c.in_channels, 0), history), rf), mul(std::max(c.out_channels, 0), frames));
}

Count lstm_floats(const lstm::LSTMConfig& c, Count frames) {
    const Count H = std::max(c.hidden_size, 0), I0 = std::max(c.input_size, 0);
    const Count layers = std::max(c.num_layers, 0);
    Count per_layer = 0, first = 0;
    if (layers > 0) {
        // For input size 1 and hidden size 3 a cell takes 4 * 3 * (1 + 3) + 9 * 3 + 1 = 76 floats.
        auto cell = [H](Count I) { return add(add(mul(4 * H, add(I, H)), mul(9, H)), I); };
        first = cell(I0);
        per_layer = cell(H);
    }
    // Only the first layer sees the model input; each later one takes the hidden output of the
    // layer before, so a single count serves them all.
    Count n = add(first, mul(std::max<Count>(layers - 1, 0), per_layer));
    const Count out = std::max(c.out_channels, 0);
    n = add(n, add(mul(out, H), out));
    n = add(n, add(add(I0, out), H));
    return add(n, prewarm_floats(std::max(c.in_channels, 0), out, frames));
}

Count convnet_floats(const convnet::ConvNetConfig& c, Count frames) {
    const Count in = std::max(c.in_channels, 0), out = std::max(c.out_channels, 0), C = c.channels;
    // The shared input history is sized by the largest dilation, clamped so that negative entries
    // count as 0 and huge ones stop at kMaxDilation.
    Count rf = 0;
    for (int d : c.dilations)
        rf = std::max<Count>(rf, std::clamp(d, 0, kMaxDilation));
    Count n = mul(in, add(mul(32, rf), pow2_at_least(add(mul(32, frames), rf))));
    for (size_t k = 0; k < c.dilations.size(); ++k) {
        const Count block_in = k == 0 ? in : C;
        // Every block is counted with kernel 2. Batch normalisation replaces the bias, and its two
        // values per channel are added on the next line.
        n = add(n, conv1d_floats(block_in, C, 2, c.dilations[k], c.groups, !c.batchnorm, frames));
        n = add(n, add(mul(C, frames), c.batchnorm ? mul(2, C) : 0));
    }
    n = add(n, add(mul(C, out), out));
    n = add(n, add(mul(add(out, in), frames), mul(2, frames)));
    return add(n, prewarm_floats(in, out, frames));
}

// The layer arrays of a slimmable WaveNet, parsed without building its condition model
// (that one is counted when it is built).
wavenet::WaveNetConfig slimmable_shape(const slimmable_wavenet::SlimmableWavenetConfig& c) {
    // The WaveNet settings may sit under "model" or be the configuration itself. They are copied
    // before the erase, so the configuration that later builds the model keeps its condition_dsp.
    const nlohmann::json& wn =
        c.config.is_object() && c.config.contains("model") ? c.config.at("model") : c.config;
    nlohmann::json shape = wn;
    if (shape.is_object())
        shape.erase("condition_dsp");
    wavenet::WaveNetConfig parsed;
    wavenet::parse_wavenet_config(parsed, shape, c.sample_rate);
    return parsed;
}

Count slimmable_floats(const wavenet::WaveNetConfig& parsed, Count frames) {
    // The running model and one staged beside it while the size changes.
    return mul(2, wavenet_floats(parsed.layer_arrays, parsed.head, parsed.in_channels, frames));
}

// The checks each architecture makes before it allocates, with the same texts, for a
// model over the cap: a file that is plainly malformed is told so, not that it is big.
void check_linear(const linear::LinearConfig& c, Count weights) {
    // Widened to 64 bits before the bias is added. A file with receptive_field 100 and a bias must
    // bring exactly 101 weights.
    if (weights != Count{c.receptive_field} + (c.bias ? 1 : 0))
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
}

void check_lstm(const lstm::LSTMConfig& c, Count weights) {
    // The dimensions are bounded before lstm_weight_count is given them. After that only a
    // shortage is refused; surplus weights pass this check.
    check_dimension("num_layers", c.num_layers, 0, kMaxLayers);
    check_dimension("input_size", c.input_size, 1, kMaxChannels);
    check_dimension("hidden_size", c.hidden_size, 1, kMaxChannels);
    const Count needed = lstm::lstm_weight_count(c.num_layers, c.input_size, c.hidden_size, c.out_channels);
    if (needed > weights)
        throw std::runtime_error("LSTM: weight list holds " + std::to_string(weights) + " values, the model needs " +
                                 std::to_string(needed));
}

void check_convnet(const convnet::ConvNetConfig& c, Count weights) {
    if (c.dilations.empty())
        throw std::runtime_error("ConvNet requires at least one dilation");
    check_dimension("channels", c.channels, 1, kMaxChannels);
    check_dimension("blocks", static_cast<long long>(c.dilations.size()), 1, kMaxLayers);
    for (int d : c.dilations)
        check_dimension("dilation", d, -kMaxDilation, kMaxDilation);
    Count n = 0;
    for (size_t k = 0; k < c.dilations.size(); ++k) {
        const int in = k == 0 ? c.in_channels : c.channels;
        // Has to run before the division by groups below.
        check_groups(in, c.channels, c.groups);
        // Kernel 2 gives two taps per output channel and input of its group. One block from 1
        // input to 4 channels, ungrouped and without batchnorm, has 8 taps and 4 biases; a
        // one-output head adds 4 + 1, so 17 weights are expected.
        n = sat_add(n, sat_add(sat_mul(2 * Count{c.channels}, in / c.groups), c.batchnorm ? 0 : c.channels));
        if (c.batchnorm)
            n = sat_add(n, 4 * Count{c.channels} + 1);
    }
    n = sat_add(n, sat_mul(c.out_channels, c.channels) + c.out_channels);
    if (n != weights)
        throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
}

void check_wavenet(const wavenet::WaveNetConfig& c, Count weights) {
    Count receptive = 0;
    // All dimensions are bounded before expected_weight_count sees them, so a wrong dimension is
    // reported by name rather than as a weight mismatch.
    for (const auto& p : c.layer_arrays) {
        for (const auto& [name, value] : {std::pair<const char*, int>{"channels", p.channels},
                                          {"bottleneck", p.bottleneck},
                                          {"input_size", p.input_size},
                                          {"condition_size", p.condition_size},
                                          {"head_size", p.head_size}})
            check_dimension(name, value, 1, kMaxChannels);
        check_dimension("layers", static_cast<long long>(p.dilations.size()), 1, kMaxLayers);
        for (size_t k = 0; k < p.dilations.size(); ++k) {
            check_dimension("kernel_size", p.kernel_sizes[k], 1, kMaxKernelSize);
            check_dimension("dilation", p.dilations[k], -kMaxDilation, kMaxDilation);
            // Summed over the layers of all arrays, as the lookbacks of layers in series add up.
            // The bounds just above keep each product below 2^26, so the plain 64-bit sum cannot
            // overflow.
            receptive += Count(p.kernel_sizes[k] - 1) * std::max(1, p.dilations[k]);
        }
    }
    if (receptive > kMaxReceptiveField)
        throw std::runtime_error("Model dimension out of range: receptive field = " + std::to_string(receptive));
    const Count expected = wavenet::expected_weight_count(c.layer_arrays, c.head);
    if (expected > weights)
        throw std::runtime_error("Weight mismatch: provided " + std::to_string(weights) +
                                 " weights, but the model expects more.");
    if (expected < weights)
        throw std::runtime_error("Weight mismatch: assigned " + std::to_string(expected) + " weights, but " +
                                 std::to_string(weights) + " were provided.");
}

// Containers and slimmable WaveNets match no branch and pass through; for them the caller goes on
// to the size message.
void check_shape(const ModelConfig& config, Count weights) {
    if (const auto* c = dynamic_cast<const linear::LinearConfig*>(&config))
        check_linear(*c, weights);
    else if (const auto* c = dynamic_cast<const lstm::LSTMConfig*>(&config))
        check_lstm(*c, weights);
    else if (const auto* c = dynamic_cast<const convnet::ConvNetConfig*>(&config))
        check_convnet(*c, weights);
    else if (const auto* c = dynamic_cast<const wavenet::WaveNetConfig*>(&config))
        check_wavenet(*c, weights);
}

// Frames the loader's prewarm runs through the model (0 when it runs none, or when the
// architecture prewarms through its nested models, which are counted as they are built).
// slimmable: the parsed shape of a slimmable WaveNet, null for any other model.
Count prewarm_frames(const ModelConfig& config, const wavenet::WaveNetConfig* slimmable) {
    auto wavenet_frames = [](const std::vector<wavenet::LayerArrayParams>& arrays,
                             const std::optional<wavenet::HeadParams>& head) {
        // Starts at 1 for the current frame, then adds each layer's lookback. Kernel 3 with
        // dilations 1, 2 and 4 gives 1 + 2 + 4 + 8 = 15 frames, and a head kernel of 1 adds none.
        Count n = 1;
        for (const auto& p : arrays) {
            for (size_t k = 0; k < p.dilations.size() && k < p.kernel_sizes.size(); ++k)
                n = add(n, mul(std::max(p.kernel_sizes[k] - 1, 0), std::max(p.dilations[k], 1)));
            n = add(n, std::max(p.head_kernel_size - 1, 0));
        }
        if (head)
            for (int k : head->kernel_sizes)
                n = add(n, std::max(k - 1, 0));
        return n;
    };
    if (const auto* c = dynamic_cast<const convnet::ConvNetConfig*>(&config)) {
        // Kernel 2 looks back by exactly its dilation, so dilations 1, 2 and 4 need 8 frames.
        Count n = 1;
        for (int d : c->dilations)
            n = add(n, std::max(d, 1));
        return n;
    }
    if (const auto* c = dynamic_cast<const wavenet::WaveNetConfig*>(&config))
        return wavenet_frames(c->layer_arrays, c->head);
    if (dynamic_cast<const slimmable_wavenet::SlimmableWavenetConfig*>(&config) != nullptr)
        return slimmable != nullptr ? wavenet_frames(slimmable->layer_arrays, slimmable->head) : 0;
    // Half a second at 48 kHz; the configuration does not carry the rate, and at the
    // highest rate a file may claim this is low by 8x, which an LSTM's size makes harmless.
    if (dynamic_cast<const lstm::LSTMConfig*>(&config) != nullptr)
        return 24000;
    return 0;
}

// Refuses a model whose prewarm (frames times weights, about one multiply-add per weight
// and frame) would keep the loader busy for minutes; checked before anything is built.
void charge_prewarm(const ModelConfig& config, const wavenet::WaveNetConfig* slimmable, Count weight_count,
                    int copies) {
    const Count work =
        mul(mul(prewarm_frames(config, slimmable), std::max<Count>(weight_count, 0)), std::max(copies, 1));
    // Added to what earlier models of the same load cost. Exactly the limit is still accepted, for
    // example 200000 frames times 10000 weights; the total is stored only when it passes.
    const Count total = add(g_prewarm_work, work);
    if (total > kMaxPrewarmWork)
        throw std::runtime_error("Model prewarm needs " + std::to_string(total) + " multiply-adds, more than the " +
                                 std::to_string(kMaxPrewarmWork) + " a model may take");
    g_prewarm_work = total;
}

} // namespace

namespace {

// The submodels' counts, from their parsed configurations (nothing is built but the
// condition models a WaveNet configuration builds while it is parsed).
Count container_bytes(const container::ContainerConfig& c, int frames) {
    // A missing or malformed list counts as 0 and malformed elements are skipped, since this
    // function only estimates size and does not validate the container.
    const auto it = c.config.find("submodels");
    if (it == c.config.end() || !it->is_array())
        return 0;
    Count total = 0;
    for (const auto& element : *it) {
        if (!element.is_object() || !element.contains("model"))
            continue;
        const nlohmann::json& model = element.at("model");
        if (!model.is_object() || !model.contains("architecture") || !model.contains("config"))
            continue;
        const auto weights = model.find("weights");
        const Count count = weights != model.end() && weights->is_array() ? static_cast<Count>(weights->size()) : 0;
        auto config = find_config_parser(model.at("architecture").get<std::string>(), model.at("config"),
                                         read_sample_rate(model));
        // Recursive: a submodel that is itself a container comes back to container_bytes through
        // the same entry point.
        total = add(total, model_footprint_bytes(*config, count, frames));
        // One submodel too many settles the answer, so the rest need not be parsed. The returned
        // sum is then only a lower bound, which is enough for the caller to refuse the file.
        if (total > kMaxModelBytes)
            break;
    }
    return total;
}

// model_footprint_bytes, with a slimmable WaveNet's shape parsed already (null: parsed here).
Count footprint_bytes(const ModelConfig& config, Count weight_count, int frames,
                      const wavenet::WaveNetConfig* slimmable) {
    // At least one frame, so that the terms scaled by the block do not vanish for a zero or
    // negative size.
    const Count f = std::max(frames, 1);
    Count floats = 0;
    if (const auto* c = dynamic_cast<const linear::LinearConfig*>(&config))
        floats = linear_floats(*c, f);
    else if (const auto* c = dynamic_cast<const lstm::LSTMConfig*>(&config))
        floats = lstm_floats(*c, f);
    else if (const auto* c = dynamic_cast<const convnet::ConvNetConfig*>(&config))
        floats = convnet_floats(*c, f);
    else if (const auto* c = dynamic_cast<const wavenet::WaveNetConfig*>(&config))
        floats = wavenet_floats(c->layer_arrays, c->head, c->in_channels, f);
    else if (const auto* c = dynamic_cast<const slimmable_wavenet::SlimmableWavenetConfig*>(&config))
        floats = slimmable != nullptr ? slimmable_floats(*slimmable, f) : slimmable_floats(slimmable_shape(*c), f);
    else if (const auto* c = dynamic_cast<const container::ContainerConfig*>(&config))
        return container_bytes(*c, frames);
    else
        return 0;
    // The weight list: the parsed record, the copy the loader hands over, the model's own.
    floats = add(floats, mul(3, std::max<Count>(weight_count, 0)));
    return mul(floats, static_cast<Count>(sizeof(float)));
}

} // namespace

void charge_model(const ModelConfig& config, std::int64_t weight_count, int copies) {
    // A slimmable WaveNet's shape serves both its size and its prewarm.
    std::optional<wavenet::WaveNetConfig> slimmable;
    // Parsed once and shared, because parsing copies the JSON and is needed for both figures.
    if (const auto* c = dynamic_cast<const slimmable_wavenet::SlimmableWavenetConfig*>(&config))
        slimmable = slimmable_shape(*c);
    const wavenet::WaveNetConfig* shape = slimmable ? &*slimmable : nullptr;
    const Count bytes = mul(footprint_bytes(config, weight_count, kFootprintFrames, shape), std::max(copies, 1));
    // Runs only when the limit is about to be exceeded, so that a shape error is thrown in
    // preference to the size error. If the shape holds up, charge_model_bytes throws next.
    if (add(g_charged, bytes) > kMaxModelBytes)
        check_shape(config, weight_count);
    if (dynamic_cast<const container::ContainerConfig*>(&config) != nullptr) {
        // Only a check: the submodels charge themselves when they are built.
        const Count saved = g_charged;
        charge_model_bytes(bytes);
        g_charged = saved;
        return;
    }
    // Memory is charged first, so a model over both limits is reported for its size. If the
    // prewarm is then refused, these bytes stay charged until the outermost scope closes.
    charge_model_bytes(bytes);
    charge_prewarm(config, shape, weight_count, copies);
}

std::int64_t model_footprint_bytes(const ModelConfig& config, std::int64_t weight_count, int frames) {
    return footprint_bytes(config, weight_count, frames, nullptr);
}

void charge_model_bytes(std::int64_t bytes) {
    const Count total = add(g_charged, bytes);
    if (total > kMaxModelBytes) {
        // Rounded up to whole MiB, so a total one byte over the limit prints as one more than the
        // maximum and not as the same number.
        const Count mib = (total + (Count{1} << 20) - 1) >> 20;
        throw std::runtime_error("Model file needs " + std::to_string(mib) + " MiB, more than the " +
                                 std::to_string(kMaxModelBytes >> 20) + " MiB a model may take");
    }
    g_charged = total;
}

ModelBudgetScope::ModelBudgetScope() {
    // Only the outermost scope clears the totals. A model loaded inside another opens a nested
    // scope and keeps adding to the same budget.
    if (g_scope_depth++ == 0) {
        g_charged = 0;
        g_prewarm_work = 0;
    }
}

ModelBudgetScope::~ModelBudgetScope() {
    // Also reached while an exception unwinds, so a refused file leaves nothing charged for the
    // next load on this thread.
    if (--g_scope_depth == 0) {
        g_charged = 0;
        g_prewarm_work = 0;
    }
}

} // namespace nam
