/*
 * Supplies the pieces a neural amp node is put together from: reading settings, running a model
 * block, finding the level a model rests on, delaying and ramping samples, and handing a channel
 * pair to the worker pool. The functions keep no state between calls; flags, error texts and
 * settings belong to the caller and change through references. Work that cannot finish at once,
 * such as a slimmable size still waiting or a model not restored, sets such a flag and calls
 * NoteDeferredRebuildPending, and a later rebuild pass completes it. Exceptions a model throws
 * while processing or changing size end here as a return value or a log line.
 */
#include "effects/neural/amp/NamEffectBlocks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "effects/neural/NamOversamplingProcessor.h"
#include "engine/DeferredRebuild.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"
#include "nam/DSP.h"
#include "platform/Log.h"

namespace tonewell {

std::atomic<std::uint64_t> OutputLevelSettingsGeneration{0};

// Reads a leading number and ignores what follows, so "4x" gives 4. The texts "inf" and "nan"
// parse as well, so a caller has to deal with non-finite values itself, as RoundSettingToRange
// does.
std::optional<double> TryParseDouble(const std::string& text) noexcept {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so an old ERANGE would make a plain "inf" look like an
    // overflow.
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    // Overflow is out of range; underflow to a tiny value is a valid reading.
    if (errno == ERANGE && std::isinf(v)) return std::nullopt;
    return v;
}

// Converts the model's reach into host samples: 4800 samples at 48000 Hz last 0.1 s, which is 4410
// samples at 44100 Hz. The time stays within 0.06 to 0.25 s, and an unknown (zero) reach rate
// gives the lower bound.
int NamWarmUpSamples(nam::DSP& model, double reachRate, double hostRate) {
    const double reach = reachRate > 0.0 ? model.prewarm_samples() / reachRate : 0.0;
    return static_cast<int>(std::lround(hostRate * std::clamp(reach, 0.06, 0.25)));
}

double ClampSlimmableSize(double size) noexcept { return std::isfinite(size) ? std::clamp(size, 0.0, 1.0) : 1.0; }

// True means nothing is left waiting, which includes a null model, one that is not slimmable and
// one that threw. Only a size the model itself reports as pending gives false, so a failing model
// is not tried again at each pass.
bool SetSlimmableSizeOf(nam::DSP* model, double size, const char* owner) {
    auto* slimmable = dynamic_cast<nam::SlimmableModel*>(model);
    if (slimmable == nullptr) return true;
    try {
        slimmable->set_slimmable_size(ClampSlimmableSize(size));
    } catch (const std::exception& e) {
        LogLine(std::string(owner) + " Slimmable size not applied: " + e.what());
        return true;
    }
    return !slimmable->slimmable_size_pending();
}

bool ApplyPendingSlimmableSizeOf(nam::DSP* model, const char* owner) {
    auto* slimmable = dynamic_cast<nam::SlimmableModel*>(model);
    if (slimmable == nullptr) return true;
    try {
        return slimmable->apply_pending_size();
    } catch (const std::exception& e) {
        LogLine(std::string(owner) + " Slimmable size not applied: " + e.what());
        return true;
    }
}

// The log line appears only when waiting turns true, while the rebuild is requested on each call
// that was not taken.
void FollowSlimmableSize(bool taken, double size, bool& waiting, const char* owner) {
    if (taken) {
        waiting = false;
        return;
    }
    // A model kept the size waiting for a submodel still in use: the next rebuild pass,
    // when the audio thread is outside the node, takes it.
    if (!waiting)
        LogLine(std::string(owner) + " Slimmable size " + std::to_string(size) +
                " waits for the model it needs to come free; it is taken at the next rebuild pass");
    waiting = true;
    NoteDeferredRebuildPending();
}

// Rebuild-pass counterpart of FollowSlimmableSize: a size still not taken leaves the flag set and
// asks for another pass without logging again.
void FollowWaitingSlimmableSize(bool taken, double size, bool& waiting, const char* owner) {
    if (!taken) {
        NoteDeferredRebuildPending();
        return;
    }
    waiting = false;
    LogLine(std::string(owner) + " Slimmable size " + std::to_string(size) + " taken");
}

// Requests a rebuild only on the change from false to true, so repeated failed restores do not
// repeat it. A later successful restore withdraws the request.
void RequestModelResetUnlessRestored(bool restored, bool& resetRequested) noexcept {
    if (restored) {
        resetRequested = false;
    } else if (!resetRequested) {
        resetRequested = true;
        NoteDeferredRebuildPending();
    }
}

bool RunNamModelBlock(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out, int n) noexcept {
    if (processor.HasResampler()) {
        processor.Process(model, in, out, n);
        return !processor.ProcessFailed();
    }
    try {
        double* ins[1] = {in};
        double* outs[1] = {out};
        model.process(ins, outs, n);
    } catch (...) {
        // An exception must not leave this noexcept function, and the block may be half written,
        // so it becomes silence.
        std::fill(out, out + n, 0.0);
        return false;
    }
    return true;
}

// Needs n of at least 1 and room for n samples in both buffers. The failed flag is only ever set,
// so the caller clears it first; a throwing model without a resampler yields zeros and a rest of
// 0, which the level alone cannot tell from a silent model. A non-finite level ends the run, is
// returned, and no state is kept.
double RunNamModelToRest(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out, int n,
                         double hostRate, double longestSeconds, bool& failed) {
    // A resampler starts from zeros and takes its filters' length to pass the model's level
    // on, so the silence runs until the output holds still. Nothing can hold still before
    // a resampler's delay has passed twice (its filters' length); until then its first
    // blocks may be all zeros.
    const int longest = std::max(n, static_cast<int>(std::lround(hostRate * longestSeconds)));
    // With n = 64 and a latency of 100 this is 264, so the fifth block (320 samples) is the first
    // that may end the run.
    const int shortest = n + (processor.HasResampler() ? 2 * std::max(0, processor.GetLatencySamples()) : 0);
    std::fill(in, in + n, 0.0);
    double rest = 0.0;
    for (int run = 0; run < longest; run += n) {
        if (!RunNamModelBlock(model, processor, in, out, n)) failed = true;
        const double previous = rest;
        rest = out[n - 1];
        if (!std::isfinite(rest)) break;
        // Comparing with the previous block's last sample as well catches a drift too slow to show
        // within one block.
        double moved = std::fabs(rest - previous);
        for (int i = 0; i < n; ++i) moved = std::max(moved, std::fabs(out[i] - rest));
        // The resamplers' single-precision stages keep a little rounding noise.
        if (run + n >= shortest && moved <= 1e-6) break;
    }
    std::fill(out, out + n, 0.0);
    // A reset returns the model and its resampler here, at rest, not to the zeros the
    // resampler started from.
    if (std::isfinite(rest)) processor.KeepState(model);
    return static_cast<double>(static_cast<float>(rest));
}

// Clamps before the cast, because converting a double outside the int range is undefined. With a
// range of 0 to 5, 2.5 gives 3 and 9 gives 5.
int RoundSettingToRange(double value, int lo, int hi) noexcept {
    if (!std::isfinite(value)) return 0;
    const double r = std::round(value);
    return static_cast<int>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

// True only when the pair really changed, so "9" while oversampling is already 5 causes no new
// prepare. False also covers unreadable text; only then is refusal written, and it is not cleared
// here.
bool ApplyOversamplingSetting(const std::string& key, const std::string& value, int& oversampling,
                              int& antiAliasPhase, std::string& refusal) {
    const std::optional<double> v = TryParseDouble(value);
    if (!v) {
        refusal = "\"" + key + "\" takes a number, not \"" + value + "\"";
        return false;
    }
    int os = oversampling, aa = antiAliasPhase;
    if (key == "oversampling") os = RoundSettingToRange(*v, 0, 5);
    else aa = RoundSettingToRange(*v, 0, 2);
    if (os == oversampling && aa == antiAliasPhase) return false;
    oversampling = os;
    antiAliasPhase = aa;
    return true;
}

// Expects the new pair already stored in the references and the pair in force passed as the
// previous values. prepare takes no arguments, so it must read the setting from state the caller
// shares.
bool PrepareOversamplingOrRestore(int& oversampling, int& antiAliasPhase, int previousOversampling,
                                  int previousAntiAliasPhase, const std::function<void()>& check,
                                  const std::function<void()>& prepare, std::string& lastError,
                                  const char* owner) {
    bool checked = false;
    try {
        if (check) check();
        checked = true;
        prepare();
        return true;
    } catch (const std::exception& e) {
        lastError = kOversamplingFailed + std::string(e.what());
        LogLine(std::string(owner) + " ERROR: " + lastError);
    }
    // Must come before the second prepare, which would otherwise build for the failed setting
    // again.
    oversampling = previousOversampling;
    antiAliasPhase = previousAntiAliasPhase;
    // Whatever the failed prepare got to goes back to the pair still in force; a refused
    // check touched nothing, so what plays keeps its state.
    if (checked) {
        try {
            prepare();
        } catch (...) {
        }
    }
    return false;
}

// Steps down from the wanted setting until check stops throwing: if 3 throws and 2 passes, it
// returns 2 and the notice names the factor of 2. Setting 0 is accepted without a check.
int FitOversamplingSetting(int setting, const std::function<void(int factor)>& check, std::string& notice) {
    notice.clear();
    std::string why;
    for (int s = setting; s > 0; --s) {
        try {
            check(NamOversamplingFactor(s));
        } catch (const std::exception& e) {
            // Keeps the first reason, the one that concerns the setting asked for.
            if (why.empty()) why = e.what();
            continue;
        }
        if (s != setting)
            notice = kOversamplingFailed + why + "; the amp plays at " +
                     std::to_string(NamOversamplingFactor(s)) + "x";
        return s;
    }
    if (setting > 0) notice = kOversamplingFailed + why + "; the amp plays without oversampling";
    return 0;
}

// Allocates, unlike Clear and Process. A delay of 100 with a size of 64 gets a buffer of 101.
void SampleDelayLine::Configure(int delaySamples, std::size_t size) {
    // A delay must stay below the buffer length or the read would overtake the write.
    const std::size_t need = static_cast<std::size_t>(std::max(0, delaySamples)) + 1;
    buffer.assign(std::max(size, need), 0.0f);
    writePosition = 0;
    delay = delaySamples;
}

void SampleDelayLine::Clear() noexcept {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writePosition = 0;
}

// Works in place and carries its position across blocks, so block sizes may vary. A delay of zero
// or less leaves the samples untouched.
void SampleDelayLine::Process(float* samples, int count) noexcept {
    if (samples == nullptr || count <= 0 || delay <= 0 || buffer.empty()) return;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(buffer.size());
    for (int i = 0; i < count; ++i) {
        // Signed, as the difference can be negative: size 4, delay 3 and write position 1 give -2,
        // which wraps to 2. One addition is enough because the delay is below the size.
        std::ptrdiff_t read = static_cast<std::ptrdiff_t>(writePosition) - delay;
        if (read < 0) read += size;
        const float out = buffer[static_cast<std::size_t>(read)];
        buffer[writePosition] = samples[i];
        samples[i] = out;
        if (++writePosition >= buffer.size()) writePosition = 0;
    }
}

// The first call jumps straight to its target. A new target in mid-ramp starts from the current
// value over the full new length, so the gain does not jump; from 1 to 0 over 4 samples gives
// 0.75, 0.5, 0.25, 0.
void LinearGainRamp::Process(float newTarget, int length, float* out, int count) noexcept {
    if (!started) {
        started = true;
        current = target = newTarget;
        remaining = 0;
    } else if (newTarget != target) {
        const int len = std::max(1, length);
        target = newTarget;
        step = (target - current) / static_cast<float>(len);
        remaining = len;
    }
    for (int i = 0; i < count; ++i) {
        if (remaining > 0) {
            --remaining;
            // Landing on the target itself removes the rounding error the added steps build up.
            if (remaining == 0) current = target;
            else current += step;
        }
        out[i] = current;
    }
}

bool TryRunChannelPairOnSharedPool(RealtimeWorkerPool::JobFunction job, void* context, int frames,
                                   float loadEstimate) noexcept {
    // Small blocks stay with the caller: an estimate of 0.25 gives 8 for 32 frames, which is
    // refused, and 16 for 64 frames, which goes on.
    if (static_cast<float>(frames) * loadEstimate < 15.0f) return false;
    SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
    return shared.pool.WorkerCount() >= 1 && !shared.pool.IsWorkerThread() &&
           shared.TryReleaseWorkers(job, context, 2);
}

} // namespace tonewell
