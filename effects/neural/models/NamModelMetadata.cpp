/*
 * Scans a model file once as a byte stream, picks out a few descriptive fields and merges them
 * into a record's metadata map. The reader works through Peek, Get and the Skip and Read methods,
 * which share one window position, so each value must be consumed to its end before the next key
 * is read. ReadNamFileSummary nests one handler per JSON object over that reader, and
 * ReadNamModelMetadata applies the resulting summary by mode. The remaining functions work on
 * plain text: they repair UTF-8, normalise gear words and derive a category from the merged map.
 */
#include "effects/neural/models/NamModelMetadata.h"

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace tonewell {

namespace {

// Only the four whitespace bytes JSON allows, independent of locale. kEnd is not among them, so
// loops that skip whitespace stop at the end of input.
bool IsWhitespace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Marks where an unquoted value ends. Counting kEnd as a delimiter is what stops the scalar loops
// when the input runs out in the middle of a value.
bool IsDelimiter(int c) {
    return c == NamMetadataReader::kEnd || IsWhitespace(c) || c == '"' || c == ',' || c == ':' || c == '[' ||
           c == ']' || c == '{' || c == '}';
}

// std::stoi semantics; nullopt when there are no digits or the value leaves int.
std::optional<int> ToInt(const std::string& text) {
    // stoi stops at the first character that does not fit, so "5.7" gives 5, while "-" or a value
    // beyond int throws and becomes nullopt.
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// Keeps a reference, so the stream must outlive the reader. Nothing is read until the first Peek,
// because position and fill both start at 0.
NamMetadataReader::NamMetadataReader(std::istream& stream) : stream_(stream), buffer_(65536, 0) {}

// The only place that refills the window. After it returns a byte, that byte sits at position_,
// which is why other methods may step over it with a bare ++position_; after kEnd they must not.
int NamMetadataReader::Peek() {
    if (position_ >= filled_) {
        // A short last read leaves the stream in a failed state, but its bytes are still served
        // first. The next refill then ends here, and repeated calls keep returning kEnd.
        if (!stream_.good())
            return kEnd;
        stream_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        position_ = 0;
        filled_ = static_cast<std::uint64_t>(stream_.gcount());
        if (filled_ == 0)
            return kEnd;
    }
    // The unsigned cast keeps byte 0xFF at 255; as a signed char it could become -1 and be
    // mistaken for kEnd.
    return static_cast<unsigned char>(buffer_[position_]);
}

int NamMetadataReader::Get() {
    const int c = Peek();
    if (c != kEnd)
        ++position_;
    return c;
}

void NamMetadataReader::SkipWhitespace() {
    while (IsWhitespace(Peek()))
        ++position_;
}

bool NamMetadataReader::CollectString(std::string& token, bool& too_long) {
    token.clear();
    too_long = false;
    if (Get() != '"')
        return false;
    token.push_back('"');
    bool escaped = false;
    for (;;) {
        const int c = Get();
        if (c == kEnd)
            return false;
        // Past the limit the text is dropped but scanning goes on to the closing quote, so the
        // reader stays in step with the file. The limit counts both quotes, leaving room for 65534
        // bytes of content.
        if (!too_long) {
            token.push_back(static_cast<char>(c));
            if (token.size() > kMaxTokenBytes) {
                too_long = true;
                token.clear();
            }
        }
        // An escaped byte is passed over whatever it is. In "a\\" the second backslash is consumed
        // as escaped, so the quote after it closes the string; in "a\"b" the inner quote does not.
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            return true;
        }
    }
}

bool NamMetadataReader::SkipString() {
    if (Get() != '"')
        return false;
    bool escaped = false;
    for (;;) {
        const int c = Get();
        if (c == kEnd)
            return false;
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            return true;
    }
}

// Consumes exactly one value and leaves the following comma or closing bracket for the caller.
// Nesting is tracked with a counter instead of recursion, so deeply nested input cannot exhaust
// the stack.
bool NamMetadataReader::SkipValue() {
    SkipWhitespace();
    const int c = Peek();
    if (c == kEnd)
        return false;
    if (c == '"')
        return SkipString();
    if (c == '{' || c == '[') {
        long depth = 0;
        for (;;) {
            const int d = Peek();
            if (d == kEnd)
                return false;
            // Strings are skipped whole, so brackets inside them never reach the depth count.
            if (d == '"') {
                if (!SkipString())
                    return false;
                continue;
            }
            // Braces and brackets share one counter: for [{}] the depth goes 1, 2, 1, 0 and the
            // value ends at the last byte. Whether each closer matches its opener's kind is not
            // checked.
            ++position_;
            if (d == '{' || d == '[')
                ++depth;
            else if ((d == '}' || d == ']') && --depth == 0)
                return true;
        }
    }
    while (!IsDelimiter(Peek()))
        ++position_;
    return true;
}

bool NamMetadataReader::ReadString(std::string& target) {
    SkipWhitespace();
    if (Peek() != '"')
        return SkipValue();
    std::string token;
    bool too_long = false;
    if (!CollectString(token, too_long))
        return false;
    // An over-long string still counts as read, so the surrounding object goes on, but target
    // keeps its earlier value.
    if (!too_long)
        target = DecodeJsonString(token);
    return true;
}

// Only the first character decides whether this is a number; the rest is copied up to a delimiter
// without checking or conversion, so 1.50e-3 stays exactly that text.
bool NamMetadataReader::ReadNumberText(std::string& target) {
    SkipWhitespace();
    const int c = Peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
        return SkipValue();
    std::string text;
    while (!IsDelimiter(Peek()) && text.size() < kMaxTokenBytes)
        text.push_back(static_cast<char>(Get()));
    // Drops whatever exceeds the length limit, so the reader still ends on a delimiter.
    while (!IsDelimiter(Peek()))
        ++position_;
    target = std::move(text);
    return true;
}

// The element callback must consume its whole element, since the next byte after whitespace has to
// be a comma or the closing bracket.
bool NamMetadataReader::ReadArray(const std::function<bool()>& element) {
    SkipWhitespace();
    if (Get() != '[')
        return false;
    SkipWhitespace();
    if (Peek() == ']') {
        ++position_;
        return true;
    }
    for (;;) {
        if (!element())
            return false;
        SkipWhitespace();
        const int c = Get();
        if (c == ',')
            continue;
        return c == ']';
    }
}

bool NamMetadataReader::ReadObject(const std::function<bool(const std::string& key)>& handler) {
    SkipWhitespace();
    if (Peek() != '{')
        return false;
    ++position_;
    SkipWhitespace();
    if (Peek() == '}') {
        ++position_;
        return true;
    }
    for (;;) {
        SkipWhitespace();
        // Also reached after a comma, so a trailing comma before the closing brace ends the object
        // with false; values handled before it remain stored.
        if (Peek() != '"')
            return false;
        std::string token;
        bool too_long = false;
        if (!CollectString(token, too_long))
            return false;
        SkipWhitespace();
        if (Get() != ':')
            return false;
        // An over-long key is passed on as an empty string, which matches none of the known names,
        // so its value is skipped. Keys without a backslash avoid the JSON parser and just lose
        // their quotes.
        std::string key;
        if (!too_long)
            key = token.find('\\') != std::string::npos ? DecodeJsonString(token) : token.substr(1, token.size() - 2);
        if (!handler(key))
            return false;
        SkipWhitespace();
        const int c = Get();
        if (c == ',')
            continue;
        return c == '}';
    }
}

std::string SanitizeUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    auto cont = [&](size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (cont(i + 1) && cont(i + 2)) {
                const unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
                // Rejects overlong forms and UTF-16 surrogates. ED A0 80 decodes to D800, so it is
                // refused although its continuation bytes are well formed.
                len = (cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF)) ? 3 : 0;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
                const unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                                    (s[i + 3] & 0x3F);
                len = (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
            }
        }
        // Advances by a single byte, so the bytes after a bad lead are judged afresh. ED A0 80
        // therefore yields three replacement characters, and a valid character right after a
        // broken lead survives.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

std::string DecodeJsonString(const std::string& quoted) {
    // The JSON library throws on invalid UTF-8, so repairing the bytes first lets a string with
    // one bad byte still have its escapes decoded.
    const std::string clean = SanitizeUtf8(quoted);
    try {
        const nlohmann::json value = nlohmann::json::parse(clean);
        if (value.is_string())
            return value.get<std::string>();
    } catch (const std::exception&) {
    }
    // Reached for example when the string holds a raw control character, which JSON forbids. The
    // length test keeps the substr arithmetic from wrapping on a token shorter than two bytes.
    return clean.size() >= 2 ? clean.substr(1, clean.size() - 2) : std::string();
}

std::string ArchitectureVersionFor(const std::string& architecture, bool second_generation) {
    if (architecture == "SlimmableContainer")
        return "A2";
    if (architecture == "WaveNet")
        return second_generation ? "A2" : "A1";
    return {};
}

NamFileSummary ReadNamFileSummary(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec)
        return {};
    NamFileSummary summary;
    try {
        // Only a regular file of bounded size; a FIFO is refused instead of blocking the scan.
        nam::check_model_file(path);
        std::ifstream stream(path, std::ios::binary);
        if (!stream)
            return {};
        NamMetadataReader r(stream);
        // Declared outside the handlers because the date parts may come in any order and are
        // joined only once the metadata object has been read.
        std::string year, month, day;
        // Consumes nothing but whitespace, so the reader still stands on the value. Callers use it
        // to skip a value of an unexpected type, such as a null date, instead of ending the whole
        // read.
        auto is_object_next = [&] {
            r.SkipWhitespace();
            return r.Peek() == '{';
        };

        const auto layer = [&](const std::string& key) {
            if (key == "kernel_sizes" || key == "head1x1" || key == "layer1x1") {
                r.second_generation = true;
            } else if (key == "activation") {
                // Here the form of the value decides, not the key: an array marks the second
                // generation, a plain string does not. Peek leaves the value in place for
                // SkipValue below.
                r.SkipWhitespace();
                if (r.Peek() == '[')
                    r.second_generation = true;
            }
            return r.SkipValue();
        };
        const auto config = [&](const std::string& key) {
            if (key != "layers")
                return r.SkipValue();
            r.SkipWhitespace();
            if (r.Peek() != '[')
                return r.SkipValue();
            return r.ReadArray([&] { return is_object_next() ? r.ReadObject(layer) : r.SkipValue(); });
        };
        const auto date = [&](const std::string& key) {
            if (key == "year")
                return r.ReadNumberText(year);
            if (key == "month")
                return r.ReadNumberText(month);
            if (key == "day")
                return r.ReadNumberText(day);
            return r.SkipValue();
        };
        const auto training = [&](const std::string& key) {
            return key == "final_loss" ? r.ReadNumberText(summary.training_final_loss) : r.SkipValue();
        };
        const auto metadata = [&](const std::string& key) {
            if (key == "name")
                return r.ReadString(summary.name);
            if (key == "modeled_by")
                return r.ReadString(summary.modeled_by);
            if (key == "gear_make")
                return r.ReadString(summary.gear_make);
            if (key == "gear_model")
                return r.ReadString(summary.gear_model);
            if (key == "gear_type")
                return r.ReadString(summary.gear_type);
            if (key == "tone_type")
                return r.ReadString(summary.tone_type);
            if (key == "input_level_dbu")
                return r.ReadNumberText(summary.input_level_dbu);
            if (key == "output_level_dbu")
                return r.ReadNumberText(summary.output_level_dbu);
            if (key == "date")
                return is_object_next() ? r.ReadObject(date) : r.SkipValue();
            if (key == "training")
                return is_object_next() ? r.ReadObject(training) : r.SkipValue();
            return r.SkipValue();
        };
        // Without a year there is no date. A missing month or day becomes 0, so year 2023 and
        // month 5 give "2023-05-00"; a part that is present but not convertible drops the date
        // altogether.
        const auto format_date = [&] {
            if (year.empty())
                return;
            const std::optional<int> y = ToInt(year);
            const std::optional<int> m = month.empty() ? std::optional<int>(0) : ToInt(month);
            const std::optional<int> d = day.empty() ? std::optional<int>(0) : ToInt(day);
            if (!y || !m || !d)
                return;
            char text[12];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d", *y, *m, *d);
            summary.date = text;
        };
        const auto top = [&](const std::string& key) {
            if (key == "version")
                return r.ReadString(summary.version);
            if (key == "architecture")
                return r.ReadString(summary.architecture);
            if (key == "sample_rate")
                return r.ReadNumberText(summary.sample_rate);
            if (key == "metadata") {
                if (!is_object_next())
                    return r.SkipValue();
                // The result is held back so that the date is formatted even when the object
                // breaks off after its date, then passed on to stop the outer read.
                const bool ok = r.ReadObject(metadata);
                format_date();
                return ok;
            }
            if (key == "config")
                return is_object_next() ? r.ReadObject(config) : r.SkipValue();
            return r.SkipValue();
        };
        r.ReadObject(top);  // whatever was read before a syntax error stays
        // Derived only after the whole read, because "architecture" and "config" may appear in
        // either order.
        summary.architecture_version = ArchitectureVersionFor(summary.architecture, r.second_generation);
    } catch (const std::exception&) {
        // An exception discards everything gathered so far, unlike a syntax error, which only
        // makes ReadObject return false.
        return {};
    }
    return summary;
}

void ReadNamModelMetadata(NamMetadataMap& metadata, const std::filesystem::path& path, int mode) {
    const NamFileSummary s = ReadNamFileSummary(path);
    // These facts about the file replace existing entries in both modes, but an empty value never
    // wipes one.
    auto always = [&](const char* key, const std::string& value) {
        if (!value.empty())
            metadata[key] = value;
    };
    always("gear_type", s.gear_type);
    always("namFileVersion", s.version);
    always("architecture", s.architecture);
    always("sampleRate", s.sample_rate);
    if (!s.architecture.empty()) {
        const auto it = metadata.find("architectureVersion");
        // These three values are never overwritten or erased here, whatever the file says.
        const bool keep = it != metadata.end() && (it->second == "1" || it->second == "2" || it->second == "custom");
        if (!keep) {
            // An architecture without a derived version removes an older entry, which would
            // otherwise describe a different architecture. When the file names no architecture at
            // all, the entry is left alone.
            if (!s.architecture_version.empty())
                metadata["architectureVersion"] = s.architecture_version;
            else if (it != metadata.end())
                metadata.erase(it);
        }
    }
    auto by_mode = [&](const char* key, const std::string& value) {
        if (value.empty())
            return;
        // A key that exists with an empty value counts as present, so filling does not replace it.
        if (mode == kNamMetadataOverwrite || metadata.find(key) == metadata.end())
            metadata[key] = value;
    };
    by_mode("namName", s.name);
    by_mode("modeledBy", s.modeled_by);
    by_mode("gearMake", s.gear_make);
    by_mode("gearModel", s.gear_model);
    by_mode("toneType", s.tone_type);
    by_mode("inputLevelDbu", s.input_level_dbu);
    by_mode("outputLevelDbu", s.output_level_dbu);
    by_mode("modelDate", s.date);
    by_mode("trainingFinalLoss", s.training_final_loss);
}

std::string NormalizeToken(const std::string& text) {
    // Trimming comes before the replacement, so outer spaces do not turn into dashes: " Full Rig "
    // becomes "full-rig". The unsigned cast is required because isspace is undefined for negative
    // values.
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::string out;
    out.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c == '_' || c == ' ')
            out.push_back('-');
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out.push_back(c);
    }
    return out;
}

std::optional<std::string> NormalizeGearType(const std::string& text) {
    const std::string t = NormalizeToken(text);
    if (t.empty())
        return std::nullopt;
    struct Row {
        const char* result;
        std::vector<const char*> words;
    };
    // Matches whole words only, and the words must be in NormalizeToken's output form: lower case,
    // with dashes for spaces and underscores. "Amp_Cab" becomes "amp-cab" and gives "full-rig",
    // while "amp head" matches nothing.
    static const std::vector<Row> table{
        {"amp", {"amp", "pedal-amp"}},
        {"preamp", {"preamp", "outboard", "studio"}},
        {"pedal", {"pedal", "stomp", "stompbox", "effect", "fx"}},
        {"cab", {"cab", "cabinet", "ir"}},
        {"full-rig", {"full-rig", "fullrig", "amp-cab", "ampcab", "amp+cab", "amp-and-cab", "amp-pedal-cab"}},
    };
    for (const Row& row : table)
        for (const char* w : row.words)
            if (t == w)
                return std::string(row.result);
    return std::nullopt;
}

std::string ReadGearCategory(const std::string& type, const NamMetadataMap& metadata, const std::string& fallback,
                             const std::function<std::string()>& irCategory) {
    if (type == "nam") {
        auto value = [&](const char* key) {
            const auto it = metadata.find(key);
            return it == metadata.end() ? std::string() : it->second;
        };
        // The order is the priority. A word that is missing or not recognised falls through to the
        // next one, so an unknown "gear" does not hide a usable "gear_type".
        for (const std::string& candidate : {value("tone3000Category"), value("gear"), value("gear_type"), fallback})
            if (auto g = NormalizeGearType(candidate))
                return *g;
        return "amp";
    }
    // An empty std::function throws when called, hence the test before use.
    if (type == "ir")
        return irCategory ? irCategory() : fallback;
    return fallback;
}

bool IsNamEffectType(const std::string& type) {
    static const char* const kTypes[] = {
        "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "amp_nam_optimized", "2eb53b40-6139-4696-8820-387ac56ffa91",
        "amp_nam", "c3263344-65e4-4b7e-b102-ea625700e12f", "fx_nam", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
        "amp_nam_blend",
    };
    // Exact, case-sensitive comparison, so a UUID written in upper case does not match.
    for (const char* t : kTypes)
        if (type == t)
            return true;
    return false;
}

} // namespace tonewell
