#pragma once

// The parameter sweep table: every continuous parameter of an effect type, swept from its
// minimum to its maximum over 1 s through the page's road while a 1 kHz sine plays
// through a preset of one node of the type (48 kHz, 128-frame blocks, one
// "updateSignalPathNodeParam" before every block, each block under the allocation guard
// unless a hosted plug-in plays). A value that steps once per block or sub-block leaves
// lines on the block-rate grid (BlockGrid); one that glides leaves none above -90 dB
// relative to the tone beyond what the node shows without the steps. Off the grid, a
// value that glides blends what the node plays held, so a line there that no held take
// has is a fault too (a mix that restarts what it blends, a delay moved in block steps
// around its bent pitch) unless it is the node's own response to the move.
// A parameter with a logarithmic taper is swept as its control moves, evenly in log.
// The references are the value held at its middle and at both ends, and the same sweep
// in 64-frame blocks (see StrongestNewGridLine); off the grid also the value held where
// each window is centred (see StrongestNewOffGridLine). Tables below name what is not
// swept, what smooths its own way, what still steps, what moves the sound by design on
// the grid and off it, and the rows that sweep a type again with a switch set, for the
// sounds only heard there (the pitch effects that start unshifted among them).
//
// Types that need a resource get the suite's own: one-tap neural models, two short
// cabinet impulses, a decaying reverb impulse, the custom gain module; a subclass adds
// others (the hosted plug-in).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "tests/controller/ClickAndZipperSupport.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GlideTestIrs.h"
#include "tests/controller/GraphEditSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/support/SanitizedBuild.h"

namespace tonewell::test {

// Whether a parameter moves continuously: not a list, a switch or an interval in
// semitones or octaves, and without a step or with at least 50 steps across its range
// (a step there is the control's resolution, 0.1 dB or 1 Hz, not a choice).
inline bool IsContinuousParameter(const EffectParameterDescriptor& p) {
    if (!p.labels.empty() || p.unit == "toggle" || p.unit == "enum" || p.unit == "st" || p.unit == "oct") return false;
    if (!(p.max > p.min)) return false;
    return p.step == 0.0 || (p.max - p.min) / p.step >= 50.0;
}

// Parameters the table leaves alone, and why.
struct NotSwept {
    const char* type;
    const char* key;
    const char* why;
};
inline constexpr NotSwept kNotSwept[] = {
    {"spatial_3d", "motionSeed", "a seed picks another random path: no value lies between two"},
};

// Parameters whose own smoothing is a different one by design: swept (they must stay
// finite and draw no error) but not held to the grid, and why.
inline constexpr NotSwept kSmoothedTheirOwnWay[] = {
    {"limiter_brickwall", "ceiling", "no sample may pass the ceiling set: a lowered ceiling holds from the next sample"},
    // The amplifier's controls follow 10 ms one-poles and its filter coefficients 5 ms
    // ones, towards targets set once per block; a drag leaves their ripple (-80 dB).
    {"amp_builtin", "gain", "10 ms one-pole"},
    {"amp_builtin", "character", "10 ms one-pole and 5 ms coefficient glides"},
    {"amp_builtin", "preEmphasis", "5 ms coefficient glides"},
    {"amp_builtin", "stageGain", "10 ms one-pole"},
    {"amp_builtin", "bass", "5 ms coefficient glides"},
    {"amp_builtin", "middle", "5 ms coefficient glides"},
    {"amp_builtin", "treble", "5 ms coefficient glides"},
    {"amp_builtin", "contour", "5 ms coefficient glides"},
    {"amp_builtin", "presence", "5 ms coefficient glides"},
    {"amp_builtin", "output", "10 ms one-pole"},
    {"amp_builtin", "powerDrive", "10 ms one-pole"},
    {"amp_builtin", "sag", "10 ms one-pole"},
    {"amp_builtin", "bias", "10 ms one-pole"},
    {"amp_builtin", "depth", "5 ms coefficient glides"},
    {"amp_builtin", "resonance", "5 ms coefficient glides"},
    {"amp_builtin", "damping", "5 ms coefficient glides"},
    // The drive pedals' settings follow a 25 ms one-pole stepped every 16 samples; level
    // and mix ramp across each 16 (their ripple: -88 dB).
    {"distortion", "level", "25 ms one-pole every 16 samples"},
    {"overdrive", "level", "25 ms one-pole every 16 samples"},
    {"fuzz", "level", "25 ms one-pole every 16 samples"},
    {"fuzz", "bias", "25 ms one-pole every 16 samples"},
    // The tape's time follows its own glide control (a one-pole of the glide time, at most
    // half a sample per sample), the doubler's a 30 ms one-pole capped the same way.
    {"delay_tape", "time", "its glide control"},
    {"delay_doubler", "time", "30 ms one-pole capped at half a sample per sample"},
    // The synth voice plays the pitch its tracker finds, taken once per analysis hop;
    // detune moves that pitch, and its harmonics up to Nyquist with it.
    {"synth_saw", "detune", "the tracked pitch, once per analysis hop"},
    // In Doppler the delay slides with the distance through a linear read, whose response
    // follows the read's fraction, turning at the slide's speed; the control's 0.05 m steps
    // move that speed, leaving lines on the grid (-79 dB; none with a cubic read or an
    // unstepped control).
    {"spatial_3d_doppler", "distance", "the linear read of a sliding delay, its speed moved by the control's steps"},
    {"amp_nam_blend", "blend",
     "slot weights move by a bounded step per sample towards targets set once per block (a crossfade of "
     "at most 30 ms), so a blend dragged faster than that steps"},
};


inline std::string TypeName(const EffectTypeDescriptor& d) { return d.typeIds.empty() ? d.uuid : d.typeIds.front(); }

// A row of a table names the type (and so every row of it) or one variant row alone.
inline bool RowNames(std::string_view type, std::string_view key, const EffectTypeDescriptor& d,
                     const EffectParameterDescriptor& p, std::string_view variant) {
    return (TypeName(d) == type || (!variant.empty() && variant == type)) && p.key == key;
}

inline bool Listed(std::span<const NotSwept> table, const EffectTypeDescriptor& d, const EffectParameterDescriptor& p,
                   std::string_view variant = {}) {
    return std::any_of(table.begin(), table.end(),
                       [&](const NotSwept& n) { return RowNames(n.type, n.key, d, p, variant); });
}

// Parameters whose move puts lines of the node's own into the sweep, and where, and why.
// Along the even multiples of 125 Hz (EvenGrid) only the odd ones, the 128-frame grid's
// alone, are judged; off the grid (OffGrid) a line counts only when it also stands 6 dB
// above the same sweep in 64-frame blocks (see StrongestNewOffGridLine).
enum class OwnLinesAt { EvenGrid, OffGrid, Both };
struct OwnLines {
    const char* type;
    const char* key;
    OwnLinesAt at;
    const char* why;
};
inline constexpr OwnLines kOwnLines[] = {
    {"phaser", "depth", OwnLinesAt::Both, "the allpasses are designed again once their frequency has moved by 1 Hz"},
    {"chorus", "rate", OwnLinesAt::Both, "the LFO's sidebands move with its rate"},
    {"chorus", "depth", OwnLinesAt::Both, "the delay's swing, and with it its pitch wobble, grows"},
    {"chorus", "delay", OwnLinesAt::Both, "the delay glides: its pitch bends while it moves"},
    {"flanger", "rate", OwnLinesAt::Both, "the LFO's sidebands move with its rate"},
    {"flanger", "depth", OwnLinesAt::Both, "the delay's swing, and with it its pitch wobble, grows"},
    {"flanger", "delay", OwnLinesAt::Both, "the delay glides: its pitch bends while it moves"},
    {"delay_digital", "time", OwnLinesAt::Both, "the delay glides: its pitch bends while it moves"},
    {"delay_digital", "spread", OwnLinesAt::Both, "the right side's delay glides: its pitch bends while it moves"},
    {"delay_analog", "time", OwnLinesAt::Both, "the delay glides: its pitch bends while it moves"},
    {"delay_analog", "spread", OwnLinesAt::Both, "the right side's delay glides: its pitch bends while it moves"},
    {"delay_analog", "ducking", OwnLinesAt::EvenGrid, "the echoes follow the input's envelope"},
    {"delay_analog", "modDepth", OwnLinesAt::OffGrid, "the delay's swing, and with it its pitch wobble, grows"},
    {"delay_tape", "spread", OwnLinesAt::Both, "the right side's delay glides: its pitch bends while it moves"},
    {"reverb_room", "size", OwnLinesAt::Both, "the tank's delays glide: the tail's pitch bends while they move"},
    {"reverb_room", "preDelay", OwnLinesAt::OffGrid, "the pre-delay glides: the tail's pitch bends while it moves"},
    {"reverb_chamber", "size", OwnLinesAt::Both, "the tank's delays glide: the tail's pitch bends while they move"},
    {"reverb_chamber", "preDelay", OwnLinesAt::OffGrid, "the pre-delay glides: the tail's pitch bends while it moves"},
    {"reverb_advanced", "size", OwnLinesAt::Both, "the tank's delays glide: the tail's pitch bends while they move"},
    {"reverb_advanced", "preDelay", OwnLinesAt::OffGrid, "the pre-delay glides: the tail's pitch bends while it moves"},
    {"reverb_ambient", "space", OwnLinesAt::Both, "the tank's delays glide: the tail's pitch bends while they move"},
    {"reverb_ambient", "modDepth", OwnLinesAt::Both, "the tail's pitch wobble grows"},
    {"reverb_ambient", "preDelay", OwnLinesAt::OffGrid, "the pre-delay glides: the tail's pitch bends while it moves"},
    {"reverb_spring", "tone", OwnLinesAt::Both, "the springs' delays and resonators move with it"},
    {"reverb_spring", "drive", OwnLinesAt::OffGrid,
     "the springs' delays and the drip's delay move with it: their pitch bends"},
    {"reverb_verbal", "preDelay", OwnLinesAt::Both, "the pre-delay glides: the tail's pitch bends while it moves"},
    {"reverb_verbal_bloom", "bloomLength", OwnLinesAt::Both,
     "the bloom's all-pass delays glide: the tail's pitch bends while they move"},
    {"reverb_verbal_tape", "echoTime", OwnLinesAt::Both,
     "the echo heads' delay glides: their pitch bends while it moves"},
    {"reverb_verbal_nonlinear", "shapeTime", OwnLinesAt::Both,
     "the shape's taps glide, the last at most half a sample per sample: their pitch bends while they move"},
    {"reverb_verbal_reflections", "listenerY", OwnLinesAt::Both,
     "the image taps' delays move with the listener: their pitch bends"},
    {"reverb_verbal_reflections", "size", OwnLinesAt::OffGrid,
     "the image taps' delays move with the room: their pitch bends"},
    {"reverb_verbal_reflections", "listenerX", OwnLinesAt::OffGrid,
     "the image taps' delays move with the listener: their pitch bends"},
    {"ring_mod_lfo", "lfoRate", OwnLinesAt::EvenGrid, "the LFO's sidebands move with its rate"},
    {"cab_simple_second_mic", "micDistance", OwnLinesAt::EvenGrid,
     "the first mic's delay glides against the second's: its pitch bends and the comb between them moves"},
    {"cab_simple_second_mic", "mic2Distance", OwnLinesAt::EvenGrid,
     "the second mic's delay glides against the first's: its pitch bends and the comb between them moves"},
    {"spatial_3d", "azimuth", OwnLinesAt::EvenGrid, "the ear delays move in 64-sample control steps, a crossfade each"},
    {"spatial_3d", "elevation", OwnLinesAt::EvenGrid,
     "the ear delays move in 64-sample control steps, a crossfade each"},
    {"spatial_3d", "distance", OwnLinesAt::EvenGrid,
     "the ear delays move in 64-sample control steps, a crossfade each"},
    {"spatial_3d", "azimuth", OwnLinesAt::OffGrid, "the ear delays move with the source: their pitch bends"},
    {"rotary", "slowRate", OwnLinesAt::OffGrid, "the rotor's sidebands move with its rate"},
    {"rotary", "spread", OwnLinesAt::OffGrid,
     "the mics turn about the rotor: its Doppler reaches them at other phases"},
    {"ring_mod", "frequency", OwnLinesAt::OffGrid, "the carrier moves, and the sidebands with it"},
    {"harmonizer", "voice1Delay", OwnLinesAt::OffGrid, "the voice's delay glides: its pitch bends while it moves"},
    {"cab_simple", "micDistance", OwnLinesAt::OffGrid,
     "the mic's reflection delay glides: its pitch bends while it moves"},
    {"cab_simple", "mic2Distance", OwnLinesAt::OffGrid,
     "the second mic's delay glides against the first's: its pitch bends"},
    {"octave", "mix", OwnLinesAt::OffGrid,
     "at 0 the octave stands bypassed (no latency); turned up, its engines start from the dry history, and their own "
     "lines depend on how they start"},
    {"eq_parametric", "lowGain", OwnLinesAt::OffGrid,
     "the band's section, designed again every 16 samples, rings at its own frequency"},
    {"eq_graphic", "band1Gain", OwnLinesAt::OffGrid,
     "the band's section (at 60 Hz in the default layout), designed again every 16 samples, rings at its own "
     "frequency"},
    {"transpose_stft", "quefrencyMs", OwnLinesAt::OffGrid,
     "the lifter's cut-off moves in whole samples (1/48 ms at 48 kHz): each step changes the envelope of every frame "
     "at once"},
};

inline bool OwnLinesListed(OwnLinesAt at, const EffectTypeDescriptor& d, const EffectParameterDescriptor& p,
                           std::string_view variant) {
    return std::any_of(std::begin(kOwnLines), std::end(kOwnLines), [&](const OwnLines& n) {
        return (n.at == at || n.at == OwnLinesAt::Both) && RowNames(n.type, n.key, d, p, variant);
    });
}

inline bool OwnSmoothing(const EffectTypeDescriptor& d, const EffectParameterDescriptor& p,
                         std::string_view variant = {}) {
    return OwnLinesListed(OwnLinesAt::EvenGrid, d, p, variant);
}

inline bool OwnLinesOffTheGrid(const EffectTypeDescriptor& d, const EffectParameterDescriptor& p,
                               std::string_view variant = {}) {
    return OwnLinesListed(OwnLinesAt::OffGrid, d, p, variant);
}

// Controls with a step whose staircase the table's own sweep makes beat with the block
// rate: held to the grid alone, and why. Swept smoothly, such a control moves by whole
// steps, one in some blocks and none in others; the effect glides each step, but the
// uneven pattern is the control's, and it puts lines off the grid that depend on the
// block size (so the 64-frame sweep does not have them).
inline constexpr NotSwept kStepsOffTheGrid[] = {
    {"pickup_match", "sourceResistance",
     "0.05 kΩ steps, 340 in the second's 375 blocks: the staircase beats with the block rate, lines 35 Hz and 70 Hz "
     "either side of the tone"},
    {"pickup_match", "targetResistance",
     "0.05 kΩ steps, 340 in the second's 375 blocks: the staircase beats with the block rate, lines 35 Hz and 70 Hz "
     "either side of the tone"},
    {"spatial_3d", "mix",
     "0.01 steps, 100 in the second's 375 blocks: the staircase's harmonics beat with the block rate, lines 50 Hz "
     "and 75 Hz either side of the tone"},
};

inline bool StepsOffTheGrid(const EffectTypeDescriptor& d, const EffectParameterDescriptor& p,
                            std::string_view variant = {}) {
    return Listed(kStepsOffTheGrid, d, p, variant);
}

// Types swept again with a switch set, for the sounds heard only there: the row's name,
// the type, its starting settings and, where the rest sound as in the type's own row and
// cost a reverb's time, the only parameters swept (none: all).
struct SweptSetting {
    std::string key;
    double value;
};
struct SweptVariant {
    std::string name;
    std::string type;
    std::vector<SweptSetting> settings;
    std::vector<std::string> only;
};
inline const std::vector<SweptVariant>& SweptVariants() {
    static const std::vector<SweptVariant> rows = {
        {"wah_auto_mode", "wah", {{"control", 1}}, {}},
        {"reverb_advanced_spring", "reverb_advanced", {{"character", 2}}, {}},
        {"tremolo_harmonic", "tremolo", {{"mode", 1}}, {}},
        {"tremolo_pan", "tremolo", {{"mode", 2}}, {}},
        {"tremolo_slicer", "tremolo", {{"mode", 3}}, {}},
        {"ring_mod_tracking", "ring_mod", {{"mode", 1}}, {}},
        {"ring_mod_lfo", "ring_mod", {{"lfoDepth", 1}}, {}},
        {"dynamics_gate_swell", "dynamics_gate", {{"mode", 1}}, {}},
        {"delay_digital_reverse", "delay_digital", {{"direction", 1}}, {}},
        {"delay_digital_ping_pong", "delay_digital", {{"stereoMode", 1}}, {}},
        {"cab_ir_mic_emulation", "cab_ir", {{"micEmulation", 1}, {"airMode", 2}}, {}},
        {"cab_simple_auto_level", "cab_simple", {{"autoLevel", 1}}, {}},
        {"cab_simple_second_mic", "cab_simple", {{"mic2Blend", 0.5}}, {}},
        {"pickup_match_custom", "pickup_match", {{"source", 7}, {"target", 7}}, {}},
        {"spatial_3d_orbit", "spatial_3d", {{"motionMode", 1}}, {}},
        {"spatial_3d_doppler", "spatial_3d", {{"delayMode", 1}}, {}},
        {"rotary_fast", "rotary", {{"speed", 1}}, {}},
        {"vibe_vibrato", "vibe", {{"mode", 1}}, {}},
        {"pitch_shift_low_latency", "pitch_shift", {{"engine", 1}}, {}},
        {"transpose_low_latency", "transpose", {{"engine", 1}}, {}},
        // The pitch effects that start unshifted (their input passing through), shifting.
        {"pitch_shift_fourth_down", "pitch_shift", {{"semitones", -5}}, {}},
        {"pitch_shift_low_latency_fourth_down", "pitch_shift", {{"semitones", -5}, {"engine", 1}}, {}},
        {"transpose_fourth_down", "transpose", {{"semitones", -5}}, {}},
        {"transpose_low_latency_fourth_down", "transpose", {{"semitones", -5}, {"engine", 1}}, {}},
        {"transpose_stft_fourth_down", "transpose_stft", {{"semitones", -5}}, {}},
        {"transpose_stft_polyphonic_envelope", "transpose_stft", {{"semitones", -5}, {"mode", 1}, {"quefrencyMs", 1}}, {}},
        {"noise_reduction_removed", "noise_reduction", {{"listen", 1}}, {}},
        {"reverb_verbal_room", "reverb_verbal", {{"machine", 0}}, {"diffusion"}},
        {"reverb_verbal_swell", "reverb_verbal", {{"machine", 4}}, {"riseTime"}},
        {"reverb_verbal_bloom", "reverb_verbal", {{"machine", 5}}, {"bloomLength", "bloomFeedback"}},
        {"reverb_verbal_shimmer", "reverb_verbal", {{"machine", 8}}, {"shimmerAmount"}},
        {"reverb_verbal_tape", "reverb_verbal", {{"machine", 9}}, {"echoTime", "echoFeedback", "diffusion"}},
        {"reverb_verbal_nonlinear", "reverb_verbal", {{"machine", 10}}, {"shapeTime", "shapeFeedback", "lateLevel", "modSpeed"}},
        {"reverb_verbal_reflections", "reverb_verbal", {{"machine", 11}}, {"size", "listenerX", "listenerY"}},
    };
    return rows;
}

// The registered types the table covers, by their own id (the UUID when they have none).
struct SweptType {
    std::string uuid;
    std::string name;
    const SweptVariant* variant = nullptr; // a type's own row: none
};
inline std::ostream& operator<<(std::ostream& os, const SweptType& t) { return os << t.name; }

// A test name from a type id ("amp_builtin"; a UUID's dashes dropped).
inline std::string SweptTypeTestName(const SweptType& t) {
    std::string out;
    for (char ch : t.name)
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_') out += ch;
    return out;
}

class ParameterSweepTable : public ControllerFixtureBase {
public:
    static constexpr double kRate = 48000.0;
    static constexpr int kBlock = 128;
    static constexpr float kAmplitude = 0.25f;
    // After the load, silence while the preset switch finishes; then the tone on its own,
    // so delays and reverbs are well into their steady sound; then the 1 s sweep.
    static constexpr int kSilentBlocks = 24;
    static constexpr int kLeadInBlocks = 94;
    static constexpr int kSweepBlocks = 375;
    // Under a sanitizer (no verdict there, see below) the sweep takes a quarter second.
    static constexpr int kSanitizedSweepBlocks = 94;
    // Windows from the sweep's first sample, the last ending just before its end.
    static constexpr std::size_t kWindows =
        (kSweepBlocks * kBlock - BlockGrid::kWindow) / BlockGrid::kHop + 1;

protected:
    void SetUp() override {
        // Every take's spectral pitch engines draw the same random phases, so what they
        // play of their own is the same in the held and the swept takes.
        SetPitchEngineSeedSource([]() -> std::uint32_t { return 5; });
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(kRate, kBlock);
        Send({{"type", "uiReady"}});
        controller->OnEditorTick();
        // Custom effect nodes run only with the setting on; the preset before must not ring on.
        Send({{"type", "setSetting"}, {"key", "features.customEffects.enabled"}, {"value", true}});
        Send({{"type", "setSetting"}, {"key", "audio.presetSwitch.tailBars"}, {"value", 0}});
        host.TakeSent();
    }

    void TearDown() override { SetPitchEngineSeedSource(nullptr); }

    void Send(const nlohmann::json& message) { controller->HandleUIMessage(message.dump()); }

    // The node's resources for a type that needs one, as the page stores them.
    virtual nlohmann::json Resources(const EffectTypeDescriptor& d) {
        using nlohmann::json;
        if (d.resourceType == "nam") {
            const std::filesystem::path folder = Root() / "models";
            json list = json::array({{{"resourceType", "nam"},
                                      {"filePath", WriteOneTapModel(folder, "warm", 0.8f).string()}}});
            if (TypeName(d) == "amp_nam_blend")
                list.push_back({{"resourceType", "nam"}, {"filePath", WriteOneTapModel(folder, "soft", 0.3f).string()}});
            return list;
        }
        if (d.resourceType == "ir" && TypeName(d) == "reverb_ir")
            return json::array({{{"resourceType", "ir"}, {"filePath", WriteMonoWav(Root(), "room.wav", DecayingRoomIr())}}});
        if (d.resourceType == "ir")
            return json::array({{{"resourceType", "ir"}, {"filePath", WriteMonoWav(Root(), "a.wav", ShortLowPassIr())}},
                                {{"resourceType", "ir"}, {"filePath", WriteMonoWav(Root(), "b.wav", LateInvertedIr())}}});
#ifdef TONEWELL_TEST_WASM_DIR
        if (d.resourceType == "wasm") {
            const std::string module = (std::filesystem::path(TONEWELL_TEST_WASM_DIR) / "gain_module.wasm").string();
            return json::array({{{"resourceType", "wasm"}, {"filePath", module}}});
        }
#endif
        return nullptr;
    }
    virtual Guarded BlocksGuarded() const { return Guarded::Yes; }

    // Where the control stands (0 its minimum, 1 its maximum) in the middle of window w
    // of the sweep.
    static double WindowCentre(std::size_t w) {
        const double centre = static_cast<double>(w * BlockGrid::kHop + BlockGrid::kWindow / 2);
        return std::min(1.0, centre / (kSweepBlocks * kBlock));
    }

    // Where value sits between min (0) and max (1) as the control moves.
    static double ValueAt(const EffectParameterDescriptor& p, double position) {
        if (p.taper == 1 && p.min > 0.0) return p.min * std::pow(p.max / p.min, position);
        return p.min + (p.max - p.min) * position;
    }

    // Both channels' grid levels over the sweep's windows: the parameter held at a
    // position of its control (0 its minimum, 1 its maximum), or swept from its minimum
    // to its maximum in blocks of 128 frames or 64 (one message before each). Ahead, each
    // value of the 64-frame sweep comes a block early: a node that glides to each value
    // over a fixed time then follows the same path as in 128-frame blocks (one that
    // takes each value as its block starts follows it without).
    enum class Road { Held, Swept, SweptFine, SweptFineAhead };
    std::array<GridLevels, 2> Take(const EffectTypeDescriptor& d, const EffectParameterDescriptor& p, Road road,
                                   double heldAt = 0.5) {
        using nlohmann::json;
        const int block = road == Road::SweptFine || road == Road::SweptFineAhead ? kBlock / 2 : kBlock;
        const int scale = kBlock / block;
        controller->PrepareToPlay(kRate, block);
        json params = json::object();
        if (variant_ != nullptr)
            for (const SweptSetting& s : variant_->settings) params[s.key] = s.value;
        params[p.key] = ValueAt(p, road == Road::Held ? heldAt : 0.0);
        json node = {{"id", "n"}, {"type", d.uuid}, {"params", params}};
        const json resources = Resources(d);
        if (!resources.is_null()) node["resources"] = resources;
        const json graph = {
            {"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", "n"), EdgeJson("n", "__output__")})}};
        Send({{"type", "loadPreset"}, {"preset", {{"id", kEditPresetId}, {"name", "Sweep"}, {"graph", graph}}}});
        EXPECT_EQ(controller->ActivePresetId(), kEditPresetId);
        PlaySine(*controller, kSilentBlocks * scale, block, kRate, BlockGrid::kToneHz, 0.0f, {}, BlocksGuarded());
        controller->OnHostTick();
        EffectProcessor* live = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, "n");
        EXPECT_TRUE(live != nullptr && live->IsReady()) << "the node plays its sound";
        const int leadIn = kLeadInBlocks * scale, sweep = (kSanitized ? kSanitizedSweepBlocks : kSweepBlocks) * scale;
        const int ahead = road == Road::SweptFineAhead ? 1 : 0;
        const auto step = [&](int b) {
            if (road == Road::Held || b < leadIn) return;
            const double position = std::min(1.0, static_cast<double>(b - leadIn + 1 + ahead) / sweep);
            Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "n"}, {"paramKey", p.key}, {"value", ValueAt(p, position)}});
        };
        const StereoTake take =
            PlaySine(*controller, leadIn + sweep, block, kRate, BlockGrid::kToneHz, kAmplitude, step, BlocksGuarded());
        EXPECT_TRUE(AllFinite(take));
        for (const std::string& text : host.TakeSent()) {
            const json m = json::parse(text);
            EXPECT_NE(m.value("type", ""), "error") << text;
        }
        if (kSanitized) return {};
        return MeasureGrid(take, static_cast<std::size_t>(kLeadInBlocks) * kBlock, kWindows, kRate);
    }

    // Sweeps every continuous parameter of the type (of a variant row, with its settings,
    // those it names); each one that leaves a new line, on the grid or off it, is named
    // with the line.
    void SweepEveryContinuousParameter(const std::string& uuid, const SweptVariant* variant = nullptr) {
        const std::optional<EffectTypeDescriptor> d = EffectRegistry::Instance().FindDescriptor(uuid);
        ASSERT_TRUE(d.has_value()) << uuid;
        variant_ = variant;
        const std::string row = variant != nullptr ? variant->name : std::string();
        if (variant != nullptr) {
            for (const SweptSetting& s : variant->settings)
                EXPECT_TRUE(std::any_of(d->parameters.begin(), d->parameters.end(),
                                        [&](const EffectParameterDescriptor& p) { return p.key == s.key; }))
                    << row << " sets " << s.key << ", which the type does not have";
            for (const std::string& key : variant->only)
                EXPECT_TRUE(std::any_of(d->parameters.begin(), d->parameters.end(),
                                        [&](const EffectParameterDescriptor& p) {
                                            return p.key == key && IsContinuousParameter(p);
                                        }))
                    << row << " sweeps " << key << ", which is no continuous parameter of the type";
        }
        const auto named = [&](const EffectParameterDescriptor& p) {
            return variant == nullptr || variant->only.empty() ||
                   std::find(variant->only.begin(), variant->only.end(), p.key) != variant->only.end();
        };
        int swept = 0;
        std::ostringstream lines;
        for (const EffectParameterDescriptor& p : d->parameters) {
            if (!IsContinuousParameter(p) || !named(p)) continue;
            if (Listed(kNotSwept, *d, p, row)) continue;
            SCOPED_TRACE(p.key);
            ++swept;
            // Not held to the grid: the sweep alone, for finite output and no error. Under
            // a sanitizer every sweep is only that: the grid's verdict is the release
            // tree's (the same, measured at -O1 too, and several times as slow there).
            if (kSanitized || Listed(kSmoothedTheirOwnWay, *d, p, row)) {
                Take(*d, p, Road::Swept);
                continue;
            }
            // The references in order of cost, each taken only while a line stands against
            // those before: held at the middle, held at both ends, the 64-frame sweep (for
            // the grid, and off it where the value moves lines of the node's own), and off
            // the grid the value held at the centre of the window where the line stands,
            // window by window (a node's own lines may be loudest between the ends and the
            // middle). The grid is held to the middle and the ends alone.
            const bool own = OwnSmoothing(*d, p, row), ownOff = OwnLinesOffTheGrid(*d, p, row);
            const std::array<GridLevels, 2> moved = Take(*d, p, Road::Swept);
            std::vector<std::array<GridLevels, 2>> held{Take(*d, p, Road::Held, 0.5)};
            GridLine line = StrongestNewGridLine(moved, held, nullptr, kRate, own);
            const bool offGrid = !StepsOffTheGrid(*d, p, row);
            GridLine offLine = offGrid ? StrongestNewOffGridLine(moved, held, {}, kRate) : GridLine{};
            if (line.db != -INFINITY || offLine.db != -INFINITY) {
                for (double at : {0.0, 1.0}) held.push_back(Take(*d, p, Road::Held, at));
                line = StrongestNewGridLine(moved, held, nullptr, kRate, own);
                if (offGrid) offLine = StrongestNewOffGridLine(moved, held, {}, kRate);
            }
            std::vector<std::array<GridLevels, 2>> fine;
            if (line.db != -INFINITY || (ownOff && offLine.db != -INFINITY)) {
                fine.push_back(Take(*d, p, Road::SweptFine));
                line = StrongestNewGridLine(moved, held, &fine.front(), kRate, own);
                if (ownOff) offLine = StrongestNewOffGridLine(moved, held, fine, kRate);
            }
            if (ownOff && offLine.db != -INFINITY) {
                fine.push_back(Take(*d, p, Road::SweptFineAhead));
                offLine = StrongestNewOffGridLine(moved, held, fine, kRate);
            }
            std::array<bool, kWindows> heldThere{};
            while (offLine.db != -INFINITY && !heldThere[offLine.window]) {
                heldThere[offLine.window] = true;
                held.push_back(Take(*d, p, Road::Held, WindowCentre(offLine.window)));
                offLine = StrongestNewOffGridLine(moved, held, ownOff ? fine : decltype(fine){}, kRate);
            }
            if (line.db != -INFINITY)
                lines << "\n  " << p.key << ": " << line.hz << " Hz at " << line.db << " dB ("
                      << (line.channel == 0 ? "left" : "right") << ", window " << line.window << "; held "
                      << line.heldDb << " dB, in 64-frame blocks " << line.fineDb << " dB, floor " << line.floorDb
                      << " dB)";
            if (offLine.db != -INFINITY)
                lines << "\n  " << p.key << ": " << offLine.hz << " Hz at " << offLine.db << " dB, off the grid ("
                      << (offLine.channel == 0 ? "left" : "right") << ", window " << offLine.window << "; held "
                      << offLine.heldDb << " dB, in 64-frame blocks " << offLine.fineDb << " dB, floor "
                      << offLine.floorDb << " dB)";
        }
        if (variant != nullptr) {
            EXPECT_GT(swept, 0) << row << " sweeps nothing";
        }
        EXPECT_EQ(lines.str(), "") << (variant != nullptr ? row : TypeName(*d)) << ": new lines";
        RecordProperty("parametersSwept", swept);
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
    const SweptVariant* variant_ = nullptr;
};

} // namespace tonewell::test
