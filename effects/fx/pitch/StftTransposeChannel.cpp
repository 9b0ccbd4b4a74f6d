#include "effects/fx/pitch/StftTransposeChannel.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

int StftTransposeFrameSize(int semitones, int mode) noexcept {
    const int n = std::clamp(semitones, -15, 12);
    if (n == 0) return 0;
    const bool small = std::abs(n) <= 2;
    if (mode <= 0) return small ? 384 : 768;
    return small ? 768 : 1536;
}

namespace detail {

namespace {

constexpr StftLayout kLayouts[4] = {
    {512, 128, 32, 4},   // low latency, small shift
    {1024, 256, 64, 4},  // low latency, large shift
    {1024, 256, 32, 8},  // polyphonic, small shift
    {2048, 512, 64, 8},  // polyphonic, large shift
};

int LayoutIndex(int semitones, int mode) noexcept { return (mode > 0 ? 2 : 0) + (std::abs(semitones) > 2 ? 1 : 0); }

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

struct StftTransposeChannel::Engine {
    StftLayout layout;
    std::unique_ptr<stftpitchshift::STFT> stft;
    std::unique_ptr<stftpitchshift::StftPitchShiftCore> core;
    // N + 2S: the buffer the block's frames run over is [S, N + 2S), the block being
    // gathered from index N + S on.
    std::vector<double> input;
    // N + 2S: the frames of the block being gathered add in from index S on.
    std::vector<double> output;
    std::vector<double> queue;  // S: the last block's output, read one per input sample
    std::size_t fill = 0;       // samples of the block gathered, and the next queue sample to play
    std::size_t framesRun = 0;  // frames of the block being gathered that have run
    bool queued = false;        // the queue holds output (silence before the first block)
};

StftTransposeChannel::StftTransposeChannel() = default;
StftTransposeChannel::~StftTransposeChannel() = default;

const stftpitchshift::StftPitchShiftCore* StftTransposeChannel::Core() const noexcept {
    return active_ ? active_->core.get() : nullptr;
}

const stftpitchshift::STFT* StftTransposeChannel::Stft() const noexcept { return active_ ? active_->stft.get() : nullptr; }

void StftTransposeChannel::Prepare(double sampleRate, int maxBlock, int semitones, const StftChannelSettings& settings) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    maxBlock_ = std::max(maxBlock, 1);
    fft_ = std::make_shared<stftpitchshift::RFFT>();
    for (int i = 0; i < 4; ++i) {
        auto e = std::make_unique<Engine>();
        e->layout = kLayouts[i];
        const std::size_t n = e->layout.frame, s = e->layout.hop;
        fft_->Prepare(n);
        e->stft = std::make_unique<stftpitchshift::STFT>(fft_, n, s, e->layout.stftHop);
        e->core = std::make_unique<stftpitchshift::StftPitchShiftCore>(fft_, n, e->layout.stftHop, sampleRate_);
        e->input.assign(n + 2 * s, 0.0);
        e->output.assign(n + 2 * s, 0.0);
        e->queue.assign(s, 0.0);
        engines_[static_cast<std::size_t>(i)] = std::move(e);
    }
    semitones_ = std::clamp(semitones, -15, 12);
    factor_ = std::exp2(semitones_ / 12.0);
    settings_ = Clean(settings);
    active_ = nullptr;
    Select(LayoutIndex(semitones_, settings_.mode));
    rebuilds_ = settingsApplied_ = 0;
}

void StftTransposeChannel::SetTimed(bool on) noexcept {
    for (auto& e : engines_)
        if (e) e->stft->SetTimed(on);
}

std::string StftTransposeChannel::TimingReport() const {
    return active_ ? active_->stft->Timer().Report() : std::string();
}

void StftTransposeChannel::Select(int index) noexcept {
    active_ = engines_[static_cast<std::size_t>(index)].get();
    layout_ = active_->layout;
    latency_ = static_cast<int>(layout_.frame - layout_.hop);
    ResetEngine(*active_);
    ApplySettings(Phases::Clear);
    ++rebuilds_;
}

void StftTransposeChannel::Configure(int semitones, const StftChannelSettings& settings) noexcept {
    if (!active_) return;
    const int e = std::clamp(semitones, -15, 12);
    const StftChannelSettings s = Clean(settings);
    if (e == semitones_ && s.mode == settings_.mode && s.normalize == settings_.normalize &&
        std::fabs(s.quefrency - settings_.quefrency) < 1e-9 && std::fabs(s.timbre - settings_.timbre) < 1e-9)
        return;
    const bool newFactor = e != semitones_;
    semitones_ = e;
    factor_ = std::exp2(e / 12.0);
    settings_ = s;
    const int index = LayoutIndex(e, s.mode);
    if (engines_[static_cast<std::size_t>(index)].get() != active_) {
        Select(index);
    } else {
        ApplySettings(newFactor ? Phases::Clear : Phases::Keep);
    }
}

void StftTransposeChannel::ApplySettings(Phases phases) noexcept {
    if (!active_) return;
    auto& core = *active_->core;
    // A new factor starts from fresh phases. The envelope, timbre and energy options act
    // on each frame's magnitudes alone, so a knob moved every block keeps the phases (a
    // fresh start in every block played a moving timbre 4 dB low, with a warble).
    if (phases == Phases::Clear) {
        core.SetFactor(factor_);
        core.ClearPhases();
    }
    core.SetQuefrency(settings_.quefrency);
    core.SetTimbre(settings_.timbre);
    core.SetNormalize(settings_.normalize);
    active_->stft->SetPlayedEnergyKept(settings_.normalize);
    ++settingsApplied_;
}

void StftTransposeChannel::ResetEngine(Engine& e) noexcept {
    std::fill(e.input.begin(), e.input.end(), 0.0);
    std::fill(e.output.begin(), e.output.end(), 0.0);
    std::fill(e.queue.begin(), e.queue.end(), 0.0);
    e.fill = 0;
    e.framesRun = 0;
    e.queued = false;
}

void StftTransposeChannel::Reset() noexcept {
    if (!active_) return;
    ResetEngine(*active_);
    ApplySettings(Phases::Clear);
}

void StftTransposeChannel::RunReadyFrames(Engine& e) noexcept {
    // Frame j of the block covers [j·h, j·h + N) of the buffer the block completes, so it
    // has its input once j·h of the block's samples are in: the frames run as the block
    // fills, not all in the block that completes it.
    const std::size_t s = e.layout.hop, h = e.layout.stftHop;
    const std::size_t frames = s / h;
    while (e.framesRun < frames && e.framesRun * h <= e.fill) {
        const std::size_t start = s + e.framesRun * h;
        e.stft->ProcessFrame(e.input.data() + start, e.output.data() + start, &stftpitchshift::FrameShifter::Callback,
                             e.core.get());
        ++e.framesRun;
    }
}

void StftTransposeChannel::ProcessSynthesisBlock(Engine& e) noexcept {
    const std::size_t s = e.layout.hop;
    RunReadyFrames(e);
    // Frames reach the output from 2S into their buffer on (the synthesis span), and the
    // next block's frames start S later: [2S, 3S) of the block's buffer is complete, and it
    // is the input of N − S samples ago.
    const std::size_t start = s + e.stft->SynthesisStart();
    std::copy(e.output.begin() + static_cast<std::ptrdiff_t>(start),
              e.output.begin() + static_cast<std::ptrdiff_t>(start + s), e.queue.begin());
    e.queued = true;
    // Both buffers move on by a block.
    std::copy(e.input.begin() + static_cast<std::ptrdiff_t>(s), e.input.end(), e.input.begin());
    std::copy(e.output.begin() + static_cast<std::ptrdiff_t>(s), e.output.end(), e.output.begin());
    std::fill(e.output.end() - static_cast<std::ptrdiff_t>(s), e.output.end(), 0.0);
    e.fill = 0;
    e.framesRun = 0;
}

void StftTransposeChannel::Process(const float* in, float* out, int n) noexcept {
    if (!in || !out || n <= 0) return;
    if (!active_) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    Engine& e = *active_;
    const std::size_t s = e.layout.hop, gather = e.layout.frame + s;
    for (int i = 0; i < n; ++i) {
        const double y = e.queued ? e.queue[e.fill] : 0.0;
        out[i] = std::isfinite(y) ? static_cast<float>(std::clamp(y, -8.0, 8.0)) : 0.0f;
        e.input[gather + e.fill] = std::isfinite(in[i]) ? in[i] : 0.0f;
        if (++e.fill == s) ProcessSynthesisBlock(e);
    }
    RunReadyFrames(e);
}

} // namespace detail
} // namespace tonewell
