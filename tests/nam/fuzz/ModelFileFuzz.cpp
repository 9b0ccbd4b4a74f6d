// libFuzzer target: any byte string given as a model file.
// - The model-file reader either builds a model that then processes a block, or fails with an
//   exception. Nothing may crash.
// - The resource library's metadata reader, which streams through the file without building a
//   tree, never throws or crashes, and on a file that is valid JSON it reads what a full parse
//   reads: every string field it takes equals the parsed string, and every number it keeps as
//   text parses to the same number.

#include "effects/neural/models/NamModelMetadata.h"
#include "nam/ModelLoader.h"
#include "tests/support/TempFolder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

void RunModel(const std::string& text) {
    try {
        // The loader's own parse: nesting and value-count limits apply while parsing.
        const auto model = nam::parse_model_text(text);
        auto dsp = nam::create_dsp_from_json(model);
        dsp->reset(48000.0, 64);
        std::vector<std::vector<double>> in(dsp->get_in_channels(), std::vector<double>(100, 0.25));
        std::vector<std::vector<double>> out(dsp->get_out_channels(), std::vector<double>(100));
        std::vector<double*> ip, op;
        for (auto& v : in)
            ip.push_back(v.data());
        for (auto& v : out)
            op.push_back(v.data());
        dsp->process(ip.data(), op.data(), 100);
    } catch (const std::exception&) {
    }
}

// In a folder of its own for the run, removed at exit.
const std::filesystem::path& ModelFile() {
    static const tonewell::test::TempFolder folder("qv-model-fuzz");
    static const std::filesystem::path file = folder / "model.nam";
    return file;
}

[[noreturn]] void Fail(const std::string& what, const std::string& read, const json& parsed) {
    std::fprintf(stderr, "model metadata fuzz: %s: read \"%s\", parsed %s\n", what.c_str(), read.c_str(),
                 parsed.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::abort();
}

// A string field the reader takes, against the parsed tree's value under the same key.
void CheckString(const json& object, const char* key, const std::string& read) {
    const auto it = object.find(key);
    // The reader keeps the last string it met under a key: only a final string value is
    // comparable. Longer strings than the reader collects are read as empty.
    if (it == object.end() || !it->is_string())
        return;
    const std::string& value = it->get_ref<const std::string&>();
    if (value.size() + 2 > tonewell::NamMetadataReader::kMaxTokenBytes)
        return;
    if (read != value)
        Fail(std::string("the string under \"") + key + "\" differs", read, *it);
}

void CheckNumber(const json& object, const char* key, const std::string& read) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return;
    const json again = json::parse(read, nullptr, false);
    if (again.is_discarded() || !again.is_number() || again.get<double>() != it->get<double>())
        Fail(std::string("the number under \"") + key + "\" differs", read, *it);
}

void CheckMetadata(const std::string& text) {
    {
        std::ofstream out(ModelFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            std::abort();
    }
    tonewell::NamFileSummary summary;
    try {
        summary = tonewell::ReadNamFileSummary(ModelFile());
    } catch (...) {
        std::fprintf(stderr, "model metadata fuzz: the metadata reader threw\n");
        std::abort();
    }
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return;
    CheckString(parsed, "version", summary.version);
    CheckString(parsed, "architecture", summary.architecture);
    CheckNumber(parsed, "sample_rate", summary.sample_rate);
    const auto metadata = parsed.find("metadata");
    if (metadata == parsed.end() || !metadata->is_object())
        return;
    CheckString(*metadata, "name", summary.name);
    CheckString(*metadata, "modeled_by", summary.modeled_by);
    CheckString(*metadata, "gear_make", summary.gear_make);
    CheckString(*metadata, "gear_model", summary.gear_model);
    CheckString(*metadata, "gear_type", summary.gear_type);
    CheckString(*metadata, "tone_type", summary.tone_type);
    CheckNumber(*metadata, "input_level_dbu", summary.input_level_dbu);
    CheckNumber(*metadata, "output_level_dbu", summary.output_level_dbu);
    if (const auto training = metadata->find("training"); training != metadata->end() && training->is_object())
        CheckNumber(*training, "final_loss", summary.training_final_loss);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RunModel(text);
    CheckMetadata(text);
    return 0;
}
