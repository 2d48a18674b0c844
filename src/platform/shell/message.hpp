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

// Parses a whole JSON text with at most `max_depth` nested objects and arrays; none when the text
// is not JSON (invalid UTF-8 included) or nests deeper. The parse is iterative, so no input can
// exhaust the stack.
std::optional<Json> parse_bounded_json(std::string_view text, std::size_t max_depth = kMaxMessageDepth);

struct PageMessage {
  std::string cmd;
  Json args = Json::object();  // moved out of the parsed tree, never copied
  std::string token;           // the bridge script's per-start token; empty when absent
};

// One message {"cmd": text, "token": text, "args": object}; "args" absent reads as {}. On failure
// the refusal text answered to the page, which never quotes the message.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace ostrel::shell
