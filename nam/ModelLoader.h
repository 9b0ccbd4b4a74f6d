#pragma once

// Reading model files and building models from them. Everything here runs off the
// audio thread and allocates; every failure is an exception and leaves nothing behind.

#include "nam/DSP.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nam {

// One parsed model file.
struct ModelData {
    std::string version;
    std::string architecture;
    nlohmann::json config;
    nlohmann::json metadata;  // null when the file has none
    std::vector<float> weights;
    double expected_sample_rate = -1.0;
};

// The neural amp effects call the parsed record by this name.
using dspData = ModelData;

struct DSPLoadOptions {
    int oversampleFactor = 1;      // polyphase phases, at least 1
    int oversampleMode = 0;        // 1 keeps the model unwrapped
    int polyphaseThreadCount = 1;  // thread groups of the polyphase model
};

std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path);
std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path, ModelData& out);
std::unique_ptr<DSP> create_dsp_from_file(const std::filesystem::path& path, const DSPLoadOptions& options);
std::unique_ptr<DSP> load_model_file(const std::filesystem::path& path, ModelData& out, const DSPLoadOptions& options);
// One-argument form: the builder for models nested inside a model file.
std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model);
std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model, ModelData& out);
std::unique_ptr<DSP> create_dsp_from_json(const nlohmann::json& model, const DSPLoadOptions& options);
std::unique_ptr<DSP> parse_model_json(const nlohmann::json& model, ModelData& out, const DSPLoadOptions& options);
std::unique_ptr<DSP> create_dsp(ModelData data, const DSPLoadOptions& options);
std::unique_ptr<DSP> create_dsp_default(ModelData data);

std::vector<float> read_weights(const nlohmann::json& model);
// The "sample_rate" member, or -1 when absent or zero or below (no rate known). Throws
// std::runtime_error when a positive rate lies outside kMinModelSampleRate..kMaxModelSampleRate
// (8 kHz to 384 kHz).
double read_sample_rate(const nlohmann::json& model);

// Reads a model file whole. Only a regular file of at most kMaxModelFileBytes is read; it
// is opened without blocking, so a FIFO or device given as a model path is refused at
// once instead of hanging the loader. Throws std::runtime_error with the reason
// ("Config file doesn't exist!\n" when there is no such file).
std::string read_model_file(const std::filesystem::path& path);
// The same checks without reading: throws as read_model_file would for the path.
void check_model_file(const std::filesystem::path& path);
// Parses model-file text (whatever follows the first value is ignored), refusing nesting
// deeper than kMaxJsonDepth and more than kMaxModelJsonValues values while it parses.
nlohmann::json parse_model_text(const std::string& text);
// Throws, as create_dsp would, when the model in data needs more than kMaxModelBytes
// (ModelFootprint.h). Builds nothing but a model's nested condition models.
void check_model_footprint(const ModelData& data);
std::array<int, 3> parse_version(const std::string& version);

// Deepest nesting of arrays and objects accepted in a model file.
inline constexpr int kMaxJsonDepth = 128;
// Throws std::runtime_error when value nests deeper than max_depth (checked without recursion).
void check_json_depth(const nlohmann::json& value, int max_depth = kMaxJsonDepth);

class IVersionSupportChecker {
public:
    virtual ~IVersionSupportChecker() = default;
    // 0 unsupported, 1 partially supported, 2 supported.
    virtual int check(const std::string& version) = 0;
};

class CoreVersionSupportChecker : public IVersionSupportChecker {
public:
    int check(const std::string& version) override;
};

void verify_config_version(const std::string& version);
void set_version_support_checker(std::shared_ptr<IVersionSupportChecker> checker);

} // namespace nam
