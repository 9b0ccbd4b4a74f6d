/*
 * Turns metronome settings and page requests into a bar plan and a set of click sounds, and mixes
 * the clicks into the output. Message-thread methods normalise their input, write it back to the
 * settings, then swap a finished plan or sample set in under the engine lock; RenderClicks reads
 * them while its caller holds that lock. Tempo, volume, pan and the on/off flags cross threads as
 * atomics, and each beat travels back in one packed word that FlushBeatEvents unpacks. A count-in
 * uses the same renderer with its own plan, and its memory is freed later on the message thread.
 */
#include "controller/services/MetronomeEngine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "controller/ControllerHelpers.h"
#include "controller/IPluginHost.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;
using controller_detail::MetronomeBarPlan;
using controller_detail::MetronomeStep;

namespace controller_detail {

namespace {

// The number is ticks per beat, whatever note the beat is: "1/8" splits a quarter beat in two, and
// in 6/8 it splits each eighth in two.
constexpr std::pair<const char*, int> kSubdivisions[] = {{"1/4", 1},  {"1/8", 2},   {"1/8T", 3},
                                                         {"1/16", 4}, {"1/16T", 6}, {"1/32", 8}};

int ClampNumerator(int n) { return std::clamp(n, 1, 16); }
bool ValidDenominator(int d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

// M plays the accent's sound at a lower gain, so a group start differs from the bar's first beat
// in loudness alone. The last number indexes kLevelNames.
MetronomeStep StepOf(char letter) {
    switch (letter) {
    case 'H': return {0, 1.0f, false, 0};
    case 'M': return {0, 0.7f, false, 2};
    case 'L': return {1, 0.55f, false, 1};
    default: return {1, 0.0f, true, 3};
    }
}

} // namespace

// Reads group sizes such as "3+2+2" and accepts them only when they fill the bar exactly. Runs of
// separators are harmless, because `current` is -1 while no number is being read.
std::optional<std::vector<int>> ParseGrouping(const std::string& text, int numerator) {
    std::vector<int> groups;
    long current = -1;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            // The cap stops a long row of digits from overflowing. A capped value still fails the
            // sum test, as a bar has at most 16 beats.
            current = std::min<long>((current < 0 ? 0 : current) * 10 + (ch - '0'), 1000);
        } else if (ch == '+' || ch == ',' || ch == '-' || ch == ' ') {
            if (current >= 0) groups.push_back(static_cast<int>(current));
            current = -1;
        } else {
            return std::nullopt;
        }
    }
    if (current >= 0) groups.push_back(static_cast<int>(current));
    if (groups.empty()) return std::nullopt;
    int sum = 0;
    for (int g : groups) {
        if (g <= 0) return std::nullopt;
        sum += g;
    }
    if (sum != ClampNumerator(numerator)) return std::nullopt;
    return groups;
}

// Brings accepted spellings to one form, so that ApplyRequest can compare groupings as text: "3,
// 3-2" in a bar of 8 becomes "3+3+2". Text that does not fit the bar becomes empty, which means no
// grouping.
std::string NormalizeGrouping(const std::string& text, int numerator) {
    const std::optional<std::vector<int>> groups = ParseGrouping(text, numerator);
    if (!groups) return {};
    std::string out;
    for (int g : *groups) out += (out.empty() ? "" : "+") + std::to_string(g);
    return out;
}

std::string DefaultBeatPattern(int numerator, int denominator, const std::string& grouping) {
    const int n = ClampNumerator(numerator);
    std::vector<int> groups = ParseGrouping(grouping, n).value_or(std::vector<int>{});
    // Without a grouping, 6/8, 9/8 and 12/8 are felt in threes, so 6/8 gives "HLLMLL". 3/8 is a
    // single group and 7/8 does not divide, so both stay ungrouped.
    if (groups.empty() && denominator == 8 && n >= 4 && n % 3 == 0) groups.assign(static_cast<std::size_t>(n / 3), 3);
    std::string pattern = "H" + std::string(static_cast<std::size_t>(n - 1), 'L');
    int position = 0;
    // Marks the first beat of each group after the first; the end of the last group is the next
    // bar, hence the loop stops one short. For 8 beats in "3+3+2" the marks fall on 3 and 6,
    // giving "HLLMLLML".
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
        position += groups[i];
        if (position > 0 && position < n) pattern[static_cast<std::size_t>(position)] = 'M';
    }
    return pattern;
}

// Returns exactly one letter per beat, which keeps a bar plan from ever being empty. Unknown
// characters are dropped, and text with nothing usable gives the default pattern.
std::string NormalizeBeatPattern(const std::string& text, int numerator, int denominator, const std::string& grouping) {
    const int n = ClampNumerator(numerator);
    std::string kept;
    for (char ch : text) {
        // toupper is undefined for negative values, which plain char can hold for non-ASCII bytes.
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (up == 'H' || up == 'L' || up == 'M') kept += up;
        else if (up == 'S' || up == '-' || up == '.') kept += 'S';
    }
    if (kept.empty()) return DefaultBeatPattern(n, denominator, grouping);
    std::string out(static_cast<std::size_t>(n), 'L');
    // A short pattern repeats and a long one is cut: "hl." over five beats becomes "HLSHL".
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i) % kept.size()];
    return out;
}

std::string NormalizeSubdivision(const std::string& text) {
    for (const auto& [name, ticks] : kSubdivisions)
        if (text == name) return text;
    return "1/4";
}

std::shared_ptr<const MetronomeBarPlan> BuildBarPlan(int numerator, int denominator, const std::string& grouping,
                                                     const std::string& beatPattern, const std::string& subdivision) {
    auto plan = std::make_shared<MetronomeBarPlan>();
    plan->beatsPerBar = ClampNumerator(numerator);
    const int den = ValidDenominator(denominator) ? denominator : 4;
    // In quarter notes, the unit tempo is counted in: 0.5 for an eighth beat, 4 for a whole-note
    // beat.
    plan->beatLength = 4.0 / den;
    plan->ticksPerBeat = 1;
    for (const auto& [name, ticks] : kSubdivisions)
        if (subdivision == name) plan->ticksPerBeat = ticks;
    plan->subdivisionGain = 0.3f;
    for (char letter : NormalizeBeatPattern(beatPattern, plan->beatsPerBar, denominator, grouping))
        plan->steps.push_back(StepOf(letter));
    return plan;
}

} // namespace controller_detail

namespace {

constexpr double kMinBpm = 30.0;
constexpr double kMaxBpm = 300.0;
constexpr const char* kLevelNames[] = {"accent", "normal", "medium", "silent"};

std::optional<double> NumberSetting(const json& s, const char* key, const char* legacy = nullptr) {
    // The current key wins if it holds a number; otherwise the older name is tried.
    for (const char* k : {key, legacy}) {
        if (k == nullptr) continue;
        auto it = s.find(k);
        if (it == s.end()) continue;
        if (it->is_number()) return it->get<double>();
        if (k == key) continue; // of the wrong type: counts as missing
    }
    return std::nullopt;
}

// A number stored with a fraction, even 4.0, counts as missing. Clamping before the cast keeps a
// huge value from changing sign on its way to int.
std::optional<int> IntegerSetting(const json& s, const char* key) {
    auto it = s.find(key);
    if (it == s.end() || !it->is_number_integer()) return std::nullopt;
    const long long v = it->get<long long>();
    return static_cast<int>(std::clamp<long long>(v, -1'000'000, 1'000'000));
}


double FrequencyOf(int kind) { return kind == 0 ? 2700.0 : kind == 2 ? 2250.0 : 1800.0; }

} // namespace

// The library keeps a reference to the host, so the host must outlive this object. env_ has to be
// declared before library_, since members are initialised in declaration order.
MetronomeEngine::MetronomeEngine(Environment environment) : env_(std::move(environment)), library_(*env_.host) {}

bool MetronomeEngine::Standalone() const { return env_.host->IsStandalone(); }

// Read from both threads. A host that reports no usable tempo counts as 120.
double MetronomeEngine::EffectiveBpm() const {
    if (Standalone()) return std::clamp(bpm_.load(std::memory_order_relaxed), kMinBpm, kMaxBpm);
    const double host = env_.host->GetHostBpm();
    return std::isfinite(host) && host > 0.0 ? std::clamp(host, kMinBpm, kMaxBpm) : 120.0;
}

// At 120 BPM a 6/8 bar lasts 0.5 s × 0.5 × 6 = 1.5 s. Before a plan exists, four quarter notes are
// assumed.
double MetronomeEngine::BarDurationSeconds() const {
    const double beat = 60.0 / EffectiveBpm();
    if (plan_ && !plan_->steps.empty())
        return beat * std::max(plan_->beatLength, 0.125) * static_cast<double>(plan_->steps.size());
    return beat * 4.0 * (plan_ ? std::max(plan_->beatLength, 0.125) : 1.0);
}

// Takes the engine lock itself despite its name, so calling it with the lock held would deadlock.
// Swapping pointers keeps the locked stretch short and leaves the old plan in the parameter, to be
// destroyed after the unlock.
void MetronomeEngine::SwapInLocked(std::shared_ptr<const MetronomeBarPlan> plan) {
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        plan_.swap(plan);
    }
    // The plan that was playing goes here, on the message thread.
}

void MetronomeEngine::SwapInLocked(std::shared_ptr<const MetronomeClickLibrary::ClickSamples> samples, double rate) {
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        samples_.swap(samples);
        // StartCountIn compares this rate to decide whether the loaded samples can be reused; 0
        // marks that there are none.
        samplesRate_ = samples_ ? rate : 0.0;
    }
}

// The plan is built as an argument, before the lock is taken, so the audio thread does not wait
// for it.
void MetronomeEngine::RebuildPlan() {
    SwapInLocked(controller_detail::BuildBarPlan(timeSigNum_, timeSigDen_, grouping_, beatPattern_, subdivision_));
}

void MetronomeEngine::WriteLayoutKeys() {
    json& s = Settings();
    s["metronome.timeSigNum"] = timeSigNum_;
    s["metronome.timeSigDen"] = timeSigDen_;
    s["metronome.grouping"] = grouping_;
    s["metronome.subdivision"] = subdivision_;
    s["metronome.beatPattern"] = beatPattern_;
}

// Reads every setting with a default, clamps it and writes the result back under its current key,
// so older names and odd values are brought up to date on load. The order matters: the time
// signature limits the grouping, and both shape the beat pattern.
void MetronomeEngine::LoadSettings() {
    if (!Standalone()) return;
    json& s = Settings();
    if (!s.is_object()) s = json::object();
    bpm_.store(std::clamp(NumberSetting(s, "metronome.bpm", "metronomeBpm").value_or(120.0), kMinBpm, kMaxBpm));
    s["metronome.bpm"] = bpm_.load();
    // The on/off switch is not kept between runs: the metronome starts silent, and any stored
    // switch is removed.
    enabled_.store(false);
    s.erase("metronome.enabled");
    volumeDb_.store(std::clamp(NumberSetting(s, "metronome.volumeDb", "metronomeVolumeDb").value_or(-12.0), -60.0, 12.0));
    s["metronome.volumeDb"] = volumeDb_.load();
    pan_.store(std::clamp(NumberSetting(s, "metronome.pan", "metronomePan").value_or(0.0), -1.0, 1.0));
    s["metronome.pan"] = pan_.load();
    const auto isString = [&](const char* key) { return s.contains(key) && s[key].is_string(); };
    std::string type = isString("metronome.clickType") ? s["metronome.clickType"].get<std::string>()
                       : isString("metronomeClickType") ? s["metronomeClickType"].get<std::string>()
                                                          : std::string("kit1");
    if (type == "drum" || type == "click") type = "kit1";
    if (!type.empty()) clickType_ = type;
    s["metronome.clickType"] = clickType_;
    // Must come before the library is configured, or the old built-in entries would be added as
    // the user's kits. It can remove the key, so the key is looked up afterwards.
    MetronomeClickLibrary::NormalizeClickConfig(s);

    timeSigNum_ = std::clamp(IntegerSetting(s, "metronome.timeSigNum").value_or(4), 1, 16);
    const int den = IntegerSetting(s, "metronome.timeSigDen").value_or(4);
    timeSigDen_ = den == 1 || den == 2 || den == 4 || den == 8 || den == 16 ? den : 4;
    grouping_ = controller_detail::NormalizeGrouping(RequestTextIfString(s, "metronome.grouping"), timeSigNum_);
    subdivision_ = controller_detail::NormalizeSubdivision(RequestTextIfString(s, "metronome.subdivision"));
    beatPattern_ = controller_detail::NormalizeBeatPattern(RequestTextIfString(s, "metronome.beatPattern"), timeSigNum_,
                                                           timeSigDen_, grouping_);
    WriteLayoutKeys();
    RebuildPlan();
    auto config = s.find("metronome.clickConfig");
    library_.Configure(config != s.end() ? &*config : nullptr);
    // Comes last because it picks from the configured kits and loads files at the current rate.
    ApplyClickType(env_.host->GetSampleRate());
}

// Loads the samples of the chosen kit for a given rate, so it has to run again when either
// changes. Missing kits or a missing plan are made up first.
void MetronomeEngine::ApplyClickType(double sampleRate) {
    if (!Standalone()) return;
    json& s = Settings();
    if (library_.Kits().empty()) {
        auto config = s.find("metronome.clickConfig");
        library_.Configure(config != s.end() ? &*config : nullptr);
    }
    if (!plan_) RebuildPlan();
    // Without a rate nothing can be resampled; the current samples stay until a call with a valid
    // one.
    if (!(sampleRate > 0.0)) return;
    const MetronomeClickLibrary::Kit* kit = library_.FindKit(clickType_);
    // With null samples RenderClicks synthesises its clicks.
    if (kit == nullptr) {
        SwapInLocked(std::shared_ptr<const MetronomeClickLibrary::ClickSamples>(), 0.0);
        return;
    }
    // FindKit fell back to the first kit. Storing its id keeps the setting in step with what is
    // heard.
    if (kit->id != clickType_) {
        clickType_ = kit->id;
        s["metronome.clickType"] = clickType_;
    }
    // The files are read and resampled before SwapInLocked takes the lock.
    SwapInLocked(std::shared_ptr<const MetronomeClickLibrary::ClickSamples>(library_.LoadKitSamples(*kit, sampleRate)),
                 sampleRate);
}

void MetronomeEngine::ResetPlayback() { RequestRestart(); }

// Adds clicks to what the first two outputs already hold. The position in the bar, the time to the
// next tick and the rest of a ringing click live in members, so they carry over from block to
// block.
void MetronomeEngine::RenderClicks(float* const* outputs, int channels, int samples) noexcept {
    if (outputs == nullptr || channels < 2 || outputs[0] == nullptr || outputs[1] == nullptr || samples <= 0) return;
    // The count-in stands in for the metronome, switched on or not. Its plan, samples and
    // tempo change only under the lock this block holds.
    const bool countIn = countInActive_.load(std::memory_order_acquire);
    if ((!countIn && !enabled_.load(std::memory_order_relaxed)) || !Standalone()) return;
    const MetronomeBarPlan* plan = countIn ? countInPlan_.get() : plan_.get();
    if (plan == nullptr || plan->steps.empty()) return;
    const MetronomeClickLibrary::ClickSamples* kit =
        countIn && countInSamples_ != nullptr ? countInSamples_.get() : samples_.get();
    // Taken after the early returns, so a restart requested while the metronome is off waits for
    // the first block that plays.
    if (resetRequest_.exchange(false, std::memory_order_acq_rel)) {
        samplesToNextTick_ = 0.0;
        clickRemaining_ = 0;
        phase_ = 0.0;
        stepIndex_ = subTick_ = sampleReadIndex_ = 0;
        clickKind_ = 1;
        clickGain_ = 1.0f;
    }
    const double rate = env_.host->GetSampleRate();
    if (!(rate > 0.0)) return;
    // Read once per block. A new tempo sets the spacing after the next tick; the tick already
    // being counted down to does not move.
    const double tempo = countIn ? std::clamp(countInBpm_, kMinBpm, kMaxBpm) : EffectiveBpm();
    const int count = static_cast<int>(plan->steps.size());
    const int ticks = std::max(1, plan->ticksPerBeat);
    // At 120 BPM and 48 kHz in 4/4 a beat is 24000 samples, so with "1/8" a tick comes every
    // 12000.
    const double samplesPerTick = 60.0 / std::max(tempo, 1.0) * rate * std::max(plan->beatLength, 0.125) / ticks;
    // Synthesised clicks last 20 ms, or 960 samples at 48 kHz, and never less than one sample,
    // which keeps the envelope's division valid.
    const int clickLength = std::max(1, static_cast<int>(std::floor(rate * 0.02)));
    const double master = std::min(std::pow(10.0, std::clamp(volumeDb_.load(std::memory_order_relaxed), -60.0, 12.0) / 20.0),
                                   std::pow(10.0, 12.0 / 20.0));
    // Equal-power panning: -1 gives angle 0 and the left side alone, the centre gives both sides
    // about 0.707.
    const double theta = (std::clamp(pan_.load(std::memory_order_relaxed), -1.0, 1.0) + 1.0) * std::numbers::pi / 4.0;
    const float leftGain = static_cast<float>(std::cos(theta) * master);
    const float rightGain = static_cast<float>(std::sin(theta) * master);
    const bool useSamples = kit != nullptr && !kit->IsEmpty();
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    float* left = outputs[0];
    float* right = outputs[1];

    for (int n = 0; n < samples; ++n) {
        if (samplesToNextTick_ <= 0.0) {
            // A swapped-in plan can have fewer beats than the one stepIndex_ was counting through,
            // so the index is limited before use.
            const int i = std::min(stepIndex_, count - 1);
            const MetronomeStep& step = plan->steps[static_cast<std::size_t>(i)];
            bool sounds = true;
            // Ticks inside a beat use the subdivision sound at a fixed gain. They do not look at
            // the step, so they sound after a silent beat as well.
            if (subTick_ != 0) {
                clickKind_ = 2;
                clickGain_ = plan->subdivisionGain;
            } else {
                clickKind_ = step.sound;
                clickGain_ = step.gain;
                ++beatCounter_;
                // Packs the beat into one word so that the reader cannot see half of it: index in
                // bits 0 to 7, beats per bar in 8 to 15, level in 16 and 17, counter above. Index
                // 2 of 4 at level 1 with counter 5 is 2 + 1024 + 65536 + 1310720 = 1377282. As
                // there is at least one beat per bar, a stored word is never 0.
                beatWord_.store(static_cast<std::uint32_t>(i) | (static_cast<std::uint32_t>(count) & 0xFFu) << 8 |
                                    (static_cast<std::uint32_t>(step.level) & 3u) << 16 | beatCounter_ << 18,
                                std::memory_order_release);
                if (step.silent) {
                    // A silent beat also cuts off a click that is still ringing.
                    clickRemaining_ = 0;
                    sounds = false;
                }
            }
            // There is one voice: a new click replaces the previous one even if its sample has not
            // finished.
            if (sounds) {
                if (useSamples) {
                    const MetronomeClickLibrary::ClickSamples::Sound* sound = kit->ForKind(clickKind_);
                    clickRemaining_ = sound != nullptr ? static_cast<int>(sound->front().size()) : 0;
                    sampleReadIndex_ = 0;
                } else {
                    clickRemaining_ = clickLength;
                    phase_ = 0.0;
                    phaseIncrement_ = kTwoPi * FrequencyOf(clickKind_) / rate;
                }
            }
            // Uses >= because a new plan may have fewer ticks per beat than subTick_ has already
            // counted.
            if (++subTick_ >= ticks) {
                subTick_ = 0;
                stepIndex_ = (i + 1) % count;
            }
            // Adding instead of assigning carries the fraction over, so the beat does not drift.
            // At 130 BPM and 44.1 kHz a beat is 20353.85 samples: the second beat falls on sample
            // 20354, and the -0.15 left over shortens the next wait.
            samplesToNextTick_ += samplesPerTick;
        }
        float l = 0.0f, r = 0.0f;
        if (clickRemaining_ > 0) {
            if (useSamples) {
                const MetronomeClickLibrary::ClickSamples::Sound* sound = kit->ForKind(clickKind_);
                // The kit can be replaced between blocks while a click rings, so the position is
                // checked against the sound at hand and not against clickRemaining_.
                if (sound != nullptr && sampleReadIndex_ >= 0 &&
                    static_cast<std::size_t>(sampleReadIndex_) < sound->front().size()) {
                    const auto index = static_cast<std::size_t>(sampleReadIndex_);
                    l = (*sound)[0][index];
                    // A mono sample plays on both sides.
                    r = sound->size() >= 2 ? (*sound)[1][index] : l;
                }
                ++sampleReadIndex_;
            } else {
                // Falls in a straight line from 1 to almost 0 over the click, which avoids a step
                // at its end.
                const float envelope = static_cast<float>(clickRemaining_) / static_cast<float>(clickLength);
                l = r = static_cast<float>(std::sin(phase_)) * envelope;
                phase_ += phaseIncrement_;
                if (phase_ >= kTwoPi) phase_ -= kTwoPi;
            }
            --clickRemaining_;
            l *= clickGain_;
            r *= clickGain_;
        }
        left[n] += l * leftGain;
        right[n] += r * rightGain;
        samplesToNextTick_ -= 1.0;
    }
}

// Called again and again from the message thread. It frees an ended count-in even when nothing may
// be sent.
void MetronomeEngine::FlushBeatEvents(bool sendAllowed) {
    ReleaseEndedCountIn();
    if (!sendAllowed || !env_.sendToUi) return;
    const std::uint32_t word = beatWord_.load(std::memory_order_acquire);
    // 0 is the state before the first beat.
    if (word == 0) return;
    const std::uint32_t counter = word >> 18;
    // The counter tells a new beat from one already sent, even in a one-beat bar where the rest of
    // the word stays the same. If several beats pass between two calls, the page hears of the
    // latest.
    if (counter == lastSentCounter_) return;
    lastSentCounter_ = counter;
    env_.sendToUi(json{{"type", "metronomeBeat"},
                       {"beatIndex", word & 0xFFu},
                       {"beatsPerBar", (word >> 8) & 0xFFu},
                       {"level", kLevelNames[(word >> 16) & 3u]}}
                      .dump());
}

// Applies whichever fields the request holds and ignores those that are missing or of the wrong
// type. `changed` reports a new state and `save` asks for the settings to be stored; the on/off
// switch sets the first alone, as it is not kept.
MetronomeEngine::RequestOutcome MetronomeEngine::ApplyRequest(const json& m) {
    RequestOutcome out;
    if (!Standalone() || !m.is_object()) return out;
    json& s = Settings();
    bool restart = false;
    const auto number = [&](const char* key) -> std::optional<double> {
        auto it = m.find(key);
        return it != m.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    };
    if (const auto v = number("bpm"); v && std::isfinite(*v)) {
        bpm_.store(std::clamp(*v, kMinBpm, kMaxBpm));
        s["metronome.bpm"] = bpm_.load();
        out.changed = out.save = true;
    }
    if (auto it = m.find("enabled"); it != m.end() && it->is_boolean()) {
        const bool on = it->get<bool>();
        // Switching on starts at the first beat. A repeated "enabled": true does not throw a
        // running bar back.
        if (on && !enabled_.load()) restart = true;
        enabled_.store(on);
        s.erase("metronome.enabled");
        out.changed = true;
    }
    if (const auto v = number("volumeDb"); v && std::isfinite(*v)) {
        volumeDb_.store(std::clamp(*v, -60.0, 12.0));
        s["metronome.volumeDb"] = volumeDb_.load();
        out.changed = out.save = true;
    }
    if (const auto v = number("pan"); v && std::isfinite(*v)) {
        pan_.store(std::clamp(*v, -1.0, 1.0));
        s["metronome.pan"] = pan_.load();
        out.changed = out.save = true;
    }
    // Handled before "clickType", so one request can bring a new kit and select it.
    if (auto it = m.find("clickConfig"); it != m.end() && it->is_array()) {
        s["metronome.clickConfig"] = *it;
        library_.Configure(&*it);
        ApplyClickType(env_.host->GetSampleRate());
        out.changed = out.save = true;
    }
    if (auto it = m.find("clickType"); it != m.end() && it->is_string() && !it->get<std::string>().empty()) {
        clickType_ = it->get<std::string>();
        s["metronome.clickType"] = clickType_;
        ApplyClickType(env_.host->GetSampleRate());
        out.changed = out.save = true;
    }

    const auto integer = [&](const char* key) -> std::optional<long long> {
        auto it = m.find(key);
        return it != m.end() && it->is_number_integer() ? std::optional<long long>(it->get<long long>()) : std::nullopt;
    };
    // The metre is gathered in local variables first, then compared with the current one, because
    // a changed metre treats the beat pattern differently.
    int numerator = timeSigNum_;
    if (const auto v = integer("timeSigNum")) numerator = static_cast<int>(std::clamp<long long>(*v, 1, 16));
    int denominator = timeSigDen_;
    if (const auto v = integer("timeSigDen")) denominator = *v == 1 || *v == 2 || *v == 4 || *v == 8 || *v == 16 ? static_cast<int>(*v) : 4;
    std::string grouping = grouping_;
    if (auto it = m.find("grouping"); it != m.end() && it->is_string()) grouping = it->get<std::string>();
    // A grouping that was kept is checked against the new numerator: going from 7 beats in "3+2+2"
    // to 4 clears it.
    grouping = controller_detail::NormalizeGrouping(grouping, numerator);
    const auto patternIt = m.find("beatPattern");
    const bool patternGiven = patternIt != m.end() && patternIt->is_string();
    bool layoutChanged = false;
    bool metreChanged = false;
    // In an unchanged metre a pattern is replaced only when one is given.
    if (numerator == timeSigNum_ && denominator == timeSigDen_ && grouping == grouping_) {
        if (patternGiven) {
            beatPattern_ = controller_detail::NormalizeBeatPattern(patternIt->get<std::string>(), numerator, denominator, grouping);
            layoutChanged = true;
        }
    } else {
        timeSigNum_ = numerator;
        timeSigDen_ = denominator;
        grouping_ = grouping;
        // The old pattern belonged to another bar, so a new metre without a pattern gets the
        // default one.
        beatPattern_ = patternGiven ? controller_detail::NormalizeBeatPattern(patternIt->get<std::string>(), numerator,
                                                                              denominator, grouping)
                                    : controller_detail::DefaultBeatPattern(numerator, denominator, grouping);
        layoutChanged = metreChanged = true;
    }
    if (auto it = m.find("subdivision"); it != m.end() && it->is_string()) {
        const std::string sub = controller_detail::NormalizeSubdivision(it->get<std::string>());
        if (sub != subdivision_) {
            subdivision_ = sub;
            layoutChanged = true;
        }
    }
    // One rebuild covers metre, pattern and subdivision together, so the audio thread never gets a
    // half-applied layout.
    if (layoutChanged) {
        RebuildPlan();
        WriteLayoutKeys();
        out.changed = out.save = true;
        // A running count-in keeps its bar; the new metre starts when it ends.
        if (metreChanged && !CountInActive()) restart = true;
    }
    // Requested after the new plan is in place, so the restarted bar plays that plan.
    if (restart) RequestRestart();
    return out;
}

// ---------------------------------------------------------------------------------------
// Count-in

void MetronomeEngine::StartCountIn(const CountInRequest& request, bool enable, bool tiedToPreview) {
    // Takes no lock, although it replaces the plan and samples that RenderClicks reads, so the
    // caller must hold the engine lock. The methods that do lock, such as SwapInLocked, must not
    // be called from here.
    if (!Standalone()) return;
    previewSeenPlaying_ = false;
    if (!enable) {
        EndCountInLocked();
        countInPlan_.reset();
        countInSamples_.reset();
        return;
    }
    countInTiedToPreview_.store(tiedToPreview, std::memory_order_release);
    // A request without a tempo counts in at the current one.
    countInBpm_ = std::clamp(request.bpm > 0.0 ? request.bpm : EffectiveBpm(), kMinBpm, kMaxBpm);
    // One tick per beat and no grouping; if the request's pattern has no usable letter, the
    // default for its metre applies.
    countInPlan_ = controller_detail::BuildBarPlan(request.timeSigNum, request.timeSigDen, "", request.beatPattern, "1/4");
    std::shared_ptr<const MetronomeClickLibrary::ClickSamples> samples;
    const double rate = env_.host->GetSampleRate();
    const MetronomeClickLibrary::Kit* kit = library_.FindKit(request.kitId.empty() ? clickType_ : request.kitId);
    if (kit != nullptr && rate > 0.0) {
        // The metronome's own kit at this rate is already loaded: no files read under the lock.
        if (kit->id == clickType_ && samples_ != nullptr && samplesRate_ == rate) samples = samples_;
        else samples = library_.LoadKitSamples(*kit, rate);
    }
    // None: the metronome's current samples (or its synthesised clicks) play.
    countInSamples_ = std::move(samples);
    // Raised once the plan, tempo and samples are ready, since RenderClicks switches to them on
    // this flag.
    countInActive_.store(true, std::memory_order_release);
    RequestRestart();
}

// Replaces the count-in's plan and samples without locking, so it too needs the engine lock held.
// With `onlyIfTied` a count-in that does not belong to the preview goes on.
void MetronomeEngine::CancelCountIn(bool onlyIfTied) {
    if (onlyIfTied && !CountInTiedToPreview()) return;
    EndCountInLocked();
    countInPlan_.reset();
    countInSamples_.reset();
}

// Ends a tied count-in when the preview stops. "Not playing" is ignored until the preview has been
// seen playing, since the count-in may begin before it does.
void MetronomeEngine::ObservePreviewPlaying(bool playing) noexcept {
    if (!CountInActive() || !CountInTiedToPreview()) return;
    if (playing) {
        previewSeenPlaying_ = true;
    } else if (previewSeenPlaying_) {
        previewSeenPlaying_ = false;
        EndCountInLocked();
    }
}

// Clears flags and leaves the plan and samples alone: freeing memory is no work for the audio
// thread, so ReleaseEndedCountIn does it later.
void MetronomeEngine::EndCountInFromAudioThread() noexcept {
    previewSeenPlaying_ = false;
    EndCountInLocked();
}

void MetronomeEngine::EndCountInLocked() noexcept {
    countInActive_.store(false, std::memory_order_release);
    countInTiedToPreview_.store(false, std::memory_order_release);
    // Lets the metronome, if it is on, begin its own bar at the first beat instead of at the
    // count-in's position.
    RequestRestart();
}

void MetronomeEngine::ReleaseEndedCountIn() {
    // Only this thread replaces the count-in's plan and samples: looking needs no lock.
    if (CountInActive() || (countInPlan_ == nullptr && countInSamples_ == nullptr)) return;
    // Declared outside the locked block, so the last references are dropped after the unlock.
    std::shared_ptr<const MetronomeBarPlan> plan;
    std::shared_ptr<const MetronomeClickLibrary::ClickSamples> samples;
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        if (CountInActive()) return;
        plan.swap(countInPlan_);
        samples.swap(countInSamples_);
    }
}

namespace {

constexpr std::size_t kMaxKitIdBytes = 64;
constexpr std::size_t kMaxKitLabelBytes = 64;

// Null doubles as the test for an unknown sound name in CheckKitFileRequest.
const char* KitPathKey(const std::string& sound) {
    if (sound == "low") return "lowPath";
    if (sound == "high") return "highPath";
    if (sound == "sub") return "subPath";
    return nullptr;
}

bool IsKitIdText(const std::string& id) {
    return !id.empty() && id.size() <= kMaxKitIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

// Returns a pointer into `config`, which adding to or replacing the array makes invalid.
json* OwnKitEntry(json& config, const std::string& kitId) {
    if (!config.is_array()) return nullptr;
    for (json& entry : config)
        if (entry.is_object() && RequestTextIfString(entry, "id") == kitId) return &entry;
    return nullptr;
}

} // namespace

// Gives the reason for a refusal, or an empty text when the request may go ahead. It does not
// touch the file.
std::string MetronomeEngine::CheckKitFileRequest(const std::string& kitId, const std::string& label,
                                                 const std::string& sound) const {
    if (!Standalone()) return "Metronome kits are kept by the standalone program";
    if (!IsKitIdText(kitId)) return "A metronome kit needs an id of letters, digits, '-', '_' or '.'";
    if (KitPathKey(sound) == nullptr) return "A metronome kit sound is \"low\", \"high\" or \"sub\"";
    if (label.size() > kMaxKitLabelBytes) return "A metronome kit name takes at most 64 bytes";
    return {};
}

// Puts one sound file into a kit of the user's and selects that kit. The file is decoded before
// any setting changes, so a refused sample leaves everything as it was.
std::string MetronomeEngine::SetKitFile(const std::string& kitId, const std::string& label, const std::string& sound,
                                        const std::filesystem::path& file, RequestOutcome& outcome) {
    if (std::string why = CheckKitFileRequest(kitId, label, sound); !why.empty()) return why;
    const char* key = KitPathKey(sound);
    std::string problem;
    const std::optional<DecodedAudio> audio = MetronomeClickLibrary::ReadSample(file, problem);
    if (!audio) return "The metronome cannot play this sample (" + problem + ")";
    json& s = Settings();
    // Edited as a copy and moved back once complete.
    json config = s.contains("metronome.clickConfig") && s["metronome.clickConfig"].is_array()
                      ? s["metronome.clickConfig"] : json::array();
    json* entry = OwnKitEntry(config, kitId);
    if (entry == nullptr) {
        // A shipped kit of that id keeps its other sounds in the user's copy.
        json made = {{"id", kitId}};
        for (const MetronomeClickLibrary::Kit& k : library_.Kits()) {
            if (k.id != kitId) continue;
            made["label"] = k.label;
            if (!k.lowPath.empty()) made["lowPath"] = PathToGenericUtf8(k.lowPath);
            if (!k.highPath.empty()) made["highPath"] = PathToGenericUtf8(k.highPath);
            if (!k.subPath.empty()) made["subPath"] = PathToGenericUtf8(k.subPath);
        }
        config.push_back(std::move(made));
        // Taken after the push, which may move the array's elements.
        entry = &config.back();
    }
    // An empty name keeps the stored one; a new kit without a name is listed under its id.
    if (!label.empty()) (*entry)["label"] = label;
    (*entry)[key] = PathToGenericUtf8(std::filesystem::absolute(file));
    s["metronome.clickConfig"] = std::move(config);
    // The user's entry replaces a shipped kit of the same id in the list.
    library_.Configure(&s["metronome.clickConfig"]);
    clickType_ = kitId;
    s["metronome.clickType"] = clickType_;
    // A kit that so far has just a subdivision sound is not listed, so this call falls back to the
    // first kit and stores that id instead.
    ApplyClickType(env_.host->GetSampleRate());
    outcome.changed = outcome.save = true;
    return {};
}

// Removes the user's entries with that id. Kits that only ship with the program are refused, and a
// shipped kit that the user's copy had replaced returns when the list is rebuilt.
std::string MetronomeEngine::RemoveKit(const std::string& kitId, RequestOutcome& outcome) {
    if (!Standalone()) return "Metronome kits are kept by the standalone program";
    json& s = Settings();
    auto it = s.find("metronome.clickConfig");
    if (it == s.end() || OwnKitEntry(*it, kitId) == nullptr) return "No metronome kit of your own has that id";
    json kept = json::array();
    for (const json& entry : *it)
        if (!(entry.is_object() && RequestTextIfString(entry, "id") == kitId)) kept.push_back(entry);
    if (kept.empty()) s.erase(it);
    else *it = std::move(kept);
    // Looked up again, because erasing the key made `it` invalid.
    auto config = s.find("metronome.clickConfig");
    library_.Configure(config != s.end() ? &*config : nullptr);
    // If the removed kit was the selected one, this moves the selection to the first kit left.
    ApplyClickType(env_.host->GetSampleRate());
    outcome.changed = outcome.save = true;
    return {};
}

void MetronomeEngine::StateJson(json& o) const {
    o["enabled"] = Enabled();
    o["volumeDb"] = volumeDb_.load();
    o["pan"] = pan_.load();
    o["clickType"] = clickType_;
    o["beatPattern"] = beatPattern_;
    o["timeSigNum"] = timeSigNum_;
    o["timeSigDen"] = timeSigDen_;
    o["grouping"] = grouping_;
    o["subdivision"] = subdivision_;
    json kits = json::array();
    for (const MetronomeClickLibrary::Kit& k : library_.Kits()) kits.push_back({{"id", k.id}, {"label", k.label}});
    // The merged list the user can choose from, unlike "customKits" below, which comes from the
    // settings and also shows kits whose files are missing.
    o["clickTypes"] = std::move(kits);
    // The user's own kits with the file name of each sound, for the page's kit editor.
    json own = json::array();
    const json& s = env_.settings();
    if (auto config = s.find("metronome.clickConfig"); config != s.end() && config->is_array()) {
        for (const json& entry : *config) {
            if (!entry.is_object() || RequestTextIfString(entry, "id").empty()) continue;
            json kit = {{"id", RequestTextIfString(entry, "id")}};
            kit["label"] = RequestTextIfString(entry, "label").empty() ? kit["id"] : json(RequestTextIfString(entry, "label"));
            for (const char* sound : {"low", "high", "sub"}) {
                const std::string path = RequestTextIfString(entry, KitPathKey(sound));
                // The page gets the bare file name, not the folder; a sound without a path has no
                // key at all.
                if (!path.empty()) kit[sound] = PathToGenericUtf8(std::filesystem::u8path(path).filename());
            }
            own.push_back(std::move(kit));
        }
    }
    o["customKits"] = std::move(own);
    json subs = json::array();
    for (const auto& [name, ticks] : controller_detail::kSubdivisions) subs.push_back({{"id", name}, {"ticksPerBeat", ticks}});
    o["subdivisions"] = std::move(subs);
}

} // namespace tonewell
