// The back end's side of the IPC bridge: the command table, argument reading and answers.
//
// The shell hands every invoke request to dispatch_invoke on its main thread. A known command is
// started as its own task on the runtime and dispatch_invoke answers true at once; an unknown name
// answers false and the shell refuses it with "Command {} not found". A call that names a
// connection (`profileId`, or the connection a test or copy names) waits on that endpoint and runs
// in the endpoint's own lane, at most 16 at a time, and a walk of a whole listing (buckets,
// uploads, search, summaries) in the connection's lane of walks beside it, at most 8 at a time;
// local commands never wait behind a lane. A
// call waiting for a place in its lane spends its own timeout (kLaneWaitLimit): at the limit it is
// answered timeout "The request timed out." without being sent, and a call that starts before it
// has the wait counted against its first request's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::commands {

using core::AppError;
using core::ErrorCode;
using core::new_app_error;

struct AppState;

// A callback channel created by the page and passed under an argument key (onBatch, onEvent).
// Messages are delivered in order, exactly once; close() sends the end marker.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& message) = 0;
  virtual void close() = 0;
};

// How the one answer of a call reaches the page. Implementations may be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve_json(std::string json_text) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  // A rejection whose value is JSON text (an AppError record, or a JSON string).
  virtual void reject_json(std::string json_text) = 0;
  // A rejection with a plain text (bridge failures).
  virtual void reject_text(std::string text) = 0;
};

// Opens a channel given the value the page sent under its key; nullptr when the value is no channel.
using ChannelFactory = std::function<std::shared_ptr<Channel>(const Json& value)>;

struct InvokeRequest {
  std::string command;
  Json args = Json::object();
  std::shared_ptr<Responder> responder;  // null for restart_app
  std::string window_label = "main";
  ChannelFactory open_channel;           // set by the shell
};

// A plain-text refusal of the bridge ("invalid args ..."): never an AppError.
struct ArgError {
  std::string text;
};

// Reads a command's arguments by key.
class Args {
 public:
  Args(std::string_view command, const Json& args, ChannelFactory open_channel = {});

  template <class T>
  std::expected<T, ArgError> required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::unexpected(missing(key));
    auto r = JsonCodec<T>::read(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }

  // Missing or null: absent.
  template <class T>
  std::expected<std::optional<T>, ArgError> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = JsonCodec<T>::read(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  std::expected<std::shared_ptr<Channel>, ArgError> channel(std::string_view key) const;

  // A required text argument read into a SecretString; the text held in the request's arguments
  // is overwritten with zeros, so that only the returned copy remains.
  std::expected<SecretString, ArgError> secret(std::string_view key) const;

  const std::string& command() const noexcept { return command_; }

 private:
  const Json* find(std::string_view key) const;
  ArgError missing(std::string_view key) const;
  ArgError invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  const Json& args_;
  ChannelFactory open_channel_;
};

// What a command body answers.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Answer = std::variant<Json, RawBytes>;
using CommandOutcome = std::expected<Answer, std::variant<AppError, ArgError>>;

// A command: reads its arguments and runs its body on a runtime worker thread.
using CommandFn = std::function<CommandOutcome(AppState& state, const Args& args)>;

// A command's arguments as one struct that lists its members once, for reading and for the
// schema, in the order they are read (the first failure is the one answered):
//   struct ListObjectsArgs {
//     Uuid profile_id;
//     std::optional<std::int32_t> max_keys;
//     template <class F> void fields(F& f) { f("profileId", profile_id); f("maxKeys", max_keys); }
//   };
// A std::optional<T> member may be absent or null; a SecretString member is a secret text (see
// Args::secret); a std::shared_ptr<Channel> member is a channel, listed with its messages' type
// (f("onBatch", on_batch, message_shape)); any other member is required.
struct NoArgs {
  template <class F>
  void fields(F&) {}
};

// Reads an argument struct's members from Args, stopping at the first failure.
class ArgReader {
 public:
  explicit ArgReader(const Args& args) : args_(args) {}

  template <class T>
  void operator()(std::string_view key, T& member) {
    if (!error_) take(args_.required<T>(key), member);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& member) {
    if (!error_) take(args_.optional<T>(key), member);
  }
  void operator()(std::string_view key, SecretString& member) {
    if (!error_) take(args_.secret(key), member);
  }
  void operator()(std::string_view key, std::shared_ptr<Channel>& member, const Json& /*message shape*/ = {}) {
    if (!error_) take(args_.channel(key), member);
  }

  const std::optional<ArgError>& error() const noexcept { return error_; }

 private:
  template <class R, class M>
  void take(R&& read, M& member) {
    if (read) member = std::move(*read);
    else error_ = std::move(read.error());
  }

  const Args& args_;
  std::optional<ArgError> error_;
};

// Lists an argument struct's members as the schema's argument entries:
// {"key", "type", "required"}, with "secret": true for a secret text; a channel's type is
// {"channel": message type}.
class ArgDescriber {
 public:
  template <class T>
  void operator()(std::string_view key, T&) {
    add(key, json_shape<T>(), true);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>&) {
    add(key, json_shape<T>(), false);
  }
  void operator()(std::string_view key, SecretString&);
  // A channel, with the type expression of its messages.
  void operator()(std::string_view key, std::shared_ptr<Channel>&, Json message);

  Json take() { return std::move(entries_); }

 private:
  void add(std::string_view key, Json type, bool required);
  Json entries_ = Json::array();
};

// What a command declares: its argument entries and its answer's type expression ("bytes" for
// raw bytes, "null" for no value).
struct CommandDeclaration {
  Json args = Json::array();
  Json answer;
};

// The table of commands. Names are matched byte for byte.
class CommandTable {
 public:
  // A command whose body reads the argument struct A (see NoArgs) and answers a value of the
  // type expression `answer`.
  template <class A, class F>
  void add(std::string name, Json answer, F body) {
    A described{};
    ArgDescriber d;
    described.fields(d);
    add_declared(std::move(name), CommandDeclaration{d.take(), std::move(answer)},
                 [body = std::move(body)](AppState& state, const Args& args) -> CommandOutcome {
                   A a{};
                   ArgReader r(args);
                   a.fields(r);
                   if (r.error()) return std::unexpected(*r.error());
                   return body(state, a);
                 });
  }
  // A command without arguments.
  template <class F>
    requires std::is_invocable_r_v<CommandOutcome, F, AppState&>
  void add(std::string name, Json answer, F body) {
    add_declared(std::move(name), CommandDeclaration{Json::array(), std::move(answer)},
                 [body = std::move(body)](AppState& state, const Args&) -> CommandOutcome { return body(state); });
  }
  // A command without a declaration (test tables); the schema refuses it.
  void add(std::string name, CommandFn fn);

  const CommandFn* find(std::string_view name) const;
  const CommandDeclaration* declaration(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    CommandFn fn;
    std::optional<CommandDeclaration> declaration;
  };
  void add_declared(std::string name, CommandDeclaration declaration, CommandFn fn);
  void put(Entry entry);

  std::vector<Entry> entries_;
};

// The table's schema: {"commands": [{"name", "args", "answer"}...] by name, "types": {...}} with
// every record written once under "types" and named where it is used as {"ref": name}. Throws
// std::logic_error for a command without a declaration or two different records of one name.
Json command_schema(const CommandTable& table);

// Starts a known command as its own task and answers true at once; false for an unknown name.
bool dispatch_invoke(const CommandTable& table, AppState& state, InvokeRequest request);

// How long a call may wait for a place in its lane: the time one S3 answer may take with its
// retries (s3::ClientConfig::answer_operation_timeout).
inline constexpr std::chrono::minutes kLaneWaitLimit{3};
// Replaces kLaneWaitLimit for calls queued from now on (tests shorten it).
void set_lane_wait_limit(std::chrono::milliseconds limit);

// Delivers an outcome through a responder (JSON text, raw bytes, or the rejection).
void answer(Responder& responder, CommandOutcome outcome);

// Helpers for bodies.
inline CommandOutcome json_answer(Json v) { return Answer{std::move(v)}; }
inline CommandOutcome null_answer() { return Answer{Json(nullptr)}; }
// The internal failures of a body whose state part was not built.
inline AppError database_not_open_error() { return new_app_error(ErrorCode::Internal, "The database is not open."); }
inline AppError credential_store_unavailable_error() {
  return new_app_error(ErrorCode::Internal, "The credential store is not available.");
}

}  // namespace ostrel::commands
