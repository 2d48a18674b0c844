// Reading the page's messages to the bridge: a bounded parse of untrusted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::shell {

using Json = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused before they are built.
inline constexpr std::size_t kMaxMessageDepth = 128;
// Bounds no message of the page reaches: the largest it sends are the keys of a selection for a
// queue command (10,000 keys of the longest kind, 1,024 bytes, are 10.3 MB) and picked upload
// paths. A longer text is refused before it is converted or read, and the reading stops at the
// first value or member past the bound.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
// What all messages being taken in (converted and read) may hold together: a message that would
// go past it is refused as one past the size bound is.
inline constexpr std::size_t kMaxMessageBytesInFlight = 64u << 20;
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

// The page's bridge writes every message as {"cmd":<text>,"token":"<token>","args":...}. How
// much of a message's start shows whether it is written so with `token`, and whether `start`
// (that much of a message, or all of a shorter one) is: a message that is not is refused before
// the rest of it is copied or read. The reader still reads the whole message.
inline constexpr std::size_t kMessageStartUnits = 4096;
bool starts_with_token(std::string_view start, std::string_view token);

// The refusals of a text past the size bound and of one past the bound of all messages in flight.
std::string too_long_refusal();
std::string too_much_at_once_refusal();

// The bytes of page messages being taken in: what their text occupies in the program (its UTF-8
// form, a three-byte character counted three). take() answers false, taking nothing, when `bytes`
// would bring the total past the bound; give() hands bytes taken back. Any thread.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t bound = kMaxMessageBytesInFlight) : bound_(bound) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t in_flight() const;

 private:
  const std::size_t bound_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
};

// One piece of a script text in UTF-8: the `units` UTF-16 units from where it was asked (at least
// one, never half a surrogate pair) and their UTF-8 form.
struct TextPiece {
  std::string utf8;
  std::size_t units = 0;
};
// Script text is taken into the program in pieces of at most this many units (3 MiB of UTF-8).
inline constexpr std::size_t kMessagePieceUnits = 1u << 20;

// Takes a script text of `units` UTF-16 units into the program piece by piece (`piece(from)`
// answers the piece from that unit; none when it cannot be read) and charges `budget` by the
// buffer it reserves: the units first (no UTF-8 form is shorter), then, when a piece outgrows it,
// a buffer of what the text so far says the whole needs (the old one still charged while the text
// moves). On success the text, whose capacity is the `*charged` bytes taken from the budget (the
// caller gives them back once the text is read). A text past the size bound or past the budget is refused as soon as that
// shows, with nothing kept and nothing taken.
std::expected<std::string, std::string> take_message_text(std::size_t units, MessageBudget& budget,
                                                          const std::function<std::optional<TextPiece>(std::size_t)>& piece,
                                                          std::size_t* charged);

// The page's event listeners: which event each listener id waits for. Names and the number of
// listeners are bounded (the page listens for a handful of events, named in a few dozen bytes).
inline constexpr std::size_t kMaxEventNameBytes = 256;
inline constexpr std::size_t kMaxEventListeners = 1024;

class EventListeners {
 public:
  // The refusal text when the name is too long or the table is full; a listener id given again
  // replaces its event.
  std::optional<std::string> listen(std::int64_t id, std::string_view event);
  void unlisten(std::int64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::int64_t, std::string> listeners_;
};
}  // namespace ostrel::shell
