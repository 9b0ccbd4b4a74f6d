/*
 * Measures the pitch and level of incoming audio and reports them to a callback from a worker
 * thread. Process feeds a pitch tracker sample by sample, averages its valid readings over a
 * publish interval and leaves the averages in one result slot guarded by mutex_. WorkerLoop copies
 * that slot, turns the pitch into a note with MakeResult and calls the callback with the lock
 * released. The slot holds one result, so a newer one overwrites one not yet collected. A
 * generation number, raised by SetActive, marks results from before a switch as stale.
 */
#include "engine/mixer/TunerEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tonewell {

namespace {

// Both tables are indexed by semitones above C and must stay aligned, since MakeResult reads the
// same index from each.
constexpr std::array<const char*, 12> kSharpNames = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
constexpr std::array<const char*, 12> kFlatNames = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};

// Semitones above C0 of A4.
constexpr long kA4AboveC0 = 57;

} // namespace

TunerEngine::~TunerEngine() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so the worker cannot test its wait condition, miss the
            // notification and sleep through the join.
            stopRequested_ = true;
            resultReady_ = false;
        }
        resultAvailable_.notify_all();
        thread_.join();
    }
}

void TunerEngine::Prepare(double rate) {
    // A NaN or infinite rate would make the integer conversion of publishInterval_ below
    // undefined.
    if (!std::isfinite(rate) || rate <= 0.0)
        rate = 48000.0;
    sampleRate_ = rate;
    tracker_.SetLowestFrequency(kLowestPitchHz);
    tracker_.Prepare(rate);
    publishInterval_ = static_cast<std::uint64_t>(std::max(1.0, std::round(rate * kPublishSeconds)));
    lastAnalysisCount_ = 0;
    ClearAccumulators();
}

void TunerEngine::ClearAccumulators() noexcept {
    samplesSincePublish_ = 0;
    sumSquares_ = 0.0;
    pitchSum_ = 0.0;
    pitchCount_ = 0;
    latestEstimate_ = 0.0;
}

void TunerEngine::StartWorker() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = false;
        resultReady_ = false;
    }
    thread_ = std::thread([this] { WorkerLoop(); }); // std::system_error when it fails
}

void TunerEngine::SetActive(bool on) {
    if (on) {
        // Goes first because it can throw; the flag and the generation are then still unchanged.
        StartWorker();
        // Fresh state before the flag lets the audio thread feed again.
        tracker_.Reset();
        lastAnalysisCount_ = 0;
        ClearAccumulators();
    }
    // Makes the worker discard a result it has copied but not yet checked; clearing resultReady_
    // below drops one still waiting.
    const std::uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    active_.store(on, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    resultReady_ = false;
    resultGeneration_ = g;
    resultReferenceHz_ = referenceHz_.load(std::memory_order_relaxed);
}

// The worker copies callback_ for each result, so one it has already collected still goes to the
// previous callback.
void TunerEngine::SetCallback(Callback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(callback_, callback);
    }
    // The previous callback dies here, outside the lock.
}

bool TunerEngine::SetReferenceHz(double hz) noexcept {
    if (!std::isfinite(hz))
        return false;
    referenceHz_.store(std::clamp(hz, kMinReferenceHz, kMaxReferenceHz), std::memory_order_relaxed);
    return true;
}

void TunerEngine::Process(const float* samples, int n) noexcept {
    if (!samples || n <= 0 || !active_.load(std::memory_order_acquire))
        return;
    for (int i = 0; i < n; ++i) {
        float x = samples[i];
        // One NaN would spoil sumSquares_ for the whole interval; a zero keeps the sample count
        // intact.
        if (!std::isfinite(x))
            x = 0.0f;
        tracker_.PushSample(x); // does nothing before the tracker is prepared
        sumSquares_ += static_cast<double>(x) * x;

        const std::uint64_t analyses = tracker_.AnalysisCount();
        // Without this test the same reading would enter the mean again on every sample until the
        // next analysis.
        if (analyses != lastAnalysisCount_) {
            lastAnalysisCount_ = analyses;
            const double p = tracker_.LastPitch();
            if (tracker_.Valid() && p > 0.0) {
                // More than a semitone away from the running mean: a new note.
                if (pitchCount_ > 0 && std::fabs(12.0 * std::log2(p * pitchCount_ / pitchSum_)) > 1.0) {
                    // The ratio is p over the mean: after 110 and 110 Hz, 220 gives 2, or 12
                    // semitones, so the mean restarts at 220 instead of drifting to 147.
                    pitchSum_ = 0.0;
                    pitchCount_ = 0;
                }
                pitchCount_ += 1;
                pitchSum_ += p;
                latestEstimate_ = tracker_.CurrentEstimate();
            }
        }

        if (++samplesSincePublish_ >= publishInterval_) {
            const double mean = pitchCount_ > 0 ? pitchSum_ / pitchCount_ : 0.0;
            const double est = pitchCount_ > 0 ? latestEstimate_ : 0.0;
            const double level = std::sqrt(sumSquares_ / static_cast<double>(samplesSincePublish_));
            // Cleared before the lock is tried, so a dropped interval never leaks into the next.
            ClearAccumulators();
            if (mutex_.try_lock()) {
                resultPitch_ = mean;
                resultEstimate_ = est;
                resultLevel_ = level;
                resultReferenceHz_ = referenceHz_.load(std::memory_order_relaxed);
                resultGeneration_ = generation_.load(std::memory_order_acquire);
                resultReady_ = true;
                mutex_.unlock();
                resultAvailable_.notify_one();
            } else {
                // A busy lock drops this interval; the next one follows shortly.
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

void TunerEngine::WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        resultAvailable_.wait(lock, [this] { return stopRequested_ || resultReady_; });
        if (stopRequested_)
            return;
        const double pitch = resultPitch_;
        const double estimate = resultEstimate_;
        const double level = resultLevel_;
        const double reference = resultReferenceHz_;
        const std::uint64_t generation = resultGeneration_;
        resultReady_ = false;
        // Copied so the callback runs unlocked: it may call SetCallback itself, and a slow one
        // does not make Process drop intervals.
        Callback callback = callback_;
        lock.unlock();

        if (callback && generation == generation_.load(std::memory_order_acquire)) {
            Result result = MakeResult(pitch, reference);
            result.level = level;
            result.estimateHz = estimate;
            callback(result);
        }
        callback = nullptr; // destroyed outside the lock
        lock.lock();
    }
}

// An unusable pitch or reference returns the default Result; WorkerLoop still adds level and
// estimate, so intervals without pitch are reported too.
TunerEngine::Result TunerEngine::MakeResult(double f, double ref) {
    Result result;
    // Comparisons alone would let NaN through to the integer rounding below.
    if (!std::isfinite(f) || f < kLowestPitchHz || f > kHighestPitchHz)
        return result;
    if (!std::isfinite(ref) || ref <= 0.0)
        return result;
    result.frequencyHz = f;
    result.hasPitch = true;

    const double semis = 12.0 * std::log2(f / ref); // finite: both bounded above
    const long n = std::lround(semis);               // halves away from zero
    // Distance from the nearest note: 450 Hz against 440 is 0.389 semitones, so n is 0 and cents
    // about 38.9. The clamp absorbs rounding error at the half-way points.
    const double cents = 1200.0 * std::log2(f / (ref * std::exp2(static_cast<double>(n) / 12.0)));
    result.cents = std::clamp(cents, -50.0, 50.0);

    const long m = n + kA4AboveC0;
    long octave = m / 12;
    long k = m % 12;
    // Division truncates toward zero, so m = -1 gives octave 0 and k = -1, corrected to B of
    // octave -1.
    if (k < 0) {
        k += 12;
        octave -= 1;
    }
    result.octave = static_cast<int>(octave);
    const char* sharp = kSharpNames[static_cast<std::size_t>(k)];
    const char* flat = kFlatNames[static_cast<std::size_t>(k)];
    result.noteName = sharp;
    // Compares the text, not the pointers; m = 58 gives "A#/Bb", while naturals keep a single
    // name.
    if (std::string(sharp) != flat) {
        result.noteName += "/";
        result.noteName += flat;
    }
    // Falls linearly from 1 in tune through 0.5 at 25 cents to 0 at 50.
    result.accuracy = std::clamp(1.0 - 0.02 * std::fabs(result.cents), 0.0, 1.0);
    return result;
}

} // namespace tonewell
