/*
 * Converts presets between their in-memory form and JSON, and reads and writes them as files.
 * Reading goes from text through a parsed JSON value to a Preset, with wrong member types thrown
 * as exceptions that the text and file readers turn into an empty result, some with a reason. Both
 * directions pass through EnsureScenes, so a converted preset has at least one scene. File
 * functions use the file's own folder as the base for relative resource paths, while the plain
 * text pair has no base and leaves paths as they are.
 */
#include "controller/presets/PresetDocumentJson.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "engine/graph/GraphNormalization.h"
#include "engine/graph/SignalGraphJson.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Throws the library's own type error, so callers need a single handler for its conversions and
// these checks. A numeric name gives: preset member "name" has the wrong type (number).
[[noreturn]] void Reject(const char* key, const json& found) {
    throw json::type_error::create(302, std::string("preset member \"") + key + "\" has the wrong type (" +
                                            found.type_name() + ")",
                                   &found);
}

// The pointer aims into the object and is valid only while that is unchanged. A member holding
// JSON null is found, and so differs from a missing one.
const json* FindMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member reads as an empty string, but a present one of another type is rejected, null
// included.
std::string ReadString(const json& object, const char* key) {
    const json* v = FindMember(object, key);
    if (v == nullptr) return {};
    if (!v->is_string()) Reject(key, *v);
    return v->get<std::string>();
}

// Paths are stored as UTF-8 whatever the platform's narrow encoding; PathFromText is the inverse.
std::string DocumentPathText(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::filesystem::path PathFromText(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is checked before the
// cast, since converting an out-of-range double to an integer is undefined.
std::int32_t VersionFromNumber(const json& v, const char* key) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
        Reject(key, v);
    // The parser stores non-negative integers as unsigned, so a plain 2 takes the double route
    // below; a double holds every 32-bit integer exactly.
    if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<std::int32_t>(v.get<std::int64_t>());
    return static_cast<std::int32_t>(d);
}

// Leading white space and a sign allowed; parsing stops at the first non-digit.
std::int32_t VersionFromString(const json& v) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (s[i] - '0');
        // The bound is one above the maximum so that "-2147483648" gets through, while
        // "2147483648" is refused by the range check after the sign is applied. Checking at each
        // digit also keeps a long number from overflowing the 64-bit value.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) Reject("version", v);
    }
    // Text such as "v2" or an empty string has no leading digits and is rejected, whereas "3.1"
    // reads as 3.
    if (digits == 0) Reject("version", v);
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        Reject("version", v);
    return static_cast<std::int32_t>(value);
}

// Appends to the lists already in out. A missing list, or one that is not an array, is passed
// over, but an entry that is not an object rejects the whole preset.
void ReadGraphLists(const json& graph, SignalGraph& out, const std::optional<std::filesystem::path>& folder) {
    if (const json* nodes = FindMember(graph, "nodes"); nodes != nullptr && nodes->is_array()) {
        for (const json& n : *nodes) {
            if (!n.is_object()) Reject("nodes", n);
            out.nodes.push_back(GraphNodeFromJson(n, folder));
        }
    }
    if (const json* edges = FindMember(graph, "edges"); edges != nullptr && edges->is_array()) {
        for (const json& e : *edges) {
            if (!e.is_object()) Reject("edges", e);
            // An edge object that yields no edge is dropped without failing the document.
            if (std::optional<GraphEdge> edge = GraphEdgeFromDocumentJson(e)) out.edges.push_back(std::move(*edge));
        }
    }
}

json GraphToPresetJson(const SignalGraph& graph, const std::optional<std::filesystem::path>& folder) {
    json nodes = json::array();
    for (const GraphNode& n : graph.nodes) nodes.push_back(GraphNodeToPresetJson(n, folder));
    json edges = json::array();
    for (const GraphEdge& e : graph.edges) edges.push_back(GraphEdgeToPresetJson(e));
    return json{{"edges", std::move(edges)}, {"nodes", std::move(nodes)}};
}

// With a folder the path is made relative to it, which ResolvePresetRelativePath reverses on
// reading; without one it is written as it stands.
std::string WritePathText(const std::filesystem::path& path, const std::optional<std::filesystem::path>& folder) {
    return DocumentPathText(folder ? MakePresetRelativePath(path, *folder) : path);
}

} // namespace

// Reconciles the working graph with the scenes: whichever side is empty is filled from the other,
// within the limits below.
void Preset::EnsureScenes() {
    if (scenes.empty()) {
        scenes.push_back(PresetScene{"scene-1", "Scene 1", graph});
    } else if (scenes.size() == 1 && !GraphHasContent(scenes.front().graph) && GraphHasContent(graph)) {
        // Only a lone empty scene takes the working graph. With two or more scenes nothing is
        // copied into them, even if they are all empty.
        scenes.front().graph = graph;
    }
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const std::string position = std::to_string(i + 1);
        if (scenes[i].id.empty()) {
            // A filled-in id that another scene already carries would leave one of the
            // two unselectable.
            const std::string id = MakeSceneId(i);
            const bool taken = std::any_of(scenes.begin(), scenes.end(),
                                           [&](const PresetScene& other) { return other.id == id; });
            // With the ids "" and "scene-1", the first scene would get "scene-1", which is taken,
            // so the search from count + 1 gives it "scene-3".
            scenes[i].id = taken ? MakeUniqueSceneId(scenes) : id;
        }
        if (scenes[i].title.empty()) scenes[i].title = "Scene " + position;
        NormalizeSignalGraph(scenes[i].graph);
    }
    // This comes after the loop so that the copied graph is already normalised; front() is valid
    // because an empty list was given a scene above.
    if (!GraphHasContent(graph)) graph = scenes.front().graph;
    NormalizeSignalGraph(graph);
}

// The working graph is overwritten, so edits not yet stored in a scene are lost; StoreGraphInScene
// must come first to keep them.
bool Preset::ActivateScene(const std::string& sceneId, std::string& activeSceneId) {
    EnsureScenes();
    if (scenes.empty()) return false;
    const PresetScene* chosen = sceneId.empty() ? nullptr : FindScene(sceneId);
    if (chosen == nullptr) chosen = &scenes.front();
    graph = chosen->graph;
    NormalizeSignalGraph(graph);
    // Written last, so sceneId and activeSceneId may be the same string.
    activeSceneId = chosen->id;
    return true;
}

std::filesystem::path ResolvePresetRelativePath(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& presetFolder) {
    // An empty path must stay empty, or it would turn into the folder itself. With the folder
    // /p/Lead, "irs/cab.wav" becomes /p/Lead/irs/cab.wav, while "../cab.wav" comes back
    // unresolved.
    if (!presetFolder || path.empty() || path.is_absolute() || PathHasParentReference(path)) return path;
    return (*presetFolder / path).lexically_normal();
}

// Compares whole path components, so a name like "a..b" does not count. Absolute paths give false
// even with ".." in them.
bool PathHasParentReference(const std::filesystem::path& path) {
    if (path.is_absolute()) return false;
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

json PresetSceneToJson(const PresetScene& scene, const std::optional<std::filesystem::path>& presetFolder) {
    json j = json::object();
    j["graph"] = GraphToPresetJson(scene.graph, presetFolder);
    j["id"] = scene.id;
    if (!scene.title.empty()) j["title"] = scene.title;
    return j;
}

// A missing graph leaves the scene empty, and a missing id or title stays blank until EnsureScenes
// fills it.
PresetScene PresetSceneFromJson(const json& j, const std::optional<std::filesystem::path>& presetFolder) {
    PresetScene scene;
    scene.id = ReadString(j, "id");
    scene.title = ReadString(j, "title");
    if (const json* graph = FindMember(j, "graph"); graph != nullptr && graph->is_object())
        ReadGraphLists(*graph, scene.graph, presetFolder);
    NormalizeSignalGraph(scene.graph);
    return scene;
}

// Empty optional members are left out; the reader gives empty strings for them, so the record
// survives the round trip.
json EmbeddedResourceToJson(const EmbeddedResource& r, const std::optional<std::filesystem::path>& presetFolder) {
    json j = json::object();
    if (!r.data.empty()) j["data"] = r.data;
    if (!r.hash.empty()) j["hash"] = r.hash;
    j["id"] = r.id;
    j["name"] = r.name;
    if (!r.originalPath.empty()) j["originalPath"] = WritePathText(r.originalPath, presetFolder);
    j["type"] = r.type;
    return j;
}

EmbeddedResource EmbeddedResourceFromJson(const json& j, const std::optional<std::filesystem::path>& presetFolder) {
    EmbeddedResource r;
    r.id = ReadString(j, "id");
    r.type = ReadString(j, "type");
    r.name = ReadString(j, "name");
    r.hash = ReadString(j, "hash");
    r.data = ReadString(j, "data");
    r.originalPath = ResolvePresetRelativePath(PathFromText(ReadString(j, "originalPath")), presetFolder);
    return r;
}

// Works on a copy because EnsureScenes changes the preset. The working graph is not written as a
// member of its own: edits must be in a scene before saving, and a preset read back starts with
// its first scene's graph.
json PresetDocumentToJsonObject(const Preset& preset, const std::optional<std::filesystem::path>& presetFolder) {
    Preset copy = preset;
    copy.EnsureScenes();
    json j = json::object();
    if (!copy.author.empty()) j["author"] = copy.author;
    if (!copy.category.empty()) j["category"] = copy.category;
    if (!copy.createdAt.empty()) j["createdAt"] = copy.createdAt;
    if (!copy.description.empty()) j["description"] = copy.description;
    // JSON has no literal for a non-finite number; such a level is left out.
    if (copy.designedPeakInputDbfs && std::isfinite(*copy.designedPeakInputDbfs))
        j["designedPeakInputDbfs"] = *copy.designedPeakInputDbfs;
    if (!copy.embeddedResources.empty()) {
        json list = json::array();
        for (const EmbeddedResource& r : copy.embeddedResources) list.push_back(EmbeddedResourceToJson(r, presetFolder));
        j["embeddedResources"] = std::move(list);
    }
    j["id"] = copy.id;
    if (!copy.modifiedAt.empty()) j["modifiedAt"] = copy.modifiedAt;
    j["name"] = copy.name;
    json scenes = json::array();
    for (const PresetScene& s : copy.scenes) scenes.push_back(PresetSceneToJson(s, presetFolder));
    j["scenes"] = std::move(scenes);
    if (!copy.tags.empty()) j["tags"] = copy.tags;
    j["version"] = copy.version;
    return j;
}

// Text members of the wrong type are rejected, but lists and graphs of the wrong type are treated
// as missing.
Preset PresetDocumentFromJsonObject(const json& j, const std::optional<std::filesystem::path>& presetFolder) {
    if (!j.is_object()) Reject("(document)", j);
    Preset p;
    p.id = ReadString(j, "id");
    p.name = ReadString(j, "name");
    if (const json* v = FindMember(j, "version")) {
        if (v->is_number()) p.version = VersionFromNumber(*v, "version");
        else if (v->is_string()) p.version = VersionFromString(*v);
    }
    // A numeric "formatVersion" overrides "version": "1" with a formatVersion of 3 gives 3. A
    // malformed "version" string still fails first, and with neither member the default of 2
    // stays.
    if (const json* v = FindMember(j, "formatVersion"); v != nullptr && v->is_number())
        p.version = VersionFromNumber(*v, "formatVersion");
    p.author = ReadString(j, "author");
    p.category = ReadString(j, "category");
    p.description = ReadString(j, "description");
    p.createdAt = ReadString(j, "createdAt");
    p.modifiedAt = ReadString(j, "modifiedAt");
    if (const json* tags = FindMember(j, "tags"); tags != nullptr && tags->is_array()) {
        for (const json& t : *tags) {
            if (!t.is_string()) Reject("tags", t);
            p.tags.push_back(t.get<std::string>());
        }
    }
    if (const json* v = FindMember(j, "designedPeakInputDbfs"); v != nullptr && v->is_number()) {
        const double d = v->get<double>();
        if (std::isfinite(d)) p.designedPeakInputDbfs = d;
    }
    if (const json* graph = FindMember(j, "graph"); graph != nullptr && graph->is_object())
        ReadGraphLists(*graph, p.graph, presetFolder);
    if (const json* scenes = FindMember(j, "scenes"); scenes != nullptr && scenes->is_array()) {
        for (const json& s : *scenes)
            if (s.is_object()) p.scenes.push_back(PresetSceneFromJson(s, presetFolder));
    }
    // Must follow the reading of both graph and scenes, since either may have to supply the other.
    p.EnsureScenes();
    if (const json* list = FindMember(j, "embeddedResources"); list != nullptr && list->is_array()) {
        for (const json& r : *list) {
            if (!r.is_object()) Reject("embeddedResources", r);
            p.embeddedResources.push_back(EmbeddedResourceFromJson(r, presetFolder));
        }
    }
    return p;
}

// Strict handling makes the dump throw on text that is not valid UTF-8 instead of replacing bytes.
std::string PresetDocumentToJson(const Preset& preset) {
    return PresetDocumentToJsonObject(preset).dump(2, ' ', false, json::error_handler_t::strict);
}

std::optional<Preset> PresetDocumentFromJson(const std::string& text) {
    try {
        const json j = json::parse(text, nullptr, true, false);
        return PresetDocumentFromJsonObject(j);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// A library exception's text without its "[json.exception.…] " tag.
std::string PresetReadReason(const std::exception& e) {
    std::string text = e.what();
    if (text.rfind("[json.exception.", 0) == 0) {
        // For example, "[json.exception.type_error.302] preset member ..." is cut to "preset
        // member ...".
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// The line the parser stopped on: its own "at line N" when it says so, else counted up
// to the byte it stopped at.
std::string PresetTextErrorLine(const json::parse_error& e, const std::string& text) {
    const std::string what = e.what();
    const auto at = what.find("at line ");
    if (at != std::string::npos) {
        std::string digits;
        for (std::size_t i = at + 8; i < what.size() && std::isdigit(static_cast<unsigned char>(what[i])); ++i)
            digits += what[i];
        if (!digits.empty()) return digits;
    }
    const std::size_t end = std::min(e.byte > 0 ? e.byte - 1 : 0, text.size());
    return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<long>(end), '\n'));
}

} // namespace

// Parsing and conversion are caught apart, so a syntax error names its line and a wrong member
// names its key. On success why is left untouched.
std::optional<Preset> ReadPresetDocumentText(const std::string& text, std::string& why,
                                             const std::optional<std::filesystem::path>& presetFolder) {
    json j;
    try {
        j = json::parse(text, nullptr, true, false);
    } catch (const json::parse_error& e) {
        why = "not valid JSON at line " + PresetTextErrorLine(e, text);
        return std::nullopt;
    } catch (const std::exception& e) {
        why = "not valid JSON: " + PresetReadReason(e);
        return std::nullopt;
    }
    try {
        return PresetDocumentFromJsonObject(j, presetFolder);
    } catch (const std::exception& e) {
        why = PresetReadReason(e);
        return std::nullopt;
    }
}

std::optional<Preset> ReadPresetDocumentFile(const std::filesystem::path& path, std::string& why) {
    std::error_code ec;
    // A missing file returns nothing and leaves why alone. A caller that tells missing from
    // unreadable by why must clear it before the call.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "the file cannot be opened";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ReadPresetDocumentText(text.str(), why, path.parent_path());
}

// Failure shows in two ways: false from the write, or an exception when the folder cannot be
// created or the text is not valid UTF-8.
bool WritePresetDocumentFile(const Preset& preset, const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    // The whole text is built before the file is touched, so a preset that cannot be serialised
    // leaves the existing file as it was.
    const std::string text =
        PresetDocumentToJsonObject(preset, folder).dump(2, ' ', false, json::error_handler_t::strict);
    return WriteTextFileAtomically(path, text);
}

// Gives no reason: a file that is missing, cannot be opened or does not convert returns the same
// empty result. ReadPresetDocumentFile is the variant that explains.
std::optional<Preset> LoadPresetDocumentFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const json j = json::parse(text.str(), nullptr, true, false);
        return PresetDocumentFromJsonObject(j, path.parent_path());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tonewell
