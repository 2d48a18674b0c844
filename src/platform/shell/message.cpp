#include "platform/shell/message.hpp"

#include <stdexcept>

#include "platform/base/secret_json.hpp"

namespace ostrel::shell {
namespace {

struct TooDeep : std::exception {};

}  // namespace

std::optional<Json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  auto cb = [&](int, Json::parse_event_t ev, Json&) -> bool {
    using E = Json::parse_event_t;
    if (ev == E::object_start || ev == E::array_start) {
      if (++depth > max_depth) throw TooDeep{};
    } else if (ev == E::object_end || ev == E::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, true, false);
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
  std::optional<Json> parsed = parse_bounded_json(text);
  if (!parsed) {
    return std::unexpected("invalid message: not JSON, or nested more than " + std::to_string(kMaxMessageDepth) +
                           " levels deep");
  }
  Json& msg = *parsed;
  auto field = [&](const char* name) -> Json* {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(name);
    return it == msg.end() ? nullptr : &it.value();
  };
  Json* cmd = field("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    wipe_json_strings(msg);
    return std::unexpected(std::string("invalid message"));
  }
  PageMessage out;
  out.cmd = cmd->get<std::string>();
  if (Json* token = field("token"); token != nullptr && token->is_string()) out.token = token->get<std::string>();
  if (Json* args = field("args")) {
    if (!args->is_object()) {
      wipe_json_strings(msg);
      return std::unexpected("invalid args for command `" + out.cmd + "`: expected an object");
    }
    out.args = std::move(*args);
  }
  wipe_json_strings(msg);
  return out;
}

}  // namespace ostrel::shell
