#include "commands/dispatch.hpp"

#include <exception>
#include <fmt/format.h>

#include "core/redact.hpp"
#include "platform/base/secret_json.hpp"
#include "platform/runtime/pool.hpp"

namespace ostrel {

Args::Args(std::string_view command, const Json& args, ChannelFactory open_channel)
    : command_(command), args_(args), open_channel_(std::move(open_channel)) {}

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

ArgError Args::missing(std::string_view key) const {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                              key, command_, command_, key)};
}

ArgError Args::invalid(std::string_view key, std::string_view reason) const {
  // Reasons never quote the offending value; masking still guards texts from nested records.
  return ArgError{
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, redact_secrets(reason))};
}

std::expected<std::shared_ptr<Channel>, ArgError> Args::channel(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(missing(key));
  std::shared_ptr<Channel> ch = open_channel_ ? open_channel_(*v) : nullptr;
  if (!ch) return std::unexpected(invalid(key, json_invalid_type(*v, "a callback channel")));
  return ch;
}

std::expected<SecretString, ArgError> Args::secret(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(key, json_invalid_type(*v, "a string")));
  // The arguments belong to the request being run, which is not const: wiping its copy is safe.
  std::string& held = const_cast<Json*>(v)->get_ref<std::string&>();
  SecretString out(held);
  wipe_string(held);
  return out;
}

void CommandTable::add(std::string name, CommandFn fn) {
  for (auto& [n, f] : entries_)
    if (n == name) {
      f = std::move(fn);
      return;
    }
  entries_.emplace_back(std::move(name), std::move(fn));
}

const CommandFn* CommandTable::find(std::string_view name) const {
  for (const auto& [n, f] : entries_)
    if (n == name) return &f;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [n, f] : entries_) out.push_back(n);
  return out;
}

namespace {

CommandOutcome run_command(const CommandFn& fn, AppState& state, const InvokeRequest& request) {
  Args args(request.command, request.args, request.open_channel);
  try {
    return fn(state, args);
  } catch (const std::exception& e) {
    return std::unexpected(new_app_error(ErrorCode::Internal, e.what()));
  } catch (...) {
    return std::unexpected(new_app_error(ErrorCode::Internal, "The command failed unexpectedly."));
  }
}

}  // namespace

bool dispatch_invoke(const CommandTable& table, AppState& state, InvokeRequest request) {
  const CommandFn* found = table.find(request.command);
  if (found == nullptr) return false;
  if (request.command == "restart_app") {
    // Runs at once on the calling thread; the process is replaced, nothing is answered.
    auto outcome = run_command(*found, state, request);
    if (request.responder) answer(*request.responder, std::move(outcome));
    return true;
  }
  spawn([fn = *found, &state, request = std::move(request)]() mutable {
    auto outcome = run_command(fn, state, request);
    if (request.responder) answer(*request.responder, std::move(outcome));
    wipe_json_strings(request.args);  // the arguments may have carried keys
  });
  return true;
}

void answer(Responder& responder, CommandOutcome outcome) {
  if (!outcome) {
    if (auto* app = std::get_if<AppError>(&outcome.error())) {
      responder.reject_json(json_dump(app_error_to_value(*app)));
    } else {
      responder.reject_text(std::get<ArgError>(outcome.error()).text);
    }
    return;
  }
  if (auto* raw = std::get_if<RawBytes>(&*outcome)) {
    responder.resolve_bytes(std::move(raw->bytes));
    return;
  }
  std::string text;
  try {
    text = std::get<Json>(*outcome).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    std::string w = e.what();
    if (auto p = w.find("] "); p != std::string::npos) w.erase(0, p + 2);
    responder.reject_json(json_dump(Json(redact_secrets(w))));
    return;
  }
  // The tree may hold revealed keys; the text is the responder's to wipe.
  wipe_json_strings(std::get<Json>(*outcome));
  responder.resolve_json(std::move(text));
}

}  // namespace ostrel
