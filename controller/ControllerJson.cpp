// The one instantiation of the JSON type the controller's sources use (ControllerPch.h
// declares it extern).
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
