#include "platform/shell/message.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/base/json_text.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"

namespace ostrel::shell {
std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
  // The reader is iterative in its depth bound and builds no tree past it; a member given twice
  // makes the message unreadable (arguments must not carry two values for one name).
  if (text.size() > kMaxMessageBytes) return std::unexpected(too_long_refusal());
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

bool starts_with_token(std::string_view start, std::string_view token) {
  constexpr std::string_view kHead = R"({"cmd":")";
  if (token.empty() || !start.starts_with(kHead)) return false;
  // The end of the command's text: the first quote not escaped.
  std::size_t i = kHead.size();
  while (i < start.size() && start[i] != '"') i += start[i] == '\\' ? 2 : 1;
  if (i >= start.size()) return false;
  const std::string field = std::string(R"(","token":")") + std::string(token) + R"(","args":)";
  return start.substr(i).starts_with(field);
}

std::string too_long_refusal() {
  return "invalid message: longer than " + std::to_string(kMaxMessageBytes >> 20) + " MiB";
}

std::string too_much_at_once_refusal() {
  return "invalid message: more than " + std::to_string(kMaxMessageBytesInFlight >> 20) +
         " MiB of messages are being read";
}

bool MessageBudget::take(std::size_t bytes) {
  std::lock_guard lock(m_);
  if (bytes > bound_ || used_ > bound_ - bytes) return false;
  used_ += bytes;
  return true;
}

void MessageBudget::give(std::size_t bytes) {
  std::lock_guard lock(m_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

std::size_t MessageBudget::in_flight() const {
  std::lock_guard lock(m_);
  return used_;
}

std::expected<std::string, std::string> take_message_text(std::size_t units, MessageBudget& budget,
                                                          const std::function<std::optional<TextPiece>(std::size_t)>& piece,
                                                          std::size_t* charged) {
  *charged = 0;
  if (units > kMaxMessageBytes) return std::unexpected(too_long_refusal());
  // The buffer starts at the lower bound (one byte a unit) and grows by what the pieces read so
  // far say the whole text needs; the budget is charged by every buffer reserved, the old and the
  // new one both while the text moves between them.
  if (!budget.take(units)) return std::unexpected(too_much_at_once_refusal());
  std::size_t taken = units;
  std::string text;
  text.reserve(units);
  auto refuse = [&](std::string why) -> std::unexpected<std::string> {
    wipe_string(text);
    budget.give(taken);
    return std::unexpected(std::move(why));
  };
  for (std::size_t from = 0; from < units;) {
    std::optional<TextPiece> p = piece(from);
    if (!p || p->units == 0 || p->units > units - from) {
      if (p) wipe_string(p->utf8);
      return refuse("invalid message");
    }
    from += p->units;
    const std::size_t bytes = text.size() + p->utf8.size();
    if (bytes > kMaxMessageBytes) {
      wipe_string(p->utf8);
      return refuse(too_long_refusal());
    }
    if (bytes > taken) {
      // At the rate of bytes a unit seen so far, or just what this piece needs when the budget
      // has no room for more.
      const double rate = static_cast<double>(bytes) / static_cast<double>(from);
      const std::size_t estimate =
          std::min(kMaxMessageBytes, static_cast<std::size_t>(std::ceil(rate * static_cast<double>(units))));
      std::size_t size = std::max(bytes, estimate);
      if (!budget.take(size)) {
        size = bytes;
        if (!budget.take(size)) {
          wipe_string(p->utf8);
          return refuse(too_much_at_once_refusal());
        }
      }
      {
        std::string grown;
        grown.reserve(size);
        grown.append(text);
        wipe_string(text);
        text.swap(grown);
      }  // the old buffer, zeroed, is released here
      budget.give(taken);
      taken = size;
    }
    text.append(p->utf8);
    wipe_string(p->utf8);
  }
  *charged = taken;
  return text;
}

std::optional<std::string> EventListeners::listen(std::int64_t id, std::string_view event) {
  if (event.size() > kMaxEventNameBytes) {
    return "invalid args for command `plugin:event|listen`: an event name is at most " +
           std::to_string(kMaxEventNameBytes) + " bytes";
  }
  std::lock_guard lock(m_);
  auto it = listeners_.find(id);
  if (it != listeners_.end()) {
    it->second = std::string(event);
    return std::nullopt;
  }
  if (listeners_.size() >= kMaxEventListeners) {
    return "invalid args for command `plugin:event|listen`: more than " + std::to_string(kMaxEventListeners) +
           " listeners";
  }
  listeners_.emplace(id, std::string(event));
  return std::nullopt;
}

void EventListeners::unlisten(std::int64_t id) {
  std::lock_guard lock(m_);
  listeners_.erase(id);
}

std::size_t EventListeners::size() const {
  std::lock_guard lock(m_);
  return listeners_.size();
}

}  // namespace ostrel::shell
