/*
 * Turns a guest's key=value text, or its cached JSON form, into a WasmGuestDescriptor. Both
 * readers reduce their input to an ordered list of pairs and pass it to BuildWasmGuestDescriptor,
 * which cuts long texts, gathers the numbered param and resource keys into one attribute map per
 * number, and then has BuildParameters and BuildResources check and convert those maps. The first
 * refusal ends the work with no descriptor and a sentence for the caller. The entries list kept on
 * the way is what gets cached, and feeding it back through the same path yields the same fields.
 */
#include "custom/wasm/WasmGuestDescriptor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "custom/wasm/WasmEffectInternal.h"

namespace tonewell {

namespace {

using Attributes = std::map<std::string, std::string>;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kThumbnailPrefix = "effect.thumbnail";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::uint32_t> ParseUnsigned(std::string_view text) { return wasm_effect_detail::ParseUnsignedText(text); }

// A standard double conversion: leading white space, trailing characters ignored; out
// of the double range is not parsable. NaN and infinities come back as they are.
std::optional<double> ParseDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but leaves it alone on success, so an old ERANGE would
    // otherwise refuse a good number. "0.5dB" gives 0.5, "dB" moves end nowhere and is refused,
    // "1e999" is refused through ERANGE.
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return value;
}

const std::string* Find(const Attributes& attributes, const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : &it->second;
}

// A title beats a name whatever their order in the text, and an empty title counts as absent.
std::string FirstNonEmpty(const Attributes& attributes, const std::string& fallback) {
    for (const char* name : {"title", "name"})
        if (const std::string* v = Find(attributes, name); v != nullptr && !v->empty()) return *v;
    return fallback;
}

// A finite number, else the fallback: a default or step of NaN or infinity would reach
// the guest, the node's params and the preset JSON (where it turns into null).
double FiniteOr(const Attributes& attributes, const char* name, double fallback) {
    const std::string* v = Find(attributes, name);
    if (v == nullptr) return fallback;
    const std::optional<double> d = ParseDouble(*v);
    return (d && std::isfinite(*d)) ? *d : fallback;
}

// min and max: absent or not parsable gives the fallback; NaN stays NaN so that the
// range check refuses it; an infinity counts as not parsable.
double BoundOr(const Attributes& attributes, const char* name, double fallback) {
    const std::string* v = Find(attributes, name);
    if (v == nullptr) return fallback;
    const std::optional<double> d = ParseDouble(*v);
    if (!d || std::isinf(*d)) return fallback;
    return *d;
}

// The result is false in every case, so a check can report and refuse in one return statement; a
// null error just drops the text.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// Works in ascending parameter number, since the map is ordered. On a refusal, out may already
// hold earlier parameters, so the caller must discard it.
bool BuildParameters(const std::map<std::uint32_t, Attributes>& params, WasmGuestDescriptor& out,
                     std::string* error) {
    std::set<std::string> ids;
    std::set<std::uint32_t> slots;
    for (const auto& [n, attributes] : params) {
        const std::string number = std::to_string(n);
        const std::string* id = Find(attributes, "id");
        if (id == nullptr || id->empty())
            return Fail(error, "WASM descriptor param." + number + " is missing required 'id'.");
        // Without a slot attribute the parameter number is the slot: param.3 reads slot 3, while
        // param.12 needs an explicit slot. A slot text that does not parse empties the optional
        // and is refused below instead of falling back to the number.
        std::optional<std::uint32_t> slot = n;
        if (const std::string* s = Find(attributes, "slot")) slot = ParseUnsigned(*s);
        if (!slot || *slot > 7)
            return Fail(error, "WASM descriptor param." + number + " declares slot outside the supported 0..7 range.");
        if (ids.count(*id) != 0) return Fail(error, "WASM descriptor declares duplicate parameter id '" + *id + "'.");
        // Clashes arise between different numbers, for example param.0 without a slot and param.5
        // with slot=0. Distinct slots within 0..7 also cap the list at eight parameters.
        if (slots.count(*slot) != 0)
            return Fail(error, "WASM descriptor declares multiple parameters for guest slot " + std::to_string(*slot) + ".");

        WasmGuestParameter p;
        p.slot = *slot;
        EffectParameterDescriptor& d = p.descriptor;
        d.key = *id;
        d.name = FirstNonEmpty(attributes, *id);
        d.defaultValue = FiniteOr(attributes, "default", 0.0);
        d.min = BoundOr(attributes, "min", 0.0);
        d.max = BoundOr(attributes, "max", 1.0);
        // Written as a negation because comparisons with NaN are false: max < min would let a NaN
        // bound through. The defaults take part too, so min=2 without a max is compared with 1 and
        // refused, while equal bounds pass.
        if (!(d.max >= d.min)) return Fail(error, "WASM descriptor param '" + *id + "' has max < min.");
        if (const std::string* v = Find(attributes, "unit")) d.unit = *v;
        if (const std::string* v = Find(attributes, "group")) d.group = *v;
        if (const std::string* v = Find(attributes, "advanced")) d.advanced = ParseDescriptorBool(*v);
        d.step = FiniteOr(attributes, "step", 0.0);
        if (const std::string* v = Find(attributes, "labels")) d.labels = SplitDescriptorList(*v);
        // Labels only fill gaps: "Off|On" alone gives unit "enum" and step 1, but a given unit or
        // nonzero step stays.
        if (!d.labels.empty()) {
            if (d.unit.empty()) d.unit = "enum";
            if (d.step == 0.0) d.step = 1.0;
        }
        ids.insert(*id);
        slots.insert(*slot);
        // d refers into p, so it must not be used after this move.
        out.parameters.push_back(std::move(p));
    }
    return true;
}

bool BuildResources(const std::map<std::uint32_t, Attributes>& resources, WasmGuestDescriptor& out,
                    std::string* error) {
    for (const auto& [n, attributes] : resources) {
        const std::string* id = Find(attributes, "id");
        if (id == nullptr || id->empty())
            return Fail(error, "WASM descriptor resource." + std::to_string(n) + " is missing required 'id'.");
        ExposedResource r;
        r.resourceId = *id;
        r.displayName = FirstNonEmpty(attributes, *id);
        const std::string* type = Find(attributes, "type");
        r.resourceType = type != nullptr ? *type : "blob";
        std::uint32_t slot = n + 1u; // wraps to 0 for the last N, which the check refuses
        // Unlike a parameter's slot, a text that does not parse is ignored here and the default
        // stays, so resource.0 still gets slot 1.
        if (const std::string* s = Find(attributes, "slot"))
            if (std::optional<std::uint32_t> parsed = ParseUnsigned(*s)) slot = *parsed;
        // Slots above 2147483647 turn negative here, so the single <= 0 check below refuses them
        // together with 0; 4294967295 becomes -1.
        r.resourceIndex = static_cast<std::int32_t>(slot);
        const std::string* browse = Find(attributes, "allowBrowseFile");
        // Browsing is allowed when the attribute is absent; once present, anything but a
        // recognised true word turns it off, an empty value included.
        r.allowBrowseFile = browse == nullptr || ParseDescriptorBool(*browse);
        if (r.resourceIndex <= 0)
            return Fail(error, "WASM descriptor resource '" + *id +
                                   "' must use a positive resource slot; slot 0 is reserved for the module itself.");
        if (const std::string* v = Find(attributes, "parameterId")) r.parameterId = *v;
        if (const std::string* v = Find(attributes, "parameterValue")) {
            const std::optional<double> d = ParseDouble(*v);
            // A value that is present but not a finite number becomes 0, whereas an absent one
            // leaves the field's own default.
            r.parameterValue = (d && std::isfinite(*d)) ? *d : 0.0;
        }
        out.resourceSlots.push_back(std::move(r));
    }
    return true;
}

} // namespace

// Its own results pass unchanged, "utility" included, so a category read back from the cached
// entries survives a second run.
std::string NormalizeCustomEffectCategory(std::string_view category) {
    const std::size_t first = category.find_first_not_of(' ');
    if (first == std::string_view::npos) return "utility";
    const std::size_t last = category.find_last_not_of(' ');
    const std::string_view trimmed = category.substr(first, last - first + 1);
    if (trimmed.size() > 40) return "utility";
    for (const char c : trimmed) {
        // Explicit ranges keep the result independent of the locale; bytes of non-ASCII characters
        // match none of them and lead to "utility".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '_';
        if (!ok) return "utility";
    }
    return std::string(trimmed);
}

std::string FilterThumbnailDataUrl(std::string_view dataUrl) {
    // The limit covers prefix and payload together, and checking it first bounds the scan below.
    if (dataUrl.size() > 1048576) return {};
    std::size_t prefixLength = 0;
    for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/gif;base64,",
                                    "data:image/webp;base64,"}) {
        if (StartsWith(dataUrl, prefix)) {
            prefixLength = prefix.size();
            break;
        }
    }
    // Zero means that no prefix matched. The match is case-sensitive, and "image/jpg" is not among
    // the accepted types.
    if (prefixLength == 0) return {};
    for (const char c : dataUrl.substr(prefixLength)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return {};
    }
    return std::string(dataUrl);
}

std::string TrimDescriptorText(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    // A character that is not white space is known to exist here, so last is valid and not before
    // first.
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

// Only ASCII letters are lowered and nothing is trimmed: "YES" is true, " yes" is false. Values
// from descriptor text arrive already trimmed.
bool ParseDescriptorBool(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// Empty items between separators keep their place, so later labels do not shift: "A||B" gives "A",
// "", "B". A trailing separator adds nothing, so "A|B|" gives two items, and a lone "|" gives one
// empty item.
std::vector<std::string> SplitDescriptorList(std::string_view text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            std::string last = TrimDescriptorText(text.substr(start));
            // What follows the last separator adds a label only when it holds one.
            if (!last.empty() || start == 0) items.push_back(std::move(last));
            break;
        }
        items.push_back(TrimDescriptorText(text.substr(start, bar - start)));
        // start may now equal text.size(); find then reports nothing and substr yields an empty
        // view, which ends the loop.
        start = bar + 1;
    }
    // White space alone is no label.
    if (items.size() == 1 && items[0].empty() && text.find('|') == std::string_view::npos) items.clear();
    return items;
}

std::optional<std::pair<std::uint32_t, std::string>> ParseDescriptorIndexedKey(std::string_view key,
                                                                               std::string_view prefix) {
    // The size test must come before the index, which is not bounds-checked. The '.' test keeps
    // "params.3.id" from matching the prefix "param".
    if (!StartsWith(key, prefix) || key.size() <= prefix.size() || key[prefix.size()] != '.') return std::nullopt;
    const std::string_view rest = key.substr(prefix.size() + 1);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> n = ParseUnsigned(rest.substr(0, dot));
    if (!n) return std::nullopt;
    // Only the first dot after the number separates, so "param.3.a.b" gives 3 and "a.b".
    return std::make_pair(*n, std::string(rest.substr(dot + 1)));
}

std::string TruncateDescriptorText(std::string_view text) {
    return std::string(text.substr(0, std::min(text.size(), kWasmDescriptorTextLimit)));
}

std::optional<WasmGuestDescriptor> ParseWasmDescriptorText(std::string_view text, std::string* error) {
    WasmDescriptorEntries pairs;
    std::size_t start = 0;
    // With <=, an empty text or the piece after a final newline still gets one pass and is skipped
    // as blank. The last pass sets start to text.size() + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string line = TrimDescriptorText(raw);
        // Must advance before the continue below, or a blank or comment line would repeat forever.
        start = end + 1;
        // A '#' starts a comment only as the first character after trimming; later in a line it
        // belongs to the key or value.
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits, so a value may contain more of them, as base64 padding does.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            Fail(error, "WASM descriptor line is missing '=': " + line);
            return std::nullopt;
        }
        std::string key = TrimDescriptorText(std::string_view(line).substr(0, eq));
        if (key.empty()) {
            Fail(error, "WASM descriptor contains an empty key.");
            return std::nullopt;
        }
        pairs.emplace_back(std::move(key), TrimDescriptorText(std::string_view(line).substr(eq + 1)));
    }
    return BuildWasmGuestDescriptor(pairs, error);
}

// Entries are applied in order, so a repeated key overwrites the earlier value, even with an empty
// one, while both stay in the entries list. Unknown keys are kept there too but set no field.
std::optional<WasmGuestDescriptor> BuildWasmGuestDescriptor(const WasmDescriptorEntries& entries, std::string* error) {
    WasmGuestDescriptor d;
    std::string dataUrl, base64, mimeType = "image/png";
    std::map<std::uint32_t, Attributes> params, resources;
    for (const auto& [rawKey, rawValue] : entries) {
        const std::string key = TruncateDescriptorText(rawKey);
        // Thumbnail values skip the length limit, as image data would not fit in it. They also
        // stay out of the entries here, because only the final, filtered URL is added at the end.
        const bool thumbnail = StartsWith(key, kThumbnailPrefix);
        const std::string value = thumbnail ? rawValue : TruncateDescriptorText(rawValue);
        if (!thumbnail) d.entries.emplace_back(key, key == "effect.category" ? NormalizeCustomEffectCategory(value) : value);

        if (key == "effect.name" || key == "effect.title") d.name = value;
        else if (key == "effect.version") d.version = value;
        else if (key == "effect.description") d.description = value;
        else if (key == "effect.category") d.category = NormalizeCustomEffectCategory(value);
        else if (key == "effect.thumbnailDataUrl") dataUrl = value;
        else if (key == "effect.thumbnailBase64") base64 = value;
        else if (key == "effect.thumbnailMimeType") mimeType = value.empty() ? "image/png" : value;
        else if (auto p = ParseDescriptorIndexedKey(key, "param")) params[p->first][p->second] = value;
        else if (auto r = ParseDescriptorIndexedKey(key, "resource")) resources[r->first][r->second] = value;
    }
    // Parameters go first, so their error is the one reported when both groups are faulty. The
    // half-filled d is dropped on refusal.
    if (!BuildParameters(params, d, error) || !BuildResources(resources, d, error)) return std::nullopt;
    // The parts are joined only when no full URL was given; a given URL that the filter refuses
    // does not bring the base64 text back into play.
    if (dataUrl.empty() && !base64.empty()) dataUrl = "data:" + mimeType + ";base64," + base64;
    // A refused thumbnail is left empty without failing the descriptor.
    d.thumbnailDataUrl = FilterThumbnailDataUrl(dataUrl);
    if (!d.thumbnailDataUrl.empty()) d.entries.emplace_back("effect.thumbnailDataUrl", d.thumbnailDataUrl);
    return d;
}

std::string SerializeWasmDescriptorConfig(const WasmDescriptorEntries& entries) {
    nlohmann::json array = nlohmann::json::array();
    // Each inner pair starts with a string, so nlohmann::json builds an object from this list, not
    // an array of arrays.
    for (const auto& [key, value] : entries) array.push_back({{"key", key}, {"value", value}});
    return array.dump();
}

std::string WasmDescriptorConfigToJson(const WasmGuestDescriptor& descriptor) {
    return SerializeWasmDescriptorConfig(descriptor.entries);
}

std::optional<WasmGuestDescriptor> ParseWasmDescriptorConfig(std::string_view text, std::string* error) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end());
        if (!parsed.is_array()) {
            Fail(error, "WASM descriptor config must be a JSON array of { key, value } entries.");
            return std::nullopt;
        }
        WasmDescriptorEntries pairs;
        for (const nlohmann::json& element : parsed) {
            if (!element.is_object()) continue;
            std::string key, value;
            // get throws a type_error when the member is not a string, so {"key": 5} refuses the
            // whole config through the catch below, while a missing value just stays empty.
            if (auto k = element.find("key"); k != element.end()) key = k->get<std::string>();
            if (auto v = element.find("value"); v != element.end()) value = v->get<std::string>();
            if (!key.empty()) pairs.emplace_back(std::move(key), std::move(value));
        }
        return BuildWasmGuestDescriptor(pairs, error);
    } catch (const nlohmann::json::exception& e) {
        Fail(error, std::string("Failed to parse WASM descriptor config: ") + e.what());
        return std::nullopt;
    }
}

} // namespace tonewell
