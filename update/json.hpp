// The JSON type of the update mechanism: ordered, so that a manifest reaches
// the page exactly as received. Same type as the shell's tw::shell::Json.
#pragma once

#include <nlohmann/json.hpp>

namespace tw::update {
using Json = nlohmann::ordered_json;
}  // namespace tw::update
