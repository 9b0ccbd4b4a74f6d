/*
 * Serves a WaveNet whose layer arrays can be narrowed while it runs, by cutting smaller models out
 * of one full weight list. set_slimmable_size turns a size into channel counts, builds that model
 * on the calling thread and leaves it in staged_. The next process or process_strided call moves
 * it into active_ and pushes the old model onto retired_, which a later set_slimmable_size frees.
 * The three atomic slots own their models through raw pointers. slice_params and slice_weights
 * must agree on every kept dimension, because the narrow model reads the sliced list according to
 * the sliced parameters.
 */
#include "nam/slimmable_wavenet/SlimmableWavenet.h"

#include "nam/Limits.h"
#include "nam/ModelLoader.h"
#include "nam/wavenet/WaveNet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nam::slimmable_wavenet {

using wavenet::GatingMode;
using wavenet::LayerArrayParams;

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Scales the bottleneck with the channels, rounding down but never below 1: bottleneck 8 of 16
// channels kept at 4 gives 8 * 4 / 16 = 2, while bottleneck 2 would give 0 and becomes 1. Without
// an active layer1x1 the bottleneck simply follows the channel count.
int kept_bottleneck(const LayerArrayParams& p, int c) {
    return p.layer1x1.active ? std::max(1, p.bottleneck * c / p.channels) : c;
}

// Walks one dense block (rows x cols x taps, then bias) of the full list and copies the
// leading kept rows and columns.
class Slicer {
public:
    Slicer(const std::vector<float>& w, std::vector<float>& out) : w_(w), out_(out) {}
    void block(int rows, int cols, int taps, bool bias, int kept_rows, int kept_cols) {
        // The whole block is checked against the list before its first read, so the loops need no
        // bounds test. A 4 x 3 block with 2 taps and bias takes 24 + 4 = 28 values; keeping 2 rows
        // and 1 column copies 2 * 1 * 2 + 2 = 6 of them.
        const std::int64_t need = std::int64_t(rows) * cols * taps + (bias ? rows : 0);
        if (need < 0 || pos_ + need > static_cast<std::int64_t>(w_.size()))
            fail("SlimmableWavenet: weight list is shorter than the configuration implies");
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                for (int t = 0; t < taps; ++t) {
                    // Dropped values are read too, since pos_ has to end at the start of the next
                    // block.
                    const float v = w_[pos_++];
                    if (r < kept_rows && c < kept_cols)
                        out_.push_back(v);
                }
        if (bias)
            for (int r = 0; r < rows; ++r) {
                const float v = w_[pos_++];
                if (r < kept_rows)
                    out_.push_back(v);
            }
    }
    void scalar() {
        if (pos_ >= static_cast<std::int64_t>(w_.size()))
            fail("SlimmableWavenet: weight list is shorter than the configuration implies");
        out_.push_back(w_[pos_++]);
    }

private:
    // Both vectors are held by reference and must outlive the Slicer.
    const std::vector<float>& w_;
    std::vector<float>& out_;
    std::int64_t pos_ = 0;
};

} // namespace

// Expects one target per array. Neighbouring arrays are tied together: with targets 8 and 4, the
// first array gets head_size 4 and the second input_size 8. The first array's input_size and the
// last array's head_size keep their full values, so the model's outer shape does not change.
std::vector<LayerArrayParams> slice_params(const std::vector<LayerArrayParams>& full, const std::vector<int>& targets) {
    std::vector<LayerArrayParams> out;
    for (size_t i = 0; i < full.size(); ++i) {
        LayerArrayParams p = full[i];
        const int c = targets[i];
        p.bottleneck = kept_bottleneck(full[i], c);
        p.channels = c;
        if (i > 0)
            p.input_size = targets[i - 1];
        if (i + 1 < full.size())
            p.head_size = targets[i + 1];
        // An inactive head1x1 has no width of its own, so its out_channels follows the kept
        // channels; an active one keeps its full width.
        if (!p.head1x1.active)
            p.head1x1.out_channels = c;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<float> slice_weights(const std::vector<LayerArrayParams>& full, const std::vector<int>& targets,
                                 const std::vector<float>& weights) {
    std::vector<float> out;
    Slicer s(weights, out);
    for (size_t i = 0; i < full.size(); ++i) {
        const auto& p = full[i];
        // The walk below assumes dense, ungrouped blocks and a one-tap head. Any other layout
        // holds a different number of values and would shift every later read, so it is refused
        // here.
        if (p.head_kernel_size != 1)
            fail("SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
                 "implemented)");
        if (p.groups_input != 1)
            fail("SlimmableWavenet: groups_input > 1 not supported");
        if (p.groups_input_mixin != 1)
            fail("SlimmableWavenet: groups_input_mixin > 1 not supported");
        if (p.layer1x1.active && p.layer1x1.groups != 1)
            fail("SlimmableWavenet: layer1x1 groups > 1 not supported");
        if (p.head1x1.active && p.head1x1.groups != 1)
            fail("SlimmableWavenet: head1x1 groups > 1 not supported");
        for (const auto* f : {&p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film, &p.input_mixin_post_film,
                              &p.activation_pre_film, &p.activation_post_film, &p.layer1x1_post_film,
                              &p.head1x1_post_film})
            if (f->active && f->groups != 1)
                fail("SlimmableWavenet: FiLM groups > 1 not supported");
        // Capitals are the full sizes that steer the walk through the list; lower case and kp are
        // the sizes kept. D and H have no kept version because the condition and an active head1x1
        // are not narrowed.
        const int C = p.channels, c = targets[i], B = p.bottleneck, b = kept_bottleneck(p, c);
        const int D = p.condition_size, P = p.input_size, kp = i == 0 ? p.input_size : targets[i - 1];
        const int H = p.head1x1.out_channels;
        // The blocks from here to the end of the loop must follow the order in which the model
        // reads its weights. A missing or swapped block would misplace all values after it.
        s.block(C, P, 1, false, c, kp);
        for (size_t l = 0; l < p.dilations.size(); ++l) {
            const bool doubled = p.gating_modes[l] != GatingMode::NONE;
            const int V = doubled ? 2 * B : B, v = doubled ? 2 * b : b;
            s.block(V, C, p.kernel_sizes[l], true, v, c);
            // The columns are condition channels, so all D are kept and just the rows shrink.
            s.block(V, D, 1, false, v, D);
            if (p.layer1x1.active)
                s.block(C, B, 1, true, c, b);
            if (p.head1x1.active)
                s.block(H, B, 1, true, H, b);
            // An inactive FiLM has no values in the list, so skipping it must leave the read
            // position untouched.
            auto film = [&](const wavenet::FiLMParams& f, int full_rows, int kept_rows) {
                if (!f.active)
                    return;
                const int S = f.shift ? 2 : 1;
                s.block(S * full_rows, D, 1, true, S * kept_rows, D);
            };
            film(p.conv_pre_film, C, c);
            film(p.conv_post_film, V, v);
            film(p.input_mixin_pre_film, D, D);
            film(p.input_mixin_post_film, V, v);
            film(p.activation_pre_film, V, v);
            film(p.activation_post_film, B, b);
            if (p.layer1x1.active)
                film(p.layer1x1_post_film, C, c);
            if (p.head1x1.active)
                film(p.head1x1_post_film, H, H);
        }
        const int head_cols = p.head1x1.active ? H : B, kept_head_cols = p.head1x1.active ? H : b;
        // Matches the head_size that slice_params sets: the next array's target, or the full
        // head_size for the last array.
        const int kept_head_rows = i + 1 < full.size() ? targets[i + 1] : p.head_size;
        s.block(p.head_size, head_cols, 1, p.head_bias, kept_head_rows, kept_head_cols);
    }
    // One single value follows the last array and is copied unchanged.
    s.scalar();
    return out;
}

// The base class is initialised first, so output_channel_count reads layer_arrays before it is
// moved into params_.
SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_arrays,
                                   std::vector<std::vector<int>> allowed_channels, int in_channels, float head_scale,
                                   bool with_head, nlohmann::json condition_json, std::vector<float> weights,
                                   double expected_sample_rate)
    : DSP(in_channels, wavenet::output_channel_count(layer_arrays, false, std::nullopt), expected_sample_rate),
      params_(std::move(layer_arrays)), allowed_(std::move(allowed_channels)), in_channels_(in_channels),
      head_scale_(head_scale), condition_json_(std::move(condition_json)), weights_(std::move(weights)) {
    if (allowed_.size() != params_.size())
        fail("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    bool any = false;
    for (size_t i = 0; i < params_.size(); ++i) {
        const auto& a = allowed_[i];
        // An empty list marks an array that stays at full width at every size.
        if (a.empty())
            continue;
        any = true;
        // Strictly rising entries that start at 1 or more and end at the full count mean that each
        // choice is a valid width and that size 1.0 gives the full model.
        for (size_t k = 1; k < a.size(); ++k)
            if (a[k] <= a[k - 1])
                fail("SlimmableWavenet: allowed_channels must be sorted ascending");
        if (a.back() != params_[i].channels)
            fail("SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
        if (a.front() < 1)
            fail("SlimmableWavenet: allowed_channels entries must be at least 1");
    }
    if (!any)
        fail("SlimmableWavenet: at least one layer array must have allowed_channels");
    if (with_head)
        fail("SlimmableWavenet: post-stack head is not supported");
    std::vector<int> full;
    for (const auto& p : params_)
        full.push_back(p.channels);
    // From here on active_ is non-null until destruction, because each later swap puts in a
    // finished model. Several methods below use it without a null test.
    active_.store(build(full).release());
}

SlimmableWavenet::~SlimmableWavenet() {
    delete staged_.exchange(nullptr);
    delete active_.exchange(nullptr);
    free_retired();
}

std::unique_ptr<SlimmableWavenet::StagedSlimModel> SlimmableWavenet::build(const std::vector<int>& targets) const {
    // At full width the stored parameters and weights are used as they are. The layout checks in
    // slice_weights therefore do not run during construction, and an unsupported layout is
    // reported when a narrower size is first built.
    bool is_full = true;
    for (size_t i = 0; i < params_.size(); ++i)
        is_full = is_full && targets[i] == params_[i].channels;
    std::vector<LayerArrayParams> params = is_full ? params_ : slice_params(params_, targets);
    std::vector<float> weights = is_full ? weights_ : slice_weights(params_, targets, weights_);
    // Uses the rate from the last reset, or the model's own rate if none has been set.
    const double rate = sample_rate_ > 0 ? sample_rate_ : get_expected_sample_rate();
    // A builder may decline by returning null, and the WaveNet below is built instead. The weights
    // are not moved into this call because that fallback still needs them.
    std::unique_ptr<DSP> model = builder_ ? builder_(params, weights, rate) : nullptr;
    if (!model) {
        std::unique_ptr<DSP> condition;
        // Each model gets its own condition DSP, parsed anew, so the active and staged models
        // share no running state.
        if (!condition_json_.is_null())
            condition = create_dsp_from_json(condition_json_);
        model = std::make_unique<wavenet::WaveNet>(in_channels_, params, head_scale_, false, std::nullopt,
                                                   std::move(weights), std::move(condition), rate);
    }
    model->set_dilation_multiplier(dilation_multiplier_);
    auto staged = std::make_unique<StagedSlimModel>();
    staged->model = std::move(model);
    staged->channels = targets;
    return staged;
}

std::vector<int> SlimmableWavenet::targets_for(double size) const {
    // NaN has to be replaced before the clamp, which would let it through to an undefined
    // conversion to size_t.
    if (std::isnan(size))
        size = 1.0;
    size = std::clamp(size, 0.0, 1.0);
    std::vector<int> targets;
    for (size_t i = 0; i < params_.size(); ++i) {
        const auto& a = allowed_[i];
        if (a.empty()) {
            targets.push_back(params_[i].channels);
            continue;
        }
        const size_t n = a.size();
        // Splits 0 to 1 into n equal steps. With 4, 8, 12 and 16 allowed, size 0.5 gives floor(4 *
        // 0.5) = 2 and picks 12; size 1.0 gives 4, which the min brings back to 3, so 16.
        const size_t idx = std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * size)));
        targets.push_back(a[idx]);
    }
    return targets;
}

void SlimmableWavenet::free_retired() {
    // Detaches the entire list in one exchange, so a model retired during the loop starts a new
    // list and waits for the next call.
    StagedSlimModel* r = retired_.exchange(nullptr);
    while (r) {
        // The link lives inside the model's own node, so it has to be read before the delete.
        StagedSlimModel* next = r->next_retired;
        delete r;
        r = next;
    }
}

// Must not overlap with process: the old active model is deleted at once instead of going through
// the retired list. The replacement keeps the current channel counts, and any staged model is
// dropped because it came from the previous builder.
void SlimmableWavenet::set_model_builder(ModelBuilder builder) {
    builder_ = std::move(builder);
    delete staged_.exchange(nullptr);
    auto next = build(active_.load()->channels);
    if (max_buffer_size_ > 0)
        next->model->reset(sample_rate_, max_buffer_size_);
    else
        next->model->prewarm();
    delete active_.exchange(next.release());
}

void SlimmableWavenet::set_slimmable_size(double size) {
    free_retired();
    const auto targets = targets_for(size);
    // The audio thread may retire this model in the meantime, but retired models are freed on this
    // thread, so the pointer stays valid for the comparison.
    StagedSlimModel* active = active_.load();
    if (active && active->channels == targets) {
        // The requested size is already playing, so a different size still waiting is cancelled.
        delete staged_.exchange(nullptr);
        return;
    }
    // Only this thread writes the slot, so a staged model seen here stays ours to compare.
    if (StagedSlimModel* staged = staged_.load(); staged && staged->channels == targets)
        return;
    auto next = build(targets);
    // Buffers are sized before the model is published, so the audio thread does not have to do it
    // after the swap.
    if (max_buffer_size_ > 0)
        next->model->reset(sample_rate_, max_buffer_size_);
    // If an earlier model was never picked up it comes back from the exchange and is deleted here,
    // so at most one is waiting.
    delete staged_.exchange(next.release());
}

// The three warm-state calls go to the active model alone; a staged model is not touched.
void SlimmableWavenet::capture_warm_state() {
    if (StagedSlimModel* a = active_.load())
        a->model->capture_warm_state();
}

bool SlimmableWavenet::restore_warm_state() noexcept {
    StagedSlimModel* a = active_.load();
    return a != nullptr && a->model->restore_warm_state();
}

bool SlimmableWavenet::warm_state_fits() noexcept {
    StagedSlimModel* a = active_.load();
    return a != nullptr && a->model->warm_state_fits();
}

// Runs at the start of a block, so one model renders the whole block. With nothing staged it costs
// a single exchange.
void SlimmableWavenet::take_staged() {
    StagedSlimModel* staged = staged_.exchange(nullptr);
    if (!staged)
        return;
    StagedSlimModel* old = active_.exchange(staged);
    if (!old)
        return;
    // Hand the old model to the setter's thread: lock-free push, no allocation.
    StagedSlimModel* head = retired_.load();
    // A failed exchange loads the current head into head, so the link has to be set again on each
    // attempt.
    do {
        old->next_retired = head;
    } while (!retired_.compare_exchange_weak(head, old));
}

void SlimmableWavenet::process(double** input, double** output, int num_frames) {
    take_staged();
    if (StagedSlimModel* a = active_.load())
        a->model->process(input, output, num_frames);
}

bool SlimmableWavenet::supports_process_strided() const {
    StagedSlimModel* a = active_.load();
    return a && a->model->supports_process_strided();
}

void SlimmableWavenet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                                       int num_frames) {
    take_staged();
    StagedSlimModel* a = active_.load();
    // Asked after the swap, because the model just taken may differ from the one
    // supports_process_strided last reported on.
    if (!a || !a->model->supports_process_strided())
        throw std::runtime_error("SlimmableWavenet active model does not support strided processing.");
    a->model->process_strided(input, input_stride, output, output_stride, num_frames);
}

void SlimmableWavenet::reset(double sample_rate, int max_buffer_size) {
    // Stored first so that models built later start with the same rate and block size. The staged
    // model is reset as well, since it may go live on the next block.
    sample_rate_ = sample_rate;
    max_buffer_size_ = max_buffer_size;
    store_external_sample_rate(sample_rate);
    DSP::set_max_buffer_size(max_buffer_size);
    active_.load()->model->reset(sample_rate, max_buffer_size);
    if (StagedSlimModel* s = staged_.load())
        s->model->reset(sample_rate, max_buffer_size);
}

void SlimmableWavenet::set_dilation_multiplier(int m) {
    // Values below 2 all mean 1. The result is kept because build applies it to each new model.
    dilation_multiplier_ = m < 2 ? 1 : m;
    active_.load()->model->set_dilation_multiplier(dilation_multiplier_);
    if (StagedSlimModel* s = staged_.load())
        s->model->set_dilation_multiplier(dilation_multiplier_);
}

std::int64_t SlimmableWavenet::reset_bytes(int m, int max_buffer_size) const {
    std::int64_t bytes = 0;
    for (const StagedSlimModel* s : {active_.load(), staged_.load()}) {
        if (!s)
            continue;
        // Buffers grow at most in proportion to the channels: scale by the largest ratio.
        std::int64_t scale = 1;
        // The ratio is rounded up: 16 full channels against 3 active ones give (16 + 3 - 1) / 3 =
        // 6. The sum covers the staged model too, as both hold buffers at the same time.
        for (size_t i = 0; i < params_.size() && i < s->channels.size(); ++i)
            if (s->channels[i] > 0)
                scale = std::max<std::int64_t>(scale, (params_[i].channels + s->channels[i] - 1) / s->channels[i]);
        bytes = sat_add(bytes, sat_mul(s->model->reset_bytes(m, max_buffer_size), scale));
    }
    return bytes;
}

void SlimmableWavenet::prewarm() {
    active_.load()->model->prewarm();
    if (StagedSlimModel* s = staged_.load())
        s->model->prewarm();
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double rate) {
    // Accepts either the WaveNet configuration itself or an object that wraps it under "model".
    const nlohmann::json& wn = config.is_object() && config.contains("model") ? config.at("model") : config;
    wavenet::WaveNetConfig parsed;
    wavenet::parse_wavenet_config(parsed, wn, rate);
    std::vector<std::vector<int>> allowed;
    // One list is added per layer, even an empty one, because the constructor requires as many
    // lists as layer arrays.
    for (const auto& layer : wn.at("layers")) {
        std::vector<int> list;
        const auto s = layer.is_object() ? layer.find("slimmable") : layer.end();
        if (layer.is_object() && s != layer.end() && s->is_object()) {
            const std::string method = s->value("method", std::string());
            if (method != "slice_channels_uniform")
                throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
            const auto kw = s->find("kwargs");
            if (kw != s->end() && kw->is_object() && kw->contains("allowed_channels")) {
                for (const auto& v : kw->at("allowed_channels"))
                    list.push_back(v.get<int>());
            } else {
                const int N = layer.at("channels").get<int>();
                // Without explicit widths every count from 1 to N is allowed. Above 4096 the list
                // stops short of N, and the constructor then rejects it because its last entry is
                // not the full count.
                for (int k = 1; k <= N && k <= 4096; ++k)
                    list.push_back(k);
            }
        }
        allowed.push_back(std::move(list));
    }
    const auto cond = wn.find("condition_dsp");
    // A missing entry and an explicit null both become a null value, which build takes to mean no
    // condition DSP.
    nlohmann::json condition = cond != wn.end() && !cond->is_null() ? *cond : nlohmann::json();
    return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_arrays), std::move(allowed), parsed.in_channels,
                                              parsed.head_scale, parsed.with_head, std::move(condition),
                                              std::move(weights), rate);
}

std::unique_ptr<ModelConfig> create_slimmable_wavenet_config(const nlohmann::json& config, double sample_rate) {
    auto c = std::make_unique<SlimmableWavenetConfig>();
    // The configuration is copied and left unparsed, so errors in its content surface in create.
    c->config = config;
    c->sample_rate = sample_rate;
    return c;
}

} // namespace nam::slimmable_wavenet
