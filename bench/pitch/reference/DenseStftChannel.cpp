// The STFT transposers' engine as it was before frames were batched per collected block:
// the comparison benchmark's "before" (run with its dense layout). Kept verbatim but for
// its namespaces; nothing in the product uses it.

#include "bench/pitch/reference/DenseStftChannel.h"

#include <algorithm>
#include <cmath>

namespace tonewell::reference {

// Each result equals frame − hop of the layout chosen by LayoutIndex: 512 − 128 = 384, 1024 − 256
// = 768, 2048 − 512 = 1536. A change to kLayouts must be matched here. Zero semitones reports 0,
// though a channel set to zero still runs its small layout with that layout's delay.
int StftTransposeFrameSize(int semitones, int mode) noexcept {
    const int n = std::clamp(semitones, -15, 12);
    if (n == 0) return 0;
    const bool small = std::abs(n) <= 2;
    if (mode <= 0) return small ? 384 : 768;
    return small ? 768 : 1536;
}

namespace detail {

namespace {

// The row order is what LayoutIndex computes. Frames must be powers of two, because Process wraps
// its rings with frame − 1 and the FFT rejects other sizes. In each row hop = denseStep ·
// blockMultiple, as in 256 = 32 · 8.
constexpr StftLayout kLayouts[4] = {
    {512, 128, 32, 4},   // low latency, small shift
    {1024, 256, 64, 4},  // low latency, large shift
    {1024, 256, 32, 8},  // polyphonic, small shift
    {2048, 512, 64, 8},  // polyphonic, large shift
};

std::size_t StepOf(const StftLayout& layout, StftFrameDensity density) noexcept {
    return density == StftFrameDensity::kDense ? layout.denseStep : layout.hop;
}

// Expects clamped semitones. Mode picks the pair and shift size the row: −3 semitones in mode 1
// gives 2 + 1 = 3, the 2048 frame.
int LayoutIndex(int semitones, int mode) noexcept { return (mode > 0 ? 2 : 0) + (std::abs(semitones) > 2 ? 1 : 0); }

// std::clamp hands a NaN straight through, so finiteness is tested first; the fallbacks are the
// neutral values, no envelope and no formant shift.
StftChannelSettings Clean(const StftChannelSettings& s) noexcept {
    StftChannelSettings c;
    c.mode = std::clamp(s.mode, 0, 1);
    c.quefrency = std::isfinite(s.quefrency) ? std::clamp(s.quefrency, 0.0, 0.005) : 0.0;
    c.timbre = std::isfinite(s.timbre) ? std::clamp(s.timbre, 0.5, 2.0) : 1.0;
    c.normalize = s.normalize;
    return c;
}

} // namespace

StftLayout StftTransposeLayout(int semitones, int mode) noexcept {
    return kLayouts[LayoutIndex(std::clamp(semitones, -15, 12), std::clamp(mode, 0, 1))];
}

// Everything one layout needs to run by itself, so switching layouts is a change of pointer plus a
// reset.
struct StftTransposeChannel::Engine {
    StftLayout layout;
    std::unique_ptr<stftreference::STFT> stft;
    std::unique_ptr<stftreference::StftPitchShiftCore> core;
    std::vector<double> input;  // 2N, mirrored: the N newest samples are contiguous
    std::vector<double> output; // N, overlap-add ring indexed by time
    std::size_t step = 256;     // samples between frames
    std::size_t inputPosition = 0;
    std::uint64_t time = 0;
};

StftTransposeChannel::StftTransposeChannel() = default;
StftTransposeChannel::~StftTransposeChannel() = default;

const stftreference::StftPitchShiftCore* StftTransposeChannel::Core() const noexcept {
    return active_ ? active_->core.get() : nullptr;
}

// Select must come last: it reads the engines built in the loop and the stored factor and
// settings.
void StftTransposeChannel::Prepare(double sampleRate, int maxBlock, int semitones, const StftChannelSettings& settings) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    maxBlock_ = std::max(maxBlock, 1);
    fft_ = std::make_shared<stftreference::RFFT>();
    for (int i = 0; i < 4; ++i) {
        auto e = std::make_unique<Engine>();
        e->layout = kLayouts[i];
        const std::size_t step = StepOf(e->layout, density_);
        // Builds the plans for this frame size now; the transforms look plans up by size, and a
        // missing one would be allocated inside Process.
        fft_->Prepare(e->layout.frame);
        const bool dense = density_ == StftFrameDensity::kDense;
        // The synthesis size passed is the hop, which keeps the first H taps of each frame silent
        // and so makes N − H the delay. Only the peak-moving core gets centred frames.
        e->stft = std::make_unique<stftreference::STFT>(fft_, e->layout.frame, e->layout.hop, step, !dense);
        e->core = std::make_unique<stftreference::StftPitchShiftCore>(fft_, e->layout.frame, step, sampleRate_);
        e->core->SetPerBin(dense);
        e->step = step;
        e->input.assign(2 * e->layout.frame, 0.0);
        e->output.assign(e->layout.frame, 0.0);
        engines_[static_cast<std::size_t>(i)] = std::move(e);
    }
    semitones_ = std::clamp(semitones, -15, 12);
    factor_ = std::exp2(semitones_ / 12.0);
    settings_ = Clean(settings);
    active_ = nullptr;
    Select(LayoutIndex(semitones_, settings_.mode));
    // Select has just counted itself and its settings update, so both counters are cleared after
    // it.
    rebuilds_ = settingsApplied_ = 0;
}

std::size_t StftTransposeChannel::FrameStep() const noexcept { return active_ ? active_->step : layout_.hop; }

void StftTransposeChannel::SetTimed(bool on) noexcept {
    for (auto& e : engines_)
        if (e) e->stft->SetTimed(on);
}

std::string StftTransposeChannel::TimingReport() const {
    return active_ ? active_->stft->Timer().Report() : std::string();
}

// Needs engines filled by Prepare. ResetEngine clears the rings and ApplySettings the core's
// phases, so nothing from the last time this layout ran is heard again.
void StftTransposeChannel::Select(int index) noexcept {
    active_ = engines_[static_cast<std::size_t>(index)].get();
    layout_ = active_->layout;
    latency_ = static_cast<int>(layout_.frame - layout_.hop);
    ResetEngine(*active_);
    ApplySettings();
    ++rebuilds_;
}

void StftTransposeChannel::Configure(int semitones, const StftChannelSettings& settings) noexcept {
    if (!active_) return;
    const int e = std::clamp(semitones, -15, 12);
    const StftChannelSettings s = Clean(settings);
    // Compares cleaned values, so a request for 14 semitones equals a stored 12 and leaves the
    // phases alone. Skipped tiny changes are not stored, so a slow drift still registers once it
    // adds up to 1e-9.
    if (e == semitones_ && s.mode == settings_.mode && s.normalize == settings_.normalize &&
        std::fabs(s.quefrency - settings_.quefrency) < 1e-9 && std::fabs(s.timbre - settings_.timbre) < 1e-9)
        return;
    semitones_ = e;
    factor_ = std::exp2(e / 12.0);
    settings_ = s;
    const int index = LayoutIndex(e, s.mode);
    // Going from 1 to 2 semitones keeps the layout and the audio in flight; going from 2 to 3
    // changes the frame, clears the rings and changes the latency.
    if (engines_[static_cast<std::size_t>(index)].get() != active_) Select(index);
    else ApplySettings();
}

void StftTransposeChannel::ApplySettings() noexcept {
    if (!active_) return;
    auto& core = *active_->core;
    core.SetFactor(factor_);
    // A new factor starts from fresh phases.
    core.ClearPhases();
    core.SetQuefrency(settings_.quefrency);
    core.SetTimbre(settings_.timbre);
    core.SetNormalize(settings_.normalize);
    ++settingsApplied_;
}

void StftTransposeChannel::ResetEngine(Engine& e) noexcept {
    std::fill(e.input.begin(), e.input.end(), 0.0);
    std::fill(e.output.begin(), e.output.end(), 0.0);
    e.inputPosition = 0;
    e.time = 0;
}

void StftTransposeChannel::Reset() noexcept {
    if (!active_) return;
    ResetEngine(*active_);
    ApplySettings();
}

void StftTransposeChannel::Process(const float* in, float* out, int n) noexcept {
    if (!in || !out || n <= 0) return;
    if (!active_) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    Engine& e = *active_;
    const std::size_t frame = e.layout.frame;
    const std::size_t mask = frame - 1;
    const std::uint64_t step = e.step;
    // An offset fraction close to 1 can round up to a full step; the modulo brings it back to 0.
    const std::uint64_t offset = static_cast<std::uint64_t>(std::lround(frameOffset_ * static_cast<double>(step))) % step;
    const std::uint64_t latency = static_cast<std::uint64_t>(latency_);
    for (int i = 0; i < n; ++i) {
        // The sample whose frames are all in: written `latency` samples ago.
        double y = 0.0;
        if (e.time >= latency) {
            // With N = 512 and H = 128, the frame run at time 1024 adds into times 640 to 1023,
            // and the next sample reads 1024 − 384 = 640, so no later frame can add to a slot
            // already read. The slot is zeroed because the ring reuses it N samples later.
            double& slot = e.output[static_cast<std::size_t>((e.time - latency) & mask)];
            y = slot;
            slot = 0.0;
        }
        out[i] = std::isfinite(y) ? static_cast<float>(std::clamp(y, -8.0, 8.0)) : 0.0f;
        // A NaN let in here would spread through the whole spectrum and stay in the phases carried
        // between frames.
        const double x = std::isfinite(in[i]) ? static_cast<double>(in[i]) : 0.0;
        e.input[e.inputPosition] = x;
        // The second copy lets the frame starting at inputPosition, by then the oldest sample, be
        // read in one run without wrapping.
        e.input[e.inputPosition + frame] = x;
        e.inputPosition = (e.inputPosition + 1) & mask;
        ++e.time;
        // With step 128 and offset 32, frames run at times 96, 224, 352 and so on.
        if ((e.time + offset) % step == 0) {
            // The frame ends with the sample just written; it adds into times
            // [time − N, time), of which the synthesis window reaches the last N − H.
            e.stft->ProcessFrame(e.input.data() + e.inputPosition, e.output.data(), mask,
                                 static_cast<std::size_t>((e.time - frame) & mask), &stftreference::FrameShifter::Callback,
                                 e.core.get());
        }
    }
}

} // namespace detail
} // namespace tonewell
