#pragma once

// "reverb_ir": the convolution reverb. Plays one impulse-response file, mono, stereo or
// true stereo (four channels: left-to-left, right-to-left, left-to-right,
// right-to-right), through zero-latency convolvers and mixes it with the dry signal,
// with an output level and a one-pole tone control on the wet signal. Mix and output
// glide to each new value over 10 ms, per sample, so a drag or automation makes no zipper.
//
// The file's samples are kept as a shared, never-changed impulse set; a copy at the
// engine's rate is made when the rates differ by more than 1 Hz. The quality setting
// caps the length used (1.5, 3 or 6 s, or the whole file for "Full"); every impulse is
// faded over its last 2048 samples and normalised to unit energy at 48 kHz.
//
// A quality change while the reverb plays is built off the audio thread by the
// controller's rebuild pass (CreateDeferredRebuild, the job's Run) and committed under
// its lock; the old convolvers then fade out over 30 ms while the new ones fade in. A
// commit is dropped when a file was loaded or Prepare ran since the job was made, or
// when the quality it was built for is no longer the one wanted.
//
// Threads: LoadResource, Prepare, SetParameter, CreateDeferredRebuild and
// CommitDeferredRebuild run on the message thread or a loading task while the node is
// not processing. Process and Reset run on the audio thread or a real-time worker:
// no allocation, lock or I/O; flush-to-zero is set for their duration; a block longer
// than the prepared size is processed in chunks. Failures are logged
// ("[IRReverbEffect] ...") and kept as the last error.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/PartitionedConvolver.h"
#include "engine/workers/RealtimeWorkerPool.h"

namespace tonewell {

class IRReverbEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "reverb_ir";
    static constexpr const char* kUuid = "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc";
    static constexpr double kCrossfadeSeconds = 0.03;
    static constexpr std::uint64_t kFadeLength = 2048;

    // Convolver order: the direct paths, then the cross paths of a true-stereo set.
    enum ConvolverIndex { kLeftToLeft, kRightToRight, kRightToLeft, kLeftToRight, kPathCount };

    // Channel 0 left→left, 1 right→left, 2 left→right, 3 right→right. Never changed
    // once filled; shared by the effect, its rate-matched copy and rebuild jobs.
    struct ImpulseSet {
        std::vector<float> channels[4];
        // Samples of the set to use at a quality: the shortest channel in play, capped
        // at 1.5 / 3 / 6 s for quality 0 / 1 / 2 and at the point where 99.9 % of the
        // energy has arrived (plus 256 samples); the whole set for "Full".
        std::uint64_t TargetLength(bool trueStereo, std::int32_t quality, double sampleRate) const;
    };

    struct ConvolverOptions {
        double sampleRate = 48000.0;
        std::int32_t quality = 1;
    };

    using ConvolverBlock = std::array<PartitionedConvolver, kPathCount>;

    class ConvolverRebuild final : public DeferredRebuild {
    public:
        void Run() override;

        std::uint64_t generation = 0;
        ConvolverOptions options;
        bool trueStereo = false;
        std::shared_ptr<const ImpulseSet> set;
        std::unique_ptr<ConvolverBlock> convolvers; // absent until Run succeeds
        std::filesystem::path path;                 // for the failure line
    };

    IRReverbEffect();
    ~IRReverbEffect() override;

    // ---- parameters -------------------------------------------------------------------
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Non-finite values are ignored. "quality" truncates; "enabled" is the node's own
    // switch.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // ---- lifecycle --------------------------------------------------------------------
    // Refuses (logs, changes nothing) a rate that is not finite and above 0 or a block
    // below 1; builds the convolvers of a loaded file and logs a refused build.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    // While set, the cross paths of a true-stereo set are skipped.
    void SetDualMono(bool on) override { dualMono_ = on; }

    bool LoadResource(const std::filesystem::path& file) override;
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild* job) override;

    bool IsReady() const override {
        return convolvers_[kLeftToLeft].IsReady() && convolvers_[kRightToRight].IsReady();
    }
    std::filesystem::path GetResourcePath() const override { return path_; }
    int GetLatencySamples() const override { return 0; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "reverb"; }

    const std::string& GetLastError() const noexcept { return lastError_; }

    // ---- inspection -------------------------------------------------------------------
    bool IsTrueStereo() const noexcept { return trueStereo_; }
    std::int32_t QualityInForce() const noexcept { return quality_; }
    float ToneCoefficient() const noexcept { return toneCoefficient_; }
    int CrossfadeLength() const noexcept { return crossfadeLength_; }
    int CrossfadeRemaining() const noexcept { return crossfadeRemaining_; }
    std::uint64_t ImpulseGeneration() const noexcept { return impulseGeneration_; }
    const PartitionedConvolver& Convolver(ConvolverIndex index) const noexcept { return convolvers_[index]; }
    std::shared_ptr<const ImpulseSet> LoadedSet() const noexcept { return loadedSet_; }
    std::shared_ptr<const ImpulseSet> PreparedSet() const noexcept { return preparedSet_; }

    // Builds the four convolvers of a set at the options' rate and quality into block;
    // false (block untouched) when the set is empty at that quality or a convolver
    // refuses. Any non-audio thread; allocates.
    static bool BuildConvolverSet(const ConvolverOptions& options, const ImpulseSet& set, bool trueStereo,
                                  ConvolverBlock& block);

private:
    bool LoadImpulseSet(const std::filesystem::path& path, std::string& why);
    // Brings the rate-matched set up to date; false when the rate conversion is refused.
    bool PrepareImpulseSet();
    bool BuildConvolvers();
    void UpdateTone() noexcept;
    void NoteFailure(const std::string& severity, const std::string& sentence, const std::filesystem::path& path);
    void ProcessChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept;

    ConvolverBlock convolvers_;
    ConvolverBlock previous_; // fading out after a quality change
    std::shared_ptr<const ImpulseSet> loadedSet_;
    std::shared_ptr<const ImpulseSet> preparedSet_;
    double preparedForRate_ = 0.0, preparedFromRate_ = 0.0;
    std::filesystem::path path_;
    double fileRate_ = 48000.0;
    std::uint16_t channelCount_ = 0;
    bool trueStereo_ = false;
    bool dualMono_ = false;
    std::vector<float> scratch_[2 + 2 * kPathCount]; // inputs, current outputs, previous outputs
    double mix_ = 0.3;
    double outputGain_ = 1.0;
    // What the samples hear of mix_ and outputGain_; the first chunk after Reset jumps.
    LinearGlide mixGlide_, outputGlide_;
    bool glidesPrimed_ = false;
    std::int32_t quality_ = 1;
    std::atomic<std::int32_t> pendingQuality_{-1};
    std::uint64_t impulseGeneration_ = 0;
    bool prepared_ = false;
    float tone_ = 1.0f;
    float toneCoefficient_ = 1.0f;
    float toneState_[2] = {0.0f, 0.0f};
    bool previousReady_ = false, previousTrueStereo_ = false;
    int crossfadeLength_ = 1440, crossfadeRemaining_ = 0;
    RealtimeWorkerPool::UserToken poolUser_;
    std::string lastError_;
};

// Samples 0 .. length−1 of samples with the last min(length, fadeLength) faded to 0.
std::vector<float> TruncateWithFadeOut(const std::vector<float>& samples, std::uint64_t length,
                                       std::uint64_t fadeLength);

// Gain giving the channels a mean energy of 48000 / sampleRate (unit energy at 48 kHz);
// 1 for a silent set. ch1 and ch2 may be null.
float ReverbNormalizationGain(double sampleRate, const std::vector<float>& ch0, const std::vector<float>& ch3,
                              const std::vector<float>* ch1, const std::vector<float>* ch2);

EffectTypeDescriptor MakeIRReverbTypeDescriptor();
void RegisterIRReverbEffect();

} // namespace tonewell
