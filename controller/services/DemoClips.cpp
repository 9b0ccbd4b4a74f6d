/*
 * Serves bundled demo clips out of a JSON manifest under the resource root: one call lists ids and
 * titles, the others turn an id into a path or into the file's bytes. Each call parses the
 * manifest again, so nothing is cached or shared between them. Failures come back as an empty
 * list, path or byte vector, without a reason.
 */
#include "controller/services/DemoClips.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "controller/ControllerHelpers.h"
#include "platform/BoundedFileRead.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr std::uintmax_t kMaxManifestBytes = 1u << 20;

std::optional<json> ReadManifest(const std::filesystem::path& resourceRoot) {
    if (resourceRoot.empty()) return std::nullopt;
    const std::filesystem::path path = resourceRoot / "ui" / "demo" / "clips.json";
    std::error_code ec;
    // When file_size fails it returns the largest uintmax_t, so the size comparison also rejects
    // that error; exactly 1048576 bytes still passes.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > kMaxManifestBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, malformed text yields a discarded value, which fails is_object() below.
    json manifest = json::parse(text, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("clips") || !manifest["clips"].is_array()) return std::nullopt;
    return manifest;
}

} // namespace

json DemoClipListJson(const std::filesystem::path& resourceRoot) {
    json list = json::array();
    const std::optional<json> manifest = ReadManifest(resourceRoot);
    if (!manifest) return list;
    for (const json& clip : (*manifest)["clips"]) {
        if (!clip.is_object()) continue;
        const std::string id = TextOrEmpty(clip, "id");
        if (id.empty()) continue;
        list.push_back(json{{"id", id}, {"title", TextOrEmpty(clip, "title")}});
    }
    return list;
}

std::filesystem::path FindDemoClip(const std::filesystem::path& resourceRoot, const std::string& clipId,
                                   std::string* title) {
    if (clipId.empty()) return {};
    const std::optional<json> manifest = ReadManifest(resourceRoot);
    if (!manifest) return {};
    for (const json& clip : (*manifest)["clips"]) {
        if (!clip.is_object() || TextOrEmpty(clip, "id") != clipId) continue;
        // Keeps only the last path component, so "sub/../kick.wav" becomes "kick.wav" and a
        // manifest entry can't name another directory.
        const std::filesystem::path file = std::filesystem::path(TextOrEmpty(clip, "file")).filename();
        // The first entry with a matching id decides: a bad file name ends the search, even if a
        // later duplicate is usable.
        if (file.empty() || file == "." || file == "..") return {};
        if (title != nullptr) {
            auto named = clip.find("title");
            *title = named != clip.end() && named->is_string() ? named->get<std::string>() : clipId;
        }
        return resourceRoot / "ui" / "demo" / file;
    }
    return {};
}

// `title` is filled during the lookup, so it may be set even when the read then yields no bytes.
std::vector<std::uint8_t> ReadDemoClipFile(const std::filesystem::path& resourceRoot, const std::string& clipId,
                                           std::string* title) {
    const std::filesystem::path path = FindDemoClip(resourceRoot, clipId, title);
    if (path.empty()) return {};
    return platform::ReadBoundedFile(path, kMaxDemoClipBytes, platform::EmptyFile::Refused).bytes;
}

} // namespace tonewell
