/*
 * Keeps one map from architecture name to parser function: registration inserts into it, and
 * lookup finds the parser and calls it to build the ModelConfig.
 */
#include "nam/ModelRegistry.h"

#include "nam/Linear.h"
#include "nam/container/Container.h"
#include "nam/convnet/ConvNet.h"
#include "nam/lstm/LSTM.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <map>
#include <stdexcept>

namespace nam {

namespace {
// Built on the first call, so a static registrar in another source file can use it whatever the
// initialization order.
std::map<std::string, ConfigParser>& registry() {
    static std::map<std::string, ConfigParser> map;
    return map;
}
} // namespace

void register_config_parser(const std::string& name, ConfigParser parser) {
    auto& map = registry();
    // Thrown from a static registrar, this has no caller to catch it and ends the process.
    if (map.count(name) != 0)
        throw std::runtime_error("Config parser already registered for: " + name);
    map.emplace(name, parser);
}

std::unique_ptr<ModelConfig> find_config_parser(const std::string& name, const nlohmann::json& config,
                                                double expected_sample_rate) {
    EnsureNamArchitecturesLinked();
    const auto& map = registry();
    const auto it = map.find(name);
    if (it == map.end())
        throw std::runtime_error("No config parser registered for architecture: " + name);
    return it->second(config, expected_sample_rate);
}

} // namespace nam

void EnsureNamArchitecturesLinked() {
    // The volatile array keeps these address references in the binary, so a static link must pull
    // in the object files that define them.
    volatile nam::ConfigParser parsers[] = {
        &nam::linear::create_linear_config,       &nam::lstm::create_lstm_config,
        &nam::convnet::create_convnet_config,     &nam::wavenet::create_wavenet_config,
        &nam::container::create_container_config,
    };
    (void)parsers;
}
