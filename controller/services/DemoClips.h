#pragma once

// The demo clips shipped with the page resources: the manifest root/"ui"/"demo"/"clips.json"
// ({"clips": [{"id", "title", "file"}]}) and the audio files beside it. The manifest is read
// anew on every use. Message thread (or any thread that may do file I/O).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

// [{"id", "title"}] in manifest order; entries without an id are left out, a missing title
// is listed empty. An empty array when the manifest is absent or unreadable.
nlohmann::json DemoClipListJson(const std::filesystem::path& resourceRoot);

// The clip's file under root/"ui"/"demo" (only the last component of its "file": a
// manifest never points outside its folder); empty when the id is not listed. When found,
// `title` gets the clip's title, or the id when it has none. The file itself is not checked.
std::filesystem::path FindDemoClip(const std::filesystem::path& resourceRoot, const std::string& clipId,
                                   std::string* title = nullptr);

// A clip is a short recording: larger files are not read.
inline constexpr std::uint64_t kMaxDemoClipBytes = 256ull << 20;

// The bytes of a listed clip's file, its title as FindDemoClip gives it; empty when the id
// is not listed or its file is absent, empty, too large or unreadable.
std::vector<std::uint8_t> ReadDemoClipFile(const std::filesystem::path& resourceRoot, const std::string& clipId,
                                           std::string* title = nullptr);

} // namespace tonewell
