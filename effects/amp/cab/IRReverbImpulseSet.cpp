// Convolution reverb: the impulse set from a file, its rate-matched copy, the convolver
// build and the deferred rebuild after a quality change.

#include <algorithm>
#include <cmath>
#include <system_error>

#include "effects/amp/cab/IRReverbEffect.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "effects/amp/cab/ImpulseResponseResampler.h"
#include "platform/Log.h"

namespace tonewell {
namespace {

// Reads an impulse-response file into a four-channel set, matches it to the engine's rate and
// turns it into convolvers. LoadResource runs that chain for a new file, and Prepare enters it at
// BuildConvolvers. After a quality change the same BuildConvolverSet runs inside a job:
// CreateDeferredRebuild captures the inputs, Run builds from them without touching the effect, and
// CommitDeferredRebuild swaps the result in. impulseGeneration_ guards that path, as a job with an
// outdated number is dropped. Length, fade and gain are worked out on copies at each build, so the
// loaded samples stay as read.
double SumOfSquares(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return sum;
}

} // namespace

std::uint64_t IRReverbEffect::ImpulseSet::TargetLength(bool trueStereo, std::int32_t quality, double sampleRate) const {
    // Every path must have a sample at each position used, so the shortest one sets the limit; the
    // cross channels count only when they are in play.
    std::uint64_t base = std::min(channels[0].size(), channels[3].size());
    if (trueStereo) base = std::min<std::uint64_t>({base, channels[1].size(), channels[2].size()});
    if (base == 0) return 0;
    double seconds = 0.0;
    switch (quality) {
    case 0: seconds = 1.5; break;
    case 1: seconds = 3.0; break;
    case 2: seconds = 6.0; break;
    default: return base;
    }
    const double capSamples = seconds * sampleRate;
    // A rate that gives no usable cap yields 0, which the next line treats as "no cap".
    const std::uint64_t cap = capSamples > 0.0 && std::isfinite(capSamples) ? static_cast<std::uint64_t>(capSamples) : 0;
    // A set that fits under the cap is used whole, without the energy scan: 2 s at quality 1 stays
    // 2 s.
    if (cap == 0 || cap >= base) return base;
    std::uint64_t n = std::min(channels[0].size(), channels[3].size());
    const auto energyAt = [&](std::uint64_t i) {
        double e = static_cast<double>(channels[0][i]) * channels[0][i] + static_cast<double>(channels[3][i]) * channels[3][i];
        if (trueStereo)
            e += static_cast<double>(channels[1][i]) * channels[1][i] + static_cast<double>(channels[2][i]) * channels[2][i];
        return e;
    };
    double total = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) total += energyAt(i);
    // For a near-silent set the threshold would mean nothing, so the cap alone decides.
    if (total >= 1e-10) {
        const double threshold = total * static_cast<double>(0.999f);
        double running = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            running += energyAt(i);
            if (running >= threshold) {
                // The extra 256 samples leave some tail past the threshold. For a 4 s set at 48
                // kHz and quality 0 the cap is 72000; if the threshold is met at index 50000, n
                // becomes 50256 and wins.
                n = std::min(n, i + 256);
                break;
            }
        }
    }
    return std::min({base, cap, n});
}

std::vector<float> TruncateWithFadeOut(const std::vector<float>& samples, std::uint64_t length, std::uint64_t fadeLength) {
    if (samples.empty() || length == 0) return {};
    const std::uint64_t k = std::min<std::uint64_t>(samples.size(), length);
    std::vector<float> out(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k));
    const std::uint64_t f = std::min(k, fadeLength);
    // A fade of one sample would divide by f - 1 = 0, so a single sample is left as it is.
    if (f > 1) {
        // The factor falls in a straight line from exactly 1 to exactly 0: for f = 5 it is 1,
        // 0.75, 0.5, 0.25, 0. The cut therefore ends without a step, which would be heard as a
        // click.
        for (std::uint64_t j = 0; j < f; ++j)
            out[k - f + j] *= static_cast<float>(static_cast<double>(f - 1 - j) / static_cast<double>(f - 1));
    }
    return out;
}

float ReverbNormalizationGain(double sampleRate, const std::vector<float>& ch0, const std::vector<float>& ch3,
                              const std::vector<float>* ch1, const std::vector<float>* ch2) {
    double e = SumOfSquares(ch0) + SumOfSquares(ch3);
    if (ch1 != nullptr) e += SumOfSquares(*ch1);
    if (ch2 != nullptr) e += SumOfSquares(*ch2);
    // Written as a negated comparison so that a NaN energy also yields 1 instead of spreading into
    // every sample.
    if (!(0.5 * e > 1e-12)) return 1.0f;
    // Halving gives the mean over the two output sides, for two or four channels alike. With an
    // energy of 4 in each direct channel and no cross channels the gain is 1 / √4 = 0.5 at 48 kHz,
    // and about 0.354 at 96 kHz.
    return static_cast<float>((sampleRate > 0.0 ? std::sqrt(48000.0 / sampleRate) : 1.0) / std::sqrt(0.5 * e));
}

bool IRReverbEffect::BuildConvolverSet(const ConvolverOptions& options, const ImpulseSet& set, bool trueStereo,
                                       ConvolverBlock& block) {
    const std::uint64_t n = set.TargetLength(trueStereo, options.quality, options.sampleRate);
    if (n == 0) return false;
    std::vector<float> a = TruncateWithFadeOut(set.channels[0], n, kFadeLength);
    std::vector<float> d = TruncateWithFadeOut(set.channels[3], n, kFadeLength);
    std::vector<float> b, c;
    if (trueStereo) {
        b = TruncateWithFadeOut(set.channels[1], n, kFadeLength);
        c = TruncateWithFadeOut(set.channels[2], n, kFadeLength);
    }
    // Measured after the cut and fade, so the gain fits what is really convolved. One gain serves
    // all paths, which keeps the balance between left, right and cross.
    const float g = ReverbNormalizationGain(options.sampleRate, a, d, trueStereo ? &b : nullptr, trueStereo ? &c : nullptr);
    for (std::vector<float>* list : {&a, &b, &c, &d})
        for (float& s : *list) s *= g;
    // Built aside and installed whole, so a refusal never leaves a half-new set.
    ConvolverBlock built;
    if (!built[kLeftToLeft].SetImpulse(a) || !built[kRightToRight].SetImpulse(d)) return false;
    if (trueStereo && (!built[kRightToLeft].SetImpulse(b) || !built[kLeftToRight].SetImpulse(c))) return false;
    block[kLeftToLeft] = std::move(built[kLeftToLeft]);
    block[kRightToRight] = std::move(built[kRightToRight]);
    // For a set that is not true stereo the cross entries of block stay as they were; ProcessChunk
    // runs them only while trueStereo_ is set.
    if (trueStereo) {
        block[kRightToLeft] = std::move(built[kRightToLeft]);
        block[kLeftToRight] = std::move(built[kLeftToRight]);
    }
    return true;
}

bool IRReverbEffect::LoadImpulseSet(const std::filesystem::path& path, std::string& why) {
    ImpulseResponseData data;
    if (!ReadImpulseResponseFile(path, data, &why)) {
        NoteFailure("", "Failed to parse audio data from: ", path);
        return false;
    }
    if (data.channels == 0) {
        NoteFailure("ERROR", "IR file has no audio channels: ", path);
        return false;
    }
    auto set = std::make_shared<ImpulseSet>();
    const std::size_t channels = data.channels;
    // The samples are interleaved, and the division drops an incomplete last frame.
    const std::size_t frames = data.samples.size() / channels;
    bool trueStereo = false;
    // Channels beyond the fourth are ignored. File order is left-to-left, right-to-left,
    // left-to-right, right-to-right, the same as ImpulseSet, so no reordering is needed.
    if (channels >= 4) {
        for (int c = 0; c < 4; ++c) {
            set->channels[c].resize(frames);
            for (std::size_t f = 0; f < frames; ++f) set->channels[c][f] = data.samples[f * channels + c];
        }
        trueStereo = std::all_of(std::begin(set->channels), std::end(set->channels),
                                 [](const std::vector<float>& ch) { return !ch.empty(); });
        if (!trueStereo) LogLine("[IRReverbEffect] WARNING: 4-channel IR file has empty channels: " + path.string());
    } else if (channels >= 2) {
        // Left and right go to slots 0 and 3, the direct paths. A three-channel file also lands
        // here and loses its third channel.
        set->channels[0].resize(frames);
        set->channels[3].resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            set->channels[0][f] = data.samples[f * channels];
            set->channels[3][f] = data.samples[f * channels + 1];
        }
    } else {
        // A mono file feeds both direct paths. The copy must come first, since the move empties
        // data.samples.
        set->channels[0] = data.samples;
        set->channels[3] = std::move(data.samples);
    }
    if (set->channels[0].empty() || set->channels[3].empty()) {
        // The reverb keeps the set and convolvers it had.
        NoteFailure("ERROR", "IR file missing required stereo channels: ", path);
        return false;
    }
    // Members of the loaded set change only from here on, after all checks, so a rejected file
    // leaves the earlier one in place.
    fileRate_ = data.sampleRate;
    channelCount_ = data.channels;
    trueStereo_ = trueStereo;
    // PrepareImpulseSet compares rates, not contents: a second file at the same rate would
    // otherwise be taken for the one already converted.
    preparedSet_.reset(); // it no longer matches
    loadedSet_ = std::move(set);
    return true;
}

bool IRReverbEffect::PrepareImpulseSet() {
    if (!loadedSet_) return false;
    if (preparedSet_ && preparedForRate_ == sampleRate && preparedFromRate_ == fileRate_) return true;
    // Rates within 1 Hz count as equal and share the loaded set without a copy; 44100 against
    // 48000 is converted.
    if (std::fabs(fileRate_ - sampleRate) > 1.0) {
        // The conversion works on a new set because the old prepared one may still be held by a
        // rebuild job.
        auto set = std::make_shared<ImpulseSet>();
        for (int c : {0, 3, 1, 2}) {
            if ((c == 1 || c == 2) && !trueStereo_) continue;
            set->channels[c] = loadedSet_->channels[c];
            if (!ResampleImpulseResponse(set->channels[c], fileRate_, sampleRate)) {
                LogLine("[IRReverbEffect] ERROR: IR rate " + std::to_string(fileRate_) + " Hz cannot be converted to " +
                        std::to_string(sampleRate) + " Hz: " + path_.string());
                preparedSet_.reset();
                return false;
            }
        }
        preparedSet_ = std::move(set);
    } else {
        preparedSet_ = loadedSet_;
    }
    preparedForRate_ = sampleRate;
    preparedFromRate_ = fileRate_;
    return true;
}

bool IRReverbEffect::BuildConvolvers() {
    // Also refuses before Prepare has run, when there is no rate to build for.
    if (!loadedSet_ || loadedSet_->channels[0].empty() || loadedSet_->channels[3].empty() || !prepared_) return false;
    if (!PrepareImpulseSet()) return false;
    return BuildConvolverSet(ConvolverOptions{sampleRate, quality_}, *preparedSet_, trueStereo_, convolvers_);
}

bool IRReverbEffect::LoadResource(const std::filesystem::path& file) {
    std::error_code ec;
    // With the error code passed in, a failed lookup does not throw and is reported as a missing
    // file.
    if (!std::filesystem::exists(file, ec)) {
        NoteFailure("ERROR", "IR file not found: ", file);
        return false;
    }
    std::string why;
    if (!LoadImpulseSet(file, why)) {
        // This replaces the error kept by LoadImpulseSet, though both lines are logged; the
        // reader's reason, if any, is then appended.
        NoteFailure("ERROR", "Failed to load/parse IR WAV file: ", file);
        if (!why.empty()) lastError_ += " (" + why + ")";
        return false;
    }
    // Set before the build because PrepareImpulseSet names path_ when it logs a refused rate.
    path_ = file;
    // Drops any rebuild job still under way for the previous file.
    ++impulseGeneration_;
    if (const std::int32_t q = pendingQuality_.exchange(-1); q != -1) quality_ = q;
    // Unprepared, the file has been read and checked; Prepare builds the convolvers and
    // logs a refusal there.
    if (prepared_ && !BuildConvolvers()) {
        NoteFailure("ERROR", "Failed to initialize convolvers for: ", file);
        return false;
    }
    lastError_.clear();
    return true;
}

// ---- deferred rebuild ---------------------------------------------------------------

std::unique_ptr<DeferredRebuild> IRReverbEffect::CreateDeferredRebuild() {
    if (pendingQuality_.load() < 0 || !IsReady() || !loadedSet_ || loadedSet_->channels[0].empty() ||
        loadedSet_->channels[3].empty() || !prepared_)
        return nullptr;
    if (!PrepareImpulseSet()) return nullptr;
    auto job = std::make_unique<ConvolverRebuild>();
    job->generation = impulseGeneration_;
    // Read again because the atomic may have changed since the first test; if the request was
    // withdrawn meanwhile, the quality in force is used.
    const std::int32_t pending = pendingQuality_.load();
    job->options = ConvolverOptions{sampleRate, pending >= 0 ? pending : quality_};
    job->trueStereo = trueStereo_;
    // Sharing ownership keeps these samples alive for Run even if another file is loaded
    // meanwhile.
    job->set = preparedSet_;
    job->path = path_;
    return job;
}

void IRReverbEffect::ConvolverRebuild::Run() {
    convolvers = std::make_unique<ConvolverBlock>();
    if (!set || !BuildConvolverSet(options, *set, trueStereo, *convolvers)) {
        // An empty pointer is how CommitDeferredRebuild learns that the build failed.
        convolvers.reset();
        LogLine("[IRReverbEffect] ERROR: Failed to initialize convolvers for: " + path.string());
    }
}

void IRReverbEffect::CommitDeferredRebuild(DeferredRebuild* job) {
    auto* rebuild = dynamic_cast<ConvolverRebuild*>(job);
    if (rebuild == nullptr || rebuild->generation != impulseGeneration_) return;
    const std::int32_t pending = pendingQuality_.load();
    const std::int32_t wanted = pending >= 0 ? pending : quality_;
    // A job built for 2 is dropped if 0 has been asked for since, and also if the request was
    // withdrawn while 1 is in force.
    if (wanted != rebuild->options.quality) return;
    if (!rebuild->convolvers) {
        lastError_ = "Failed to initialize convolvers for: " + rebuild->path.string();
        return;
    }
    // The playing set fades out while the rebuilt one fades in; the set that was fading
    // before leaves with the job.
    previousReady_ = IsReady();
    previousTrueStereo_ = trueStereo_;
    // IsReady looks at convolvers_, so previousReady_ had to be taken before this loop replaces
    // them.
    for (int i = 0; i < kPathCount; ++i) {
        PartitionedConvolver oldest = std::move(previous_[i]);
        previous_[i] = std::move(convolvers_[i]);
        convolvers_[i] = std::move((*rebuild->convolvers)[i]);
        (*rebuild->convolvers)[i] = std::move(oldest);
    }
    // Stored before the pending value is cleared, so that GetParameter has the new quality to fall
    // back on.
    quality_ = rebuild->options.quality;
    std::int32_t expected = rebuild->options.quality;
    // Clears the request only if it is still the one just committed; a newer one stays pending.
    pendingQuality_.compare_exchange_strong(expected, -1);
    // The full count makes ProcessChunk start with the old set alone. With nothing playing before,
    // the new set sounds at once.
    crossfadeRemaining_ = previousReady_ ? crossfadeLength_ : 0;
}

} // namespace tonewell
