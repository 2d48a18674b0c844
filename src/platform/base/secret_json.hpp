// Zeroing the text a JSON tree holds, for trees that carried key material (page messages and
// their arguments, answers that reveal keys).
#pragma once

#include <nlohmann/json.hpp>

namespace ostrel {

// Overwrites every string value of the tree with zeros over its whole capacity and empties it;
// member names are kept. Iterative: a deeply nested tree does not grow the stack.
void wipe_json_strings(nlohmann::ordered_json& tree) noexcept;
void wipe_json_strings(nlohmann::json& tree) noexcept;

}  // namespace ostrel
