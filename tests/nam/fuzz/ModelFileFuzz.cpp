// libFuzzer target: any byte string given to the model-file reader must either build a
// model that then processes a block, or fail with an exception. Nothing may crash.

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto model = nlohmann::json::parse(data, data + size, nullptr, true, false);
        nam::check_json_depth(model);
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
