/*
 * Turns a parsed WaveNet model, or a container of several, into flat float blocks laid out for a
 * fused kernel. BuildPackedModel drives it and gives null for whatever the checks refuse. Work
 * runs in two passes per network: the JSON shape is validated and recorded first, then one
 * WeightReader walks the flat weight list through every array and the post head. The reader is
 * shared and sequential, so blocks must be consumed in file order. The shape pass must come first,
 * since the reading pass divides by the group counts and sizes it has checked.
 */
#include "effects/neural/models/PackedModel.h"

#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace tonewell::fusedwavenet {

namespace {

using nlohmann::json;

// True for a key whose value is null, unlike NonNull. A null "gating_mode" is therefore examined
// and refused, while a null "head" is treated as if it were not there.
bool Present(const json& object, const char* key) { return object.contains(key); }

bool NonNull(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Optional level: absent or null leaves it unset; any non-number (booleans too) throws.
std::optional<double> ReadLevel(const json& metadata, const char* key) {
    // Metadata that is null or of another non-object type leaves the level unset rather than
    // failing the load.
    if (!metadata.is_object())
        return std::nullopt;
    const auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::runtime_error(std::string("metadata value is not a number: ") + key);
    return it->get<double>();
}

void ReadLevels(const json& metadata, std::optional<double>& loudness, std::optional<double>& input,
                std::optional<double>& output) {
    loudness = ReadLevel(metadata, "loudness");
    input = ReadLevel(metadata, "input_level_dbu");
    output = ReadLevel(metadata, "output_level_dbu");
}

// Meaningful only after the weights are read, because the shape pass leaves these vectors empty.
// Activation slopes are not counted.
std::uint64_t FloatCount(const PackedLayerArray& a) {
    std::uint64_t n = a.rechannel.size() + a.head_weights.size() + a.head_bias_values.size();
    for (const PackedLayer& l : a.layers) {
        n += l.conv_weights.size() + l.conv_bias.size() + l.mixin.size() + l.conv1x1.size() + l.conv1x1_bias.size() +
             l.head1x1.size() + l.head1x1_bias.size();
        for (const PackedFilm& f : l.films)
            n += f.scale_w.size() + f.scale_b.size() + f.shift_w.size() + f.shift_b.size();
    }
    return n;
}

} // namespace

bool HasFusedKernel() { return true; }

// Tests the widest instruction set first, so a machine offering both reports AVX-512.
const char* FusedKernelName() {
    return platform::UseAvx512() ? "AVX-512" : platform::UseAvx2Fma() ? "AVX2" : "scalar";
}

// Returns whether the setting can be handled, not whether the FiLM is on. An absent key or a
// literal false gives true with the film left at its defaults. A literal true gives false, since
// it names no parameters.
bool ReadFilm(const json& config, const char* key, PackedFilm& film) {
    film = PackedFilm();
    const auto it = config.find(key);
    if (it == config.end())
        return true;
    if (it->is_boolean())
        return !it->get<bool>();
    if (!it->is_object())
        return false;
    film.active = it->value("active", true);
    film.shift = it->value("shift", true);
    // Fetched as JSON instead of int so that 2.5 is refused. A direct conversion to int would
    // truncate it to 2.
    const json& groups = it->value("groups", json(1));
    if (!groups.is_number_integer())
        return false;
    film.groups = groups.get<int>();
    // An inactive film may carry any group count, even 0, so later code must test active before
    // dividing by groups.
    return !film.active || film.groups >= 1;
}

// Which of the n layers are gated (0 plain, 1 activation(value) * gate, 2 blended:
// gate * activation(value) + (1 - gate) * value), and each gated layer's gate function (a
// sigmoid unless named).
bool ReadGating(const json& config, size_t n, std::vector<std::uint8_t>& gating, std::vector<PackedActivation>& gates) {
    // Both vectors get one entry per layer before anything can fail, so the loops below and the
    // caller can index them by layer.
    gating.assign(n, 0);
    gates.assign(n, PackedActivation());
    for (PackedActivation& g : gates)
        g.kind = kActivationSigmoid;
    // This key takes precedence: when it is present, "gated" is never looked at, even if the two
    // disagree.
    if (Present(config, "gating_mode")) {
        const json& mode = config.at("gating_mode");
        auto layerMode = [&](const json& m, size_t j) {
            if (!m.is_string())
                return false;
            const std::string s = m.get<std::string>();
            if (s != "none" && s != "gated" && s != "blended")
                return false;
            gating[j] = s == "gated" ? 1 : s == "blended" ? 2 : 0;
            return true;
        };
        // An array gives each layer its own mode and must match the layer count. A single string
        // applies to every layer.
        if (mode.is_array()) {
            if (mode.size() != n)
                return false;
            for (size_t j = 0; j < n; ++j)
                if (!layerMode(mode[j], j))
                    return false;
        } else {
            for (size_t j = 0; j < n; ++j)
                if (!layerMode(mode, j))
                    return false;
        }
        if (Present(config, "secondary_activation")) {
            const json& sec = config.at("secondary_activation");
            for (size_t j = 0; j < n; ++j) {
                // Plain layers are skipped, so a bad or missing entry for one of them does no
                // harm. With modes gated, none, none, a one-entry array is long enough.
                if (gating[j] == 0)
                    continue;
                if (sec.is_array() && j >= sec.size())
                    return false;
                // A gate sees one frame at a time: a PReLU's slopes always follow its rows.
                if (!ReadActivation(sec.is_array() ? sec[j] : sec, gates[j]))
                    return false;
            }
        }
        return true;
    }
    if (Present(config, "gated")) {
        const json& g = config.at("gated");
        if (!g.is_boolean())
            return false;
        // Only plain or gated can come from this key. The gate functions stay at the sigmoid set
        // above.
        gating.assign(n, g.get<bool>() ? 1 : 0);
    }
    return true;
}

// Accepts a bare name or an object with "type". The output is reset first, so a gate's preset
// sigmoid is replaced, not merged. On false the output may already be partly filled and must not
// be used.
bool ReadActivation(const json& value, PackedActivation& out) {
    out = PackedActivation();
    std::string name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object())
        name = value.at("type").get<std::string>();
    else
        return false;
    // The object form may carry only the keys its function reads.
    auto only = [&](std::initializer_list<const char*> keys) {
        if (!value.is_object())
            return true;
        // An unknown key refuses the activation, because silently ignoring a parameter could
        // change the sound. {"type": "Tanh", "alpha": 2} gives false, while {"type": "Tanh"}
        // passes.
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key() != "type" && std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }))
                return false;
        return true;
    };
    static const std::pair<const char*, std::uint8_t> kPlain[] = {
        {"Tanh", kActivationTanh},       {"Fasttanh", kActivationTanh},     {"Hardtanh", kActivationHardtanh},
        {"Sigmoid", kActivationSigmoid}, {"SiLU", kActivationSiLU},         {"Hardswish", kActivationHardswish},
        {"Softsign", kActivationSoftsign}};
    for (const auto& [plain, kind] : kPlain)
        if (name == plain) {
            out.kind = kind;
            return only({});
        }
    if (name == "ReLU") {
        out.kind = kActivationLeakyReLU;
        // With slope 0, max(v, s v) becomes max(v, 0), so ReLU needs no kind of its own: v = -2
        // gives 0 and v = 3 gives 3.
        out.slope = 0.0f;
        return only({});
    }
    if (name == "LeakyReLU") {
        out.kind = kActivationLeakyReLU;
        out.slope = value.is_object() ? value.value("negative_slope", 0.01f) : 0.01f;
        // max(v, s v) is the function only for s in [0, 1); any other slope runs as a PReLU.
        if (!(out.slope >= 0.0f && out.slope < 1.0f)) {
            // With s = 1.5 and v = -2 the maximum would pick -2 where the function gives -3. The
            // negated range test also sends a NaN slope here. A single slope divides any row
            // count, so SlopesFollowRows still holds.
            out.kind = kActivationPReLU;
            out.slopes = {out.slope};
        }
        return only({"negative_slope"});
    }
    if (name == "PReLU") {
        out.kind = kActivationPReLU;
        if (value.is_object() && value.contains("negative_slope"))
            out.slopes = {value.at("negative_slope").get<float>()};
        else if (value.is_object() && value.contains("negative_slopes"))
            out.slopes = value.at("negative_slopes").get<std::vector<float>>();
        // The list must never stay empty: SlopesFollowRows takes a remainder by its size. If both
        // slope keys are given, the single one wins.
        if (out.slopes.empty())
            out.slopes = {0.01f};
        return only({"negative_slope", "negative_slopes"});
    }
    if (name == "LeakyHardtanh" || name == "LeakyHardTanh") {
        out.kind = kActivationLeakyHardtanh;
        // The bare-name form keeps whatever PackedActivation starts with. The object form falls
        // back to the values here for each missing key.
        if (value.is_object()) {
            out.min_val = value.value("min_val", -1.0f);
            out.max_val = value.value("max_val", 1.0f);
            out.min_slope = value.value("min_slope", 0.01f);
            out.max_slope = value.value("max_slope", 0.01f);
        }
        return only({"min_val", "max_val", "min_slope", "max_slope"});
    }
    return false;
}

// The library hands a plain layer's activation (and the post-stack head's) every value of a
// block, frame after frame, and a PReLU picks the slope by the value's position in it: that
// is the slope of the value's row only when the slopes divide the rows. A gated layer's
// activation sees one frame at a time, so its slopes always follow the rows.
bool SlopesFollowRows(const PackedActivation& a, int rows) {
    // With 8 rows and 4 slopes, row 0 of frame 1 is position 8, and 8 % 4 = 0 picks slope 0 as it
    // should. With 3 slopes, 8 % 3 = 2 picks slope 2 for that same row. ReadActivation leaves at
    // least one slope in a PReLU, so the divisor is not zero.
    return a.kind != kActivationPReLU || rows % static_cast<int>(a.slopes.size()) == 0;
}

namespace {

// Rows a FiLM of the given slot scales.
size_t FilmRows(const PackedLayerArray& a, const PackedLayer& l, int slot) {
    // A gated layer's convolution yields value and gate rows together, 2 * B of them. The slots
    // before the activation therefore scale Z rows, and the slot after it is back to B.
    const size_t B = a.bottleneck, Z = l.gated ? 2 * B : B;
    switch (slot) {
    case kFilmConvPre:
    case kFilmLayer1x1Post:
        return a.channels;
    case kFilmMixinPre:
        return a.condition_size;
    case kFilmActivationPost:
        return B;
    case kFilmHead1x1Post:
        return a.head1x1_size;
    default:
        return Z;
    }
}

} // namespace

// Validates one array's JSON and records its shape without touching weights. False means
// unsupported. A missing required key throws instead, which BuildPackedModel turns into null. A
// false return can leave the output half filled, so the caller must drop it.
bool IsFusedLayerArraySupported(const json& config, int expected_input_size, int previous_head_size,
                                PackedLayerArray& out, int condition_rows) {
    if (!config.is_object() || NonNull(config, "slimmable"))
        return false;
    const int input_size = config.at("input_size").get<int>();
    const int channels = config.at("channels").get<int>();
    if (channels < 1 || channels > kMaxChannels || input_size != expected_input_size)
        return false;
    // The library refuses this chain; leave it to say so.
    if (previous_head_size >= 0 && previous_head_size != channels)
        return false;
    // Defaults to the channel count. Kept as JSON so a fractional value is refused instead of
    // truncated.
    const json& bottleneck_value = config.value("bottleneck", json(channels));
    if (!bottleneck_value.is_number_integer())
        return false;
    const int bottleneck = bottleneck_value.get<int>();
    if (bottleneck < 1 || bottleneck > kMaxChannels)
        return false;
    if (config.at("condition_size").get<int>() != condition_rows)
        return false;
    // Groups must divide both sides; anything else is the library's to report.
    auto divides = [](int groups, int a, int b) { return groups >= 1 && a % groups == 0 && b % groups == 0; };
    const int conv_groups = config.value("groups_input", 1);
    const int mixin_groups = config.value("groups_input_mixin", 1);
    // Only the input side of the convolution groups can be checked here. The output side depends
    // on each layer's gating, so it is checked in the layer loop.
    if (conv_groups < 1 || channels % conv_groups != 0 || !divides(mixin_groups, condition_rows, bottleneck))
        return false;
    bool layer1x1 = true;
    int layer1x1_groups = 1;
    if (Present(config, "layer1x1")) {
        const json& l = config.at("layer1x1");
        layer1x1 = l.at("active").get<bool>();
        layer1x1_groups = l.at("groups").get<int>();
        if (layer1x1 && !divides(layer1x1_groups, bottleneck, channels))
            return false;
    }
    // The 1x1 is what maps bottleneck rows back to channels. Without it the two counts have to be
    // equal already.
    if (!layer1x1 && bottleneck != channels)
        return false;
    int head1x1_size = 0, head1x1_groups = 1;
    if (Present(config, "head1x1")) {
        const json& h = config.at("head1x1");
        const int out_channels = h.at("out_channels").get<int>();
        const int groups = h.at("groups").get<int>();
        if (h.at("active").get<bool>()) {
            if (out_channels < 1 || out_channels > kMaxChannels || !divides(groups, bottleneck, out_channels))
                return false;
            // Set only when the block is active, so a size of 0 means there is no head 1x1
            // throughout the rest of the code.
            head1x1_size = out_channels;
            head1x1_groups = groups;
        }
    }
    // The head path carries the head 1x1's outputs, or the bottleneck rows if there is none. The
    // previous array's head output must have that same width.
    const int head_input_size = head1x1_size > 0 ? head1x1_size : bottleneck;
    if (previous_head_size >= 0 && previous_head_size != head_input_size)
        return false;
    // The settings are read once per array and copied into each layer below, because each layer
    // later receives its own FiLM weights. The key order must match the slot constants.
    std::array<PackedFilm, kFilmSlots> films;
    static constexpr const char* kFilmKeys[kFilmSlots] = {
        "conv_pre_film",       "conv_post_film",       "input_mixin_pre_film", "input_mixin_post_film",
        "activation_pre_film", "activation_post_film", "layer1x1_post_film",   "head1x1_post_film"};
    for (int f = 0; f < kFilmSlots; ++f)
        if (!ReadFilm(config, kFilmKeys[f], films[f]))
            return false;
    // A FiLM placed after a block that is switched off has nothing to scale, and for the head 1x1
    // its row count would be 0.
    if ((films[kFilmLayer1x1Post].active && !layer1x1) || (films[kFilmHead1x1Post].active && head1x1_size == 0))
        return false;
    int head_size = 0, head_kernel_size = 1;
    bool head_bias = false;
    // Head settings come either from a "head" object or from the flat keys. The flat form has no
    // kernel size, so it stays at 1.
    if (NonNull(config, "head")) {
        const json& head = config.at("head");
        if (!head.is_object())
            return false;
        head_size = head.at("out_channels").get<int>();
        head_kernel_size = head.at("kernel_size").get<int>();
        const json& bias = head.at("bias");
        if (!bias.is_boolean())
            return false;
        head_bias = bias.get<bool>();
    } else {
        head_size = config.at("head_size").get<int>();
        const json& bias = config.at("head_bias");
        if (!bias.is_boolean())
            return false;
        head_bias = bias.get<bool>();
    }
    if (head_size < 1 || head_size > kMaxChannels || head_kernel_size < 1 || head_kernel_size > kMaxKernelSpan)
        return false;

    const json& dilations = config.at("dilations");
    if (!dilations.is_array())
        return false;
    const size_t n = dilations.size();
    const bool has_k = Present(config, "kernel_size"), has_ks = Present(config, "kernel_sizes");
    // Exactly one of the two keys must be present. Both or neither is refused.
    if (has_k == has_ks)
        return false;
    std::vector<int> kernel_sizes;
    if (has_ks) {
        const json& ks = config.at("kernel_sizes");
        if (!ks.is_array())
            return false;
        kernel_sizes = ks.get<std::vector<int>>();
    } else {
        kernel_sizes.assign(n, config.at("kernel_size").get<int>());
    }
    const json& activation = config.at("activation");
    if (kernel_sizes.size() != n || (activation.is_array() && activation.size() != n))
        return false;
    std::vector<std::uint8_t> gating;
    std::vector<PackedActivation> gates;
    if (!ReadGating(config, n, gating, gates))
        return false;

    // These fields must be filled before the layer loop, because FilmRows reads the channel,
    // bottleneck, condition and head 1x1 sizes back from the output.
    out.input_size = input_size;
    out.condition_size = condition_rows;
    out.channels = channels;
    out.bottleneck = bottleneck;
    out.layer1x1 = layer1x1;
    out.head1x1_size = head1x1_size;
    out.conv_groups = conv_groups;
    out.mixin_groups = mixin_groups;
    out.layer1x1_groups = layer1x1_groups;
    out.head1x1_groups = head1x1_groups;
    out.head_size = head_size;
    out.head_kernel_size = head_kernel_size;
    out.head_bias = head_bias;
    out.layers.clear();
    out.layers.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        PackedLayer layer;
        layer.kernel_size = kernel_sizes[j];
        layer.dilation = dilations[j].get<int>();
        layer.gated = gating[j] != 0;
        layer.blended = gating[j] == 2;
        layer.gate_activation = gates[j];
        layer.films = films;
        // The output half of the group check: with bottleneck 3 and 2 groups, a plain layer fails
        // (3 % 2 = 1) but a gated one passes (6 % 2 = 0).
        if ((layer.gated ? 2 * bottleneck : bottleneck) % conv_groups != 0)
            return false;
        if (layer.kernel_size < 1 || layer.dilation < 1)
            return false;
        // The product is taken in 64 bits because two large ints from the file could overflow.
        // Kernel 3 with dilation 512 spans 2 * 512 = 1024 earlier frames. The test above ensures
        // neither factor is negative.
        if (static_cast<std::int64_t>(layer.kernel_size - 1) * layer.dilation > kMaxKernelSpan)
            return false;
        if (!ReadActivation(activation.is_array() ? activation[j] : activation, layer.activation))
            return false;
        if (!layer.gated && !SlopesFollowRows(layer.activation, bottleneck))
            return false;
        out.layers.push_back(std::move(layer));
        // A FiLM's groups must divide the condition rows and its outputs (else the library
        // reports the file).
        for (int f = 0; f < kFilmSlots; ++f) {
            const PackedFilm& film = out.layers.back().films[f];
            const size_t rows = FilmRows(out, out.layers.back(), f), outputs = film.shift ? 2 * rows : rows;
            // The active test must stay first: an inactive film can hold 0 groups, and the
            // remainder would then divide by zero.
            if (film.active && (condition_rows % film.groups != 0 || outputs % film.groups != 0))
                return false;
        }
    }
    return true;
}

namespace {

// One convolution in the file's order (per group: every output's inputs, each input's taps),
// packed as one [tap][in][out] block per group; then its biases, if it has them.
void ReadConvolution(WeightReader& reader, size_t in, size_t out, size_t taps, size_t groups, std::vector<float>& w,
                     std::vector<float>* bias) {
    // Callers must pass groups that divide both sides, which the shape checks ensure. Otherwise
    // the truncated sizes would read too few weights and shift everything after them.
    const size_t ip = in / groups, op = out / groups, block = taps * ip * op;
    w.assign(block * groups, 0.0f);
    // The loops follow the file while the index follows the packed layout, so the loop order must
    // not be rearranged. For 4 inputs, 2 outputs, 3 taps and 2 groups, ip = 2, op = 1 and block =
    // 6. The last weight (g 1, o 0, i 1, k 2) lands at 6 + (2 * 2 + 1) * 1 + 0 = 11, the end of
    // the 12.
    for (size_t g = 0; g < groups; ++g)
        for (size_t o = 0; o < op; ++o)
            for (size_t i = 0; i < ip; ++i)
                for (size_t k = 0; k < taps; ++k)
                    w[g * block + (k * ip + i) * op + o] = reader.Next();
    if (bias != nullptr) {
        bias->assign(out, 0.0f);
        for (size_t o = 0; o < out; ++o)
            (*bias)[o] = reader.Next();
    }
}

// A grouped 1x1 read in the library's order (group, output, input) into the full block
// [input][output], zero across groups.
void ReadSpreadOneByOne(WeightReader& reader, size_t in, size_t out, size_t groups, std::vector<float>& w) {
    const size_t ip = in / groups, op = out / groups;
    // Only in * out / groups values are read, and the rest keep this zero. For 4 inputs, 4 outputs
    // and 2 groups, group 1's input 0 and output 1 go to 2 * 4 + 2 + 1 = 11.
    w.assign(in * out, 0.0f);
    for (size_t g = 0; g < groups; ++g)
        for (size_t o = 0; o < op; ++o)
            for (size_t i = 0; i < ip; ++i)
                w[(g * ip + i) * out + g * op + o] = reader.Next();
}

} // namespace

// Needs an array that passed IsFusedLayerArraySupported. It returns nothing: a shortfall is
// recorded on the reader, which PackWaveNet examines after the last block.
void PackLayerArrayWeights(WeightReader& reader, PackedLayerArray& a) {
    const size_t C = a.channels, B = a.bottleneck, O = a.head1x1_size, H = a.head_size, In = a.input_size,
                 Kh = a.head_kernel_size, HI = a.HeadInputSize();
    const std::uint64_t G = a.conv_groups, G1 = a.layer1x1_groups, Gh = a.head1x1_groups, Gm = a.mixin_groups;
    // The count first, so a file that names a huge shape without its weights allocates nothing.
    const std::uint64_t D = a.condition_size;
    std::uint64_t needed = In * C + Kh * HI * H + (a.head_bias ? H : 0);
    for (const PackedLayer& l : a.layers) {
        const std::uint64_t K = l.kernel_size, Z = l.gated ? 2 * B : B;
        // This must stay in step with the reads below. For K = 3, C = B = 8, gated (Z = 16), D =
        // 1, one group, a layer 1x1 and no head 1x1: 384 + 16 for the convolution, 16 for the
        // mixin and 72 for the 1x1, 488 in all.
        needed += K * C * Z / G + Z + D * Z / Gm + (a.layer1x1 ? B * C / G1 + C : 0) + (O > 0 ? B * O / Gh + O : 0);
        for (int f = 0; f < kFilmSlots; ++f)
            if (l.films[f].active)
                needed += (D / l.films[f].groups + 1) * (l.films[f].shift ? 2 : 1) *
                          static_cast<std::uint64_t>(FilmRows(a, l, f));
        // Stopping at the first excess keeps the running sum from growing through a long list of
        // huge layers.
        if (needed > reader.Remaining())
            break;
    }
    if (needed > reader.Remaining()) {
        reader.Refuse();
        return;
    }
    ReadConvolution(reader, In, C, 1, 1, a.rechannel, nullptr);
    // Within a layer the order is convolution, mixin, layer 1x1, head 1x1, then the active films
    // by slot. Moving any read would give every later block the wrong values.
    for (PackedLayer& l : a.layers) {
        const size_t Z = l.gated ? 2 * B : B;
        ReadConvolution(reader, C, Z, l.kernel_size, G, l.conv_weights, &l.conv_bias);
        ReadSpreadOneByOne(reader, D, Z, Gm, l.mixin);  // one row per condition row
        if (ConditionRowsInConvolution(a, l)) {
            // The mixin has one row of Z outputs per condition row, the same row shape as an
            // ungrouped convolution's inputs, so it is appended as D further rows. What remains in
            // the mixin is a single row of Z zeros, so the condition is not added twice.
            l.conv_weights.insert(l.conv_weights.end(), l.mixin.begin(), l.mixin.end());
            l.mixin.assign(Z, 0.0f);
        }
        if (a.layer1x1)
            ReadConvolution(reader, B, C, 1, G1, l.conv1x1, &l.conv1x1_bias);
        if (O > 0)
            ReadConvolution(reader, B, O, 1, Gh, l.head1x1, &l.head1x1_bias);
        for (int f = 0; f < kFilmSlots; ++f) {
            PackedFilm& film = l.films[f];
            if (!film.active)
                continue;
            // A 1x1 from the condition to the scales (then the shifts), with its biases; its
            // weights [condition row][output], the scales' rows first in each. Groups are
            // spread out to the full block, zero across groups.
            const size_t R = FilmRows(a, l, f), outputs = film.shift ? 2 * R : R;
            // From here G is the film's own group count, hiding the layer's convolution groups
            // above.
            const size_t G = static_cast<size_t>(film.groups), ip = D / G, op = outputs / G;
            std::vector<float> grouped, bias;
            ReadConvolution(reader, D, outputs, 1, G, grouped, &bias);
            // With D = 2, 4 outputs and 2 groups, ip = 1 and op = 2, so group 1's second output
            // moves from grouped[3] to w[1 * 4 + 2 + 1] = w[7]. The entries that cross groups stay
            // zero.
            std::vector<float> w(D * outputs, 0.0f);
            for (size_t g = 0; g < G; ++g)
                for (size_t i = 0; i < ip; ++i)
                    for (size_t o = 0; o < op; ++o)
                        w[(g * ip + i) * outputs + g * op + o] = grouped[g * ip * op + i * op + o];
            film.scale_w.resize(D * R);
            film.shift_w.resize(film.shift ? D * R : 0);
            // Splits each condition row into scales and shifts. With R = 2 and shifts, each row
            // has 4 outputs, so row 1's first shift comes from w[1 * 4 + 2 + 0] = w[6].
            for (size_t d = 0; d < D; ++d)
                for (size_t r = 0; r < R; ++r) {
                    film.scale_w[d * R + r] = w[d * outputs + r];
                    if (film.shift)
                        film.shift_w[d * R + r] = w[d * outputs + R + r];
                }
            film.scale_b.assign(bias.begin(), bias.begin() + R);
            if (film.shift)
                film.shift_b.assign(bias.begin() + R, bias.end());
        }
    }
    ReadConvolution(reader, HI, H, Kh, 1, a.head_weights, a.head_bias ? &a.head_bias_values : nullptr);
    // The bias vector has H entries either way, so code using it need not test head_bias. These
    // zeros take nothing from the reader.
    if (!a.head_bias)
        a.head_bias_values.assign(H, 0.0f);
}

// Records the post head's shape only. Its input width must match the last array's head output, and
// it must end in a single channel.
bool ReadPostHead(const json& head, int in_channels, PackedPostHead& out) {
    if (!head.is_object())
        return false;
    if (NonNull(head, "in_channels") && head.at("in_channels").get<int>() != in_channels)
        return false;
    const int channels = head.at("channels").get<int>(), out_channels = head.at("out_channels").get<int>();
    const json& kernels = head.at("kernel_sizes");
    if (channels < 1 || channels > kMaxChannels || out_channels != 1 || !kernels.is_array() || kernels.empty())
        return false;
    if (!ReadActivation(head.at("activation"), out.activation))
        return false;
    out.convolutions.clear();
    for (size_t i = 0; i < kernels.size(); ++i) {
        PackedHeadConvolution conv;
        // With 4 inputs, 8 channels and three kernels the chain is 4 to 8, 8 to 8, 8 to 1. With
        // one kernel it goes straight from 4 to 1.
        conv.in = i == 0 ? in_channels : channels;
        conv.out = i + 1 == kernels.size() ? out_channels : channels;
        conv.kernel_size = kernels[i].get<int>();
        // The slopes are checked against each convolution's input rows, since those widths can
        // differ along the chain.
        if (conv.kernel_size < 1 || conv.kernel_size - 1 > kMaxKernelSpan || !SlopesFollowRows(out.activation, conv.in))
            return false;
        out.convolutions.push_back(std::move(conv));
    }
    return true;
}

// Counts before allocating, as for the arrays. With no post head the list is empty, so nothing is
// read or refused.
void PackPostHeadWeights(WeightReader& reader, PackedPostHead& head) {
    std::uint64_t needed = 0;
    for (const PackedHeadConvolution& c : head.convolutions) {
        needed += static_cast<std::uint64_t>(c.kernel_size) * c.in * c.out + c.out;
        if (needed > reader.Remaining()) {
            reader.Refuse();
            return;
        }
    }
    for (PackedHeadConvolution& c : head.convolutions)
        ReadConvolution(reader, c.in, c.out, c.kernel_size, 1, c.weights, &c.bias);
}

// Returns null if any part is unsupported or the weight count is not an exact fit. Malformed JSON
// may throw instead.
std::shared_ptr<Weights> PackWaveNet(const json& config, const std::vector<float>& weights, double sample_rate) {
    if (!config.is_object())
        return nullptr;
    if (config.value("in_channels", 1) != 1)
        return nullptr;
    const json& layers = config.at("layers");
    if (!layers.is_array() || layers.empty())
        return nullptr;

    auto packed = std::make_shared<Weights>();
    packed->head_scale = 1.0f;
    int condition_rows = 1;
    if (NonNull(config, "condition_dsp")) {
        // Built once here to learn how many condition rows the layers read.
        const json& condition = config.at("condition_dsp");
        const std::unique_ptr<nam::DSP> probe = nam::create_dsp_from_json(condition);
        // The condition network must take one channel and run at the main model's rate. Its output
        // count is limited because it becomes the layers' condition row count.
        if (!probe || probe->get_in_channels() != 1 || probe->get_out_channels() < 1 ||
            probe->get_out_channels() > kMaxChannels || probe->get_expected_sample_rate() != sample_rate)
            return nullptr;
        condition_rows = probe->get_out_channels();
        // Only the JSON is kept. The probe itself is destroyed at the end of this block.
        packed->condition_dsp = std::make_shared<const json>(condition);
    }
    // Each array must take as many inputs as the one before has channels. The first takes the
    // single input channel, and -1 turns off its head check.
    int expected_input = 1, previous_head = -1;
    for (const json& array_config : layers) {
        PackedLayerArray array;
        if (!IsFusedLayerArraySupported(array_config, expected_input, previous_head, array, condition_rows))
            return nullptr;
        expected_input = array.channels;
        previous_head = array.head_size;
        packed->arrays.push_back(std::move(array));
    }
    const int last_head_size = packed->arrays.back().head_size;
    if (NonNull(config, "head")) {
        // The last array's head must feed the post head or, without one, already be a single
        // channel.
        if (!ReadPostHead(config.at("head"), last_head_size, packed->post_head))
            return nullptr;
    } else if (last_head_size != 1) {
        return nullptr;
    }

    WeightReader reader(weights);
    for (PackedLayerArray& array : packed->arrays)
        PackLayerArrayWeights(reader, array);
    PackPostHeadWeights(reader, packed->post_head);
    // All blocks must have been read in full with at least one value left, otherwise the next line
    // would index past the end.
    if (reader.Overrun() || reader.Index() >= weights.size())
        return nullptr;
    packed->head_scale = weights[reader.Index()];
    // The head scale has to be the final weight. If the blocks use 999 values, the list must hold
    // exactly 1000. A surplus means the shape was understood differently from the file, so the
    // model is refused.
    if (reader.Index() + 1 != weights.size())
        return nullptr;

    std::uint64_t floats = 0;
    for (const PackedLayerArray& array : packed->arrays)
        floats += FloatCount(array);
    for (const PackedHeadConvolution& c : packed->post_head.convolutions)
        floats += c.weights.size() + c.bias.size();
    // Four bytes per packed float on top of the struct. The condition network's JSON is not
    // included.
    packed->byte_size = sizeof(Weights) + 4 * floats;
    return packed;
}

// Packs each submodel in file order, then checks the list as a whole. A false return can leave
// some submodels already added, so the caller discards the result. The throws have the same end,
// since BuildPackedModel catches them.
bool PackContainer(const nam::ModelData& model, PackedModel& packed) {
    const json& submodels = model.config.at("submodels");
    if (!submodels.is_array() || submodels.empty())
        return false;
    for (const json& element : submodels) {
        if (!element.is_object())
            throw std::runtime_error("container submodel is not an object");
        const json& sub = element.at("model");
        if (!sub.is_object())
            return false;
        nam::verify_config_version(sub.at("version").get<std::string>());
        if (sub.at("architecture").get<std::string>() != "WaveNet")
            return false;
        if (!sub.contains("weights"))
            return false;
        PackedSubmodel entry;
        const json& max_value = element.at("max_value");
        if (!max_value.is_number())
            throw std::runtime_error("container max_value is not a number");
        entry.max_value = max_value.get<double>();
        const json& w = sub.at("weights");
        if (!w.is_array())
            throw std::runtime_error("container weights are not an array");
        const std::vector<float> flat = w.get<std::vector<float>>();
        entry.sample_rate = nam::read_sample_rate(sub);
        entry.weights = PackWaveNet(sub.at("config"), flat, entry.sample_rate);
        if (!entry.weights)
            return false;
        const auto meta = sub.find("metadata");
        // Missing metadata becomes a null JSON value, which ReadLevel reads as unset.
        ReadLevels(meta == sub.end() ? json() : *meta, entry.loudness, entry.input_level_dbu, entry.output_level_dbu);
        packed.submodels.push_back(std::move(entry));
    }
    // The limits must strictly rise: 0.3, 0.6, 1.0 passes and 0.5, 0.5, 1.0 does not. The last
    // must reach at least 1.0.
    for (size_t i = 1; i < packed.submodels.size(); ++i)
        if (!(packed.submodels[i].max_value > packed.submodels[i - 1].max_value))
            return false;
    if (packed.submodels.back().max_value < 1.0)
        return false;
    // A rate of -1.0 on either side matches any other. Two differing rates are refused only when
    // neither is -1.0.
    for (const PackedSubmodel& s : packed.submodels)
        if (s.sample_rate != packed.sample_rate && s.sample_rate != -1.0 && packed.sample_rate != -1.0)
            return false;
    return true;
}

// A non-null result has at least one submodel, each with its weights set. Null covers both an
// unsupported model and a malformed one, so a caller cannot tell them apart.
std::shared_ptr<PackedModel> BuildPackedModel(const nam::ModelData& model) {
    try {
        if (!HasFusedKernel())
            return nullptr;
        nam::verify_config_version(model.version);
        auto packed = std::make_shared<PackedModel>();
        packed->sample_rate = model.expected_sample_rate;
        if (!model.metadata.is_null())
            ReadLevels(model.metadata, packed->loudness, packed->input_level_dbu, packed->output_level_dbu);
        if (model.architecture == "WaveNet") {
            std::shared_ptr<Weights> w = PackWaveNet(model.config, model.weights, model.expected_sample_rate);
            if (!w)
                return nullptr;
            PackedSubmodel sub;
            // A lone network is stored as a one-entry list whose limit of 1.0 meets the
            // container's rule for the last entry. It takes its levels from the model's own
            // metadata.
            sub.max_value = 1.0;
            sub.sample_rate = model.expected_sample_rate;
            sub.weights = std::move(w);
            sub.loudness = packed->loudness;
            sub.input_level_dbu = packed->input_level_dbu;
            sub.output_level_dbu = packed->output_level_dbu;
            packed->submodels.push_back(std::move(sub));
        } else if (model.architecture == "SlimmableContainer") {
            packed->is_container = true;
            if (!PackContainer(model, *packed))
                return nullptr;
        } else {
            return nullptr;
        }
        packed->byte_size = sizeof(PackedModel);
        // Weights can be dereferenced here because both branches return null before adding an
        // entry without them.
        for (const PackedSubmodel& s : packed->submodels)
            packed->byte_size += s.weights->byte_size;
        return packed;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace tonewell::fusedwavenet
