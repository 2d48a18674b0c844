#include "platform/shell/message.hpp"

#include <stdexcept>

#include "platform/base/json_text.hpp"
#include "platform/base/secret_json.hpp"

namespace ostrel::shell {
std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
  // The reader is iterative in its depth bound and builds no tree past it; a member given twice
  // makes the message unreadable (arguments must not carry two values for one name).
  if (text.size() > kMaxMessageBytes)
    return std::unexpected("invalid message: longer than " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
  std::optional<std::string> duplicate;
  auto parsed = parse_json_text<Json>(text, JsonTextOptions{.max_depth = kMaxMessageDepth,
                                                            .first_duplicate = &duplicate,
                                                            .max_values = kMaxMessageValues,
                                                            .max_members = kMaxMessageMembers});
  if (!parsed) {
    return std::unexpected("invalid message: not JSON, nested more than " + std::to_string(kMaxMessageDepth) +
                           " levels deep, or more than " + std::to_string(kMaxMessageValues) + " values or " +
                           std::to_string(kMaxMessageMembers) + " members in one object");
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
  if (duplicate) {
    wipe_json_strings(msg);
    return std::unexpected("invalid args for command `" + out.cmd + "`: duplicate field `" + *duplicate + "`");
  }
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
