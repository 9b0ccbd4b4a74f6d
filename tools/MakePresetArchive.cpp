// Builds a preset collection archive from its JSON document: one "presets.json" entry,
// deflated, with a fixed time stamp so the same document always gives the same bytes.
// The factory archive in ui/presets/factory is made with it from
// tools/factory-presets/presets.json:
//   quillvane-make-preset-archive tools/factory-presets/presets.json
//       ui/presets/factory/Quillvane.quillvane.presets  (one command line)
// A test holds the shipped archive to its source document.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <zip.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quillvane-make-preset-archive <presets.json> <archive>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("presets") || !document["presets"].is_array()) {
        std::cerr << argv[1] << ": not a preset collection document\n";
        return 1;
    }
    const std::string body = document.dump(2);
    std::remove(argv[2]);
    int error = 0;
    zip_t* archive = zip_open(argv[2], ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr) {
        std::cerr << argv[2] << ": cannot create (" << error << ")\n";
        return 1;
    }
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "presets.json", source, ZIP_FL_ENC_UTF_8);
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1704067200, 0) != 0 || zip_close(archive) != 0) {
        std::cerr << argv[2] << ": cannot write\n";
        zip_discard(archive);
        return 1;
    }
    return 0;
}
