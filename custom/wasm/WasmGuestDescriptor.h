#pragma once

// What a WebAssembly effect module says about itself: a text of key=value lines in the
// guest's memory, turned into name, category, thumbnail, up to eight guest parameters
// and extra resource slots. The same key/value pairs are cached in a node's config
// ("wasmGuestDescriptor") as a compact JSON array of {"key", "value"} objects.
//
// Plain values and pure functions: any thread except the audio thread (everything here
// allocates). Nothing throws except SerializeWasmDescriptorConfig and
// WasmDescriptorConfigToJson, as noted there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

// One guest parameter: the guest slot (0..7) it is read from, and its registry record
// (key = the parameter id, name, defaultValue, min, max, unit, group, advanced, step,
// labels; the other fields keep their defaults).
struct WasmGuestParameter {
    std::uint32_t slot = 0;
    EffectParameterDescriptor descriptor;

    bool operator==(const WasmGuestParameter&) const = default;
};

using WasmDescriptorEntries = std::vector<std::pair<std::string, std::string>>;

struct WasmGuestDescriptor {
    // Every accepted line except the "effect.thumbnail..." ones, in text order (the
    // category value normalised), then ("effect.thumbnailDataUrl", url) when the
    // descriptor ends with a thumbnail. This list is what the cached form holds.
    WasmDescriptorEntries entries;
    std::string name;        // "effect.name" / "effect.title": the label the page shows
    std::string version;
    std::string description;
    std::string category = "utility"; // always normalised
    std::string thumbnailDataUrl;     // empty, or a data URL FilterThumbnailDataUrl accepts
    std::vector<WasmGuestParameter> parameters; // ascending parameter number
    // Extra resource files: resourceId, displayName, resourceType, resourceIndex (>= 1),
    // allowBrowseFile, parameterId, parameterValue. Ascending resource number.
    std::vector<ExposedResource> resourceSlots;

    bool operator==(const WasmGuestDescriptor&) const = default;
};

// Longest key or value (thumbnail values excepted) kept from a descriptor line, in bytes.
inline constexpr std::size_t kWasmDescriptorTextLimit = 1000;

// The category rule shared with custom effect entries: spaces (only ' ') trimmed at
// both ends; kept when 1..40 bytes of ASCII letters, digits, ' ', '-' or '_', else
// "utility".
std::string NormalizeCustomEffectCategory(std::string_view category);

// The thumbnail rule shared with custom effect entries: the text unchanged when it is at
// most 1 MiB, starts with "data:image/png;base64," (or jpeg, gif, webp) and continues
// only with base64 characters; otherwise empty.
std::string FilterThumbnailDataUrl(std::string_view dataUrl);

// Small steps of the parser, exposed for their callers and tests.
std::string TrimDescriptorText(std::string_view text); // space, \t, \n, \v, \f, \r
bool ParseDescriptorBool(std::string_view text);        // "1", "true", "yes", "on", any case
std::vector<std::string> SplitDescriptorList(std::string_view text); // at '|', each item trimmed
// key = prefix + "." + N + "." + attribute -> (N, attribute); N unsigned decimal.
std::optional<std::pair<std::uint32_t, std::string>> ParseDescriptorIndexedKey(std::string_view key,
                                                                               std::string_view prefix);
std::string TruncateDescriptorText(std::string_view text); // first 1000 bytes

// Lines -> pairs -> descriptor. No value on a refusal, with one sentence in *error when
// given.
std::optional<WasmGuestDescriptor> ParseWasmDescriptorText(std::string_view text, std::string* error = nullptr);
std::optional<WasmGuestDescriptor> BuildWasmGuestDescriptor(const WasmDescriptorEntries& entries,
                                                            std::string* error = nullptr);

// The cached form: [{"key":"...","value":"..."},...] without white space. The bytes are
// copied from guest memory as they are, so an entry that is not valid UTF-8 makes these
// throw nlohmann::json::type_error; callers catch it.
std::string SerializeWasmDescriptorConfig(const WasmDescriptorEntries& entries);
std::string WasmDescriptorConfigToJson(const WasmGuestDescriptor& descriptor);

// Reads the cached form back and builds the descriptor from it. Elements that are not
// objects are skipped; pairs with an empty key are dropped. Never throws.
std::optional<WasmGuestDescriptor> ParseWasmDescriptorConfig(std::string_view text, std::string* error = nullptr);

} // namespace tonewell
