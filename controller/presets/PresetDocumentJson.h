#pragma once

// The one preset format, in two forms:
// - store form: the text kept in the document store, the working copy's cached text and
//   wherever a preset travels as text; paths are kept as written;
// - file form: a preset file; paths inside the file's folder are written relative to it.
// Objects list their members in byte order; text is indented by two spaces. Reading is
// all or nothing. Message thread; every function allocates; none keeps state.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocument.h"

namespace tonewell {

// Store form. Throws nlohmann::json::type_error when a text is not valid UTF-8.
std::string PresetDocumentToJson(const Preset& preset);
// Nothing when the text does not parse or a member has a type that rejects the preset.
std::optional<Preset> PresetDocumentFromJson(const std::string& text);

// The same, saying why a text is not a preset ("not valid JSON at line 3", or the member
// that rejects it); `why` is left alone on success.
std::optional<Preset> ReadPresetDocumentText(const std::string& text, std::string& why,
                                             const std::optional<std::filesystem::path>& presetFolder = std::nullopt);

// File form. Creating the parent folder may throw std::filesystem::filesystem_error;
// false when the atomic write fails (the previous file is then untouched).
bool WritePresetDocumentFile(const Preset& preset, const std::filesystem::path& path);
// Nothing when the file cannot be opened or its text is rejected.
std::optional<Preset> LoadPresetDocumentFile(const std::filesystem::path& path);
// The same, saying why a file that exists is not a preset; nothing and no reason for a
// file that is not there.
std::optional<Preset> ReadPresetDocumentFile(const std::filesystem::path& path, std::string& why);

// The JSON object of a whole document; presetFolder is set for the file form.
nlohmann::json PresetDocumentToJsonObject(const Preset& preset,
                                          const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
// Throws nlohmann::json::exception when the object rejects the preset.
Preset PresetDocumentFromJsonObject(const nlohmann::json& object,
                                    const std::optional<std::filesystem::path>& presetFolder = std::nullopt);

// Record forms. Readers throw nlohmann::json::exception on a rejecting member.
nlohmann::json PresetSceneToJson(const PresetScene& scene,
                                 const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
PresetScene PresetSceneFromJson(const nlohmann::json& json,
                                const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
nlohmann::json EmbeddedResourceToJson(const EmbeddedResource& resource,
                                      const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
EmbeddedResource EmbeddedResourceFromJson(const nlohmann::json& json,
                                          const std::optional<std::filesystem::path>& presetFolder = std::nullopt);

// A non-empty relative path without ".." is joined onto the folder (file form); every
// other path, and every path of the store form, stays as written.
std::filesystem::path ResolvePresetRelativePath(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& presetFolder);
// True when the path is relative and one of its elements is "..".
bool PathHasParentReference(const std::filesystem::path& path);

} // namespace tonewell
