#pragma once

// Process-wide map from architecture name to configuration parser. Filled by static
// registrars before main runs, read-only afterwards (no lock needed).

#include "nam/DSP.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nam {

using ConfigParser = std::unique_ptr<ModelConfig> (*)(const nlohmann::json& config, double expected_sample_rate);

// Throws std::runtime_error "Config parser already registered for: <name>".
void register_config_parser(const std::string& name, ConfigParser parser);
// Throws std::runtime_error "No config parser registered for architecture: <name>".
std::unique_ptr<ModelConfig> find_config_parser(const std::string& name, const nlohmann::json& config,
                                                double expected_sample_rate);

struct ConfigParserRegistrar {
    ConfigParserRegistrar(const std::string& name, ConfigParser parser) { register_config_parser(name, parser); }
};

} // namespace nam

// Keeps the five built-in registrations when the library is linked statically.
void EnsureNamArchitecturesLinked();
