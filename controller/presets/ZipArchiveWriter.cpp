/*
 * Builds a zip archive in memory and shapes the names it is saved under. BuildPresetArchive checks
 * the presets and resources, writes the JSON document that lists them, then hands views of that
 * text and of the resource bytes to WriteZipArchive. That function runs libzip over a growable
 * source and copies the finished bytes out. The two name functions at the end are separate from
 * this path and work on text alone.
 */
#include "controller/presets/ZipArchiveWriter.h"

#include <set>

#include <zip.h>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr std::string_view kCollectionEnding = ".quillvane.presets";
constexpr std::string_view kSingleEnding = ".quillvane.preset";

// Changes ASCII letters only and keeps the byte length, so a length matched on the lowered copy
// can be cut from the original name.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool NameEndsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Frees the source or archive on every early return.
struct ZipParts {
    zip_source_t* target = nullptr;
    zip_t* archive = nullptr;
    // An archive that is still open holds its own reference to the source, so it is discarded
    // first; the reference kept for reading the result is released after it.
    ~ZipParts() {
        if (archive != nullptr) zip_discard(archive);
        if (target != nullptr) zip_source_free(target);
    }
};

} // namespace

std::optional<ByteBuffer> WriteZipArchive(const std::vector<ZipWriteEntry>& entries, std::string& error) {
    zip_error_t zipError;
    zip_error_init(&zipError);
    ZipParts parts;
    parts.target = zip_source_buffer_create(nullptr, 0, 0, &zipError);
    if (parts.target == nullptr) {
        error = "Could not start the archive";
        zip_error_fini(&zipError);
        return std::nullopt;
    }
    // Kept alive past zip_close, which would otherwise free it with the archive.
    zip_source_keep(parts.target);
    parts.archive = zip_open_from_source(parts.target, ZIP_TRUNCATE, &zipError);
    zip_error_fini(&zipError);
    if (parts.archive == nullptr) {
        error = "Could not start the archive";
        return std::nullopt;
    }
    for (const ZipWriteEntry& entry : entries) {
        if (entry.name.empty()) {
            error = "An archive entry has no name";
            return std::nullopt;
        }
        // The final 0 tells libzip not to free the bytes. It reads them only in zip_close, so the
        // views in entries must stay valid until then.
        zip_source_t* data = zip_source_buffer(parts.archive, entry.bytes.data(), entry.bytes.size(), 0);
        if (data == nullptr) {
            error = "Could not add " + entry.name + " to the archive";
            return std::nullopt;
        }
        // No overwrite flag: a repeated name is refused rather than silently replaced.
        const zip_int64_t index = zip_file_add(parts.archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        // A successful add hands data over to the archive; after a refused add it still belongs to
        // this function and must be freed here.
        if (index < 0) {
            zip_source_free(data);
            error = "Could not add " + entry.name + " to the archive";
            return std::nullopt;
        }
        zip_set_file_compression(parts.archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // Compression and writing into the target happen here. A failed close leaves the archive open,
    // so its error text can still be read and ZipParts discards it.
    if (zip_close(parts.archive) != 0) {
        error = std::string("Could not finish the archive: ") + zip_strerror(parts.archive);
        return std::nullopt;
    }
    // The successful close already freed the archive; without this the destructor would discard it
    // a second time.
    parts.archive = nullptr;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(parts.target, &stat) != 0 || zip_source_open(parts.target) != 0) {
        error = "Could not read the finished archive";
        return std::nullopt;
    }
    // The stat gives the size of the whole finished archive, so one read must fill the buffer; a
    // shorter read or -1 is reported as a failure.
    ByteBuffer out(static_cast<std::size_t>(stat.size));
    const zip_int64_t read = zip_source_read(parts.target, out.data(), out.size());
    zip_source_close(parts.target);
    if (read != static_cast<zip_int64_t>(out.size())) {
        error = "Could not read the finished archive";
        return std::nullopt;
    }
    return out;
}

std::optional<ByteBuffer> BuildPresetArchive(const std::vector<Preset>& presets,
                                             const std::vector<ArchiveResource>& resources,
                                             const json& presetFolders, std::string& error) {
    if (presets.empty()) {
        error = "No presets to export";
        return std::nullopt;
    }
    json document = json::object();
    if (presets.size() == 1) {
        document["preset"] = PresetDocumentToJsonObject(presets.front());
    } else {
        json list = json::array();
        for (const Preset& preset : presets) list.push_back(PresetDocumentToJsonObject(preset));
        document["presets"] = std::move(list);
    }
    json listed = json::array();
    std::set<std::string> names;
    for (const ArchiveResource& resource : resources) {
        // Names are compared lower-cased because the reader looks entries up ignoring ASCII case:
        // "Cab.wav" and "cab.wav" would be the same entry to it. One bad resource refuses the
        // whole export.
        if (resource.id.empty() || resource.fileName.empty() || !IsModelOrIrKind(resource.type) ||
            !names.insert(Lower(resource.fileName)).second) {
            error = "Resource \"" + resource.name + "\" cannot be put into the archive";
            return std::nullopt;
        }
        json entry = {{"id", resource.id}, {"name", resource.name}, {"type", resource.type},
                      {"fileName", resource.fileName}};
        if (!resource.category.empty()) entry["category"] = resource.category;
        if (!resource.hash.empty()) entry["hash"] = resource.hash;
        listed.push_back(std::move(entry));
    }
    if (!listed.empty()) document["resources"] = std::move(listed);
    if (presetFolders.is_array() && !presetFolders.empty()) document["presetFolders"] = presetFolders;

    // The strict handler makes dump throw on invalid UTF-8 instead of substituting characters. The
    // text stays in a local because the first entry only views it until the archive is written.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::strict);
    std::vector<ZipWriteEntry> entries;
    entries.push_back({presets.size() == 1 ? "preset.json" : "presets.json",
                       AsBytes(text)});
    for (const ArchiveResource& resource : resources)
        entries.push_back({"resources/" + resource.fileName, ByteView(resource.bytes.data(), resource.bytes.size())});
    return WriteZipArchive(entries, error);
}

std::string SuggestedPresetExportName(const std::string& fileName) {
    std::string name = SanitizeFileName(fileName);
    // Chosen before the cutting loop, so the last ending decides:
    // "Lead.quillvane.preset.quillvane.presets" is cut to "Lead" and becomes
    // "Lead.quillvane.presets".
    const std::string_view ending = NameEndsWith(Lower(name), kCollectionEnding) ? kCollectionEnding : kSingleEnding;
    for (;;) {
        const std::string lower = Lower(name);
        if (NameEndsWith(lower, kCollectionEnding))
            name.resize(name.size() - kCollectionEnding.size());
        else if (NameEndsWith(lower, kSingleEnding))
            name.resize(name.size() - kSingleEnding.size());
        else
            break;
    }
    return name + std::string(ending);
}

std::filesystem::path CollapseRepeatedArchiveExtension(const std::filesystem::path& path) {
    std::string name = PathToGenericUtf8(path.filename());
    const std::string before = name;
    // Each pass drops one copy while two equal endings stand together, so
    // "a.quillvane.preset.quillvane.preset" keeps one. Two different endings in a row are left
    // alone.
    for (std::string_view ending : {kCollectionEnding, kSingleEnding}) {
        const std::string twice = std::string(ending) + std::string(ending);
        while (NameEndsWith(Lower(name), twice)) name.erase(name.size() - ending.size());
    }
    // Returns the given path itself when nothing was cut, without rebuilding it from UTF-8.
    if (name == before) return path;
    return path.parent_path() / PathFromUtf8(name);
}

} // namespace tonewell
