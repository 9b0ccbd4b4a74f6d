/*
 * Holds composite definitions and the effect registry in step, so that a held definition can be
 * created as a node by its type id. A definition arrives from a caller or from a parsed file, must
 * pass the validity and nesting checks, and only then replaces or joins the held list and gets a
 * registry record whose factory carries its own copy. Replacing has to unregister first, because
 * registration leaves an existing type id alone. Saving only writes a file and does not touch the
 * held list, while deleting removes the file first and the held definition after it.
 */
#include "engine/composite/CompositeEffectLibrary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/EffectTypeRegistry.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "platform/Log.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTag = "[CompositeLibrary] ";

void Log(const std::string& text) { LogLine(std::string(kLogTag) + text); }

// Meant for use after DefinitionFilePath has returned nothing: it repeats the id test to tell
// which half of that check failed. An empty folder with a good id therefore gets the "outside"
// text.
std::string WhyNoFile(const std::string& id, const fs::path& folder) {
    return IsSafeCompositeFileId(id) ? "the file would lie outside " + folder.string()
                                     : std::string("the id is not a safe file name");
}

// Windows reserves these names with an extension too, so only the part before the first dot
// counts: "con.v2" becomes "CON" and is refused. The numbered devices need exactly four
// characters, so "lpt1" is reserved while "COM0" and "COM10" are not.
bool IsReservedDeviceName(std::string_view id) {
    std::string upper;
    for (char c : id.substr(0, id.find('.'))) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    static const std::array<const char*, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (const char* name : kPlain) {
        if (upper == name) return true;
    }
    return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Height of the composite nesting below a definition (1: no composite inside), judged
// on the held definitions with one candidate standing in for its id.
class NestingWalk {
public:
    // Both arguments are kept as references, so they must outlive the walk, and the held list must
    // not change during it.
    NestingWalk(const std::vector<CompositeEffectDefinition>& held, const CompositeEffectDefinition& candidate)
        : held_(held), candidate_(candidate) {}

    // -1 with error() set when a definition contains itself.
    int Height(const CompositeEffectDefinition& definition) {
        // An id gets in here only after everything below it was walked without a cycle, so a hit
        // can skip the path check. It also keeps a composite shared by several parents from being
        // walked again.
        if (const auto known = heights_.find(definition.id); known != heights_.end()) return known->second;
        path_.push_back(definition.id);
        int height = 1;
        const EffectTypeRegistry& registry = EffectTypes();
        const std::string prefix = kCompositeTypePrefix;
        for (const GraphNode& node : definition.innerGraph.nodes) {
            // Aliases are resolved first, otherwise a node stored under an alias of a composite
            // type would escape both the cycle and the depth check.
            const std::string type = registry.ResolveAlias(node.type);
            if (type.rfind(prefix, 0) != 0) continue;
            const std::string childId = type.substr(prefix.size());
            const auto onPath = std::find(path_.begin(), path_.end(), childId);
            // Only ids on the current path count as a cycle. Two inner composites may both use a
            // third one, since its id has left the path before the second use. If a holds b and b
            // holds a, the path is [a, b] and the message reads "composite:a > composite:b >
            // composite:a".
            if (onPath != path_.end()) {
                std::string chain;
                for (auto it = onPath; it != path_.end(); ++it) chain += prefix + *it + " > ";
                error_ = "'" + prefix + childId + "' would contain itself (" + chain + prefix + childId + ")";
                return -1;
            }
            const CompositeEffectDefinition* child = Lookup(childId);
            if (child == nullptr) continue; // unknown types run as pass-through nodes
            const int childHeight = Height(*child);
            // The failure goes straight up without popping path_, so a walk that has returned -1
            // must not be used again.
            if (childHeight < 0) return -1;
            // The deepest child decides. With a holding b and b holding c, where c has no
            // composite inside, the heights are c 1, b 2 and a 3.
            height = std::max(height, childHeight + 1);
        }
        path_.pop_back();
        heights_[definition.id] = height;
        return height;
    }

    const std::string& error() const { return error_; }

private:
    const CompositeEffectDefinition* Lookup(const std::string& id) const {
        // The candidate comes before the held list, so a definition about to be replaced is judged
        // by its new content, also when it is reached through others.
        if (id == candidate_.id) return &candidate_;
        for (const CompositeEffectDefinition& d : held_) {
            if (d.id == id) return &d;
        }
        return nullptr;
    }

    const std::vector<CompositeEffectDefinition>& held_;
    const CompositeEffectDefinition& candidate_;
    std::map<std::string, int> heights_;
    std::vector<std::string> path_;
    std::string error_;
};

} // namespace

// No path separator or colon gets through, so the id stays a single path component. The dot rule
// also refuses "." and "..", while dots inside, as in "lead.v2", are fine.
bool IsSafeCompositeFileId(std::string_view id) {
    if (id.empty() || id.size() > CompositeEffectLibrary::kMaxFileIdLength) return false;
    if (id.front() == '.' || id.back() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return !IsReservedDeviceName(id);
}

std::optional<fs::path> CompositeEffectLibrary::DefinitionFilePath(const std::string& id, const fs::path& folder) {
    if (!IsSafeCompositeFileId(id) || folder.empty()) return std::nullopt;
    fs::path target = folder / (id + ".json");
    // The joined path has to split back into exactly this folder and this file name before the
    // file system based check below is asked.
    if (target.parent_path() != folder || target.filename() != fs::path(id + ".json")) return std::nullopt;
    if (!IsPathInside(folder, target)) return std::nullopt;
    return target;
}

// One walk serves both passes, so heights found for the definition are reused for the held ones.
// The limit itself is still allowed.
std::string CompositeEffectLibrary::CheckNesting(const CompositeEffectDefinition& definition) const {
    NestingWalk walk(definitions, definition);
    const int limit = CompositeEffectProcessor::kMaxNestingDepth;
    const int height = walk.Height(definition);
    if (height < 0) return walk.error();
    if (height > limit) {
        return "'" + definition.TypeId() + "' nests composites " + std::to_string(height) + " deep; at most " +
               std::to_string(limit) + " are allowed";
    }
    // Held definitions that contain this one grow with it.
    for (const CompositeEffectDefinition& held : definitions) {
        // A definition may be held while an inner type is still unknown and counted as a plain
        // node. Once that type arrives, its holders get deeper: an outermost composite of height 6
        // whose innermost level names the new type reaches 9 when the newcomer has height 3, and
        // with a limit of 8 the newcomer is refused.
        const int h = walk.Height(held.id == definition.id ? definition : held);
        if (h < 0) return walk.error();
        if (h > limit) {
            return "'" + held.TypeId() + "' would nest composites " + std::to_string(h) + " deep through '" +
                   definition.TypeId() + "'; at most " + std::to_string(limit) + " are allowed";
        }
    }
    return {};
}

bool CompositeEffectLibrary::AddOrReplace(const CompositeEffectDefinition& definition) {
    if (!definition.IsValid()) return false;
    // The check runs before anything is changed, so a refusal leaves the list and the registry as
    // they were.
    if (const std::string error = CheckNesting(definition); !error.empty()) {
        Log("refused composite definition '" + definition.id + "': " + error);
        return false;
    }
    for (CompositeEffectDefinition& held : definitions) {
        if (held.id == definition.id) {
            // Must come before RegisterDefinition, which returns early for a type id still in the
            // registry and would leave the old record and factory in use.
            UnregisterDefinition(held);
            held = definition;
            RegisterDefinition(held);
            return true;
        }
    }
    definitions.push_back(definition);
    RegisterDefinition(definitions.back());
    return true;
}

void CompositeEffectLibrary::Remove(const std::string& id) {
    EffectTypes().Unregister(std::string(kCompositeTypePrefix) + id);
    definitions.erase(std::remove_if(definitions.begin(), definitions.end(),
                                     [&](const CompositeEffectDefinition& d) { return d.id == id; }),
                      definitions.end());
}

// The pointer leads into the held vector: adding or removing a definition may invalidate it, and a
// replacement changes what it points to.
const CompositeEffectDefinition* CompositeEffectLibrary::Find(const std::string& id) const {
    for (const CompositeEffectDefinition& d : definitions) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

void CompositeEffectLibrary::LoadFromFolder(const fs::path& root) {
    if (!fs::exists(root)) return;
    // The order gives the user's files precedence: a user definition with a factory id replaces
    // the factory one. If it is refused, the factory one stays.
    LoadFolder(root / "factory");
    LoadFolder(root / "user");
}

void CompositeEffectLibrary::LoadFolder(const fs::path& folder) {
    if (!fs::exists(folder)) return;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Listing order differs between file systems; by name, the last of two files with
    // the same id wins the same way everywhere.
    std::sort(files.begin(), files.end());

    // Each file stands alone, so a bad one does not stop the rest. Order still matters for cycles:
    // if a.json and b.json hold each other, a is taken in while b is unknown, and b is then
    // refused.
    for (const fs::path& file : files) {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) {
            Log("skipped composite definition file " + file.string() + ": cannot be opened");
            continue;
        }
        CompositeEffectDefinition definition;
        try {
            definition = CompositeEffectDefinitionFromJson(nlohmann::json::parse(stream));
        } catch (const std::exception& e) {
            Log("skipped composite definition file " + file.string() + ": " + e.what());
            continue;
        }
        // AddOrReplace would refuse this too, but without a log line. Its nesting refusals are
        // logged there, so its result is not needed below.
        if (!definition.IsValid()) {
            Log("skipped composite definition file " + file.string() + ": id, name or inner nodes missing");
            continue;
        }
        AddOrReplace(definition);
    }
}

bool CompositeEffectLibrary::SaveUserDefinition(const CompositeEffectDefinition& definition, const fs::path& folder) {
    if (!definition.IsValid()) return false;
    try {
        // Tested before create_directories, so a refused id does not leave a new folder behind.
        if (!DefinitionFilePath(definition.id, folder)) {
            Log("refused to save composite definition '" + definition.id + "': " + WhyNoFile(definition.id, folder));
            return false;
        }
        fs::create_directories(folder);
        // Checked again now that the folder exists and links in it resolve.
        const std::optional<fs::path> target = DefinitionFilePath(definition.id, folder);
        if (!target) {
            Log("refused to save composite definition '" + definition.id + "': the file would lie outside " +
                folder.string());
            return false;
        }
        // dump throws on text that is not valid UTF-8; the surrounding try turns that into a
        // logged false, as it does for file system errors.
        const std::string text = CompositeEffectDefinitionToJson(definition).dump(2);
        return WriteTextFileAtomically(*target, text);
    } catch (const std::exception& e) {
        Log("could not save composite definition '" + definition.id + "': " + e.what());
        return false;
    }
}

bool CompositeEffectLibrary::DeleteUserDefinition(const std::string& id, const fs::path& folder) {
    const std::optional<fs::path> target = DefinitionFilePath(id, folder);
    if (!target) {
        Log("refused to delete composite definition '" + id + "': " + WhyNoFile(id, folder));
        return false;
    }
    // A missing file is no error, so a definition that was never saved can be removed this way. If
    // the file system throws here, Remove is not reached and the definition stays held.
    if (fs::exists(*target)) fs::remove(*target);
    // Drops the id altogether: a factory definition that the user's one had replaced does not come
    // back until its folder is loaded again.
    Remove(id);
    return true;
}

void CompositeEffectLibrary::RegisterDefinition(const CompositeEffectDefinition& definition) {
    EffectTypeRegistry& registry = EffectTypes();
    const std::string typeId = definition.TypeId();
    if (registry.IsRegistered(typeId)) return;

    EffectTypeDescriptor descriptor;
    descriptor.uuid = typeId;
    descriptor.name = definition.name;
    descriptor.category = definition.category;
    descriptor.description = definition.description;
    descriptor.requiresResource = false;
    // Set for every composite, because the processor passes "bpm" on to its inner graph and cannot
    // do so unless the tempo reaches it.
    descriptor.receivesTempo = true;
    for (const CompositeExposedParam& p : definition.exposedParams) {
        EffectParameterDescriptor d;
        d.key = p.paramId;
        d.name = p.displayName;
        d.defaultValue = p.defaultValue;
        d.min = p.minValue;
        d.max = p.maxValue;
        d.unit = p.unit;
        // Any curve text other than "log", including an empty or unknown one, gives taper 0.
        d.taper = p.curve == "log" ? 1 : 0;
        descriptor.parameters.push_back(std::move(d));
    }
    // The inner graph resolves through the library of whoever builds the node.
    registry.Register(typeId, descriptor, [definition]() -> std::unique_ptr<EffectProcessor> {
        return std::make_unique<CompositeEffectProcessor>(definition, CreatingResolver());
    });
}

void CompositeEffectLibrary::UnregisterDefinition(const CompositeEffectDefinition& definition) {
    EffectTypes().Unregister(definition.TypeId());
}

} // namespace tonewell
