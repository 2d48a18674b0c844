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

// The table of commands. Names are matched byte for byte.
class CommandTable {
 public:
  void add(std::string name, CommandFn fn);
  const CommandFn* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, CommandFn>> entries_;
};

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
