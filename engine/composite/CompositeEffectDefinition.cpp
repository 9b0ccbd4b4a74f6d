/*
 * Converts composite effect definitions, with their exposed parameters and resources, to JSON and
 * back. Reading starts from a default record and fills it through small typed readers, which
 * return a fallback for an absent key and throw for a value of the wrong kind. Lists, the inner
 * graph and the layout are looked up directly, and a list or graph of the wrong kind is skipped
 * instead. Writing leaves out several members when they are empty or at their default, so the
 * fallbacks used in reading must match what writing omits. The inner graph itself is handled by
 * the signal graph's own JSON functions.
 */
#include "engine/composite/CompositeEffectDefinition.h"

#include <cmath>
#include <limits>
#include <utility>

#include "engine/graph/SignalGraphJson.h"

namespace tonewell {

namespace {

using json = nlohmann::json;

// Uses the JSON library's own type error, so a caller catches these and the library's conversion
// errors alike. A number found under "name" reads: member "name": type must be string, but is
// number.
[[noreturn]] void ThrowKind(const char* key, const char* expected, const json& found) {
    throw json::type_error::create(
        302, std::string("member \"") + key + "\": type must be " + expected + ", but is " + found.type_name(), &found);
}

// Null means the key is absent. A key holding a JSON null is present, so the typed readers reject
// it instead of using their fallback. The pointer refers into `j` and holds only while `j` lives
// unchanged. Anything but an object throws.
const json* Member(const json& j, const char* key) {
    if (!j.is_object()) {
        throw json::type_error::create(306, std::string("cannot read a definition from ") + j.type_name(), &j);
    }
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string ReadString(const json& j, const char* key, std::string fallback = {}) {
    const json* v = Member(j, key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) ThrowKind(key, "string", *v);
    return v->get<std::string>();
}

// Booleans are not numbers here, although the JSON library would convert them.
double ReadDouble(const json& j, const char* key, double fallback) {
    const json* v = Member(j, key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) ThrowKind(key, "number", *v);
    return v->get<double>();
}

bool ReadBool(const json& j, const char* key, bool fallback) {
    const json* v = Member(j, key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) ThrowKind(key, "boolean", *v);
    return v->get<bool>();
}

// Any number; a fraction is cut off, and values beyond 32 bits are held at the limit
// (converting them unchecked would be undefined).
std::int32_t ReadInt32(const json& j, const char* key, std::int32_t fallback) {
    const json* v = Member(j, key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) ThrowKind(key, "number", *v);
    // Both limits are exact in double precision, so casting them back to integers below loses
    // nothing.
    constexpr double kLow = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // Tested before the signed case, because is_number_integer is also true for unsigned values.
    // Read as signed, a number above the 64-bit signed range would turn negative and be held at
    // the wrong limit. Here 3000000000 gives 2147483647.
    if (v->is_number_unsigned()) {
        const std::uint64_t u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kHigh) ? std::numeric_limits<std::int32_t>::max()
                                                     : static_cast<std::int32_t>(u);
    }
    if (v->is_number_integer()) {
        const std::int64_t i = v->get<std::int64_t>();
        if (i < static_cast<std::int64_t>(kLow)) return std::numeric_limits<std::int32_t>::min();
        if (i > static_cast<std::int64_t>(kHigh)) return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(i);
    }
    // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v->get<double>());
    // Written as a negation so that a NaN, which fails the comparison, returns here and does not
    // reach the cast.
    if (!(d >= kLow)) return std::numeric_limits<std::int32_t>::min();
    if (d > kHigh) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(d);
}

} // namespace

std::string CompositeEffectDefinition::TypeId() const { return std::string(kCompositeTypePrefix) + id; }

// The JSON reader does not call this: a definition read without an id or a name comes back without
// an error and fails only here.
bool CompositeEffectDefinition::IsValid() const { return !id.empty() && !name.empty() && !innerGraph.nodes.empty(); }

json CompositeExposedParamToJson(const CompositeExposedParam& p) {
    json j = json::object();
    j["paramId"] = p.paramId;
    j["displayName"] = p.displayName;
    j["nodeId"] = p.nodeId;
    j["nodeParamKey"] = p.nodeParamKey;
    j["minValue"] = p.minValue;
    j["maxValue"] = p.maxValue;
    j["defaultValue"] = p.defaultValue;
    if (!p.unit.empty()) j["unit"] = p.unit;
    // "linear" is also the fallback in CompositeExposedParamFromJson, so leaving it out loses
    // nothing. Changing the default in one place alone would alter curves on a round trip. An
    // empty curve differs from "linear" and is written.
    if (p.curve != "linear") j["curve"] = p.curve;
    return j;
}

CompositeExposedParam CompositeExposedParamFromJson(const json& j) {
    CompositeExposedParam p;
    p.paramId = ReadString(j, "paramId");
    p.displayName = ReadString(j, "displayName");
    p.nodeId = ReadString(j, "nodeId");
    p.nodeParamKey = ReadString(j, "nodeParamKey");
    p.unit = ReadString(j, "unit");
    p.minValue = ReadDouble(j, "minValue", 0.0);
    p.maxValue = ReadDouble(j, "maxValue", 1.0);
    p.defaultValue = ReadDouble(j, "defaultValue", 0.0);
    p.curve = ReadString(j, "curve", "linear");
    return p;
}

json CompositeExposedResourceToJson(const CompositeExposedResource& r) {
    json j = json::object();
    j["resourceId"] = r.resourceId;
    j["displayName"] = r.displayName;
    j["nodeId"] = r.nodeId;
    j["resourceType"] = r.resourceType;
    j["resourceIndex"] = r.resourceIndex;
    j["allowBrowseFile"] = r.allowBrowseFile;
    if (!r.parameterId.empty()) j["parameterId"] = r.parameterId;
    // Tests for presence, not for the number, so a value of 0 is still written.
    if (r.parameterValue) j["parameterValue"] = static_cast<double>(*r.parameterValue);
    return j;
}

CompositeExposedResource CompositeExposedResourceFromJson(const json& j) {
    CompositeExposedResource r;
    r.resourceId = ReadString(j, "resourceId");
    r.displayName = ReadString(j, "displayName");
    r.nodeId = ReadString(j, "nodeId");
    r.resourceType = ReadString(j, "resourceType");
    r.parameterId = ReadString(j, "parameterId");
    r.resourceIndex = ReadInt32(j, "resourceIndex", 0);
    r.allowBrowseFile = ReadBool(j, "allowBrowseFile", true);
    // Looser than the other members: a value that is not a number, a boolean included, leaves
    // parameterValue unset instead of throwing.
    if (const json* v = Member(j, "parameterValue"); v != nullptr && v->is_number()) {
        r.parameterValue = v->get<double>();
    }
    return r;
}

json CompositeEffectDefinitionToJson(const CompositeEffectDefinition& d) {
    json j = json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["category"] = d.category;
    if (!d.description.empty()) j["description"] = d.description;
    if (!d.author.empty()) j["author"] = d.author;
    if (!d.tags.empty()) j["tags"] = d.tags;
    j["version"] = d.version;
    j["innerGraph"] = SignalGraphToJson(d.innerGraph);
    json params = json::array();
    for (const CompositeExposedParam& p : d.exposedParams) params.push_back(CompositeExposedParamToJson(p));
    j["exposedParams"] = std::move(params);
    if (!d.exposedResources.empty()) {
        json resources = json::array();
        for (const CompositeExposedResource& r : d.exposedResources)
            resources.push_back(CompositeExposedResourceToJson(r));
        j["exposedResources"] = std::move(resources);
    }
    if (!d.layout.empty()) {
        // The layout is held as JSON text and parsed here so that it is written as a nested value,
        // not as a quoted string. Text that does not parse is discarded without an exception, and
        // the definition is written without a layout.
        json layout = json::parse(d.layout, nullptr, /*allow_exceptions=*/false);
        if (!layout.is_discarded()) j["layout"] = std::move(layout);
    }
    if (!d.createdAt.empty()) j["createdAt"] = d.createdAt;
    if (!d.modifiedAt.empty()) j["modifiedAt"] = d.modifiedAt;
    return j;
}

// A wrongly typed scalar throws out of the whole read, so no partly filled definition is returned.
CompositeEffectDefinition CompositeEffectDefinitionFromJson(const json& j) {
    CompositeEffectDefinition d;
    d.id = ReadString(j, "id");
    d.name = ReadString(j, "name");
    d.category = ReadString(j, "category");
    d.description = ReadString(j, "description");
    d.author = ReadString(j, "author");
    d.version = ReadInt32(j, "version", 1);
    d.createdAt = ReadString(j, "createdAt");
    d.modifiedAt = ReadString(j, "modifiedAt");
    if (const json* tags = Member(j, "tags"); tags != nullptr && tags->is_array()) {
        for (const json& tag : *tags) {
            // Entries that are not strings are dropped one by one; the remaining tags keep their
            // order.
            if (tag.is_string()) d.tags.push_back(tag.get<std::string>());
        }
    }
    if (const json* graph = Member(j, "innerGraph"); graph != nullptr && graph->is_object()) {
        d.innerGraph = ReadSignalGraphJson(*graph);
    }
    if (const json* params = Member(j, "exposedParams"); params != nullptr && params->is_array()) {
        for (const json& p : *params) {
            // An entry that is not an object is skipped, but an object with a wrongly typed member
            // still throws and ends the whole read.
            if (p.is_object()) d.exposedParams.push_back(CompositeExposedParamFromJson(p));
        }
    }
    if (const json* resources = Member(j, "exposedResources"); resources != nullptr && resources->is_array()) {
        for (const json& r : *resources) {
            if (r.is_object()) d.exposedResources.push_back(CompositeExposedResourceFromJson(r));
        }
    }
    if (const json* layout = Member(j, "layout"); layout != nullptr) {
        // Any kind of value is accepted and kept as compact text, so spacing is not preserved: {
        // "a": 1 } is stored as {"a":1}. A JSON null becomes the text null, which is not empty and
        // is written out again as null.
        d.layout = layout->dump();
    }
    return d;
}

} // namespace tonewell
