#include "commands/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "platform/base/secret_json.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/queued_wait.hpp"
#include "platform/runtime/timer.hpp"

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

void ArgDescriber::operator()(std::string_view key, SecretString&) {
  add(key, "string", true);
  entries_.back()["secret"] = true;
}

void ArgDescriber::operator()(std::string_view key, std::shared_ptr<Channel>&, Json message) {
  add(key, Json{{"channel", std::move(message)}}, true);
}

void ArgDescriber::add(std::string_view key, Json type, bool required) {
  Json e = Json::object();
  e["key"] = std::string(key);
  e["type"] = std::move(type);
  e["required"] = required;
  entries_.push_back(std::move(e));
}

void CommandTable::add(std::string name, CommandFn fn) { put(Entry{std::move(name), std::move(fn), std::nullopt}); }

void CommandTable::add_declared(std::string name, CommandDeclaration declaration, CommandFn fn) {
  put(Entry{std::move(name), std::move(fn), std::move(declaration)});
}

void CommandTable::put(Entry entry) {
  for (auto& e : entries_)
    if (e.name == entry.name) {
      e = std::move(entry);
      return;
    }
  entries_.push_back(std::move(entry));
}

const CommandFn* CommandTable::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e.fn;
  return nullptr;
}

const CommandDeclaration* CommandTable::declaration(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return e.declaration ? &*e.declaration : nullptr;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

namespace {

// Replaces every record in `type` by {"ref": name}, keeping its definition in `types`.
Json hoist_records(const Json& type, Json& types) {
  if (!type.is_object()) return type;
  if (type.contains("record")) {
    const std::string name = type.at("record").get<std::string>();
    Json fields = Json::object();
    for (const auto& [key, field] : type.at("fields").items()) fields[key] = hoist_records(field, types);
    Json definition = Json{{"fields", std::move(fields)}};
    if (types.contains(name) && types[name] != definition)
      throw std::logic_error("two different records are named " + name);
    types[name] = std::move(definition);
    return Json{{"ref", name}};
  }
  Json out = Json::object();
  for (const auto& [key, inner] : type.items()) out[key] = key == "enum" ? inner : hoist_records(inner, types);
  return out;
}

}  // namespace

Json command_schema(const CommandTable& table) {
  std::vector<std::string> names = table.names();
  std::sort(names.begin(), names.end());
  Json types = Json::object();
  Json commands = Json::array();
  for (const auto& name : names) {
    const CommandDeclaration* d = table.declaration(name);
    if (d == nullptr) throw std::logic_error("command " + name + " declares neither its arguments nor its answer");
    Json args = Json::array();
    for (const auto& a : d->args) {
      Json e = a;
      e["type"] = hoist_records(a.at("type"), types);
      args.push_back(std::move(e));
    }
    Json c = Json::object();
    c["name"] = name;
    c["args"] = std::move(args);
    c["answer"] = hoist_records(d->answer, types);
    commands.push_back(std::move(c));
  }
  Json sorted = Json::object();
  std::vector<std::string> type_names;
  for (const auto& [n, t] : types.items()) type_names.push_back(n);
  std::sort(type_names.begin(), type_names.end());
  for (const auto& n : type_names) sorted[n] = types[n];
  Json out = Json::object();
  out["commands"] = std::move(commands);
  out["types"] = std::move(sorted);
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
// A call's wait in the queue counts against its own timeout (lane_wait_limit): past it the call
// is answered as timed out without running, and a call that starts earlier has the wait charged
// to its first request.
// The walks of a connection (commands that page through a whole listing: buckets, uploads,
// search, summaries) run in a lane of their own beside it, at most kWalksPerLane at a time, so
// that walks that run long never hold the places its other calls need.
constexpr std::size_t kCallsPerLane = 16;
constexpr std::size_t kWalksPerLane = 8;

// A lane's name and how many of its calls run at a time.
struct LaneName {
  std::string name;
  std::size_t places = kCallsPerLane;
};

bool is_walk(std::string_view command) {
  return command == "list_buckets" || command == "list_multipart_uploads" || command == "search_objects" ||
         command == "summarize_prefixes";
}

std::atomic<std::chrono::steady_clock::duration::rep> g_lane_wait_limit{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLaneWaitLimit).count()};

std::chrono::steady_clock::duration lane_wait_limit() {
  return std::chrono::steady_clock::duration(g_lane_wait_limit.load());
}

AppError waited_too_long_error(std::chrono::steady_clock::duration waited, std::size_t places) {
  AppError e = new_app_error(ErrorCode::Timeout, "The request timed out.");
  e.with_detail(fmt::format("the call waited {} s for one of the {} places of its connection and was not sent",
                            std::chrono::duration_cast<std::chrono::seconds>(waited).count(), places));
  return e;
}

std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lane of a call that reaches an endpoint; none for a local command.
std::optional<LaneName> endpoint_lane(const InvokeRequest& request) {
  if (auto id = text_member(request.args, "profileId")) {
    if (is_walk(request.command)) return LaneName{"walks of profile " + *id, kWalksPerLane};
    return LaneName{"profile " + *id};
  }
  if (request.command == "test_connection" || request.command == "enqueue_copy") {
    const Json* nested = nullptr;
    if (request.args.is_object()) {
      auto it = request.args.find("args");
      if (it != request.args.end()) nested = &*it;
    }
    if (nested != nullptr) {
      if (auto id = text_member(*nested, "profileId")) return LaneName{"profile " + *id};
      if (nested->is_object()) {
        auto input = nested->find("input");
        if (input != nested->end())
          if (auto endpoint = text_member(*input, "endpoint")) return LaneName{"endpoint " + *endpoint};
      }
    }
    return LaneName{"connection test"};
  }
  if (request.command == "check_for_update" || request.command == "install_update") return LaneName{"update"};
  return std::nullopt;
}

TaskPool& endpoint_pool() {
  static TaskPool* pool = new TaskPool(512);  // lives until the process ends
  return *pool;
}

// A call of a lane: run(true) runs it; run(false) answers it as timed out without running it.
using LaneCall = std::move_only_function<void(bool run)>;

class EndpointLanes {
 public:
  void run(const LaneName& name, LaneCall call) {
    std::string lane = name.name;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(m_);
      Lane& l = lanes_[lane];
      if (l.running >= name.places) {
        const std::uint64_t id = ++next_id_;
        l.waiting.push_back(Waiting{id, now, std::move(call)});
        // Answered when it is still waiting at its limit.
        run_at(now + lane_wait_limit(), [this, lane = std::move(lane), id] { expire(lane, id); });
        return;
      }
      ++l.running;
    }
    endpoint_pool().spawn([this, lane = std::move(lane), call = std::move(call)]() mutable {
      // The worker goes on with the lane's waiting calls, so a lane never runs more than its bound.
      std::chrono::steady_clock::duration waited{};
      for (;;) {
        try {
          if (waited >= lane_wait_limit()) {
            call(false);
          } else {
            QueuedWait charged(waited);
            call(true);
          }
        } catch (...) {
          // A call that throws still frees its place in the lane.
        }
        call = nullptr;  // its captured request is released before the next call starts
        std::lock_guard lock(m_);
        auto it = lanes_.find(lane);
        if (it->second.waiting.empty()) {
          if (--it->second.running == 0) lanes_.erase(it);
          return;
        }
        Waiting next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        waited = std::chrono::steady_clock::now() - next.since;
        call = std::move(next.call);
      }
    });
  }

 private:
  struct Waiting {
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point since;
    LaneCall call;
  };
  struct Lane {
    std::size_t running = 0;
    std::deque<Waiting> waiting;
  };

  void expire(const std::string& lane, std::uint64_t id) {
    LaneCall call;
    {
      std::lock_guard lock(m_);
      auto it = lanes_.find(lane);
      if (it == lanes_.end()) return;
      auto& waiting = it->second.waiting;
      auto w = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& x) { return x.id == id; });
      if (w == waiting.end()) return;  // started meanwhile
      call = std::move(w->call);
      waiting.erase(w);
    }
    call(false);
  }

  std::mutex m_;
  std::unordered_map<std::string, Lane> lanes_;
  std::uint64_t next_id_ = 0;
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
  std::optional<LaneName> lane = endpoint_lane(request);
  const std::size_t places = lane ? lane->places : 0;
  const auto queued = std::chrono::steady_clock::now();
  LaneCall call = [fn = *found, &state, request = std::move(request), queued, places](bool run) mutable {
    CommandOutcome outcome =
        run ? run_command(fn, state, request)
            : CommandOutcome(std::unexpected(waited_too_long_error(std::chrono::steady_clock::now() - queued, places)));
    if (request.responder) answer(*request.responder, std::move(outcome));
    wipe_json_strings(request.args);  // the arguments may have carried keys
  };
  if (lane) endpoint_lanes().run(*lane, std::move(call));
  else spawn([call = std::move(call)]() mutable { call(true); });
  return true;
}

void set_lane_wait_limit(std::chrono::milliseconds limit) {
  g_lane_wait_limit.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count());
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
