// libFuzzer target: any byte string given to the model-file reader must either build a
// model that then processes a block, or fail with an exception. Nothing may crash.

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // The loader's own parse: nesting and value-count limits apply while parsing.
        const auto model = nam::parse_model_text(std::string(reinterpret_cast<const char*>(data), size));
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
    return 0;
}
