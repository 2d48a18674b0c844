// Checks a JSON value against a type expression of the command schema (see core/json.hpp).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace ostrel::testing {

// What in `value` does not fit `type` ("answer.profiles[0].name: ..."); empty when it fits.
std::vector<std::string> shape_problems(const Json& type, const Json& value, const std::string& path = "answer");

}  // namespace ostrel::testing
