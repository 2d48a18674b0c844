// Masks AWS access-key ids and 40-character secret-like tokens in a text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

std::string redact_secrets(std::string_view text);

}  // namespace ostrel::core
