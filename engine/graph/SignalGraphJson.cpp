/*
 * Converts signal graphs, nodes, edges, resources and global chains between the in-memory records
 * and JSON. One set of internal readers and writers serves two layouts, runtime and preset file,
 * picked by a Form argument, and the public functions mostly fix that argument and forward.
 * Readers fetch members through Member and the Strict helpers, which fall back on an absent key
 * and throw the JSON library's exceptions on a wrong kind, while some optional members are skipped
 * instead. ReadNode finishes by migrating old parameters and, for preset files, resolving the type
 * alias. ParseSignalGraphText and LoadSignalGraphFile turn thrown errors into an empty result with
 * a logged message.
 */
#include "engine/graph/SignalGraphJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "engine/graph/DefaultChains.h"
#include "engine/graph/LegacyNodeMigration.h"
#include "engine/EffectTypeRegistry.h"
#include "platform/Log.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Blend nodes written with a "blendId" carry no resources in preset files: the blend
// is found again through its id.
constexpr const char* kBlendTypeKey = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// Selects the layout. PresetFile makes resource paths relative to a given folder, leaves out the
// resources of blends found by id, resolves type aliases on reading and compares gains exactly.
// Runtime keeps paths as stored and also accepts a single "resource" object in place of the
// "resources" array.
enum class Form { Runtime, PresetFile };

// The runtime readers take a boolean where a number is wanted as 0 or 1; a preset file's
// edge gain must be a number.
enum class BooleanNumber { Accepted, Refused };

// Throws the library's own type_error, so a caller that catches json::exception handles it
// together with errors raised inside the library.
[[noreturn]] void ThrowKind(const char* expected, const json& found) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + found.type_name(),
                                   &found);
}

[[noreturn]] void ThrowRange(const char* key, const std::string& why, const json& found) {
    throw json::out_of_range::create(406, std::string("value of \"") + key + "\" " + why, &found);
}

// Member lookup with the library's own error for a non-object.
const json* Member(const json& j, const char* key) {
    // A key that is present with the value null yields a pointer to that null, not nullptr. So
    // {"id": null} makes StrictString throw, while a missing "id" gives the fallback. The returned
    // pointer refers into j and is valid only as long as j is alive and unmodified.
    if (!j.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), &j);
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string StrictString(const json& j, const char* key, const std::string& fallback = {}) {
    const json* v = Member(j, key);
    if (v == nullptr)
        return fallback;
    if (!v->is_string())
        ThrowKind("string", *v);
    return v->get<std::string>();
}

bool StrictBool(const json& j, const char* key, bool fallback) {
    const json* v = Member(j, key);
    if (v == nullptr)
        return fallback;
    if (!v->is_boolean())
        ThrowKind("boolean", *v);
    return v->get<bool>();
}

// Any JSON number; a boolean reads as 0 or 1, as the JSON library converts it. A
// non-finite value cannot come from text but can from a value built in code; it is
// refused rather than stored.
double StrictNumber(const json& j, const char* key, double fallback,
                    BooleanNumber booleans = BooleanNumber::Accepted) {
    const json* v = Member(j, key);
    if (v == nullptr)
        return fallback;
    // The library does not count a boolean as a number, so it has to be tested first. With
    // Refused, a boolean falls through to the is_number test below and throws.
    if (v->is_boolean() && booleans == BooleanNumber::Accepted)
        return v->get<bool>() ? 1.0 : 0.0;
    if (!v->is_number())
        ThrowKind("number", *v);
    const double d = v->get<double>();
    if (!std::isfinite(d))
        ThrowRange(key, "is not a finite number", *v);
    return d;
}

// A number truncated to a 32-bit integer (a boolean reads as 0 or 1); outside that range
// it cannot be stored.
std::int32_t StrictInt32(const json& j, const char* key, std::int32_t fallback) {
    const json* v = Member(j, key);
    if (v == nullptr)
        return fallback;
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    if (!v->is_number())
        ThrowKind("number", *v);
    // is_number_integer is also true for unsigned values, hence the extra test. Unsigned values
    // get their own branch because one above the int64 maximum would turn negative when read as
    // int64 and could then slip past the range check.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        const auto i = v->get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
            ThrowRange(key, "is outside the 32-bit range", *v);
        return static_cast<std::int32_t>(i);
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            ThrowRange(key, "is outside the 32-bit range", *v);
        return static_cast<std::int32_t>(u);
    }
    // Truncation comes before the range check, so 2147483647.9 is accepted as 2147483647 and -0.5
    // becomes 0. The check must precede the cast, since converting an out-of-range double to an
    // integer is undefined behaviour.
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<std::int32_t>::min() ||
        d > std::numeric_limits<std::int32_t>::max())
        ThrowRange(key, "is outside the 32-bit range", *v);
    return static_cast<std::int32_t>(d);
}

// Ports index node inputs and outputs; a negative one names nothing.
std::int32_t ReadPort(const json& j, const char* key) {
    const std::int32_t port = StrictInt32(j, key, 0);
    // The member is certain to exist here: the fallback is 0, so a negative port can only have
    // come from the document.
    if (port < 0)
        ThrowRange(key, "must not be negative", *Member(j, key));
    return port;
}

// Lenient, unlike the Strict readers: a missing or non-object member leaves out as it was, and
// entries that are not finite numbers are skipped one by one. A boolean entry is skipped too, not
// read as 0 or 1. Entries already in out stay unless the document names them again.
void ReadNumberMap(const json& j, const char* key, std::map<std::string, double>& out) {
    const json* v = Member(j, key);
    if (v == nullptr || !v->is_object())
        return;
    for (const auto& [name, value] : v->items()) {
        if (!value.is_number())
            continue;
        const double d = value.get<double>();
        if (std::isfinite(d))
            out[name] = d;
    }
}

// u8string yields char8_t text, which does not convert to std::string, so the bytes are copied one
// by one.
std::string PathToUtf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Going through u8string marks the bytes as UTF-8. A path built directly from a std::string would
// be read in the platform's native narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path PathFromUtf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Compares whole path components, so "a/../b" matches but a file called "a..b" does not.
bool HasDotDot(const std::filesystem::path& p) {
    for (const auto& part : p) {
        if (part == "..")
            return true;
    }
    return false;
}

// weakly_canonical resolves symbolic links in the part of the path that exists and accepts a
// missing tail. If the file system reports an error, the path is only tidied as text, without
// touching the disk.
std::filesystem::path CanonicalOrNormal(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    if (ec)
        return p.lexically_normal();
    return c;
}

// JSON has no literal for NaN or infinity (the library would write null, which no reader
// accepts as a number), so writers leave such values out.
json NumberMapToJson(const std::map<std::string, double>& m) {
    json o = json::object();
    for (const auto& [k, v] : m) {
        if (std::isfinite(v))
            o[k] = v;
    }
    return o;
}

double FiniteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

json ResourceToJson(const ResourceRef& r, const std::optional<std::filesystem::path>& folder) {
    json j = json::object();
    if (!r.resourceType.empty())
        j["resourceType"] = r.resourceType;
    if (!r.resourceId.empty())
        j["resourceId"] = r.resourceId;
    // With a folder, a file below it is stored relative to it and any other path as it stands.
    // Without one, the path is written unchanged.
    if (!r.filePath.empty())
        j["filePath"] = PathToUtf8(folder ? MakePresetRelativePath(r.filePath, *folder) : r.filePath);
    if (!r.embeddedId.empty())
        j["embeddedId"] = r.embeddedId;
    if (!r.parameterId.empty())
        j["parameterId"] = r.parameterId;
    if (r.parameterValue.has_value() && std::isfinite(*r.parameterValue))
        j["parameterValue"] = *r.parameterValue;
    if (!r.parameters.empty())
        j["parameters"] = NumberMapToJson(r.parameters);
    return j;
}

ResourceRef ReadResource(const json& j, const std::optional<std::filesystem::path>& folder) {
    ResourceRef r;
    // Presence decides, not content: when "resourceType" exists, "type" is not consulted, even if
    // the first is empty, and a wrong kind there throws. "resourceId" and "id" work the same way.
    r.resourceType = Member(j, "resourceType") ? StrictString(j, "resourceType") : StrictString(j, "type");
    r.resourceId = Member(j, "resourceId") ? StrictString(j, "resourceId") : StrictString(j, "id");
    r.filePath = PathFromUtf8(StrictString(j, "filePath"));
    // Undoes MakePresetRelativePath: with folder "/presets", "irs/room.wav" becomes
    // "/presets/irs/room.wav". Absolute paths and relative ones containing ".." stay as read. The
    // writer does not produce ".." itself when it shortens a path.
    if (folder && !r.filePath.empty() && r.filePath.is_relative() && !HasDotDot(r.filePath))
        r.filePath = (*folder / r.filePath).lexically_normal();
    r.embeddedId = StrictString(j, "embeddedId");
    r.parameterId = StrictString(j, "parameterId");
    if (const json* v = Member(j, "parameterValue"); v != nullptr && v->is_number()) {
        const double d = v->get<double>();
        if (std::isfinite(d))
            r.parameterValue = d;
    }
    ReadNumberMap(j, "parameters", r.parameters);
    return r;
}

// Writes "id" and "type" unconditionally and leaves out other members that hold their default,
// because ReadNode restores the same default for a missing key. Changing a default in GraphNode
// therefore changes the meaning of documents already written.
json NodeToJson(const GraphNode& n, Form form, const std::optional<std::filesystem::path>& folder) {
    json j = json::object();
    j["id"] = n.id;
    j["type"] = n.type;
    if (!n.category.empty())
        j["category"] = n.category;
    if (!n.label.empty())
        j["label"] = n.label;
    if (!n.title.empty())
        j["title"] = n.title;
    if (!n.enabled)
        j["enabled"] = false;
    if (!n.channelMode.empty())
        j["channelMode"] = n.channelMode;
    if (!n.params.empty())
        j["params"] = NumberMapToJson(n.params);
    if (!n.config.empty()) {
        json c = json::object();
        for (const auto& [k, v] : n.config)
            c[k] = v;
        j["config"] = std::move(c);
    }
    // Both the type key and a "blendId" entry are needed, and the key is compared literally. A
    // node whose type is still an alias, or a blend without that entry, keeps its resources in the
    // file.
    const bool blendById = form == Form::PresetFile && n.type == kBlendTypeKey && n.config.count("blendId") != 0;
    if (!n.resources.empty() && !blendById) {
        json list = json::array();
        for (const ResourceRef& r : n.resources) {
            // Unset references are dropped here, so the list can end up empty and is then written
            // as an empty array.
            if (IsNodeResourceSet(r))
                list.push_back(ResourceToJson(r, form == Form::PresetFile ? folder : std::nullopt));
        }
        j["resources"] = std::move(list);
    }
    return j;
}

// Strict on "id", "type", "category", "label" and the on/off flags, where a wrong kind throws.
// Lenient on "title", "channelMode", "params", "config" and "resources", where unusable values are
// ignored and the node still loads.
GraphNode ReadNode(const json& j, Form form, const std::optional<std::filesystem::path>& folder) {
    GraphNode n;
    n.id = StrictString(j, "id");
    n.type = StrictString(j, "type");
    n.category = StrictString(j, "category");
    n.label = Member(j, "label") ? StrictString(j, "label") : StrictString(j, "displayName");
    if (const json* v = Member(j, "title"); v != nullptr && v->is_string())
        n.title = v->get<std::string>();
    if (const json* v = Member(j, "channelMode"); v != nullptr && v->is_string())
        n.channelMode = v->get<std::string>();
    // "enabled" takes precedence when both keys are present. "bypassed" has the opposite sense, so
    // {"bypassed": true} gives enabled = false.
    if (Member(j, "enabled") != nullptr)
        n.enabled = StrictBool(j, "enabled", true);
    else if (Member(j, "bypassed") != nullptr)
        n.enabled = !StrictBool(j, "bypassed", false);
    ReadNumberMap(j, "params", n.params);
    if (const json* v = Member(j, "config"); v != nullptr && v->is_object()) {
        for (const auto& [k, value] : v->items()) {
            if (value.is_string())
                n.config[k] = value.get<std::string>();
        }
    }
    const json* resources = Member(j, "resources");
    const std::optional<std::filesystem::path> resourceFolder =
        form == Form::PresetFile ? folder : std::optional<std::filesystem::path>{};
    // An array, even an empty one, rules out the single "resource" form. Array elements that are
    // not objects are skipped.
    if (resources != nullptr && resources->is_array()) {
        for (const json& e : *resources) {
            if (e.is_object())
                n.resources.push_back(ReadResource(e, resourceFolder));
        }
    } else if (form == Form::Runtime) {
        if (const json* single = Member(j, "resource"); single != nullptr && single->is_object())
            n.resources.push_back(ReadResource(*single, std::nullopt));
    }
    // Must come after the params are read, since the migration rewrites them, and before the alias
    // step, so that it sees the type as the document spelled it.
    MigrateLegacyNodeParameters(n);
    if (form == Form::PresetFile)
        n.type = EffectTypes().ResolveAlias(n.type);
    return n;
}

// Ports of 0 and a gain of 1.0 are omitted, matching what ReadEdge assumes for missing keys. In
// the runtime form a gain within 1e-12 of 1 counts as 1, so 1 + 1e-13 is not written; the preset
// form writes any finite gain that differs from 1.0 at all.
json EdgeToJson(const GraphEdge& e, Form form) {
    json j = json::object();
    j["from"] = e.from;
    j["to"] = e.to;
    if (e.fromPort != 0)
        j["fromPort"] = e.fromPort;
    if (e.toPort != 0)
        j["toPort"] = e.toPort;
    // A non-finite gain is left out and so reads back as 1.0.
    const bool writeGain = std::isfinite(e.gain) &&
                           (form == Form::Runtime ? std::fabs(e.gain - 1.0) > 1e-12 : e.gain != 1.0);
    if (writeGain)
        j["gain"] = e.gain;
    return j;
}

BooleanNumber GainBooleans(Form form) {
    return form == Form::PresetFile ? BooleanNumber::Refused : BooleanNumber::Accepted;
}

GraphEdge ReadEdge(const json& j, Form form) {
    GraphEdge e;
    e.from = StrictString(j, "from");
    e.to = StrictString(j, "to");
    e.fromPort = ReadPort(j, "fromPort");
    e.toPort = ReadPort(j, "toPort");
    e.gain = StrictNumber(j, "gain", 1.0, GainBooleans(form));
    return e;
}

// An edge of a whole graph document: one whose port is negative connects nothing, so only
// that edge is dropped (and logged, as the executor logs a dangling edge) instead of the
// whole document being refused. Every other fault still throws.
std::optional<GraphEdge> ReadDocumentEdge(const json& j, Form form) {
    // Both ports are read even after the first proves negative, so a wrong kind in "toPort" still
    // throws. The first bad one is reported: ports -1 and -2 log "negative fromPort -1".
    const char* badKey = nullptr;
    std::int32_t badPort = 0;
    for (const char* key : {"fromPort", "toPort"}) {
        const std::int32_t port = StrictInt32(j, key, 0);
        if (port < 0 && badKey == nullptr) {
            badKey = key;
            badPort = port;
        }
    }
    if (badKey == nullptr)
        return ReadEdge(j, form);
    // The remaining members are read although the edge is about to be dropped, so that a faulty
    // one still throws. An edge with fromPort -1 and a text gain is therefore an error, not a
    // dropped edge.
    const std::string from = StrictString(j, "from");
    const std::string to = StrictString(j, "to");
    (void)StrictNumber(j, "gain", 1.0, GainBooleans(form));
    LogLine("[SignalGraph] dropped edge '" + from + "' -> '" + to + "': negative " + badKey + " " +
            std::to_string(badPort));
    return std::nullopt;
}

} // namespace

json SignalGraphToJson(const SignalGraph& graph) {
    json nodes = json::array();
    for (const GraphNode& n : graph.nodes)
        nodes.push_back(GraphNodeToJson(n));
    json edges = json::array();
    for (const GraphEdge& e : graph.edges)
        edges.push_back(GraphEdgeToJson(e));
    // The library turns this braced list into an object because each element is a pair starting
    // with a string.
    return json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

// Tolerant of structure but not of content: a missing or non-array "nodes" or "edges" gives an
// empty list and non-object elements are skipped, yet a bad value inside a node or edge throws.
// ParseSignalGraphText checks the arrays beforehand for callers that need a message. Edge ends are
// not matched against node ids here.
SignalGraph ReadSignalGraphJson(const json& j) {
    SignalGraph g;
    if (const json* nodes = Member(j, "nodes"); nodes != nullptr && nodes->is_array()) {
        for (const json& e : *nodes) {
            if (e.is_object())
                g.nodes.push_back(ReadSignalNodeJson(e));
        }
    }
    if (const json* edges = Member(j, "edges"); edges != nullptr && edges->is_array()) {
        for (const json& e : *edges) {
            if (!e.is_object())
                continue;
            if (std::optional<GraphEdge> edge = ReadDocumentEdge(e, Form::Runtime))
                g.edges.push_back(std::move(*edge));
        }
    }
    return g;
}

json GraphNodeToJson(const GraphNode& node) { return NodeToJson(node, Form::Runtime, std::nullopt); }
GraphNode ReadSignalNodeJson(const json& j) { return ReadNode(j, Form::Runtime, std::nullopt); }
json GraphEdgeToJson(const GraphEdge& edge) { return EdgeToJson(edge, Form::Runtime); }
// Throws on a negative port, whereas ReadSignalGraphJson drops such an edge and carries on.
GraphEdge ReadSignalEdgeJson(const json& j) { return ReadEdge(j, Form::Runtime); }
json NodeResourceToJson(const ResourceRef& resource) { return ResourceToJson(resource, std::nullopt); }
ResourceRef ReadNodeResourceJson(const json& j) { return ReadResource(j, std::nullopt); }

json GlobalSignalChainToJson(const GlobalSignalChain& c) {
    // Non-finite gains are written as 0, which is also the value ReadGlobalChainJson assumes for a
    // missing gain.
    return json{{"inputGain", FiniteOrZero(c.inputGain)},
                {"monoMode", c.monoMode},
                {"inputChannel", c.inputChannel},
                {"dualMono", c.dualMono},
                {"outputGain", FiniteOrZero(c.outputGain)},
                {"limiterEnabled", c.limiterEnabled},
                {"preChainGraph", SignalGraphToJson(c.preChainGraph)},
                {"postChainGraph", SignalGraphToJson(c.postChainGraph)}};
}

// Leaves out the mono, channel, dual mono and limiter members. Reading this output with
// ReadGlobalChainJson resets those four to false or 0, so a caller that wants to keep them must
// carry them separately.
json GlobalChainSettingsToJson(const GlobalSignalChain& c) {
    return json{{"inputGain", FiniteOrZero(c.inputGain)},
                {"outputGain", FiniteOrZero(c.outputGain)},
                {"preChainGraph", SignalGraphToJson(c.preChainGraph)},
                {"postChainGraph", SignalGraphToJson(c.postChainGraph)}};
}

void ReadGlobalChainJson(const json& j, GlobalSignalChain& chain) {
    // Read into a copy so a throwing member leaves the caller's record untouched.
    GlobalSignalChain c = chain;
    // The fallbacks for these scalars are fixed values, not the chain's current ones, so a missing
    // key resets its field. The graphs below behave differently: a missing one keeps what the
    // chain already held. inputChannel is only checked to fit 32 bits here, not limited to 0 to 2.
    c.inputGain = StrictNumber(j, "inputGain", 0.0);
    c.monoMode = StrictBool(j, "monoMode", false);
    c.inputChannel = StrictInt32(j, "inputChannel", 0);
    c.dualMono = StrictBool(j, "dualMono", false);
    c.outputGain = StrictNumber(j, "outputGain", 0.0);
    c.limiterEnabled = StrictBool(j, "limiterEnabled", false);
    if (const json* g = Member(j, "preChainGraph"); g != nullptr && g->is_object())
        c.preChainGraph = ReadSignalGraphJson(*g);
    if (const json* g = Member(j, "postChainGraph"); g != nullptr && g->is_object())
        c.postChainGraph = ReadSignalGraphJson(*g);
    // Runs whether the graph came from the document or from the caller. A graph with neither nodes
    // nor edges is replaced by the default, so an explicitly empty chain does not survive reading.
    // One with edges but no nodes is kept.
    if (c.preChainGraph.nodes.empty() && c.preChainGraph.edges.empty())
        c.preChainGraph = BuildDefaultPreChainGraph();
    if (c.postChainGraph.nodes.empty() && c.postChainGraph.edges.empty())
        c.postChainGraph = BuildDefaultPostChainGraph();
    chain = std::move(c);
}

// Does not throw on wrong kinds: a missing or unsuitable setting leaves the default of
// InputChannelMode. The dotted names are flat keys looked up literally, not paths into nested
// objects.
InputChannelMode ReadInputChannelMode(const json& settings) {
    InputChannelMode mode;
    if (!settings.is_object())
        return mode;
    if (const auto it = settings.find("inputChannel.monoMode"); it != settings.end() && it->is_boolean())
        mode.monoMode = it->get<bool>();
    if (const auto it = settings.find("inputChannel.dualMono"); it != settings.end() && it->is_boolean())
        mode.dualMono = it->get<bool>();
    // Only a whole number names a channel: 1.6 is no channel, not channel 2.
    if (const auto it = settings.find("inputChannel.mono"); it != settings.end() && it->is_number_integer()) {
        // Limiting to 0 to 2 happens at 64-bit width, before the cast, so a large value cannot
        // wrap. 7 becomes 2 and -3 becomes 0. The unsigned branch needs no lower bound.
        if (it->is_number_unsigned())
            mode.inputChannel = static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 2));
        else
            mode.inputChannel = static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 2));
    }
    return mode;
}

// Starts from empty graphs, so a document that lacks a chain graph gets the default one.
GlobalSignalChain GlobalSignalChainFromJson(const json& j) {
    GlobalSignalChain chain; // empty graphs, zero gains, false flags
    ReadGlobalChainJson(j, chain);
    return chain;
}

json GraphNodeToPresetJson(const GraphNode& node, const std::optional<std::filesystem::path>& folder) {
    return NodeToJson(node, Form::PresetFile, folder);
}

// folder should be the one the node was written with, because relative resource paths are joined
// to it. Without a folder they stay relative.
GraphNode GraphNodeFromJson(const json& j, const std::optional<std::filesystem::path>& folder) {
    return ReadNode(j, Form::PresetFile, folder);
}

json GraphEdgeToPresetJson(const GraphEdge& edge) { return EdgeToJson(edge, Form::PresetFile); }
GraphEdge GraphEdgeFromJson(const json& j) { return ReadEdge(j, Form::PresetFile); }
// Gives an empty result for an edge with a negative port, where GraphEdgeFromJson throws. Other
// faults throw from both.
std::optional<GraphEdge> GraphEdgeFromDocumentJson(const json& j) { return ReadDocumentEdge(j, Form::PresetFile); }

json NodeResourceToPresetJson(const ResourceRef& resource, const std::optional<std::filesystem::path>& folder) {
    return ResourceToJson(resource, folder);
}

ResourceRef NodeResourceFromPresetJson(const json& j, const std::optional<std::filesystem::path>& folder) {
    return ReadResource(j, folder);
}

// Shortens a path only when the file lies below the preset folder. With folder "/presets",
// "/presets/irs/a.wav" becomes "irs/a.wav", while "/other/a.wav" would need "../other/a.wav" and
// is returned as given.
std::filesystem::path MakePresetRelativePath(const std::filesystem::path& path,
                                             const std::filesystem::path& presetFolder) {
    if (path.empty() || presetFolder.empty())
        return path;
    // Both sides are resolved the same way before they are compared. Otherwise a folder reached
    // through a symbolic link would not match a file named by its real location.
    const std::filesystem::path file = CanonicalOrNormal(path);
    const std::filesystem::path folder = CanonicalOrNormal(presetFolder);
    const std::filesystem::path rel = file.lexically_relative(folder);
    // The relative form is empty when the two paths share no root, such as two Windows drives. The
    // fallback is the caller's original path, not the resolved one.
    if (rel.empty() || rel.is_absolute() || HasDotDot(rel))
        return path;
    return rel;
}

namespace {

// Logs the message, copies it to error if the caller passed one, and returns the empty result, so
// a failing caller can return this call directly. On success error is not touched and may still
// hold older text.
std::optional<SignalGraph> FailGraphText(const std::string& message, std::string* error) {
    LogLine("[GraphExecutor] " + message);
    if (error != nullptr) {
        *error = message;
    }
    return std::nullopt;
}

} // namespace

std::optional<SignalGraph> ParseSignalGraphText(std::string_view text, std::string* error) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return FailGraphText(std::string("graph JSON is malformed: ") + e.what(), error);
    }
    const nlohmann::json* graphJson = &document;
    // Accepts a graph wrapped as {"graph": {...}}. A top-level "nodes" takes precedence, and the
    // document itself is then read as the graph. The pointer refers into document, which must stay
    // alive until reading is done.
    if (document.is_object() && document.contains("graph") && !document.contains("nodes")) {
        graphJson = &document["graph"];
    }
    if (!graphJson->is_object()) {
        return FailGraphText("graph JSON must be an object with \"nodes\" and \"edges\"", error);
    }
    // Stricter than ReadSignalGraphJson, which would silently treat a non-array as an empty list.
    // A missing member passes, so {} parses to an empty graph. contains must come first, because
    // looking up an absent key with [] on a const object is undefined behaviour.
    for (const char* member : {"nodes", "edges"}) {
        if (graphJson->contains(member) && !(*graphJson)[member].is_array()) {
            return FailGraphText(std::string("graph JSON member \"") + member + "\" must be an array", error);
        }
    }
    // Catches std::exception instead of just the library's type, so failures outside JSON, such as
    // running out of memory, are also reported through error.
    try {
        return ReadSignalGraphJson(*graphJson);
    } catch (const std::exception& e) {
        return FailGraphText(std::string("graph JSON has a wrong value: ") + e.what(), error);
    }
}

std::optional<SignalGraph> LoadSignalGraphFile(const std::filesystem::path& file, std::string* error) {
    // Binary mode hands the bytes to the parser without newline translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return FailGraphText("cannot read graph file '" + file.string() + "'", error);
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which the parser rejects, so it is reported as
    // malformed JSON, not as unreadable.
    text << in.rdbuf();
    return ParseSignalGraphText(text.str(), error);
}

} // namespace tonewell
