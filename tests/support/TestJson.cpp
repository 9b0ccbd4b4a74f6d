// The one instantiation of the JSON type the test sources use (TestPch.h declares it extern).
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
