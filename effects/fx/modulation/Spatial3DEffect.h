#pragma once

// "spatial_3d": places the signal at an azimuth, elevation and distance around the
// listener, still or moving along one of six paths. For headphones it renders
// interaural time and level differences, head shadow on the far ear, a pinna notch and
// a presence shelf that follow the elevation, and a floor reflection; for speakers a
// gentler version. Distance sets level, air absorption and (in Doppler mode) a
// propagation delay; a small room of four early reflections follows. The dry path is
// delayed by the same latency as the wet path, which the effect reports.
//
// Motion and geometry are computed once per 64-sample step; delays, gains and sends are
// interpolated across the step ("Smooth" crossfades two reads so movement never bends
// the pitch, "Doppler" slides the delay). Switching between headphones and speakers or
// between smooth and Doppler movement glides over about 20 ms, mix and trim over 10 ms.
//
// Threads: Prepare allocates the lines (message thread); Process, Reset, SetParameter
// and GetParameter never allocate.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class Spatial3DEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "spatial_3d";
    static constexpr const char* kUuid = "a3196960-a89b-4388-829e-cbf8d8dd91c3";
    static constexpr int kStep = 64;

    Spatial3DEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets();
    static std::vector<std::string> PathOptions();
    static std::vector<std::string> OutputOptions();
    static std::vector<std::string> MotionOptions();
    static std::vector<std::string> DirectionOptions();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids, "bpm", "effectiveRate" and the read-backs "currentAzimuth" ([-180, 180)),
    // "currentElevation", "currentDistance", "currentItdUs", "currentIldDb"; 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the motion path takes its phase (and the glide
    // behind it its place) from the position at a start or a jump; otherwise it runs free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }
    // The latency of both paths once prepared; 0 before.
    int GetLatencySamples() const override { return prepared_ ? latency_ : 0; }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return false; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    double EffectiveRateHz() const noexcept;

private:
    enum Row : std::size_t {
        kAzimuth, kElevation, kDistance, kMotionMode, kMotionRate, kSyncMode, kSyncDivision, kMotionDepth,
        kMotionElevDepth, kMotionDistDepth, kMotionDirection, kMotionPhase, kMotionSmooth, kMotionSeed,
        kRoomAmount, kListenMode, kDelayMode, kMix, kOutputTrim, kRowCount
    };
    struct Line {
        std::vector<float> samples;
        std::size_t position = 0; // slot of the next write
        void Resize(std::size_t length) { samples.assign(std::max<std::size_t>(length, 1), 0.0f); position = 0; }
        void Clear() noexcept { std::fill(samples.begin(), samples.end(), 0.0f); position = 0; }
        void Write(float x) noexcept {
            samples[position] = x;
            position = position + 1 == samples.size() ? 0 : position + 1;
        }
        // The sample written `back` writes ago (1 = the newest).
        float Tap(std::size_t back) const noexcept {
            const std::size_t n = samples.size();
            back %= n;
            return samples[(position + n - back) % n];
        }
        // Linear read `delay` samples behind the newest sample (0 = the newest).
        float Read(double delay) const noexcept;
    };
    struct Geometry {
        double delayLeft = 0.0, delayRight = 0.0;
        float gainLeft = 1.0f, gainRight = 1.0f;
        float blendLeft = 0.0f, blendRight = 0.0f;
        float poleLeft = 0.0f, poleRight = 0.0f;
        double airAmount = 0.0, airPole = 0.0;
        float floorGain = 0.0f;
        float roomSend = 0.0f;
        double reflectionPole = 0.0;
    };
    void AdvanceMotion(int n) noexcept;
    // The path's move from the set position at these phases: azimuth and elevation
    // offsets (degrees) and the distance factor.
    void PathOffsets(const double* phases, double& da, double& de, double& k) const noexcept;
    void UpdateDrift() noexcept;
    // The motion, its smoothing and the step in progress as a run from position 0 leaves
    // them at `position` (the last 1.5 s of steps played again).
    void FollowTransport(std::int64_t position) noexcept;
    // speakers and doppler run from 0 (headphones, smooth) to 1 (speakers, Doppler) so a
    // switch between the two glides instead of jumping.
    Geometry ComputeGeometry(double speakers, double doppler, double roomAmount) noexcept;
    void UpdateReadBacks() noexcept;

    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    int latency_ = 0;
    std::size_t floorTap_ = 0;
    std::size_t roomTaps_[4] = {};
    Line main_, floor_, room_, dryLeft_, dryRight_;
    float shadow_[2] = {};
    float distanceState_ = 0.0f;
    float reflections_[2] = {};
    // The ear filters of this step and of the last one; coefficients move between them
    // sample by sample, since a jump would step the filters' states.
    BiquadCoefficients notch_, notchPrevious_;
    BiquadCoefficients shelf_, shelfPrevious_;
    BiquadState notchState_[2];
    BiquadState shelfState_[2];
    Geometry current_;
    // The geometry the step in progress moves to, and how many of its kStep samples have
    // been played (0: the next sample starts a new step).
    Geometry stepNext_;
    int stepDone_ = 0;
    // Motion.
    double phases_[7] = {};
    double driftOffsets_[4] = {};
    int seedInUse_ = -1;
    double azimuth_ = 0.0, elevation_ = 0.0, distance_ = 1.5;
    bool motionPrimed_ = false;
    TransportFollower transport_;
    double itdUs_ = 0.0, ildDb_ = 0.0;
    double readAzimuth_ = 0.0, readElevation_ = 0.0, readDistance_ = 1.5;
    // Glides of the mode switches (per step) and of mix and trim (per sample).
    double speakers_ = 0.0, doppler_ = 0.0;
    float mix_ = 1.0f, trim_ = 1.0f, outputGlide_ = 1.0f;
    // Position, room, mix and trim as the motion and output smoothing see them: they
    // reach each value set in a straight line over 10 ms, so a control moved once per
    // block (or in its table's steps) feeds the smoothing a slope, not a staircase.
    LinearGlide azimuthGlide_, elevationGlide_, distanceGlide_, roomGlide_, mixGlide_, trimGlide_;
    bool primed_ = false;
};

EffectTypeDescriptor MakeSpatial3DTypeDescriptor();
void RegisterSpatial3DEffect();

} // namespace tonewell
