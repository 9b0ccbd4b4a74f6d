#pragma once
// Small building blocks shared by the neural amp nodes: the fixed dry delay, the linear
// gain smoother, settings text parsing, the process-wide level-settings generation, one
// model block's run, and what follows a slimmable size or a reset on the models.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/workers/RealtimeWorkerPool.h"

namespace nam {
class DSP;
}

namespace tonewell {

class NamOversamplingProcessor;

// Raised (atomically) by the controller whenever a derived output level value changes;
// the neural nodes recompute their calibration gains when it differs from the value
// they saw last. Any thread; lock-free.
extern std::atomic<std::uint64_t> OutputLevelSettingsGeneration;

// Standard text-to-double reading: leading blanks skipped, longest numeric prefix taken.
// Empty result for text without a numeric prefix or out of range. Never throws.
std::optional<double> TryParseDouble(const std::string& text) noexcept;

// Rounds half away from zero and clamps to [lo, hi]; a non-finite value gives 0.
int RoundSettingToRange(double value, int lo, int hi) noexcept;

// One "oversampling" (0..5) or "antiAliasPhase" (0..2) config text read into the pair.
// True only when the text is numeric and the pair changed: the caller then re-prepares its
// resamplers. A text that is no number leaves the pair and says why in refusal.
// Message thread.
bool ApplyOversamplingSetting(const std::string& key, const std::string& value, int& oversampling,
                              int& antiAliasPhase, std::string& refusal);

// The opening of every refused oversampling's text, whether the amp keeps its old factor
// or plays at a lower one.
inline constexpr const char* kOversamplingFailed = "Oversampling preparation failed: ";

// Runs check, then prepare, for the pair ApplyOversamplingSetting just changed from
// (previousOversampling, previousAntiAliasPhase). A pair either refuses (std::exception) is
// dropped: lastError reads "Oversampling preparation failed: <reason>", logged as
// "<owner> ERROR: ...", and the pair goes back to the previous values, so a later prepare
// does not retry it. check changes nothing, so its refusal ends there; after a refused
// prepare, prepare runs again for the previous pair (its failure then swallowed). check may
// be empty. True when the new pair is in force. Message thread; allocates.
bool PrepareOversamplingOrRestore(int& oversampling, int& antiAliasPhase, int previousOversampling,
                                  int previousAntiAliasPhase, const std::function<void()>& check,
                                  const std::function<void()>& prepare, std::string& lastError,
                                  const char* owner);

// The largest oversampling setting from `setting` down to 0 whose factor check accepts
// (does not throw std::exception for); 0 when none does. When that is below `setting`,
// notice reads "Oversampling preparation failed: <first refusal>; the amp plays at <N>x"
// ("... plays without oversampling" at 0), else it is cleared. Message thread.
int FitOversamplingSetting(int setting, const std::function<void(int factor)>& check, std::string& notice);

// Samples at hostRate that a model started from silence hears before it plays as it
// settles: its own reach (prewarm_samples at reachRate Hz, the rate it runs at) held to
// 60 ms to 250 ms; 60 ms when reachRate is not positive. Message thread; no allocation.
int NamWarmUpSamples(nam::DSP& model, double reachRate, double hostRate);

// A slimmable size clamped to [0, 1]; a non-finite one becomes 1.
double ClampSlimmableSize(double size) noexcept;

// Sets the clamped size on a model that can change its size; other models are left
// alone. A model that cannot be cut to that size goes on at the size it has, and the
// reason is logged under `owner`. False when the model keeps the size waiting (the
// submodel it needs was still in use): ApplyPendingSlimmableSizeOf takes it later.
// Message thread or a rebuild job; allocates.
bool SetSlimmableSizeOf(nam::DSP* model, double size, const char* owner);
// Takes a size the model keeps waiting, when it can now; true when none waits any
// longer (also for a model that cannot change its size). Failures are logged under
// `owner`. Message thread, while the audio thread is outside the node; allocates.
bool ApplyPendingSlimmableSizeOf(nam::DSP* model, const char* owner);
// What a node does once its models were given a slimmable size (SetSlimmableSizeOf on
// each; taken: all took it) or, at a rebuild pass, the size they kept waiting
// (ApplyPendingSlimmableSizeOf on each). While one keeps it waiting, `waiting` is set and
// the next rebuild pass is asked for; the wait and the size's being taken are logged
// under `owner`. Message thread or a rebuild pass.
void FollowSlimmableSize(bool taken, double size, bool& waiting, const char* owner);
void FollowWaitingSlimmableSize(bool taken, double size, bool& waiting, const char* owner);

// After a node's reset put its models' prepared states back (restored: every model had
// a fitting copy); otherwise the next rebuild pass is asked, once, to reset them, and
// resetRequested stays set until it has. Audio thread; no allocation.
void RequestModelResetUnlessRestored(bool restored, bool& resetRequested) noexcept;

// One block of a model: through the processor's resampler when it has one, else straight
// through the model, a throwing model giving silence. False when the block failed (with a
// resampler: once one has). Audio thread; no allocation.
bool RunNamModelBlock(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out, int n) noexcept;

// Runs silence through the model in blocks of n (buffers of n) until its output holds
// still, for at most longestSeconds at hostRate, keeps that state as the one a reset puts
// back (NamOversamplingProcessor::KeepState) and returns the level it rests on, as the
// nodes' DC high-passes play it (single precision). failed turns true when a block
// failed. A resampler's delay passes twice before anything counts as still. Off the
// audio thread, after the model was prepared (allocates).
double RunNamModelToRest(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out, int n,
                         double hostRate, double longestSeconds, bool& failed);

// Delays one channel by a whole number of samples, in place. The owner sizes the buffer
// (delay < size) off the audio thread; Process never allocates.
class SampleDelayLine {
public:
    // Zeroed buffer of `size` samples, write position 0. Allocates.
    void Configure(int delaySamples, std::size_t size);
    // Zeroes the buffer and the write position. Never allocates.
    void Clear() noexcept;
    // Audio thread: nothing for null, count <= 0, delay <= 0 or an empty buffer.
    void Process(float* samples, int count) noexcept;
    int Delay() const noexcept { return delay; }
    std::size_t Size() const noexcept { return buffer.size(); }

private:
    std::vector<float> buffer;
    std::size_t writePosition = 0;
    int delay = 0;
};

// Per-sample linear gain smoother (single precision). The first call after construction
// or Reset jumps to the target. Audio thread; never allocates.
class LinearGainRamp {
public:
    void Process(float target, int length, float* buffer, int count) noexcept;
    void Reset() noexcept { started = false; remaining = 0; }
    // True while the ramp has samples left before it reaches its target.
    bool IsMoving() const noexcept { return remaining > 0; }
    float Current() const noexcept { return current; }

private:
    float current = 1.0f;
    float target = 1.0f;
    float step = 0.0f;
    int remaining = 0;
    bool started = false;
};

// Runs the two per-channel model jobs of a stereo block on the shared worker pool when
// the block is heavy enough (frames x load estimate >= 15) and a worker is free. False
// means nothing ran and the caller runs both jobs itself. Audio thread; no allocation.
bool TryRunChannelPairOnSharedPool(RealtimeWorkerPool::JobFunction job, void* context, int frames,
                                   float loadEstimate) noexcept;

} // namespace tonewell
