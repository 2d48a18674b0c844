#include "commands/dispatch.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "platform/base/secret_json.hpp"
#include "platform/runtime/pool.hpp"

namespace ostrel::commands {

using core::app_error_to_value;
using core::AppError;
using core::ErrorCode;
using core::json_dump;
using core::json_invalid_type;
using core::new_app_error;
using core::redact_secrets;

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

// Commands that wait on a remote endpoint run in one lane per endpoint (the connection the call
// names), at most kCallsPerLane at a time, on a pool of their own; further calls of a lane wait in
// its queue without holding a thread. So a stalled endpoint holds only its own lane: local
// commands (settings, connections, the queue's own commands) and other endpoints' calls run.
constexpr std::size_t kCallsPerLane = 16;

std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lane of a call that reaches an endpoint; none for a local command.
std::optional<std::string> endpoint_lane(const InvokeRequest& request) {
  if (auto id = text_member(request.args, "profileId")) return "profile " + *id;
  if (request.command == "test_connection" || request.command == "enqueue_copy") {
    const Json* nested = nullptr;
    if (request.args.is_object()) {
      auto it = request.args.find("args");
      if (it != request.args.end()) nested = &*it;
    }
    if (nested != nullptr) {
      if (auto id = text_member(*nested, "profileId")) return "profile " + *id;
      if (nested->is_object()) {
        auto input = nested->find("input");
        if (input != nested->end())
          if (auto endpoint = text_member(*input, "endpoint")) return "endpoint " + *endpoint;
      }
    }
    return "connection test";
  }
  if (request.command == "check_for_update" || request.command == "install_update") return "update";
  return std::nullopt;
}

TaskPool& endpoint_pool() {
  static TaskPool* pool = new TaskPool(512);  // lives until the process ends
  return *pool;
}

class EndpointLanes {
 public:
  void run(std::string lane, Task task) {
    {
      std::lock_guard lock(m_);
      Lane& l = lanes_[lane];
      if (l.running >= kCallsPerLane) {
        l.waiting.push_back(std::move(task));
        return;
      }
      ++l.running;
    }
    endpoint_pool().spawn([this, lane = std::move(lane), task = std::move(task)]() mutable {
      // The worker goes on with the lane's waiting calls, so a lane never runs more than its bound.
      for (;;) {
        try {
          task();
        } catch (...) {
          // A call that throws still frees its place in the lane.
        }
        std::lock_guard lock(m_);
        auto it = lanes_.find(lane);
        if (it->second.waiting.empty()) {
          if (--it->second.running == 0) lanes_.erase(it);
          return;
        }
        task = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
      }
    });
  }

 private:
  struct Lane {
    std::size_t running = 0;
    std::deque<Task> waiting;
  };
  std::mutex m_;
  std::unordered_map<std::string, Lane> lanes_;
};

EndpointLanes& endpoint_lanes() {
  static EndpointLanes* lanes = new EndpointLanes;
  return *lanes;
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
  std::optional<std::string> lane = endpoint_lane(request);
  Task task = [fn = *found, &state, request = std::move(request)]() mutable {
    auto outcome = run_command(fn, state, request);
    if (request.responder) answer(*request.responder, std::move(outcome));
    wipe_json_strings(request.args);  // the arguments may have carried keys
  };
  if (lane) endpoint_lanes().run(std::move(*lane), std::move(task));
  else spawn(std::move(task));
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

}  // namespace ostrel::commands
