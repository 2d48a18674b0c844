// Reading the page's messages to the bridge: a bounded parse of untrusted text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::shell {

using Json = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused before they are built.
inline constexpr std::size_t kMaxMessageDepth = 128;
// Bounds no message of the page reaches (the largest are lists of keys or paths for a queue
// command): a longer text is refused before it is read, and the reading stops at the first
// value or member past the bound.
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;
inline constexpr std::size_t kMaxMessageValues = 1'000'000;
inline constexpr std::size_t kMaxMessageMembers = 10'000;  // of any one object

struct PageMessage {
  std::string cmd;
  Json args = Json::object();  // moved out of the parsed tree, never copied
  std::string token;           // the bridge script's per-start token; empty when absent
};

// One message {"cmd": text, "token": text, "args": object}; "args" absent reads as {}. On failure
// the refusal text answered to the page, which never quotes the message. Time is linear in the
// text's length; a text past the bounds above answers "invalid message" at once.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace ostrel::shell
