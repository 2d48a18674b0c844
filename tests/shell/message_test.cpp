// Reading the page's messages: bounded, refusing what is not a command message, never quoting it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/message.hpp"

namespace ostrel::shell {
namespace {

// A message whose args hold n distinct members: members(2) gives {"k0":0,"k1":0}. The cmd and args
// members around them do not count towards the bound, as the case with exactly kMaxMessageMembers
// is expected to be read.
std::string members(std::size_t n) {
  std::string s = "{\"cmd\":\"get_settings\",\"args\":{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}}";
}

std::string values(std::size_t n) {
  std::string s = "{\"cmd\":\"get_settings\",\"args\":{\"a\":[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]}}";
}

// The message and its args are two levels already, so nested(d) is d + 2 deep:
// nested(kMaxMessageDepth - 2) just reaches the bound.
std::string nested(std::size_t depth) {
  return "{\"cmd\":\"get_settings\",\"args\":{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(PageMessage, RefusalsAndAnswers) {
  struct Case {
    const char* name;
    std::string text;
    bool read;              // read as a command message
    const char* refusal;    // the start of the refusal when not read
  };
  // Sizes at the edge are written from the constants, so those cases follow when a bound is
  // changed; the cases with 100,000 and 200,000 use fixed numbers and need the bounds to stay
  // below them.
  const Case cases[] = {
      {"plain", R"({"cmd":"get_settings","token":"t","args":{"x":1}})", true, ""},
      {"no args", R"({"cmd":"get_settings"})", true, ""},
      {"100,000 nested arrays", nested(100000), false, "invalid message"},
      {"nesting just inside the bound", nested(kMaxMessageDepth - 2), true, ""},
      {"nesting just past the bound", nested(kMaxMessageDepth - 1), false, "invalid message"},
      {"invalid UTF-8 in a string", "{\"cmd\":\"get_settings\",\"args\":{\"k\":\"\xff\xfe\"}}", false, "invalid message"},
      {"a cut UTF-8 sequence", "{\"cmd\":\"get_settings\",\"args\":{\"k\":\"\xe2\x82\"}}", false, "invalid message"},
      {"a lone surrogate escape", R"({"cmd":"get_settings","args":{"k":"\udc00"}})", false, "invalid message"},
      {"not JSON", "{\"cmd\":", false, "invalid message"},
      {"not an object", "[1,2]", false, "invalid message"},
      {"cmd not a text", R"({"cmd":5})", false, "invalid message"},
      {"args not an object", R"({"cmd":"c","args":[1]})", false, "invalid args for command `c`: expected an object"},
      {"members at the bound", members(kMaxMessageMembers), true, ""},
      {"one member past the bound", members(kMaxMessageMembers + 1), false, "invalid message"},
      {"200,000 members", members(200000), false, "invalid message"},
      // The message, its cmd, args and the list are four values.
      {"values at the bound", values(kMaxMessageValues - 4), true, ""},
      {"one value past the bound", values(kMaxMessageValues - 3), false, "invalid message"},
      {"longer than the size bound", "{\"cmd\":\"get_settings\",\"args\":{\"a\":\"" +
                                         std::string(kMaxMessageBytes, 'x') + "\"}}", false, "invalid message"},
  };
  for (const auto& c : cases) {
    auto m = read_page_message(c.text);
    EXPECT_EQ(m.has_value(), c.read) << c.name;
    if (!m) {
      EXPECT_TRUE(m.error().starts_with(c.refusal)) << c.name << ": " << m.error();
      EXPECT_LT(m.error().size(), 200u) << c.name;
    }
  }
}

// The members come in another order than the bridge writes them; reading goes by name, unlike
// starts_with_token below, which depends on the order.
TEST(PageMessage, FieldsAreTakenOver) {
  auto m = read_page_message(R"({"args":{"credentials":{"secretAccessKey":"s3cr3t"}},"cmd":"create_profile","token":"abc"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "create_profile");
  EXPECT_EQ(m->token, "abc");
  EXPECT_EQ(m->args["credentials"]["secretAccessKey"], "s3cr3t");
}

TEST(PageMessage, BudgetOfMessagesBeingRead) {
  // Steps on one budget of 100 bytes: what each asks and whether it is granted.
  MessageBudget budget(100);
  // take is all or nothing: with 60 of 100 bytes out, 41 would make 101 and is refused without
  // changing the count, while 40 reaches 100 and is granted.
  struct Step {
    const char* name;
    char op;  // t: take, g: give
    std::size_t bytes;
    bool granted;
    std::size_t in_flight;
  };
  // The last row guards the unsigned count: subtracting 5 from 0 would wrap round to a huge
  // number, after which nothing more would be granted.
  const Step steps[] = {
      {"a first message", 't', 60, true, 60},
      {"a second that would pass the bound takes nothing", 't', 41, false, 60},
      {"one that reaches the bound exactly", 't', 40, true, 100},
      {"nothing more while full", 't', 1, false, 100},
      {"the first read gives its bytes back", 'g', 60, true, 40},
      {"one larger than the whole bound", 't', 101, false, 40},
      {"past the bound nothing is taken", 't', 61, false, 40},
      {"everything given back", 'g', 40, true, 0},
      {"giving back more than was taken stays at zero", 'g', 5, true, 0},
  };
  for (const auto& st : steps) {
    bool granted = true;
    if (st.op == 't') granted = budget.take(st.bytes);
    if (st.op == 'g') budget.give(st.bytes);
    EXPECT_EQ(granted, st.granted) << st.name;
    EXPECT_EQ(budget.in_flight(), st.in_flight) << st.name;
  }
}

// A script text taken in pieces is charged by its UTF-8 bytes, not its UTF-16 units, and refused
// as soon as it goes past the size bound or the budget, leaving the budget as it was.
TEST(PageMessage, TextTakenInIsChargedByItsBytes) {
  // Texts of one character repeated: "x" (one byte a unit), U+4E00 (three bytes a unit) or
  // U+1F600 (four bytes for its two units).
  struct Text {
    std::string utf8;   // one character
    std::size_t width;  // its UTF-16 units
  };
  const Text ascii{"x", 1}, wide{"\xe4\xb8\x80", 1}, astral{"\xf0\x9f\x98\x80", 2};
  struct Case {
    const char* name;
    Text ch;
    std::size_t units;
    std::size_t held;       // taken from the budget by other messages before
    bool fails;             // the piece source answers nothing from its second piece on
    const char* refusal;    // empty when the text is taken in
    std::size_t max_pieces; // how many pieces may be asked at most
  };
  const std::size_t MiB = 1u << 20;
  // A UTF-16 unit takes at least one byte in UTF-8, so the unit count is a lower limit for the
  // size. A text whose units alone exceed the bound or the rest of the budget can be refused
  // before a piece is asked, hence the rows with 0 pieces. Where the units fit, only the bytes
  // tell: 6 Mi units of three bytes each are 18 MiB, over the bound of 16, though the units are
  // far below it.
  const Case cases[] = {
      {"ASCII at the size bound", ascii, kMaxMessageBytes, 0, false, "", 16},
      {"three-byte characters within the bound", wide, 5 * MiB, 0, false, "", 5},
      {"four-byte characters within the bound", astral, 8 * MiB - 2, 0, false, "", 8},
      {"three-byte characters past the bound in bytes, not in units", wide, 6 * MiB, 0, false,
       "invalid message: longer than 16 MiB", 6},
      {"past the bound in units: no piece is asked", ascii, kMaxMessageBytes + 1, 0, false,
       "invalid message: longer than 16 MiB", 0},
      // 15 MiB of UTF-8 where only 14 are left: units alone (5 MiB) would have fitted.
      {"three-byte characters past what the budget has left", wide, 5 * MiB, kMaxMessageBytesInFlight - 14 * MiB,
       false, "invalid message: more than 64 MiB of messages are being read", 5},
      {"units alone past what the budget has left", ascii, 2 * MiB, kMaxMessageBytesInFlight - MiB, false,
       "invalid message: more than 64 MiB of messages are being read", 0},
      {"a piece that cannot be read", wide, 3 * MiB, 0, true, "invalid message", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget;
    ASSERT_TRUE(budget.take(c.held));
    std::size_t asked = 0;
    // Plays the page's side: from is an offset in units, and the answer may hold fewer units than
    // a full piece, so the next offset has to come from the units reported.
    const auto piece = [&](std::size_t from) -> std::optional<TextPiece> {
      ++asked;
      if (c.fails && from > 0) return std::nullopt;
      std::size_t n = std::min(kMessagePieceUnits, c.units - from);
      n -= n % c.ch.width;  // never half a pair
      TextPiece p;
      for (std::size_t i = 0; i < n / c.ch.width; ++i) p.utf8 += c.ch.utf8;
      p.units = n;
      return p;
    };
    std::size_t charged = 0;
    auto text = take_message_text(c.units, budget, piece, &charged);
    EXPECT_LE(asked, c.max_pieces);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(text) << text.error();
      // In the four-byte case, 8 MiB - 2 units are 4 MiB - 1 pairs, thus 16 MiB - 4 bytes, just
      // inside the bound.
      const std::size_t bytes = c.units / c.ch.width * c.ch.utf8.size();
      EXPECT_EQ(text->size(), bytes);
      EXPECT_EQ(charged, bytes);
      // An accepted text stays charged after the call; charged tells the caller how much to give
      // back later.
      EXPECT_EQ(budget.in_flight(), c.held + bytes);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.refusal);
      // A refusal may come after several pieces were already taken in, so their bytes must have
      // been returned by then: the caller has 0 to give back.
      EXPECT_EQ(charged, 0u);
      EXPECT_EQ(budget.in_flight(), c.held) << "a refused text kept part of the budget";
    }
  }
}

// Texts taken in one after another and all kept, until the budget refuses one: the buffers kept
// never hold more than the budget's bound, whatever the texts' characters say about their size.
TEST(PageMessage, BudgetBoundsTheBuffersTextsReserve) {
  const std::size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::string first;  // the character of the first piece (one UTF-16 unit)
    std::string rest;   // the character of the other pieces
    std::size_t units;
  };
  // The mixed cases defeat a size guessed from the first piece: 3 Mi units would be put at 9 MiB
  // after a three-byte start, and at only 3 MiB after an ASCII one.
  const Case cases[] = {
      {"ASCII of a third of the size bound", "x", "x", 4 * MiB + 3},
      {"three-byte characters", "\xe4\xb8\x80", "\xe4\xb8\x80", 2 * MiB + 1},
      {"three-byte characters first, then ASCII", "\xe4\xb8\x80", "x", 3 * MiB},
      {"ASCII first, then three-byte characters", "x", "\xe4\xb8\x80", 3 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget;
    // Whole pieces of each character, made once.
    const auto repeated = [](const std::string& ch) {
      std::string out = ch;
      while (out.size() < kMessagePieceUnits * ch.size()) out += out;
      out.resize(kMessagePieceUnits * ch.size());
      return out;
    };
    const std::string first = repeated(c.first), rest = repeated(c.rest);
    const auto piece = [&](std::size_t from) -> std::optional<TextPiece> {
      const std::size_t n = std::min(kMessagePieceUnits, c.units - from);
      const bool at_start = from == 0;
      return TextPiece{(at_start ? first : rest).substr(0, n * (at_start ? c.first : c.rest).size()), n};
    };
    std::vector<std::string> kept;
    std::size_t reserved = 0;
    bool refused = false;
    // Nothing is given back, so the budget must run out well before 64 rounds: at 4 MiB + 3 bytes
    // each, 15 texts fit into 64 MiB and the 16th does not. The limit ends the loop should that
    // fail.
    for (int i = 0; i < 64 && !refused; ++i) {
      std::size_t charged = 0;
      auto text = take_message_text(c.units, budget, piece, &charged);
      if (!text) {
        EXPECT_EQ(text.error(), too_much_at_once_refusal());
        refused = true;
        break;
      }
      // Capacity is compared, not size, because a growing string may reserve more than it holds,
      // and that memory has to be paid for as well.
      EXPECT_LE(text->capacity(), charged);
      reserved += text->capacity();
      kept.push_back(std::move(*text));
    }
    EXPECT_TRUE(refused) << "the budget never refused a text";
    EXPECT_FALSE(kept.empty());
    EXPECT_LE(reserved, kMaxMessageBytesInFlight) << kept.size() << " texts kept";
    EXPECT_LE(budget.in_flight(), kMaxMessageBytesInFlight);
  }
}

// starts_with_token judges the start of a message that may be cut off, so it cannot rely on
// complete JSON and accepts one fixed layout: cmd, then token, without blanks. What follows the
// token's field does not matter.
TEST(PageMessage, StartWrittenByTheBridge) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string start;
    bool from_bridge;
  };
  // In the escaped command the last two backslashes form one escaped backslash, so the quote after
  // them does end the string, while the quote after the a does not. A token counts only with its
  // closing quote, which is why the same token with one more character behind it is refused.
  const Case cases[] = {
      {"as the bridge writes it", R"({"cmd":"get_settings","token":")" + token + R"(","args":{"a":1}})", true},
      {"cut right after the token's field", R"({"cmd":"c","token":")" + token + R"(","args":)", true},
      {"a command with escaped quotes", R"({"cmd":"a\"b\\","token":")" + token + R"(","args":{}})", true},
      {"no token", R"({"cmd":"get_settings","args":{"a":"xxxx"}})", false},
      {"another token", R"({"cmd":"get_settings","token":"ffffffffffffffffffffffffffffffff","args":{}})", false},
      {"the token cut short", R"({"cmd":"c","token":")" + token.substr(0, 31), false},
      {"the token as a prefix of a longer one", R"({"cmd":"c","token":")" + token + R"(0","args":{}})", false},
      {"members in another order", R"({"token":")" + token + R"(","cmd":"c","args":{}})", false},
      {"blanks between members", R"({"cmd":"c", "token":")" + token + R"(","args":{}})", false},
      {"a command that never ends", R"({"cmd":"cccccccccccc)", false},
      {"an escape at the very end", R"({"cmd":"c\)", false},
      {"not an object", "[" + token + "]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_token(c.start, token), c.from_bridge) << c.name;
  // The empty field would match an empty token exactly, so this needs its own rule; otherwise an
  // unset token would let such a message pass.
  EXPECT_FALSE(starts_with_token(R"({"cmd":"c","token":"","args":{}})", "")) << "an empty token is never one";
}

TEST(PageMessage, RefusalTextsStartAsInvalidMessages) {
  EXPECT_EQ(too_long_refusal(), "invalid message: longer than 16 MiB");
  EXPECT_TRUE(too_much_at_once_refusal().starts_with("invalid message: more than 64 MiB"));
}

TEST(EventListenerTable, NamesAndCountAreBounded) {
  struct Case {
    const char* name;
    std::size_t name_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"a short name", 18, true},
      {"a name at the bound", kMaxEventNameBytes, true},
      {"a name one byte past the bound", kMaxEventNameBytes + 1, false},
      {"a 16 MiB name", 16u << 20, false},
  };
  for (const auto& c : cases) {
    EventListeners table;
    auto refused = table.listen(1, std::string(c.name_bytes, 'e'));
    // listen answers a refusal, or nothing when the listener was taken, so an empty optional means
    // success here and below.
    EXPECT_EQ(!refused.has_value(), c.accepted) << c.name;
    EXPECT_EQ(table.size(), c.accepted ? 1u : 0u) << c.name;
    if (refused) {
      EXPECT_LT(refused->size(), 200u) << c.name;
    }
  }

  EventListeners table;
  // The bound counts listener ids and not event names: these all listen to the same event and
  // still fill the table.
  for (std::size_t i = 0; i < kMaxEventListeners; ++i) ASSERT_FALSE(table.listen(std::int64_t(i), "ostrel://transfers"));
  EXPECT_TRUE(table.listen(std::int64_t(kMaxEventListeners), "ostrel://menu")) << "one listener past the bound";
  EXPECT_FALSE(table.listen(0, "ostrel://menu")) << "a listener given again replaces its event when full";
  EXPECT_EQ(table.size(), kMaxEventListeners);
  // Freeing one id is enough: the id refused above, kMaxEventListeners, is new to the table and
  // now fits in place of 5.
  table.unlisten(5);
  EXPECT_FALSE(table.listen(std::int64_t(kMaxEventListeners), "ostrel://menu")) << "a place freed by unlisten";
  EXPECT_EQ(table.size(), kMaxEventListeners);
}

}  // namespace
}  // namespace ostrel::shell
